// How far the engine is from what this machine can do, measured in one run so that the ratios
// hold on any machine: a random-weight parakeet at the size of the 0.6-billion-parameter TDT model
// (24 layers of width 1024, F16) against
//   - the fp32 matrix peak (OpenBLAS sgemm, the benchmarks' shared helper; never the engine),
//   - ONNX Runtime running the same encoder network (a graph generated at build time),
//   - one read of the prediction network's and joint's weights from memory, per decoder step,
//   - the weight bytes, for the peak resident memory on 60 s of audio.
// Each figure is printed next to its goal's ratio. Run it pinned (taskset) and repeat: the
// machine may be shared, and only ratios within one run mean anything.
//
// usage: engine_parakeet_speed_bench [--quick] [--threads N] [--rounds N] [--only SECONDS] [--profile] [--memory]
//                                    [--no-onnx] [--write-model PATH] [--busy N] [--avx2] [--decoder]
//   --quick: 10 s of audio only; --threads: the "all cores" count (default: every core)
//   --rounds: timed runs of each encoder per case and of the decoder step, taken in turns, the best kept
//             (default 3)
//   --only: only our runs on SECONDS of audio with the "all cores" count, `rounds` times, for a profiler
//   --memory: only the peak resident memory over the weights, per length of audio (all cores),
//     with the encoder's compute buffer as the scheduler plans it
//   --profile: only where the encoder's time goes, per kind of graph node (10 s of audio with --quick)
//   --no-onnx: without ONNX Runtime (its ratios print as nan), for quick comparisons of builds
//   --write-model: only write the random model to PATH (for timing the app on it end to end)
//   --decoder: only the decoder step against one read of its weights, per thread count
//   --avx2: the engine's products keep to their AVX2 tiles on a CPU with AVX-512 (an AVX2 machine's
//     kernels, for comparing on one machine; ggml's own are built for AVX2 in any case)
//   --busy: the machine shared with N processes that each keep a core busy (started after the
//     idle figures, ended by the benchmark): the engine on its default thread count beside ONNX
//     Runtime on the same count, the whole 10 s run against its idle time, a decoder step against
//     one read of its weights, and a meeting's live pass over both tracks against real time

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "engine/blocks/conformer.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/core/backend.h"
#include "engine/core/decode_loop.h"
#include "engine/core/model.h"
#include "engine/core/node_profile.h"
#include "engine/core/session_compute.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_busy.h"
#include "engine/testing/bench_support_sgemm.h"
#include "onnx_pipelines/session/session.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::ParakeetSpec;
using SpeedClock = std::chrono::steady_clock;

constexpr int kDModel = 1024;
constexpr int kMels = 128;

double speed_seconds_since(SpeedClock::time_point t0) {
  return std::chrono::duration<double>(SpeedClock::now() - t0).count();
}

double speed_peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void speed_reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int64_t speed_subsampled(int64_t n) {
  for (int i = 0; i < 3; ++i) n = (n + 2 - 3) / 2 + 1;
  return n;
}

struct SpeedModel {
  velto::testing_support::TempDir dir;
  std::filesystem::path path;
  transcribe_model_ptr model;
  explicit SpeedModel(const std::filesystem::path& keep = {}) {
    ParakeetSpec s;
    s.n_layers = 24;
    s.d_model = kDModel;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.conv_kernel = 9;
    s.channels = 256;
    s.n_mels = kMels;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    s.large_type = GGML_TYPE_F16;
    for (int i = 0; i < 1024 - 6; ++i) s.pieces.push_back("v" + std::to_string(i));
    path = keep.empty() ? dir.path() / "parakeet-0.6b.gguf" : keep;
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_parakeet_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written && keep.empty()) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
  }
};

struct SpeedEngineRun {
  double encode_s = 0, decode_s = 0, total_s = 0;
  int threads = 0;  // the count the engine computed with (its choice on the default)
};

// The faster of two runs by whole time.
SpeedEngineRun speed_faster_whole(const SpeedEngineRun& a, const SpeedEngineRun& b) {
  return a.total_s > 0 && (b.total_s <= 0 || a.total_s <= b.total_s) ? a : b;
}

