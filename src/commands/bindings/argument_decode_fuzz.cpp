// Feeds arbitrary argument payloads to the decoders of every argument type the commands take.
// The first byte picks the type; the rest is the JSON payload text. Decoding must never crash,
// and whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/app/log_level_arg.h"
#include "commands/bindings/settings_types.h"
#include "commands/command.h"

namespace {

using namespace velto::commands;

template <class T>
void decode(const Payload& payload) {
  auto r = detail::decode_payload_arg<T>(payload, "value", "fuzz_command");
  if constexpr (requires(const T& t) { Wire<T>::encode(t); }) {
    if (r.ok()) (void)Wire<T>::encode(*r).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 14;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  const Payload payload = json;
  using namespace velto::settings;
  switch (pick) {
    case 0: decode<std::string>(payload); break;
    case 1: decode<bool>(payload); break;
    case 2: decode<uint64_t>(payload); break;
    case 3: decode<int64_t>(payload); break;
    case 4: decode<double>(payload); break;
    case 5: decode<float>(payload); break;
    case 6: decode<std::optional<std::string>>(payload); break;
    case 7: decode<std::vector<std::string>>(payload); break;
    case 8: decode<std::optional<Usize>>(payload); break;
    case 9: decode<LogLevelArg>(payload); break;
    case 10: decode<ShortcutActivation>(payload); break;
    case 11: decode<std::vector<WordReplacement>>(payload); break;
    case 12: decode<AppSettings>(payload); break;
    case 13: decode<std::optional<uint16_t>>(payload); break;
  }
  return 0;
}
