// The engine's token vocabulary: text to token ids and back, for every model family.
//
// Filled once while a model loads (from the GGUF "tokenizer.ggml.*" metadata, or from a plain
// piece list for legacy whisper files) and read-only afterwards; any number of threads may
// then call the const operations at once. Three vocabulary kinds:
//   0  SentencePiece-style pieces ("unigram", "bpe"), encoded with spm_encode;
//   1  byte-level BPE with a merge table ("gpt2"), encoded with Tokenizer::encode;
//   2  raw-byte pieces ("char" or a piece list), encoded with Tokenizer::encode, merges taken
//      from the vocabulary itself.
// Fallible operations return a transcribe_status (0 ok, 1 invalid argument, 2 not implemented,
// 4 gguf load error) and log through the engine log. Malformed UTF-8 reaching a pre-tokenizer
// throws std::invalid_argument out of encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/include/transcribe.h"

struct gguf_context;

namespace transcribe {

enum TokenizerKind : uint8_t {
  kTokenizerPieces = 0,
  kTokenizerByteBpe = 1,
  kTokenizerRawBytes = 2,
};

// Token types that carry meaning here.
inline constexpr int32_t kTokenTypeUnknown = 2;
inline constexpr int32_t kTokenTypeControl = 3;

// Hash that lets the maps be searched with a string_view without building a string.
struct PieceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PieceMap = std::unordered_map<std::string, int32_t, PieceHash, std::equal_to<>>;

// True when a vocabulary's distinct pieces (`piece_ids`) spell text: at least two that are not
// empty. One piece repeated, or pieces all empty, would decode every transcript to one letter or
// to nothing, while a real vocabulary may hold a piece twice (one per language it joins).
bool pieces_spell_text(const PieceMap& piece_ids);

// The longest piece a vocabulary may hold, in bytes. The longest pieces of real vocabularies are
// a few dozen bytes (a byte-level piece of 128 bytes is spelled in at most 256); a piece of a
// megabyte would be what every word it stands for came out as, and a dictation types its text key
// by key. The legacy whisper format has always refused pieces past the same length.
inline constexpr std::size_t kMaxPieceBytes = 1024;

// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after one error line naming the first piece longer
// than kMaxPieceBytes: `<label>: KV "tokenizer.ggml.tokens" piece 17 is 1048576 bytes long (at
// most 1024)`.
transcribe_status check_piece_lengths(const std::vector<std::string>& pieces, const char* label);

// Merge keys are the left part, this separator byte, then the right part.
inline constexpr char kMergeSeparator = '\x1F';

class Tokenizer {
 public:
  std::string model;                 // tokenizer.ggml.model; empty after load_piece_list
  std::string pre;                   // pre-tokenizer name; "qwen2" when the key is absent
  uint8_t kind = kTokenizerPieces;   // TokenizerKind
  std::vector<std::string> tokens;   // the id is the index
  std::vector<float> scores;         // empty or one per token; not used for encoding
  std::vector<int32_t> token_types;  // empty or one per token
  PieceMap piece_ids;                // piece -> lowest id holding it
  PieceMap added_tokens;             // pieces registered after loading
  PieceMap merges;                   // "left\x1Fright" -> lowest rank
  int32_t unknown_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t blank_id = -1;

  // Fills the tokenizer from a GGUF context; pieces that cannot spell text (pieces_spell_text)
  // and pieces past kMaxPieceBytes are refused. Loading a tokenizer also installs the engine's
  // control-token check of prompting text (see prompting.h). A failure may leave it partly filled; the caller
  // discards the model then.
  [[nodiscard]] transcribe_status load(const gguf_context* ctx);

  // Installs a raw-byte piece list (kind 2); everything else is cleared. An empty list gives
  // TRANSCRIBE_ERR_INVALID_ARGUMENT, one that cannot spell text (pieces_spell_text) or holds a
  // piece past kMaxPieceBytes TRANSCRIBE_ERR_GGUF_LOAD after an error line; either changes
  // nothing.
  [[nodiscard]] transcribe_status load_piece_list(std::vector<std::string>&& pieces, int32_t unknown,
                                                  int32_t bos, int32_t eos, int32_t blank);

  // Clears `out`, then appends the ids of `text` (kinds 1 and 2). Ids emitted before a
  // failure stay in `out`.
  [[nodiscard]] transcribe_status encode(std::string_view text, std::vector<int32_t>& out) const;

  // The text of `ids`; out-of-range ids are skipped, special tokens are not filtered.
  std::string decode(const int32_t* ids, int64_t n_ids) const;

  // The piece of `id`, or a shared empty string for an out-of-range id.
  const std::string& token_to_piece(int32_t id) const;

  bool is_control(int32_t id) const;
  bool is_special(int32_t id) const;

  // From the vocabulary, else from the added tokens, else -1.
  int32_t piece_to_id(std::string_view piece) const;

  void add_token(std::string piece, int32_t id);

  bool can_encode() const;
};

// `text` without leading spaces, with every run of spaces made one and no trailing space.
std::string collapse_spaces(const std::string& text);

// The space of SentencePiece-style pieces, U+2581.
inline constexpr std::string_view kSpmSpace = "\xE2\x96\x81";

// SentencePiece-style encoding restricted to ids [first_id, end_id) (end_id outside the
// vocabulary means all of it), for piece vocabularies only. `normalise` trims and collapses
// spaces. Never fails on malformed UTF-8.
[[nodiscard]] transcribe_status spm_encode(const Tokenizer& tok, std::string_view text,
                                           std::vector<int32_t>& out, int32_t first_id, int32_t end_id,
                                           bool normalise);

}  // namespace transcribe
