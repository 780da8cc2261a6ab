/*
 * Supplies tests with a small speech model, its held-out sentences and the means to score it. Clip
 * rows from a table are spoken into WAV files by the audio test helpers, transcribed through the
 * engine's C interface and compared word by word. speak_long_recording joins these steps: it
 * speaks the clips in parallel, strings them together with silence and records which samples and
 * words belong to each sentence.
 */
#include "models/trained_words/trained_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "audio_toolkit/audio/utils/wav_save.h"
#include "engine/include/transcribe.h"

namespace velto::trained_words {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = VELTO_TRAINED_WORDS_DIR;

// An empty field between tabs is kept, but nothing follows a final tab: "a\tb\t" yields two
// fields.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

}  // namespace

fs::path model_file() { return kDir.parent_path() / "trained-words.gguf"; }
static_assert(std::string_view(kModelId) == "trained-words", "the installed file's name is the id");

// Failures of the directory or the copy come back as false through the error code; an earlier copy
// of the model is replaced.
bool install_model(const fs::path& data) {
  std::error_code ec;
  fs::create_directories(data / "models", ec);
  return !ec &&
         fs::copy_file(model_file(), data / "models" / "trained-words.gguf", fs::copy_options::overwrite_existing, ec);
}

std::vector<std::string> vocabulary() {
  std::ifstream in(kDir / "vocabulary.txt");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);)
    if (!w.empty()) words.push_back(w);
  return words;
}

std::vector<HeldOutClip> held_out_clips() {
  std::ifstream in(kDir / "held_out.tsv");
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> head = fields(line);
  std::vector<HeldOutClip> clips;
  while (std::getline(in, line)) {
    const std::vector<std::string> row = fields(line);
    // A row must have as many fields as the header, because values are looked up by column name.
    // The order of the columns is therefore free.
    if (row.size() != head.size()) continue;
    std::map<std::string, std::string> c;
    for (size_t i = 0; i < head.size(); ++i) c[head[i]] = row[i];
    HeldOutClip clip;
    clip.text = c["text"];
    clip.voice.name = c["voice"];
    clip.voice.words_per_minute = std::stoi(c["speed"]);
    clip.voice.pitch = std::stoi(c["pitch"]);
    clip.voice.peak_db = std::stod(c["level_db"]);
    clip.noise = c["noise"];
    clips.push_back(clip);
  }
  return clips;
}

// The index counts all clips in the table, noisy ones included. One that is out of range or names
// a noisy clip fails the test and gives an empty path.
fs::path speak_held_out(const fs::path& dir, const std::string& name, size_t index, int sample_rate, int channels) {
  const std::vector<HeldOutClip> clips = held_out_clips();
  if (index >= clips.size() || clips[index].noise != "none") {
    ADD_FAILURE() << "held-out clip " << index << " is not a clip without noise";
    return {};
  }
  return platform::audio::testing::make_speech_wav(dir, name, clips[index].text, sample_rate, channels, 0.5,
                                                   clips[index].voice);
}

// Loads the model anew on each call. An error is recorded as a test failure and gives an empty
// string, so callers carry on and count the words as missed.
std::string transcribe(const std::vector<float>& samples) {
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(model_file().c_str(), nullptr, &model) != TRANSCRIBE_OK) {
    ADD_FAILURE() << "cannot load " << model_file() << ": " << transcribe_last_error();
    return {};
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* session = nullptr;
  std::string text;
  if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &rp) == TRANSCRIBE_OK) {
      // Copied into `text` before the session is freed below; the session in turn goes before its
      // model.
      text = transcribe_full_text(session);
    } else {
      ADD_FAILURE() << "the run failed: " << transcribe_session_last_error(session);
    }
    transcribe_session_free(session);
  } else {
    ADD_FAILURE() << "no session: " << transcribe_last_error();
  }
  transcribe_model_free(model);
  const auto b = text.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(' ') - b + 1);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Edit distance over words, where a missing, extra or changed word costs 1, kept in a single row.
