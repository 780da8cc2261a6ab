#pragma once
// The history's log target, for every source of the module.

namespace velto::history {

inline constexpr const char* kLogTarget = "nodra_app_lib::managers::history";

}  // namespace velto::history
