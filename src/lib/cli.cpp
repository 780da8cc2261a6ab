/*
 * Turns the argument vector into either a filled CliArgs or an exit code with text to print. The
 * arguments are first rewritten by prepare_arguments, then read by CLI11, which sets the switches
 * directly and leaves valued options as strings. Those strings are converted only after parsing
 * succeeds, so a usage error yields no partly filled record. parse_unsigned serves both as the
 * check during parsing and as the conversion afterwards.
 */
#include "lib/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>

namespace velto::cli {

// One leading "+" is dropped, so "+7" gives 7, while "+" alone, "++7", "-7" and " 7" give nullopt.
// Leading zeros are harmless: "007" is 7.
std::optional<uint64_t> parse_unsigned(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, because unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: with value 1844674407370955161, a final digit 5 gives the limit
    // 1844674407370955161 and passes, while 6 gives 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

namespace {

// CLI11 takes an empty string as acceptance and anything else as the error text. Numbers too large
// for 64 bits get the same message as non-digits.
const CLI::Validator kUnsigned(
    [](std::string& value) -> std::string {
      if (parse_unsigned(value)) return {};
      return "'" + value + "' is not an unsigned integer";
    },
    "", "unsigned integer");

// The long switches; they take no value, so "--debug=false" is refused rather than read as a
// value the switch would ignore.
constexpr std::string_view kSwitches[] = {"--start-hidden",  "--no-tray",      "--toggle-transcription",
                                          "--toggle-post-process", "--cancel", "--debug",
                                          "--list-devices",  "--list-models", "--json",
                                          "--help"};

// Rewrites the command line for the parser, which reads "--name=" (an empty value) as "--name"
// and then takes the next argument as the value: "--model= --list-models" would lose the switch.
// An empty value after "=" is passed as an empty argument of its own instead. A switch written
// with "=" is a usage error.
std::vector<std::string> prepare_arguments(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  for (auto& arg : args) {
    const size_t eq = arg.find('=');
    // Only long options with "=" need work; short options, plain values and bare switches pass
    // through unchanged and in order.
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      out.push_back(std::move(arg));
      continue;
    }
    const std::string_view name = std::string_view(arg).substr(0, eq);
    // Looked up before the empty-value case, so "--debug=" is refused just like "--debug=false".
    // The exception is a CLI::ParseError, which parse_cli turns into a usage error.
    if (std::find(std::begin(kSwitches), std::end(kSwitches), name) != std::end(kSwitches))
      throw CLI::ArgumentMismatch("unexpected value '" + arg.substr(eq + 1) + "' for '" + std::string(name) +
                                  "' found; the switch takes no value");
    // "--model=" becomes the two arguments "--model" and "", so a following "--list-models" stays
    // a switch.
    if (eq + 1 == arg.size()) {
      out.emplace_back(name);
      out.emplace_back();
      continue;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

CliParse parse_cli(const std::vector<std::string>& argv) {
  // The fallback name covers an empty vector as well as a path without a file-name part, such as
  // one ending in a slash.
  std::string program = argv.empty() ? "velto" : std::filesystem::path(argv[0]).filename().string();
  if (program.empty()) program = "velto";

  CLI::App app{"Velto - voice typing that understands Hinglish", program};
  app.set_help_flag("-h,--help", "Print help");
  CliArgs a;
  std::string transcribe_file, model, device_index, repeat;

  app.add_flag("--start-hidden", a.start_hidden, "Start with the main window hidden");
  app.add_flag("--no-tray", a.no_tray, "Disable the system tray icon");
  app.add_flag("--toggle-transcription", a.toggle_transcription,
               "Toggle transcription on/off (sent to running instance)");
  app.add_flag("--toggle-post-process", a.toggle_post_process,
               "Toggle transcription with post-processing on/off (sent to running instance)");
  app.add_flag("--cancel", a.cancel, "Cancel the current operation (sent to running instance)");
  app.add_flag("--debug", a.debug, "Enable debug mode with verbose logging");
  auto* file_opt = app.add_option("-f,--transcribe-file", transcribe_file,
                                  "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch "
                                  "transcription path as the app \u2014 no mic, no VAD, no download (the model must "
                                  "already be installed)")
                       ->type_name("WAV");
  auto* model_opt =
      app.add_option("--model", model, "Model id to load for --transcribe-file (default: the selected model)")
          ->type_name("MODEL");
  auto* device_opt = app.add_option("--device-index", device_index,
                                    "Hard-select the compute device for --transcribe-file by its registry index "
                                    "(see --list-devices). Omit to use the persisted accelerator setting. sonvex "
                                    "(whisper-family) models only")
                         ->type_name("N")
                         ->check(kUnsigned);
  app.add_flag("--list-devices", a.list_devices, "List the sonvex compute devices (with indices) and exit");
  app.add_flag("--list-models", a.list_models,
               "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
               "machine-readable output");
  auto* repeat_opt =
      app.add_option("--repeat", repeat, "Repeat the transcription N times (best_ms reports the fastest run)")
          ->type_name("N")
          ->check(kUnsigned);
  app.add_flag("--json", a.json, "Emit --transcribe-file results as JSON");

  // Values that start with "-" (a negative index) must reach the validator, not be read as options.
  for (auto* opt : {file_opt, model_opt, device_opt, repeat_opt}) opt->allow_extra_args(false);

  CliParse result;
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  try {
    // Inside the try block because a switch written with "=" throws here, before CLI11 has seen
    // any argument.
    args = prepare_arguments(std::move(args));
    std::reverse(args.begin(), args.end());  // CLI11 consumes a reversed vector
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help arrives here too, as an exception whose exit code is 0; exit() writes its text to the
    // first stream and error text to the second.
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    // CLI11 has a different code for each kind of error; they are all folded into 2. The args
    // field stays empty, which tells the caller to exit even when the code is 0.
    result.exit_code = code == 0 ? 0 : 2;
    return result;
  }
  // The option objects are asked whether they were given, rather than the strings being tested for
  // emptiness, so an absent option stays nullopt.
  if (*file_opt) a.transcribe_file = std::filesystem::path(transcribe_file);
  if (*model_opt) a.model = model;
  // The validator has already accepted this text with the same function, so a given index or
  // repeat count always converts here.
  if (*device_opt) a.device_index = parse_unsigned(device_index);
  if (*repeat_opt) a.repeat = parse_unsigned(repeat);
  result.args = a;
  return result;
}

}  // namespace velto::cli
