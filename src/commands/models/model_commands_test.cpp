// The model, model-file and accelerator commands as the front end calls them: a real model
// registry over a temporary data folder and Hugging Face cache, and a transcription manager
// whose worker is the scripted fake engine in a child process.
#include "commands/models/model_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "managers/model/hf_cache.h"
#include "managers/model/stored_model_settings.h"
#include "managers/model/testing/gguf_bytes.h"
#include "managers/transcription/model_manager_catalog.h"
#include "managers/transcription/testing/fakes.h"
#include "platform/credentials/credential_store.h"
#include "settings/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::write_file;

const std::string kRepo = "nodra-computer/parakeet-unified-en-0.6b-gguf";
const std::string kDefaultFile = "parakeet-unified-en-0.6b-Q8_0.gguf";  // the catalogue entry's own file
// A second file of the same repository that is not the catalogue entry's own. It gets an entry of
// its own, with the repository and the file name joined by a slash as its id.
const std::string kOtherQuant = "parakeet-unified-en-0.6b-Q5_K_M.gguf";
// Forty characters, the length of a SHA-1 commit id in hexadecimal, and "c" is a valid hexadecimal
// digit.
const std::string kCommit(40, 'c');

// The smallest model file these tests need: a GGUF header naming only the architecture. The
// registry lists such a file as a custom model, and the fake engine loads it.
std::string whisper_gguf() {
  models::testing::GgufBytes b(1);
  b.str("general.architecture", "whisper");
  return b.str_bytes();
}

