// Legacy whisper files: the ids, languages and suppression lists their header implies, the
// tensors they must hold, and runs that transcribe as the same weights in a GGUF file do.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/whisper/legacy.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/names.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::whisper;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LegacyEdits;
using velto::engine_testing::LogCapture;
using velto::engine_testing::WhisperSpec;

// Builds a GGUF file and a legacy file in a temporary directory and checks what loading and
// running the legacy one yields. Tests call write_pair first, then load_bin or a run on either
// path. Both paths are fixed, so a later write_pair replaces the earlier pair, which the
// table-driven tests rely on. The captured log serves as failure output and, for refused files, as
// the thing checked.
class WhisperLegacyTest : public ::testing::Test {
 protected:
  // A GGUF file of `spec` and the same weights as a legacy file; the legacy file's filters are
  // those the GGUF model computes, so both front ends agree.
  void write_pair(const WhisperSpec& spec, const LegacyEdits& edits = {}, GgufBuilder* builder = nullptr) {
    GgufBuilder own;
    // A builder passed in must already be filled; spec then only sizes the filter table below, so
    // it has to describe the same model.
    GgufBuilder& b = builder != nullptr ? *builder : own;
    if (builder == nullptr) velto::engine_testing::fill_whisper_model(b, spec);
    ASSERT_TRUE(b.write(gguf_path()));
    // 201 frequency bins for each mel band, 16080 values for 80 bands. The flat 0.01 remains only
    // if the GGUF file does not load.
    std::vector<float> filters(static_cast<size_t>(spec.n_mels) * 201, 0.01f);
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(gguf_path().c_str(), nullptr, &raw) == TRANSCRIBE_OK) {
      // Owns the model for this block only, so the filters go to the outer vector before it is
      // released.
      transcribe_model_ptr model(raw);
      filters = static_cast<const WhisperModel*>(raw)->mel->mel_filters();
    }
    // Takes the GGUF file as its source, so that file must be written first. The edits are passed
    // to this writer alone.
    ASSERT_TRUE(velto::engine_testing::write_legacy_whisper_file(gguf_path(), bin_path(), filters, edits));
  }
  std::string gguf_path() const { return (dir_.path() / "model.gguf").string(); }
  std::string bin_path() const { return (dir_.path() / "model.bin").string(); }
  // The loader's result moves into out, releasing any model out held before.
  transcribe_status load_bin(transcribe_model_ptr* out) {
    transcribe_model* raw = nullptr;
    const transcribe_status st = transcribe_model_load_file(bin_path().c_str(), nullptr, &raw);
    out->reset(raw);
    return st;
  }

  velto::testing_support::TempDir dir_;
  LogCapture log_;
};

// The header's vocabulary size decides the kind of file and with it every special id.
TEST_F(WhisperLegacyTest, HeadersGiveTheIdsLanguagesAndSuppressionOfTheirKind) {
  // An id of -1 means the kind has no such token. The suppressed counts are split because the last
  // six entries are special tokens.
  struct Case {
    int32_t n_vocab;
    const char* variant;
    bool multilingual;
    size_t languages;
    int32_t eot, sot, translate, transcribe, startofprev, no_timestamps, first_language;
    size_t suppressed;
  } cases[] = {
      {51864, "whisper.en", false, 1, 50256, 50257, -1, -1, 50360, 50362, -1, 84 + 6},
      {51865, "whisper", true, 99, 50257, 50258, 50358, 50359, 50361, 50363, 50259, 82 + 6},
      {51866, "whisper", true, 100, 50257, 50258, 50359, 50360, 50362, 50364, 50259, 82 + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_vocab);
    write_pair(velto::engine_testing::legacy_compatible_spec(c.n_vocab), {.english_only = !c.multilingual});
    transcribe_model_ptr model;
    ASSERT_EQ(load_bin(&model), TRANSCRIBE_OK) << log_.dump();
    const auto& m = static_cast<const WhisperModel&>(*model);
    const WhisperHParams& hp = m.hparams;
    EXPECT_EQ(m.variant, c.variant);
    EXPECT_EQ(m.capabilities.supports_language_detect, c.multilingual);
    EXPECT_EQ(m.capabilities.supports_translate, c.multilingual);
    EXPECT_EQ(m.language_codes.size(), c.languages);
    EXPECT_EQ(m.language_codes.front(), "en");
    EXPECT_EQ(m.eot_id, c.eot);
    EXPECT_EQ(hp.decoder_start_token_id, c.sot);
    EXPECT_EQ(hp.translate_token_id, c.translate);
    EXPECT_EQ(hp.transcribe_token_id, c.transcribe);
    EXPECT_EQ(m.startofprev_id, c.startofprev);
    EXPECT_EQ(hp.no_timestamps_token_id, c.no_timestamps);
    // English-only files have no language tokens; the empty list is mapped to the table's -1.
    EXPECT_EQ(m.language_token_ids.empty() ? -1 : m.language_token_ids.front(), c.first_language);
    if (c.multilingual) {
      // Language ids are contiguous: 99 languages end at 50259 + 99 - 1 = 50357, just below
      // translate at 50358. The hundredth language moves translate and the ids after it up by one.
      EXPECT_EQ(m.language_token_ids.back(), 50259 + static_cast<int32_t>(c.languages) - 1);
      EXPECT_EQ(m.vocab.piece_to_id("<|" + m.language_codes.back() + "|>"), m.language_token_ids.back());
    }
    // Must stop the test on a mismatch, since the next line indexes by this count. With 88 entries
    // the special tokens start at index 82.
    ASSERT_EQ(hp.suppress_tokens.size(), c.suppressed);
    EXPECT_EQ(hp.suppress_tokens[c.suppressed - 6], c.sot);
    EXPECT_EQ(hp.suppress_tokens.back(), c.no_timestamps - 1) << "<|nospeech|>";
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, c.eot}));
    EXPECT_EQ(m.vocab.piece_to_id("<|0.00|>"), c.no_timestamps + 1);
    // Timestamps step by 0.02 s, so 30 s lies 1500 ids after <|0.00|>. For 51865 entries that is
    // 50363 + 1501 = 51864, the last id of the vocabulary.
    EXPECT_EQ(m.vocab.piece_to_id("<|30.00|>"), c.no_timestamps + 1501);
    EXPECT_EQ(m.vocab.piece_to_id("<|notimestamps|>"), c.no_timestamps);
  }
  // The name follows from layer counts, mel bands and the multilingual flag: 32 and 4 layers give
  // turbo even with 80 bands.
  EXPECT_EQ(legacy_variant(32, 4, 80, true), "whisper-large-v3-turbo");
  EXPECT_EQ(legacy_variant(32, 32, 128, true), "whisper-large-v3");
  EXPECT_EQ(legacy_variant(32, 32, 80, false), "whisper-large.en");
  EXPECT_EQ(legacy_variant(6, 6, 80, true), "whisper-base");
}

