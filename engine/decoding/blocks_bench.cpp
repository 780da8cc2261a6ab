// Compute cost of one conformer layer and one causal-LM decode step at realistic sizes on the
// CPU back end (random weights; graph building and allocation stay outside the timed loop), and
// a whole 0.6B decoder's step in Q8_0 against one read of its weights.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/decode_loop.h"
#include "engine/core/huge_pages.h"
#include "engine/core/thread_count.h"
#include "engine/decoding/causal_lm.h"
#include "engine/testing/bench_support.h"

namespace {

using namespace transcribe;

// Weights in one CPU buffer, filled with small random values.
struct Weights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::vector<ggml_tensor*> all;
  explicit Weights(size_t n_tensors) {
    ggml_init_params p{ggml_tensor_overhead() * n_tensors, nullptr, true};
    ctx = ggml_init(p);
  }
  ~Weights() {
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
  ggml_tensor* t(std::initializer_list<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
    std::vector<int64_t> v(ne);
    ggml_tensor* r = ggml_new_tensor(ctx, type, static_cast<int>(v.size()), v.data());
    all.push_back(r);
    return r;
  }
  void allocate(ggml_backend_t be) {
    buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    advise_huge_pages(buf);  // as the engine's loader does
    std::minstd_rand rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> pool(1 << 16);
    for (float& e : pool) e = u(rng);
    for (ggml_tensor* x : all) {
      // Values drawn once and laid out at random offsets: the products' time does not depend on
      // them, and a few hundred million draws would take longer than the run.
      std::vector<float> f(static_cast<size_t>(ggml_nelements(x)));
      for (size_t i = 0; i < f.size(); i += pool.size()) {
        const size_t n = std::min(pool.size(), f.size() - i), at = rng() % (pool.size() - n + 1);
        std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(at), n, f.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (x->type == GGML_TYPE_Q8_0) {
        std::vector<uint8_t> q(ggml_nbytes(x));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, f.data(), q.data(), 0, ggml_nrows(x), x->ne[0], nullptr);
        ggml_backend_tensor_set(x, q.data(), 0, q.size());
      } else if (x->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(f.size());
        ggml_fp32_to_fp16_row(f.data(), h.data(), static_cast<int64_t>(f.size()));
        ggml_backend_tensor_set(x, h.data(), 0, h.size() * 2);
      } else {
        ggml_backend_tensor_set(x, f.data(), 0, f.size() * 4);
      }
    }
  }
};

// A pre-norm decoder layer's sizes.
struct LayerSize {
  int32_t hidden, n_head, n_kv_head, head_dim, inter;
};

// One layer's weights in `w`: norms in F32, projections in `type`, with the query and key norms
// when `head_norms`.
CausalLmLayerWeights layer_weights(Weights& w, const LayerSize& d, ggml_type type, bool head_norms) {
  CausalLmLayerWeights lw;
  lw.attn_norm = w.t({d.hidden});
  lw.ffn_norm = w.t({d.hidden});
  if (head_norms) {
    lw.q_norm = w.t({d.head_dim});
    lw.k_norm = w.t({d.head_dim});
  }
  lw.wq = w.t({d.hidden, d.n_head * d.head_dim}, type);
  lw.wk = w.t({d.hidden, d.n_kv_head * d.head_dim}, type);
  lw.wv = w.t({d.hidden, d.n_kv_head * d.head_dim}, type);
  lw.wo = w.t({d.n_head * d.head_dim, d.hidden}, type);
  lw.ffn_gate_up = w.t({d.hidden, 2 * d.inter}, type);
  lw.ffn_down = w.t({d.inter, d.hidden}, type);
  return lw;
}

struct Graph {
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_cgraph* gf = nullptr;
  Graph() {
    ggml_init_params p{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
    ctx = ggml_init(p);
    gf = ggml_new_graph_custom(ctx, 4096, false);
  }
  ~Graph() {
    if (alloc != nullptr) ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  bool allocate(ggml_backend_t be) {
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    return ggml_gallocr_alloc_graph(alloc, gf);
  }
};

void BM_ConformerLayer(benchmark::State& state) {
  const int64_t d = 512, d_ff = 2048, H = 8, K = 9, T = state.range(0);
  const ggml_type wt = state.range(1) != 0 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, 2);
  Weights w(64);
  ConformerLayerWeights lw;
  for (auto* ff : {&lw.ff1_w1, &lw.ff2_w1}) *ff = w.t({d, d_ff}, wt);
  for (auto* ff : {&lw.ff1_w2, &lw.ff2_w2}) *ff = w.t({d_ff, d}, wt);
  for (auto* b : {&lw.ff1_b1, &lw.ff2_b1}) *b = w.t({d_ff});
  for (auto* v : {&lw.ff1_norm_w, &lw.ff1_norm_b, &lw.ff1_b2, &lw.ff2_norm_w, &lw.ff2_norm_b, &lw.ff2_b2,
                  &lw.att_norm_w, &lw.att_norm_b, &lw.q_b, &lw.k_b, &lw.v_b, &lw.out_b, &lw.conv_norm_w,
                  &lw.conv_norm_b, &lw.dw_b, &lw.pw2_b, &lw.bn_scale, &lw.bn_shift, &lw.final_norm_w,
                  &lw.final_norm_b}) {
    *v = w.t({d});
  }
  for (auto* m : {&lw.q_w, &lw.k_w, &lw.v_w, &lw.out_w, &lw.pos_w}) *m = w.t({d, d}, wt);
  lw.pos_bias_u = w.t({d / H, H});
  lw.pos_bias_v = w.t({d / H, H});
  lw.pw1_w = w.t({1, d, 2 * d}, wt);
  lw.pw1_b = w.t({2 * d});
  lw.dw_w = w.t({K, 1, d});
  lw.pw2_w = w.t({1, d, d}, wt);
  ggml_tensor* pos = w.t({d, 2 * T - 1});
  w.allocate(cpu);

  Graph g;
  ggml_tensor* x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, d, T, 1);
  ggml_set_input(x);
  ConformerLayerOptions o;
  o.d_model = static_cast<int32_t>(d);
  o.n_heads = static_cast<int32_t>(H);
  o.conv_kernel_size = static_cast<int32_t>(K);
  o.flash_attn = state.range(2) != 0;
  o.flash_kv_type = kFlashKvTypeAuto;
  ggml_tensor* y = conformer_block(g.ctx, x, pos, lw, o);
  ggml_build_forward_expand(g.gf, y);
  if (!g.allocate(cpu)) state.SkipWithError("graph allocation failed");
  std::vector<float> xin(static_cast<size_t>(d * T), 0.1f);
  for (auto _ : state) {
    // The allocator may reuse input memory for intermediates: inputs are uploaded every step.
    ggml_backend_tensor_set(x, xin.data(), 0, xin.size() * 4);
    if (ggml_backend_graph_compute(cpu, g.gf) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(T) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  ggml_backend_free(cpu);
}
// 125 frames = 10 s of audio after 8x subsampling. Args: frames, F16 weights, flash attention.
BENCHMARK(BM_ConformerLayer)->Args({125, 0, 0})->Args({125, 1, 0})->Args({125, 1, 1})->Unit(benchmark::kMillisecond);

void BM_CausalLmDecodeStep(benchmark::State& state) {
  // A 0.5B-class decoder layer: hidden 896, 14 query heads over 2 key/value heads of 64.
  const int32_t hidden = 896, n_head = 14, n_kv_head = 2, hd = 64, inter = 4864;
  const int32_t n_kv = static_cast<int32_t>(state.range(0));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, 2);
  Weights w(16);
  const CausalLmLayerWeights lw = layer_weights(w, {hidden, n_head, n_kv_head, hd, inter}, GGML_TYPE_F16, false);
  w.allocate(cpu);
  CausalLmKvCache cache;
  if (!causal_lm::kv_init(cache, cpu, kv_capacity_for(n_kv, 1 << 16), hd, n_kv_head, 1, 1)) {
    state.SkipWithError("cache allocation failed");
    return;
  }
  CausalLmHparams hp;
  hp.n_head = n_head;
  hp.n_head_kv = n_kv_head;
  hp.head_dim = hd;
  hp.rope_n_ctx_orig = 32768;
  Graph g;
  ggml_tensor* x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, hidden, 1);
  ggml_tensor* posn = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, 1);
  ggml_tensor* row = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, 1);
  ggml_tensor* mask = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, n_kv, 1);
  for (ggml_tensor* t : {x, posn, row, mask}) ggml_set_input(t);
  ggml_tensor* y = causal_lm::build_step(g.ctx, g.gf, x, lw, hp, cache, 0, n_kv, mask, posn, row,
                                         state.range(1) != 0 ? kCausalFlash : 0);
  ggml_build_forward_expand(g.gf, y);
  if (!g.allocate(cpu)) state.SkipWithError("graph allocation failed");
  std::vector<float> xin(hidden, 0.1f);
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(0.0f));
  const int32_t p = n_kv - 1;
  const int64_t r = p;
  for (auto _ : state) {
    ggml_backend_tensor_set(x, xin.data(), 0, xin.size() * 4);
    ggml_backend_tensor_set(posn, &p, 0, 4);
    ggml_backend_tensor_set(row, &r, 0, 8);
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * 2);
    if (ggml_backend_graph_compute(cpu, g.gf) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
  }
  cache.release();
  ggml_backend_free(cpu);
}
// Args: key/value positions, flash attention.
BENCHMARK(BM_CausalLmDecodeStep)->Args({512, 0})->Args({512, 1})->Args({2048, 1})->Unit(benchmark::kMicrosecond);

}  // namespace


