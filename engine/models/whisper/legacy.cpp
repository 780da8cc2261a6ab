/*
 * Loads a whisper model from a legacy .bin file into a WhisperModel. load_legacy_ggml drives it:
 * the parsed header gives the hyper-parameters, the token ids and the vocabulary, the name tables
 * turn each tensor of the file into a model tensor, and the weights are read once a back-end
 * buffer stands behind those tensors. The special token ids are worked out from the vocabulary
 * size and the multilingual flag. The mel filterbank comes from the header and the Hann window is
 * computed; both end up in the model's tensors and in its front end.
 */
#include "engine/models/whisper/legacy.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/legacy_whisper.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/names.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kLegacyLabel = "whisper-bin";

// Language i has token id 50259 + i in a multilingual file.
constexpr const char* kLegacyLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
// The table has 100 codes, and a code's position fixes its token id, so a new one may only go at
// the end. The loops below stop at the smaller of this and the header's count: a file with 99
// languages ends before the last code, whose id would be 50259 + 99 = 50358.
constexpr int32_t kLegacyLanguageCount = sizeof(kLegacyLanguages) / sizeof(kLegacyLanguages[0]);

// Ids of pieces that are not speech, suppressed at every step.
const std::vector<int32_t> kNonSpeechMultilingual = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,
    10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
    22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
// The list for English-only files. Their vocabulary numbers its pieces differently, so the two
// lists cannot stand in for each other.
const std::vector<int32_t> kNonSpeechEnglish = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,
    5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791,
    17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// One row of the translation from a tensor's name in the file to its name in the model. In the
// per-layer tables both names are printf patterns.
struct LegacyName {
  const char* file;
  const char* model;
  // Folds all dimensions into one, so a bias stored as 1 × 384 becomes a plain vector of 384
  // values.
  bool flatten = false;
};

// Tensors that occur once per model. They are created in this order, ahead of the layers.
const LegacyName kFixedTensors[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight"},
    {"encoder.conv1.weight", "enc.conv.0.weight"},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight"},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight"},
    {"encoder.ln_post.bias", "enc.final_norm.bias"},
    {"decoder.positional_embedding", "dec.pos_emb.weight"},
    {"decoder.token_embedding.weight", "dec.token_embd.weight"},
    {"decoder.ln.weight", "dec.final_norm.weight"},
    {"decoder.ln.bias", "dec.final_norm.bias"},
};

// Per layer, "%d" the layer's index.
const LegacyName kEncoderLayerTensors[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// The decoder's 24 tensors per layer against the encoder's 15; the difference is the 9 of
// cross-attention. Neither table lists a bias for the key projections. load_legacy_ggml sizes its
// context by these two lengths, so a new row here needs a larger factor there.
const LegacyName kDecoderLayerTensors[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The pattern must hold exactly one %d. Layer 3 of "enc.blocks.%d.attn.q.weight" gives
// "enc.blocks.3.attn.q.weight". A result over 159 characters would be cut, far beyond the names in
// the tables.
std::string layer_name(const char* pattern, int32_t layer) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, layer);
  return buf;
}

