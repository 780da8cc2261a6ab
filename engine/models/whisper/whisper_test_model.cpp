/*
 * Builds a small Whisper-shaped model with random weights for tests, and rewrites such a model
 * from GGUF into the older flat binary layout. A spec fixes the shapes, whisper_special_ids
 * derives the token ids from it, and fill_whisper_model uses both to put metadata, vocabulary and
 * tensors into a GgufBuilder. The legacy writer starts from a GGUF file on disk, so the builder's
 * content has to be saved first. It reads shapes and data back from that file, renames the tensors
 * and appends the bytes to one buffer. The two vocabularies share their numbering: a text piece
 * has the same id in both, spelled in the byte alphabet in one and as raw bytes in the other.
 */
#include "engine/models/whisper/whisper_test_model.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>

#include <gguf.h>

#include "engine/models/whisper/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::whisper::names;
using names::indexed;

// Number of ordinary text pieces, and so also the id of the first special token.
constexpr int32_t kTextPieces = 50257;
constexpr int32_t kTokenTypeNormal = 1;
constexpr int32_t kTokenTypeControlPiece = 3;

// The byte-level alphabet: printable bytes stand for themselves, the rest map to U+0100 on.
std::vector<std::string> byte_pieces() {
  // Indexed by byte value, so the id of a single-byte piece is the byte itself. legacy_text_pieces
  // relies on the same order.
  std::vector<std::string> out(256);
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // Bytes that are not printable take the next free code point from 256 on. The space, 0x20, is
    // the 33rd of them and gets 256 + 32 = 0x120, which is the "\xC4\xA0" in the merged pieces
    // below.
    const int cp = printable ? b : next++;
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      // Two UTF-8 bytes are enough: 68 bytes are remapped, so the highest code point is 323, far
      // below 0x800. For 0x120 the lead byte is 0xC0 | 4 = 0xC4 and the next one 0x80 | 0x20 =
      // 0xA0.
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out[static_cast<size_t>(b)] = s;
  }
  return out;
}

// Adds randomly filled tensors to a builder, moving to the next seed after each fill so that no
// two share one. The values therefore depend on the order of calls: a tensor inserted or moved
// changes the seeds of those after it. Holds the builder by reference, so the builder has to
// outlive it.
class WhisperTensorWriter {
 public:
  WhisperTensorWriter(GgufBuilder& b, uint32_t seed, ggml_type matrix) : b_(b), seed_(seed), matrix_(matrix) {}
  void vec(const std::string& name, int64_t n, float scale = 0.1f) {
    b_.add_random_tensor(name, GGML_TYPE_F32, {n}, seed_++, scale);
  }
  // Norm weights near 1, so activations keep their size through the layers.
  void norm(const std::string& weight, const std::string& bias, int64_t n) {
    // Uses two seeds, one here for the weight and one in vec() for the bias.
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
    for (float& x : v) x += 1.0f;
    b_.add_tensor(weight, GGML_TYPE_F32, {n}, v);
    vec(bias, n);
  }
  // Shape is in ggml order, input width first. Matrices take the configurable type, while vec(),
  // norm() and f32() stay F32 whatever the spec asks for.
  void mat(const std::string& name, int64_t in, int64_t out, float scale = 0.3f) {
    b_.add_random_tensor(name, matrix_, {in, out}, seed_++, scale);
  }
  void f32(const std::string& name, std::vector<int64_t> ne, float scale) {
    b_.add_random_tensor(name, GGML_TYPE_F32, ne, seed_++, scale);
  }
  // A [d, rows] matrix whose rows from `first_scaled` on are multiplied by `row_scale`.
  void mat_rows_scaled(const std::string& name, int64_t d, int64_t rows, float scale, int64_t first_scaled,
                       float row_scale) {
    std::vector<float> v = random_values(static_cast<size_t>(d * rows), seed_++, scale);
    // Rows lie one after another with d values each, so row r starts at r * d: with d = 4 and
    // first_scaled = 3, scaling starts at index 12. It is done on the floats before they are
    // handed over under the matrix type.
    for (size_t i = static_cast<size_t>(first_scaled * d); i < v.size(); ++i) v[i] *= row_scale;
    b_.add_tensor(name, matrix_, {d, rows}, v);
  }

 private:
  GgufBuilder& b_;
  uint32_t seed_;
  ggml_type matrix_;
};

}  // namespace