// Encoder work in GFLOP on `seconds` of audio, from the matrix products only (the dominant term).
double speed_encoder_gflop(int seconds) {
  const double T = static_cast<double>(speed_subsampled(seconds * 100 + 1));
  const double per_layer = 2.0 * T * kDModel * (2 * 4096 * 2 + 4.0 * kDModel + 3.0 * kDModel) +
                           2.0 * kDModel * (2 * T - 1) * kDModel + 2.0 * 2 * T * (2 * T - 1) * kDModel;
  return 24 * per_layer / 1e9;
}

// A session on the engine's model, kept across runs as the app keeps its own: the first run
// on it also plans and allocates the compute buffers, later runs reuse them.
class SpeedEngineSession {
 public:
  SpeedEngineSession(const transcribe_model* model, int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    session_.reset(session);
  }

  SpeedEngineRun run(int seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    SpeedEngineRun r;
    const auto t0 = SpeedClock::now();
    if (session_ == nullptr ||
        transcribe_run(session_.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK) {
      std::fprintf(stderr, "engine run failed\n");
      return r;
    }
    r.total_s = speed_seconds_since(t0);
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(session_.get(), &t);
    r.encode_s = t.encode_ms / 1000.0;
    r.decode_s = t.decode_ms / 1000.0;
    r.threads = session_->threads_used;
    return r;
  }

 private:
  transcribe_session_ptr session_;
};

SpeedEngineRun speed_engine_run(const transcribe_model* model, int seconds, int threads) {
  return SpeedEngineSession(model, threads).run(seconds);
}

// The faster of two runs by encoder time.
SpeedEngineRun speed_faster(const SpeedEngineRun& a, const SpeedEngineRun& b) {
  return a.encode_s > 0 && (b.encode_s <= 0 || a.encode_s <= b.encode_s) ? a : b;
}

// Both runtimes' threads spin a while after their work before they sleep (ONNX Runtime's for
// long): a run timed right after the other's would share the cores with them. Each timed run
// starts once they are asleep.
void speed_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// One decoder step as the transducer loop takes it: the prediction network on a token, its
// projection into the joint, and the joint's output layer, on `threads` threads, with the loop's
// longer spin. Returns seconds per step.
double speed_decoder_step(const transcribe::parakeet::ParakeetDecoder& dec, int threads, size_t* weight_bytes) {
  using transcribe::PredictorState;
  PredictorState a, b;
  transcribe::init_predictor_state(&a, static_cast<int32_t>(dec.layers.size()), dec.H);
  transcribe::init_predictor_state(&b, static_cast<int32_t>(dec.layers.size()), dec.H);
  transcribe::LstmScratch scratch;
  const auto& j = dec.joint;
  std::vector<float> x(static_cast<size_t>(dec.H)), p(static_cast<size_t>(j.J)), act(static_cast<size_t>(j.J), 0.1f),
      logits(static_cast<size_t>(j.N));
  size_t bytes = (j.pred_w.size() + j.out_w.size()) * sizeof(float);
  for (const auto& l : dec.layers) bytes += (l.wx.size() + l.wh.size()) * sizeof(float);
  *weight_bytes = bytes;
  constexpr int kSteps = 200;
  const transcribe::DecodeLoop decode_loop;  // as the transducer loop holds it
  const auto t0 = SpeedClock::now();
  for (int step = 0; step < kSteps; ++step) {
    const int32_t token = step % dec.V;
    std::copy_n(dec.embed.data() + static_cast<size_t>(token) * dec.H, dec.H, x.begin());
    // The joint's projection made in the stack's step, as the decoder makes it.
    const transcribe::LstmTail projection{.w = &j.pred_w, .rows = j.J, .b = j.pred_b.data(), .y = p.data()};
    transcribe::lstm_stack_step(dec.layers, dec.H, step % 2 == 0 ? a : b, &x, step % 2 == 0 ? &b : &a, &scratch,
                                threads, &projection);
    for (int32_t k = 0; k < j.J; ++k) act[static_cast<size_t>(k)] = std::tanh(p[static_cast<size_t>(k)]);
    transcribe::matvec(j.out_w, act.data(), j.N, j.J, j.out_b.data(), logits.data(), threads);
  }
  return speed_seconds_since(t0) / kSteps;
}

// The bytes of the graph's external weight file (which is never written): each weight's sine
// pattern from the list beside the graph (see encoder_onnx_graph.py), in F32 as the graph's own
// arithmetic would make it. Empty when the list cannot be read.
std::vector<float> speed_onnx_weights(const char* graph) {
  std::ifstream list(std::string(graph) + ".weights");
  size_t bytes = 0, count = 0;
  if (!(list >> bytes >> count) || bytes % sizeof(float) != 0) return {};
  struct Pattern {
    size_t offset, n;
    float scale, a, b;
  };
  std::vector<Pattern> patterns(count);
  for (Pattern& p : patterns) {
    if (!(list >> p.offset >> p.n >> p.scale >> p.a >> p.b) || p.offset % sizeof(float) != 0 ||
        p.offset + p.n * sizeof(float) > bytes) {
      return {};
    }
  }
  std::vector<float> w(bytes / sizeof(float), 0.0f);
  std::atomic<size_t> next{0};
  const auto fill = [&] {
    for (size_t k = next++; k < patterns.size(); k = next++) {
      const Pattern& p = patterns[k];
      float* out = w.data() + p.offset / sizeof(float);
      for (size_t i = 0; i < p.n; ++i) out[i] = std::sin(static_cast<float>(i) * p.a + p.b) * p.scale;
    }
  };
  std::vector<std::thread> workers(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& t : workers) t = std::thread(fill);
  for (auto& t : workers) t.join();
  return w;
}

// A session on the graph, its weights handed over from memory (and freed once it is made).
Ort::Session speed_onnx_session(Ort::Env& env, const char* graph, Ort::SessionOptions options) {
  std::vector<float> weights = speed_onnx_weights(graph);
  if (weights.empty()) {
    std::fprintf(stderr, "onnx encoder: cannot read the weight list beside %s\n", graph);
    std::exit(1);
  }
  options.AddExternalInitializersFromFilesInMemory({"encoder_weights.bin"}, {reinterpret_cast<char*>(weights.data())},
                                                   {weights.size() * sizeof(float)});
  return Ort::Session(env, graph, options);
}

// The same encoder network in ONNX Runtime on `seconds` of audio, one session kept across runs.
class SpeedOrtEncoder {
 public:
  SpeedOrtEncoder(Ort::Env& env, const char* graph, int seconds, int threads)
      : session_(speed_onnx_session(env, graph, options(threads))),
        t_mel_(static_cast<int64_t>(seconds) * 100 + 1),
        T_(speed_subsampled(t_mel_)),
        mel_(static_cast<size_t>(t_mel_) * kMels),
        pos_(static_cast<size_t>(2 * T_ - 1) * kDModel) {
    for (size_t i = 0; i < mel_.size(); ++i) mel_[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    for (size_t i = 0; i < pos_.size(); ++i) pos_[i] = static_cast<float>(std::cos(0.003 * static_cast<double>(i)));
  }

  // Seconds for one run, or NAN when its output is not the encoder's shape.
  double run() {
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> mel_shape{1, 1, t_mel_, kMels};
    const std::array<int64_t, 2> pos_shape{2 * T_ - 1, kDModel};
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<float>(mem, mel_.data(), mel_.size(), mel_shape.data(), mel_shape.size()),
        Ort::Value::CreateTensor<float>(mem, pos_.data(), pos_.size(), pos_shape.data(), pos_shape.size())};
    const std::array<const char*, 2> in_names{"mel", "pos_emb"};
    const std::array<const char*, 1> out_names{"encoded"};
    const auto t0 = SpeedClock::now();
    auto out = session_.Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(),
                            out_names.data(), out_names.size());
    const double s = speed_seconds_since(t0);
    const auto shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 2 || shape[0] != T_ || shape[1] != kDModel) {
      std::fprintf(stderr, "onnx encoder: unexpected output shape\n");
      return NAN;
    }
    return s;
  }

 private:
  static Ort::SessionOptions options(int threads) {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(threads);
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return so;
  }

  Ort::Session session_;
  int64_t t_mel_, T_;
  std::vector<float> mel_, pos_;
};

