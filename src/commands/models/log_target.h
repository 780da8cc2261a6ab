#pragma once
// The model commands' log target.
// One definition for all of the module's sources, included by them only.

namespace velto::commands {

constexpr const char* kModelsTarget = "nodra_app_lib::commands::models";

}  // namespace velto::commands
