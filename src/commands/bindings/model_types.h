#pragma once
// The model records on the command boundary: ModelInfo with its source and engine type, the
// load status, and the accelerator choices.

#include <optional>
#include <string>

#include "commands/wire.h"
#include "managers/model/model_info.h"
#include "managers/transcription/transcription_manager.h"

namespace velto::commands {

// The result of get_model_load_status.
struct ModelLoadStatus {
  bool is_loaded = false;
  std::optional<std::string> current_model;
};

// Twenty keys, the source externally tagged ("Local", or {"Url": {...}}, {"HuggingFace": {...}}).
template <>
struct Wire<models::ModelInfo> {
  static ojson encode(const models::ModelInfo& info) { return models::to_json(info); }
  static TypeExpr describe(TypeRegistry& reg);
};

#define VELTO_RESULT_WIRE(T)                    \
  template <>                                   \
  struct Wire<T> {                              \
    static ojson encode(const T& value);        \
    static TypeExpr describe(TypeRegistry& reg); \
  };
VELTO_RESULT_WIRE(ModelLoadStatus)
VELTO_RESULT_WIRE(transcription::GpuDeviceOption)
VELTO_RESULT_WIRE(transcription::AvailableAccelerators)
#undef VELTO_RESULT_WIRE

}  // namespace velto::commands