// A whole decoder's step at the size of the speech-LLMs' 0.6B language models (28 layers of
// hidden 1024, 16 query heads over 8 key/value heads of 128 with their norms, feed-forward 3072,
// a head of 151,936 tokens) in Q8_0, after 256 positions, on the thread count a decode loop takes
// (arg 0) or on the count given, with the loop's long spin. The step is set against one read
// of the weights on as many threads (its floor); repetitions show how much the host's other
// guests move both.
struct Q8Decoder {
  static constexpr int32_t kLayers = 28, kHidden = 1024, kHeads = 16, kKvHeads = 8, kHd = 128, kInter = 3072;
  static constexpr int32_t kVocab = 151936, kKv = 256;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  Weights w{16 * kLayers + 4};
  CausalLmKvCache cache;
  Graph g;
  ggml_tensor *x = nullptr, *posn = nullptr, *row = nullptr, *mask = nullptr;
  size_t read_bytes = 0;
  bool ok = false;

  Q8Decoder() {
    std::vector<CausalLmLayerWeights> layers(kLayers);
    for (CausalLmLayerWeights& lw : layers) {
      lw = layer_weights(w, {kHidden, kHeads, kKvHeads, kHd, kInter}, GGML_TYPE_Q8_0, true);
    }
    ggml_tensor* out_norm = w.t({kHidden});
    ggml_tensor* head = w.t({kHidden, kVocab}, GGML_TYPE_Q8_0);
    w.allocate(cpu);
    for (ggml_tensor* t : w.all) read_bytes += ggml_nbytes(t);
    if (!causal_lm::kv_init(cache, cpu, kv_capacity_for(kKv, 1 << 16), kHd, kKvHeads, kLayers, 1)) return;
    CausalLmHparams hp;
    hp.n_head = kHeads;
    hp.n_head_kv = kKvHeads;
    hp.head_dim = kHd;
    hp.rope_n_ctx_orig = 32768;
    x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kHidden, 1);
    posn = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, 1);
    row = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, 1);
    mask = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kKv, 1);
    for (ggml_tensor* t : {x, posn, row, mask}) ggml_set_input(t);
    ggml_tensor* y = x;
    for (int32_t il = 0; il < kLayers; ++il) {
      y = causal_lm::build_step(g.ctx, g.gf, y, layers[static_cast<size_t>(il)], hp, cache, il, kKv, mask, posn, row,
                                kCausalFlash);
      if (y == nullptr) return;
    }
    y = ggml_argmax(g.ctx, linear(g.ctx, head, ggml_mul(g.ctx, ggml_rms_norm(g.ctx, y, 1e-6f), out_norm), nullptr));
    ggml_build_forward_expand(g.gf, y);
    ok = g.allocate(cpu);
  }
  ~Q8Decoder() {
    cache.release();
    ggml_backend_free(cpu);
  }
  bool step() {
    const std::vector<float> xin(kHidden, 0.1f);
    const std::vector<ggml_fp16_t> m(static_cast<size_t>(kKv), ggml_fp32_to_fp16(0.0f));
    const int32_t p = kKv - 1;
    const int64_t r = p;
    ggml_backend_tensor_set(x, xin.data(), 0, xin.size() * 4);
    ggml_backend_tensor_set(posn, &p, 0, 4);
    ggml_backend_tensor_set(row, &r, 0, 8);
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * 2);
    return ggml_backend_graph_compute(cpu, g.gf) == GGML_STATUS_SUCCESS;
  }
};

