/*
 * Sends settings calls to the context's own store when one is set and to the process-wide
 * functions otherwise, so callers need not know which store is in use.
 */
#include "managers/audio/audio_context.h"

namespace velto::audio {

settings::AppSettings AudioContext::get_settings() const {
  return settings ? settings->get_settings() : settings::get_settings();
}

Status AudioContext::write_settings(settings::AppSettings s) const {
  return settings ? settings->write_settings(std::move(s)) : settings::write_settings(std::move(s));
}

Result<settings::AppSettings> AudioContext::update_settings(
    const std::function<void(settings::AppSettings&)>& change) const {
  return settings ? settings->update_settings(change) : settings::update_settings(change);
}

}  // namespace velto::audio