void speed_profile_encoder(const transcribe::parakeet::ParakeetModel& m, int seconds, int threads) {
  using namespace transcribe::parakeet;
  const int32_t n_mel = seconds * 100 + 1;
  ggml_context* ctx = ggml_init({.mem_size = 64u << 20, .mem_buffer = nullptr, .no_alloc = true});
  const EncoderGraph eg = build_encoder_graph(ctx, m.weights, m.hparams, {.n_mel_frames = n_mel});
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(&cpu, nullptr, 1, transcribe::kGraphNodes, /*parallel=*/false, /*op_offload=*/false);
  if (!eg.ok() || !ggml_backend_sched_alloc_graph(sched, eg.graph)) {
    std::fprintf(stderr, "profile: the encoder graph did not build\n");
  } else {
    std::vector<float> mel(static_cast<size_t>(ggml_nelements(eg.mel_in)));
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, ggml_nbytes(eg.mel_in));
    std::vector<float> pos;
    const auto n_pos = static_cast<int32_t>(eg.pos_emb_in->ne[1]);
    transcribe::fill_rel_pos_table(&pos, n_pos, m.hparams.d_model, (n_pos - 1) / 2);
    ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, ggml_nbytes(eg.pos_emb_in));
    ggml_backend_sched_graph_compute(sched, eg.graph);  // warm-up, untimed
    transcribe::NodeProfile times;
    ggml_backend_sched_set_eval_callback(sched, transcribe::node_profile_callback, &times);
    const auto t0 = SpeedClock::now();
    ggml_backend_sched_graph_compute(sched, eg.graph);
    const double total = speed_seconds_since(t0);
    char title[96];
    std::snprintf(title, sizeof title, "encoder nodes by kind, %d s of audio, %d threads", seconds, threads);
    transcribe::print_node_profile(times, total, ggml_graph_n_nodes(eg.graph), title, stdout);
  }
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