// The header's sizes and ids as the GGUF keys would give them.
void fill_legacy_hparams(const LegacyWhisperHeader& h, WhisperHParams* hp, int32_t* eot) {
  hp->enc_n_layers = h.n_audio_layer;
  hp->enc_d_model = h.n_audio_state;
  hp->enc_n_heads = h.n_audio_head;
  // The feed-forward width is derived as four times the state, so 384 gives 1,536. The decoder's
  // follows the same rule.
  hp->enc_ffn_dim = 4 * h.n_audio_state;
  hp->num_mel_bins = h.n_mels;
  hp->max_source_positions = h.n_audio_ctx;
  hp->enc_activation = "gelu";
  hp->dec_n_layers = h.n_text_layer;
  hp->dec_d_model = h.n_text_state;
  hp->dec_n_heads = h.n_text_head;
  hp->dec_ffn_dim = 4 * h.n_text_state;
  hp->max_target_positions = h.n_text_ctx;
  hp->vocab_size = h.n_vocab;
  hp->dec_activation = "gelu";
  hp->tie_word_embeddings = true;
  hp->scale_embedding = false;

  const bool multi = h.multilingual;
  // `m` is the first id of the block behind the languages. That block is the ids m to m + 5 and
  // then 1,501 timestamps, 1,507 in all, so it ends exactly at the vocabulary's end. With 51,865
  // ids m is 50,358 and no-timestamps is 50,363; with 51,866, one language more, both move up by
  // one. English-only files use the fixed 50,357.
  const int32_t m = multi ? h.n_vocab - 1507 : 50357;
  *eot = multi ? 50257 : 50256;
  // One above the end-of-text id in both cases.
  hp->decoder_start_token_id = hp->sot_token_id = multi ? 50258 : 50257;
  // An English-only model has no task tokens to feed, so both ids are −1, the mark for an absent
  // id.
  hp->translate_token_id = multi ? m : -1;
  hp->transcribe_token_id = multi ? m + 1 : -1;
  hp->prev_sot_token_id = m + 3;
  hp->no_timestamps_token_id = m + 5;
  hp->suppress_tokens = multi ? kNonSpeechMultilingual : kNonSpeechEnglish;
  // Adds the sot id and m to m + 4 to the list. The no-timestamps id, m + 5, is left out.
  // English-only files get the same ids, 50257 and 50357 to 50361, although their task fields are
  // −1.
  for (int32_t id : {hp->sot_token_id, m, m + 1, m + 2, m + 3, m + 4}) hp->suppress_tokens.push_back(id);
  // Needs `*eot` set above: the second entry is 50257 for a multilingual file and 50256 for an
  // English-only one.
  hp->begin_suppress_tokens = {220, *eot};

  hp->fe_type = "mel";
  hp->fe_num_mels = h.n_mels;
  // These fixed values agree with each other and with the rules in check_hparams: the window
  // length equals the transform length, and 30 s at 16,000 Hz is 480,000 samples, which a hop of
  // 160 turns into 3,000 frames.
  hp->fe_sample_rate = 16000;
  hp->fe_n_fft = 400;
  hp->fe_win_length = 400;
  hp->fe_hop_length = 160;
  hp->fe_window = "hann_periodic";
  hp->fe_normalize = "whisper_logmel";
  hp->fe_dither = 0.0f;
  hp->fe_pre_emphasis = 0.0f;
  hp->fe_f_min = 0.0f;
  hp->fe_f_max = 8000.0f;
  hp->fe_pad_mode = "reflect";
  hp->fe_center = true;
  hp->fe_mel_norm = "slaney";
  hp->chunk_length = 30;
  hp->n_samples = kDefaultWindowSamples;
  hp->nb_max_frames = kDefaultWindowFrames;
  hp->cap_lang_detect = hp->cap_translate = multi;
  hp->cap_timestamps = true;
}

// Loads the header's pieces, then gives the special ids their texts. The ids are reckoned from two
// anchors, the end-of-text id and the first timestamp, and must agree with those
// fill_legacy_hparams has set.
transcribe_status fill_legacy_tokenizer(const LegacyWhisperHeader& h, const WhisperHParams& hp, int32_t eot,
                                        Tokenizer* vocab) {
  // The header is const, so the list is copied and the copy is moved into the tokenizer.
  std::vector<std::string> pieces = h.vocab;
  if (transcribe_status st = vocab->load_piece_list(std::move(pieces), -1, eot, eot, -1); st != TRANSCRIBE_OK) {
    return st;
  }
  // 50,364 for a vocabulary of 51,865. The three ids just below it are startofprev, nospeech and
  // notimestamps, in that order.
  const int32_t first_ts = hp.no_timestamps_token_id + 1;
  vocab->add_token("<|endoftext|>", eot);
  vocab->add_token("<|startoftranscript|>", eot + 1);
  vocab->add_token(names::kStartOfPrevPiece, first_ts - 3);
  vocab->add_token("<|nospeech|>", first_ts - 2);
  vocab->add_token("<|notimestamps|>", first_ts - 1);
  // Must stay conditional: in an English-only file the two task ids are −1 and no language ids
  // exist.
  if (h.multilingual) {
    vocab->add_token("<|translate|>", hp.translate_token_id);
    vocab->add_token("<|transcribe|>", hp.transcribe_token_id);
    // eot + 2 + k is 50259 + k, so "en" gets 50259 and "zh" 50260.
    for (int32_t k = 0; k < std::min(h.n_languages, kLegacyLanguageCount); ++k) {
      vocab->add_token("<|" + std::string(kLegacyLanguages[k]) + "|>", eot + 2 + k);
    }
  }
  // Steps of 0.02 s from 0.00 to 30.00, both ends included, which makes 1,501 pieces. With
  // first_ts at 50,364, k = 75 gives "<|1.50|>" the id 50,439.
  for (int32_t k = 0; k <= 1500; ++k) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "<|%.2f|>", k * 0.02);
    vocab->add_token(piece, first_ts + k);
  }
  return TRANSCRIBE_OK;
}