// Spoken "a b c" against heard "a c" takes the row from 0 1 2 through 1 0 1 and 2 1 1 to 3 2 1, so
// the result is 1.
size_t word_errors(const std::vector<std::string>& spoken, const std::vector<std::string>& heard) {
  std::vector<size_t> d(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) d[j] = j;
  for (size_t i = 1; i <= spoken.size(); ++i) {
    size_t diagonal = d[0];
    d[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j) {
      // Saved before it is overwritten: the next column needs the previous row's value as its
      // diagonal.
      const size_t above = d[j];
      d[j] = std::min({d[j] + 1, d[j - 1] + 1, diagonal + (spoken[i - 1] != heard[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return d[heard.size()];
}

LongRecording speak_long_recording(const fs::path& dir, const std::string& name, double seconds, bool clips_alone,
                                   std::optional<double> peak_db) {
  namespace at = platform::audio::testing;
  const std::vector<HeldOutClip> clips = held_out_clips();
  // Every clip spoken once, on a few threads (espeak-ng and sox are separate processes).
  std::vector<std::vector<float>> spoken(clips.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> speakers;
  for (int t = 0; t < 4; ++t) {
    speakers.emplace_back([&] {
      // fetch_add gives each index to one thread, which alone writes that element of `spoken`. The
      // vector is never resized meanwhile, so no lock is needed.
      for (size_t i; (i = next.fetch_add(1)) < clips.size();) {
        at::Voice voice = clips[i].voice;
        if (peak_db) voice.peak_db = *peak_db;
        const fs::path wav = at::make_speech_wav(dir, name + "-clip-" + std::to_string(i), clips[i].text, 16000, 1, 0.0, voice);
        if (wav.empty()) {
          failed = true;
          continue;
        }
        spoken[i] = at::read_wav(wav).samples;
        std::error_code ec;
        fs::remove(wav, ec);
      }
    });
  }
  // All threads must have ended before `failed` and `spoken` are read.
  for (std::thread& t : speakers) t.join();
  LongRecording out;
  if (failed) {
    ADD_FAILURE() << "espeak-ng or sox could not speak a held-out clip";
    return out;
  }
  std::vector<float> all;
  // Whole clips are added, starting over when the list runs out, until the length is reached, so
  // the recording can be longer than asked.
  for (size_t i = 0; static_cast<double>(all.size()) < seconds * 16000; ++i) {
    const size_t c = i % clips.size();
    // The pause cycles through about 0.9, 1.2, 1.5 and 1.8 seconds, half before the clip and half
    // after. Between the first two clips that makes 0.45 + 0.6 = 1.05 seconds of silence.
    const size_t pause = static_cast<size_t>((0.9 + 0.3 * static_cast<double>(i % 4)) * 16000);
    const size_t from = all.size();
    all.insert(all.end(), pause / 2, 0.0f);
    all.insert(all.end(), spoken[c].begin(), spoken[c].end());
    all.insert(all.end(), pause - pause / 2, 0.0f);
    const std::vector<std::string> words = words_of(clips[c].text);
    if (clips_alone) {
      // The sentence alone, with the silence it has in the recording around it.
      const std::vector<float> alone(all.begin() + static_cast<ptrdiff_t>(from), all.end());
      out.clip_errors += word_errors(words, words_of(transcribe(alone)));
      out.clip_words += words.size();
    }
    out.words.insert(out.words.end(), words.begin(), words.end());
    // The range is half-open and includes the silence on both sides, so each sentence starts where
    // the last one ended.
    out.sentences.emplace_back(from, all.size());
    out.sentence_words.push_back(words);
  }
  out.seconds = static_cast<double>(all.size()) / 16000;
  const fs::path wav = dir / (name + ".wav");
  if (Status st = audio::save_wav_file(wav, all); !st.ok()) {
    ADD_FAILURE() << "cannot write " << wav << ": " << st.error();
    return out;
  }
  // Set only once the file is written; after a failed write the words and ranges are still
  // returned.
  out.wav = wav;
  return out;
}

}  // namespace velto::trained_words
