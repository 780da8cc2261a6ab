#pragma once
// Unicode-aware helpers over UTF-8 text, shared by the vocabulary readers and decoders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::decode {

// Byte length of the Unicode white-space character starting at `pos`, or 0.
size_t white_space_at(std::string_view s, size_t pos);
// Byte length of the white-space character ending just before `end`, or 0.
size_t white_space_before(std::string_view s, size_t end);

std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Standard base64 (A-Z a-z 0-9 + /) with canonical "=" padding; nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// Far above any vocabulary, tokenizer or configuration file a model folder holds.
inline constexpr size_t kMaxTextFileBytes = size_t{64} << 20;

// The whole file as text, or the operating system's error text (also for invalid UTF-8). Only
// a regular file (links followed) of at most kMaxTextFileBytes is read; anything else (a FIFO,
// a device, a larger file) fails at once with a text that names the path.
struct FileText {
  std::optional<std::string> text;
  std::string error;
};
FileText read_text_file(const std::string& path);

}  // namespace orvane::decode
