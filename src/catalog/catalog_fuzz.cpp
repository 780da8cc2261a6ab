// Feeds arbitrary text to the catalogue reader and builds entries from whatever it accepts.
#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = velto::catalog::parse_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.ok()) {
    for (const auto& e : velto::catalog::build_catalog_entries(*parsed))
      (void)velto::catalog::model_info_from_catalog(e, e.default_file(), {});
  }
  return 0;
}
