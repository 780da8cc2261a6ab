// Model loading: tells GGUF from legacy whisper files, reads the GGUF header and hands the
// file to its family's loader.

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/contain.h"
#include "engine/core/gguf_precheck.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/heap_trim.h"
#include "engine/core/last_error.h"
#include "engine/core/legacy_whisper.h"
#include "engine/core/records.h"

using namespace transcribe;

namespace {

// Every float setting feeds a norm, a scale or a front end, where a NaN or an infinity turns the
// whole transcript into garbage or trips an assertion in a compute thread: refused for every
// family here, arrays of floats included.
transcribe_status refuse_non_finite_settings(const gguf_context* g, const char* path) {
  for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
    double bad = 0.0;
    bool finite = true;
    switch (gguf_get_kv_type(g, i)) {
      case GGUF_TYPE_FLOAT32:
        bad = gguf_get_val_f32(g, i);
        finite = std::isfinite(bad);
        break;
      case GGUF_TYPE_FLOAT64:
        bad = gguf_get_val_f64(g, i);
        finite = std::isfinite(bad);
        break;
      case GGUF_TYPE_ARRAY:
        if (gguf_get_arr_type(g, i) == GGUF_TYPE_FLOAT32 && gguf_get_arr_n(g, i) > 0) {
          const auto* v = static_cast<const float*>(gguf_get_arr_data(g, i));
          for (size_t j = 0; finite && j < gguf_get_arr_n(g, i); ++j) {
            finite = std::isfinite(v[j]);
            bad = v[j];
          }
        }
        break;
      default: break;
    }
    if (!finite) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_read_gguf_header: %s: setting \"%s\" is not finite (%g)", path,
                     gguf_get_key(g, i), bad);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

bool path_exists(const char* path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Only a definite "does not exist" is file-not-found; other errors fail on open instead.
  return !(st.type() == std::filesystem::file_type::not_found);
}

}  // namespace

transcribe_status transcribe_read_gguf_header(transcribe_load_context* ctx, const char* path) {
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ctx->path = path;
  if (!path_exists(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  std::string reason;
  if (!gguf_precheck(path, &reason)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_read_gguf_header: %s: %s", path, reason.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_context* tensors = nullptr;
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/&tensors};
  ctx->gguf.reset(gguf_init_from_file(path, params));
  ctx->tensors.reset(tensors);
  if (!ctx->gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  const gguf_context* g = ctx->gguf.get();
  // Every tensor's data must lie inside the file: a cut file is refused here, before a family
  // allocates back-end memory for data that is not there.
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  for (int64_t i = 0; !ec && i < gguf_get_n_tensors(g); ++i) {
    uint64_t end = 0;
    if (__builtin_add_overflow(gguf_get_data_offset(g), gguf_get_tensor_offset(g, i), &end) ||
        __builtin_add_overflow(end, gguf_get_tensor_size(g, i), &end) || end > file_size) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_read_gguf_header: %s: tensor \"%s\" data runs past the end of the file",
                     path, gguf_get_tensor_name(g, i));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  if (transcribe_status st = refuse_non_finite_settings(g, path); st != TRANSCRIBE_OK) return st;
  // Which family loads the file; a file without it cannot be told apart from another format.
  const std::string label = std::string("transcribe_read_gguf_header: ") + path;
  if (require_kv_str(g, "general.architecture", label.c_str(), &ctx->architecture) != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::string variant;
  if (optional_kv_str(g, "stt.variant", label.c_str(), "", &variant) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  ctx->variant = std::move(variant);
  for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
    if (gguf_get_kv_type(g, i) != GGUF_TYPE_STRING) continue;
    const char* value = gguf_get_val_str(g, i);
    ctx->string_kvs.emplace(gguf_get_key(g, i), value != nullptr ? value : "");
  }
  return TRANSCRIBE_OK;
}

extern "C" transcribe_status transcribe_model_load_file(const char* path,
                                                        const transcribe_model_load_params* params,
                                                        transcribe_model** out) {
  ErrorCapture capture;
  transcribe_status st = contain("transcribe_model_load_file", [&]() -> transcribe_status {
    ensure_default_backends();
    keep_large_blocks_mapped();
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr && params->struct_size < kMinModelLoadParams) return TRANSCRIBE_ERR_BAD_STRUCT;
    transcribe_model_load_params p = read_input_record(params, transcribe_model_load_params_init);
    if (static_cast<uint32_t>(p.backend) >= 7) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", p.backend);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (!path_exists(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    uint32_t magic = 0;
    {
      FILE* f = std::fopen(path, "rb");
      if (f == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
      size_t got = std::fread(&magic, 1, sizeof magic, f);
      std::fclose(f);
      if (got != sizeof magic) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    if (magic == kLegacyWhisperMagic) return legacy_whisper_load(path, &p, out);

    transcribe_load_context ctx;
    transcribe_status status = transcribe_read_gguf_header(&ctx, path);
    if (status != TRANSCRIBE_OK) return status;
    const transcribe_arch_ops* ops = transcribe_find_arch(ctx.architecture.c_str());
    if (ops == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (ops->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    status = ops->load(&ctx, &p, out);
    if (status != TRANSCRIBE_OK) return status;
    if (*out == nullptr) return TRANSCRIBE_ERR_BACKEND;  // a loader that claimed success without a model
    (*out)->metadata = std::move(ctx.string_kvs);
    return TRANSCRIBE_OK;
  });
  // A family that failed after creating its model: nothing half-built reaches the caller.
  if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    delete *out;
    *out = nullptr;
  }
  return capture.finish(st);
}
