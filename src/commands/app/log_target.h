#pragma once
// The application commands' log target.
// One definition for all of the module's sources, included by them only.

namespace velto::commands {

constexpr const char* kTarget = "nodra_app_lib::commands";

}  // namespace velto::commands
