/*
 * Exercises the settings store from outside. A test prepares a raw settings file, or keys in an
 * in-memory credential store, opens a store on a temporary folder, then compares four results: the
 * record returned, the file after a flush, the copies set aside beside it, and the captured log.
 * Repairs and key moves happen when the record is first read, so several tests call get_settings()
 * before flush() even where they ignore its result. Closing a store saves too, so stores are
 * closed before the file is rewritten for another round. GoogleTest builds a new fixture for each
 * test, so folder, keys and log start empty.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "logging/logger.h"
#include "settings/codec.h"
#include "settings/defaults.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velto::settings {
namespace {

using nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Collects the settings log lines (messages only) while alive.
class LogCapture {
 public:
  // Installs a logger whose front-end callback feeds lines_. The callback holds a raw pointer to
  // this object, so the destructor has to uninstall the logger while mu_ and lines_ still exist;
  // it does, since members are destroyed after the destructor body.
  LogCapture() {
    log::LoggerConfig config;
    config.console = log::ConsoleFilter::at_level(log::Level::Off);
    config.frontend = [this](const std::string& line, int) {
      // Lines can arrive from a store's saver thread while the test thread reads them, so both
      // sides take the lock.
      std::lock_guard lock(mu_);
      // Searches from the module tag onwards, so a "] " in an earlier prefix does not count, and
      // the message starts two characters after the match. Without the tag the position is
      // meaningless, but then the next line stores nothing.
      auto pos = line.find("] ", line.find("[nodra_app_lib::settings]"));
      if (line.find("[nodra_app_lib::settings]") != std::string::npos) lines_.push_back(line.substr(pos + 2));
    };
    EXPECT_TRUE(log::install_logger(std::move(config)).ok());
    log::webview_log_enabled = true;
    log::file_log_level = 5;
  }
  ~LogCapture() {
    log::uninstall_logger();
    log::webview_log_enabled = false;
    // This and the flag above go back to fixed values, not to ones saved by the constructor, so a
    // level set by other code before the capture is not restored.
    log::file_log_level = 4;
  }
  // Returns a copy, so a test can index the lines while more are being logged.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() {
    std::string out;
    // Goes through lines() and takes no lock here: mu_ is not recursive, and locking it twice on
    // one thread is undefined behaviour.
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class StoreTest : public ::testing::Test {
 protected:
  fs::path store_path() const { return dir_.path() / "settings_store.json"; }

  // Tests that leave the delay at zero call flush() before they read the settings file; those
  // about timed saving pass a few milliseconds. A failed open is recorded as a test failure and
  // gives a null pointer.
  std::shared_ptr<SettingsStore> open(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    SettingsStore::Options options;
    options.path = store_path();
    // The store shares keys_ with the test, so a later set_fail_writes() or items() acts on the
    // very object the store uses, and the keys outlive a store that is closed and reopened.
    options.credentials = keys_;
    options.auto_save_delay = delay;
    auto store = SettingsStore::open(std::move(options));
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? store.value() : nullptr;
  }

  // Wraps the value as {"settings": value}, the layout the store reads. The value need not be an
  // object: one test passes 42.
  void write_stored(const json& settings) { write_file(store_path(), json{{"settings", settings}}.dump()); }

  json file_settings() { return json::parse(read_file(store_path())).at("settings"); }

  // Finds the copies made before a repair. Files set aside whole begin with "settings_store.json."
  // instead, so they are not counted here. Directory order is unspecified, hence the tests check
  // for a single entry before they use the first.
  std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("settings_store.backup-", 0) == 0) found.push_back(e.path());
    return found;
  }

  // Members are destroyed in reverse order: log capture, keys, folder. A store local to a test
  // body is gone before all three, so its closing save still has a folder to write to and a logger
  // to report to.
  TempDir dir_;
  std::shared_ptr<credentials::InMemoryCredentialStore> keys_ = std::make_shared<credentials::InMemoryCredentialStore>();
  LogCapture logs_;
};

TEST_F(StoreTest, EmptyStoreGetsDefaultsWithoutMigrations) {
  auto store = open();
  AppSettings s = store->get_settings();
  AppSettings expected = default_settings();
  EXPECT_EQ(s, expected);
  // Tells a new store from a migrated one: a new store keeps the default version, while the stored
  // value 42 in the test below ends up with an empty one.
  EXPECT_EQ(s.whats_new_last_seen_version, "0.1.6");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(file_settings(), settings_to_json_value(expected));
  // A second load finds nothing to change and does not write.
  fs::remove(store_path());
  // The file is gone, but the record comes from memory. If this read marked anything as changed,
  // the flush would create the file again and the last check would fail.
  EXPECT_EQ(store->get_settings(), expected);
  ASSERT_TRUE(store->flush().ok());
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(StoreTest, KeysSurviveALostSettingsFile) {
  // The key is present before the store opens and no settings file exists, so the defaults hold an
  // empty key for this provider. Loading must take that as "not known here" and fetch the key, not
  // as "cleared" and delete it.
  ASSERT_TRUE(keys_->set("openai", "sk-kept").ok());
  auto store = open();
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("openai"), "sk-kept");
  EXPECT_EQ(keys_->items().at("openai"), "sk-kept");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store_path()).find("sk-kept"), std::string::npos);
}

TEST_F(StoreTest, NotAnObjectFallsBackToDefaultsAndMigrates) {
  write_stored(42);
  auto store = open();
  AppSettings s = store->get_settings();
  // The version is empty and not the default "0.1.6": a value was stored, even if unusable, so
  // this counts as an existing installation and the migrations run on the defaults.
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
  EXPECT_FALSE(s.onboarding_completed);
  EXPECT_TRUE(s.mute_while_recording);
  auto lines = logs_.lines();
  // The next checks index the first two lines, so the test stops here if there are fewer.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failed to parse stored settings (invalid type: integer `42`, expected struct AppSettings); "
                      "salvaging valid fields");
  EXPECT_EQ(lines[1], "Stored settings are not a JSON object; falling back to defaults");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_TRUE(file_settings().is_object());
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  // The copy holds the bare stored value, without the {"settings": ...} wrapper around it.
  EXPECT_EQ(json::parse(read_file(b[0])), json(42));
}

TEST_F(StoreTest, OneBadScalarFieldKeepsItsDefaultAndTheRestAsStored) {
  json raw = settings_to_json_value(default_settings());
  // Four edits to a valid record: a wrong type, two valid values that differ from the defaults,
  // and a field that is absent. Only the first one is invalid, and it alone must be dropped.
  raw["history_limit"] = "ten";
  raw["selected_model"] = "parakeet";
  raw["paste_delay_after_ms"] = 99;
  raw.erase("mute_while_recording");
  write_stored(raw);
  auto store = open();
  AppSettings s = store->get_settings();
  EXPECT_EQ(s.history_limit, 5u);
  EXPECT_EQ(s.selected_model, "parakeet");
  EXPECT_EQ(s.paste_delay_after_ms, 99u);
  // Salvage starts from the default record, not the field defaults.
  EXPECT_TRUE(s.mute_while_recording);
  EXPECT_NE(logs_.all().find("Dropping invalid settings field 'history_limit', keeping its default"),
            std::string::npos);
  ASSERT_TRUE(store->flush().ok());
  // The repair reaches the file as the number 5, so the next start has nothing to salvage; the
  // text "ten" lives on in the backup only.
  EXPECT_EQ(file_settings()["history_limit"], 5);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(json::parse(read_file(backups()[0]))["history_limit"], "ten");
}

TEST_F(StoreTest, BadElementsCostOnlyThemselves) {
  json raw = settings_to_json_value(default_settings());
  // Element 1, counted from zero, is a string where an object is needed. Dropping it leaves
  // elements 0 and 2 in their order, so two snippets remain.
  raw["snippets"] = json::array({{{"trigger", "sig"}, {"expansion", "Best, Me"}}, "garbage",
                                 {{"trigger", "addr"}, {"expansion", "1 Main St"}}});
  // The second replacement has no "to", which makes that element invalid but not the list. The
  // same idea follows for a number among texts, a null among map values and an array among
  // providers.
  raw["word_replacements"] = json::array({{{"from", "teh"}, {"to", "the"}}, {{"from", "x"}}});
  raw["custom_words"] = json::array({"Velto", 7, "ggml"});
  raw["post_process_models"] = {{"openai", "gpt-4o"}, {"groq", nullptr}};
  raw["bindings"]["mine"] = {{"id", "mine"}, {"name", "Mine"}};  // lacks three fields
  // A valid change right beside the broken binding, to show that dropping one entry does not reset
  // its neighbours to their defaults.
  raw["bindings"]["cancel"]["current_binding"] = "f12";
  raw["post_process_prompts"] = json::array({{{"id", "mine"}, {"name", "Mine"}, {"prompt", "Fix ${output}"}}, 3});
  raw["post_process_providers"].push_back(json::array({"broken"}));
  write_stored(raw);

  auto store = open();
  AppSettings s = store->get_settings();
  EXPECT_EQ(s.snippets, (std::vector<Snippet>{{"sig", "Best, Me"}, {"addr", "1 Main St"}}));
  EXPECT_EQ(s.word_replacements, (std::vector<WordReplacement>{{"teh", "the"}}));
  EXPECT_EQ(s.custom_words, (std::vector<std::string>{"Velto", "ggml"}));
  EXPECT_EQ(s.post_process_models.at("openai"), "gpt-4o");
  EXPECT_EQ(s.post_process_models.at("groq"), "");  // the reconciliation puts the entry back
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "f12");
  EXPECT_FALSE(s.bindings.count("mine"));
  ASSERT_EQ(s.post_process_prompts.size(), 1u);
  EXPECT_EQ(s.post_process_prompts[0].id, "mine");
  // Nine is the size of the default list: the broken tenth entry is gone and nothing was added in
  // its place.
  EXPECT_EQ(s.post_process_providers.size(), 9u);

  std::string log = logs_.all();
  EXPECT_NE(log.find("Dropping invalid element 1 of settings field 'snippets'"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropping invalid entry 'groq' of settings field 'post_process_models'"), std::string::npos);
  // Element and entry messages are worded differently from the one for a whole field, so its
  // absence proves that no field was given up entirely.
  EXPECT_EQ(log.find("Dropping invalid settings field"), std::string::npos) << log;

  // The raw value was kept before the repaired record replaced it.
  ASSERT_TRUE(store->flush().ok());
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(json::parse(read_file(backups()[0])), raw);
  EXPECT_EQ(file_settings()["snippets"].size(), 2u);
}

TEST_F(StoreTest, ACollectionWithNoValidElementFallsBackToItsDefault) {
  json raw = settings_to_json_value(default_settings());
  // Both elements are invalid, so filtering would leave an empty list. The result is the default
  // prompts instead, unlike a list that keeps at least one good element.
  raw["post_process_prompts"] = json::array({1, 2});
  raw["snippets"] = nullptr;
  write_stored(raw);
  // The temporary store lives until the end of this statement, so the record is copied out first
  // and the store then closes.
  AppSettings s = open()->get_settings();
  EXPECT_EQ(s.post_process_prompts, default_post_process_prompts());
  EXPECT_TRUE(s.snippets.empty());
  EXPECT_NE(logs_.all().find("Dropping invalid settings field 'snippets', keeping its default"), std::string::npos);
}

TEST_F(StoreTest, MissingDefaultBindingIsAddedAndWrittenBack) {
  json raw = settings_to_json_value(default_settings());
  raw["bindings"].erase("cancel");
  // This entry has all five fields, so it is valid and stays, although no default binding has its
  // name. The "mine" in the test of bad elements lacks three of them and is dropped.
  raw["bindings"]["mine"] = {{"id", "mine"}, {"name", "M"}, {"description", ""}, {"default_binding", "f1"},
                             {"current_binding", "f1"}};
  write_stored(raw);
  auto store = open();
  AppSettings s = store->get_settings();
  EXPECT_TRUE(s.bindings.count("cancel"));
  EXPECT_TRUE(s.bindings.count("mine"));
  EXPECT_NE(logs_.all().find("Adding missing binding: cancel"), std::string::npos);
  ASSERT_TRUE(store->flush().ok());
  EXPECT_TRUE(file_settings()["bindings"].contains("cancel"));
  // Adding what is missing loses nothing of the user's, so no backup is made. Backups belong to
  // repairs that discard something.
  EXPECT_TRUE(backups().empty());
}

TEST_F(StoreTest, ProviderAddedByANewVersionIsWrittenBackOnce) {
  json raw = settings_to_json_value(default_settings());
  auto& providers = raw["post_process_providers"];
  // Removes the eighth of nine providers, and its key and model entries below, to imitate a record
  // written before that provider existed.
  providers.erase(providers.begin() + 7);  // bedrock_mantle
  raw["post_process_api_keys"].erase("bedrock_mantle");
  raw["post_process_models"].erase("bedrock_mantle");
  write_stored(raw);
  auto store = open();
  // It was taken from index 7 but comes back last: missing providers are appended, not put back in
  // their default position.
  EXPECT_EQ(store->get_settings().post_process_providers.back().id, "bedrock_mantle");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(file_settings()["post_process_providers"].size(), 9u);
  // With the file deleted, a second load that added the provider again would show up as a new file
  // after the flush.
  fs::remove(store_path());
  (void)store->get_settings();
  ASSERT_TRUE(store->flush().ok());
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(StoreTest, ApiKeysLiveInTheCredentialStore) {
  auto store = open();
  auto updated = store->update_settings([](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-live-1"; });
  ASSERT_TRUE(updated.ok());
  // Compares the whole map, so it also proves that providers with an empty key get no item of
  // their own.
  EXPECT_EQ(keys_->items(), (std::map<std::string, std::string>{{"openai", "sk-live-1"}}));
  ASSERT_TRUE(store->flush().ok());
  std::string file = read_file(store_path());
  EXPECT_EQ(file.find("sk-live-1"), std::string::npos);
  // The entry stays in the file with an empty text. On load an empty text means the key has to be
  // looked up in the credential store.
  EXPECT_EQ(file_settings()["post_process_api_keys"]["openai"], "");
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("openai"), "sk-live-1");

  // A fresh process (new store object) restores the key from the credential store.
  store.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->get_settings().post_process_api_keys.at("openai"), "sk-live-1");
  // Counts lookups up to here; the read that follows must not add one.
  int queries = keys_->get_calls();
  (void)reopened->get_settings();
  EXPECT_EQ(keys_->get_calls(), queries) << "keys are cached after the first load";

  // Clearing the key removes the item.
  ASSERT_TRUE(reopened->update_settings([](AppSettings& s) { s.post_process_api_keys["openai"] = ""; }).ok());
  EXPECT_TRUE(keys_->items().empty());
  EXPECT_EQ(logs_.all().find("sk-live-1"), std::string::npos);
}

TEST_F(StoreTest, KeyLeftInTheFileMovesToTheCredentialStoreAtOnce) {
  json raw = settings_to_json_value(default_settings());
  raw["post_process_api_keys"]["groq"] = "gsk-old";
  write_stored(raw);
  auto store = open();
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("groq"), "gsk-old");
  // Checked before any flush: the key is in the credential store as soon as the record has been
  // read, so it is held there before the file loses it.
  EXPECT_EQ(keys_->items().at("groq"), "gsk-old");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store_path()).find("gsk-old"), std::string::npos);
}

// A key leaves a place only once another place holds it.
TEST_F(StoreTest, KeyOfAProviderTheStoredMapLacksStaysInTheCredentialStore) {
  ASSERT_TRUE(keys_->set("openai", "sk-held").ok());
  // Two ways for a stored map to say nothing about the key: the entry is absent, or it is null and
  // therefore dropped. Neither may be read as a cleared key, which would delete the item. Only a
  // change that sets the text to empty does that.
  for (const json& stored_keys : {json{{"groq", ""}}, json{{"openai", nullptr}}}) {
    SCOPED_TRACE(stored_keys.dump());
    json raw = settings_to_json_value(default_settings());
    raw["post_process_api_keys"] = stored_keys;
    // The store of the previous round was closed at the end of the loop body, so its closing save
    // cannot overwrite this file.
    write_stored(raw);
    auto store = open();
    EXPECT_EQ(store->get_settings().post_process_api_keys.at("openai"), "sk-held");
    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(keys_->items().at("openai"), "sk-held");
    EXPECT_EQ(read_file(store_path()).find("sk-held"), std::string::npos);
  }
}

// A key an older version left in the clear, which the credential store cannot take: it leaves
// the settings file all the same, for a copy beside it readable by the user alone that holds it
// and no other key. The running process keeps using it, and further saves neither bring it back
// nor make more copies.
TEST_F(StoreTest, ClearTextKeyTheCredentialStoreCannotTakeLeavesTheFileForAPrivateCopy) {
  json raw = settings_to_json_value(default_settings());
  raw["post_process_api_keys"]["groq"] = "gsk-old";
  write_stored(raw);
  // Has to be set before the first read, because that is when the key would be moved.
  keys_->set_fail_writes(true);
  auto store = open();
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("groq"), "gsk-old");
  (void)store->get_settings();
  // The update touches only the model, yet it fails, because the old key is still waiting for the
  // credential store. The model is stored all the same, as the check on the file shows.
  EXPECT_FALSE(store->update_settings([](AppSettings& s) { s.selected_model = "m"; }).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store_path()).find("gsk-old"), std::string::npos);
  EXPECT_EQ(file_settings()["selected_model"], "m");
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("groq"), "gsk-old");
  auto copies = backups();
  // Still one copy after two reads, an update and a flush, each of which could have made another.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(json::parse(read_file(copies[0]))["post_process_api_keys"]["groq"], "gsk-old");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The mask removes the file type bits, leaving permissions to compare with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = logs_.all();
  const std::string told =
      "The API key of provider 'groq' could not be saved to the credential store; it left the "
      "settings file for " +
      copies[0].string();
  EXPECT_NE(log.find(told), std::string::npos) << log;
  // First and last occurrence are at the same place, so the message was logged exactly once.
  EXPECT_EQ(log.find(told), log.rfind(told));
  EXPECT_EQ(log.find("gsk-old"), std::string::npos);
}

// With no room for a copy (a full disk), the key stays where the older version left it: it is
// the user's only copy. Once the disk has room again the file is written with it still there,
// and the next start with a working credential store moves it there.
TEST_F(StoreTest, ClearTextKeyStaysWhileNoCopyOfItCanBeWritten) {
  std::string why;
  // A volume of 64 << 10 = 65536 bytes that can really be filled. Where it cannot be mounted, the
  // test is skipped with the reason. It is declared before the stores, so it outlives them and
  // their closing saves.
  auto small = testing_support::SmallDisk::mount(dir_.path() / "small", 64 << 10, &why);
  if (!small) GTEST_SKIP() << why;
  const fs::path disk = small->folder();
  json raw = settings_to_json_value(default_settings());
  raw["post_process_api_keys"]["groq"] = "gsk-old";
  write_file(disk / "settings_store.json", json{{"settings", raw}}.dump());
  SettingsStore::Options options;
  options.path = disk / "settings_store.json";
  options.credentials = keys_;
  options.auto_save_delay = std::chrono::milliseconds(0);
  keys_->set_fail_writes(true);
  {
    // Options is passed as a copy here, not moved, because the second start below uses it again.
    auto store = SettingsStore::open(options);
    ASSERT_TRUE(store.ok()) << store.error();
    // Filled after opening but before the first read, since that read is what tries to write the
    // private copy.
    ASSERT_TRUE(small->fill());
    EXPECT_EQ((*store)->get_settings().post_process_api_keys.at("groq"), "gsk-old");
    EXPECT_FALSE((*store)->update_settings([](AppSettings& s) { s.selected_model = "m"; }).ok());
    EXPECT_FALSE((*store)->flush().ok());
    small->empty();
    // The earlier failed flush kept the change pending, so this one writes it without another
    // update. The key goes into the file again because it has no other lasting place yet.
    ASSERT_TRUE((*store)->flush().ok());
    const json stored = json::parse(read_file(disk / "settings_store.json")).at("settings");
    EXPECT_EQ(stored["post_process_api_keys"]["groq"], "gsk-old");
    EXPECT_EQ(stored["selected_model"], "m");
  }
  // The first store is closed by now. The next one starts with only the file to go by, like a
  // restart of the application.
  keys_->set_fail_writes(false);
  auto store = SettingsStore::open(options);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ((*store)->get_settings().post_process_api_keys.at("groq"), "gsk-old");
  ASSERT_TRUE((*store)->flush().ok());
  EXPECT_EQ(keys_->items().at("groq"), "gsk-old");
  EXPECT_EQ(read_file(disk / "settings_store.json").find("gsk-old"), std::string::npos);
}

TEST_F(StoreTest, KeyThatCannotBeSavedIsReportedAndKeptForTheSession) {
  auto store = open();
  keys_->set_fail_writes(true);
  auto r = store->update_settings([](AppSettings& s) {
    s.post_process_api_keys["openai"] = "sk-unsaved";
    s.selected_model = "m";
  });
  // An error here does not mean that nothing happened. Callers of update_settings() must read it
  // as "applied, but these keys will not outlast the process". set_api_key() differs: on error it
  // changes nothing.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to save API keys to the credential store for: openai");
  // The rest of the change is stored, and the running process still has the key.
  AppSettings s = store->get_settings();
  EXPECT_EQ(s.selected_model, "m");
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-unsaved");
  std::string log = logs_.all();
  EXPECT_NE(log.find("Failed to save the API key of provider 'openai'"), std::string::npos);
  EXPECT_EQ(log.find("sk-unsaved"), std::string::npos);
}

// A key set on its own goes to the credential store before the record holds it: refused by the
// check, or not taken by the store, it changes nothing; taken, it is saved even while another
// provider's key from earlier still waits for the store.
TEST_F(StoreTest, ASingleKeyIsStoredOnlyOnceTheCredentialStoreHasIt) {
  auto store = open();
  auto no_provider = [](AppSettings&) -> Status { return make_error("Provider 'x' not found"); };
  auto any = [](AppSettings&) -> Status { return {}; };
  // The check runs before the credential store is touched, and its error comes back unchanged.
  EXPECT_EQ(store->set_api_key("openai", "sk-1", no_provider).error(), "Provider 'x' not found");
  EXPECT_TRUE(keys_->items().empty());
  keys_->set_fail_writes(true);
  Status refused = store->set_api_key("openai", "sk-1", any);
  ASSERT_FALSE(refused.ok());
  // rfind(text, 0) == 0 tests for a prefix; the credential store's own reason follows it.
  EXPECT_EQ(refused.error().rfind("The API key was not saved: ", 0), 0u) << refused.error();
  // Stays empty even in memory, whereas a key refused during update_settings() remains usable for
  // the session.
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("openai"), "");
  // Leaves a second provider's key unsaved on purpose. The set_api_key() below must report on its
  // own key alone and not fail because of this one.
  EXPECT_FALSE(store->update_settings([](AppSettings& s) { s.post_process_api_keys["groq"] = "gsk-waiting"; }).ok());
  keys_->set_fail_writes(false);
  ASSERT_TRUE(store->set_api_key("openai", "sk-2", any).ok());
  EXPECT_EQ(keys_->items().at("openai"), "sk-2");
  EXPECT_EQ(store->get_settings().post_process_api_keys.at("openai"), "sk-2");
  ASSERT_TRUE(store->flush().ok());
  // "sk-" is also part of "gsk-", so this one search covers all three keys used above.
  EXPECT_EQ(read_file(store_path()).find("sk-"), std::string::npos);
  EXPECT_EQ(read_file(store_path()).find("gsk-waiting"), std::string::npos);
}

TEST_F(StoreTest, ConcurrentUpdatesOfDifferentFieldsAllPersist) {
  // A short delay lets the saver thread run between updates, so saving competes with both writers.
  auto store = open(std::chrono::milliseconds(5));
  constexpr int kRounds = 50;
  std::thread a([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(store->update_settings([&](AppSettings& s) { s.paste_delay_ms = static_cast<uint64_t>(i); }).ok());
  });
  // Each round appends to what the record already holds. If two updates started from the same old
  // record, one would overwrite the other and fewer than 50 words would remain; the first thread's
  // plain assignments could hide such a loss.
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(store->update_settings([&](AppSettings& s) { s.custom_words.push_back(std::to_string(i)); }).ok());
  });
  a.join();
  b.join();
  AppSettings s = store->get_settings();
  EXPECT_EQ(s.paste_delay_ms, static_cast<uint64_t>(kRounds));
  ASSERT_EQ(s.custom_words.size(), static_cast<size_t>(kRounds)) << "an update was lost";
  // No flush before this: the reopened record has to come from the save made on closing.
  store.reset();  // closing saves
  AppSettings reopened = open()->get_settings();
  EXPECT_EQ(reopened.paste_delay_ms, static_cast<uint64_t>(kRounds));
  EXPECT_EQ(reopened.custom_words.size(), static_cast<size_t>(kRounds));
}

TEST_F(StoreTest, RefusedUpdateStoresNothingAndNestedReadsWork) {
  auto store = open();
  auto r = store->try_update_settings([&](AppSettings& s) -> Status {
    s.selected_model = "changed";
    // Reading inside a change does not deadlock.
    EXPECT_EQ(store->get_settings().selected_model, "");
    return make_error("Update checks are disabled by system configuration (NODRA_DISABLE_UPDATER)");
  });
  // The draft was already modified when the callback returned its error; the whole draft is
  // discarded and the error text is passed on as it is.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Update checks are disabled by system configuration (NODRA_DISABLE_UPDATER)");
  EXPECT_EQ(store->get_settings().selected_model, "");
}

TEST_F(StoreTest, AutoSaveWritesTheFileWithoutAFlush) {
  auto store = open(std::chrono::milliseconds(10));
  ASSERT_TRUE(store->update_settings([](AppSettings& s) { s.selected_model = "auto-saved"; }).ok());
  // Waits for the saver thread; the bound only keeps a broken saver from hanging the test.
  for (int i = 0; i < 500; ++i) {
    // The file may not exist yet, so that is checked before reading. At 500 rounds of 10 ms the
    // sleeps add up to 5 seconds at most.
    if (fs::exists(store_path()) && read_file(store_path()).find("auto-saved") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(read_file(store_path()).find("auto-saved"), std::string::npos);
}

TEST_F(StoreTest, FailedSaveIsReportedAndRetried) {
  SettingsStore::Options options;
  options.path = dir_.path() / "inner" / "settings_store.json";
  options.credentials = keys_;
  options.auto_save_delay = std::chrono::milliseconds(0);
  auto store = SettingsStore::open(std::move(options)).value();
  // Opening succeeded although "inner" did not exist beforehand. The change is accepted in memory
  // and waits there for a save.
  ASSERT_TRUE(store->update_settings([](AppSettings& s) { s.selected_model = "pending"; }).ok());
  fs::remove_all(dir_.path() / "inner");
  Status failed = store->flush();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("settings_store.json"), std::string::npos) << failed.error();
  // The folder must be put back by hand, since the failed flush shows that saving does not create
  // it. The second flush then writes the change still pending from the first.
  fs::create_directories(dir_.path() / "inner");
  ASSERT_TRUE(store->flush().ok());
  EXPECT_NE(read_file(dir_.path() / "inner" / "settings_store.json").find("pending"), std::string::npos);
}

TEST_F(StoreTest, CorruptFileIsMovedAsideNotOverwritten) {
  // Both braces are left open, so the text is not valid JSON and nothing in it is salvaged, not
  // even the readable model.
  write_file(store_path(), "{\"settings\": {\"selected_model\": \"x\"");
  auto store = open();
  (void)store->get_settings();
  ASSERT_TRUE(store->flush().ok());
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("settings_store.json.corrupt-", 0) == 0) {
      found = true;
      EXPECT_EQ(read_file(e.path()), "{\"settings\": {\"selected_model\": \"x\"");
    }
  EXPECT_TRUE(found);
  EXPECT_TRUE(file_settings().is_object());
}

TEST_F(StoreTest, OverDeepFileIsMovedAsideLikeACorruptOne) {
  // The brackets balance, so the text is valid JSON; it is the nesting of 100,000 arrays that
  // makes the store refuse it.
  const std::string text = "{\"settings\":{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  write_file(store_path(), text);
  auto store = open();
  // Equal to the plain defaults, version included, so a file moved aside counts as no store at all
  // and no migrations run, unlike the stored 42.
  EXPECT_EQ(store->get_settings(), default_settings());
  ASSERT_TRUE(store->flush().ok());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("settings_store.json.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), text);
}

// A value that follows JSON's grammar but that the reader cannot hold (a number beyond the range
// of a double, bytes that are not UTF-8) costs only its own field, also in a list or an unknown
// key: the rest of the store is kept, and nothing is moved aside as corrupt.
TEST_F(StoreTest, OneUnreadableValueCostsOnlyItsField) {
  // Most cases put a valid field after the unreadable value, with history_limit at 12 where the
  // default is 5, so they also prove that reading went on past it.
  struct Case {
    const char* what;
    std::string members;  // stored after "theme":"dark"
    std::function<void(const AppSettings&)> check;
  } cases[] = {
      {"a number field", R"("selected_model":"kept","history_limit":1e400)",
       [](const AppSettings& s) {
         EXPECT_EQ(s.history_limit, 5u);
         EXPECT_EQ(s.selected_model, "kept");
       }},
      {"a float field", R"("selected_model":"kept","word_correction_threshold":-1E+999,"history_limit":12)",
       [](const AppSettings& s) {
         EXPECT_EQ(s.word_correction_threshold, default_settings().word_correction_threshold);
         EXPECT_EQ(s.history_limit, 12u);
       }},
      {"an unknown key", R"("selected_model":"kept","from_later":[1e400],"history_limit":12)",
       [](const AppSettings& s) { EXPECT_EQ(s.history_limit, 12u); }},
      {"a list element", R"("custom_words":["Velto",1e400,"ggml"],"history_limit":12)",
       [](const AppSettings& s) {
         EXPECT_EQ(s.custom_words, (std::vector<std::string>{"Velto", "ggml"}));
         EXPECT_EQ(s.history_limit, 12u);
       }},
      {"a text", "\"selected_model\":\"ke\xFFpt\",\"history_limit\":12",
       [](const AppSettings& s) {
         // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and
         // the rest of the text is kept, so the field does not fall back to its default.
         EXPECT_EQ(s.selected_model, "ke\xEF\xBF\xBDpt");
         EXPECT_EQ(s.history_limit, 12u);
       }},
      {"an unknown key's name", "\"\xC0\xAF\":1,\"selected_model\":\"kept\",\"history_limit\":12",
       [](const AppSettings& s) {
         EXPECT_EQ(s.selected_model, "kept");
         EXPECT_EQ(s.history_limit, 12u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the folder so that the search for ".corrupt-" sees this round's files only. The
    // store of the round before is already closed.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    write_file(store_path(), R"({"settings":{"theme":"dark",)" + c.members + "}}");
    auto store = open();
    AppSettings s = store->get_settings();
    EXPECT_EQ(s.theme, Theme::Dark);
    c.check(s);
    ASSERT_TRUE(store->flush().ok());
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
    EXPECT_EQ(file_settings()["theme"], "dark");
  }
  EXPECT_NE(logs_.all().find("numbers beyond the range of a double"), std::string::npos) << logs_.all();
}

// The copy kept before a repair holds no key text that the record took over (those go to the
// credential store); a text nothing else holds is the user's only copy and stays.
TEST_F(StoreTest, SalvageBackupHoldsNoKeyTheRecordTookOver) {
  json object_form = {{"history_limit", "x"}, {"post_process_api_keys", {{"groq", "gsk-took-1"}, {"openai", ""}}}};
  json array_form = json::array({"not a version"});
  // Adds 38 nulls after the first element, which puts the key map below at index 39 of a
  // 40-element array.
  for (int i = 1; i < 39; ++i) array_form.push_back(nullptr);
  array_form.push_back(json{{"groq", "gsk-only-2"}});
  struct Case {
    const char* what;
    json raw;
    const char* key;
    // False where the record took the key, so the credential store holds it. True for the array:
    // it is read as defaults, its key never enters the record, and the backup is the only place
    // left for it.
    bool in_backup;
  } cases[] = {
      {"object form", object_form, "gsk-took-1", false},
      {"array form, read as defaults", array_form, "gsk-only-2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    write_stored(c.raw);
    auto store = open();
    (void)store->get_settings();
    ASSERT_TRUE(store->flush().ok());
    auto b = backups();
    ASSERT_EQ(b.size(), 1u);
    const std::string backup = read_file(b[0]);
    EXPECT_EQ(backup.find(c.key) != std::string::npos, c.in_backup) << backup;
    EXPECT_EQ(read_file(store_path()).find(c.key), std::string::npos);
  }
  // keys_ lasts through both rounds, so this also shows that the array's key did not replace the
  // one from the first round.
  EXPECT_EQ(keys_->items().at("groq"), "gsk-took-1");
  // Everything else of the user's value is in the copy.
  json copy = json::parse(read_file(backups()[0]));
  EXPECT_EQ(copy[0], "not a version");
}

// A store far larger than any record is set aside whole, not read, copied and rewritten at every
// change; the application starts on defaults.
TEST_F(StoreTest, OversizedStoreIsSetAside) {
  // The padding alone is as long as the limit, so the whole text exceeds it. The JSON is valid and
  // names a model, yet the model reads as empty below: size alone decides.
  const std::string text =
      R"({"settings":{"selected_model":"m"},"pad":")" + std::string(kMaxStoreFileBytes, 'x') + "\"}";
  write_file(store_path(), text);
  ::chmod(store_path().c_str(), 0644);
  auto store = open();
  EXPECT_EQ(store->get_settings().selected_model, "");
  ASSERT_TRUE(store->flush().ok());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("settings_store.json.too-large-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), text.size());
  // The file was opened up to 0644 above, so these permissions come from setting it aside and not
  // from how it was created.
  EXPECT_EQ(fs::status(aside[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "a set-aside file can hold keys of an older version";
  EXPECT_LT(fs::file_size(store_path()), 64u << 10);
  EXPECT_NE(logs_.all().find("is larger than 16777216 bytes; moved it to"), std::string::npos) << logs_.all();
}

// What nothing reads leaves the file at the next save: members of the store other than
// "settings", and unknown fields of the record too large to be keys of a later version. Small
// unknown fields stay until the record is next written.
TEST_F(StoreTest, UnknownBlobsLeaveTheFile) {
  json raw = settings_to_json_value(default_settings());
  raw["selected_model"] = "m";
  raw["zz_blob"] = std::string(100'000, 'b');
  raw["tiny_unknown"] = 1;
  write_file(store_path(), json{{"settings", raw}, {"other", {{"x", std::string(1000, 'o')}}}}.dump());
  auto store = open();
  EXPECT_EQ(store->get_settings().selected_model, "m");
  // No update was made: dropping the large field while loading is itself a change to be saved.
  ASSERT_TRUE(store->flush().ok());
  json file = json::parse(read_file(store_path()));
  EXPECT_FALSE(file.contains("other"));
  EXPECT_FALSE(file["settings"].contains("zz_blob"));
  EXPECT_EQ(file["settings"]["tiny_unknown"], 1);
  EXPECT_EQ(file["settings"]["selected_model"], "m");
  // 100009 matches the 100000 characters of the text, its two quotes and the 7 characters of the
  // name.
  EXPECT_NE(logs_.all().find("Dropping the unknown settings field 'zz_blob' (100009 bytes)"), std::string::npos)
      << logs_.all();
}

TEST_F(StoreTest, FilesThatCanHoldKeysAreReadableByTheUserOnly) {
  // The bad history_limit forces a repair and thereby a backup, so both kinds of file exist to be
  // checked.
  write_stored(json{{"history_limit", "x"}, {"post_process_api_keys", {{"groq", "gsk-1"}}}});
  ::chmod(store_path().c_str(), 0644);
  auto store = open();
  (void)store->get_settings();
  ASSERT_TRUE(store->flush().ok());
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which cannot equal 0600, so a missing file fails the check.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(store_path()), 0600u);
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(mode(b[0]), 0600u);
}

TEST_F(StoreTest, UnusableFolderFailsToOpen) {
  write_file(dir_.path() / "blocker", "not a folder");
  SettingsStore::Options options;
  // The parent of this path is a regular file, so the folder cannot be created. The error comes
  // from opening, not from the first save.
  options.path = dir_.path() / "blocker" / "settings_store.json";
  options.credentials = keys_;
  auto store = SettingsStore::open(std::move(options));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().rfind("Failed to initialize store", 0), 0u);
}

TEST_F(StoreTest, ProcessWideStoreCanBePointedAtAFolder) {
  // From here the free functions act on this store, which the process-wide pointer keeps alive
  // after the temporary returned by open() is gone.
  set_default_settings_store(open());
  ASSERT_TRUE(update_settings([](AppSettings& s) { s.theme = Theme::Dark; }).ok());
  EXPECT_EQ(get_settings().theme, Theme::Dark);
  AppSettings logged = get_settings_logged();
  EXPECT_NE(logs_.all().find("Loaded settings: AppSettings { settings_schema_version: 3, "), std::string::npos);
  EXPECT_EQ(logged.theme, Theme::Dark);
  ASSERT_TRUE(flush_settings().ok());
  // Releases the process-wide store before the fixture is destroyed; otherwise it would outlive
  // the temporary folder and carry over into later tests.
  set_default_settings_store(nullptr);
  EXPECT_EQ(file_settings()["theme"], "dark");
}

}  // namespace
}  // namespace velto::settings
