/*
 * Writes a small byte-level tokenizer and random decoder weights whose next token can be scripted.
 * With a program, hidden slot k stands for token chain[k]: the embedding sets that slot, the last
 * layer's feed-forward moves the signal to another slot, and the output rows, equal to the
 * embedding, turn it back into a token. Transitions therefore name slots, not token ids.
 */
#include "engine/testing/qwen_decoder_writer.h"

#include <cmath>
#include <cstdio>

namespace velto::engine_testing {
namespace {

std::string qd_indexed(const char* f, int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, i);
  return buf;
}

// Random matrices keep their outputs near unit size whatever the width (fan-in 32 as the base).
float qd_fan(int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; }

}  // namespace

std::vector<std::string> byte_level_pieces() {
  std::vector<int> printable;
  for (int c = '!'; c <= '~'; ++c) printable.push_back(c);
  for (int c = 0xA1; c <= 0xAC; ++c) printable.push_back(c);
  for (int c = 0xAE; c <= 0xFF; ++c) printable.push_back(c);
  std::vector<int> code(256, -1);
  for (int c : printable) code[static_cast<size_t>(c)] = c;
  int extra = 0;
  // Bytes outside the printable ranges take code points from 256 up, in byte order, so each byte
  // has its own visible character: byte 0 becomes 256 and the space, 0x20, becomes 288.
  for (int b = 0; b < 256; ++b) {
    if (code[static_cast<size_t>(b)] < 0) code[static_cast<size_t>(b)] = 256 + extra++;
  }
  std::vector<std::string> out;
  for (int b = 0; b < 256; ++b) {
    const int cp = code[static_cast<size_t>(b)];
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      // Two UTF-8 bytes are enough, since the 68 remapped bytes end at code point 323. The space's
      // 288 gives 0xC4 0xA0.
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out.push_back(s);
  }
  return out;
}

// Ids follow the order of appending: bytes are 0 to 255, the first special is 256, and the fillers
// "v0", "v1" and so on come after the last special.
std::vector<std::string> byte_level_test_pieces(const std::vector<const char*>& specials, uint32_t extra) {
  std::vector<std::string> p = byte_level_pieces();
  for (const char* s : specials) p.emplace_back(s);
  for (uint32_t i = 0; i < extra; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

int32_t piece_id(const std::vector<std::string>& pieces, const std::string& piece) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == piece) return static_cast<int32_t>(i);
  }
  return -1;
}

void set_byte_level_tokenizer(GgufBuilder& b, const std::vector<std::string>& pieces,
                              const std::vector<const char*>& control) {
  std::vector<int32_t> types(pieces.size(), 1);
  // A control piece missing from the vocabulary is skipped; the others change from type 1 to type
  // 3.
  for (const char* c : control) {
    const int32_t id = piece_id(pieces, c);
    if (id >= 0) types[static_cast<size_t>(id)] = 3;
  }
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
}

void write_qwen_decoder(TensorWriter& w, const QwenDecoderNames& n, const QwenDecoderSpec& s) {
  const int64_t H = s.hidden, I = s.intermediate, hd = s.head_dim, V = s.vocab;
  const ggml_type mt = s.matrix_type;
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    w.random(name, mt, ne, scale * qd_fan(ne[0]));
  };
  const int64_t n_chain = static_cast<int64_t>(s.chain.size());
  std::vector<float> emb = random_values(static_cast<size_t>(H * V), w.next_seed(), 0.5f);
  // The first n_chain slots are cleared in every row, so an ordinary token's embedding carries no
  // chain signal. This needs n_chain to be at most H.
  for (int64_t t = 0; t < V; ++t) {
    for (int64_t k = 0; k < n_chain; ++k) emb[static_cast<size_t>(t * H + k)] = 0.0f;
  }
  if (s.program) {
    for (int64_t k = 0; k < n_chain; ++k) {
      // The chain token's row becomes 2 at its own slot and 0 elsewhere. Its id must be below V,
      // as it indexes the table directly.
      float* row = &emb[static_cast<size_t>(s.chain[static_cast<size_t>(k)] * H)];
      for (int64_t j = 0; j < H; ++j) row[j] = 0.0f;
      row[k] = 2.0f;
    }
  }
  w.put(n.token_embd, mt, {H, V}, emb);
  // A separate head gets the same values as the embedding, so a strong slot k favours chain[k]
  // with or without one.
  if (n.head != nullptr) w.put(n.head, mt, {H, V}, emb);
  for (int il = 0; il < static_cast<int>(s.layers); ++il) {
    const bool last = il == static_cast<int>(s.layers) - 1;
    w.around(qd_indexed(n.norm_attn, il), H);
    w.around(qd_indexed(n.norm_ffn, il), H);
    matrix(qd_indexed(n.q, il), {H, hd * s.heads}, 0.3f);
    matrix(qd_indexed(n.k, il), {H, hd * s.kv_heads}, 0.3f);
    matrix(qd_indexed(n.v, il), {H, hd * s.kv_heads}, 0.3f);
    // layer_gain scales only what a layer adds to the residual stream, here and in `down`; a small
    // gain lets the token's own embedding dominate.
    matrix(qd_indexed(n.o, il), {hd * s.heads, H}, 0.1f * s.layer_gain);
    if (n.q_norm != nullptr) w.around(qd_indexed(n.q_norm, il), hd, 1.0f, 0.2f);
    if (n.k_norm != nullptr) w.around(qd_indexed(n.k_norm, il), hd, 1.0f, 0.2f);
    // All three matrices are drawn even where the program overwrites rows, so the seeds used don't
    // depend on it.
    std::vector<float> gate = random_values(static_cast<size_t>(H * I), w.next_seed(), 0.2f * qd_fan(H));
    std::vector<float> up = random_values(static_cast<size_t>(H * I), w.next_seed(), 0.2f * qd_fan(H));
    std::vector<float> down = random_values(static_cast<size_t>(I * H), w.next_seed(), 0.1f * qd_fan(I) * s.layer_gain);
    if (last && s.program) {
      // Neuron i fires on slot `from` (after the norms it reads about sqrt(H)) and writes slot `to`.
      for (size_t i = 0; i < s.transitions.size(); ++i) {
        const auto [from, to] = s.transitions[i];
        for (int64_t j = 0; j < H; ++j) {
          gate[i * static_cast<size_t>(H) + static_cast<size_t>(j)] = j == from ? 1.0f : 0.0f;
          up[i * static_cast<size_t>(H) + static_cast<size_t>(j)] = j == from ? 1.0f : 0.0f;
          down[static_cast<size_t>(j) * static_cast<size_t>(I) + i] = j == to ? 1.0f : (j == from ? -0.5f : 0.0f);
        }
      }
    }
    w.put(qd_indexed(n.gate, il), mt, {H, I}, gate);
    w.put(qd_indexed(n.up, il), mt, {H, I}, up);
    w.put(qd_indexed(n.down, il), mt, {I, H}, down);
  }
  w.around(n.output_norm, H, 1.0f, 0.0f);
}

}  // namespace velto::engine_testing
