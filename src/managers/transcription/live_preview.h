#pragma once
// The live preview's inlet and messages: the recorder pushes every kept block of 16 kHz samples
// into the LiveAudioSink, which forwards it to the running preview worker; the dictation pipeline
// finalises the preview through the same channel, so every chunk pushed before the finalise
// request is fed first.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/channel.h"
#include "managers/transcription/language.h"

namespace velto::transcription {

struct LiveFallback {};
struct LiveStopped {
  std::string error;
};
struct LiveFinal {
  std::string text;
  LanguageEvidence evidence;
  std::vector<std::string> model_languages;
};
using LiveResult = std::variant<LiveFallback, LiveStopped, LiveFinal>;

// One message of the worker's input channel: a chunk of audio, the finalise request with its
// one-shot reply, or a cancel.
struct LiveInput {
  enum class Kind : uint8_t { Audio, Finalize, Cancel } kind = Kind::Cancel;
  std::vector<float> samples;                                                  // Audio
  std::shared_ptr<Channel<LiveResult>::Sender> reply;       // Finalize

  static LiveInput audio(std::vector<float> s) { return {Kind::Audio, std::move(s), nullptr}; }
  static LiveInput finalize(Channel<LiveResult>::Sender r) {
    return {Kind::Finalize, {}, std::make_shared<Channel<LiveResult>::Sender>(std::move(r))};
  }
  static LiveInput cancel() { return {}; }
};

using LiveSender = Channel<LiveInput>::Sender;
using LiveReceiver = Channel<LiveInput>::Receiver;

class LiveAudioSink {
 public:
  // Any thread (the recorder's). Does nothing while inactive; a gone worker drops the chunk.
  void push(std::span<const float> samples);
  // Deactivates and hands back the current worker's inlet, if any.
  std::optional<LiveSender> close();
  // Deactivates and drops the inlet.
  void disconnect();
  // Installs a fresh inlet (an earlier one is dropped) and activates.
  void connect(LiveSender sender);
  bool active() const { return active_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::optional<LiveSender> sender_;  // guarded by mu_
};

// Receives and discards audio until a Finalize (answered Fallback), a Cancel or disconnection.
void drain_live_input(LiveReceiver& receiver);

}  // namespace velto::transcription
