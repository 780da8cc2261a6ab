#pragma once
// The clipboard's log target.
// One definition for all of the module's sources, included by them only.

namespace velto::clipboard {

constexpr const char* kTarget = "nodra_app_lib::clipboard";

}  // namespace velto::clipboard
