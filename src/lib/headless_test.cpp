// Headless mode through the real executable, as a script runs it: a private data folder, a
// synthetic parakeet model installed into it, spoken audio from espeak-ng, and the worker
// process and engine of the application itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <variant>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "audio_toolkit/audio/utils/wav_save.h"
#include "audio_toolkit/audio/utils/wav_track.h"
#include "engine/include/transcribe.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "models/trained_words/trained_words.h"
#include "platform/audio/speech_fixture.h"
#include "platform/credentials/credential_store.h"
#include "settings/settings_store.h"
#include "support/address_space.h"
#include "support/eventually.h"
#include "support/network_watch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::ProcessResult;

constexpr const char* kModelId = "tiny-parakeet";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  auto all = lines_of(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// What the engine itself makes of the file's samples, read the way headless mode reads them.
std::string engine_transcript(const fs::path& model, const fs::path& wav) {
  auto samples = audio::read_wav_file(wav);
  EXPECT_TRUE(samples.ok()) << samples.error();
  if (!samples.ok()) return {};
  transcribe_model* m = nullptr;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_model_load_file(model.c_str(), nullptr, &m), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  EXPECT_EQ(transcribe_session_init(m, &sp, &session), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_run(session, samples->data(), static_cast<int32_t>(samples->size()), &rp), TRANSCRIBE_OK);
  std::string text = transcribe_full_text(session);
  transcribe_session_free(session);
  transcribe_model_free(m);
  return text;
}

class HeadlessRun : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "co.mervale.velto"; }
  fs::path model_file() const { return data() / "models" / (std::string(kModelId) + ".gguf"); }

  // A model that `fill` writes into the data folder's models, where a run finds it by `id`.
  fs::path install(const std::string& id, const std::function<void(engine_testing::GgufBuilder&)>& fill) {
    const fs::path file = data() / "models" / (id + ".gguf");
    fs::create_directories(file.parent_path());
    engine_testing::GgufBuilder builder;
    fill(builder);
    EXPECT_TRUE(builder.write(file));
    return file;
  }

  void install_model() {
    engine_testing::ParakeetSpec spec;
    engine_testing::GgufBuilder builder;
    engine_testing::fill_parakeet_model(builder, spec);
    fs::create_directories(model_file().parent_path());
    ASSERT_TRUE(builder.write(model_file()));
  }

  void store_settings(const std::function<void(settings::AppSettings&)>& change) {
    settings::SettingsStore::Options o;
    o.path = data() / "settings_store.json";
    o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    o.auto_save_delay = 0ms;
    auto store = settings::SettingsStore::open(std::move(o));
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store.value()->update_settings(change).ok());
    ASSERT_TRUE(store.value()->flush().ok());
  }

  // Spoken audio at 16 kHz mono, 16-bit: what --transcribe-file takes.
  fs::path speech() {
    if (speech_.empty()) speech_ = platform::audio::testing::make_speech_wav(root_.path(), "speech", "the cat sat", 16000, 1);
    return speech_;
  }

  ProcessResult run(std::vector<std::string> args) const {
    return run_program(testing_support::velto_executable(), std::move(args));
  }

  // run() with the process and its worker held to 4 GB of address space, where no sanitizer
  // reserves more than that; glibc keeps to two malloc arenas there, since on a machine of many
  // cores its arenas of 64 MB a thread would reserve that much before any model is read.
  ProcessResult run_within_4gb(std::vector<std::string> args) const {
    args.insert(args.begin(), testing_support::velto_executable().string());
    args = testing_support::within_address_space(uint64_t{4} << 30, std::move(args));
    const fs::path program = args.front();
    args.erase(args.begin());
    return run_program(program, std::move(args), {{"MALLOC_ARENA_MAX", "2"}});
  }

  // `program` with `args` in the private data folder, as run() starts velto, with `env` set (or,
  // for none, removed) too.
  ProcessResult run_program(const fs::path& program, std::vector<std::string> args,
                            const std::map<std::string, std::optional<std::string>>& env = {}) const {
    args.insert(args.begin(), program.string());
    testing_support::ProcessOptions options;
    for (const auto& [name, value] : env) options.env[name] = value;
    options.env["XDG_DATA_HOME"] = root_.path().string();
    options.env["HF_HOME"] = (root_.path() / "hf").string();
    options.env["VELTO_LOG"] = std::nullopt;
    options.timeout = 120s;
    return testing_support::run_process(args, options);
  }

  testing_support::TempDir root_;
  fs::path speech_;
};