// Each test lays out its files first and then calls start(), because the registry scans the
// folders when it is created. Files written later are found only by a rescan, and files removed
// later still count as downloaded.
class ModelCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the Hugging Face cache into the temporary folder, so the models cached on the machine
    // running the tests neither appear in the listing nor get deleted. An inherited endpoint is
    // removed for the same independence.
    setenv("HF_HOME", (dir_.path() / "hf").c_str(), 1);
    unsetenv("HF_ENDPOINT");
    settings::SettingsStore::Options options;
    options.path = dir_.path() / "settings_store.json";
    options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    options.auto_save_delay = std::chrono::milliseconds(0);
    store_ = settings::SettingsStore::open(std::move(options)).value();
    // The commands reach the settings through the default store and not through the context, so
    // the store has to be installed before the first call.
    settings::set_default_settings_store(store_);
    app_->emitter = emitter_;
  }
  // The default store is shared by the whole process, so it is taken out before the fixture's own
  // store and folder go away.
  void TearDown() override { settings::set_default_settings_store(nullptr); }

  fs::path models_dir() const { return dir_.path() / "data" / "models"; }
  fs::path repo_dir() const { return dir_.path() / "hf" / "hub" / models::hf_repo_folder_name(kRepo); }

  // The cache's layout: the file's bytes in blobs/, a relative link to them in the snapshot.
  void cache_file(const std::string& file, const std::string& blob) {
    // The ref file holds the commit, and the commit names the snapshot folder. A second call for
    // the same repository writes the same commit again and adds its file beside the first.
    write_file(repo_dir() / "refs" / "main", kCommit);
    write_file(repo_dir() / "blobs" / blob, "weights of " + file);
    fs::create_directories(repo_dir() / "snapshots" / kCommit);
    // The link is resolved from its own folder: from snapshots/<commit>, two steps up reach the
    // repository, and blobs/<blob> leads to the bytes.
    fs::create_symlink(fs::path("../..") / "blobs" / blob, repo_dir() / "snapshots" / kCommit / file);
  }

  // Builds the registry (it scans the folders now) and the transcription manager, and registers
  // both as the application does.
  void start(const std::string& engine_flags = "") {
    // A fresh context for each start: ManagedState keeps the first object registered for a type,
    // so a second start() on the old context would leave the commands with the previous managers.
    app_ = std::make_shared<AppContext>();
    app_->emitter = emitter_;
    models::ModelManagerContext ctx;
    ctx.resolve_app_data_dir = [this]() -> Result<fs::path> { return dir_.path() / "data"; };
    ctx.emitter = emitter_;
    ctx.settings = std::make_shared<models::StoredModelSettings>(store_);
    models_ = models::ModelManager::create(ctx).value();
    transcription::ManagerDeps deps;
    deps.models = std::make_shared<transcription::ModelManagerCatalog>(models_);
    deps.settings = [] { return settings::get_settings(); };
    deps.events = emitter_;
    // The flags are captured by value, because the manager keeps this function after start() has
    // returned and its parameter is gone.
    deps.spawn_supervisor = [engine_flags] { return transcription::testing::spawn_fake_supervisor(engine_flags); };
    // Without the idle watcher, a model is unloaded only when a test asks for it, so the recorded
    // events do not depend on timing.
    deps.start_idle_watcher = false;
    transcription_ = transcription::TranscriptionManager::create(std::move(deps));
    app_->state.manage(models_);
    app_->state.manage(transcription_);
    // The command list is built anew for each dispatcher. The runtime is passed by pointer and has
    // to outlive the dispatcher.
    dispatcher_ = std::make_unique<Dispatcher>(build_command_list().value(), &runtime_);
  }

  // Runs a command by its front-end name with JSON arguments, through the same dispatcher that
  // checks arguments and looks up managers.
  testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(*dispatcher_, app_, name, args);
  }
  // One string for either outcome, so a table can hold both: the value as JSON, which is "null"
  // for a command without a result, or the plain error text.
  std::string answer(const testing::Answer& a) { return a.ok ? a.value.dump() : a.error(); }
  // The kinds of model events in the order they were sent since the last clear.
  std::vector<std::string> model_events() {
    std::vector<std::string> out;
    for (const auto& p : emitter_->payloads("model-state-changed")) out.push_back(p.at("event_type"));
    return out;
  }
  // Writes the policy straight to the settings, so a case can set it without depending on the
  // command that changes it.
  void set_policy(settings::ModelUnloadTimeout policy) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& s) { s.model_unload_timeout = policy; }).ok());
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives everything
  // that keeps files in it.
  testing_support::TempDir dir_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<shell::RecordingEmitter> emitter_ = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  // Declared before the dispatcher, which holds a pointer to it, so it is destroyed after the
  // dispatcher.
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The cases share one fixture and run in order, each starting from the state the one before it
// left. Moving or removing a case changes what the later ones expect.
TEST_F(ModelCommandTest, SwitchOutcomes) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  write_file(models_dir() / "custom-b.gguf", whisper_gguf());
  start();
  struct Case {
    std::string name, model;
    std::function<void()> prepare;
    bool ok;
    std::string answer;
    std::string selected;  // afterwards
    bool onboarded;
    std::optional<std::string> loaded;  // the transcription manager's model afterwards
  };
  // The third case claims the loading slot as a running load would, and the fourth releases it
  // before its own switch. The selection stays empty until that fourth case, since a refused
  // switch stores nothing.
  const std::vector<Case> cases = {
      {"unknown id", "nope", [] {}, false, "Model not found: nope", "", false, std::nullopt},
      {"not on disk", "small", [] {}, false, "Model not downloaded: small", "", false, std::nullopt},
      {"while a load runs", "custom-a", [this] { ASSERT_TRUE(transcription_->try_begin_loading()); }, false,
       "Model load already in progress", "", false, std::nullopt},
      {"loads", "custom-a", [this] { transcription_->end_loading(); }, true, "null", "custom-a", true, "custom-a"},
      {"the loaded model loads again", "custom-a", [] {}, true, "null", "custom-a", true, "custom-a"},
      {"unload policy immediately only selects", "custom-b",
       [this] { set_policy(settings::ModelUnloadTimeout::Immediately); }, true, "null", "custom-b", true, "custom-a"},
      {"a failed load restores the selection", "custom-a",
       [this] {
         // The case before left the policy at Immediately, under which the switch would only
         // select and never reach the failing load.
         set_policy(settings::ModelUnloadTimeout::Never);
         // Removed behind the registry's back, so the model still passes the downloaded check and
         // the failure comes from the load. The selection to restore is custom-b, while custom-a
         // is still the loaded model.
         fs::remove(models_dir() / "custom-a.gguf");
       },
       // Its file could not be found, so the model loaded before stays loaded.
       false, "Complete model file not found: custom-a", "custom-b", true, "custom-a"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // Cleared after the preparation, so only the events of the switch itself are compared.
    emitter_->clear();
    // The front end writes modelId where the command declares model_id; the snake_case spelling is
    // refused.
    auto a = call("set_active_model", json{{"modelId", c.model}}.dump());
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(answer(a), c.answer) << c.name;
    const auto s = settings::get_settings();
    EXPECT_EQ(s.selected_model, c.selected) << c.name;
    EXPECT_EQ(s.onboarding_completed, c.onboarded) << c.name;
    EXPECT_EQ(call("get_current_model").value, c.selected) << c.name;
    const auto status = call("get_transcription_model_status");
    // Parsed back from its text into the plain JSON type, so that null and a model id can be
    // compared in one expression.
    EXPECT_EQ(json::parse(status.value.dump()), c.loaded ? json(*c.loaded) : json(nullptr)) << c.name;
    EXPECT_EQ(call("is_model_loading").value, !c.loaded) << c.name;
    if (c.name == "loads" || c.name == "the loaded model loads again") {
      EXPECT_EQ(model_events(), (std::vector<std::string>{"loading_started", "loading_completed"})) << c.name;
      EXPECT_EQ(call("get_model_load_status").value.dump(), R"({"is_loaded":true,"current_model":"custom-a"})");
    }
    if (c.name == "unload policy immediately only selects") {
      // An assertion and not an expectation, because the next check reads the first payload and
      // needs it to exist.
      ASSERT_EQ(model_events(), std::vector<std::string>{"selection_changed"});
      EXPECT_EQ(emitter_->payloads("model-state-changed")[0].dump(),
                R"({"error":null,"event_type":"selection_changed","model_id":"custom-b","model_name":"Custom B"})");
    }
  }
}

