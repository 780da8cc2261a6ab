#pragma once
// Small voxtral_realtime model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The vocabulary is Tekken-like: 33 control pieces first ("<unk>", "<s>", "</s>", fillers and
// "[STREAMING_PAD]" at id 32), then the 256 byte-level pieces, "Ġhello", "Ġworld" and one merge.
// The front end is a frame-local log-mel ("global" normalisation, no pre-emphasis), so a stream's
// windows see the frames one whole clip sees. Weights are random; with `program` the last decoder
// layer also holds the test kit's lookup: after "[STREAMING_PAD]" (the prompt's last piece) comes
// "Ġhello", "Ġworld" and then what `ending` says, by wide margins on every weight type. The audio
// rows stay out of the lookup's dimensions (the projector writes nothing there), so the tokens do
// not depend on what is heard; without `program` they do, and a numpy reference checks the numbers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct VoxtralRealtimeSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_head_dim = 8;
  uint32_t enc_ffn = 32;
  uint32_t num_mels = 16;
  uint32_t enc_window = 40;  // encoder sliding window, frames
  uint32_t downsample = 4;
  uint32_t audio_length_per_tok = 8;
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t intermediate = 48;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t dec_window = 512;
  uint32_t max_positions = 4096;
  uint32_t default_delay = 6;
  uint32_t ada_hidden = 8;
  // The analysis window of the 400-point FFT, 160 samples a hop: 320 reaches one hop to either
  // side of its frame's centre, 400 past it.
  uint32_t win_length = 320;
  // What follows "Ġworld": "eos"; "loop" ("Ġhello" again); "pad" makes "[STREAMING_PAD]" follow
  // itself from the start; "silent" makes the end token the very first one.
  std::string ending = "eos";
  bool program = true;
  // Scales the decoder layers' output projections (QwenDecoderSpec::layer_gain): above 1 a random
  // decoder does not just repeat its input.
  float layer_gain = 1.0f;
  // Scales the projector's second linear: quiet by default, so the audio rows added to every
  // position leave the lookup's margins wide; a random decoder hears them at about 3.
  float audio_gain = 0.05f;
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection matrix and the embedding
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 17;
};

// A decoder whose tokens come from the audio: random weights whose layers outweigh a token's own
// embedding and loud audio rows, chosen so that the greedy tokens of clips of 3 to 4 s keep clear
// of ties (float32 and numpy agree on every arg-max). The text trails the audio by the delay (30
// tokens offline), so only clips longer than about 2.6 s reach the decode steps with sound;
// shorter ones end in silence there and repeat one token.
VoxtralRealtimeSpec voxtral_realtime_random_spec();

// The test vocabulary's pieces in id order (with `extra` filler pieces at the end), and the id of
// one piece (-1 when absent).
std::vector<std::string> voxtral_realtime_test_pieces(uint32_t extra = 0);
int32_t voxtral_realtime_test_id(const std::string& piece);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as NAME.f32
// with a manifest.txt line "NAME ne0 ne1 ...", names.txt holds the family's name table and
// hparams.txt "key value" lines, for the numpy reference.
void fill_voxtral_realtime_model(GgufBuilder& b, const VoxtralRealtimeSpec& spec,
                                 const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
