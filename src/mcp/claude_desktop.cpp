#include "mcp/claude_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include <vector>

#include "logging/log.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"
#include "utils/json_string.h"
#include "utils/utf8.h"

namespace velto::mcp {
namespace {

using json = nlohmann::json;

constexpr const char* kRegistrationTarget = "nodra_app_lib::mcp";
constexpr const char* kNotJson = "Claude Desktop's config file is not valid JSON, so Velto left it alone.";
constexpr const char* kNotObject = "Claude Desktop's config file is not a JSON object, so Velto left it alone.";
constexpr const char* kNotEditable =
    "Velto could not add itself to Claude Desktop's config file without changing the rest, so Velto left it alone.";
constexpr const char* kNotUtf8 = "Claude Desktop's config file is not UTF-8 text, so Velto left it alone.";
constexpr const char* kReadOnly = "Claude Desktop's config file is read-only, so Velto left it alone.";
// The temporary files beside the configuration are "<name>.velto-tmp-XXXXXX".
constexpr const char* kTempTag = "velto-tmp";
// Far deeper than any real configuration; a document nested past it is someone else's damage
// (or an attack on the reader), not a file to edit.
constexpr int kMaxConfigDepth = 128;
// Far larger than any real configuration (a few servers take a few KiB): a file past it is
// refused before a byte of it is read, as the reading and checking would hold several times its
// size in memory.
constexpr size_t kMaxConfigMiB = 4;
constexpr size_t kMaxConfigBytes = kMaxConfigMiB << 20;

std::string errno_text(int err) { return std::strerror(err); }

// The whole file; nothing when it does not exist. Only a regular file of at most
// kMaxConfigBytes is read: a larger one fails with ErrorCode::InvalidArgument.
Result<std::optional<std::string>> read_config(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path, kMaxConfigBytes);
  if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  if (bytes.error() == EFBIG)
    return make_error(
        ErrorCode::InvalidArgument,
        fmt::format("Claude Desktop's config file is larger than {} MiB, so Velto left it alone.", kMaxConfigMiB));
  return make_error(file_error_text(bytes.error()));
}

// Unicode white space only, read a code point at a time (ill-formed bytes are not white space).
bool only_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_next(text, i);
    const char32_t c = step.code_point;
    const bool ws = step.well_formed && ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                                         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                                         c == 0x202F || c == 0x205F || c == 0x3000);
    if (!ws) return false;
    i += step.length;
  }
  return true;
}

Status with_file(const std::string& message, const std::filesystem::path& config) {
  return make_error(message + " File: " + utf8_lossy(config.string()));
}