// A failed load leaves an empty selection and a false onboarding flag exactly as they were.
TEST_F(ModelCommandTest, AFailedFirstSelectionLeavesNoTrace) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  start();
  // Deleted after the scan, so the switch gets past its checks, stores the new selection and then
  // has to take it back.
  fs::remove(models_dir() / "custom-a.gguf");
  EXPECT_FALSE(call("set_active_model", R"({"modelId":"custom-a"})").ok);
  EXPECT_EQ(settings::get_settings().selected_model, "");
  EXPECT_FALSE(settings::get_settings().onboarding_completed);
  // The store's own JSON is checked as well, so the rollback is seen in what is stored and not
  // only in the typed settings.
  EXPECT_EQ(store_->stored_value().value().at("selected_model"), "");
}

TEST_F(ModelCommandTest, ListingAndInspection) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  start();
  auto list = call("get_available_models");
  ASSERT_TRUE(list.ok) << list.error();
  // Stops the test on a short list before the first entry is read below. The bound leaves room for
  // the catalogue to change without touching the test.
  ASSERT_GT(list.value.size(), 80u);
  EXPECT_EQ(list.value[0].at("id"), "velto-hinglish-fast");
  std::vector<std::string> keys;
  for (auto it = list.value[0].begin(); it != list.value[0].end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names, so a field added, renamed or moved in
  // the answer shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "filename", "source", "size_mb", "size_bytes",
                                            "is_downloaded", "is_downloading", "partial_size", "is_directory",
                                            "engine_type", "accuracy_score", "speed_score", "supports_translation",
                                            "is_recommended", "supported_languages", "supports_language_selection",
                                            "is_custom", "supports_streaming", "supports_language_detection"}));
  auto custom = call("get_model_info", R"({"modelId":"custom-a"})");
  ASSERT_TRUE(custom.ok);
  EXPECT_EQ(custom.value.at("source"), "Local");
  EXPECT_EQ(custom.value.at("engine_type"), "TranscribeCpp");
  EXPECT_TRUE(custom.value.at("is_custom").get<bool>());
  // Ids are matched with their case, and an id that matches nothing answers null.
  EXPECT_EQ(call("get_model_info", R"({"modelId":"Custom-A"})").value, nullptr);
  EXPECT_EQ(call("get_model_info", R"({"model_id":"custom-a"})").error(),
            "invalid args `modelId` for command `get_model_info`: command get_model_info missing required key modelId");
  // Finding a model on disk at the start does not select it, and nothing is loaded either.
  EXPECT_EQ(call("get_current_model").value, "");
  EXPECT_EQ(call("get_model_load_status").value.dump(), R"({"is_loaded":false,"current_model":null})");
}

