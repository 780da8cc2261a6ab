#pragma once
// The recorder's log target.
// One definition for all of the module's sources, included by them only.

namespace velto::audio {

constexpr const char* kTarget = "nodra_app_lib::audio_toolkit::audio::recorder";

}  // namespace velto::audio
