#pragma once
// Durations in log messages, in short human form with a unit: "850µs", "12.5ms", "1.004s".

#include <chrono>
#include <string>

namespace velto::audio {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace velto::audio
