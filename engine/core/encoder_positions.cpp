/*
 * Turns an encoder's position count into the milliseconds of audio it spans, and logs a warning
 * when a run has more encoder frames than positions.
 */
#include "engine/core/encoder_positions.h"

#include "engine/core/log.h"

namespace transcribe {

int64_t positions_audio_ms(int64_t positions, int64_t subsampling, int64_t hop_length, int64_t sample_rate) {
  if (positions <= 0 || subsampling <= 0 || hop_length <= 0 || sample_rate <= 0) return 0;
  // Dividing last loses a fraction only once: 7 * 4 * 101 * 1000 / 16000 is 176.75 and gives 176.
  return positions * subsampling * hop_length * 1000 / sample_rate;
}

void warn_past_positions(const char* label, int32_t frames, int32_t positions, double audio_s, int64_t max_audio_ms) {
  // A run that fills the positions exactly is silent: 50 frames of 50 pass, 51 warn.
  if (positions < 1 || frames <= positions) return;
  transcribe_log(TRANSCRIBE_LOG_WARN,
                 "%s: audio is %.1f s (%d encoder frames), beyond the %d frames (~%.0f s) this model's positions "
                 "were made for; transcription may be degraded. Split long audio into shorter segments. See "
                 "transcribe_capabilities.max_audio_ms.",
                 label, audio_s, frames, positions, static_cast<double>(max_audio_ms) / 1000.0);
}

}  // namespace transcribe