void BM_CausalLmDecoderQ8(benchmark::State& state) {
  static Q8Decoder d;
  if (!d.ok) {
    state.SkipWithError("decoder set-up failed");
    return;
  }
  const DecodeLoop loop;
  const ThreadCountInputs in{.usable_cpus = usable_processors(), .usable_cores = usable_cores(), .decode_loop = true};
  const int threads = state.range(0) != 0 ? static_cast<int>(state.range(0)) : choose_thread_count(in);
  ggml_backend_cpu_set_n_threads(d.cpu, threads);
  for (int i = 0; i < 3; ++i) d.step();  // threads started, caches warm
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!d.step()) state.SkipWithError("compute failed");
  }
  const double step_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double read_s = velto::engine_testing::one_read_seconds(d.read_bytes, threads);
  state.counters["threads"] = threads;
  state.counters["nodes"] = ggml_graph_n_nodes(d.g.gf);
  state.counters["weights_mib"] = static_cast<double>(d.read_bytes) / 1048576.0;
  state.counters["read_ms"] = read_s * 1e3;
  state.counters["step_over_weight_read"] = step_s / read_s;
}
// Args: threads (0: the decode loop's count).
BENCHMARK(BM_CausalLmDecoderQ8)->Arg(0)->Arg(1)->Arg(4)->Arg(15)->Repetitions(3)->Unit(benchmark::kMillisecond);
