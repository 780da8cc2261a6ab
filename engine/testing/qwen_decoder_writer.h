#pragma once
// The test kit's Qwen-style causal decoder (RMS norms, query and key norms, gated feed-forward,
// the head tied to the token embedding, or a head of its own holding the same values) and its
// byte-level vocabulary, for the speech-LLM families that store such a decoder under their own
// tensor names (without the query and key norms where the family has none).
//
// Weights are random except for an optional programmed lookup in the last layer's feed-forward:
// each token of `chain` owns one hidden dimension (its embedding is 2 along it, every other
// token's embedding is 0 there), and neuron i of the last layer turns slot transitions[i].first
// into slot transitions[i].second. With the head tied to the embedding, the greedy token after
// a chain token is then its successor by a wide margin on every weight type, while the random
// part still moves the logits for a numpy reference to check.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

// GPT-2's printable stand-ins for the 256 byte values, in byte order: the first 256 pieces of a
// byte-level BPE vocabulary.
std::vector<std::string> byte_level_pieces();

// A family's byte-level test vocabulary: the 256 byte pieces, the family's `specials`, then
// `extra` filler pieces "v0", "v1", ... (a larger vocabulary for the same answers).
std::vector<std::string> byte_level_test_pieces(const std::vector<const char*>& specials, uint32_t extra);

// Where `piece` stands among `pieces`; -1 when it is not there.
int32_t piece_id(const std::vector<std::string>& pieces, const std::string& piece);

// The tokenizer keys of a byte-level test file: model "gpt2", the pieces, their types (3, a
// control piece, for each of `control`; 1 for the others) and the one merge "h e".
void set_byte_level_tokenizer(GgufBuilder& b, const std::vector<std::string>& pieces,
                              const std::vector<const char*>& control);

// Tensor names; the layer ones hold "%d" for the layer index. A null q_norm and k_norm leave the
// decoder without query and key norms.
struct QwenDecoderNames {
  const char* token_embd;
  const char* output_norm;
  const char* norm_attn;
  const char* norm_ffn;
  const char* q;
  const char* k;
  const char* v;
  const char* o;
  const char* q_norm;  // null: a decoder without query and key norms
  const char* k_norm;
  const char* gate;
  const char* up;
  const char* down;
  // A separate output head, written with the embedding's values (null: the head is tied).
  const char* head = nullptr;
};

struct QwenDecoderSpec {
  uint32_t layers = 2;
  uint32_t hidden = 32;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  int64_t vocab = 0;
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection and the embedding
  std::vector<int32_t> chain;             // token ids; token chain[k] owns hidden dimension k
  std::vector<std::pair<int32_t, int32_t>> transitions;  // slot -> slot, at most `intermediate`
  bool program = true;                    // false: the chain dimensions stay empty, no lookup
  // Scales the layers' output projections. Above 1 the layers outweigh a token's own embedding in
  // the residual, so a random decoder (tied head) does not just repeat its input.
  float layer_gain = 1.0f;
};

// Writes the decoder's tensors in a fixed order: the embedding, each layer, the output norm.
void write_qwen_decoder(TensorWriter& w, const QwenDecoderNames& names, const QwenDecoderSpec& spec);

}  // namespace velto::engine_testing
