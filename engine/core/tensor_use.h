#pragma once
// Which of a model file's tensors a family's load takes. A file that holds more than its settings
// describe (a layer count one short of the layers it holds, a part its settings leave out) would
// load and answer from part of its network, with wrong words and no error; so a family refuses,
// before it allocates anything for the weights, a file holding a tensor none of its bindings took.

#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <ggml.h>
#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

namespace transcribe {

// The names of the tensors taken on its thread while it is the newest one living there: every
// tensor a weight reader finds by name (get_tensor_checked, WeightBinder::bind, find_weight,
// read_tensor_f32). Each load context holds one. Neither copied nor moved (the thread refers to
// it until it is destroyed).
class TensorUse {
 public:
  TensorUse();
  ~TensorUse();
  TensorUse(const TensorUse&) = delete;
  TensorUse& operator=(const TensorUse&) = delete;

  bool taken(const std::string& name) const { return names_.count(name) != 0; }

 private:
  friend void note_tensor_taken(const char* name);
  std::set<std::string> names_;
};

// Counts `name` as taken by the load running on this thread; nothing outside a load.
void note_tensor_taken(const char* name);

// The tensor `name` of `ctx`, counted as taken; null without a message when there is none (an
// optional weight, or a check of its shape before it is bound).
ggml_tensor* find_weight(ggml_context* ctx, const char* name);

// 0 when `use` took every tensor `gguf` describes but the front end's tables (names beginning
// "frontend.": a file may carry its filterbank, window or stored normalisation for a family whose
// front end computes its own from the settings, or leaves that normalisation off, and they are no
// part of the network) and those whose names begin with one of `optional` (a part the file's own
// settings switch off: a diarizer not embedded, a separate head beside tied embeddings); otherwise
// TRANSCRIBE_ERR_GGUF_LOAD after one error line prefixed with `label` that names the first tensor
// left and, when it is a part `counts` knows, the setting that counts too few of them.
transcribe_status refuse_untaken_tensors(const TensorUse& use, const gguf_context* gguf, const char* label,
                                         std::span<const PartCount> counts,
                                         std::initializer_list<std::string_view> optional = {});
inline transcribe_status refuse_untaken_tensors(const TensorUse& use, const gguf_context* gguf, const char* label,
                                                std::initializer_list<PartCount> counts = {},
                                                std::initializer_list<std::string_view> optional = {}) {
  return refuse_untaken_tensors(use, gguf, label, std::span<const PartCount>(counts.begin(), counts.size()), optional);
}

}  // namespace transcribe
