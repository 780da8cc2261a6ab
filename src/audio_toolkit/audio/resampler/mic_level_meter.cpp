/*
 * Each `update` converts a block's RMS to dB, moves the floor, then the peak, then places the
 * block between them and smooths the result into `level`. The order matters, since the peak is
 * bounded by the new floor and the target uses both.
 */
#include "audio_toolkit/audio/resampler/mic_level_meter.h"

#include <algorithm>
#include <cmath>

namespace velto::audio {
namespace {

constexpr float kSilenceRms = 1e-10f;
constexpr float kDbFloor = -100.0f;
constexpr float kWarmupSecs = 0.25f;
constexpr float kVoicedMarginDb = 12.0f;
constexpr float kKnee = 0.58f;

}  // namespace

MicLevelMeter::MicLevelMeter(uint32_t device_rate) {
  uint64_t r = std::max<uint64_t>(device_rate, 1);
  block_samples = std::max<uint64_t>(r / 60, 1);
  block_secs = static_cast<float>(block_samples) / static_cast<float>(r);
}

void MicLevelMeter::reset() {
  sum = 0;
  sum_sq = 0;
  count = 0;
  elapsed_secs = 0;
  voiced_secs = 0;
  floor_db = -60;
  peak_db = -36;
  level = 0;
}

float MicLevelMeter::update(float rms) {
  const float dt = block_secs;
  // The part of a gap still left after one block, so `1 - e(tau)` is the part closed in that time.
  auto e = [dt](float tau) { return std::exp(-dt / tau); };
  float target = 0;
  bool silent = !std::isfinite(rms) || rms <= kSilenceRms;
  elapsed_secs += dt;
  float db = kDbFloor;
  if (!silent) {
    db = std::max(20.0f * std::log10(rms), kDbFloor);
    if (db <= kDbFloor) silent = true;
  }
  if (silent) {
    peak_db = std::min(std::max({peak_db, floor_db + 18.0f, -45.0f}), 0.0f);
    target = 0;
  } else {
    if (elapsed_secs <= kWarmupSecs) {
      // The cap keeps early speech from lifting the floor too far: a first block at -20 dB pulls
      // it from -60 towards -48, to about -57.7.
      floor_db += (1 - e(0.08f)) * (std::min(db, -48.0f) - floor_db);
    } else if (db < floor_db) {
      floor_db += (1 - e(0.3f)) * (db - floor_db);
    } else if (db < floor_db + kVoicedMarginDb) {
      // At most 3 dB per second, and not past the block itself.
      floor_db += std::min(3.0f * dt, db - floor_db);
    }
    floor_db = std::clamp(floor_db, -80.0f, -42.0f);
    if (db > floor_db + kVoicedMarginDb) voiced_secs += dt;
    if (db > peak_db) {
      float tau = voiced_secs < 0.6f ? 0.08f : 0.6f;
      peak_db += (db - peak_db) * (1 - e(tau));
    } else {
      peak_db -= 2.0f * dt;
    }
    peak_db = std::min(std::max({peak_db, floor_db + 18.0f, -45.0f}), 0.0f);
    const float base = floor_db + 6.0f;
    if (db > peak_db) {
      target = kKnee + 0.42f * std::clamp((db - peak_db) / 12.0f, 0.0f, 1.0f);
    } else {
      // The peak is at least 18 dB above the floor, so this range spans 12 dB or more.
      float x = std::clamp((db - base) / std::max(peak_db - base, 1.0f), 0.0f, 1.0f);
      target = kKnee * std::pow(x, 0.8f);
    }
  }
  float tau = target > level ? 0.05f : 0.2f;
  level += (target - level) * (1 - e(tau));
  level = std::clamp(level, 0.0f, 1.0f);
  return level;
}

}  // namespace velto::audio
