#include "mcp/mcp_server.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "lib/data_dirs.h"
#include "lib/portable.h"
#include "lib/roles.h"
#include "mcp/tool_registry.h"
#include "notetaker/store/text_fold.h"
#include "utils/json_repair.h"
#include "utils/json_string.h"
#include "utils/utf8.h"

namespace velto::mcp {
namespace {

json success_response(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json answer_request(const std::filesystem::path& data_dir, const json& id, const std::string& method, const json& params) {
  if (method == "ping") return success_response(id, json::object());
  if (method == "initialize") {
    std::string version = kProtocolVersion;
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string()) version = it->get<std::string>();
    }
    return success_response(id, {{"protocolVersion", version},
                                 {"capabilities", {{"tools", json::object()}}},
                                 {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
                                 {"instructions", kInstructions}});
  }
  if (method == "tools/list") return success_response(id, {{"tools", tool_definitions()}});
  if (method == "tools/call") {
    std::string name;
    json arguments = json::object();
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    }
    ToolOutcome outcome = call_tool(data_dir, name, arguments);
    if (outcome.ok()) {
      return success_response(id, {{"content", json::array({{{"type", "text"}, {"text", dump_compact(*outcome.value)}}})}});
    }
    return success_response(id, {{"content", json::array({{{"type", "text"}, {"text", outcome.error}}})}, {"isError", true}});
  }
  return mcp_error_response(id, -32601, "Method not found");
}

// Lines nesting deeper, or holding a NUL byte, are refused as a parse error before parsing:
// building and freeing a value that deep would exhaust the stack and end the server, and the
// reader would answer the part before a NUL as if it were the whole line.
constexpr int kMaxJsonDepth = 128;

// The answer's text with the id written as `raw` instead of null. Members are written in key
// order and "error" holds only a code and a fixed message, so the first "id":null is the id.
std::string with_raw_id(std::string answer, const std::string& raw) {
  const std::string placeholder = "\"id\":null";
  const size_t at = answer.find(placeholder);
  if (at != std::string::npos) answer.replace(at, placeholder.size(), "\"id\":" + raw);
  return answer;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> resolve_mcp_data_dir() {
  if (const auto& portable = portable::portable_data_dir()) return *portable;
  if (const char* dir = getenv("VELTO_DATA_DIR")) return std::filesystem::path(dir);
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  if (const char* home = getenv("HOME")) return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

json mcp_error_response(const json& id, int64_t code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<std::string> handle_line(const std::filesystem::path& data_dir, std::string_view line) {
  if (notes::trim_unicode(line).empty()) return std::nullopt;
  const bool refused = json_text_refused(line, kMaxJsonDepth);
  json message = refused ? json(json::value_t::discarded) : json::parse(line, nullptr, false);
  bool repaired = false;
  if (message.is_discarded() && !refused) {
    // Valid JSON whose numbers a double cannot hold (an id of 1e400) is still a message: such
    // numbers read as null, and the id comes back as it was written.
    if (auto fixed = repair_json_text(line, {.numbers = true, .texts = false})) {
      message = json::parse(fixed->text, nullptr, false);
      repaired = !message.is_discarded();
    }
  }
  if (message.is_discarded()) return dump_compact(mcp_error_response(nullptr, -32700, "Parse error"));
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  json params = nullptr;
  if (auto p = message.find("params"); p != message.end()) params = *p;
  // The reader holds a number past 64 bits, a fraction or an exponent as a double, which would
  // come back rounded: the answer echoes the id's own text instead.
  if (id->is_number_float() || (repaired && id->is_null())) {
    if (auto raw = top_level_number_text(line, "id"))
      return with_raw_id(dump_compact(answer_request(data_dir, nullptr, method, params)), *raw);
  }
  return dump_compact(answer_request(data_dir, *id, method, params));
}

void serve(int in_fd, int out_fd, const std::filesystem::path& data_dir) {
  std::string buffer;
  size_t scanned = 0;
  bool eof = false;
  bool too_long = false;  // the line being read passed the bound; its bytes are dropped
  for (;;) {
    size_t nl = buffer.find('\n', scanned);
    if (nl == std::string::npos && !eof) {
      if (buffer.size() > kMaxLineBytes) {
        // Keeping, parsing and searching for a line of any length would cost the client's
        // whole input in memory and time; the rest of it is read and dropped.
        too_long = true;
        buffer.clear();
      }
      scanned = buffer.size();
      char chunk[65536];
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(n));
      }
      continue;
    }
    if (buffer.empty() && !too_long) return;  // end of input
    const bool had_line_feed = nl != std::string::npos;
    std::string line = had_line_feed ? buffer.substr(0, nl) : std::move(buffer);
    buffer = had_line_feed ? buffer.substr(nl + 1) : std::string();
    scanned = 0;
    if (too_long || line.size() > kMaxLineBytes) {
      too_long = false;
      const std::string answer = dump_compact(mcp_error_response(
          nullptr, -32600, "Invalid Request: a message may hold at most " + std::to_string(kMaxLineBytes) + " bytes"));
      if (!write_all(out_fd, answer + "\n")) return;
      continue;
    }
    if (!is_valid_utf8(line)) return;
    if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
    auto answer = handle_line(data_dir, line);
    if (answer && !write_all(out_fd, *answer + "\n")) return;
  }
}

}  // namespace velto::mcp

namespace velto {

int32_t run_mcp_server() {
  portable::init_portable_and_hf_home();
  auto data_dir = mcp::resolve_mcp_data_dir();
  if (!data_dir) {
    std::fputs("velto mcp: could not find the Velto data folder\n", stderr);
    return 1;
  }
  // A client that goes away mid-answer must end the loop, not the process by a signal.
  signal(SIGPIPE, SIG_IGN);
  mcp::serve(STDIN_FILENO, STDOUT_FILENO, *data_dir);
  return 0;
}

}  // namespace velto
