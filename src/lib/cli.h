#pragma once
// The desktop role's command line, parsed once at entry into `CliArgs`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::cli {

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;  // forwarded to a running instance
  bool toggle_post_process = false;   // forwarded to a running instance
  bool cancel = false;                // forwarded to a running instance
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<uint64_t> repeat;
  bool json = false;

  // A headless run lists devices or models, or transcribes a file, and exits.
  bool headless() const { return transcribe_file.has_value() || list_devices || list_models; }
};

// What parsing decided: either the record, or an exit with text for standard output (help)
// or standard error (usage errors, status 2).
struct CliParse {
  std::optional<CliArgs> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// argv[0] is the program path; its file-name part is the program name shown in usage lines.
CliParse parse_cli(const std::vector<std::string>& argv);

// The decimal text of an unsigned 64-bit number: an optional "+", then digits only.
std::optional<uint64_t> parse_unsigned(const std::string& text);

}  // namespace velto::cli