TEST_F(ModelCommandTest, ManagersMustBeRegistered) {
  // Built without start(), so the context holds no managers while the command list is complete.
  // The commands are found and fail only when their managed arguments are looked up.
  dispatcher_ = std::make_unique<Dispatcher>(build_command_list().value(), &runtime_);
  EXPECT_EQ(call("get_available_models").error(),
            "state not managed for field `modelManager` on command `get_available_models`. You must call `.manage()` "
            "before using this command");
  EXPECT_EQ(call("unload_model_manually").error(),
            "state not managed for field `transcriptionManager` on command `unload_model_manually`. You must call "
            "`.manage()` before using this command");
  // The selection needs no manager.
  EXPECT_EQ(call("get_current_model").value, "");
}

TEST_F(ModelCommandTest, UnloadPolicyAndManualUnload) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  start();
  ASSERT_TRUE(call("set_active_model", R"({"modelId":"custom-a"})").ok);
  auto a = call("set_model_unload_timeout", R"({"timeout":"sec15"})");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(settings::get_settings().model_unload_timeout, settings::ModelUnloadTimeout::Sec15);
  EXPECT_TRUE(transcription_->model_loaded());  // nothing is unloaded at once
  EXPECT_EQ(call("set_model_unload_timeout", R"({"timeout":"min3"})").error(),
            "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min3`, expected one of "
            "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`");

  // The second round unloads with nothing loaded: it succeeds as well and sends its own "unloaded"
  // event.
  emitter_->clear();
  for (int i = 0; i < 2; ++i) {
    auto unloaded = call("unload_model_manually");
    ASSERT_TRUE(unloaded.ok) << unloaded.error();
    EXPECT_TRUE(unloaded.value.is_null());
  }
  EXPECT_EQ(model_events(), (std::vector<std::string>{"unloaded", "unloaded"}));
  EXPECT_EQ(call("get_model_load_status").value.dump(), R"({"is_loaded":false,"current_model":null})");
  // A manual unload frees the engine but keeps the choice of model.
  EXPECT_EQ(settings::get_settings().selected_model, "custom-a");
}