// Numbers the special tokens without gaps after the text pieces. With 2 languages and 10
// timestamps, eot is 50257, first_language 50259, translate 50261, notimestamps 50266,
// first_timestamp 50267 and vocab_size 50277. fill_whisper_model pushes its pieces in this same
// order, so a change here needs the matching change there.
WhisperSpecialIds whisper_special_ids(const WhisperSpec& s) {
  WhisperSpecialIds ids;
  ids.eot = kTextPieces;
  ids.sot = ids.eot + 1;
  ids.first_language = ids.sot + 1;
  ids.translate = ids.first_language + static_cast<int32_t>(s.languages.size());
  ids.transcribe = ids.translate + 1;
  ids.startoflm = ids.transcribe + 1;
  ids.startofprev = ids.startoflm + 1;
  ids.nospeech = ids.startofprev + 1;
  ids.notimestamps = ids.nospeech + 1;
  ids.first_timestamp = ids.notimestamps + 1;
  ids.vocab_size = ids.first_timestamp + static_cast<int32_t>(s.n_timestamps);
  return ids;
}

// Writes the vocabulary, the metadata and then the tensors. The vocabulary size in the metadata
// and the rows of the token embedding both come from whisper_special_ids, which keeps them equal.
void fill_whisper_model(GgufBuilder& b, const WhisperSpec& s) {
  using namespace names;
  const WhisperSpecialIds ids = whisper_special_ids(s);
  std::vector<std::string> pieces = byte_pieces();
  pieces.reserve(static_cast<size_t>(ids.vocab_size));
  // A few merged pieces, so text encodes as it does with a real merge table: " the" is one
  // token, "hello" several.
  const std::vector<std::string> merged = {"\xC4\xA0t", "he", "\xC4\xA0the"};
  pieces.insert(pieces.end(), merged.begin(), merged.end());
  // The merged pieces hold ids 256 to 258, so the filler runs from "tok259" to "tok50256" and the
  // next push lands exactly on ids.eot.
  for (int32_t i = 256 + static_cast<int32_t>(merged.size()); i < kTextPieces; ++i) pieces.push_back("tok" + std::to_string(i));
  pieces.push_back("<|endoftext|>");
  pieces.push_back("<|startoftranscript|>");
  for (const std::string& code : s.languages) pieces.push_back("<|" + code + "|>");
  // Same order as the ids from translate to notimestamps; swapping two entries would give a token
  // the text of another.
  for (const char* p : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", kStartOfPrevPiece, "<|nospeech|>",
                        "<|notimestamps|>"}) {
    pieces.push_back(p);
  }
  for (uint32_t t = 0; t < s.n_timestamps; ++t) {
    char buf[32];
    // Timestamps advance by 0.02 s: t = 1 gives "<|0.02|>" and t = 1500 gives "<|30.00|>".
    std::snprintf(buf, sizeof buf, "<|%.2f|>", t * 0.02);
    pieces.push_back(buf);
  }
  // These extra pieces get ids from vocab_size on. They lengthen the token list but have no
  // embedding row and are not counted in kDecVocabSize.
  pieces.insert(pieces.end(), s.pieces_past_vocab.begin(), s.pieces_past_vocab.end());
  std::vector<int32_t> types(pieces.size(), kTokenTypeNormal);
  // Covers the special tokens, the timestamps and any pieces past the vocabulary.
  for (size_t i = kTextPieces; i < types.size(); ++i) types[i] = kTokenTypeControlPiece;

  b.set_str("general.architecture", kArchitecture);
  b.set_str_array("general.languages", s.languages);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  // Order is rank, and the third merge needs the results of the first two: " the" goes from four
  // symbols to "\xC4\xA0t" + "h" + "e", then "\xC4\xA0t" + "he", then the single piece 258.
  b.set_str_array("tokenizer.ggml.merges", {"\xC4\xA0 t", "h e", "\xC4\xA0t he"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(ids.eot));

  b.set_u32(kEncNLayers, s.enc_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncFfnDim, s.ffn_dim);
  b.set_u32(kEncNumMelBins, s.n_mels);
  b.set_u32(kEncMaxSourcePositions, s.max_source_positions);
  b.set_str(kEncActivation, "gelu");
  b.set_u32(kDecNLayers, s.dec_layers);
  b.set_u32(kDecDModel, s.d_model);
  b.set_u32(kDecNHeads, s.n_heads);
  b.set_u32(kDecFfnDim, s.ffn_dim);
  b.set_u32(kDecMaxTargetPositions, s.max_target_positions);
  b.set_u32(kDecVocabSize, static_cast<uint32_t>(ids.vocab_size));
  b.set_str(kDecActivation, "gelu");
  b.set_bool(kDecTieWordEmbeddings, true);
  b.set_bool(kDecScaleEmbedding, false);
  b.set_u32(kDecoderStartTokenId, static_cast<uint32_t>(ids.sot));
  b.set_u32(kNoTimestampsTokenId, static_cast<uint32_t>(ids.notimestamps));
  b.set_u32(kSotTokenId, static_cast<uint32_t>(ids.sot));
  b.set_u32(kTranscribeTokenId, static_cast<uint32_t>(ids.transcribe));
  b.set_u32(kTranslateTokenId, static_cast<uint32_t>(ids.translate));
  b.set_u32(kPrevSotTokenId, static_cast<uint32_t>(ids.startofprev));
  b.set_i32_array(kSuppressTokens, {1, 2, 7, ids.startoflm, ids.nospeech});
  b.set_i32_array(kBeginSuppressTokens,
                  s.begin_suppress_tokens.empty() ? std::vector<int32_t>{220, ids.eot} : s.begin_suppress_tokens);

  b.set_str(kFrontendType, "mel");
  b.set_u32(kFrontendNumMels, s.n_mels);
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNFft, 400);
  b.set_u32(kFrontendWinLength, 400);
  b.set_u32(kFrontendHopLength, 160);
  b.set_str(kFrontendWindow, "hann_periodic");
  b.set_str(kFrontendNormalize, "whisper_logmel");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_f32(kFrontendPreEmphasis, 0.0f);
  b.set_f32(kFrontendFMin, 0.0f);
  b.set_f32(kFrontendFMax, 8000.0f);
  b.set_str(kFrontendPadMode, "reflect");
  b.set_bool(kFrontendCenter, true);
  b.set_str(kFrontendMelNorm, "slaney");
  // Whole seconds by integer division: 480000 samples give 30, and a window that is not a multiple
  // of 16000 is rounded down.
  b.set_u32(kFrontendChunkLength, s.window_samples / 16000);
  b.set_u32(kFrontendNSamples, s.window_samples);
  b.set_u32(kFrontendNbMaxFrames, s.window_frames);
  b.set_bool(kCapLangDetect, s.lang_detect);
  b.set_bool(kCapTranslate, s.translate);
  b.set_bool(kCapTimestamps, true);

  WhisperTensorWriter w(b, s.seed, s.matrix_type);
  const int64_t d = s.d_model, f = s.ffn_dim, m = s.n_mels;
  if (s.frontend_tables) {
    // 201 is the number of frequency bins of a 400-point real FFT, 400 / 2 + 1. Writing these two
    // tables uses up two seeds, so switching them on also changes the random weights that follow.
    w.f32(kFrontendMelFilterbank, {201, m}, 0.01f);
    w.f32(kFrontendWindowTensor, {400}, 0.5f);
  }
  w.f32(kEncConv0Weight, {3, m, d}, 0.3f);
  w.vec(kEncConv0Bias, d);
  w.f32(kEncConv1Weight, {3, d, d}, 0.3f);
  w.vec(kEncConv1Bias, d);
  w.f32(kEncPosEmb, {d, s.max_source_positions}, 0.5f);
  w.norm(kEncFinalNormWeight, kEncFinalNormBias, d);
  // One layer's attention: the q, k, v and out matrices, then the q, v and out biases.
  const auto attention = [&](std::initializer_list<const char*> matrices, std::initializer_list<const char*> biases,
                             int il) {
    for (const char* n : matrices) w.mat(indexed(n, il), d, d);
    for (const char* n : biases) w.vec(indexed(n, il), d);
  };
  // The first matrix widens d to f and the second narrows it back, so the biases have f and d
  // values.
  const auto ffn = [&](const char* fc1_w, const char* fc1_b, const char* fc2_w, const char* fc2_b, int il) {
    w.mat(indexed(fc1_w, il), d, f);
    w.vec(indexed(fc1_b, il), f);
    w.mat(indexed(fc2_w, il), f, d);
    w.vec(indexed(fc2_b, il), d);
  };
  for (int il = 0; il < static_cast<int>(s.enc_layers); ++il) {
    w.norm(indexed(kEncNormAttnWeight, il), indexed(kEncNormAttnBias, il), d);
    attention({kEncAttnQWeight, kEncAttnKWeight, kEncAttnVWeight, kEncAttnOutWeight},
              {kEncAttnQBias, kEncAttnVBias, kEncAttnOutBias}, il);
    w.norm(indexed(kEncNormFfnWeight, il), indexed(kEncNormFfnBias, il), d);
    ffn(kEncFc1Weight, kEncFc1Bias, kEncFc2Weight, kEncFc2Bias, il);
  }
  // The word embeddings are declared tied, so these rows also act as the output projection.
  // Scaling the rows from first_timestamp on therefore scales the logits of the timestamp tokens
  // against those of the other tokens.
  w.mat_rows_scaled(kDecTokenEmbd, d, ids.vocab_size, 1.0f, ids.first_timestamp, s.timestamp_row_scale);
  w.f32(kDecPosEmb, {d, s.max_target_positions}, 0.5f);
  w.norm(kDecFinalNormWeight, kDecFinalNormBias, d);
  for (int il = 0; il < static_cast<int>(s.dec_layers); ++il) {
    w.norm(indexed(kDecNormSelfWeight, il), indexed(kDecNormSelfBias, il), d);
    attention({kDecSelfQWeight, kDecSelfKWeight, kDecSelfVWeight, kDecSelfOutWeight},
              {kDecSelfQBias, kDecSelfVBias, kDecSelfOutBias}, il);
    w.norm(indexed(kDecNormCrossWeight, il), indexed(kDecNormCrossBias, il), d);
    attention({kDecCrossQWeight, kDecCrossKWeight, kDecCrossVWeight, kDecCrossOutWeight},
              {kDecCrossQBias, kDecCrossVBias, kDecCrossOutBias}, il);
    w.norm(indexed(kDecNormFfnWeight, il), indexed(kDecNormFfnBias, il), d);
    ffn(kDecFc1Weight, kDecFc1Bias, kDecFc2Weight, kDecFc2Bias, il);
  }
}

}  // namespace velto::engine_testing

