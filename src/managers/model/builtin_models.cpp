/*
 * Builds the list of models the application knows without any lookup. A table of plain rows holds
 * the facts of each model, and one loop turns every row into a ModelInfo, working out the download
 * address on the way. The language lists are built first because many rows share them. Adding a
 * model means adding a row, plus a look at the id prefix that selects the download base.
 */
#include "managers/model/model_manager.h"

namespace velto::models {
namespace {

// Where the built-in files are published. Their digests are not recorded yet, so the download
// flow skips the checksum for them (an absent digest skips verification).
constexpr const char* kBuiltinDownloadBase = "https://blob.velto.app/models/";
// Has no trailing slash, unlike the base above, so the code that joins it to a file name adds one.
constexpr const char* kReleaseDownloadBase = "https://github.com/mervale/velto-models/releases/download/v1";

// Codes are mostly two letters, but a few have three, such as "haw" and "yue", so code using them
// can't assume a fixed length.
std::vector<std::string> whisper_languages() {
  return {"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
          "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
          "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
          "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
          "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
          "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
}

// Holds 25 codes, the number that the descriptions of Parakeet V3 and Canary 1B v2 promise. A
// change here has to keep those texts true.
std::vector<std::string> european_languages() {
  return {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
          "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};
}

// One line of the table. Rows are filled by position, so the order of these fields is the order of
// the values in each row; swapping two neighbours of the same type, such as two flags, would still
// compile and give wrong models.
struct Row {
  // The key by which delete_model finds a model, so it must be unique in the table. Its prefix
  // also decides where the model is downloaded from.
  const char* id;
  const char* name;
  const char* description;
  // Name of the file or folder on disk. delete_model joins it to the models folder, and adds
  // ".partial" for an unfinished download, so renaming it would leave files stored under the old
  // name unfound.
  const char* filename;
  // Last part of the download address, which can differ from the name on disk:
  // "parakeet-v3-int8.tar.gz" belongs to the folder "parakeet-tdt-0.6b-v3-int8".
  const char* download_name;
  // Written by hand and not measured, so it needs an update when the published file changes size.
  uint64_t size_mb;
  // Higher is better. The table runs from 0.55 to 0.90 here and from 0.30 to 0.95 for speed.
  float accuracy;
  float speed;
  EngineType engine;
  // True for the rows whose download is a .tar.gz archive, false for the single .bin and .gguf
  // files. delete_model relies on it to choose between removing a whole folder and removing one
  // file.
  bool is_directory;
  bool translation;
  bool recommended;
  // Independent of detection: the Canary rows allow a choice but do not detect, while Parakeet V3
  // detects but offers no choice.
  bool language_selection;
  bool language_detection;
  std::vector<std::string> languages;
};

}  // namespace

// Makes a new list on each call, in table order. ModelInfo fields that the loop does not set, such
// as is_custom, keep their defaults.
std::vector<ModelInfo> builtin_models() {
  using E = EngineType;
  const auto whisper = whisper_languages();
  const auto euro = european_languages();
  const std::vector<std::string> en{"en"};
  // Hinglish is Hindi and English mixed, and these models write both: the card says two
  // languages, as their description does, and a language filter on either finds them.
  const std::vector<std::string> kHinglish{"hi", "en"};
  // Reading the five flags of the first row, false, true, false, true, true: "small" is a single
  // file, translates, is not recommended, lets the user choose a language and can detect it.
  const Row rows[] = {
      {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", 465, 0.60f, 0.85f,
       E::TranscribeCpp, false, true, false, true, true, whisper},
      {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", "whisper-medium-q4_1.bin",
       469, 0.75f, 0.60f, E::TranscribeCpp, false, true, false, true, true, whisper},
      {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin",
       1549, 0.80f, 0.40f, E::TranscribeCpp, false, false, false, true, true, whisper},
      {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin", 1031,
       0.85f, 0.30f, E::TranscribeCpp, false, true, false, true, true, whisper},
      {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.", "breeze-asr-q5_k.bin",
       "breeze-asr-q5_k.bin", 1030, 0.85f, 0.35f, E::TranscribeCpp, false, false, false, true, true, whisper},
      {"parakeet-tdt-0.6b-v2", "Parakeet V2", "English only. The best model for English speakers.",
       "parakeet-tdt-0.6b-v2-int8", "parakeet-v2-int8.tar.gz", 451, 0.85f, 0.85f, E::Parakeet, true, false, false,
       false, true, en},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.",
       "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", 456, 0.80f, 0.85f, E::Parakeet, true, false, true,
       false, true, euro},
      {"moonshine-base", "Moonshine Base", "Very fast, English only. Handles accents well.", "moonshine-base",
       "moonshine-base.tar.gz", 55, 0.70f, 0.90f, E::Moonshine, true, false, false, false, true, en},
      {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only", "moonshine-tiny-streaming-en",
       "moonshine-tiny-streaming-en.tar.gz", 31, 0.55f, 0.95f, E::MoonshineStreaming, true, false, false, false, true,
       en},
      {"moonshine-small-streaming-en", "Moonshine V2 Small", "Fast, English only. Good balance of speed and accuracy.",
       "moonshine-small-streaming-en", "moonshine-small-streaming-en.tar.gz", 99, 0.65f, 0.90f, E::MoonshineStreaming,
       true, false, false, false, true, en},
      {"moonshine-medium-streaming-en", "Moonshine V2 Medium", "English only. High quality.",
       "moonshine-medium-streaming-en", "moonshine-medium-streaming-en.tar.gz", 192, 0.75f, 0.80f,
       E::MoonshineStreaming, true, false, false, false, true, en},
      {"sense-voice-int8", "SenseVoice", "Very fast. Chinese, English, Japanese, Korean, Cantonese.",
       "sense-voice-int8", "sense-voice-int8.tar.gz", 152, 0.65f, 0.95f, E::SenseVoice, true, false, false, true,
       true, {"zh", "en", "yue", "ja", "ko"}},
      {"gigaam-v3-e2e-ctc", "GigaAM v3", "Russian speech recognition. Fast and accurate.", "giga-am-v3-int8",
       "giga-am-v3-int8.tar.gz", 151, 0.85f, 0.75f, E::GigaAM, true, false, false, false, true, {"ru"}},
      {"canary-180m-flash", "Canary 180M Flash", "Very fast. English, German, Spanish, French. Supports translation.",
       "canary-180m-flash", "canary-180m-flash.tar.gz", 146, 0.75f, 0.85f, E::Canary, true, true, false, true, false,
       {"en", "de", "es", "fr"}},
      {"canary-1b-v2", "Canary 1B v2", "Accurate multilingual. 25 European languages. Supports translation.",
       "canary-1b-v2", "canary-1b-v2.tar.gz", 691, 0.85f, 0.70f, E::Canary, true, true, false, true, false, euro},
      {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.", "cohere-int8",
       "cohere-int8.tar.gz", 1708, 0.90f, 0.60f, E::Cohere, true, false, false, true, true,
       {"en", "fr", "de", "it", "es", "pt", "el", "nl", "pl", "zh", "ja", "ko", "vi", "ar"}},
      {"velto-hinglish-fast", "Hinglish Fast",
       "Hinglish and English, written in Roman letters. Small and quick on any computer.",
       "velto-hinglish-fast-q8_0.gguf", "velto-hinglish-fast-q8_0.gguf", 81, 0.72f, 0.95f, E::TranscribeCpp, false,
       false, true, false, true, kHinglish},
      {"velto-hinglish-accurate", "Hinglish Accurate",
       // Speech runs on the processor in this build: no graphics card makes it quicker.
       "Hinglish and English, written in Roman letters. Larger and more accurate, and slower: best on a computer "
       "with a fast processor.",
       "velto-hinglish-accurate-q5_k_m.gguf", "velto-hinglish-accurate-q5_k_m.gguf", 591, 0.84f, 0.55f,
       E::TranscribeCpp, false, false, true, false, true, kHinglish},
  };
  std::vector<ModelInfo> out;
  for (const Row& r : rows) {
    ModelInfo m;
    m.id = r.id;
    m.name = r.name;
    m.description = r.description;
    m.filename = r.filename;
    std::string id = r.id;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "velto-hinglish-fast" passes and "small" does not. A new model whose id begins this way
    // takes the release base as well.
    bool release = id.rfind("velto-hinglish-", 0) == 0;
    m.source = UrlSource{release ? std::string(kReleaseDownloadBase) + "/" + r.download_name
                                 : std::string(kBuiltinDownloadBase) + r.download_name,
                         std::nullopt};
    m.size_mb = r.size_mb;
    m.is_directory = r.is_directory;
    m.engine_type = r.engine;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    m.supports_translation = r.translation;
    m.is_recommended = r.recommended;
    // Copied, so each ModelInfo owns its list and stays valid after the table is gone.
    m.supported_languages = r.languages;
    m.supports_language_selection = r.language_selection;
    m.supports_language_detection = r.language_detection;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velto::models
