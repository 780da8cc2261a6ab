#pragma once
// A few keys from the header of a GGUF file (versions 2 and 3), read defensively from a bounded
// prefix of the file. Never fails: any problem gives the empty result.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::models {

struct GgufMetadata {
  std::optional<std::string> name;                    // "general.name"
  std::optional<std::string> architecture;            // "general.architecture"
  std::optional<std::string> variant;                 // "stt.variant"
  std::optional<std::vector<std::string>> languages;  // "general.languages"
  std::optional<bool> streaming;                      // "stt.capability.streaming"
  std::optional<bool> translate;                      // "stt.capability.translate"
  std::optional<bool> lang_detect;                    // "stt.capability.lang_detect"
  // Absent or unrecognised architecture, or an unreadable header.
  bool unknown_architecture = true;

  bool operator==(const GgufMetadata&) const = default;
};

bool is_recognised_architecture(const std::string& architecture);

// Reads at most 16 MiB of the header (64 KiB first), never the tensor data.
GgufMetadata read_gguf_metadata(const std::filesystem::path& path);

// The trimmed "general.name" when present and not blank.
std::optional<std::string> metadata_display_name(const GgufMetadata& metadata);

}  // namespace velto::models
