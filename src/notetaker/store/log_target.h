#pragma once
// The notes database's log target.
// One definition for all of the module's sources, included by them only.

namespace velto::notes {

constexpr const char* kLog = "nodra_app_lib::notetaker::store";

}  // namespace velto::notes
