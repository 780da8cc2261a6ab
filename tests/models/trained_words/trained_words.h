#pragma once
// The model the end-to-end tests listen with: tests/models/trained-words.gguf, a small parakeet
// CTC model trained here (train.py) on espeak-ng speech of the words in vocabulary.txt, so a test
// can check the words that land rather than accept any text. Its held-out clips (held_out.tsv)
// are sentences in voices, speeds and pitches the training never heard.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/speech_fixture.h"

namespace velto::trained_words {

// Its id in a data folder's models (the file "trained-words.gguf" there).
inline constexpr char kModelId[] = "trained-words";

// The committed model file.
std::filesystem::path model_file();

// Copies the model into `data`/models as kModelId; false when it cannot.
bool install_model(const std::filesystem::path& data);

// The vocabulary's words, in class order.
std::vector<std::string> vocabulary();

struct HeldOutClip {
  std::string text;  // the words spoken, one space apart
  platform::audio::testing::Voice voice;
  std::string noise;  // "none", "white" or "pink"; tests speak only the clips without
};

// Every clip of held_out.tsv, in its order.
std::vector<HeldOutClip> held_out_clips();

// Clip `index` of held_out.tsv, which must be one without noise, spoken into `dir`/<name>.wav at
// `sample_rate` and `channels` with half a second of silence around it; empty on failure.
std::filesystem::path speak_held_out(const std::filesystem::path& dir, const std::string& name, size_t index,
                                     int sample_rate = 16000, int channels = 1);

// The text the engine makes of 16 kHz mono `samples` with the model, in this process: its words
// without the spaces at either end ("" when a step fails, with the failure recorded).
std::string transcribe(const std::vector<float>& samples);

// The words of a text, split at spaces.
std::vector<std::string> words_of(const std::string& text);

// Words to change, add or remove to turn `heard` into `spoken` (their Levenshtein distance).
size_t word_errors(const std::vector<std::string>& spoken, const std::vector<std::string>& heard);

// A long recording of the held-out sentences, each in its own voice, speed, pitch and level
// (without its noise), one after another with pauses of 0.9 to 1.8 s, going round them again until
// it lasts `seconds`.
struct LongRecording {
  std::filesystem::path wav;  // 16 kHz mono 16-bit
  double seconds = 0;
  std::vector<std::string> words;  // spoken, in order
  // Each sentence's samples [first, second) with the pauses either side of it, and its words.
  std::vector<std::pair<size_t, size_t>> sentences;
  std::vector<std::vector<std::string>> sentence_words;
  // The same sentences each transcribed alone in this process, with the silence around them: the
  // model's own error rate on them.
  size_t clip_errors = 0;
  size_t clip_words = 0;
};

// Speaks it into `dir`/<name>.wav; an empty `wav` on failure (recorded). Without `clips_alone`
// the clips are not transcribed (clip_errors and clip_words stay 0). With `peak_db`, every
// sentence peaks at that level (dB below full scale) instead of its own, as a quiet microphone
// hears them.
LongRecording speak_long_recording(const std::filesystem::path& dir, const std::string& name, double seconds,
                                   bool clips_alone = true, std::optional<double> peak_db = std::nullopt);

}  // namespace velto::trained_words
