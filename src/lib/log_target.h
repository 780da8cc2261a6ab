#pragma once
// The desktop application's log target.
// One definition for the desktop shell's sources, included by them only.

namespace velto::desktop {

constexpr const char* kTarget = "nodra_app_lib";

}  // namespace velto::desktop
