/*
 * Decides from the marker beside the executable whether the data folder is local, and points
 * HF_HOME into that folder if so. The initializer stores the results in process-wide variables
 * that the two getters only read, so before it has run they report nothing.
 */
#include "lib/portable.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "utils/atomic_file.h"

namespace velto::portable {
namespace {

std::once_flag g_hf_once, g_portable_once;
std::optional<std::string> g_startup_hf_home;
std::optional<std::filesystem::path> g_portable_dir;

// lstat does not follow links, so a link whose target is missing still counts as present.
bool exists_any(const std::filesystem::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The marker's text, when it can be read as text.
std::optional<std::string> read_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(marker, ec)) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_current_marker(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  // This is a prefix match after leading white space, so "Velto Portable Mode v2" passes. An empty
  // or blank text leaves b at text.size(), a position compare accepts, and does not match.
  return text.compare(b, kMagic.size(), kMagic) == 0;
}

}  // namespace

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> detect_portable_mode(const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  auto dir = executable->parent_path();
  auto marker = dir / "portable";
  auto data = dir / "Data";

  auto text = read_marker(marker);
  if (!text || !is_current_marker(*text)) {
    // A marker without the magic text counts only beside an existing Data; an empty "portable"
    // file alone changes nothing.
    if (!(exists_any(marker) && exists_any(data))) return std::nullopt;
    std::fputs("[portable] upgrading legacy empty marker to magic string\n", stderr);
    // Replaced whole, never written through a link at its name; a failed write (a folder named
    // "portable") is ignored.
    (void)write_file_atomically(marker, kMagic, {.mode = 0644});
  }

  std::error_code ec;
  if (!exists_any(data)) {
    std::filesystem::create_directories(data, ec);
    if (ec) return std::nullopt;
  }
  auto hf_home = data / "huggingface";
  // The last argument replaces a value the user had set, for this process and the children that
  // inherit its environment.
  setenv("HF_HOME", hf_home.c_str(), 1);
  std::fprintf(stderr, "[portable] data dir: %s\n[portable] Hugging Face home: %s\n", data.c_str(), hf_home.c_str());
  return data;
}

void init_portable_and_hf_home() {
  // This must come before the detection, which may overwrite HF_HOME; in the other order the
  // start-up value would be lost.
  std::call_once(g_hf_once, [] {
    if (const char* v = getenv("HF_HOME")) g_startup_hf_home = std::string(v);
  });
  std::call_once(g_portable_once, [] { g_portable_dir = detect_portable_mode(current_executable()); });
}

const std::optional<std::filesystem::path>& portable_data_dir() { return g_portable_dir; }
const std::optional<std::string>& startup_hf_home() { return g_startup_hf_home; }

}  // namespace velto::portable
