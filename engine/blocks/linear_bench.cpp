// The linear layers' matrix products at the encoders' shapes, in one run: OpenBLAS sgemm on the
// same shape (the fp32 reference), ggml_mul_mat with F32 and F16 weights, the F16 weight widened
// to F32 before ggml_mul_mat, and the packed product that linear() takes. Each figure is printed
// as GFLOPS and as a ratio to sgemm on the same shape and thread count. With --quant, a weight
// quantized to that ggml type (q8_0, q4_K, q5_K, q6_K, ...) instead: ggml's product over it and
// the packed product, which dequantizes its panels as it packs them.
//
//   linear_bench [--threads N] [--quick] [--quant TYPE]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gemv_f16.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"

namespace {

using LinBenchClock = std::chrono::steady_clock;

// One product: W has `out` rows of `in` floats, x has `rows` rows of `in` floats, and the result
// has `rows` rows of `out` floats.
struct LinBenchShape {
  int64_t in, out, rows;
  const char* what;
};

// Best seconds of `fn` over at least 3 runs and about 0.3 s, after one warm-up run.
double lin_bench_best(const std::function<void()>& fn) {
  fn();
  double best = 1e30, total = 0;
  // Three runs are the minimum, 50 the maximum, and in between 0.3 s of summed time ends the loop.
  // A 200 ms product stops after 3 runs, a 20 ms one after about 15, and a 1 ms one at the cap of
  // 50, with only 0.05 s spent.
  for (int rep = 0; rep < 3 || (total < 0.3 && rep < 50); ++rep) {
    const auto t0 = LinBenchClock::now();
    fn();
    const double s = std::chrono::duration<double>(LinBenchClock::now() - t0).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

// One ggml graph over the shape's operands, planned once for `threads`.
class LinBenchGraph {
 public:
  // A kind fixes both how the weight is stored and which operator multiplies it, so a new kind
  // needs its place in the f16 or quantized test below as well as in the switch.
  enum class Kind { kMulMatF32, kMulMatF16, kWidenedF16, kPackedF32, kPackedF16, kFewRowsF16, kMulMatQuant, kPackedQuant };

  LinBenchGraph(const LinBenchShape& s, Kind kind, int threads, const std::vector<float>& w,
                const std::vector<float>& x, ggml_type quant = GGML_TYPE_COUNT) {
    // The arena holds all tensor data: in · out is counted twice, for the weight and for the F32
    // copy that kWidenedF16 makes, then x, the result, and 16 MiB for the graph and headers. For
    // 1024 x 4096 with 126 rows that is 52,912,128 bytes.
    const size_t bytes = static_cast<size_t>(s.in) * (s.out * 2 + s.rows) * sizeof(float) +
                         static_cast<size_t>(s.out) * s.rows * sizeof(float) + (size_t{16} << 20);
    ctx_.reset(ggml_init({bytes, nullptr, false}));
    const bool f16 = kind == Kind::kMulMatF16 || kind == Kind::kWidenedF16 || kind == Kind::kPackedF16 ||
                     kind == Kind::kFewRowsF16;
    const bool quantized = kind == Kind::kMulMatQuant || kind == Kind::kPackedQuant;
    ggml_tensor* wt = ggml_new_tensor_2d(ctx_.get(), quantized ? quant : f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, s.in, s.out);
    if (quantized) {
      // Quantizes `out` rows of `in` floats each, without an importance matrix. A row has to be a
      // whole number of the type's blocks; widths of 1024 and 4096 are multiples of the 256 values
      // in a K-type's block.
      ggml_quantize_chunk(quant, w.data(), wt->data, 0, s.out, s.in, nullptr);
    } else if (f16) {
      ggml_fp32_to_fp16_row(w.data(), static_cast<ggml_fp16_t*>(wt->data), static_cast<int64_t>(w.size()));
    } else {
      std::memcpy(wt->data, w.data(), w.size() * sizeof(float));
    }
    ggml_tensor* xt = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, s.in, s.rows);
    std::memcpy(xt->data, x.data(), x.size() * sizeof(float));
    ggml_tensor* y = nullptr;
    switch (kind) {
      case Kind::kMulMatF32:
      case Kind::kMulMatF16:
      case Kind::kMulMatQuant:
        y = transcribe::mul_mat_f32acc(ctx_.get(), wt, xt);
        break;
      case Kind::kWidenedF16:
        // The cast is a node of the graph, so the weight is widened again in every run and the
        // figure includes that cost.
        y = ggml_mul_mat(ctx_.get(), ggml_cast(ctx_.get(), wt, GGML_TYPE_F32), xt);
        break;
      case Kind::kPackedF32:
      case Kind::kPackedF16:
      case Kind::kPackedQuant:
        y = transcribe::packed_linear(ctx_.get(), wt, xt);
        break;
      case Kind::kFewRowsF16:
        y = transcribe::gemv_f16(ctx_.get(), wt, xt, nullptr);
        break;
    }
    gf_ = ggml_new_graph(ctx_.get());
    ggml_build_forward_expand(gf_, y);
    plan_ = ggml_graph_plan(gf_, threads, nullptr);
    // ggml leaves the plan's work buffer to the caller. The vector is a member because plan_ keeps
    // a bare pointer into it, and the 64 spare bytes keep it from being empty when the plan asks
    // for none.
    work_.resize(plan_.work_size + 64);
    plan_.work_data = work_.data();
  }

  // Repeats the planned graph on the same operands and takes nothing more from the context, so it
  // can be called any number of times.
  void run() { ggml_graph_compute(gf_, &plan_); }

 private:
  ggml_context_ptr ctx_;
  // Lies in the memory of ctx_ and goes with it, so it is not freed on its own.
  ggml_cgraph* gf_ = nullptr;
  ggml_cplan plan_{};
  std::vector<uint8_t> work_;
};

}  // namespace

int main(int argc, char** argv) {
  int all = velto::engine_testing::bench_all_threads();
  bool quick = false;
  // GGML_TYPE_COUNT stands for "no --quant given" throughout main().
  ggml_type quant = GGML_TYPE_COUNT;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1 thread. A flag that ends the line
      // without its value falls through to the usage message.
      all = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--quant") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const auto type = static_cast<ggml_type>(t);
        if (ggml_is_quantized(type) && std::strcmp(ggml_type_name(type), name) == 0) quant = type;
      }
      if (quant == GGML_TYPE_COUNT) {
        std::fprintf(stderr, "%s: no quantized ggml type is called %s\n", argv[0], name);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--quick] [--quant TYPE]\n", argv[0]);
      return 2;
    }
  }
  if (!transcribe::packed_matmul_supported()) std::printf("note: this CPU has no packed product; it is left out\n");

  std::vector<LinBenchShape> shapes{{1024, 4096, 126, "feed-forward up, 10 s"},
                                    {4096, 1024, 126, "feed-forward down, 10 s"},
                                    {1024, 1024, 126, "attention projection, 10 s"},
                                    {1024, 4096, 751, "feed-forward up, 60 s"},
                                    {4096, 1024, 751, "feed-forward down, 60 s"},
                                    {1024, 4096, 14, "feed-forward up, stream chunk"},
                                    {4096, 1024, 14, "feed-forward down, stream chunk"},
                                    {1024, 4096, 28, "feed-forward up, 2 chunks"},
                                    {1024, 4096, 2, "feed-forward up, 2 steps"},
                                    {1024, 4096, 4, "feed-forward up, 4 steps"},
                                    {1024, 4096, 8, "feed-forward up, 8 steps"}};
  // Keeps the first two entries, the up and down projections at 126 rows, so the order of the list
  // decides what a quick run measures.
  if (quick) shapes.resize(2);
  // With one thread available a single count is enough; {1, all} would measure and print every
  // shape twice.
  const std::vector<int> thread_counts = all == 1 ? std::vector<int>{1} : std::vector<int>{1, all};

  std::printf("linear layers: W [in x out] times x [in x rows]; GFLOPS, and the ratio to OpenBLAS sgemm on the same "
              "shape and threads\n");
  for (int threads : thread_counts) {
    std::printf("fp32 matrix peak (OpenBLAS sgemm %d^3), %d threads: %.0f GFLOPS\n",
                velto::engine_testing::kSgemmPeakSize, threads, velto::engine_testing::sgemm_peak_gflops(threads));
  }
  using Kind = LinBenchGraph::Kind;
  std::vector<std::pair<Kind, std::string>> kinds{{Kind::kMulMatF32, "ggml f32"},
                                                  {Kind::kMulMatF16, "ggml f16"},
                                                  {Kind::kWidenedF16, "ggml widened f16"},
                                                  {Kind::kPackedF32, "packed f32"},
                                                  {Kind::kPackedF16, "packed f16"},
                                                  {Kind::kFewRowsF16, "few-row f16"}};
  // Replaces the whole list, so with --quant the F32 and F16 columns are gone and only sgemm
  // remains as the yardstick.
  if (quant != GGML_TYPE_COUNT) {
    kinds = {{Kind::kMulMatQuant, std::string("ggml ") + ggml_type_name(quant)},
             {Kind::kPackedQuant, std::string("packed ") + ggml_type_name(quant)}};
  }
  std::printf("\n%-28s %7s %7s %7s %8s", "shape", "in", "out", "threads", "sgemm");
  for (const auto& k : kinds) std::printf(" %18s", k.second.c_str());
  std::printf("\n");
  for (const LinBenchShape& s : shapes) {
    std::vector<float> w(static_cast<size_t>(s.in * s.out)), x(static_cast<size_t>(s.in * s.rows)),
        c(static_cast<size_t>(s.out * s.rows));
    // Fixed formulas give every run and every kind the same operands, with weights within ±0.05
    // and x within ±1.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i))) * 0.05f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
    // One multiply and one add per weight and row: 1024 x 4096 with 126 rows is about 1.06e9
    // operations, so a best time of 10 ms prints as 106 GFLOPS.
    const double flops = 2.0 * static_cast<double>(s.in) * s.out * s.rows;
    for (int threads : thread_counts) {
      openblas_set_num_threads(threads);
      const double sgemm = flops / 1e9 / lin_bench_best([&] {
        // Computes c = x · Wᵀ, as W is stored with one output's weights per row; both leading
        // dimensions are therefore `in`. Beta 0 overwrites c, so repeated runs do not accumulate.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(s.rows), static_cast<int>(s.out),
                    static_cast<int>(s.in), 1.0f, x.data(), static_cast<int>(s.in), w.data(), static_cast<int>(s.in),
                    0.0f, c.data(), static_cast<int>(s.out));
      });
      std::printf("%-28s %7lld %7lld %7d %8.0f", s.what, static_cast<long long>(s.in), static_cast<long long>(s.out),
                  threads, sgemm);
      for (const auto& k : kinds) {
        const bool packed = k.first == Kind::kPackedF32 || k.first == Kind::kPackedF16 || k.first == Kind::kPackedQuant;
        const bool few = k.first == Kind::kFewRowsF16;
        // Both the packed and the few-row kinds need the CPU support, and the few-row kind also
        // has a row limit. A skipped kind prints a dash so that later figures stay under their own
        // headings.
        if (((packed || few) && !transcribe::packed_matmul_supported()) || (few && s.rows > transcribe::kGemvMaxRows)) {
          std::printf(" %18s", "-");
          continue;
        }
        // Built outside the timed call, so converting or quantizing the weight and planning the
        // graph do not count. Each graph is freed before the next is built, so only one arena
        // exists at a time.
        LinBenchGraph g(s, k.first, threads, w, x, quant);
        const double gf = flops / 1e9 / lin_bench_best([&] { g.run(); });
        std::printf(" %8.0f (%5.2fx)", gf, gf / sgemm);
      }
      std::printf("   rows %lld\n", static_cast<long long>(s.rows));
    }
  }
  return 0;
}
