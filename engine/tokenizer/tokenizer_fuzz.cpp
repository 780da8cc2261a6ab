// Fuzzes the pre-tokenizers and the byte-level encoder with arbitrary bytes: malformed UTF-8
// may only raise std::invalid_argument, and whatever encodes must decode to the same text
// (in shortest-form UTF-8).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/tokenizer/tokenizer.h"
#include "engine/unicode/pretokenize.h"
#include "engine/unicode/unicode.h"

namespace {

// The vocabularies are built on the first call and stay allocated for the life of the process, so
// later inputs reuse them. Ids 0 to 255 are the byte-level characters, which lets text be spelled
// where no merge applies; the merged pieces follow from 256.
const transcribe::Tokenizer& vocab(const char* pre) {
  static auto build = [](const char* name) {
    auto* tok = new transcribe::Tokenizer;
    tok->model = "gpt2";
    tok->pre = name;
    tok->kind = transcribe::kTokenizerByteBpe;
    for (int b = 0; b < 256; ++b)
      tok->tokens.push_back(transcribe::unicode::byte_to_utf8(static_cast<uint8_t>(b)));
    // Array order is rank order: "th" gets rank 0 and id 256, and "the" at rank 1 can only form
    // once "th" exists. C4 A0 is the byte-level space.
    const char* merges[][2] = {{"t", "h"}, {"th", "e"}, {"\xC4\xA0", "t"}, {"e", "r"}, {"i", "n"}};
    int rank = 0;
    for (const auto& m : merges) {
      tok->tokens.push_back(std::string(m[0]) + m[1]);
      tok->merges.emplace(std::string(m[0]) + transcribe::kMergeSeparator + m[1], rank++);
    }
    for (size_t i = 0; i < tok->tokens.size(); ++i)
      tok->piece_ids.emplace(tok->tokens[i], static_cast<int32_t>(i));
    return tok;
  };
  static const transcribe::Tokenizer* qwen = build("qwen2");
  static const transcribe::Tokenizer* tekken = build("tekken");
  static const transcribe::Tokenizer* gpt2 = build("gpt2");
  static const transcribe::Tokenizer* granite = build("granite");
  // The first letter picks the vocabulary and the second tells gpt2 from granite; other names get
  // qwen2.
  switch (pre[0]) {
    case 't':
      return *tekken;
    case 'g':
      return pre[1] == 'p' ? *gpt2 : *granite;
    default:
      return *qwen;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Overlong forms decode and come back in their shortest form, so compare with that.
  std::string canonical;
  // Overlong C1 81, for instance, becomes "A" in canonical.
  try {
    for (uint32_t cp : transcribe::unicode::utf8_to_codepoints(text))
      canonical += transcribe::unicode::utf8_from_codepoint(cp);
  } catch (const std::invalid_argument&) {
  }
  for (const char* pre : {"qwen2", "granite", "tekken", "gpt2"}) {
    const transcribe::Tokenizer& tok = vocab(pre);
    std::vector<int32_t> ids;
    try {
      // The vocabulary has a piece for each byte value, so a failure status cannot be blamed on a
      // missing piece.
      if (tok.encode(text, ids) != TRANSCRIBE_OK) std::abort();
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (tok.decode(ids.data(), static_cast<int64_t>(ids.size())) != canonical) std::abort();
  }
  // The splitter is also checked without BPE: its words, joined in order, must lose and add
  // nothing.
  try {
    std::string joined;
    for (const std::string& w : transcribe::unicode::split_raw_gpt2(text)) joined += w;
    if (joined != canonical) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
