// Every family's loader against damaged copies of its own valid test file: each is refused at load
// with a message naming what is wrong, never handed to a graph that would die of it.
#include "engine/testing/hostile_files.h"

#include <gtest/gtest.h>

#include "engine/models/canary/canary_test_model.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/case_names.h"

namespace velto::engine_testing {

struct HostileFamily {
  const char* what;
  FillModel fill;
  HostileSweep sweep;
};

const std::vector<HostileFamily>& hostile_families() {
  // What every tokenizer reads: its ids are looked up in its own pieces.
  const std::vector<std::string> tokenizer_ids{"tokenizer.ggml.eos_token_id", "tokenizer.ggml.unknown_token_id",
                                               "tokenizer.ggml.bos_token_id"};
  const std::set<std::string> gigaam_unused{"stt.frontend.pre_emphasis", "stt.frontend.f_max", "stt.frontend.f_min",
                                            "stt.gigaam.encoder.pos_emb_max_len"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  static const std::vector<HostileFamily> families{
      {"canary",
       [](GgufBuilder& b) { fill_canary_model(b, {}); },
       {.zero_allowed = {"stt.canary.encoder.pos_emb_max_len"},
        .id_keys = with(
            tokenizer_ids,
            {"stt.canary.special.startoftranscript_id", "stt.canary.special.endoftext_id", "stt.canary.special.pad_id",
             "stt.canary.special.startofcontext_id", "stt.canary.special.pnc_id", "stt.canary.special.nopnc_id",
             "stt.canary.special.noitn_id", "stt.canary.special.notimestamp_id", "stt.canary.special.nodiarize_id",
             "stt.canary.special.transcribe_id", "stt.canary.special.translate_id", "stt.canary.special.lang.en_id",
             "stt.canary.special.lang.de_id", "stt.canary.special.lang.fr_id"}),
        .vocab_names = "tokenizer vocab"}},
      {"canary_qwen",
       [](GgufBuilder& b) { fill_canary_qwen_model(b, {}); },
       // A projection width of another type means the decoder's own; only 0 would be refused.
       // The encoder may have no blocks.
       {.zero_allowed = {"stt.canary_qwen.encoder.n_layers", "stt.canary_qwen.encoder.pos_emb_max_len"},
        .id_keys = with(tokenizer_ids, {"stt.canary_qwen.perception.audio_locator_id"}),
        .untouched = {"stt.canary_qwen.perception.output_dim"}}},
      {"cohere",
       [](GgufBuilder& b) { fill_cohere_model(b, {}); },
       {.zero_allowed = {"stt.cohere.encoder.pos_emb_max_len"},
        .id_keys = with(tokenizer_ids, {"stt.cohere.decoder_start_token_id"})}},
      {"funasr_nano",
       [](GgufBuilder& b) { fill_funasr_nano_model(b, {}); },
       // The memory block's shift is read and not taken (its padding is symmetric).
       {.zero_allowed = {"stt.funasr_nano.encoder.tp_blocks", "stt.funasr_nano.encoder.sanm_shift",
                         "stt.funasr_nano.adaptor.n_blocks"},
        .id_keys = tokenizer_ids,
        .unbounded = {"stt.funasr_nano.encoder.sanm_shift"}}},
      // The front end takes the file's window and filterbank and no pre-emphasis, and the rotary
      // encoder has no position table: those settings are read without effect.
      {"gigaam_ctc",
       [](GgufBuilder& b) { fill_gigaam_model(b, {.head = "ctc"}); },
       {.zero_allowed = {"stt.gigaam.encoder.pos_emb_max_len"}, .id_keys = tokenizer_ids, .unbounded = gigaam_unused}},
      {"gigaam_rnnt",
       [](GgufBuilder& b) { fill_gigaam_model(b, {.head = "rnnt"}); },
       {.zero_allowed = {"stt.gigaam.encoder.pos_emb_max_len"}, .id_keys = tokenizer_ids, .unbounded = gigaam_unused}},
      {"granite",
       [](GgufBuilder& b) { fill_granite_model(b, {}); },
       {.id_keys = with(tokenizer_ids, {"stt.granite.audio_token_id"}), .vocab_names = "tokenizer"}},
      {"granite5_ctc",
       [](GgufBuilder& b) { fill_granite5_ctc_model(b, {}); },
       {.zero_allowed = {"stt.granite5_ctc.encoder.self_cond_layer"},
        .id_keys = with(tokenizer_ids, {"stt.granite5_ctc.blank_id"})}},
      {"granite_nar",
       [](GgufBuilder& b) { fill_granite_nar_model(b, {}); },
       // Without the BPE head (0 classes) the file loads and transcribes nothing; the text model's
       // own ids give way to the tokenizer's; the other zeros are read without effect.
       {.zero_allowed = {"stt.granite_nar.encoder.bpe_output_dim", "stt.granite_nar.encoder.self_cond_layer",
                         "stt.granite_nar.projector.n_layers", "stt.granite_nar.text.bos_id",
                         "stt.granite_nar.text.eos_id", "stt.granite_nar.text.pad_id"},
        .id_keys = with(tokenizer_ids, {"stt.granite_nar.encoder.bpe_blank_id"}),
        .vocab_names = "tokenizer vocab",
        .unbounded = {"stt.granite_nar.encoder.self_cond_layer", "stt.granite_nar.text.bos_id",
                      "stt.granite_nar.text.eos_id", "stt.granite_nar.text.pad_id"}}},
      {"medasr",
       [](GgufBuilder& b) { fill_medasr_model(b, {}); },
       // The file's own filterbank replaces the band the two edges would give.
       {.id_keys = with(tokenizer_ids, {"stt.medasr.ctc.blank_id"}),
        .unbounded = {"stt.frontend.mel_lower_hz", "stt.frontend.mel_upper_hz"}}},
      {"moonshine",
       [](GgufBuilder& b) { fill_moonshine_model(b, {}); },
       {.id_keys = with(tokenizer_ids, {"stt.moonshine.bos_token_id", "stt.moonshine.eos_token_id",
                                        "stt.moonshine.pad_token_id", "stt.moonshine.decoder_start_token_id"})}},
      {"moonshine_streaming",
       [](GgufBuilder& b) { fill_moonshine_streaming_model(b, {}); },
       {.id_keys = with(tokenizer_ids,
                        {"stt.moonshine_streaming.bos_token_id", "stt.moonshine_streaming.eos_token_id",
                         "stt.moonshine_streaming.pad_token_id", "stt.moonshine_streaming.decoder_start_token_id"})}},
      {"moss",
       [](GgufBuilder& b) { fill_moss_model(b, {}); },
       // No time markers at 0 seconds, nor at a period longer than the clip; chunks of 0 samples
       // are 30 s ones (which a short position table refuses at the run, since only the real
       // audio's frames need positions).
       {.zero_allowed = {"stt.moss.time_marker_every_seconds", "stt.frontend.n_samples"},
        .id_keys = with(tokenizer_ids, {"stt.moss.audio_token_id"}),
        .id_array_keys = {"stt.moss.prompt_prefix_tokens", "stt.moss.prompt_suffix_tokens", "stt.moss.digit_tokens",
                          "stt.moss.prompt_instruction_head_tokens", "stt.moss.prompt_instruction_tail_tokens"},
        .vocab_names = "vocab",
        .unbounded = {"stt.moss.time_marker_every_seconds"}}},
      {"parakeet_tdt",
       [](GgufBuilder& b) { fill_parakeet_model(b, {.head = "tdt"}); },
       {.zero_allowed = {"stt.parakeet.encoder.pos_emb_max_len"}, .id_keys = tokenizer_ids}},
      {"parakeet_rnnt",
       [](GgufBuilder& b) { fill_parakeet_model(b, {.head = "rnnt"}); },
       {.zero_allowed = {"stt.parakeet.encoder.pos_emb_max_len", "stt.parakeet.joint.num_extra_outputs"},
        .id_keys = tokenizer_ids}},
      {"parakeet_ctc",
       [](GgufBuilder& b) { fill_parakeet_model(b, {.head = "ctc"}); },
       {.zero_allowed = {"stt.parakeet.encoder.pos_emb_max_len"}, .id_keys = tokenizer_ids}},
      {"qwen3_asr",
       [](GgufBuilder& b) { fill_qwen3_asr_model(b, {}); },
       // A rotary section may be empty as long as the three fill half a head.
       {.zero_allowed = {"stt.qwen3_asr.decoder.rope_mrope_section_t", "stt.qwen3_asr.decoder.rope_mrope_section_h",
                         "stt.qwen3_asr.decoder.rope_mrope_section_w"},
        .id_keys = with(tokenizer_ids, {"stt.qwen3_asr.audio_token_id", "stt.qwen3_asr.audio_start_token_id",
                                        "stt.qwen3_asr.audio_end_token_id"})}},
      {"sensevoice",
       [](GgufBuilder& b) { fill_sensevoice_model(b, {}); },
       // The special ids are rows of the 16-row prefix embedding, 0 among them. The memory block's
       // shift is read and not taken (its padding is symmetric).
       {.zero_allowed = {"stt.sensevoice.encoder.tp_blocks", "stt.sensevoice.encoder.sanm_shift"},
        .id_keys = with(
            tokenizer_ids,
            {"stt.sensevoice.special.lang_auto", "stt.sensevoice.special.lang_zh", "stt.sensevoice.special.lang_en",
             "stt.sensevoice.special.lang_yue", "stt.sensevoice.special.lang_ja", "stt.sensevoice.special.lang_ko",
             "stt.sensevoice.special.lang_nospeech", "stt.sensevoice.special.withitn", "stt.sensevoice.special.woitn"}),
        .id_rows = 16,
        .unbounded = {"stt.sensevoice.encoder.sanm_shift"}}},
      {"sortformer",
       [](GgufBuilder& b) { fill_sortformer_model(b, {}); },
       {.zero_allowed = {"stt.sortformer.encoder.pos_emb_max_len"}}},
      {"voxtral",
       [](GgufBuilder& b) { fill_voxtral_model(b, {}); },
       // A window of 0 samples or frames is derived from the chunk length and the hop.
       {.zero_allowed = {"stt.frontend.n_samples", "stt.frontend.nb_max_frames"},
        .id_keys = with(tokenizer_ids, {"stt.voxtral.audio_token_id"}),
        .vocab_names = "vocab"}},
      {"voxtral_realtime",
       [](GgufBuilder& b) { fill_voxtral_realtime_model(b, {}); },
       {.zero_allowed = {"stt.voxtral_realtime.time.default_num_delay_tokens"},
        .id_keys = with(tokenizer_ids, {"stt.voxtral_realtime.streaming_pad_token_id"}),
        .vocab_names = "vocab"}},
      {"whisper",
       [](GgufBuilder& b) { fill_whisper_model(b, {}); },
       // The chunk length in seconds is descriptive; a window of 0 samples or frames is the 30 s
       // default.
       {.zero_allowed = {"stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames"},
        .id_keys = with(tokenizer_ids, {"stt.whisper.decoder_start_token_id", "stt.whisper.no_timestamps_token_id",
                                        "stt.whisper.sot_token_id", "stt.whisper.transcribe_token_id",
                                        "stt.whisper.translate_token_id", "stt.whisper.prev_sot_token_id"}),
        .unbounded = {"stt.frontend.chunk_length"}}},
  };
  return families;
}

// A failure names the family, not the record's bytes.
void PrintTo(const HostileFamily& family, std::ostream* os) { *os << family.what; }

namespace {

class HostileFiles : public ::testing::TestWithParam<HostileFamily> {};

TEST_P(HostileFiles, AreRefusedAtLoad) {
  const HostileFamily& family = GetParam();
  const auto files = hostile_files(family.fill, family.sweep);
  ASSERT_FALSE(files.empty());
  expect_hostile_refusals(family.fill, files);
}

// A layer or block count at 2^24 − 1 passes every setting's bound, and a loader that sized its
// per-layer tables by it first took gigabytes (a parakeet file 5.4 GB) and seconds before its
// binding found the file's fifth layer missing. Each is refused by its key within a bound on the
// memory the loads may map, far above what a refusal takes and far below what the tables would.
TEST_P(HostileFiles, CountsPastTheFilesPartsAreRefusedBeforeAnythingIsSizedByThem) {
  const HostileFamily& family = GetParam();
  const auto files = hostile_part_counts(family.fill, family.sweep);
  // Every family's file has layers or blocks.
  ASSERT_FALSE(files.empty());
  constexpr uint64_t kHeadroom = uint64_t{512} << 20;
  expect_hostile_refusals(family.fill, files, kHeadroom);
}

INSTANTIATE_TEST_SUITE_P(Families, HostileFiles, ::testing::ValuesIn(hostile_families()), CaseWhatName());

}  // namespace
}  // namespace velto::engine_testing
