/*
 * Gathers the strings by which the loader, the run and the dumps find things: metadata keys,
 * tensor names, environment variables and dump names. Some are printf patterns, whose %d or %03d
 * must be filled with a layer or sequence number before use. prefixed turns a tensor name or
 * pattern into the full name in a file, and write_name_table prints the tensor patterns unfilled,
 * each beside the identifier of its constant. The strings are a contract with existing model
 * files, so changing one makes the files that use the old spelling unreadable.
 */
#pragma once
// Every name a sortformer model file and its dumps use, written once. The encoder's tensors are
// the parakeet family's conformer names (the same network), found under a prefix: none in a
// sortformer file, the embedding family's prefix for an embedded diarizer.

#include <cstdio>
#include <ostream>
#include <string>

#include "engine/models/parakeet/names.h"

namespace transcribe::sortformer::names {

// Also the operations' name and the label that the loader passes to the core's checks, so a change
// shows in more than the file format.
inline constexpr char kArchitecture[] = "sortformer";
// The variant of a file that names none: the family's published streaming model.
inline constexpr char kDefaultVariant[] = "diar_streaming_sortformer_4spk-v2.1";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kMaxSpeakers[] = "stt.sortformer.max_speakers";
// Counted in samples: run divides it by the sample rate to get the milliseconds per output row.
inline constexpr char kFrameHop[] = "stt.sortformer.frame_hop";
// The loader pairs this count with the "enc.blocks." tensors, both when it checks that the counted
// layers are held and when it refuses tensors nobody took.
inline constexpr char kEncNLayers[] = "stt.sortformer.encoder.n_layers";
// Also the length of each batch norm that fuse_batch_norm folds, and the width whose square root
// scales the encoder's input.
inline constexpr char kEncDModel[] = "stt.sortformer.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.sortformer.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.sortformer.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.sortformer.encoder.conv_kernel";
// Mel frames per output row; run rounds a last partial group up to a whole row.
inline constexpr char kEncSubsamplingFactor[] = "stt.sortformer.encoder.subsampling_factor";
inline constexpr char kEncSubsamplingChannels[] = "stt.sortformer.encoder.subsampling_channels";
inline constexpr char kEncFeatIn[] = "stt.sortformer.encoder.feat_in";
inline constexpr char kEncPosEmbMaxLen[] = "stt.sortformer.encoder.pos_emb_max_len";
inline constexpr char kEncConvNormType[] = "stt.sortformer.encoder.conv_norm_type";
// Paired with the "tf.blocks." tensors in the same two checks as the encoder's count.
inline constexpr char kTfNLayers[] = "stt.sortformer.transformer.n_layers";
inline constexpr char kTfDModel[] = "stt.sortformer.transformer.d_model";
inline constexpr char kTfNHeads[] = "stt.sortformer.transformer.n_heads";
inline constexpr char kTfDFf[] = "stt.sortformer.transformer.d_ff";
inline constexpr char kTfActivation[] = "stt.sortformer.transformer.activation";
inline constexpr char kTfPreLn[] = "stt.sortformer.transformer.pre_ln";
// The four stream settings have counterparts in the environment names below; kEnvRc and kEnvLc
// there have no key here.
inline constexpr char kStreamChunkLen[] = "stt.sortformer.stream.chunk_len";
inline constexpr char kStreamSpkcacheLen[] = "stt.sortformer.stream.spkcache_len";
inline constexpr char kStreamFifoLen[] = "stt.sortformer.stream.fifo_len";
inline constexpr char kStreamUpdatePeriod[] = "stt.sortformer.stream.spkcache_update_period";
// The log-mel front end (the same keys as every family's).
using parakeet::names::kFrontendDither;
using parakeet::names::kFrontendHopLength;
using parakeet::names::kFrontendNFft;
using parakeet::names::kFrontendNormalize;
using parakeet::names::kFrontendNumMels;
using parakeet::names::kFrontendPreEmphasis;
using parakeet::names::kFrontendSampleRate;
using parakeet::names::kFrontendWindow;
using parakeet::names::kFrontendWinLength;

// ---- Diarisation head tensors ------------------------------------------------------------------

inline constexpr char kEncoderProjWeight[] = "diar.encoder_proj.weight";
// The head's names hold no %d, so prefixed needs no index for them.
inline constexpr char kEncoderProjBias[] = "diar.encoder_proj.bias";
inline constexpr char kFc1Weight[] = "diar.fc1.weight";
inline constexpr char kFc1Bias[] = "diar.fc1.bias";
inline constexpr char kSingleSpkHeadWeight[] = "diar.single_spk_head.weight";
inline constexpr char kSingleSpkHeadBias[] = "diar.single_spk_head.bias";
inline constexpr char kSpkHeadWeight[] = "diar.spk_head.weight";
inline constexpr char kSpkHeadBias[] = "diar.spk_head.bias";
// Post-norm transformer layer %d.
inline constexpr char kTfNorm1Weight[] = "tf.blocks.%d.norm_1.weight";
// The %d takes the layer number: index 3 with an empty prefix gives "tf.blocks.3.norm_1.bias". The
// loader spells the "tf.blocks." start out again in its layer checks, so the two must change
// together.
inline constexpr char kTfNorm1Bias[] = "tf.blocks.%d.norm_1.bias";
inline constexpr char kTfQWeight[] = "tf.blocks.%d.attn.q.weight";
inline constexpr char kTfQBias[] = "tf.blocks.%d.attn.q.bias";
inline constexpr char kTfKWeight[] = "tf.blocks.%d.attn.k.weight";
inline constexpr char kTfKBias[] = "tf.blocks.%d.attn.k.bias";
inline constexpr char kTfVWeight[] = "tf.blocks.%d.attn.v.weight";
inline constexpr char kTfVBias[] = "tf.blocks.%d.attn.v.bias";
inline constexpr char kTfOutWeight[] = "tf.blocks.%d.attn.out.weight";
inline constexpr char kTfOutBias[] = "tf.blocks.%d.attn.out.bias";
inline constexpr char kTfNorm2Weight[] = "tf.blocks.%d.norm_2.weight";
inline constexpr char kTfNorm2Bias[] = "tf.blocks.%d.norm_2.bias";
inline constexpr char kTfFfInWeight[] = "tf.blocks.%d.ff.in.weight";
inline constexpr char kTfFfInBias[] = "tf.blocks.%d.ff.in.bias";
inline constexpr char kTfFfOutWeight[] = "tf.blocks.%d.ff.out.weight";
inline constexpr char kTfFfOutBias[] = "tf.blocks.%d.ff.out.bias";

// ---- Environment and dumps ---------------------------------------------------------------------

inline constexpr char kEnvPreset[] = "TRANSCRIBE_SORTFORMER_STREAM_PRESET";
inline constexpr char kEnvChunkLen[] = "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN";
inline constexpr char kEnvFifoLen[] = "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN";
inline constexpr char kEnvSpkcacheLen[] = "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN";
inline constexpr char kEnvUpdatePeriod[] = "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD";
inline constexpr char kEnvRc[] = "TRANSCRIBE_SORTFORMER_STREAM_RC";
inline constexpr char kEnvLc[] = "TRANSCRIBE_SORTFORMER_STREAM_LC";
// Takes effect only while dumps are enabled. run tests whether a value is found and does not look
// at what it says, so this is not a number to set to 0 or 1.
inline constexpr char kEnvOfflineDump[] = "TRANSCRIBE_SORTFORMER_OFFLINE_DUMP";
inline constexpr char kEnvCompressDump[] = "TRANSCRIBE_SORTFORMER_COMPRESS_DUMP";

inline constexpr char kDumpScopeCompress[] = "compress";
// Written by the ordinary streaming run, while the names down to kDumpPredsOffline come from the
// whole-recording pass.
inline constexpr char kDumpProbs[] = "diar.probs";
// The whole-recording pass of TRANSCRIBE_SORTFORMER_OFFLINE_DUMP.
inline constexpr char kDumpMelIn[] = "enc.mel.in";
inline constexpr char kDumpEncoderOut[] = "enc.fastconformer.out";
inline constexpr char kDumpProjOut[] = "enc.encoder_proj.out";
inline constexpr char kDumpTransformerOut[] = "enc.transformer.out";
inline constexpr char kDumpPredsOffline[] = "diar.preds_offline";
// %03d pads with zeros, so number 7 gives "compress.007.input_preds" and the names sort in numeric
// order up to 999.
inline constexpr char kDumpCompressInputPreds[] = "compress.%03d.input_preds";
inline constexpr char kDumpCompressFrameIdx[] = "compress.%03d.frame_idx";
inline constexpr char kDumpCompressIsDisabled[] = "compress.%03d.is_disabled";
inline constexpr char kDumpCompressSpkcachePreds[] = "compress.%03d.spkcache_preds";

// ---- The table the numpy reference reads (with the parakeet family's encoder table) -------------

struct NamedTensor {
  // The constant's own identifier as text, the key by which a reader of the table looks a name up.
  const char* id;
  // The name as the constant holds it, without a prefix and with any %d unfilled.
  const char* name;
};

// #constant takes the argument's spelling and the second use its value: kFc1Bias becomes
// {"kFc1Bias", "diar.fc1.bias"}. Renaming a constant therefore also changes the id that readers of
// the table see.
#define VELTO_SORTFORMER_NAME(constant) NamedTensor{#constant, constant}
// Nothing fills this by itself: a tensor name added above reaches the written table only if it is
// listed here too.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_SORTFORMER_NAME(kEncoderProjWeight),   VELTO_SORTFORMER_NAME(kEncoderProjBias),
    VELTO_SORTFORMER_NAME(kFc1Weight),           VELTO_SORTFORMER_NAME(kFc1Bias),
    VELTO_SORTFORMER_NAME(kSingleSpkHeadWeight), VELTO_SORTFORMER_NAME(kSingleSpkHeadBias),
    VELTO_SORTFORMER_NAME(kSpkHeadWeight),       VELTO_SORTFORMER_NAME(kSpkHeadBias),
    VELTO_SORTFORMER_NAME(kTfNorm1Weight),       VELTO_SORTFORMER_NAME(kTfNorm1Bias),
    VELTO_SORTFORMER_NAME(kTfQWeight),           VELTO_SORTFORMER_NAME(kTfQBias),
    VELTO_SORTFORMER_NAME(kTfKWeight),           VELTO_SORTFORMER_NAME(kTfKBias),
    VELTO_SORTFORMER_NAME(kTfVWeight),           VELTO_SORTFORMER_NAME(kTfVBias),
    VELTO_SORTFORMER_NAME(kTfOutWeight),         VELTO_SORTFORMER_NAME(kTfOutBias),
    VELTO_SORTFORMER_NAME(kTfNorm2Weight),       VELTO_SORTFORMER_NAME(kTfNorm2Bias),
    VELTO_SORTFORMER_NAME(kTfFfInWeight),        VELTO_SORTFORMER_NAME(kTfFfInBias),
    VELTO_SORTFORMER_NAME(kTfFfOutWeight),       VELTO_SORTFORMER_NAME(kTfFfOutBias),
};
#undef VELTO_SORTFORMER_NAME

// Both tables as "id name" lines, the file the numpy reference reads its names from.
inline void write_name_table(std::ostream& out) {
  // The encoder's lines come first and this family's follow with no separator, so an id must not
  // occur in both tables.
  parakeet::names::write_name_table(out);
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

// Prefix + name as the file holds it ("%d" filled with `index` first when given).
inline std::string prefixed(const std::string& prefix, const char* name, int index = -1) {
  // Holds 159 characters and the terminator; snprintf cuts anything longer.
  char formatted[160];
  // Layer 0 is a real index, which is why "none" is -1.
  if (index >= 0) {
    // The name itself is the format string here, so it may hold one %d and no other conversion.
    std::snprintf(formatted, sizeof formatted, name, index);
  } else {
    // Copied through "%s", so a %d in the name stays as it is when no index is given.
    std::snprintf(formatted, sizeof formatted, "%s", name);
  }
  std::string full = prefix + formatted;
  // The limit covers prefix and name together, and the end is dropped without an error: a
  // 40-character prefix with a 159-character name makes 199 and loses the last 8.
  if (full.size() > 191) full.resize(191);
  return full;
}

}  // namespace transcribe::sortformer::names
