#pragma once
// Where the application keeps its files.

#include <filesystem>

namespace velto {

inline constexpr const char* kAppIdentifier = "co.mervale.velto";

// The application data folder: the portable "Data" folder, else $XDG_DATA_HOME/<id>, else
// ~/.local/share/<id>. Not created here.
std::filesystem::path app_data_dir();

// The log folder: "logs" inside the data folder (portable or not).
std::filesystem::path app_log_dir();

// The folder that holds the bundled "resources/" (the Silero model, the chimes): the
// executable's folder. Empty when the executable's path is unknown.
std::filesystem::path app_resource_dir();

}  // namespace velto