// Deletes four layouts of one cached repository. The rule under test is that only links and blobs
// inside the repository are removed, and a file that a link reaches outside of it is never
// touched.
TEST_F(ModelCommandTest, DeletingFromTheHuggingFaceCache) {
  const fs::path outside = dir_.path() / "outside" / "precious.gguf";
  write_file(outside, "the user's own file");
  struct Case {
    std::string name, file;
    std::function<void()> layout;
    bool repo_kept;
    // A catalogue entry outlives its files and is then listed as not downloaded; an entry that
    // exists only because its file was found in the cache disappears with it.
    bool entry_kept;
    std::vector<fs::path> gone, kept;
  };
  const fs::path snapshots = repo_dir() / "snapshots" / kCommit;
  const std::vector<Case> cases = {
      {"the catalogue's own file takes the repository", kDefaultFile,
       [&] {
         cache_file(kDefaultFile, "b1");
         cache_file(kOtherQuant, "b2");
       },
       false, true, {repo_dir()}, {outside}},
      {"another quantisation takes its link and blob only", kOtherQuant,
       [&] {
         cache_file(kDefaultFile, "b1");
         cache_file(kOtherQuant, "b2");
       },
       true, false, {snapshots / kOtherQuant, repo_dir() / "blobs" / "b2"},
       {snapshots / kDefaultFile, repo_dir() / "blobs" / "b1"}},
      {"a link out of the cache keeps its target", kOtherQuant,
       [&] {
         // Written by hand, since cache_file() would link into the blobs folder and this link has
         // to leave it.
         write_file(repo_dir() / "refs" / "main", kCommit);
         fs::create_directories(snapshots);
         fs::create_symlink(outside, snapshots / kOtherQuant);
       },
       true, false, {snapshots / kOtherQuant}, {outside}},
      {"a relative link climbing out keeps its target", kOtherQuant,
       [&] {
         write_file(repo_dir() / "refs" / "main", kCommit);
         fs::create_directories(snapshots);
         // The folder has to exist, because the system walks through blobs when it resolves the
         // link below.
         fs::create_directories(repo_dir() / "blobs");
         // From the snapshot folder, two steps up reach the repository and then blobs. The next
         // four steps lead back to the repository, the hub folder, hf and the temporary folder,
         // where outside lies. The path passes through blobs yet ends elsewhere, so a check that
         // only looks for blobs in the text would be fooled.
         fs::create_symlink(fs::path("../../blobs/../../../../outside/precious.gguf"), snapshots / kOtherQuant);
         ASSERT_TRUE(fs::exists(snapshots / kOtherQuant));  // the link does reach the file
       },
       true, false, {snapshots / kOtherQuant}, {outside}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its cache from nothing, so a blob or link left by the case before cannot
    // satisfy its checks.
    fs::remove_all(dir_.path() / "hf");
    c.layout();
    start();
    const std::string id = kRepo + "/" + c.file;
    // Makes sure the layout is recognised as a downloaded model first; otherwise the deletion
    // would have nothing to prove.
    ASSERT_TRUE(models_->get_model_info(id).has_value());
    ASSERT_TRUE(models_->get_model_info(id)->is_downloaded);
    emitter_->clear();
    testing_support::LogCapture logs;
    auto a = call("delete_model", json{{"modelId", id}}.dump());
    ASSERT_TRUE(a.ok) << a.error();
    // The status of the link itself is asked for, because exists() on the path follows links and
    // would report a dangling link left behind as gone.
    for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(fs::exists(repo_dir()), c.repo_kept);
    auto entry = models_->get_model_info(id);
    EXPECT_EQ(entry.has_value(), c.entry_kept);
    if (entry) {
      EXPECT_FALSE(entry->is_downloaded);
    }
    EXPECT_EQ(emitter_->payloads("model-deleted"), std::vector<json>{json(id)});
    // Selects the two cases with a link out of the cache. The first case also keeps only the
    // outside file, but it loses the repository, and its links do stay within the blobs folder.
    if (c.kept.size() == 1 && c.kept[0] == outside && c.repo_kept) {
      EXPECT_TRUE(logs.contains("the link points outside the cache's blobs folder")) << c.name;
    }
  }
  // Checked once more after all the cases, by content, so an emptied or rewritten file would be
  // noticed too.
  EXPECT_EQ(testing_support::read_file(outside), "the user's own file");
}

// A ref file of the cache (written by another program) whose commit climbs out of the
// repository's snapshots: the files it would name are no model of the cache, and deleting the
// model they would be touches nothing outside.
TEST_F(ModelCommandTest, ACacheRefClimbingOutOfItsSnapshotsNamesNoModel) {
  const fs::path outside = dir_.path() / "outside" / kOtherQuant;
  write_file(outside, "the user's own file");
  cache_file(kDefaultFile, "b1");
  // Replaces the commit that cache_file() wrote. Taken from snapshots, the four steps up pass the
  // repository, the hub folder and hf and end in the temporary folder, so the ref would make
  // outside look like a snapshot.
  write_file(repo_dir() / "refs" / "main", "../../../../outside");
  // Shows that the path really reaches the file, so the checks below cannot pass just because the
  // path was wrong.
  ASSERT_TRUE(fs::exists(repo_dir() / "snapshots" / "../../../../outside" / kOtherQuant));
  testing_support::LogCapture logs;
  start();
  const std::string id = kRepo + "/" + kOtherQuant;
  // Either outcome will do: no entry at all, or an entry that is not downloaded.
  EXPECT_FALSE(models_->get_model_info(id).has_value() && models_->get_model_info(id)->is_downloaded);
  (void)call("delete_model", json{{"modelId", id}}.dump());
  (void)call("delete_model", json{{"modelId", kRepo + "/" + kDefaultFile}}.dump());
  EXPECT_EQ(testing_support::read_file(outside), "the user's own file");
  EXPECT_TRUE(logs.contains("the commit of the ref \"../../../../outside\" would leave"))
      << ::testing::PrintToString(logs.messages());
}

TEST_F(ModelCommandTest, DeletingLocalModels) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  write_file(models_dir() / "custom-b.gguf", whisper_gguf());
  // Named after the file of the catalogue model "small", so the registry takes it for an
  // unfinished download of that model.
  write_file(models_dir() / "ggml-small.bin.partial", "half");
  start();
  ASSERT_TRUE(call("set_active_model", R"({"modelId":"custom-a"})").ok);
  emitter_->clear();

  // The selected model: unloaded, its file deleted, its entry gone, and the model left on disk
  // selected in its place and announced, as the next start would choose it.
  ASSERT_TRUE(call("delete_model", R"({"modelId":"custom-a"})").ok);
  EXPECT_EQ(model_events(), (std::vector<std::string>{"unloaded", "selection_changed"}));
  EXPECT_EQ(emitter_->payloads("model-state-changed").back()["model_id"], "custom-b");
  EXPECT_EQ(call("get_current_model").value, "custom-b");
  EXPECT_FALSE(fs::exists(models_dir() / "custom-a.gguf"));
  EXPECT_FALSE(models_->get_model_info("custom-a"));
  // The replacement is only selected; custom-b is loaded by a later switch or load, not by the
  // deletion.
  EXPECT_FALSE(transcription_->model_loaded());

  // A catalogue model with only a partial file: the partial goes, the entry stays.
  ASSERT_TRUE(call("delete_model", R"({"modelId":"small"})").ok);
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-small.bin.partial"));
  EXPECT_TRUE(models_->get_model_info("small"));
  EXPECT_EQ(models_->get_model_info("small")->partial_size, 0u);

  // Files already gone: the deletion still completes; with no model left on disk nothing is
  // selected.
  fs::remove(models_dir() / "custom-b.gguf");
  emitter_->clear();
  ASSERT_TRUE(call("delete_model", R"({"modelId":"custom-b"})").ok);
  EXPECT_EQ(emitter_->payloads("model-deleted"), (std::vector<json>{"custom-b"}));
  // custom-b was selected but not loaded, and the unload still sends its event. No
  // "selection_changed" follows, because no model is left to choose.
  EXPECT_EQ(model_events(), std::vector<std::string>{"unloaded"});
  EXPECT_EQ(call("get_current_model").value, "");

  EXPECT_EQ(call("delete_model", R"({"modelId":"gone"})").error(), "Model not found: gone");
}