// The listings a user sees in a fresh data folder, then with one model installed.
TEST_F(HeadlessRun, ListsModelsAsTextAndJsonAndTheComputeDevices) {
  auto text = run({"--list-models"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  auto lines = lines_of(text.out);
  ASSERT_GT(lines.size(), 10u) << text.out;
  EXPECT_EQ(lines[0], "Available models (\xE2\x9C\x93 = installed):");
  const std::regex row("  ( |\xE2\x9C\x93)  (\\S+)( *)  (.+?)(  \\[recommended\\])?");
  std::vector<std::string> ids;
  std::set<size_t> columns;
  size_t least_padding = SIZE_MAX;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    EXPECT_EQ(m[1].str(), " ") << "nothing is installed yet: " << lines[i];
    ids.push_back(m[2].str());
    columns.insert(m[2].length() + m[3].length());
    least_padding = std::min<size_t>(least_padding, m[3].length());
  }
  EXPECT_EQ(columns.size(), 1u) << "names line up in one column";
  EXPECT_EQ(least_padding, 0u) << "the longest id sets the column";

  auto json = run({"--list-models", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto list = nlohmann::ordered_json::parse(json.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), ids.size());
  const std::vector<std::string> keys{"id", "name", "description", "filename", "source", "size_mb", "size_bytes",
                                      "is_downloaded", "is_downloading", "partial_size", "is_directory",
                                      "engine_type", "accuracy_score", "speed_score", "supports_translation",
                                      "is_recommended", "supported_languages", "supports_language_selection",
                                      "is_custom", "supports_streaming", "supports_language_detection"};
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> got;
    for (const auto& [key, value] : list[i].items()) got.push_back(key);
    EXPECT_EQ(got, keys) << list[i].dump();
    EXPECT_EQ(list[i]["id"], ids[i]) << "the same models in the same order";
  }
  EXPECT_EQ(json.out.substr(0, 19), "[\n  {\n    \"id\": \"ve") << "indented two spaces per level";

  install_model();
  auto installed = run({"--list-models", "--json"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  bool found = false;
  for (const auto& m : nlohmann::json::parse(installed.out)) {
    if (m["id"] != kModelId) continue;
    found = true;
    EXPECT_EQ(m["is_downloaded"], true);
    EXPECT_EQ(m["is_custom"], true);
    EXPECT_EQ(m["source"], "Local");
    EXPECT_EQ(m["engine_type"], "TranscribeCpp");
    // The file's own size, to the byte; whole MiB (rounded down) beside it.
    const uint64_t bytes = fs::file_size(model_file());
    EXPECT_EQ(m["size_bytes"], bytes);
    EXPECT_EQ(m["size_mb"], bytes >> 20);
  }
  EXPECT_TRUE(found) << installed.out;
  auto marked = run({"--list-models"});
  EXPECT_NE(marked.out.find(std::string("  \xE2\x9C\x93  ") + kModelId + " "), std::string::npos) << marked.out;

  auto devices = run({"--list-devices"});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  auto device_lines = lines_of(devices.out);
  ASSERT_GE(device_lines.size(), 2u) << devices.out;
  EXPECT_EQ(device_lines[0], "sonvex compute devices:");
  EXPECT_TRUE(std::regex_match(device_lines[1], std::regex("  index=0 kind=cpu name=.+ vram=[0-9]+MB"))) << devices.out;
  EXPECT_EQ(devices.err.find("error:"), std::string::npos) << devices.err;
}

// Asking for both listings serves both, devices first, and nothing else.
TEST_F(HeadlessRun, BothListingsAreServed) {
  auto r = run({"--list-models", "--list-devices", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("sonvex compute devices:\n  index=0 kind=cpu", 0), 0u) << r.out;
  auto models_at = r.out.find("\n[\n");
  ASSERT_NE(models_at, std::string::npos) << r.out;
  EXPECT_GT(nlohmann::json::parse(r.out.substr(models_at + 1)).size(), 10u);
}

// A link someone planted at the run's log file in the data folder is never written through: the
// run takes the name back for a log of its own, and the file the link named, or the one a
// dangling link would have created outside, stays as it was.
TEST_F(HeadlessRun, ALinkPlantedAtTheLogIsNeverWrittenThrough) {
  const fs::path log = data() / "logs" / "velto.log";
  const fs::path outside = root_.path() / "outside.txt", created = root_.path() / "created-outside.txt";
  for (const auto& target : {outside, created}) {
    SCOPED_TRACE(target.filename().string());
    fs::remove_all(data() / "logs");
    fs::create_directories(data() / "logs");
    testing_support::write_file(outside, "the user's own file");
    fs::create_symlink(target, log);
    auto r = run({"--list-models"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testing_support::read_file(outside), "the user's own file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(created)));
    EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::regular);
    EXPECT_NE(testing_support::read_file(log).find("nodra_app_lib"), std::string::npos);
  }
}

// Something other than a regular file where the settings store belongs: a FIFO that no one
// writes to would hold the read for ever. The listing is served from defaults, the error says
// why, and the entry stays as it was.
TEST_F(HeadlessRun, SettingsStoreThatIsNotARegularFileGivesDefaults) {
  const fs::path store = data() / "settings_store.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    fs::file_type type;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"folder", [&] { fs::create_directories(store / "inside"); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    fs::create_directories(data());
    c.make();
    testing_support::ProcessOptions options;
    options.env["XDG_DATA_HOME"] = root_.path().string();
    options.env["HF_HOME"] = (root_.path() / "hf").string();
    options.env["VELTO_LOG"] = std::nullopt;
    options.timeout = 30s;  // a blocked read lasts until then
    auto r = testing_support::run_process({testing_support::velto_executable().string(), "--list-models"}, options);
    ASSERT_FALSE(r.timed_out) << "the listing never came";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Available models (\xE2\x9C\x93 = installed):\n", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.err.find("The settings store " + store.string() +
                         " is not a regular file; starting with defaults and leaving it as it is"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::symlink_status(store).type(), c.type);
  }
}

// A SenseVoice or GigaAM folder whose vocabulary file holds no token is refused at load with
// the family's load error, as parakeet refuses its own, rather than answering empty text.
TEST_F(HeadlessRun, OnnxModelWithAnEmptyVocabularyIsRefused) {
  struct Case {
    const char* family;
    const char* folder;
    const char* model;
    const char* vocabulary;
    std::string contents;
    const char* error;
  } cases[] = {
      {"sense_voice", "sense-voice-int8", "sense-voice-int8", "tokens.txt", "", "Failed to load SenseVoice model sense-voice-int8: config error: No tokens found in tokens.txt"},
      {"sense_voice", "sense-voice-int8", "sense-voice-int8", "tokens.txt", "no ids here\n\n", "Failed to load SenseVoice model sense-voice-int8: config error: No tokens found in tokens.txt"},
      {"gigaam", "giga-am-v3-int8", "gigaam-v3-e2e-ctc", "vocab.txt", "", "Failed to load gigaam model gigaam-v3-e2e-ctc: config error: No vocabulary found in vocab.txt"},
      {"gigaam", "giga-am-v3-int8", "gigaam-v3-e2e-ctc", "vocab.txt", "<blk> 0\nx y\n", "Failed to load gigaam model gigaam-v3-e2e-ctc: config error: No vocabulary found in vocab.txt"},
  };
  const fs::path wav = root_.path() / "tone.wav";
  std::vector<float> audio(32000, 0.0f);
  for (size_t i = 8000; i < 24000; ++i)
    audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
  ASSERT_TRUE(audio::save_wav_file(wav, audio).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + nlohmann::json(c.contents).dump());
    const fs::path folder = data() / "models" / c.folder;
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    const char* source = std::string(c.family) == "gigaam" ? "listening" : "listening_scaled";
    fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / c.family / source, folder, fs::copy_options::recursive);
    testing_support::write_file(folder / c.vocabulary, c.contents);
    auto r = run({"-f", wav.string(), "--model", c.model});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("text:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// A model folder with a FIFO (no writer ever comes) or a link to /dev/zero in place of a graph or
// a vocabulary: the load inside the application fails at once, naming the file, instead of
// waiting for ever in an open or reading without end.
TEST_F(HeadlessRun, OnnxModelFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  struct Case {
    const char* family;
    const char* source;
    const char* folder;
    const char* model;
    const char* file;
    bool fifo;  // else a link to /dev/zero
    std::string error;
  } cases[] = {
      {"parakeet", "scripted", "parakeet-tdt-0.6b-v3-int8", "parakeet-tdt-0.6b-v3", "vocab.txt", true,
       "vocab.txt: not a regular file"},
      {"parakeet", "scripted", "parakeet-tdt-0.6b-v3-int8", "parakeet-tdt-0.6b-v3", "vocab.txt", false,
       "vocab.txt: not a regular file"},
      {"parakeet", "scripted", "parakeet-tdt-0.6b-v3-int8", "parakeet-tdt-0.6b-v3", "encoder-model.int8.onnx", true,
       "encoder-model.int8.onnx` cannot be read: not a regular file"},
      {"canary", "plain", "canary-180m-flash", "canary-180m-flash", "vocab.txt", true, "vocab.txt: not a regular file"},
      {"canary", "plain", "canary-180m-flash", "canary-180m-flash", "nemo128.onnx", false,
       "nemo128.onnx` cannot be read: not a regular file"},
      {"cohere", "scripted", "cohere-int8", "cohere-int8", "tokens.txt", false, "tokens.txt: not a regular file"},
  };
  const fs::path wav = root_.path() / "quiet.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, std::vector<float>(16000, 0.0f)).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.file + (c.fifo ? " as a FIFO" : " linked to /dev/zero"));
    const fs::path folder = data() / "models" / c.folder;
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / c.family / c.source, folder, fs::copy_options::recursive);
    fs::remove(folder / c.file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((folder / c.file).c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", folder / c.file);
    }
    auto r = run({"-f", wav.string(), "--model", c.model});
    ASSERT_FALSE(r.timed_out) << "the load waited on " << c.file;
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("text:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(HeadlessRun, TranscribesAFileThroughTheWorkerWithTimings) {
  install_model();
  ASSERT_FALSE(speech().empty());
  // Unloading after every transcription makes each repeat reload the model first.
  store_settings([](settings::AppSettings& s) {
    s.selected_model = kModelId;
    s.model_unload_timeout = settings::ModelUnloadTimeout::Immediately;
  });
  const std::string expected = engine_transcript(model_file(), speech());
  ASSERT_FALSE(expected.empty()) << "the synthetic model should say something";
  const double audio_secs = static_cast<double>(audio::read_wav_file(speech())->size()) / 16000.0;

  auto r = run({"--transcribe-file", speech().string(), "--model", kModelId, "--repeat", "3", "--json", "--debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "load_ms", "model",
                                            "requested_device", "rtf", "text", "transcribe_ms"}));
  EXPECT_EQ(j["text"], expected);
  EXPECT_EQ(j["model"], kModelId);
  EXPECT_EQ(j["requested_device"], "settings");
  EXPECT_EQ(j["bound_backend"], "CPU");
  EXPECT_DOUBLE_EQ(j["audio_secs"].get<double>(), audio_secs);
  ASSERT_EQ(j["transcribe_ms"].size(), 3u);
  uint64_t best = UINT64_MAX;
  for (const auto& ms : j["transcribe_ms"]) best = std::min(best, ms.get<uint64_t>());
  EXPECT_EQ(j["best_ms"], best);
  if (best > 0) {
    EXPECT_DOUBLE_EQ(j["rtf"].get<double>(), audio_secs / (static_cast<double>(best) / 1000.0));
  }
  EXPECT_EQ(r.out.find(": "), std::string::npos) << "compact: " << r.out;
  // The worker gave the model back before the process ended.
  auto log = testing_support::read_file(data() / "logs" / "velto.log");
  EXPECT_NE(log.find("Model unloaded manually (took"), std::string::npos) << log;
  // Each run dropped the model afterwards, so runs 2 and 3 found it unloaded and reloaded it.
  size_t unloads = 0;
  for (size_t at = 0; (at = log.find("Immediately unloading model after transcription", at)) != std::string::npos; ++at)
    ++unloads;
  EXPECT_EQ(unloads, 3u) << log;

  // The selected model, a device chosen by index, and the text form.
  auto plain = run({"-f", speech().string(), "--device-index", "0"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto lines = lines_of(plain.out);
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("model=") + kModelId +
                                                    " device=index 0 backend=CPU audio=[0-9]+\\.[0-9]{2}s "
                                                    "load=[0-9]+ms best=[0-9]+ms rtf=[0-9]+\\.[0-9]{2}x")))
      << lines[0];
  EXPECT_NE(lines[0].find(fmt::format(" audio={:.2f}s ", audio_secs)), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "text: " + expected);
}

// The log says which engine family or ONNX pipeline a loaded model runs on, not only its id.
TEST_F(HeadlessRun, TheLogNamesTheFamilyAModelRunsOn) {
  install_model();
  ASSERT_FALSE(speech().empty());
  const fs::path onnx = data() / "models" / "parakeet-tdt-0.6b-v2-int8";
  fs::create_directories(onnx.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "parakeet" / "listening", onnx, fs::copy_options::recursive);
  const fs::path gigaam = data() / "models" / "tiny-gigaam.gguf";
  engine_testing::GgufBuilder builder;
  engine_testing::fill_gigaam_model(builder, {});
  ASSERT_TRUE(builder.write(gigaam));
  const struct {
    const char* model;
    const char* line;
  } cases[] = {
      {kModelId, "Model 'tiny-parakeet' runs in the speech engine's worker as the parakeet family"},
      {"tiny-gigaam", "Model 'tiny-gigaam' runs in the speech engine's worker as the gigaam family"},
      {"parakeet-tdt-0.6b-v2", "Model 'parakeet-tdt-0.6b-v2' runs in this process on the parakeet ONNX pipeline"},
  };
  const fs::path log = data() / "logs" / "velto.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    fs::remove(log);
    auto r = run({"-f", speech().string(), "--model", c.model});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(testing_support::read_file(log).find(c.line), std::string::npos) << testing_support::read_file(log);
  }
}

// The trained model in the models folder hears held-out sentences, spoken in voices, speeds and
// pitches its training never heard, word for word through the worker.
TEST_F(HeadlessRun, TranscribesAHeldOutSentenceWordForWord) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const auto clips = trained_words::held_out_clips();
  for (size_t index : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(clips.at(index).voice.name + ": " + clips.at(index).text);
    const fs::path wav = trained_words::speak_held_out(root_.path(), "held-out", index);
    ASSERT_FALSE(wav.empty());
    auto r = run({"-f", wav.string(), "--model", trained_words::kModelId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "text: " + clips[index].text)) << r.out;
  }
}

// A sentence recorded by a program writing to a pipe, which cannot go back to fill in the lengths
// of its header: as sox leaves it (0x7FFFF000), as ffmpeg does (0xFFFFFFFF) and with lengths of 0.
// Each is transcribed to its end, word for word; before, each was refused as a file cut short
// ("the file is truncated: its header gives 4294967295 bytes of samples, ...").
TEST_F(HeadlessRun, AFileWrittenToAPipeIsTranscribedToItsEnd) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const auto clips = trained_words::held_out_clips();
  const fs::path clip = trained_words::speak_held_out(root_.path(), "held-out", 0);
  ASSERT_FALSE(clip.empty());
  const fs::path piped = root_.path() / "piped.wav";
  // Its samples through a pipe first, so that sox does not know their length either.
  auto sox = testing_support::run_process(
      {"/bin/sh", "-c",
       "/usr/bin/sox \"$0\" -t raw - | /usr/bin/sox -t raw -r 16000 -e signed -b 16 -c 1 - -t wav - | cat > \"$1\"",
       clip.string(), piped.string()});
  ASSERT_EQ(sox.exit_code, 0) << sox.err;
  const std::string bytes = testing_support::read_file(piped);
  ASSERT_EQ(bytes.substr(36, 4), "data") << "sox writes the canonical header";
  const uint64_t data_bytes = bytes.size() - 44;
  auto lengths = [&bytes](uint32_t riff, uint32_t data) {
    std::string out = bytes;
    for (int i = 0; i < 4; ++i) {
      out[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
      out[40 + i] = static_cast<char>((data >> (8 * i)) & 0xFF);
    }
    return out;
  };
  ASSERT_TRUE(bytes == lengths(0x7FFFF024u, 0x7FFFF000u)) << "sox leaves its stand-in lengths";
  const std::pair<const char*, std::string> files[] = {
      {"sox.wav", bytes},
      {"ffmpeg.wav", lengths(0xFFFFFFFFu, 0xFFFFFFFFu)},
      {"arecord.wav", lengths(0x80000024u, 0x80000000u)},
      {"zero.wav", lengths(0, 0)},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    const fs::path wav = root_.path() / name;
    testing_support::write_file(wav, content);
    auto r = run({"-f", wav.string(), "--model", trained_words::kModelId, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["audio_secs"].get<double>(), static_cast<double>(data_bytes / 2) / 16000.0);
    EXPECT_EQ(result["text"], clips.at(0).text);
  }
}

// A float file, the only kind that can hold NaN or infinite samples, is not what --transcribe-file
// takes: one with runs of them is refused by its format before any sample is read, rather than
// transcribed without the words around them.
TEST_F(HeadlessRun, AFloatFileWithNanRunsIsRefusedByItsFormat) {
  install_model();
  std::vector<float> samples(16000, 0.1f);
  for (size_t i = 4000; i < 4800; ++i) samples[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : HUGE_VALF;
  const fs::path wav = root_.path() / "faulty.wav";
  {
    auto file = audio::WavTrackFile::create(wav, 16000);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file.value()->append(samples).ok());
    ASSERT_TRUE(file.value()->finalize().ok());
  }
  auto r = run({"-f", wav.string(), "--model", kModelId});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has_line(r.err, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float")) << r.err;
  EXPECT_EQ(r.out, "");
}

// Ten minutes of held-out sentences with pauses, longer than the 400 s the trained model's
// positions were made for (its pos_emb_max_len of 5,000 encoder frames): transcribed a sentence at
// a time, cut in the pauses, and joined in order, with about the word errors of the same sentences
// heard one by one. Whole, the engine outgrew its graph and ended the worker, and the command
// failed; in pieces of 400 s the model, trained on single sentences, lost three times as many.
TEST_F(HeadlessRun, ALongRecordingIsTranscribedInPiecesWithTheWordsOfItsSentences) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const trained_words::LongRecording rec = trained_words::speak_long_recording(root_.path(), "long", 600.0);
  ASSERT_FALSE(rec.wav.empty());
  ASSERT_GE(rec.seconds, 600.0);
  auto r = run({"-f", rec.wav.string(), "--model", trained_words::kModelId, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_NE(r.err.find("was transcribed a stretch of speech at a time (the model takes 400.0s)"), std::string::npos)
      << r.err.substr(0, 4000);
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  const auto result = nlohmann::json::parse(lines.back());
  const std::vector<std::string> heard = trained_words::words_of(result["text"].get<std::string>());
  const size_t errors = trained_words::word_errors(rec.words, heard);
  const double rate = static_cast<double>(errors) / static_cast<double>(rec.words.size());
  const double clip_rate = static_cast<double>(rec.clip_errors) / static_cast<double>(rec.clip_words);
  // The sentences alone, in process: the model's own rate on these voices (about 2 %).
  EXPECT_LE(rate, clip_rate + 0.015) << errors << " word errors in " << rec.words.size() << " words, against "
                                     << rec.clip_errors << " in " << rec.clip_words << " heard one by one";
  EXPECT_LE(heard.size(), rec.words.size() + rec.words.size() / 50) << "no piece is heard twice";
}

// Pink noise (a room's, a fan's: louder in the lows) of `rms_db` dB below full scale, added to
// `samples`; the same for the same seed.
void add_pink_noise(std::vector<float>& samples, double rms_db, uint32_t seed) {
  std::vector<float> noise(samples.size());
  double b0 = 0, b1 = 0, b2 = 0, sum_sq = 0;
  for (float& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    const double white = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    b0 = 0.99765 * b0 + white * 0.0990460;
    b1 = 0.96300 * b1 + white * 0.2965164;
    b2 = 0.57000 * b2 + white * 1.0526913;
    x = static_cast<float>(b0 + b1 + b2 + white * 0.1848);
    sum_sq += static_cast<double>(x) * x;
  }
  const double gain = std::pow(10.0, rms_db / 20.0) / std::sqrt(sum_sq / static_cast<double>(noise.size()));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(gain * noise[i]);
}

// Seconds of a log's "...s of silence and noise left out" (the last such line), -1 for none.
double seconds_left_out(const std::string& log) {
  static const std::regex line("([0-9.]+)s of silence and noise left out");
  double out = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out = std::stod((*it)[1].str());
  return out;
}

// Two minutes of sentences from a quiet microphone, each peaking at -45 dBFS: the words of each
// are those the model hears of it alone, with its pauses left out. Over a room's noise 20 dB
// below the voice (pink, at -65 dBFS, which the silence level cannot tell from the voice's
// quietest sounds, so the detector hears it), the words are those the model hears of each half
// minute of it whole, as it hears a short recording. The same voice near full scale over that
// noise still has its pauses left out. A fixed silence level of -54 dBFS took most of the quiet
// voice for silence: 56 of its 155 words came out, and 105 were wrong; over the noise 66, with
// 103 wrong.
TEST_F(HeadlessRun, AQuietVoiceOfMinutesKeepsTheWordsItsSentencesHaveAlone) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const trained_words::LongRecording rec = trained_words::speak_long_recording(root_.path(), "quiet", 120.0, true, -45.0);
  ASSERT_FALSE(rec.wav.empty());
  ASSERT_GE(rec.seconds, 120.0);
  const std::vector<float> quiet = platform::audio::testing::read_wav(rec.wav).samples;
  const fs::path log = data() / "logs" / "velto.log";
  auto heard_of = [&](const fs::path& wav) {
    fs::remove(log);
    auto r = run({"-f", wav.string(), "--model", trained_words::kModelId, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    const auto lines = lines_of(r.out);
    if (lines.empty()) return std::vector<std::string>{};
    return trained_words::words_of(nlohmann::json::parse(lines.back())["text"].get<std::string>());
  };
  {
    SCOPED_TRACE("a quiet voice");
    const std::vector<std::string> heard = heard_of(rec.wav);
    const size_t errors = trained_words::word_errors(rec.words, heard);
    EXPECT_NE(testing_support::read_file(log).find("was transcribed a stretch of speech at a time"), std::string::npos);
    EXPECT_LE(errors, rec.clip_errors + rec.words.size() / 50)
        << errors << " word errors in " << rec.words.size() << " words, against " << rec.clip_errors
        << " of the sentences heard one by one";
    EXPECT_GE(seconds_left_out(testing_support::read_file(log)), 10.0) << "the pauses are left out";
  }
  {
    SCOPED_TRACE("a quiet voice over a room's noise");
    std::vector<float> noisy = quiet;
    add_pink_noise(noisy, -65.0, 3);
    const fs::path wav = root_.path() / "quiet-over-noise.wav";
    ASSERT_TRUE(audio::save_wav_file(wav, noisy).ok());
    // What the model hears of it as a short recording: its sentences a half minute at a time, each
    // such recording whole, in process.
    size_t short_errors = 0;
    for (size_t i = 0; i < rec.sentences.size();) {
      const size_t from = rec.sentences[i].first;
      std::vector<std::string> words;
      for (; i < rec.sentences.size() && rec.sentences[i].second - from <= 30 * 16000; ++i)
        words.insert(words.end(), rec.sentence_words[i].begin(), rec.sentence_words[i].end());
      const size_t to = rec.sentences[i - 1].second;
      const std::vector<float> whole(noisy.begin() + static_cast<ptrdiff_t>(from), noisy.begin() + static_cast<ptrdiff_t>(to));
      short_errors += trained_words::word_errors(words, trained_words::words_of(trained_words::transcribe(whole)));
    }
    const std::vector<std::string> heard = heard_of(wav);
    const size_t errors = trained_words::word_errors(rec.words, heard);
    EXPECT_LE(errors, short_errors + rec.words.size() / 20)
        << errors << " word errors in " << rec.words.size() << " words, against " << short_errors
        << " of its half minutes heard whole";
    EXPECT_GE(heard.size(), rec.words.size() * 9 / 10) << "words lost";
  }
  {
    SCOPED_TRACE("a loud voice over the same noise");
    std::vector<float> loud = quiet;
    for (float& x : loud) x *= 100.0f;  // -5 dBFS at the peak
    add_pink_noise(loud, -65.0, 3);
    const fs::path wav = root_.path() / "loud-over-noise.wav";
    ASSERT_TRUE(audio::save_wav_file(wav, loud).ok());
    const std::vector<std::string> heard = heard_of(wav);
    EXPECT_LE(trained_words::word_errors(rec.words, heard), rec.clip_errors + rec.words.size() / 50);
    EXPECT_GE(seconds_left_out(testing_support::read_file(log)), 10.0) << "the room's noise is silence";
  }
}

// Brown noise (a rumble, louder still in the lows) of `seconds` at `rms_db` dB below full scale;
// the same for the same seed.
std::vector<float> brown_noise(double seconds, double rms_db, uint32_t seed) {
  std::vector<float> noise(static_cast<size_t>(seconds * 16000));
  double b = 0, sum_sq = 0;
  for (float& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    b = 0.995 * b + (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    x = static_cast<float>(b);
    sum_sq += b * b;
  }
  const double gain = std::pow(10.0, rms_db / 20.0) / std::sqrt(sum_sq / static_cast<double>(noise.size()));
  for (float& x : noise) x = static_cast<float>(gain * x);
  return noise;
}

// Twenty seconds of a rumble (brown noise at -27 dBFS), then sentences at once, as when a fan
// stops as the speaker begins, and the rumble again right after them: the pieces keep their
// margins, but the rumble in them is silenced, so the words are exactly those spoken. With the
// rumble in the margins, the model heard a word in each ("six open the new file ... thank you
// the").
TEST_F(HeadlessRun, SentencesBetweenRumblesAreHeardWithoutAWordInThem) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const std::vector<std::string> sentences = {"open the new file",  "save the file",       "please send the message",
                                              "call me back tomorrow morning", "start the meeting note",
                                              "voice typing test works", "thank you"};
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::vector<float> samples = brown_noise(20.0, -27.0, seed);
    std::string spoken;
    for (size_t i = 0; i < sentences.size(); ++i) {
      // The first sentence starts 50 ms after the rumble ends, and the last ends 50 ms before
      // another starts.
      const bool edge = i == 0 || i + 1 == sentences.size();
      const fs::path wav = platform::audio::testing::make_speech_wav(root_.path(), "sentence-" + std::to_string(i),
                                                                    sentences[i], 16000, 1, edge ? 0.05 : 0.5);
      ASSERT_FALSE(wav.empty());
      const auto clip = platform::audio::testing::read_wav(wav).samples;
      samples.insert(samples.end(), clip.begin(), clip.end());
      spoken += (spoken.empty() ? "" : " ") + sentences[i];
    }
    const std::vector<float> after = brown_noise(20.0, -27.0, seed + 10);
    samples.insert(samples.end(), after.begin(), after.end());
    const fs::path wav = root_.path() / "between-rumbles.wav";
    ASSERT_TRUE(audio::save_wav_file(wav, samples).ok());
    auto r = run({"-f", wav.string(), "--model", trained_words::kModelId, "--json", "--debug"});
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines.back())["text"].get<std::string>(), spoken)
        << testing_support::read_file(data() / "logs" / "velto.log");
  }
}

// Sentences with minutes of silence and of noise between them, as a recording left running
// between a few remarks holds: the model hears each sentence with its own margin of silence, not
// the minutes around it, and no words in the noise, so the words are those of the sentences
// heard one by one. In one piece of 5 minutes the model lost words to the silence and heard
// words in the noise.
TEST_F(HeadlessRun, SilenceAndNoiseBetweenSentencesAreLeftOut) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const auto clips = trained_words::held_out_clips();
  std::vector<float> samples;
  std::vector<std::string> spoken;
  auto say = [&](size_t index) {
    const fs::path wav = trained_words::speak_held_out(root_.path(), "clip-" + std::to_string(index), index);
    ASSERT_FALSE(wav.empty());
    const auto clip = platform::audio::testing::read_wav(wav).samples;
    samples.insert(samples.end(), clip.begin(), clip.end());
    for (const auto& w : trained_words::words_of(clips.at(index).text)) spoken.push_back(w);
  };
  uint32_t seed = 11;
  auto noise = [&](double seconds) {
    for (size_t i = 0; i < static_cast<size_t>(seconds * 16000); ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f);  // white, about -31 dBFS
    }
  };
  say(0);
  samples.insert(samples.end(), 150 * 16000, 0.0f);
  say(5);
  noise(120);
  say(0);
  samples.insert(samples.end(), 20 * 16000, 0.0f);
  const fs::path wav = root_.path() / "remarks.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, samples).ok());

  auto r = run({"-f", wav.string(), "--model", trained_words::kModelId, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  const auto result = nlohmann::json::parse(lines.back());
  EXPECT_EQ(trained_words::words_of(result["text"].get<std::string>()), spoken) << result["text"];
}

// Ten hours of a recording left running, three sentences in it, within the 4 GB of address space
// run_within_4gb allows: the file is read a piece at a time as it is transcribed, so the run
// takes about what a short file takes and the sentences' words land. Read whole, its samples
// alone (2.3 GB, in a vector that grows to 4.3 GB) did not fit, and the run ended on a failed
// allocation. The file is sparse: its hours of silence take no room on the disk.
TEST_F(HeadlessRun, AFileOfHoursIsReadAPieceAtATime) {
  ASSERT_TRUE(trained_words::install_model(data()));
  const auto clips = trained_words::held_out_clips();
  constexpr uint64_t kFrames = 10ull * 3600 * 16000;
  const fs::path wav = root_.path() / "ten-hours.wav";
  std::vector<std::string> spoken;
  {
    std::string header = "RIFF";
    auto le = [&header](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le(static_cast<uint32_t>(36 + 2 * kFrames), 4);
    header += "WAVEfmt ";
    for (const auto& [v, n] : std::vector<std::pair<uint32_t, int>>{{16, 4}, {1, 2}, {1, 2}, {16000, 4}, {32000, 4}, {2, 2}, {16, 2}})
      le(v, n);
    header += "data";
    le(static_cast<uint32_t>(2 * kFrames), 4);
    std::ofstream out(wav, std::ios::binary);
    out << header;
    for (const auto& [hours, index] : std::vector<std::pair<double, size_t>>{{1.0, 0}, {5.0, 5}, {9.5, 0}}) {
      const fs::path clip = trained_words::speak_held_out(root_.path(), "clip-" + std::to_string(index), index);
      ASSERT_FALSE(clip.empty());
      std::string pcm;
      for (const float x : platform::audio::testing::read_wav(clip).samples) {
        const auto v = static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        pcm.append(reinterpret_cast<const char*>(&v), 2);
      }
      out.seekp(static_cast<std::streamoff>(header.size() + 2 * static_cast<uint64_t>(hours * 3600 * 16000)));
      out << pcm;
      for (const auto& w : trained_words::words_of(clips.at(index).text)) spoken.push_back(w);
    }
    out.close();
    fs::resize_file(wav, header.size() + 2 * kFrames);
  }

  auto r = run_within_4gb({"-f", wav.string(), "--model", trained_words::kModelId, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  const auto result = nlohmann::json::parse(lines.back());
  EXPECT_EQ(result["audio_secs"].get<double>(), 36000.0);
  EXPECT_EQ(trained_words::words_of(result["text"].get<std::string>()), spoken) << result["text"];
}

// A gigaam, medasr or funasr_nano file in the models folder is picked by its id and transcribed
// through the worker as the engine transcribes it in process.
TEST_F(HeadlessRun, TranscribesAFileWithAGigaamMedasrOrFunasrNanoModel) {
  struct Case {
    const char* id;
    std::function<void(engine_testing::GgufBuilder&)> fill;
  };
  const Case cases[] = {
      {"tiny-gigaam", [](engine_testing::GgufBuilder& b) { engine_testing::fill_gigaam_model(b, {}); }},
      {"tiny-medasr", [](engine_testing::GgufBuilder& b) { engine_testing::fill_medasr_model(b, {}); }},
      {"tiny-funasr-nano", [](engine_testing::GgufBuilder& b) { engine_testing::fill_funasr_nano_model(b, {}); }},
  };
  for (const Case& c : cases) {
    const fs::path file = data() / "models" / (std::string(c.id) + ".gguf");
    fs::create_directories(file.parent_path());
    engine_testing::GgufBuilder builder;
    c.fill(builder);
    ASSERT_TRUE(builder.write(file)) << c.id;
    const std::string expected = engine_transcript(file, speech());
    ASSERT_FALSE(expected.empty()) << c.id << ": the synthetic model should say something";
    auto r = run({"-f", speech().string(), "--model", c.id});
    ASSERT_EQ(r.exit_code, 0) << c.id << ": " << r.err;
    EXPECT_TRUE(has_line(r.out, "text: " + expected)) << c.id << ": " << r.out;
  }
}

// A speech-LLM file in the models folder (canary_qwen, granite, granite_nar): the worker's run
// gives the in-process text (the programmed decoders say " hello world" whatever they hear), which
// the application hands on without the leading space.
TEST_F(HeadlessRun, TranscribesAFileWithASpeechLlmModel) {
  struct Case {
    const char* id;
    std::function<void(engine_testing::GgufBuilder&)> fill;
  };
  const Case cases[] = {
      {"tiny-canary-qwen", [](engine_testing::GgufBuilder& b) { engine_testing::fill_canary_qwen_model(b, {}); }},
      {"tiny-granite", [](engine_testing::GgufBuilder& b) { engine_testing::fill_granite_model(b, {}); }},
      {"tiny-granite-nar",
       [](engine_testing::GgufBuilder& b) {
         engine_testing::GraniteNarSpec spec;
         spec.answer = {"\xC4\xA0hi", "\xC4\xA0hello\xC4\xA0world"};  // " hi" drafted, " hello world" read
         engine_testing::fill_granite_nar_model(b, spec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path file = install(c.id, c.fill);
    const std::string expected = engine_transcript(file, speech());
    ASSERT_EQ(expected, " hello world");
    auto r = run({"-f", speech().string(), "--model", c.id});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "text: hello world")) << r.out;
  }
}

// The processes that carry `entry` ("NAME=value") in their environment: every process a run
// started, whatever became of its parent.
std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> out;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(std::string(1, '\0') + entry + '\0') != std::string::npos || env.rfind(entry + '\0', 0) == 0) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// A granite file whose decoder norm epsilon is NaN (one changed byte) is refused at load with the
// key named, every time, and leaves no process behind; before, its compute threads hit ggml's
// assertion together, hung the worker for minutes and orphaned its backtrace printers.
TEST_F(HeadlessRun, AModelFileWithANanEpsilonIsRefusedQuicklyAndLeavesNoProcess) {
  const fs::path file = data() / "models" / "tiny-granite.gguf";
  fs::create_directories(file.parent_path());
  engine_testing::GgufBuilder builder;
  engine_testing::fill_granite_model(builder, {});
  builder.set_f32("stt.granite.decoder.rms_norm_eps", std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(builder.write(file));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = run({"-f", speech().string(), "--model", "tiny-granite"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("stt.granite.decoder.rms_norm_eps"), std::string::npos) << r.out << r.err;
  }
  const std::string mine = "XDG_DATA_HOME=" + root_.path().string();
  EXPECT_TRUE(testing_support::eventually([&] { return processes_with_env(mine).empty(); }))
      << processes_with_env(mine).size() << " processes of the runs are left";
}

// Model files whose settings no graph can run end as a refusal naming the setting, at once and
// every time, with no process left and none ended by a signal: before, granite's window of
// 2^31-1 frames ended the worker with SIGFPE (and its retry), a moonshine rotary share of 1e-42
// left the rotary graph without a tensor (SIGABRT), whisper's window of 2^31-1 samples had the
// worker allocate what the file said, and a sample rate of 1 Hz loaded and answered. Without a
// sanitizer (whose shadow memory needs more) the runs get 4 GB of address space, so that a
// window sized by the file alone fails as out of memory here instead of taking the machine's.
TEST_F(HeadlessRun, ModelSettingsNoGraphCanRunAreRefusedByName) {
  struct Case {
    const char* id;
    void (*fill)(engine_testing::GgufBuilder&);
    const char* key;
    std::variant<uint32_t, float> value;
  };
  const Case cases[] = {
      {"tiny-granite", [](engine_testing::GgufBuilder& b) { engine_testing::fill_granite_model(b, {}); },
       "stt.granite.window_size", 0x7FFFFFFFu},
      {"tiny-moonshine", [](engine_testing::GgufBuilder& b) { engine_testing::fill_moonshine_model(b, {}); },
       "stt.moonshine.partial_rotary_factor", 1e-42f},
      {"tiny-whisper", [](engine_testing::GgufBuilder& b) { engine_testing::fill_whisper_model(b, {}); },
       "stt.frontend.n_samples", 0x7FFFFFFFu},
      {"tiny-parakeet", [](engine_testing::GgufBuilder& b) { engine_testing::fill_parakeet_model(b, {}); },
       "stt.frontend.sample_rate", 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    install(c.id, [&c](engine_testing::GgufBuilder& b) {
      c.fill(b);
      if (const auto* u = std::get_if<uint32_t>(&c.value)) {
        b.set_u32(c.key, *u);
      } else {
        b.set_f32(c.key, std::get<float>(c.value));
      }
    });
    const std::vector<std::string> args{"-f", speech().string(), "--model", c.id};
    const ProcessResult r = run_within_4gb(args);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.key), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("out of memory"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("worker crashed"), std::string::npos) << r.out << r.err;
  }
  const std::string mine = "XDG_DATA_HOME=" + root_.path().string();
  EXPECT_TRUE(testing_support::eventually([&] { return processes_with_env(mine).empty(); }))
      << processes_with_env(mine).size() << " processes of the runs are left";
}

// The trained model's file damaged as a file from outside may be: a layer count one short of the
// layers it holds (which loaded and gave wrong words) and one far past them, a NUL inside its
// architecture, its head kind and a key, a vocabulary of a million pieces for a head of 55
// outputs, a piece of a megabyte, a million languages, 63 mel bins (which loaded and failed every
// run), languages no run can ask for and a piece that is not UTF-8. Each is refused at load naming the setting, gives
// no text, and costs neither the memory nor the time its lists would; the file itself still hears its words. A name
// holding a NUL is not listed: the file shows under its file's name.
TEST_F(HeadlessRun, DamagedTrainedModelFilesAreRefusedByTheSettingAtFault) {
  const auto base = engine_testing::GgufBuilder::read(trained_words::model_file());
  ASSERT_NE(base, nullptr);
  const fs::path wav = trained_words::speak_held_out(root_.path(), "held-out", 0);
  ASSERT_FALSE(wav.empty());
  const std::string spoken = trained_words::held_out_clips().at(0).text;
  const auto install_damaged = [&](const std::string& id,
                                   const std::function<void(engine_testing::GgufBuilder&)>& change,
                                   const std::string& nul_marked) {
    const fs::path file = data() / "models" / (id + ".gguf");
    fs::create_directories(file.parent_path());
    const auto b = base->clone();
    change(*b);
    ASSERT_TRUE(b->write(file));
    if (nul_marked.empty()) return;
    std::string bytes = testing_support::read_file(file);
    engine_testing::nul_at_mark(bytes, nul_marked);
    testing_support::write_file(file, bytes);
  };
  const auto run_model = [&](const std::string& id) { return run_within_4gb({"-f", wav.string(), "--model", id}); };

  install_damaged(
      "whole", [](engine_testing::GgufBuilder&) {}, "");
  const ProcessResult whole = run_model("whole");
  ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  EXPECT_TRUE(has_line(whole.out, "text: " + spoken)) << whole.out;

  constexpr char kMark = engine_testing::kNulMark;
  const std::string layers = "stt.parakeet.encoder.n_layers", mels = "stt.frontend.num_mels";
  const std::string tokens = "tokenizer.ggml.tokens", languages = "general.languages";
  struct Case {
    const char* id;
    std::function<void(engine_testing::GgufBuilder&)> change;
    std::string nul_marked;  // the text whose mark the bytes make a NUL
    std::string names;
  };
  const Case cases[] = {
      {"one-layer-short", [&](auto& b) { b.set_u32(layers, *b.u32(layers) - 1); }, "", layers},
      // Within every setting's bound, and 16,777,211 layers past the file's four: sized by the
      // count alone, their tables took 5.4 GB before the fifth layer was found missing.
      {"layers-past-the-file", [&](auto& b) { b.set_u32(layers, (1u << 24) - 1); }, "", layers},
      // A word the model hears spelled as a megabyte, which a dictation would type key by key.
      {"megabyte-piece",
       [&](auto& b) {
         std::vector<std::string> pieces = b.str_array(tokens);
         const auto one = std::find(pieces.begin(), pieces.end(), "\xE2\x96\x81one");
         ASSERT_NE(one, pieces.end());
         *one = std::string(size_t{1} << 20, 'a');
         b.set_str_array(tokens, pieces);
       },
       "", tokens},
      {"nul-architecture",
       [&](auto& b) { b.set_str("general.architecture", std::string("parakeet") + kMark + "whisper"); },
       std::string("parakeet") + kMark + "whisper", "general.architecture"},
      {"nul-head-kind", [&](auto& b) { b.set_str("stt.parakeet.head_kind", std::string("ctc") + kMark + "tdt"); },
       std::string("ctc") + kMark + "tdt", "stt.parakeet.head_kind"},
      {"nul-key",
       [&](auto& b) {
         b.rename_key("stt.parakeet.encoder.d_model", std::string("stt.parakeet.encoder.d_model") + kMark + "junk");
       },
       std::string("d_model") + kMark + "junk", "stt.parakeet.encoder.d_model"},
      {"million-pieces",
       [&](auto& b) {
         std::vector<std::string> pieces = b.str_array(tokens);
         for (size_t i = pieces.size(); i < 1'000'055; ++i) pieces.push_back("p" + std::to_string(i));
         b.set_str_array(tokens, pieces);
       },
       "", tokens},
      {"million-languages",
       [&](auto& b) {
         std::vector<std::string> codes(1'000'000);
         for (size_t i = 0; i < codes.size(); ++i) codes[i] = "l" + std::to_string(i);
         b.set_str_array(languages, codes);
       },
       "", languages},
      {"63-mels", [&](auto& b) { b.set_u32(mels, 63); }, "", mels},
      {"no-language-code",
       [&](auto& b) {
         b.set_str_array(languages, {"", "e n"});
       },
       "", languages},
      {"piece-not-utf8",
       [&](auto& b) {
         std::vector<std::string> pieces = b.str_array(tokens);
         pieces[3] = "\xE2\x96";
         b.set_str_array(tokens, pieces);
       },
       "", tokens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    install_damaged(c.id, c.change, c.nul_marked);
    const ProcessResult r = run_model(c.id);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.names), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("text:"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("out of memory"), std::string::npos) << r.out << r.err;
  }

  install_damaged(
      "nul-name", [&](auto& b) { b.set_str("general.name", std::string("trained") + kMark + "../../../etc/passwd"); },
      std::string("trained") + kMark + "../../../etc/passwd");
  const ProcessResult listed = run({"--list-models", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // A loose file the header reader cannot take is listed by its file's name, as any other is.
  std::map<std::string, std::string> names;
  for (const auto& m : nlohmann::json::parse(listed.out))
    names[m["id"].get<std::string>()] = m["name"].get<std::string>();
  ASSERT_EQ(names.count("nul-name"), 1u) << listed.out;
  EXPECT_EQ(names["nul-name"].find("trained"), std::string::npos) << names["nul-name"];
  EXPECT_EQ(listed.out.find("passwd"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\\u0000"), std::string::npos) << listed.out;
  EXPECT_EQ(run({"--list-models"}).out.find("passwd"), std::string::npos);
}

// A voxtral file in the models folder transcribes through the worker as the engine transcribes
// it in process; its answer is the synthetic model's own.
TEST_F(HeadlessRun, TranscribesAFileWithAVoxtralModel) {
  const fs::path file = data() / "models" / "tiny-voxtral.gguf";
  fs::create_directories(file.parent_path());
  engine_testing::GgufBuilder builder;
  engine_testing::fill_voxtral_model(builder, {});
  ASSERT_TRUE(builder.write(file));
  const std::string expected = engine_transcript(file, speech());
  EXPECT_EQ(expected, "hello world");
  auto r = run({"-f", speech().string(), "--model", "tiny-voxtral"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: " + expected)) << r.out;
}

// A moss file in the models folder transcribes through the worker as the engine transcribes it
// in process: the speaker turns' texts joined, the time and speaker tags gone.
TEST_F(HeadlessRun, TranscribesAFileWithAMossModel) {
  const fs::path file = data() / "models" / "tiny-moss.gguf";
  fs::create_directories(file.parent_path());
  engine_testing::GgufBuilder builder;
  engine_testing::fill_moss_model(builder, {});
  ASSERT_TRUE(builder.write(file));
  const std::string expected = engine_transcript(file, speech());
  EXPECT_EQ(expected, "Hello. Hi!");
  auto r = run({"-f", speech().string(), "--model", "tiny-moss"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: " + expected)) << r.out;
  // The file is among the installed models a user can pick.
  auto listed = run({"--list-models"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  \xE2\x9C\x93  tiny-moss "), std::string::npos) << listed.out;
}

// A voxtral real-time file in the models folder: the worker's offline run (the padded timeline,
// speculative steps) gives the in-process text.
TEST_F(HeadlessRun, TranscribesAFileWithAVoxtralRealtimeModel) {
  const fs::path file = data() / "models" / "tiny-voxtral-realtime.gguf";
  fs::create_directories(file.parent_path());
  engine_testing::GgufBuilder builder;
  engine_testing::fill_voxtral_realtime_model(builder, {});
  ASSERT_TRUE(builder.write(file));
  const std::string expected = engine_transcript(file, speech());
  EXPECT_EQ(expected, "hello world");
  auto r = run({"-f", speech().string(), "--model", "tiny-voxtral-realtime"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: " + expected)) << r.out;
}

// An ONNX parakeet model runs inside the process: the test's "listening" graphs spell "Hi" for
// an 80 ms frame held at 0.4, "." at 0.5 and "there" at 0.6. The words start where the frames of
// the recording with the pipeline's quarter second of silence in front begin, so a lead-in too
// many or too few would make the model hear other words.
TEST_F(HeadlessRun, TranscribesAFileWithAnOnnxParakeetModel) {
  const fs::path folder = data() / "models" / "parakeet-tdt-0.6b-v2-int8";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "parakeet" / "listening", folder, fs::copy_options::recursive);
  std::vector<float> audio(32000, 0.0f);
  for (const auto& [first, count, level] : {std::tuple{8800, 2560, 0.4f}, {11360, 1280, 0.5f}, {21600, 2560, 0.6f}}) {
    std::fill_n(audio.begin() + first, count, level);
  }
  const fs::path wav = root_.path() / "words.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, audio).ok());
  auto r = run({"-f", wav.string(), "--model", "parakeet-tdt-0.6b-v2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: Hi. there")) << r.out;
}

// An ONNX GigaAM model runs inside the process too: its test "listening" graph spells "да" for
// each stretch of the recording whose mel bands are loud, so two tone bursts make two words.
TEST_F(HeadlessRun, TranscribesAFileWithAnOnnxGigaAmModel) {
  const fs::path folder = data() / "models" / "giga-am-v3-int8";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "gigaam" / "listening", folder, fs::copy_options::recursive);
  std::vector<float> audio(32000, 0.0f);
  for (size_t first : {4800u, 16000u}) {
    for (size_t i = first; i < first + 6400; ++i)
      audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  const fs::path wav = root_.path() / "tones.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, audio).ok());
  auto r = run({"-f", wav.string(), "--model", "gigaam-v3-e2e-ctc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: да да")) << r.out;
}

// A SenseVoice model: its test "listening" graph spells "loud" for stacked frames whose filter
// bank tops what only samples scaled to 16-bit levels reach, so a second of tone is one word.
TEST_F(HeadlessRun, TranscribesAFileWithAnOnnxSenseVoiceModel) {
  const fs::path folder = data() / "models" / "sense-voice-int8";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "sense_voice" / "listening_scaled", folder, fs::copy_options::recursive);
  std::vector<float> audio(32000, 0.0f);
  for (size_t i = 8000; i < 24000; ++i)
    audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
  const fs::path wav = root_.path() / "tone.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, audio).ok());
  auto r = run({"-f", wav.string(), "--model", "sense-voice-int8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: loud")) << r.out;
}

// A Moonshine model, whose test decoder spells its script through the key/value cache.
TEST_F(HeadlessRun, TranscribesAFileWithAnOnnxMoonshineModel) {
  const fs::path folder = data() / "models" / "moonshine-base";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "moonshine" / "scripted", folder, fs::copy_options::recursive);
  const fs::path wav = root_.path() / "two_seconds.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, std::vector<float>(32000, 0.01f)).ok());
  auto r = run({"-f", wav.string(), "--model", "moonshine-base"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: Hello, world again")) << r.out;  // the filter folds the line feed
}

// A streaming Moonshine model: its test graphs name the length of each 80 ms chunk they hear.
TEST_F(HeadlessRun, TranscribesAFileWithAnOnnxMoonshineStreamingModel) {
  const fs::path folder = data() / "models" / "moonshine-tiny-streaming-en";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "moonshine_streaming" / "scripted", folder, fs::copy_options::recursive);
  const fs::path wav = root_.path() / "chunks.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, std::vector<float>(2561, 0.01f)).ok());
  auto r = run({"-f", wav.string(), "--model", "moonshine-tiny-streaming-en"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "text: one again")) << r.out;
}

// Canary and Cohere models: their test decoders greet in the prompt's language ("auto" is English).
TEST_F(HeadlessRun, TranscribesAFileWithOnnxCanaryAndCohereModels) {
  const std::pair<const char*, const char*> cases[] = {{"canary-180m-flash", "canary"}, {"cohere-int8", "cohere"}};
  for (const auto& [id, family] : cases) {
    SCOPED_TRACE(id);
    const fs::path folder = data() / "models" / id;
    fs::create_directories(folder.parent_path());
    fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / family / "scripted", folder, fs::copy_options::recursive);
  }
  const fs::path wav = root_.path() / "second.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, std::vector<float>(16000, 0.01f)).ok());
  auto canary = run({"-f", wav.string(), "--model", "canary-180m-flash"});
  ASSERT_EQ(canary.exit_code, 0) << canary.err;
  EXPECT_TRUE(has_line(canary.out, "text: hello world it's")) << canary.out;
  auto cohere = run({"-f", wav.string(), "--model", "cohere-int8"});
  ASSERT_EQ(cohere.exit_code, 0) << cohere.err;
  EXPECT_TRUE(has_line(cohere.out, "text: hello I'm!")) << cohere.out;
}

// Nothing leaves the computer and nothing is left behind: a run on an ONNX model, whose runtime
// would start its telemetry (name lookups and uploads to Microsoft's collector, a device id and an
// event store in the cache, a debug log in the temporary folder), under a watch of every process's
// connections, name lookups and created files, with the environment asking the runtime for its
// telemetry. Once with TMPDIR on an empty folder, which stays empty; once with the system's
// temporary folder, where nothing is created either.
TEST_F(HeadlessRun, AnOnnxRunReachesNothingOutsideAndLeavesNothingBehind) {
  if (auto why = testing_support::NetworkWatch::unavailable()) GTEST_SKIP() << *why;
  const fs::path folder = data() / "models" / "parakeet-tdt-0.6b-v2-int8";
  fs::create_directories(folder.parent_path());
  fs::copy(fs::path(VELTO_ONNX_TEST_MODELS) / "parakeet" / "listening", folder, fs::copy_options::recursive);
  std::vector<float> audio(32000, 0.0f);
  std::fill_n(audio.begin() + 8800, 2560, 0.4f);
  const fs::path wav = root_.path() / "words.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, audio).ok());
  const fs::path home = root_.path() / "home", temp = root_.path() / "tmp";
  fs::create_directories(home);
  fs::create_directories(temp);
  for (const bool own_temp : {true, false}) {
    SCOPED_TRACE(own_temp ? "TMPDIR on an empty folder" : "the system's temporary folder");
    testing_support::NetworkWatch watch(root_.path() / (own_temp ? "trace-tmpdir.txt" : "trace.txt"));
    std::vector<std::string> argv = watch.command(
        {testing_support::velto_executable().string(), "-f", wav.string(), "--model", "parakeet-tdt-0.6b-v2"});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto r = run_program(program, argv,
                         {{"ORT_DISABLE_TELEMETRY", "0"},
                          {"HOME", home.string()},
                          {"XDG_CACHE_HOME", std::nullopt},
                          {"TMPDIR", own_temp ? std::optional<std::string>(temp.string()) : std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "text: Hi")) << r.out;
    EXPECT_EQ(watch.reaching_out(), std::vector<std::string>{}) << testing_support::joined_lines(watch.connections());
    EXPECT_EQ(watch.created_outside({data(), root_.path() / "hf"}), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(temp)) << "left in TMPDIR: " << fs::directory_iterator(temp)->path();
    EXPECT_TRUE(fs::is_empty(home)) << "left in the home: " << fs::directory_iterator(home)->path();
  }
}

// A file cut while it is read, as when another program truncates it in the middle: the samples
// past the cut never come, and the run refuses the file as it refuses one cut beforehand, rather
// than transcribing what it got as the whole. The preloaded shim cuts the file at its fourth
// second when the reading of the samples gets there, after the header has been checked.
TEST_F(HeadlessRun, AFileCutWhileItIsReadIsRefused) {
  install_model();
  const fs::path wav = root_.path() / "ten_seconds.wav";
  ASSERT_TRUE(audio::save_wav_file(wav, std::vector<float>(160000, 0.01f)).ok());
  const uint64_t data_bytes = 320000;
  const uint64_t header = fs::file_size(wav) - data_bytes;
  const uint64_t cut_at = header + 4 * 32000;
  auto r = run_program(testing_support::velto_executable(), {"-f", wav.string(), "--model", kModelId},
                       {{"LD_PRELOAD", VELTO_CUT_WHILE_READ},
                        {"VELTO_CUT_FILE", wav.string()},
                        {"VELTO_CUT_AT", std::to_string(cut_at)}});
  EXPECT_EQ(fs::file_size(wav), cut_at) << "the file was not cut";
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(has_line(r.err, fmt::format("error: failed to read {}: the file is truncated: its header gives {} bytes "
                                          "of samples, the file holds {}",
                                          wav.string(), data_bytes, 4 * 32000)))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Unusable files and choices, each with its message on standard error and its status.
TEST_F(HeadlessRun, BadFilesAndOptionsGiveTheirErrorsAndStatuses) {
  install_model();
  ASSERT_FALSE(speech().empty());
  const fs::path dir = root_.path();
  auto convert = [&](const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv{"/usr/bin/sox", speech().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir / name).string());
    auto r = testing_support::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return (dir / name).string();
  };
  const std::string at44k = convert("44k.wav", {"-r", "44100"});
  const std::string stereo = convert("stereo.wav", {"-c", "2"});
  const std::string eight = convert("8bit.wav", {"-b", "8"});
  const std::string floating = convert("float.wav", {"-e", "floating-point", "-b", "32"});
  const std::string header_only = (dir / "empty.wav").string();
  ASSERT_TRUE(audio::save_wav_file(header_only, {}).ok());
  // Shorter than any word: answered as the empty file is, not as an engine failure.
  const std::string one_sample = (dir / "one.wav").string();
  ASSERT_TRUE(audio::save_wav_file(one_sample, {0.5f}).ok());
  const std::string almost_a_tenth = (dir / "almost.wav").string();
  ASSERT_TRUE(audio::save_wav_file(almost_a_tenth, std::vector<float>(1599, 0.25f)).ok());
  const std::string text_file = (dir / "notes.wav").string();
  testing_support::write_file(text_file, "these are notes, not audio\n");
  const std::string missing = (dir / "missing.wav").string();
  const std::string good = speech().string();
  // Files whose header promises more samples than they hold: half of the speech cut off, and
  // a tenth of a second under a header that claims 2 GB.
  const std::string good_bytes = testing_support::read_file(good);
  const uint32_t good_data = static_cast<uint32_t>(good_bytes.size() - 44);
  const std::string cut = (dir / "cut.wav").string();
  testing_support::write_file(cut, good_bytes.substr(0, 44 + good_data / 2));
  auto claim = [](std::string bytes, uint32_t data_bytes) {
    for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<char>((data_bytes >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::string huge = (dir / "huge.wav").string();
  testing_support::write_file(huge, claim(good_bytes.substr(0, 44 + 3200), 0x80000000u));
  ASSERT_EQ(good_bytes.substr(36, 4), "data") << "sox writes the canonical header";
  // The speech in the 64-bit form: "RF64", the sizes in a "ds64" chunk, the format and data
  // chunks as they were.
  auto le = [](uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const uint64_t rf64_riff = 4 + (8 + 28) + 24 + 8 + good_data;
  const std::string rf64 = (dir / "rf64.wav").string();
  testing_support::write_file(rf64, "RF64" + le(0xFFFFFFFFu, 4) + "WAVE" + "ds64" + le(28, 4) + le(rf64_riff, 8) +
                                        le(good_data, 8) + le(good_data / 2, 8) + le(0, 4) + good_bytes.substr(12, 24) +
                                        "data" + le(0xFFFFFFFFu, 4) + good_bytes.substr(44));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_line;  // a whole line of standard error; empty: none starting "error:"
    std::string out;       // standard output, exactly
  } cases[] = {
      {{"-f", at44k, "--model", kModelId}, 2, "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 1 ch / 16-bit Int", ""},
      {{"-f", stereo, "--model", kModelId}, 2, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 2 ch / 16-bit Int", ""},
      {{"-f", eight, "--model", kModelId}, 2, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 8-bit Int", ""},
      {{"-f", floating, "--model", kModelId}, 2, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float", ""},
      {{"-f", text_file, "--model", kModelId}, 2, "error: cannot open " + text_file + ": not a WAV file", ""},
      {{"-f", missing, "--model", kModelId}, 2, "error: cannot open " + missing + ": No such file or directory", ""},
      {{"-f", cut, "--model", kModelId}, 2,
       fmt::format("error: failed to read {}: the file is truncated: its header gives {} bytes of samples, the file holds {}",
                   cut, good_data, good_data / 2),
       ""},
      {{"-f", huge, "--model", kModelId}, 2,
       "error: failed to read " + huge +
           ": the file is truncated: its header gives 2147483648 bytes of samples, the file holds 3200",
       ""},
      {{"-f", good}, 2, "error: no model selected (pass --model or pick one in the app)", ""},
      {{"-f", good, "--model", ""}, 2, "error: no model selected (pass --model or pick one in the app)", ""},
      {{"-f", good, "--model", "nope"}, 1, "error: load_model('nope') failed: Model not found: nope", ""},
      // A file that cannot be used is refused before the model is even looked at.
      {{"-f", missing, "--model", "nope"}, 2, "error: cannot open " + missing + ": No such file or directory", ""},
      {{"-f", header_only, "--model", kModelId}, 0, "",
       std::string("model=") + kModelId + " device=settings backend=CPU audio=0.00s load=*"},
      {{"-f", one_sample, "--model", kModelId}, 0, "",
       std::string("model=") + kModelId + " device=settings backend=CPU audio=0.00s load=*"},
      {{"-f", almost_a_tenth, "--model", kModelId}, 0, "",
       std::string("model=") + kModelId + " device=settings backend=CPU audio=0.10s load=*"},
      {{"-f", rf64, "--model", kModelId}, 2,
       "error: cannot open " + rf64 + ": RF64 WAV files are not read; save it as a standard WAV file", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    if (c.err_line.empty()) {
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(has_line(r.err, c.err_line)) << r.err;
    }
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // The load time varies: compare up to it, then the text line of an empty transcript.
      auto star = c.out.find('*');
      EXPECT_EQ(r.out.substr(0, star), c.out.substr(0, star)) << r.out;
      EXPECT_TRUE(r.out.ends_with("x\ntext: \n")) << r.out;
    }
  }

  // Malformed options never reach headless mode: a usage error, status 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-f", good, "--repeat", "-1"},
                                               std::vector<std::string>{"-f", good, "--device-index", "first"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[2];
    EXPECT_EQ(r.out, "") << args[2];
    EXPECT_FALSE(r.err.empty()) << args[2];
  }
}

}  // namespace
}  // namespace velto
