#pragma once
// Portable mode: a "portable" marker beside the executable keeps every file of the application
// in a "Data" folder beside it. Decided once per process, before anything looks at a data path.

#include <filesystem>
#include <optional>
#include <string>

namespace velto::portable {

inline constexpr std::string_view kMagic = "Velto Portable Mode";

// Records the start-up HF_HOME (first call wins), then detects portable mode once. In portable
// mode HF_HOME is pointed at Data/huggingface. Call while the process is single-threaded.
void init_portable_and_hf_home();

// The portable data folder, or nothing when not portable. Valid after init.
const std::optional<std::filesystem::path>& portable_data_dir();

// HF_HOME as it was at the first init (absent when unset).
const std::optional<std::string>& startup_hf_home();

// The detection itself, for a given executable path; prints the "[portable]" lines on stderr.
// Exposed for tests; the application goes through init_portable_and_hf_home.
std::optional<std::filesystem::path> detect_portable_mode(const std::optional<std::filesystem::path>& executable);

// The running executable's path, if the OS tells.
std::optional<std::filesystem::path> current_executable();

}  // namespace velto::portable