TEST_F(ModelCommandTest, RescanDownloadAndCancel) {
  start();
  testing_support::LogCapture logs;
  // Written after start() has scanned the folder, so only the rescan can find it.
  write_file(models_dir() / "late.gguf", whisper_gguf());
  emitter_->clear();
  ASSERT_TRUE(call("rescan_local_models").ok);
  EXPECT_TRUE(models_->get_model_info("late"));
  EXPECT_TRUE(logs.contains("Model rescan discovered 1 new model(s)"));
  EXPECT_EQ(emitter_->payloads("models-updated").size(), 1u);

  // A model found as a local file has nowhere to be downloaded from. The failure reaches the
  // caller as the command's error and the other listeners as an event.
  auto local = call("download_model", R"({"modelId":"late"})");
  EXPECT_EQ(local.error(), "No download source for model");
  EXPECT_EQ(emitter_->payloads("model-download-failed"),
            std::vector<json>{(json{{"model_id", "late"}, {"error", "No download source for model"}})});
  EXPECT_EQ(call("download_model", R"({"modelId":"nope"})").error(), "Model not found: nope");

  // No download is running: the command still succeeds and sends the cancelled event, and only the
  // log tells the difference.
  auto cancelled = call("cancel_download", R"({"modelId":"small"})");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(emitter_->payloads("model-download-cancelled"), std::vector<json>{"small"});
  EXPECT_TRUE(logs.contains("No active download found for: small"));
}

