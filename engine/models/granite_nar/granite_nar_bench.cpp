// Granite Speech 4.1 2B NAR at its published size with random weights in Q5_K (rows that K blocks
// do not divide take Q8_0 or F16): granite's 16-block conformer of width 1024 with four captured
// blocks and a BPE CTC head of 1024 classes, a 2-layer windowed projector of width 1024 over
// blocks of 15 frames (3 tokens each), and the 40-layer decoder of width 2048 run once over the
// audio and the draft's slots; on 10 s and 60 s of audio with one thread and with every core.
// The encoder and the decoder pass are set against the fp32 matrix peak measured in the same run,
// and the peak memory against the weights and 512 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/session_compute.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/granite_nar/model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "engine/testing/speech_lm_bench.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GraniteNarSpec;

GraniteNarSpec nb_spec() {
  GraniteNarSpec s;
  s.enc = velto::engine_testing::granite_catalogue_encoder();
  s.layer_indices = {4, 8, 12, -1};
  s.prj_layers = 2;
  s.prj_hidden = 1024;
  s.prj_mlp_ratio = 4;
  s.prj_heads = 16;
  s.block_size = 15;
  s.downsample_rate = 5;
  s.dec_layers = 40;
  s.hidden = 2048;
  s.dec_heads = 32;
  s.dec_kv_heads = 8;
  s.head_dim = 64;
  s.intermediate = 8192;
  s.max_positions = 16384;
  s.embedding_multiplier = 12.0f;
  s.attention_multiplier = 0.015625f;
  s.residual_multiplier = 0.22f;
  s.logits_scaling = 8.0f;
  s.program = false;
  s.bpe_classes = 1024;
  s.matrix_type = GGML_TYPE_Q5_K;
  s.extra_pieces = 49160 - static_cast<uint32_t>(velto::engine_testing::granite_nar_test_pieces({}).size());
  return s;
}

struct NbModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
};

NbModel& nb_model() {
  static NbModel q;
  if (q.model != nullptr) return q;
  q.model = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_granite_nar_model(b, nb_spec()); }, "granite-nar-bench.gguf");
  if (q.model == nullptr) return q;
  const auto* m = static_cast<const transcribe::granite_nar::GraniteNarModel*>(q.model.get());
  q.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get());
  return q;
}

// Matrix work of the encoder (with the BPE head) and the projector for T stacked frames.
double nb_encoder_gflop(const transcribe::granite_nar::GraniteNarHParams& hp, double T) {
  const transcribe::granite::EncoderShape& e = hp.enc;
  const double H = e.hidden, F = e.ffn_dim(), E = e.conv_channels(), L = e.context_size, A = H;
  const double per_block = 2 * 2 * H * F + 4 * H * A + 3 * L * A + 2 * H * E + E * H + e.conv_kernel_size * E;
  const double encoder = T * (e.input_dim * H + e.n_layers * per_block + 2 * H * e.output_dim + H * hp.bpe_output_dim);
  const double P = hp.prj_hidden, Bs = hp.prj_block_size, Q = hp.queries_per_block();
  const double blocks = std::ceil(T / Bs), Pm = P * hp.prj_mlp_ratio;
  const double projector = T * double(hp.prj_encoder_dim) * hp.prj_num_encoder_layers * P +
                           blocks * (hp.prj_n_layers * (Q * (2 * P * P + 2 * P * Pm) + 2 * Bs * P * P + 2 * Q * Bs * P) +
                                     Q * P * hp.prj_llm_dim);
  return 2.0 * (encoder + projector) / 1e9;
}

double nb_decoder_gflop(const transcribe::granite::DecoderShape& d, double n, double slots) {
  const double H = d.hidden_size, Q = double(d.n_heads) * d.head_dim, G = double(d.n_kv_heads) * d.head_dim;
  const double per_token = d.n_layers * (H * Q + 2 * H * G + Q * H + 3 * H * d.intermediate_size);
  return 2.0 * (n * per_token + d.n_layers * n * n * Q + slots * H * d.vocab_size) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_GraniteNar(benchmark::State& state) {
  NbModel& q = nb_model();
  velto::engine_testing::SpeechLmBenchCase c;
  const int seconds = static_cast<int>(state.range(0));
  if (!velto::engine_testing::open_speech_lm_case(state, q.model.get(), seconds, state.range(1) != 0, &c)) return;
  const int threads = c.threads;
  transcribe_session* session = c.session.get();
  const std::vector<float>& audio = c.audio;
  const auto* s = static_cast<const transcribe::granite_nar::GraniteNarSession*>(session);
  const auto* m = static_cast<const transcribe::granite_nar::GraniteNarModel*>(q.model.get());
  double total_s = 0, encode_s = 0, decode_s = 0;
  for (auto _ : state) {
    // Each phase the shortest of a few runs, as the other speech-LM families' benchmarks take it.
    double total = 0, encode = 0, decode = 0;
    for (int run = 0; run < velto::engine_testing::kSpeechLmRunsPerIteration; ++run) {
      const int64_t t0 = transcribe::now_us();
      if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr) != TRANSCRIBE_OK) {
        state.SkipWithError("run failed");
        return;
      }
      const double took = (transcribe::now_us() - t0) / 1e6;
      total = run == 0 ? took : std::min(total, took);
      encode = run == 0 ? s->encode_us / 1e6 : std::min(encode, s->encode_us / 1e6);
      decode = run == 0 ? s->decode_us / 1e6 : std::min(decode, s->decode_us / 1e6);
    }
    total_s += total;
    encode_s += encode;
    decode_s += decode;
  }
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double slots = s->draft.size() < 4 ? 8.0 : 2.0 * s->draft.size() + 1;
  state.counters["threads"] = threads;
  state.counters["rtf"] = total_s / n / seconds;
  state.counters["encoder_ms"] = encode_s / n * 1e3;
  state.counters["decoder_ms"] = decode_s / n * 1e3;
  state.counters["draft_tokens"] = static_cast<double>(s->draft.size());
  state.counters["encoder_of_matmul_peak"] = nb_encoder_gflop(m->hparams, s->n_frames) * n / encode_s / peak;
  state.counters["decoder_of_matmul_peak"] =
      decode_s > 0 ? nb_decoder_gflop(m->hparams.text, s->n_audio + slots, slots) * n / decode_s / peak : 0.0;
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + 512.0);
}

BENCHMARK(BM_GraniteNar)->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
