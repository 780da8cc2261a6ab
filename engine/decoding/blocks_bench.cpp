// Compute cost of one conformer layer and one causal-LM decode step at realistic sizes on the
// CPU back end (random weights; graph building and allocation stay outside the timed loop).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "engine/blocks/conformer.h"
#include "engine/decoding/causal_lm.h"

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
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (ggml_tensor* x : all) {
      std::vector<float> f(static_cast<size_t>(ggml_nelements(x)));
      for (float& e : f) e = u(rng);
      if (x->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(f.size());
        ggml_fp32_to_fp16_row(f.data(), h.data(), static_cast<int64_t>(f.size()));
        ggml_backend_tensor_set(x, h.data(), 0, h.size() * 2);
      } else {
        ggml_backend_tensor_set(x, f.data(), 0, f.size() * 4);
      }
    }
  }
};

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
  CausalLmLayerWeights lw;
  lw.attn_norm = w.t({hidden});
  lw.ffn_norm = w.t({hidden});
  lw.wq = w.t({hidden, n_head * hd}, GGML_TYPE_F16);
  lw.wk = w.t({hidden, n_kv_head * hd}, GGML_TYPE_F16);
  lw.wv = w.t({hidden, n_kv_head * hd}, GGML_TYPE_F16);
  lw.wo = w.t({n_head * hd, hidden}, GGML_TYPE_F16);
  lw.ffn_gate_up = w.t({hidden, 2 * inter}, GGML_TYPE_F16);
  lw.ffn_down = w.t({inter, hidden}, GGML_TYPE_F16);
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