TEST_F(ModelCommandTest, AcceleratorChoicesTakeEffectAtTheNextLoad) {
  write_file(models_dir() / "custom-a.gguf", whisper_gguf());
  start();
  ASSERT_TRUE(call("set_active_model", R"({"modelId":"custom-a"})").ok);
  // A reference to the very flag the commands clear, so the check after the calls sees their
  // effect.
  auto& gpu_mark = transcription_->engine_handle().shared->gpu_unavailable;
  gpu_mark = true;
  testing_support::LogCapture logs;
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  // The first call clears the mark that was set above, so the two accelerator changes after it
  // find nothing to clear. The refused values fail while the arguments are read, before any
  // setting is changed.
  const std::vector<Case> cases = {
      {"change_transcribe_gpu_device", R"({"device":"no such card"})", true, "null"},
      {"change_transcribe_accelerator_setting", R"({"accelerator":"gpu"})", true, "null"},
      {"change_transcribe_accelerator_setting", R"({"accelerator":"gpu"})", true, "null"},
      {"change_transcribe_accelerator_setting", R"({"accelerator":"metal"})", false,
       "invalid args `accelerator` for command `change_transcribe_accelerator_setting`: unknown variant `metal`, "
       "expected one of `auto`, `cpu`, `gpu`"},
      {"change_ort_accelerator_setting", R"({"accelerator":"cuda"})", true, "null"},
      {"change_ort_accelerator_setting", R"({"accelerator":"coreml"})", false,
       "invalid args `accelerator` for command `change_ort_accelerator_setting`: unknown variant `coreml`, expected "
       "one of `auto`, `cpu`, `cuda`, `directml`, `rocm`"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
  }
  const auto s = settings::get_settings();
  EXPECT_EQ(s.transcribe_accelerator, settings::TranscribeAcceleratorSetting::Gpu);
  EXPECT_EQ(s.ort_accelerator, settings::OrtAcceleratorSetting::Cuda);
  EXPECT_EQ(s.transcribe_gpu_device, "no such card");
  // A missing optional argument counts as null, so the call removes the device stored before.
  ASSERT_TRUE(call("change_transcribe_gpu_device", "{}").ok);
  EXPECT_FALSE(settings::get_settings().transcribe_gpu_device.has_value());
  EXPECT_FALSE(gpu_mark.load());
  // Cleared once, announced once.
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("no longer marked unavailable") != std::string::npos; }),
            1);
  EXPECT_TRUE(logs.contains("Transcription GPU no longer marked unavailable: the sonvex GPU device setting changed"));

  // Nothing reloads now; the next background load reloads the loaded model.
  emitter_->clear();
  EXPECT_TRUE(model_events().empty());
  // The model is already loaded, so without the pending mark this call would have no reason to
  // load it again.
  transcription_->begin_background_load();
  // The load runs in the background, so its events are complete only after this wait.
  transcription_->wait_for_load();
  EXPECT_EQ(model_events(), (std::vector<std::string>{"loading_started", "loading_completed"}));
}

TEST_F(ModelCommandTest, AvailableAcceleratorsListTheEnginesGpus) {
  for (const std::string flags : {"", "gpu"}) {
    SCOPED_TRACE(flags);
    // Starts again with other engine flags; the new context makes the second round use the new
    // manager.
    start(flags);
    auto a = call("get_available_accelerators");
    ASSERT_TRUE(a.ok) << a.error();
    // 8,192 bytes of memory are no whole mebibyte; the accelerator device is never listed.
    const std::string gpus =
        flags == "gpu" ? R"([{"id":"[\"vulkan\",\"id\",\"0000:01:00.0\"]","name":"Fake GPU","total_vram_mb":0}])" : "[]";
    EXPECT_EQ(a.value.dump(), R"({"transcribe":["auto","cpu","gpu"],"ort":["cpu"],"gpu_devices":)" + gpus + "}");
  }
}

}  // namespace
}  // namespace velto::commands
