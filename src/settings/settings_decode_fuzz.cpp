// Any stored value: decoding never crashes, a decoded record survives both JSON forms unchanged,
// and salvage always yields a record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/codec.h"
#include "settings/salvage.h"

using namespace velto::settings;

// A broken expectation ends in `abort`, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions off, malformed input yields a discarded value instead of a throw.
  auto value = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto decoded = decode_settings(value);
  if (decoded) {
    const AppSettings& s = *decoded;
    (void)settings_debug_string(s);
    // JSON has no NaN or infinity and the library writes them as null, so such a record could not
    // compare equal after a round trip.
    bool finite = std::isfinite(s.audio_feedback_volume) && std::isfinite(s.overlay_offset) &&
                  std::isfinite(s.word_correction_threshold);
    if (finite) {
      auto again = decode_settings(nlohmann::json::parse(serialize_settings(s)));
      if (!again || !(*again == s)) std::abort();
      // The value form blanks key texts but keeps their ids, so the expected record is cleared the
      // same way.
      AppSettings no_keys = s;
      for (auto& [id, key] : no_keys.post_process_api_keys) key.clear();
      auto from_value = decode_settings(settings_to_json_value(s));
      if (!from_value || !(*from_value == no_keys)) std::abort();
    }
  } else if (value.is_object()) {
    (void)salvage_settings(value);
  }
  return 0;
}
