// The committed trained-words model: the file train.py wrote (its digest), a parakeet CTC model
// with one piece per vocabulary word, that hears held-out sentences word for word.
#include "models/trained_words/trained_words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <gguf.h>

#include "managers/model/download/url_download.h"
#include "platform/audio/speech_fixture.h"
#include "support/temp_dir.h"

namespace velto::trained_words {
namespace {

namespace fs = std::filesystem;

TEST(TrainedWords, TheFileIsTheOneItsDigestNames) {
  std::ifstream in(model_file().string() + ".sha256");
  std::string recorded, name;
  in >> recorded >> name;
  EXPECT_EQ(name, "trained-words.gguf");
  auto digest = models::file_sha256(model_file());
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), recorded) << "trained-words.gguf changed without its digest (train.py writes both)";
  EXPECT_LE(fs::file_size(model_file()), 8u << 20);
}

// The tests read the words of vocabulary.txt: the file must know exactly those, one piece each.
TEST(TrainedWords, ItsPiecesAreTheVocabularyWithTheWordMarkAndTheBlank) {
  gguf_init_params params{.no_alloc = true, .ctx = nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(model_file().c_str(), params), &gguf_free);
  ASSERT_TRUE(g);
  const int64_t key = gguf_find_key(g.get(), "tokenizer.ggml.tokens");
  ASSERT_GE(key, 0);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < gguf_get_arr_n(g.get(), key); ++i) pieces.push_back(gguf_get_arr_str(g.get(), key, i));
  std::vector<std::string> want;
  for (const std::string& w : vocabulary()) want.push_back("\xE2\x96\x81" + w);
  want.push_back("<blank>");
  EXPECT_EQ(pieces, want);
  EXPECT_GE(vocabulary().size(), 40u);
  EXPECT_STREQ(gguf_get_val_str(g.get(), gguf_find_key(g.get(), "stt.parakeet.head_kind")), "ctc");
}

// Held-out clips in voices the training never heard, transcribed in this process: exactly their
// words.
TEST(TrainedWords, HearsHeldOutSentencesWordForWord) {
  testing_support::TempDir dir;
  const auto clips = held_out_clips();
  ASSERT_EQ(clips.size(), 200u);
  int heard = 0;
  for (size_t i = 0; i < clips.size() && heard < 3; ++i) {
    if (clips[i].noise != "none" || clips[i].text.find(' ') == std::string::npos) continue;
    SCOPED_TRACE(clips[i].voice.name + ": " + clips[i].text);
    const fs::path wav = speak_held_out(dir.path(), "clip", i);
    ASSERT_FALSE(wav.empty());
    auto spoken = platform::audio::testing::read_wav(wav);
    EXPECT_EQ(transcribe(spoken.samples), clips[i].text);
    ++heard;
  }
  EXPECT_EQ(heard, 3);
}

// Eight minutes in one run of the engine, past the 5,000 encoder frames the file's positions were
// made for: its encoder's graph grew with the recording past a graph of fixed size, and ggml ended
// the process. It is transcribed (the model, trained on single sentences, hears a long run of them
// less well than each alone, which is why the application cuts it into pieces).
TEST(TrainedWords, EightMinutesInOneRunAreTranscribed) {
  testing_support::TempDir dir;
  const LongRecording rec = speak_long_recording(dir.path(), "long", 480.0, /*clips_alone=*/false);
  ASSERT_FALSE(rec.wav.empty());
  const auto wav = platform::audio::testing::read_wav(rec.wav);
  ASSERT_GT(wav.samples.size(), 5000u * 1280) << "past the file's positions";
  const std::vector<std::string> heard = words_of(transcribe(wav.samples));
  EXPECT_LE(word_errors(rec.words, heard), rec.words.size() / 8)
      << heard.size() << " words heard of " << rec.words.size();
}

}  // namespace
}  // namespace velto::trained_words
