/*
 * A miniature model family that plugs into the engine through a table of functions, with a writer
 * for matching GGUF files. fill_test_model writes the keys and the two tensors that load reads
 * back, so names, shapes and key types must change on both sides together. A run cuts the samples
 * into frames of n_in values, puts them through one linear layer and a softmax, and turns each
 * frame's best piece into one token and one word. The stt.test.run key picks a forced failure in
 * load or run, and register_test_family has to come before the engine can find the family.
 */
#include "engine/testing/test_family.h"

#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>

#include <ggml-backend.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"

namespace velto::engine_testing {
namespace {

using namespace transcribe;

constexpr const char* kLabel = "velto_test";

struct TestModel : transcribe_model {
  BackendSelection selection;  // declared first: the back ends go after the weights on them
  ggml_context_ptr weights;
  ggml_backend_buffer_ptr buffer;
  // w and b point into the weights context and own nothing.
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
  int32_t n_in = 0;
  int32_t n_vocab = 0;
  std::vector<std::string> vocab;
  std::string run_behavior;
};

// Counts the calls of the after_run hook, so a test can tell whether and how often it ran.
struct TestSession : transcribe_session {
  int after_run_calls = 0;
  void after_run() override { ++after_run_calls; }
};

// Checks keys and tensor shapes first, then picks a back end, allocates the weights on it and
// reads their data. An early return frees the half-built model through its unique_ptr and leaves
// *out untouched.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  auto t0 = std::chrono::steady_clock::now();
  const gguf_context* g = ctx->gguf.get();
  auto model = std::make_unique<TestModel>();
  model->ops = transcribe_find_arch(kTestArch);
  model->variant = ctx->variant;
  transcribe_status st = require_kv_u32(g, "stt.test.n_in", kLabel, &model->n_in);
  if (st == TRANSCRIBE_OK) st = require_kv_u32(g, "stt.test.n_vocab", kLabel, &model->n_vocab);
  if (st != TRANSCRIBE_OK) return st;
  if (model->n_in < 1 || model->n_vocab < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: bad geometry n_in=%d n_vocab=%d", kLabel, model->n_in, model->n_vocab);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The default for a file without the key; only a result of 2 from the reader stops the load.
  int32_t features = 0x8;
  if (read_kv_u32(g, "stt.test.features", &features) == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  model->features = static_cast<uint32_t>(features);
  int32_t max_ts = TRANSCRIBE_TIMESTAMPS_TOKEN;
  int32_t rate = 16000;
  if ((st = optional_kv_i32(g, "stt.test.max_timestamps", kLabel, max_ts, &max_ts)) != TRANSCRIBE_OK) return st;
  if ((st = optional_kv_i32(g, "stt.test.sample_rate", kLabel, rate, &rate)) != TRANSCRIBE_OK) return st;
  if ((st = optional_kv_str(g, "stt.test.run", kLabel, "", &model->run_behavior)) != TRANSCRIBE_OK) return st;
  model->capabilities.native_sample_rate = rate;
  model->capabilities.max_timestamp_kind = max_ts;
  if ((st = read_capability_flags(g, &model->capabilities)) != TRANSCRIBE_OK) return st;
  if ((st = read_language_lists(g, model.get())) != TRANSCRIBE_OK) return st;
  // run indexes vocab with the best of n_vocab outputs, so a shorter list would be read past its
  // end.
  if (read_kv_str_array(g, "tokenizer.ggml.tokens", &model->vocab) != 1 ||
      model->vocab.size() != static_cast<size_t>(model->n_vocab)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tokenizer.ggml.tokens missing or not %d pieces", kLabel, model->n_vocab);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  const int32_t w_types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
  const int32_t b_types[] = {GGML_TYPE_F32};
  // ggml puts the innermost extent first: each of the n_vocab rows holds n_in weights, which is
  // what ggml_mul_mat needs to meet an input of [n_in, frames].
  const int64_t w_ne[] = {model->n_in, model->n_vocab};
  const int64_t b_ne[] = {model->n_vocab};
  ggml_context* tensors = ctx->tensors.get();
  model->w = get_tensor_checked(tensors, "test.proj.weight", w_types, 2, w_ne, 2, kLabel);
  model->b = get_tensor_checked(tensors, "test.proj.bias", b_types, 1, b_ne, 1, kLabel);
  if (model->w == nullptr || model->b == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

  if ((st = select_compute_backend(params->backend, params->device, kLabel, &model->selection)) != TRANSCRIBE_OK) {
    return st;
  }
  model->backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->backend);
  // The move hands over the context itself, so the w and b found in it above stay valid.
  model->weights = std::move(ctx->tensors);
  // The tensors need memory on the back end before load_tensor_data can fill them.
  model->buffer.reset(ggml_backend_alloc_ctx_tensors(model->weights.get(), model->backend));
  if (model->buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if ((st = load_tensor_data(ctx, g, model->weights.get(), kLabel)) != TRANSCRIBE_OK) return st;
  model->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  if (model->run_behavior == "fail_load") {
    *out = model.release();  // the core must free a model its family gave up on
    return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
  }
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  auto s = std::make_unique<TestSession>();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_type = params->kv_type;
  // A caller's struct smaller than 20 bytes does not reach as far as context_limit, so the field
  // is read only when struct_size covers it.
  s->context_limit = params->struct_size >= 20 ? params->context_limit : 0;
  const auto* m = static_cast<const TestModel*>(model);
  if (transcribe_status st = session_backends(m->selection, kLabel, &s->backends); st != TRANSCRIBE_OK) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  const auto* model = static_cast<const TestModel*>(session->model);
  // Both exceptions leave before the session is changed; the caller has to catch them.
  if (model->run_behavior == "throw") throw std::runtime_error("test family asked to throw");
  if (model->run_behavior == "bad_alloc") throw std::bad_alloc();
  // Samples that do not fill a last frame are dropped: with n_in 4, 10 samples give 2 frames and 2
  // are left over. Fewer than n_in samples are an invalid argument.
  const int32_t n_frames = n_samples / model->n_in;
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();

  // The context holds only tensor and graph records (no_alloc is true), with room for 16 tensors;
  // a larger graph needs a larger count here.
  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  session->compute_ctx.reset(ggml_init(ip));
  if (session->compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* ctx = session->compute_ctx.get();
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, model->n_in, n_frames);  // [n_in, frames]
  ggml_set_name(x, "input");
  ggml_set_input(x);
  ggml_tensor* logits = ggml_mul_mat(ctx, model->w, x);  // [n_vocab, frames]
  // Asks for full precision in the product, which matters when the weights are stored as F16.
  ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  logits = ggml_add(ctx, logits, model->b);
  ggml_set_name(logits, "logits");
  // The softmax runs along the innermost extent, so each frame's n_vocab values sum to 1.
  ggml_tensor* probs = ggml_soft_max(ctx, logits);
  ggml_set_name(probs, "probs");
  // Marked as an output so that the scheduler does not reuse its memory before it is read back
  // below.
  ggml_set_output(probs);
  dump_mark_output(logits);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, probs);

  if (session->sched == nullptr) {
    std::vector<ggml_backend_t>& backends = session->backends.backends;
    session->sched.reset(ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                GGML_DEFAULT_GRAPH_SIZE, false, false));
  }
  if (!ggml_backend_sched_alloc_graph(session->sched.get(), graph)) return TRANSCRIBE_ERR_BACKEND;
  // The input has no memory until the scheduler has allocated the graph, so the samples can only
  // be copied in now.
  ggml_backend_tensor_set(x, samples, 0, sizeof(float) * static_cast<size_t>(model->n_in) * n_frames);
  auto t0 = std::chrono::steady_clock::now();
  if (ggml_backend_sched_graph_compute(session->sched.get(), graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  session->encode_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  dump_tensor("logits", logits, "test");

  std::vector<float> p(static_cast<size_t>(model->n_vocab) * n_frames);
  ggml_backend_tensor_get(probs, p.data(), 0, p.size() * sizeof(float));
  // Fails after the computation but before any token, word or text is stored.
  if (model->run_behavior == "fail") return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;

  SegmentResult seg;
  // Results are appended, never cleared here, and f serves as both token and word index; these
  // indices are right only if the session's lists are empty on entry.
  for (int32_t f = 0; f < n_frames; ++f) {
    const float* row = &p[static_cast<size_t>(f) * model->n_vocab];
    int32_t best = 0;
    for (int32_t k = 1; k < model->n_vocab; ++k) {
      // The strict comparison lets the lowest id win a tie.
      if (row[k] > row[best]) best = k;
    }
    TokenResult tok;
    tok.id = best;
    tok.text = model->vocab[static_cast<size_t>(best)];
    tok.p = row[best];
    // A frame counts as 10 ms whatever n_in and the sample rate are: frame 2 spans 20 to 30 ms.
    tok.t0_ms = int64_t{f} * 10;
    tok.t1_ms = int64_t{f + 1} * 10;
    tok.word_index = f;
    session->tokens.push_back(tok);
    WordResult word;
    word.text = tok.text;
    word.t0_ms = tok.t0_ms;
    word.t1_ms = tok.t1_ms;
    word.first_token = f;
    word.n_tokens = 1;
    session->words.push_back(word);
    session->text += tok.text;
  }
  seg.text = session->text;
  seg.t0_ms = 0;
  seg.t1_ms = int64_t{n_frames} * 10;
  seg.n_words = n_frames;
  seg.n_tokens = n_frames;
  // A fixed speaker number, the same one as in the speaker segment below, so tests can expect it.
  seg.speaker_id = 3;
  session->segments.push_back(seg);
  session->speaker_segments.push_back({0, seg.t1_ms, 3, NAN});
  session->raw_text = session->text;
  session->language = params->language != nullptr ? params->language : "xx";
  // AUTO resolves to the finest kind the model declares; any other request is recorded as given.
  session->timestamp_kind = params->timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? model->capabilities.max_timestamp_kind
                                                                           : params->timestamps;
  session->has_result = true;
  return TRANSCRIBE_OK;
}

// Accepts the one extension type, and only for a run; the model plays no part.
bool supports_ext(const transcribe_model*, int32_t mode, uint32_t fourcc) {
  return mode == kExtForRun && fourcc == kTestExtType;
}

const transcribe_arch_ops kTestOps = {
    .name = kTestArch,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .supports_ext = &supports_ext,
};

}  // namespace

// The engine gets a pointer to a table with static storage, so it stays valid between tests.
void register_test_family() { transcribe::internal::set_extra_arch(&kTestOps); }
void unregister_test_family() { transcribe::internal::set_extra_arch(nullptr); }

// Ids 0 to 25 give "a" to "z", and 26 gives "v26"; the number keeps later pieces distinct from the
// plain "v" of id 21.
std::string test_piece(uint32_t id) {
  if (id < 26) return std::string(1, static_cast<char>('a' + id));
  return "v" + std::to_string(id);
}

// Empty strings in the spec leave their keys out, so load falls back to its default for the run
// behaviour.
void fill_test_model(GgufBuilder& b, const TestModelSpec& spec) {
  b.set_str("general.architecture", kTestArch);
  if (!spec.variant.empty()) b.set_str("stt.variant", spec.variant);
  b.set_u32("stt.test.n_in", spec.n_in);
  b.set_u32("stt.test.n_vocab", spec.n_vocab);
  if (!spec.run_behavior.empty()) b.set_str("stt.test.run", spec.run_behavior);
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < spec.n_vocab; ++i) pieces.push_back(test_piece(i));
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.add_random_tensor("test.proj.weight", spec.weight_type, {spec.n_in, spec.n_vocab}, spec.seed, 1.0f);
  // The next seed keeps the bias from drawing on the same random sequence as the weights.
  b.add_random_tensor("test.proj.bias", GGML_TYPE_F32, {spec.n_vocab}, spec.seed + 1, 0.5f);
}

bool write_test_model(const std::filesystem::path& path, const TestModelSpec& spec) {
  GgufBuilder b;
  fill_test_model(b, spec);
  return b.write(path);
}

}  // namespace velto::engine_testing
