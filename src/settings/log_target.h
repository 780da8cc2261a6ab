#pragma once
// The settings module's log target.
// One definition for all of the module's sources, included by them only.

namespace velto::settings {

constexpr const char* kTarget = "nodra_app_lib::settings";

}  // namespace velto::settings
