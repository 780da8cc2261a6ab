/*
 * Picks the largest unit that fits the magnitude, trims the number to at most three decimals and
 * puts the sign back in front.
 */
#include "audio_toolkit/audio/utils/duration_text.h"

#include <fmt/format.h>

namespace velto::audio {

std::string duration_text(std::chrono::nanoseconds d) {
  long long ns = d.count();
  const char* sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  double value;
  const char* unit;
  if (ns >= 1'000'000'000) {
    value = ns / 1e9;
    unit = "s";
  } else if (ns >= 1'000'000) {
    value = ns / 1e6;
    unit = "ms";
  } else if (ns >= 1'000) {
    value = ns / 1e3;
    unit = "µs";
  } else {
    return fmt::format("{}{}ns", sign, ns);
  }
  // 3 ms goes from "3.000" over "3." to "3"; the point stops the loop, so "100.000" keeps its
  // whole part.
  std::string text = fmt::format("{:.3f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return sign + text + unit;
}

}  // namespace velto::audio
