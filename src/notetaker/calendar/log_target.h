#pragma once
// The calendar readers' log target.
// One definition for all of the module's sources, included by them only.

namespace velto::calendar {

constexpr const char* kTarget = "nodra_app_lib::notetaker::calendar";

}  // namespace velto::calendar