// --- editing the file's text in place ---------------------------------------------------------
// The document model would rewrite every number it holds as a double (and could not keep
// 1.10, 1e2 or integers past 64 bits) and sort every object's keys; the file belongs to Claude
// Desktop and to the other servers in it. So the text is edited where the entry goes, and every
// other byte stays. The text has been checked as JSON (and its depth bounded) before any of the
// scanning below, which therefore only has to find where values begin and end.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(const std::string& t, size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// `i` at a string's opening quote → the position after its closing quote.
size_t skip_string(const std::string& t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

// `i` at a value's first byte → the position after its last.
size_t skip_value(const std::string& t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !is_json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

struct Member {
  std::string key;  // decoded
  size_t key_begin = 0, value_begin = 0, value_end = 0;
};

struct ObjectText {
  size_t open = 0, close = 0;  // the braces
  std::vector<Member> members;  // in file order
};

ObjectText scan_object(const std::string& t, size_t open) {
  ObjectText o;
  o.open = open;
  size_t i = skip_space(t, open + 1);
  while (i < t.size() && t[i] != '}') {
    Member m;
    m.key_begin = i;
    const size_t key_end = skip_string(t, i);
    m.key = json::parse(t.substr(i, key_end - i)).get<std::string>();
    i = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
    m.value_begin = i;
    m.value_end = skip_value(t, i);
    o.members.push_back(std::move(m));
    i = skip_space(t, o.members.back().value_end);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
  o.close = i;
  return o;
}

// The last member named `key` (the one a reader keeps when a name repeats).
const Member* find_member(const ObjectText& o, const std::string& key) {
  for (auto it = o.members.rbegin(); it != o.members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

// How the file lays itself out, so added text looks like the rest of it.
struct Layout {
  std::string newline = "\n";
  char indent_char = ' ';
  int indent_width = 2;
  std::string unit() const { return std::string(static_cast<size_t>(indent_width), indent_char); }
};

// The white space that begins the line holding `pos`.
std::string line_indent(const std::string& t, size_t pos) {
  size_t start = t.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = start;
  while (end < pos && (t[end] == ' ' || t[end] == '\t')) ++end;
  return t.substr(start, end - start);
}

// Whether the member's key begins its line (a laid-out file rather than one line of JSON).
bool starts_line(const std::string& t, size_t pos) {
  size_t i = pos;
  while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) --i;
  return i == 0 || t[i - 1] == '\n';
}

Layout layout_of(const std::string& t, const ObjectText& root) {
  Layout l;
  if (t.find("\r\n") != std::string::npos) l.newline = "\r\n";
  if (!root.members.empty() && starts_line(t, root.members.front().key_begin)) {
    const std::string first = line_indent(t, root.members.front().key_begin);
    const std::string outer = line_indent(t, root.open);
    if (first.size() > outer.size() && first.compare(0, outer.size(), outer) == 0) {
      const std::string unit = first.substr(outer.size());
      if (unit.find_first_not_of(unit[0]) == std::string::npos) {
        l.indent_char = unit[0];
        l.indent_width = static_cast<int>(unit.size());
      }
    }
  }
  return l;
}

// `value` as the file would hold it when it starts on a line indented by `indent`: laid out
// like the file, or on one line when `inline_form`.
std::string value_text(const json& value, const std::string& indent, const Layout& l, bool inline_form) {
  if (inline_form) return value.dump();
  std::string dumped = value.dump(l.indent_width, l.indent_char);
  std::string out;
  for (char c : dumped) {
    if (c == '\n') {
      out += l.newline;
      out += indent;
    } else {
      out += c;
    }
  }
  return out;
}

// Adds `"key": value` as the last member of the object.
std::string add_member(const std::string& t, const ObjectText& o, const std::string& key, const json& value,
                       const Layout& l) {
  const std::string quoted = json(key).dump();
  if (o.members.empty()) {
    const std::string outer = line_indent(t, o.open), inner = outer + l.unit();
    return t.substr(0, o.open) + "{" + l.newline + inner + quoted + ": " + value_text(value, inner, l, false) +
           l.newline + outer + "}" + t.substr(o.close + 1);
  }
  const Member& last = o.members.back();
  const bool laid_out = starts_line(t, last.key_begin);
  const std::string indent = line_indent(t, last.key_begin);
  const std::string added = laid_out ? "," + l.newline + indent + quoted + ": " + value_text(value, indent, l, false)
                                     : ", " + quoted + ": " + value_text(value, indent, l, true);
  return t.substr(0, last.value_end) + added + t.substr(last.value_end);
}

// Puts `value` in place of the member's value.
std::string replace_value(const std::string& t, const Member& m, const json& value, const Layout& l) {
  const bool laid_out = starts_line(t, m.key_begin);
  return t.substr(0, m.value_begin) + value_text(value, line_indent(t, m.key_begin), l, !laid_out) +
         t.substr(m.value_end);
}

// The file's text with "mcpServers"."velto" set to `entry`, every other byte as it was.
std::string with_entry(const std::string& t, const json& entry) {
  size_t root_open = 0;
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) root_open = 3;
  root_open = skip_space(t, root_open);
  const ObjectText root = scan_object(t, root_open);
  const Layout l = layout_of(t, root);
  const Member* servers = find_member(root, "mcpServers");
  if (!servers) return add_member(t, root, "mcpServers", json{{"velto", entry}}, l);
  if (t[servers->value_begin] != '{') return replace_value(t, *servers, json{{"velto", entry}}, l);
  const ObjectText map = scan_object(t, servers->value_begin);
  const Member* velto = find_member(map, "velto");
  if (!velto) return add_member(t, map, "velto", entry, l);
  // Readers keep the last of repeated names; the earlier ones go, so the file holds one entry.
  // Each of them has a member after it (the last one), whose key ends what is cut.
  std::string out = replace_value(t, *velto, entry, l);
  for (size_t i = map.members.size(); i-- > 0;) {
    const Member& m = map.members[i];
    if (&m == velto || m.key != "velto") continue;
    out.erase(m.key_begin, map.members[i + 1].key_begin - m.key_begin);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> claude_desktop_config_path(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  if (xdg_config_home && *xdg_config_home)
    base = xdg_config_home;
  else if (home)
    base = std::filesystem::path(home) / ".config";
  else
    return std::nullopt;
  return base / "Claude" / "claude_desktop_config.json";
}

ClaudePlaces claude_places() {
  ClaudePlaces places;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    places.exe = make_error(ec.message());
  else
    places.exe = utf8_lossy(exe.string());
  places.config = claude_desktop_config_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  return places;
}

std::filesystem::path claude_config_backup_path(const std::filesystem::path& config) {
  return config.string() + ".velto-backup";
}

bool claude_exe_blocked(const std::string& exe) {
  return (exe.size() >= 9 && exe.rfind("/Volumes/", 0) == 0) || exe.find("/AppTranslocation/") != std::string::npos;
}

bool claude_config_points_to_exe(const std::filesystem::path& config, const std::string& exe) {
  auto text = read_config(config);
  if (!text.ok() || !*text || !is_valid_utf8(**text) || json_text_refused(**text, kMaxConfigDepth)) return false;
  json doc = json::parse(**text, nullptr, false);
  if (doc.is_discarded()) return false;
  const json* at = &doc;
  for (const char* key : {"mcpServers", "velto", "command"}) {
    if (!at->is_object()) return false;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return at->is_string() && at->get<std::string>() == exe;
}

bool claude_desktop_found(const std::filesystem::path& config) {
  // Connecting creates the folder and writes only these, so they are no sign of Claude Desktop;
  // Claude Desktop itself keeps its own files there from its first start. The temporary files
  // have names write_file_atomically makes up ("<config>.<tag>-XXXXXX"), and one that a crash
  // left behind is still the connect's own.
  const std::filesystem::path own[] = {config.filename(), claude_config_backup_path(config).filename()};
  const std::string temp_prefix = config.filename().string() + "." + kTempTag + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path name = it->path().filename();
    if (std::find(std::begin(own), std::end(own), name) == std::end(own) && !name.string().starts_with(temp_prefix))
      return true;
  }
  return false;
}

Result<ClaudeConnection> claude_connection_status(const ClaudePlaces& places) {
  if (!places.exe.ok()) return make_error(places.exe.error());
  const std::string& exe = *places.exe;
  ClaudeConnection c;
  if (places.config) {
    c.desktop_installed = claude_desktop_found(*places.config);
    c.desktop_connected = claude_config_points_to_exe(*places.config, exe);
    c.config_path = utf8_lossy(places.config->string());
  }
  c.code_command = "claude mcp add --scope user velto -- \"" + exe + "\" mcp";
  if (claude_exe_blocked(exe)) c.blocked = kClaudeBlocked;
  c.can_reopen = false;
  return c;
}

Status connect_claude_desktop(const ClaudePlaces& places) {
  if (!places.exe.ok()) return make_error(places.exe.error());
  const std::string& exe = *places.exe;
  if (claude_exe_blocked(exe)) return make_error(kClaudeBlocked);
  if (!places.config) return make_error(kClaudeNoSettingsFolder);
  const auto& config = *places.config;

  // A configuration kept elsewhere and linked here (a dotfile manager's) is edited where it
  // lives, so the link stays a link.
  std::filesystem::path target = config;
  std::error_code ec;
  if (std::filesystem::is_symlink(config, ec)) {
    target = std::filesystem::canonical(config, ec);
    if (ec)
      return with_file("Claude Desktop's config file is a link Velto cannot follow (" + ec.message() +
                           "), so Velto left it alone.",
                       config);
  }

  auto text = read_config(target);
  if (!text.ok() && text.code() == ErrorCode::InvalidArgument) return with_file(text.error(), config);
  if (!text.ok()) return with_file("Claude Desktop's config file could not be read (" + text.error() + "), so Velto left it alone.", config);
  const json entry{{"command", exe}, {"args", json::array({"mcp"})}};
  std::string out;
  if (*text && !is_valid_utf8(**text)) return with_file(kNotUtf8, config);
  if (*text && !only_white_space(**text)) {
    if (json_nests_deeper_than(**text, kMaxConfigDepth))
      return with_file(fmt::format("Claude Desktop's config file nests deeper than {} levels, so Velto left it alone.",
                                   kMaxConfigDepth),
                       config);
    // The reader would take a NUL for the end of the text and edit only the part before it.
    json doc = (*text)->find('\0') != std::string::npos ? json(json::value_t::discarded)
                                                        : json::parse(**text, nullptr, false);
    if (doc.is_discarded()) return with_file(kNotJson, config);
    if (!doc.is_object()) return with_file(kNotObject, config);
    try {
      out = with_entry(**text, entry);
    } catch (const json::exception& e) {
      return with_file(e.what(), config);
    }
    // The edit must read back as the same document with only the entry changed.
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = json::object();
    doc["mcpServers"]["velto"] = entry;
    if (json::parse(out, nullptr, false) != doc) return with_file(kNotEditable, config);
  } else {
    try {
      out = json{{"mcpServers", {{"velto", entry}}}}.dump(2) + "\n";
    } catch (const json::exception& e) {
      return with_file(e.what(), config);
    }
  }

  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return with_file(ec.message(), config);
  if (!*text || out != **text) {
    // A new file is the user's alone, as the application's files are; one that exists keeps its
    // permissions.
    AtomicWriteOptions options{.mode = 0600, .temp_tag = kTempTag};
    if (*text) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) return with_file("Could not write the file (" + errno_text(errno) + ").", config);
      options.mode = st.st_mode & 07777;
      // The user took the right to change it away (also from root, who may write anything).
      if (::access(target.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) return with_file(kReadOnly, config);
      // The file as the user had it before Velto first touched it stays beside it; a later
      // connect keeps that first copy.
      auto kept = write_new_file(claude_config_backup_path(config), **text, options.mode);
      if (!kept) return with_file("Could not write the file (" + kept.error() + ").", config);
    }
    if (Status written = write_file_atomically(target, out, options); !written)
      return with_file("Could not save the file (" + written.error() + ").", config);
  }
  if (!claude_config_points_to_exe(config, exe))
    return make_error("Velto wrote the config but could not find itself in it afterwards. File: " +
                      utf8_lossy(config.string()));
  log::info(kRegistrationTarget, "Connected Velto to Claude Desktop ({})", utf8_lossy(config.string()));
  return {};
}

}  // namespace velto::mcp