// The encoder's compute buffer for `seconds` of audio, as the scheduler plans it (nothing computed).
double speed_encoder_buffer_mib(const transcribe::parakeet::ParakeetModel& m, int seconds) {
  using namespace transcribe::parakeet;
  ggml_context* ctx = ggml_init({.mem_size = 64u << 20, .mem_buffer = nullptr, .no_alloc = true});
  const EncoderGraph eg = build_encoder_graph(ctx, m.weights, m.hparams, {.n_mel_frames = seconds * 100 + 1});
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(&cpu, nullptr, 1, transcribe::kGraphNodes, /*parallel=*/false, /*op_offload=*/false);
  double mib = NAN;
  if (eg.ok() && ggml_backend_sched_reserve(sched, eg.graph)) {
    mib = static_cast<double>(ggml_backend_sched_get_buffer_size(sched, cpu)) / (1024.0 * 1024.0);
  }
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return mib;
}


// The machine shared with `busy` processes that each keep a core busy. The idle figures come
// first, in the same run: the peak, the read bandwidth and the whole 10 s run on the engine's
// default thread count. Then, under the load: the engine on its default count beside ONNX
// Runtime on the count the engine chose, both also on every core; the whole run against its
// idle time; a decoder step against one read of its weights (read on the idle machine); and a
// meeting's live pass, three 10 s regions of each track as the notetaker transcribes them, one
// after the other, against the 30 s of the call they cover.
int speed_busy_mode(const SpeedModel& sm, velto::engine_testing::BusyLoad& load, int rounds, bool onnx, int all) {
  constexpr int kSeconds = 10;
  const auto& dec = static_cast<const transcribe::parakeet::ParakeetModel*>(sm.model.get())->decoder;
  const velto::engine_testing::SgemmPeak peak = velto::engine_testing::sgemm_peak(all);
  const double bw_one = velto::engine_testing::read_bandwidth(1), bw_all = velto::engine_testing::read_bandwidth(all);
  Ort::Env& env = orvane::onnx::session::ort_env();  // the runtime's telemetry off, as in the app

  // Idle: the engine's default count, the best of `rounds` whole runs on one session.
  SpeedEngineRun idle;
  {
    SpeedEngineSession engine(sm.model.get(), 0);
    engine.run(kSeconds);
    for (int round = 0; round < rounds; ++round) {
      speed_settle();
      idle = round == 0 ? engine.run(kSeconds) : speed_faster_whole(idle, engine.run(kSeconds));
    }
  }
  std::printf("\nidle: the default thread count took %d threads; whole %d s run %.3f s (encoder %.3f s)\n", idle.threads,
              kSeconds, idle.total_s, idle.encode_s);

  std::printf("starting %d spinning processes (%d usable processors)\n", load.running(), all);
  std::fflush(stdout);
  load.start();
  // The engine's estimate of the load needs a window of its own after the spinners start.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Each count's pair in turns, one pair after the other: an ONNX Runtime session of this
  // network holds some gigabytes, and two at once have run a shared machine out of memory.
  SpeedEngineRun loaded, loaded_all;
  double ort_loaded = NAN, ort_all = NAN;
  const auto timed_pair = [&](int threads, SpeedEngineRun* ours, double* theirs) {
    SpeedEngineSession engine(sm.model.get(), threads);
    const int chosen = engine.run(kSeconds).threads;
    std::unique_ptr<SpeedOrtEncoder> ort;
    if (onnx) {
      ort = std::make_unique<SpeedOrtEncoder>(env, VELTO_ENCODER_ONNX_GRAPH, kSeconds, std::max(chosen, 1));
      ort->run();
    }
    for (int round = 0; round < rounds; ++round) {
      speed_settle();
      const SpeedEngineRun r = engine.run(kSeconds);
      *ours = round == 0 ? r : speed_faster(*ours, r);
      speed_settle();
      if (ort != nullptr) *theirs = std::fmin(*theirs, ort->run());
    }
    if (ours->threads != chosen) std::printf("(the default count moved from %d to %d threads)\n", chosen, ours->threads);
  };
  timed_pair(0, &loaded, &ort_loaded);
  timed_pair(all, &loaded_all, &ort_all);
  // The whole run's own best under the load, on the default count.
  SpeedEngineRun whole;
  {
    SpeedEngineSession engine(sm.model.get(), 0);
    engine.run(kSeconds);
    for (int round = 0; round < rounds; ++round) {
      speed_settle();
      whole = round == 0 ? engine.run(kSeconds) : speed_faster_whole(whole, engine.run(kSeconds));
    }
  }
  size_t dec_bytes = 0;
  double step_one = 0, step_default = 0;
  // The default count as a decode loop takes it under this load.
  const int step_threads = [] {
    const transcribe::DecodeLoop decode_loop;
    return transcribe::resolve_thread_count(0);
  }();
  for (int round = 0; round < rounds; ++round) {
    const double one = speed_decoder_step(dec, 1, &dec_bytes), many = speed_decoder_step(dec, step_threads, &dec_bytes);
    step_one = round == 0 ? one : std::min(step_one, one);
    step_default = round == 0 ? many : std::min(step_default, many);
  }
  // The live pass: both tracks' sessions, as the notetaker keeps them, region after region.
  double live_s = 0;
  {
    SpeedEngineSession me(sm.model.get(), 0), them(sm.model.get(), 0);
    me.run(kSeconds);
    them.run(kSeconds);
    const auto t0 = SpeedClock::now();
    for (int region = 0; region < 3; ++region) {
      me.run(kSeconds);
      them.run(kSeconds);
    }
    live_s = speed_seconds_since(t0);
  }

  const double gflop = speed_encoder_gflop(kSeconds);
  std::printf("\n%d of %d processors kept busy by other processes; fp32 matrix peak %.0f GFLOPS on %d threads (%s "
              "kernels, idle)\n",
              load.running(), all, peak.gflops, all, peak.kernel.c_str());
  std::printf("encoder under load (goal on the default count: ours / onnx runtime <= 1.25), the best of %d runs\n",
              rounds);
  std::printf("%-16s %-8s %10s %10s %8s %12s\n", "count", "threads", "ours s", "onnx s", "ratio", "ours %peak");
  std::printf("%-16s %-8d %10.3f %10.3f %8.2f %11.0f%%\n", "engine default", loaded.threads, loaded.encode_s,
              ort_loaded, loaded.encode_s / ort_loaded, 100.0 * gflop / loaded.encode_s / peak.gflops);
  std::printf("%-16s %-8d %10.3f %10.3f %8.2f %11.0f%%\n", "every processor", all, loaded_all.encode_s, ort_all,
              loaded_all.encode_s / ort_all, 100.0 * gflop / loaded_all.encode_s / peak.gflops);
  std::printf("\nwhole %d s run on the default count (goal: <= 1.5 x idle): %.3f s on %d threads against %.3f s idle "
              "on %d (ratio %.2f)\n",
              kSeconds, whole.total_s, whole.threads, idle.total_s, idle.threads, whole.total_s / idle.total_s);
  const double read_one = static_cast<double>(dec_bytes) / bw_one, read_all = static_cast<double>(dec_bytes) / bw_all;
  std::printf("decoder step under load (goal: <= 2 x one read of its weights on the idle machine): 1 thread %.3f ms "
              "(ratio %.2f); %d threads %.3f ms (ratio %.2f against the read on %d)\n",
              step_one * 1e3, step_one / read_one, step_threads, step_default * 1e3, step_default / read_all, all);
  std::printf("live pass of both tracks (goal: <= 1 x real time): 2 x 3 regions of %d s in %.2f s for %d s of call "
              "(ratio %.2f)\n",
              kSeconds, live_s, 3 * kSeconds, live_s / (3.0 * kSeconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, profile = false, memory = false, onnx = true, decoder_only = false;
  int rounds = 3, only_seconds = 0, busy = 0;
  std::filesystem::path write_model;
  int all = velto::engine_testing::bench_all_threads();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--decoder") == 0) {
      decoder_only = true;
    } else if (std::strcmp(argv[i], "--avx2") == 0) {
      transcribe::packed_matmul_avx2_only_for_tests(true);
    } else if (std::strcmp(argv[i], "--write-model") == 0 && i + 1 < argc) {
      write_model = argv[++i];
    } else if (std::strcmp(argv[i], "--no-onnx") == 0) {
      onnx = false;
    } else if (std::strcmp(argv[i], "--memory") == 0) {
      memory = true;
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      profile = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      all = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--threads N] [--rounds N] [--only SECONDS] [--profile] [--memory] [--no-onnx] "
                   "[--write-model PATH] [--busy N] [--avx2] [--decoder]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::vector<int> durations = quick ? std::vector<int>{10} : std::vector<int>{10, 60};
  const std::vector<int> thread_counts{all, 1};

  if (!write_model.empty()) {
    const SpeedModel written(write_model);
    const bool ok = std::filesystem::exists(write_model);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", write_model.c_str());
    return ok ? 0 : 1;
  }
  std::printf("parakeet speed, random weights at the 0.6B TDT shape (24 x 1024, F16), %d threads for \"all\"; the "
              "products' %s tiles\n",
              all, transcribe::packed_matmul_wide_tile() ? "AVX-512" : "AVX2");
  // The spinning processes are made before the model, which they would otherwise double.
  std::unique_ptr<velto::engine_testing::BusyLoad> busy_load;
  if (busy > 0) busy_load = std::make_unique<velto::engine_testing::BusyLoad>(busy, 900, /*waiting=*/true);
  SpeedModel sm;
  if (sm.model == nullptr) {
    std::fprintf(stderr, "model did not load\n");
    return 1;
  }
  if (only_seconds > 0) {
    // One case alone, for a profiler attached to the process: `rounds` runs on one session.
    SpeedEngineSession engine(sm.model.get(), all);
    for (int round = 0; round < rounds; ++round) {
      const SpeedEngineRun r = engine.run(only_seconds);
      std::printf("%d s audio, %d threads: encoder %.3f s, decoding %.3f s\n", only_seconds, all, r.encode_s,
                  r.decode_s);
    }
    return 0;
  }
  if (busy > 0) return speed_busy_mode(sm, *busy_load, rounds, onnx, all);
  if (decoder_only) {
    const auto& dec = static_cast<const transcribe::parakeet::ParakeetModel*>(sm.model.get())->decoder;
    std::printf("\nprediction network + joint per step (goal: <= 1.5 x one read of their weights), the best of %d\n",
                rounds);
    for (int threads : {1, 2, 4, 8, all}) {
      if (threads > all) continue;
      size_t bytes = 0;
      double step = 0;
      for (int round = 0; round < rounds; ++round) {
        const double t = speed_decoder_step(dec, threads, &bytes);
        step = round == 0 ? t : std::min(step, t);
      }
      const double read = static_cast<double>(bytes) / velto::engine_testing::read_bandwidth(threads);
      std::printf("%2d threads: %.3f ms, one read %.3f ms (ratio %.2f)\n", threads, step * 1e3, read * 1e3,
                  step / read);
    }
    return 0;
  }
  if (profile) {
    const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(sm.model.get());
    for (int seconds : durations) {
      for (int threads : thread_counts) speed_profile_encoder(pm, seconds, threads);
    }
    return 0;
  }
  const double weight_mib = static_cast<double>(std::filesystem::file_size(sm.path)) / (1024.0 * 1024.0);
  if (memory) {
    const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(sm.model.get());
    std::printf("\npeak resident memory over %.0f MiB of weights (goal: <= 256 MiB), %d threads\n", weight_mib, all);
    for (int seconds : durations) {
      const double buffer_mib = speed_encoder_buffer_mib(pm, seconds);
      speed_reset_peak_rss();
      speed_engine_run(sm.model.get(), seconds, all);
      const double over = speed_peak_rss_mib() - weight_mib;
      std::printf("%3d s audio: %.0f MiB over the weights (%.2f of the goal); encoder compute buffer %.0f MiB\n",
                  seconds, over, over / 256.0, buffer_mib);
    }
    return 0;
  }
  // Writing the random model needs far more memory than using it: start the peak afresh.
  speed_reset_peak_rss();

  // The engine first, so that the peak resident memory is its own: one run of each case on a
  // new session, as the first dictation after a model load runs.
  std::vector<std::vector<SpeedEngineRun>> first(durations.size(), std::vector<SpeedEngineRun>(thread_counts.size()));
  for (size_t d = 0; d < durations.size(); ++d) {
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      first[d][t] = speed_engine_run(sm.model.get(), durations[d], thread_counts[t]);
    }
  }
  const double peak_mib = speed_peak_rss_mib();

  const auto& dec = static_cast<const transcribe::parakeet::ParakeetModel*>(sm.model.get())->decoder;
  size_t dec_bytes = 0;
  // Like the encoders', the steps' figures are the best of `rounds` runs, one thread and all in turns.
  double step_one = 0.0, step_all = 0.0;
  for (int round = 0; round < rounds; ++round) {
    const double one = speed_decoder_step(dec, 1, &dec_bytes), many = speed_decoder_step(dec, all, &dec_bytes);
    step_one = round == 0 ? one : std::min(step_one, one);
    step_all = round == 0 ? many : std::min(step_all, many);
  }

  const velto::engine_testing::SgemmPeak peak_all_run = velto::engine_testing::sgemm_peak(all);
  const velto::engine_testing::SgemmPeak peak_one_run = velto::engine_testing::sgemm_peak(1);
  const double peak_all = peak_all_run.gflops, peak_one = peak_one_run.gflops;
  const double bw_one = velto::engine_testing::read_bandwidth(1);
  const double bw_all = velto::engine_testing::read_bandwidth(all);

  // Then both encoders in turns, each on a session of its own that has run once already: a
  // shared machine's speed drifts over seconds, so the two are timed in alternation and each
  // keeps its best of `rounds` runs.
  Ort::Env& env = orvane::onnx::session::ort_env();  // the runtime's telemetry off, as in the app
  std::vector<std::vector<SpeedEngineRun>> ours(durations.size(), std::vector<SpeedEngineRun>(thread_counts.size()));
  std::vector<std::vector<double>> ort(durations.size(), std::vector<double>(thread_counts.size(), NAN));
  for (size_t d = 0; d < durations.size(); ++d) {
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      SpeedEngineSession engine(sm.model.get(), thread_counts[t]);
      engine.run(durations[d]);
      std::unique_ptr<SpeedOrtEncoder> onnx_encoder;
      if (onnx) {
        onnx_encoder = std::make_unique<SpeedOrtEncoder>(env, VELTO_ENCODER_ONNX_GRAPH, durations[d], thread_counts[t]);
        onnx_encoder->run();
      }
      for (int round = 0; round < rounds; ++round) {
        speed_settle();
        ours[d][t] = round == 0 ? engine.run(durations[d]) : speed_faster(ours[d][t], engine.run(durations[d]));
        speed_settle();
        if (onnx_encoder != nullptr) ort[d][t] = std::fmin(ort[d][t], onnx_encoder->run());
      }
    }
  }

  std::printf("\nfp32 matrix peak (OpenBLAS sgemm %d^3, %s kernels%s): %.0f GFLOPS on %d threads, %.0f on 1\n",
              velto::engine_testing::kSgemmPeakSize, peak_all_run.kernel.c_str(),
              peak_all_run.apart ? ", measured apart" : "", peak_all, all, peak_one);
  std::printf("memory read: %.1f GB/s on %d threads, %.1f on 1\n\n", bw_all / 1e9, all, bw_one / 1e9);
  std::printf("encoder (goal: ours / onnx runtime <= 1), each the best of %d runs taken in turns\n", rounds);
  std::printf("%-8s %-8s %10s %10s %8s %12s %12s\n", "audio", "threads", "ours s", "onnx s", "ratio", "ours %peak",
              "onnx %peak");
  for (size_t d = 0; d < durations.size(); ++d) {
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      const double peak = thread_counts[t] == 1 ? peak_one : peak_all;
      const double gflop = speed_encoder_gflop(durations[d]);
      const SpeedEngineRun& r = ours[d][t];
      std::printf("%-8s %-8d %10.3f %10.3f %8.2f %11.0f%% %11.0f%%\n", (std::to_string(durations[d]) + " s").c_str(),
                  thread_counts[t], r.encode_s, ort[d][t], r.encode_s / ort[d][t], 100.0 * gflop / r.encode_s / peak,
                  100.0 * gflop / ort[d][t] / peak);
    }
  }
  std::printf("\nwhole run (mel + encoder + decoding), ours: the best run, and the first on a new session\n");
  for (size_t d = 0; d < durations.size(); ++d) {
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      const SpeedEngineRun& r = ours[d][t];
      const SpeedEngineRun& f = first[d][t];
      std::printf("%3d s audio, %d threads: %.3f s (encoder %.3f, decoding %.3f); first %.3f s (encoder %.3f)\n",
                  durations[d], thread_counts[t], r.total_s, r.encode_s, r.decode_s, f.total_s, f.encode_s);
    }
  }
  const double read_one = static_cast<double>(dec_bytes) / bw_one, read_all = static_cast<double>(dec_bytes) / bw_all;
  std::printf("\nprediction network + joint per step (goal: <= 1.5 x one read of their weights), the best of %d runs\n",
              rounds);
  std::printf("%.1f MiB of weights; 1 thread: %.3f ms, one read %.3f ms (ratio %.2f); %d threads: %.3f ms, one read "
              "%.3f ms (ratio %.2f)\n",
              static_cast<double>(dec_bytes) / (1024.0 * 1024.0), step_one * 1e3, read_one * 1e3, step_one / read_one,
              all, step_all * 1e3, read_all * 1e3, step_all / read_all);
  std::printf("\npeak resident memory (goal: <= weights + 256 MiB)\n");
  std::printf("%.0f MiB for %.0f MiB of weights (%s s of audio): %.0f MiB over the weights\n", peak_mib, weight_mib,
              std::to_string(durations.back()).c_str(), peak_mib - weight_mib);
  return 0;
}
