/*
 * Runs a stack of LSTM layers one step at a time on the CPU, along with the plain matrix-vector
 * products it is built from. The products end in lstm_matvec_rows, which handles a range of rows
 * with an AVX2 or a portable kernel, so threads can share a product by taking disjoint rows.
 * lstm_stack_step opens one parallel region for the whole step, and its threads wait for each
 * other after each layer because the next one reads the complete h. Scratch vectors are shared by
 * the threads but written at separate indices.
 */
#include "engine/decoding/lstm_predictor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/blocks/avx2_dot.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VELTO_LSTM_X86 1
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

namespace transcribe {

namespace {

#ifdef _OPENMP
// Products with fewer weights than this run on the calling thread: waking the others costs more
// than they save.
constexpr int64_t kParallelWeights = int64_t{1} << 16;

// Part `t` of `n` of [0, count).
int32_t lstm_split(int32_t count, int t, int n) { return static_cast<int32_t>(int64_t{count} * t / n); }
#endif

#if VELTO_LSTM_X86
__attribute__((target("avx2,fma,f16c"))) void lstm_rows_avx2(const float* w, const float* x, int32_t r0, int32_t r1,
                                                              int32_t cols, const float* b, float* y) {
  for (int32_t r = r0; r < r1; ++r) {
    const float s = avx2_dot(w + static_cast<size_t>(r) * cols, x, cols);
    y[r] = b != nullptr ? s + b[r] : s;
  }
}
#endif

// Elsewhere: each row sums in eight independent lanes so the loop vectorises (a single running
// sum cannot be reordered by the compiler).
void lstm_rows_portable(const float* w, const float* x, int32_t r0, int32_t r1, int32_t cols, const float* b,
                        float* y) {
  constexpr int kLanes = 8;
  // With 31 columns, 24 go through the lanes and the last 7 are added one by one below.
  const int32_t vec_cols = cols - cols % kLanes;
  for (int32_t r = r0; r < r1; ++r) {
    const float* row = w + static_cast<size_t>(r) * cols;
    float a[kLanes] = {};
    for (int32_t c = 0; c < vec_cols; c += kLanes) {
      for (int l = 0; l < kLanes; ++l) a[l] += row[c + l] * x[c + l];
    }
    float s = 0.0f;
    // Lanes are folded in a fixed order, so a row's result does not depend on which thread
    // computed it.
    for (int l = 0; l < kLanes; ++l) s += a[l];
    for (int32_t c = vec_cols; c < cols; ++c) s += row[c] * x[c];
    y[r] = s + (b != nullptr ? b[r] : 0.0f);
  }
}

// y[r] = W[r] · x (+ b[r]) for rows [r0, r1).
void lstm_matvec_rows(const float* w, const float* x, int32_t r0, int32_t r1, int32_t cols, const float* b, float* y) {
#if VELTO_LSTM_X86
  if (packed_matmul_supported()) {  // the same AVX2, FMA and F16C
    lstm_rows_avx2(w, x, r0, r1, cols, b, y);
    return;
  }
#endif
  lstm_rows_portable(w, x, r0, r1, cols, b, y);
}

int32_t lstm_threads(int64_t weights, int32_t n_threads) {
#ifdef _OPENMP
  // The threshold is 65536 weights: a 37 x 320 product has 11840 and stays on the caller. A thread
  // count of zero or less is treated as 1.
  return weights < kParallelWeights ? 1 : std::max(n_threads, 1);
#else
  (void)weights, (void)n_threads;
  return 1;
#endif
}

// One layer's units [k0, k1): rows k, H + k, 2H + k and 3H + k of both products, then c and h.
void lstm_units(const LstmLayer& L, int32_t H, const float* x, const float* h_in, const float* c_in, float* z,
                float* zh, float* h_out, float* c_out, int32_t k0, int32_t k1) {
  // z and zh are indexed by absolute row, so slices do not overlap. With H = 320, units [0, 160)
  // fill rows 0–159, 320–479, 640–799 and 960–1119.
  for (int32_t g = 0; g < 4; ++g) {
    lstm_matvec_rows(L.wx.data(), x, g * H + k0, g * H + k1, H, L.bias.data(), z);
    // The bias already entered through the input product; passing it here too would count it
    // twice.
    lstm_matvec_rows(L.wh.data(), h_in, g * H + k0, g * H + k1, H, nullptr, zh);
  }
  for (int32_t k = k0; k < k1; ++k) {
    const float gi = sigmoidf(z[k] + zh[k]);
    const float gf = sigmoidf(z[H + k] + zh[H + k]);
    const float gg = std::tanh(z[2 * H + k] + zh[2 * H + k]);
    const float go = sigmoidf(z[3 * H + k] + zh[3 * H + k]);
    // The forget gate scales the old cell value and the input gate scales the candidate; h below
    // is made from this new value, not from c_in.
    const float c = gf * c_in[k] + gi * gg;
    c_out[k] = c;
    h_out[k] = go * std::tanh(c);
  }
}

}  // namespace

void init_predictor_state(PredictorState* state, int32_t n_layers, int32_t H) {
  state->h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  state->c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

void matvec(const std::vector<float>& w, const float* x, int32_t rows, int32_t cols, const float* b, float* y,
            int32_t n_threads) {
  // The weight count is widened to 64 bits before multiplying so that large shapes do not
  // overflow.
  const int32_t nt = lstm_threads(int64_t{rows} * cols, n_threads);
  if (nt > 1) {
#ifdef _OPENMP
#pragma omp parallel num_threads(nt)
    {
      // The split uses the team's actual size, since the runtime may grant fewer threads than
      // requested and rows would otherwise be left uncomputed.
      const int t = omp_get_thread_num(), n = omp_get_num_threads();
      lstm_matvec_rows(w.data(), x, lstm_split(rows, t, n), lstm_split(rows, t + 1, n), cols, b, y);
    }
#endif
    return;
  }
  lstm_matvec_rows(w.data(), x, 0, rows, cols, b, y);
}

void matvec_each(const std::vector<float>& w, const float* x, int32_t n, int32_t rows, int32_t cols, const float* b,
                 float* y, int32_t n_threads) {
  // The threshold is applied to the whole batch, so small products can still run in parallel when
  // there are many. Threads are capped at one per input, and max(n, 1) keeps the count at 1 for an
  // empty batch.
  const int32_t nt = std::min(lstm_threads(int64_t{n} * rows * cols, n_threads), std::max(n, 1));
  if (nt > 1) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nt) schedule(static)
    for (int32_t i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(i);
      lstm_matvec_rows(w.data(), x + at * cols, 0, rows, cols, b, y + at * rows);
    }
#endif
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    lstm_matvec_rows(w.data(), x + static_cast<size_t>(i) * cols, 0, rows, cols, b, y + static_cast<size_t>(i) * rows);
  }
}