// Creates the model's tensors for the file's, in the tables' order, and lists where each one's
// bytes sit in the file.
transcribe_status map_legacy_tensors(const LegacyWhisperHeader& h, ggml_context* ctx,
                                     std::vector<LegacyTensorSlot>* slots) {
  // Holds pointers into h.tensors, so that vector must not change while the map is in use.
  std::map<std::string, const LegacyTensorInfo*> by_name;
  for (const LegacyTensorInfo& t : h.tensors) {
    // A name that occurs twice would leave it open which bytes belong to the model, so the load
    // stops here.
    if (!by_name.emplace(t.name, &t).second) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kLegacyLabel, t.name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  std::set<std::string> consumed;
  // Looks up one file tensor, creates its model counterpart in `ctx` and notes where its bytes
  // are. No data moves yet: the context only holds metadata, and the slots are filled from the
  // file later.
  auto map_one = [&](const std::string& file, const std::string& model, bool flatten) {
    const auto it = by_name.find(file);
    if (it == by_name.end()) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                     kLegacyLabel, file.c_str(), model.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const LegacyTensorInfo& t = *it->second;
    const auto type = static_cast<ggml_type>(t.type);
    ggml_tensor* tensor = nullptr;
    if (flatten) {
      tensor = ggml_new_tensor_1d(ctx, type, t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]);
    } else {
      tensor = ggml_new_tensor(ctx, type, t.n_dims, t.ne);
    }
    if (tensor == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kLegacyLabel, model.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_set_name(tensor, model.c_str());
    slots->push_back({tensor, t.offset, t.nbytes});
    // Marks the file's name as used, for the check on leftovers at the end.
    consumed.insert(file);
    return TRANSCRIBE_OK;
  };
  transcribe_status st = TRANSCRIBE_OK;
  for (const LegacyName& n : kFixedTensors) {
    if ((st = map_one(n.file, n.model, n.flatten)) != TRANSCRIBE_OK) return st;
  }
  for (int32_t il = 0; il < h.n_audio_layer; ++il) {
    for (const LegacyName& n : kEncoderLayerTensors) {
      if ((st = map_one(layer_name(n.file, il), layer_name(n.model, il), false)) != TRANSCRIBE_OK) return st;
    }
  }
  for (int32_t il = 0; il < h.n_text_layer; ++il) {
    for (const LegacyName& n : kDecoderLayerTensors) {
      if ((st = map_one(layer_name(n.file, il), layer_name(n.model, il), false)) != TRANSCRIBE_OK) return st;
    }
  }
  // The names in the file are unique and `consumed` holds only names found there, so equal sizes
  // mean that every tensor was taken. Otherwise each leftover is logged before the load fails, and
  // the log shows the whole list at once.
  if (consumed.size() < h.tensors.size()) {
    for (const LegacyTensorInfo& t : h.tensors) {
      if (consumed.count(t.name) == 0) {
        transcribe_log(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                       kLegacyLabel, t.name.c_str());
      }
    }
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Sizes must match to the byte, since the copy takes its length from `values`: more would run past
// the tensor and less would leave part of it unset. A window of 400 floats needs 1,600 bytes.
transcribe_status upload_table(ggml_tensor* tensor, const std::vector<float>& values, const char* what) {
  const size_t have = values.size() * sizeof(float), expected = ggml_nbytes(tensor);
  if (have != expected) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kLegacyLabel, what,
                   have, expected);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(tensor, values.data(), 0, have);
  return TRANSCRIBE_OK;
}

}  // namespace

// Names the model by its encoder depth and falls back to plain "whisper" for a depth not listed.
// An encoder of 4 layers without the multilingual flag gives "whisper-tiny.en".
std::string legacy_variant(int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels, bool multilingual) {
  std::string name = "whisper";
  switch (n_audio_layer) {
    case 4: name = "whisper-tiny"; break;
    case 6: name = "whisper-base"; break;
    case 12: name = "whisper-small"; break;
    case 24: name = "whisper-medium"; break;
    case 32:
      // Three models share 32 encoder layers. The decoder depth is tested first because the turbo
      // model has 128 mel bins too and would otherwise be taken for large-v3.
      name = n_text_layer == 4 ? "whisper-large-v3-turbo" : n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default: break;
  }
  return multilingual ? name : name + ".en";
}

// `*out` is null until every step has succeeded. The steps depend on each other: names and shapes
// first, then the back end and its buffer, then the data.
transcribe_status load_legacy_ggml(const char* path, const transcribe_model_load_params* params,
                                   transcribe_model** out) {
  if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  LegacyWhisperHeader h;
  transcribe_status st = read_legacy_whisper_header(path, &h);
  if (st != TRANSCRIBE_OK) return st;

  // Owned here until the end, so each early return below frees whatever has been built.
  auto m = std::make_unique<WhisperModel>();
  m->ops = &kWhisperOps;
  m->variant = legacy_variant(h.n_audio_layer, h.n_text_layer, h.n_mels, h.multilingual);
  WhisperHParams& hp = m->hparams;
  fill_legacy_hparams(h, &hp, &m->eot_id);
  m->startofprev_id = hp.prev_sot_token_id;
  if ((st = fill_legacy_tokenizer(h, hp, m->eot_id, &m->vocab)) != TRANSCRIBE_OK) return st;

  set_capabilities(m.get());
  // Follows set_capabilities, so the header's multilingual flag has the last word on these two.
  m->capabilities.supports_language_detect = h.multilingual;
  m->capabilities.supports_translate = h.multilingual;
  std::vector<std::string> codes;
  if (h.multilingual) {
    // Takes the same codes in the same order and with the same limit as the tokenizer's language
    // pieces.
    for (int32_t k = 0; k < std::min(h.n_languages, kLegacyLanguageCount); ++k) codes.emplace_back(kLegacyLanguages[k]);
  } else {
    codes.emplace_back("en");
  }
  m->set_languages(std::move(codes));
  // Runs after both the vocabulary and the language list are in the model.
  if ((st = build_language_table(m.get())) != TRANSCRIBE_OK) return st;

  // Room for the metadata of all tensors: 24 per decoder layer, 15 per encoder layer, and 111 for
  // the 11 fixed ones and the two front-end tables, with some to spare. With 4 and 4 layers this
  // is 96 + 60 + 111 = 267 for the 169 created.
  const size_t n_tensors = 24 * static_cast<size_t>(h.n_text_layer) + 15 * static_cast<size_t>(h.n_audio_layer) + 111;
  ggml_init_params ip{.mem_size = n_tensors * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true};
  m->weights_ctx.reset(ggml_init(ip));
  if (m->weights_ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init for the weights failed", kLegacyLabel);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_context* ctx = m->weights_ctx.get();
  const int64_t n_bins = h.n_fft;  // n_fft / 2 + 1 of the 400-point transform
  // One row of bins per mel band, 201 × 80 for an 80-band model.
  ggml_tensor* filters = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_bins, h.n_mels);
  ggml_tensor* window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.fe_n_fft);
  if (filters == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(filters, names::kFrontendMelFilterbank);
  ggml_set_name(window, names::kFrontendWindowTensor);
  std::vector<LegacyTensorSlot> slots;
  if ((st = map_legacy_tensors(h, ctx, &slots)) != TRANSCRIBE_OK) return st;
  if ((st = bind_weights(ctx, hp, &m->weights)) != TRANSCRIBE_OK) return st;

  // Without load parameters the request is 0 and no device is named.
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, names::kArchitecture, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Gives memory to the tensors the context holds at this moment, so each one must have been
  // created before this line.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kLegacyLabel);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Tells ggml that the buffer holds weights, which its scheduler considers when it places
  // operations.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // Writes into the tensors listed in `slots`, so it can only follow the allocation.
  if ((st = read_legacy_tensor_data(path, slots, names::kArchitecture)) != TRANSCRIBE_OK) return st;

  std::vector<float> hann(static_cast<size_t>(hp.fe_n_fft));
  for (size_t i = 0; i < hann.size(); ++i) {
    // The periodic form divides by the length, 400, and not by 399: the value is 0 at i = 0, 0.5
    // at 100 and 1 at 200, and the last one stays just above 0.
    hann[i] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / hp.fe_n_fft)) / 2.0);
  }
  // Must come before build_frontend, which is handed `hann` by move.
  if ((st = upload_table(filters, h.mel_filters, "mel filterbank")) != TRANSCRIBE_OK ||
      (st = upload_table(window, hann, "hann window")) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = build_frontend(hp, h.mel_filters, std::move(hann), &m->mel)) != TRANSCRIBE_OK) return st;
  // The last step that can fail is behind this line, so the model can now pass to the caller, who
  // owns it from here on.
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