namespace velto::engine_testing {
namespace {

// The legacy file's names of the model's tensors ("%d": the layer).
const std::pair<const char*, const char*> kLegacyFixedNames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight"},  {"encoder.conv1.weight", "enc.conv.0.weight"},
    {"encoder.conv1.bias", "enc.conv.0.bias"},                {"encoder.conv2.weight", "enc.conv.1.weight"},
    {"encoder.conv2.bias", "enc.conv.1.bias"},                {"encoder.ln_post.weight", "enc.final_norm.weight"},
    {"encoder.ln_post.bias", "enc.final_norm.bias"},          {"decoder.positional_embedding", "dec.pos_emb.weight"},
    {"decoder.token_embedding.weight", "dec.token_embd.weight"}, {"decoder.ln.weight", "dec.final_norm.weight"},
    {"decoder.ln.bias", "dec.final_norm.bias"},
};
// Pairs of legacy part and model part, matched as prefixes of what follows the layer number. The
// trailing dot makes a whole name component match, and the remainder, such as "weight", is carried
// over unchanged.
const std::pair<const char*, const char*> kLegacyLayerParts[] = {
    {"attn_ln.", "norm_attn."},     {"attn.query.", "attn.q."},      {"attn.key.", "attn.k."},
    {"attn.value.", "attn.v."},     {"attn.out.", "attn.out."},      {"mlp_ln.", "norm_ffn."},
    {"mlp.0.", "ffn.fc1."},         {"mlp.2.", "ffn.fc2."},
};
// The decoder needs its own table because it has two attention blocks, and the legacy "attn."
// parts stand for self-attention there.
const std::pair<const char*, const char*> kLegacyDecoderParts[] = {
    {"attn_ln.", "norm_self."},          {"attn.query.", "self_attn.q."},       {"attn.key.", "self_attn.k."},
    {"attn.value.", "self_attn.v."},     {"attn.out.", "self_attn.out."},       {"cross_attn_ln.", "norm_cross."},
    {"cross_attn.query.", "cross_attn.q."}, {"cross_attn.key.", "cross_attn.k."}, {"cross_attn.value.", "cross_attn.v."},
    {"cross_attn.out.", "cross_attn.out."}, {"mlp_ln.", "norm_ffn."},             {"mlp.0.", "ffn.fc1."},
    {"mlp.2.", "ffn.fc2."},
};

// The file name of a model tensor, or "" for one a legacy file does not hold.
std::string legacy_name_of(const std::string& model) {
  // Whole-name matches come first, then the per-layer patterns.
  for (const auto& [file, name] : kLegacyFixedNames) {
    if (model == name) return file;
  }
  int layer = 0;
  char rest[128] = {};
  // The width 127 leaves room for the terminator in rest. "enc.blocks.2.attn.q.weight" gives layer
  // 2 and "attn.q.weight", which becomes "encoder.blocks.2.attn.query.weight".
  if (std::sscanf(model.c_str(), "enc.blocks.%d.%127s", &layer, rest) == 2) {
    for (const auto& [file, name] : kLegacyLayerParts) {
      const size_t n = std::strlen(name);
      if (std::strncmp(rest, name, n) == 0) {
        return "encoder.blocks." + std::to_string(layer) + "." + file + (rest + n);
      }
    }
  }
  if (std::sscanf(model.c_str(), "dec.blocks.%d.%127s", &layer, rest) == 2) {
    for (const auto& [file, name] : kLegacyDecoderParts) {
      const size_t n = std::strlen(name);
      if (std::strncmp(rest, name, n) == 0) {
        return "decoder.blocks." + std::to_string(layer) + "." + file + (rest + n);
      }
    }
  }
  return "";
}

// The text pieces as the raw bytes they stand for.
std::vector<std::string> legacy_text_pieces() {
  std::vector<std::string> out;
  // Builds strings of length one by count, so byte 0 is a real one-byte piece and not an empty
  // string.
  for (int b = 0; b < 256; ++b) out.emplace_back(1, static_cast<char>(b));
  // Same three pieces in the same order as in fill_whisper_model, with a plain space, so that ids
  // 256 to 258 agree.
  for (const char* merged : {" t", "he", " the"}) out.emplace_back(merged);
  while (static_cast<int32_t>(out.size()) < kTextPieces) out.push_back("tok" + std::to_string(out.size()));
  return out;
}

// Collects the file in memory. Integers are copied in the host's byte order, with no padding
// between fields.
class LegacyWriter {
 public:
  void i32(int32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  void raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  // One record: number of dimensions, name length, type, the dimensions innermost first, the name
  // without a terminator, then the data. Sizes are narrowed to 32 bits.
  void tensor(const std::string& name, int32_t type, const std::vector<int64_t>& ne, const void* data, size_t n) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(type);
    for (int64_t e : ne) i32(static_cast<int32_t>(e));
    bytes_ += name;
    raw(data, n);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

// Gives a spec whose properties the legacy format can express. The header has no field for the
// feed-forward width, the audio window or the language list, so these are set to fixed values or
// derived from n_vocab and d_model.
WhisperSpec legacy_compatible_spec(int32_t n_vocab) {
  static const char* const kCodes[] = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
      "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
      "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
      "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
      "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
      "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  WhisperSpec s;
  s.n_mels = 80;
  s.ffn_dim = 4 * s.d_model;
  s.window_samples = 480000;
  s.window_frames = 3000;
  s.max_source_positions = 1500;
  s.max_target_positions = 32;
  if (n_vocab <= 51864) {
    s.languages.clear();
    s.lang_detect = s.translate = false;
    // Solves the layout of whisper_special_ids for the timestamps: 2 stands for eot and sot, 6 for
    // translate to notimestamps. 51864 gives 1599. n_vocab has to be at least 50265, or the
    // negative result wraps in the unsigned type.
    s.n_timestamps = static_cast<uint32_t>(n_vocab - kTextPieces - 2 - 6);
  } else {
    // 51865 takes the first 99 codes and 51866 takes 100, the full list, so n_vocab may not go
    // higher. vocab_size then equals n_vocab when the spec has 1501 timestamps.
    s.languages.assign(kCodes, kCodes + (n_vocab - 51765 - 1));
  }
  return s;
}

// Returns false if the GGUF cannot be loaded or the output cannot be written. The input has to
// hold the token embedding and both position embeddings, since their shapes supply header values.
bool write_legacy_whisper_file(const std::string& gguf, const std::string& out, const std::vector<float>& mel_filters,
                               const LegacyEdits& edits) {
  using namespace names;
  ggml_context* data_ctx = nullptr;
  // With no_alloc off, the tensor data is loaded into data_ctx too, which the copying loop needs.
  // That context is separate from g and is freed on its own.
  gguf_init_params gp{.no_alloc = false, .ctx = &data_ctx};
  gguf_context* g = gguf_init_from_file(gguf.c_str(), gp);
  if (g == nullptr) return false;
  auto u32 = [&](const char* key) {
    const int64_t id = gguf_find_key(g, key);
    // A missing key reads as 0 in the header instead of failing.
    return id < 0 ? 0 : static_cast<int32_t>(gguf_get_val_u32(g, id));
  };
  ggml_tensor* embd = ggml_get_tensor(data_ctx, kDecTokenEmbd);
  ggml_tensor* enc_pos = ggml_get_tensor(data_ctx, kEncPosEmb);
  ggml_tensor* dec_pos = ggml_get_tensor(data_ctx, kDecPosEmb);
  const int32_t n_mels = u32(kFrontendNumMels);
  LegacyWriter w;
  w.i32(0x67676D6C);
  // ne[0] is the embedding width, so ne[1] counts the rows, here one per token.
  const int32_t n_vocab = static_cast<int32_t>(embd->ne[1]);
  // The order of these values is the header layout: vocabulary, four audio values, four text
  // values, mel bins, then 1 for F16 matrices or 0 for another type.
  for (int32_t v : {n_vocab, static_cast<int32_t>(enc_pos->ne[1]), u32(kEncDModel), u32(kEncNHeads), u32(kEncNLayers),
                    static_cast<int32_t>(dec_pos->ne[1]), u32(kDecDModel), u32(kDecNHeads), u32(kDecNLayers), n_mels,
                    embd->type == GGML_TYPE_F16 ? 1 : 0}) {
    w.i32(v);
  }
  w.i32(n_mels);
  w.i32(edits.filter_n_fft);
  std::vector<float> filters = mel_filters;
  // Pads with zeros or cuts so that the data matches the two counts just written, for example 80 *
  // 201 = 16080 floats.
  filters.resize(static_cast<size_t>(n_mels) * edits.filter_n_fft, 0.0f);
  if (edits.nan_filter) filters[filters.size() / 2] = std::numeric_limits<float>::quiet_NaN();
  w.raw(filters.data(), filters.size() * sizeof(float));
  const std::vector<std::string> pieces = legacy_text_pieces();
  // The shorter list leaves out the last filler piece, "tok50256". Special tokens are not written
  // in either case, so this count stays below n_vocab.
  const int32_t n_pieces = edits.english_only ? kTextPieces - 1 : kTextPieces;
  w.i32(n_pieces);
  for (int32_t i = 0; i < n_pieces; ++i) {
    w.i32(static_cast<int32_t>(pieces[static_cast<size_t>(i)].size()));
    w.raw(pieces[static_cast<size_t>(i)].data(), pieces[static_cast<size_t>(i)].size());
  }
  for (ggml_tensor* t = ggml_get_first_tensor(data_ctx); t != nullptr; t = ggml_get_next_tensor(data_ctx, t)) {
    const std::string file = legacy_name_of(ggml_get_name(t));
    // Tensors without a legacy name are left out, as is the one the caller asks to drop, which is
    // given by its legacy name.
    if (file.empty() || file == edits.drop_tensor) continue;
    std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
    // The legacy layout stores these biases with two dimensions, {1, n}. The element count is the
    // same, so the data is copied as it is.
    if (file == "encoder.conv1.bias" || file == "encoder.conv2.bias") ne = {1, t->ne[0]};
    w.tensor(file, t->type, ne, t->data, ggml_nbytes(t));
  }
  // Written under the given name without any mapping, as four zero floats.
  if (!edits.extra_tensor.empty()) {
    const float extra[4] = {};
    w.tensor(edits.extra_tensor, GGML_TYPE_F32, {4}, extra, sizeof extra);
  }
  // The tensor data has already been copied into the writer's buffer, so both contexts can go
  // before the output is opened.
  gguf_free(g);
  ggml_free(data_ctx);
  std::ofstream f(out, std::ios::binary);
  f.write(w.bytes().data(), static_cast<std::streamsize>(w.bytes().size()));
  // If the file could not be opened, the stream is already in a failed state and the result is
  // false.
  return static_cast<bool>(f);
}

}  // namespace velto::engine_testing