float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void lstm_stack_step(const std::vector<LstmLayer>& layers, int32_t H, const PredictorState& in, std::vector<float>* x,
                     PredictorState* out, LstmScratch* scratch, int32_t n_threads, const LstmTail* tail) {
  // Sizing happens before the parallel region because the threads take raw pointers into these
  // vectors. Old contents don't matter: each layer overwrites the rows it reads.
  const auto gates = static_cast<size_t>(4 * H);
  scratch->z.resize(gates);
  scratch->zh.resize(gates);
  // Each layer reads the one below's h whole: the threads meet between layers.
  const auto layer = [&](size_t l, int32_t k0, int32_t k1) {
    // The first layer reads x itself, so x may be replaced only after the whole stack has run.
    const float* input = l == 0 ? x->data() : out->h[l - 1].data();
    lstm_units(layers[l], H, input, in.h[l].data(), in.c[l].data(), scratch->z.data(), scratch->zh.data(),
               out->h[l].data(), out->c[l].data(), k0, k1);
  };
  const bool with_tail = tail != nullptr && tail->w != nullptr && !layers.empty();
  // A layer has two matrices of 4H x H, hence 8·H·H weights. H = 90 gives 64800 and stays on one
  // thread, while H = 91 gives 66248 and may use more.
  const int32_t nt = std::min(lstm_threads(int64_t{8} * H * H, n_threads), std::max(H, 1));
  if (nt > 1) {
#ifdef _OPENMP
#pragma omp parallel num_threads(nt)
    {
      const int t = omp_get_thread_num(), n = omp_get_num_threads();
      // Each thread walks all layers over its own units. The barrier after the last layer is
      // needed as well, because the tail product reads the top h whole.
      for (size_t l = 0; l < layers.size(); ++l) {
        layer(l, lstm_split(H, t, n), lstm_split(H, t + 1, n));
#pragma omp barrier
      }
      if (with_tail) {
        lstm_matvec_rows(tail->w->data(), out->h.back().data(), lstm_split(tail->rows, t, n),
                         lstm_split(tail->rows, t + 1, n), H, tail->b, tail->y);
      }
    }
#endif
  } else {
    for (size_t l = 0; l < layers.size(); ++l) layer(l, 0, H);
    if (with_tail) lstm_matvec_rows(tail->w->data(), out->h.back().data(), 0, tail->rows, H, tail->b, tail->y);
  }
  // This is a copy, so out keeps its state for the next step. With no layers, x stays as it was
  // and the tail is not computed.
  if (!layers.empty()) *x = out->h.back();
}

}  // namespace transcribe
