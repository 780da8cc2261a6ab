// Tokenizer::load: the "tokenizer.ggml.*" metadata of a GGUF file.
#include <gguf.h>

#include <cstring>

#include "engine/tokenizer/text_log.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe {
namespace {

// Result of probing one key: absent, read, or present with another type.
enum class Probe { kAbsent, kRead, kWrongType };

int64_t find(const gguf_context* ctx, const char* key) { return gguf_find_key(ctx, key); }

Probe read_string(const gguf_context* ctx, const char* key, std::string& dst) {
  const int64_t k = find(ctx, key);
  if (k < 0) return Probe::kAbsent;
  if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_STRING) return Probe::kWrongType;
  const char* v = gguf_get_val_str(ctx, k);
  if (!v) return Probe::kWrongType;
  dst = v;
  return Probe::kRead;
}

Probe read_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& dst) {
  const int64_t k = find(ctx, key);
  if (k < 0) return Probe::kAbsent;
  if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_STRING)
    return Probe::kWrongType;
  const size_t n = gguf_get_arr_n(ctx, k);
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, k, i);
    if (!s) return Probe::kWrongType;
    values.emplace_back(s);
  }
  dst = std::move(values);
  return Probe::kRead;
}

// An array of plain values of `type` and exactly `expected` elements; anything else fails.
template <typename T>
text_status read_fixed_array(const gguf_context* ctx, const char* key, gguf_type type,
                             size_t expected, std::vector<T>& dst) {
  const int64_t k = find(ctx, key);
  if (k < 0) {
    dst.clear();
    return kTextOk;
  }
  if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != type)
    return kTextGgufLoadError;
  const size_t n = gguf_get_arr_n(ctx, k);
  if (n != expected) return kTextGgufLoadError;
  const void* data = gguf_get_arr_data(ctx, k);
  if (!data && n != 0) return kTextGgufLoadError;
  dst.resize(n);
  if (n) std::memcpy(dst.data(), data, n * sizeof(T));
  return kTextOk;
}

// INT32 or UINT32 (kept as its bit pattern); absent leaves `dst` unchanged.
text_status read_id(const gguf_context* ctx, const char* key, int32_t& dst) {
  const int64_t k = find(ctx, key);
  if (k < 0) return kTextOk;
  switch (gguf_get_kv_type(ctx, k)) {
    case GGUF_TYPE_INT32: dst = gguf_get_val_i32(ctx, k); return kTextOk;
    case GGUF_TYPE_UINT32: dst = static_cast<int32_t>(gguf_get_val_u32(ctx, k)); return kTextOk;
    default: return kTextGgufLoadError;
  }
}

}  // namespace

text_status Tokenizer::load(const gguf_context* ctx) {
  if (!ctx) return kTextInvalidArgument;

  if (read_string(ctx, "tokenizer.ggml.model", model) != Probe::kRead) return kTextGgufLoadError;
  if (model == "gpt2")
    kind = kTokenizerByteBpe;
  else if (model == "char")
    kind = kTokenizerRawBytes;
  else if (model == "unigram" || model == "bpe")
    kind = kTokenizerPieces;
  else
    return kTextNotImplemented;

  switch (read_string(ctx, "tokenizer.ggml.pre", pre)) {
    case Probe::kAbsent: pre = "qwen2"; break;
    case Probe::kWrongType: return kTextGgufLoadError;
    case Probe::kRead: break;
  }

  if (read_string_array(ctx, "tokenizer.ggml.tokens", tokens) != Probe::kRead || tokens.empty())
    return kTextGgufLoadError;
  piece_ids.clear();
  added_tokens.clear();
  piece_ids.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) piece_ids.emplace(tokens[i], static_cast<int32_t>(i));

  if (read_fixed_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, tokens.size(), scores) != kTextOk)
    return kTextGgufLoadError;
  if (read_fixed_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, tokens.size(), token_types) !=
      kTextOk)
    return kTextGgufLoadError;

  merges.clear();
  std::vector<std::string> merge_list;
  switch (read_string_array(ctx, "tokenizer.ggml.merges", merge_list)) {
    case Probe::kAbsent: break;
    case Probe::kWrongType: return kTextGgufLoadError;
    case Probe::kRead:
      merges.reserve(merge_list.size());
      for (size_t j = 0; j < merge_list.size(); ++j) {
        const std::string& entry = merge_list[j];
        const size_t space = entry.empty() ? std::string::npos : entry.find(' ', 1);
        if (space == std::string::npos) {
          text_log(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, entry.c_str());
          return kTextGgufLoadError;
        }
        std::string key = entry.substr(0, space);
        key.push_back(kMergeSeparator);
        key.append(entry, space + 1);
        merges.emplace(std::move(key), static_cast<int32_t>(j));
      }
      break;
  }

  if (read_id(ctx, "tokenizer.ggml.unknown_token_id", unknown_id) != kTextOk ||
      read_id(ctx, "tokenizer.ggml.bos_token_id", bos_id) != kTextOk ||
      read_id(ctx, "tokenizer.ggml.eos_token_id", eos_id) != kTextOk ||
      read_id(ctx, "tokenizer.ggml.blank_token_id", blank_id) != kTextOk)
    return kTextGgufLoadError;
  return kTextOk;
}

}  // namespace transcribe
