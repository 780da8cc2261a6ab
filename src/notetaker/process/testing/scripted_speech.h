#pragma once
// Doubles for the meeting work's tests: a scripted speech manager, tone tracks and a bounded
// wait for what other threads do.

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notetaker/core/meeting_wav.h"
#include "notetaker/process/meeting_speech.h"
#include "notetaker/store/notes_types.h"
#include "support/eventually.h"

namespace velto::notetaker::testing {

using testing_support::eventually;

// Transcript lines as one comparable text: "speaker@start-end " for each line.
inline std::string text_of(const std::vector<notes::TranscriptSegment>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.speaker + "@" + std::to_string(l.start_ms) + "-" + std::to_string(l.end_ms) + " ";
  return out;
}

// A speech manager that answers " line <n> (<samples>) " for the n-th call (with `checksum`,
// " line <n> (<samples>:<FNV-1a of their bytes>) "; or the scripted answers), fails the calls it
// is told to, and records every load. Fields guarded by mu_.
class ScriptedSpeech final : public MeetingSpeech {
 public:
  Result<std::string> choose_model(MeetingLanguage) override {
    std::lock_guard lock(mu_);
    return choice;
  }
  std::optional<std::string> loaded_model() override {
    std::lock_guard lock(mu_);
    ++loaded_queries;
    return loaded;
  }
  Status load_model(const std::string& id) override {
    if (on_load) on_load(id);
    std::lock_guard lock(mu_);
    loads.push_back(id);
    if (id == failing_load) return make_error("Model not downloaded");
    loaded = id;
    return {};
  }
  Result<std::string> transcribe(std::vector<float> samples) override {
    if (before_transcribe) before_transcribe();
    std::lock_guard lock(mu_);
    const int n = ++calls;
    transcribed_with.push_back(loaded.value_or("(none)"));
    if (failing_calls.count(n)) return make_error("decoder exploded");
    if (!answers.empty()) return answers[static_cast<size_t>(n - 1) % answers.size()];
    std::string heard = std::to_string(samples.size());
    if (checksum) {
      uint32_t hash = 2166136261u;  // FNV-1a over the samples' bytes
      for (const float x : samples) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&x);
        for (size_t i = 0; i < sizeof x; ++i) hash = (hash ^ bytes[i]) * 16777619u;
      }
      heard += ":" + std::to_string(hash);
    }
    return " line " + std::to_string(n) + " (" + heard + ") ";
  }
  std::vector<std::string> load_list() {
    std::lock_guard lock(mu_);
    return loads;
  }
  std::optional<std::string> current() {
    std::lock_guard lock(mu_);
    return loaded;
  }

  std::mutex mu_;
  Result<std::string> choice = std::string("meeting-model");  // guarded by mu_
  std::optional<std::string> loaded = std::string("dictation-model");
  std::string failing_load;
  std::set<int> failing_calls;
  std::vector<std::string> answers;  // by call, when set
  bool checksum = false;
  std::vector<std::string> loads;
  std::vector<std::string> transcribed_with;
  int calls = 0;
  int loaded_queries = 0;
  std::function<void()> before_transcribe;              // runs without the lock
  std::function<void(const std::string&)> on_load;      // runs without the lock
};

// 16 kHz silence with a 440 Hz tone over each [from, to) second range.
inline std::vector<float> tone_samples(double seconds, const std::vector<std::pair<double, double>>& tones) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000), 0.0f);
  for (auto [from, to] : tones)
    for (size_t i = static_cast<size_t>(from * 16000); i < static_cast<size_t>(to * 16000); ++i)
      samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
  return samples;
}

// tone_samples written as a WAV track (tones over whole 30 ms frames give exact regions).
inline void write_track(const std::filesystem::path& path, double seconds, const std::vector<std::pair<double, double>>& tones) {
  std::filesystem::create_directories(path.parent_path());
  const std::vector<float> samples = tone_samples(seconds, tones);
  auto file = WavTrackFile::create(path, 16000);
  if (!file.ok()) return;
  (void)file.value()->append(samples);
  (void)file.value()->finalize();
}

}  // namespace velto::notetaker::testing
