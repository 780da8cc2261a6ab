// Tokenizer::load: the "tokenizer.ggml.*" metadata of a GGUF file.
#include <gguf.h>

#include <cstring>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/tokenizer/prompting.h"
#include "engine/tokenizer/tokenizer.h"
#include "engine/unicode/unicode.h"

namespace transcribe {
namespace {

// Probing results of the metadata readers.
constexpr int kAbsent = 0;
constexpr int kRead = 1;
constexpr int kWrongType = 2;

constexpr const char* kLabel = "tokenizer.load";

// A refused key: one line naming it, then the load error.
transcribe_status refuse(const char* key, const char* problem) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" %s", kLabel, key, problem);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// An array of plain values of `type` and exactly `expected` elements; anything else fails.
template <typename T>
transcribe_status read_fixed_array(const gguf_context* ctx, const char* key, gguf_type type, size_t expected,
                                   std::vector<T>& dst) {
  const int64_t k = gguf_find_key(ctx, key);
  if (k < 0) {
    dst.clear();
    return TRANSCRIBE_OK;
  }
  if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != type)
    return refuse(key, "has wrong type (expected an array of one value per token)");
  const size_t n = gguf_get_arr_n(ctx, k);
  if (n != expected) return refuse(key, "does not hold one value per token");
  const void* data = gguf_get_arr_data(ctx, k);
  if (!data && n != 0) return refuse(key, "has no data");
  dst.resize(n);
  if (n) std::memcpy(dst.data(), data, n * sizeof(T));
  return TRANSCRIBE_OK;
}

// INT32 or UINT32 (kept as its bit pattern); absent leaves `dst` unchanged. A negative id names
// no token; one past the pieces would be looked up, encoded or compared as a token that is not
// there.
transcribe_status read_id(const gguf_context* ctx, const char* key, size_t n_tokens, int32_t& dst) {
  int32_t id = dst;
  if (read_kv_int(ctx, key, &id) == kWrongType) return refuse(key, "has wrong type (expected i32 or u32)");
  if (id >= 0 && static_cast<size_t>(id) >= n_tokens)
    return check_id_below(kLabel, key, id, static_cast<int64_t>(n_tokens));
  dst = id;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status Tokenizer::load(const gguf_context* ctx) {
  if (!ctx) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  install_control_token_check();
  if (transcribe_status st = require_kv_str(ctx, "tokenizer.ggml.model", kLabel, &model); st != TRANSCRIBE_OK) {
    return st;
  }
  if (model == "gpt2") {
    kind = kTokenizerByteBpe;
  } else if (model == "char") {
    kind = kTokenizerRawBytes;
  } else if (model == "unigram" || model == "bpe") {
    kind = kTokenizerPieces;
  } else {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tokenizer model \"%s\" is not supported (gpt2, char, unigram, bpe)",
                   kLabel, model.c_str());
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }

  if (transcribe_status st = optional_kv_str(ctx, "tokenizer.ggml.pre", kLabel, "qwen2", &pre); st != TRANSCRIBE_OK) {
    return st;
  }

  if (read_kv_str_array(ctx, "tokenizer.ggml.tokens", &tokens) != kRead || tokens.empty())
    return refuse("tokenizer.ggml.tokens", "is missing, empty or not an array of strings");
  if (transcribe_status st = check_piece_lengths(tokens, kLabel); st != TRANSCRIBE_OK) return st;
  // Pieces of text (and the byte-level alphabet's characters) are UTF-8; one that is not would
  // reach every transcript holding it as U+FFFD. Raw-byte pieces are bytes, whole characters only
  // once joined.
  if (kind != kTokenizerRawBytes) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!unicode::utf8_well_formed(tokens[i])) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV \"tokenizer.ggml.tokens\" piece %zu is not UTF-8", kLabel, i);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
  }
  piece_ids.clear();
  added_tokens.clear();
  piece_ids.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) piece_ids.emplace(tokens[i], static_cast<int32_t>(i));
  if (!pieces_spell_text(piece_ids)) {
    return refuse("tokenizer.ggml.tokens", "cannot spell text (fewer than two different pieces that are not empty)");
  }

  if (read_fixed_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, tokens.size(), scores) !=
      TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_fixed_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, tokens.size(), token_types) !=
      TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;

  merges.clear();
  std::vector<std::string> merge_list;
  switch (read_kv_str_array(ctx, "tokenizer.ggml.merges", &merge_list)) {
    case kAbsent:
      break;
    default:
      return refuse("tokenizer.ggml.merges", "has wrong type (expected an array of strings)");
    case kRead:
      merges.reserve(merge_list.size());
      for (size_t j = 0; j < merge_list.size(); ++j) {
        const std::string& entry = merge_list[j];
        const size_t space = entry.empty() ? std::string::npos : entry.find(' ', 1);
        if (space == std::string::npos) {
          transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                         entry.c_str());
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        std::string key = entry.substr(0, space);
        key.push_back(kMergeSeparator);
        key.append(entry, space + 1);
        merges.emplace(std::move(key), static_cast<int32_t>(j));
      }
      break;
  }

  if (read_id(ctx, "tokenizer.ggml.unknown_token_id", tokens.size(), unknown_id) != TRANSCRIBE_OK ||
      read_id(ctx, "tokenizer.ggml.bos_token_id", tokens.size(), bos_id) != TRANSCRIBE_OK ||
      read_id(ctx, "tokenizer.ggml.eos_token_id", tokens.size(), eos_id) != TRANSCRIBE_OK ||
      read_id(ctx, "tokenizer.ggml.blank_token_id", tokens.size(), blank_id) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