TEST_F(WhisperLegacyTest, FilesMissingOrAddingTensorsAreRefused) {
  struct Case {
    const char* name;
    LegacyEdits edits;
    transcribe_status status;
    std::string message;
  } cases[] = {
      {"a missing key projection",
       {.drop_tensor = "decoder.blocks.0.cross_attn.key.weight"},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: missing tensor \"decoder.blocks.0.cross_attn.key.weight\" (canonical "
       "\"dec.blocks.0.cross_attn.k.weight\") — .bin is incomplete or not a whisper model"},
      {"a tensor no table names",
       {.extra_tensor = "decoder.alignment_heads"},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: unconsumed .bin tensor \"decoder.alignment_heads\" — this loader does not yet support it"},
      {"a filter table of another transform",
       {.filter_n_fft = 200},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_fft=200 is not 201"},
      // A NaN weight would make every frame's features NaN, and the transcript of them garbage.
      {"a NaN among the mel filters",
       {.nan_filter = true},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper: MelFrontend: the mel filterbank holds a value that is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_pair(velto::engine_testing::legacy_compatible_spec(), c.edits);
    // write_pair loads the GGUF model itself; clearing here leaves only what the legacy load logs,
    // and no message of an earlier case can satisfy the check.
    log_.clear();
    transcribe_model_ptr model;
    EXPECT_EQ(load_bin(&model), c.status);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log_.contains(c.message)) << log_.dump();
  }
}

// The same weights in both formats transcribe a 30 s window to the same tokens.
TEST_F(WhisperLegacyTest, LegacyFilesTranscribeAsTheirGgufTwin) {
  const WhisperSpec spec = velto::engine_testing::legacy_compatible_spec();
  // Outlives the block below, so the second write_pair keeps the same weights and only gains the
  // two suppression lists.
  GgufBuilder b;
  velto::engine_testing::fill_whisper_model(b, spec);
  {
    // The GGUF twin suppresses what the legacy header implies.
    write_pair(spec);
    transcribe_model_ptr legacy;
    ASSERT_EQ(load_bin(&legacy), TRANSCRIBE_OK) << log_.dump();
    const WhisperHParams& hp = static_cast<const WhisperModel&>(*legacy).hparams;
    b.set_i32_array(names::kSuppressTokens, hp.suppress_tokens);
    b.set_i32_array(names::kBeginSuppressTokens, hp.begin_suppress_tokens);
    write_pair(spec, {}, &b);
  }
  std::vector<float> audio(24000);
  // A rising tone: the phase step grows from 0.07 to about 0.166 radians a sample, roughly 180 to
  // 420 Hz at 16 kHz. The 24000 samples last 1.5 s.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.07f * i + 2e-6f * i * i);
  // Uses EXPECT throughout, because ASSERT returns without a value and this lambda returns a
  // string.
  auto transcribe = [&](const std::string& path) {
    velto::engine_testing::LoadedModel l;
    EXPECT_EQ(velto::engine_testing::load_with_session(path, &l, {.n_threads = 1}), TRANSCRIBE_OK) << log_.dump();
    transcribe_session* session = l.session.get();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // With no fallback step the window gets a single attempt at temperature 0, the value init
    // left.
    ext.temperature_inc = 0.0f;
    // No average lies below minus infinity, so a poor score cannot trip this threshold.
    ext.logprob_thold = -INFINITY;
    // The params hold only a pointer, so ext must stay alive until transcribe_run returns.
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK)
        << log_.dump();
    // Joined into an owned string before l, and the session with it, is destroyed. The language is
    // included so that a differing detection fails the comparison too.
    return std::string(transcribe_raw_text(session)) + " / " + transcribe_detected_language(session);
  };
  const std::string from_gguf = transcribe(gguf_path());
  // Guards against two empty transcripts passing as equal. The separator and a two-letter language
  // take 5 characters, so the text itself needs at least 16.
  EXPECT_GT(from_gguf.size(), 20u) << from_gguf;
  EXPECT_EQ(transcribe(bin_path()), from_gguf);
}

}  // namespace
