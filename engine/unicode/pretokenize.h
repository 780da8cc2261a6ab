// Pre-tokenizers of the byte-level BPE tokenizers: cut a text into words along letter,
// digit, punctuation and whitespace boundaries, written by hand over code points.
//
// The byte-level splitters return each word in the byte-level alphabet (see unicode.h);
// split_raw_gpt2 keeps plain UTF-8. An empty text gives no words. Malformed UTF-8 throws
// std::invalid_argument from the decoder. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_tekken(std::string_view text);
std::vector<std::string> split_gpt2(std::string_view text);
std::vector<std::string> split_raw_gpt2(std::string_view text);

// End offsets (in code points) of the "gpt2" words of cps[0..n).
std::vector<std::size_t> gpt2_split_offsets(const uint32_t* cps, std::size_t n);

// Letter-case patterns of the tekken splitter at position p of cps[0..n): the end of the
// match, or 0 when there is none (a match always ends after p).
std::size_t tekken_match_case_tail(const uint32_t* cps, std::size_t n, std::size_t p);
std::size_t tekken_match_case_head(const uint32_t* cps, std::size_t n, std::size_t p);

}  // namespace transcribe::unicode
