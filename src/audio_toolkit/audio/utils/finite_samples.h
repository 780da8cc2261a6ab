#pragma once
// NaN and infinite samples (a faulty driver or effect, a bad conversion) heard as silence: left
// in, one spreads through a resampler's block and a model's frames and costs every word of the
// stretch it is in; as silence it costs only its own moment.

#include <cmath>
#include <cstddef>
#include <span>

namespace velto::audio {

// Sets every NaN and infinite sample of `samples` to 0; returns how many there were.
inline size_t silence_non_finite(std::span<float> samples) {
  size_t replaced = 0;
  for (float& x : samples)
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++replaced;
    }
  return replaced;
}

}  // namespace velto::audio
