#pragma once
// Turns the microphone signal into a 0..1 level for the recording overlay. It tracks the room's
// noise floor (slowly) and the recent speech peak (fast up, slowly down) in dB and places each
// block between the two, the tracked peak at 0.58; the output rises faster than it falls.
// Used only on the recorder worker thread.

#include <cstdint>

namespace velto::audio {

struct MicLevelMeter {
  explicit MicLevelMeter(uint32_t device_rate);
  // A new recording: everything but the block size returns to its initial value.
  void reset();
  // One block's RMS (its standard deviation) → the new level.
  float update(float rms);

  uint64_t block_samples;  // about 1/60 s of device samples
  double sum = 0;          // block accumulation, filled by the capture step
  double sum_sq = 0;
  uint64_t count = 0;
  float block_secs;  // time step of one update
  float elapsed_secs = 0;
  float voiced_secs = 0;  // time more than 12 dB above the floor
  float floor_db = -60;   // within [-80, -42]
  float peak_db = -36;    // within [-45, 0]
  float level = 0;        // within [0, 1]
};

}  // namespace velto::audio
