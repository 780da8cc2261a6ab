#pragma once
// The AudioHost over PulseAudio (also served by PipeWire's PulseAudio server). Device ids: a
// source's index for inputs, a sink's index with the top bit set for outputs.

#include <memory>
#include <string>

#include "platform/audio/audio_host.h"

namespace velto::platform::audio {

// Connects to the user's sound server; fails with the server's message when none answers.
Result<std::unique_ptr<AudioHost>> connect_pulse_host(const std::string& app_name = "Velto");

}  // namespace velto::platform::audio
