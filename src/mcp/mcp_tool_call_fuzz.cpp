// Feeds arbitrary bytes to the tools over a fixture library: the first byte picks the tool; the
// rest is its JSON arguments, or, when it is not JSON, the text of every argument. No input may
// crash the server or make a search fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mcp/mcp_fixture.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_registry.h"
#include "utils/utf8.h"

namespace {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    // One fixed folder, rewritten at start: libFuzzer ends the process without running exit
    // handlers, so a per-process folder would be left behind on every run.
    auto d = std::filesystem::temp_directory_path() / "velto-mcp-fuzz-library";
    std::filesystem::remove_all(d);
    velto::mcp::fixture::write_notes(d);
    velto::mcp::fixture::write_history(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velto::mcp::json;
  if (size == 0) return 0;
  const auto& tools = velto::mcp::registered_tools();
  const auto& tool = tools[data[0] % tools.size()];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The whole message path first: the bytes as one line.
  if (velto::is_valid_utf8(rest)) (void)velto::mcp::handle_line(data_dir(), rest);

  json arguments = json::parse(rest, nullptr, false);
  if (arguments.is_discarded()) {
    if (!velto::is_valid_utf8(rest)) return 0;
    arguments = json{{"query", rest}, {"person", rest}, {"name", rest}, {"id", rest}, {"from", rest}, {"to", rest}};
  }
  auto outcome = tool.run(data_dir(), arguments);
  // A search never fails on its text: only date arguments can be refused.
  if (!outcome.ok() && tool.name == "search_notes" && outcome.error.find("must be a date") == std::string::npos) std::abort();
  return 0;
}
