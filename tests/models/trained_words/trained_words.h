#pragma once
// The model the end-to-end tests listen with: tests/models/trained-words.gguf, a small parakeet
// CTC model trained here (train.py) on espeak-ng speech of the words in vocabulary.txt, so a test
// can check the words that land rather than accept any text. Its held-out clips (held_out.tsv)
// are sentences in voices, speeds and pitches the training never heard.

#include <filesystem>
#include <string>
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

}  // namespace velto::trained_words
