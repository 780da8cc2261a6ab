// The post-processing, prompt and word-list commands as the front end calls them, over the
// settings store in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "commands/app/command_fixture.h"
#include "llm_client/loopback_server.h"
#include "support/small_disk.h"

namespace velto::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::CommandTest;
using testing::FakeShortcuts;

// Adds a recording shortcut service and a clock the test controls to the common command fixture.
// The tests send commands by name with JSON arguments through call() and then read the result back
// with stored() or stored_key().
class PostProcessCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app_->state.manage<ShortcutService>(shortcuts_);
    // Reads the member at every call, so a test moves time by assigning clock_ms_.
    app_->now_ms = [this] { return clock_ms_.load(); };
  }
  // Lets one table column cover both outcomes: the JSON of a success, which is "null" for a
  // command without a result, or the plain error text of a failure.
  std::string answer(const testing::Answer& a) { return a.ok ? a.value.dump() : a.error(); }
  // A string of `n` copies of `unit` (one character each).
  static std::string repeat(const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  }

  // Shared with the app state in SetUp, so the tests can read the calls that the commands made on
  // it.
  std::shared_ptr<FakeShortcuts> shortcuts_ = std::make_shared<FakeShortcuts>();
  // The expected prompt ids spell out this number, so changing it means changing them as well. It
  // is atomic because the concurrency test reads it from several threads.
  std::atomic<int64_t> clock_ms_{1'718'000'000'000};
};

// Switches on twice and then off, so that the repeated switch is covered too.
TEST_F(PostProcessCommandTest, SwitchingPostProcessingMovesItsShortcut) {
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":true})").ok);
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":true})").ok);
  ASSERT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":false})").ok);
  // The second "on" changes no setting but still reaches the shortcut service, hence two entries
  // ending in 1 before the one ending in 0.
  EXPECT_EQ(shortcuts_->calls(), (std::vector<std::string>{"post_process:1", "post_process:1", "post_process:0"}));
  EXPECT_EQ(stored_key("post_process_enabled"), false);

  // Every switch reconciles the Secure Input fallback, whatever the binding did.
  const auto calls = services_->calls();
  // Three switches, three reconciliations: the repeated one counts here as well.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "secure_input"), 3);
}

// Runs good and bad calls against one store and then checks what they left behind together.
TEST_F(PostProcessCommandTest, ProviderCommands) {
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  // The order matters, since the rows share the store: the groq key is set and then cleared, and
  // the later checks see only the final state. The two rows with unknown ids in
  // set_post_process_provider and the key command must leave no trace.
  const std::vector<Case> cases = {
      {"change_post_process_base_url_setting", R"({"providerId":"custom","baseUrl":" http://10.0.0.2:8080/v1/ "})",
       true, "null"},
      {"change_post_process_base_url_setting", R"({"providerId":"openai","baseUrl":"http://evil"})", false,
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"change_post_process_base_url_setting", R"({"providerId":"nope","baseUrl":""})", false,
       "Provider 'nope' not found"},
      {"change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":"gsk-1"})", true, "null"},
      {"change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":""})", true, "null"},
      {"change_post_process_api_key_setting", R"({"providerId":"Groq","apiKey":"x"})", false,
       "Provider 'Groq' not found"},
      {"change_post_process_model_setting", R"({"providerId":"openai","model":"gpt-4.1-mini"})", true, "null"},
      {"set_post_process_provider", R"({"providerId":"anthropic"})", true, "null"},
      {"set_post_process_provider", R"({})", false,
       "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider missing "
       "required key providerId"},
      {"set_post_process_provider", R"({"providerId":"mistral"})", false, "Provider 'mistral' not found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
  }
  const auto s = stored();
  auto custom = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                             [](const auto& p) { return p.id == "custom"; });
  // The spaces and the final slash survive, so the command stores the address without trimming it.
  EXPECT_EQ(custom->base_url, " http://10.0.0.2:8080/v1/ ");
  auto openai = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                             [](const auto& p) { return p.id == "openai"; });
  // The refused edit left the address of this provider as it was.
  EXPECT_EQ(openai->base_url, "https://api.openai.com/v1");
  // Clearing a key leaves an entry with an empty string, whereas the refused "Groq" below must not
  // create an entry at all.
  EXPECT_EQ(s.post_process_api_keys.at("groq"), "");
  EXPECT_EQ(s.post_process_models.at("openai"), "gpt-4.1-mini");
  // The refused "mistral" came after "anthropic", so this also shows that a failed selection does
  // not replace the current one.
  EXPECT_EQ(s.post_process_provider_id, "anthropic");
  EXPECT_EQ(s.post_process_api_keys.count("Groq"), 0u);
}

// The key file where no key can be written: a folder or a FIFO in its place, or a full disk.
// Setting a key fails and says why; the key is kept nowhere (neither in the settings file nor as
// the key the settings hand out), the one set before stays; a FIFO holds nothing up. Once the key
// file can be written again the same command stores the key there, never in the settings file.
TEST_F(PostProcessCommandTest, AKeyTheKeyFileCannotTakeIsRefusedAndKeptNowhere) {
  using testing_support::SmallDisk;
  // One way to make the key file unwritable. `spoil` sets it up and returns false when it cannot,
  // `mend` undoes it, and `why` is a piece of the error text the user must see.
  struct Case {
    const char* name;
    bool small_disk;  // the data folder is a small disk of its own
    std::function<bool(const fs::path& data, const SmallDisk* disk)> spoil;
    std::function<void(const fs::path& data, const SmallDisk* disk)> mend;
    const char* why;
  } cases[] = {
      {"a folder", false,
       [](const fs::path& d, const SmallDisk*) {
         // fs::remove returns true only if it removed something, so the key file must exist by
         // now. The folder inside makes the new folder non-empty, which is why mending it takes
         // remove_all.
         return fs::remove(d / "credentials.json") && fs::create_directories(d / "credentials.json" / "x");
       },
       [](const fs::path& d, const SmallDisk*) { fs::remove_all(d / "credentials.json"); }, "Is a directory"},
      {"a FIFO", false,
       [](const fs::path& d, const SmallDisk*) {
         // mkfifo reports success as 0. Opening a FIFO for reading or writing can block until the
         // other end is opened, so a store that simply opened it could hang this test.
         return fs::remove(d / "credentials.json") && ::mkfifo((d / "credentials.json").c_str(), 0600) == 0;
       },
       [](const fs::path& d, const SmallDisk*) { fs::remove(d / "credentials.json"); }, "not a regular file"},
      {"a full disk", true, [](const fs::path&, const SmallDisk* disk) { return disk->fill(); },
       [](const fs::path&, const SmallDisk* disk) { disk->empty(); }, "No space left on device"},
  };
  // Each round uses a folder and a store of its own, so that damage done in one case cannot reach
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_.path() / c.name;
    fs::create_directories(data);
    // Declared before the store, so it is destroyed after it: the disk outlives the local handle
    // on the store that writes to it.
    std::unique_ptr<SmallDisk> disk;
    if (c.small_disk) {
      std::string why;
      disk = SmallDisk::mount(data, 64 << 10, &why);
      // Not every machine lets a test mount a disk. This case is then skipped with a note, while
      // the other two still run.
      if (!disk) {
        std::cerr << "[ SKIPPED ] " << c.name << ": " << why << "\n";
        continue;
      }
    }
    settings::SettingsStore::Options options;
    options.path = data / "settings_store.json";
    // Keys get a file of their own next to the settings file, which lets the test search each file
    // separately.
    options.credentials = std::make_shared<credentials::FileCredentialStore>(data / "credentials.json");
    options.auto_save_delay = std::chrono::milliseconds(0);
    auto store = settings::SettingsStore::open(std::move(options));
    ASSERT_TRUE(store.ok()) << store.error();
    // The commands use the default store, so it is switched to this round's store before the first
    // call.
    settings::set_default_settings_store(*store);
    // Puts a good key in place first: it is the value that must survive the failure, and saving it
    // creates the file that the first two `spoil` steps remove.
    ASSERT_TRUE(call("change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-before-1"})").ok);
    ASSERT_TRUE((*store)->flush().ok());
    // A case that cannot be set up counts as a failure, unlike the missing disk above. strerror
    // gives the reason left by the last system call.
    if (!c.spoil(data, disk.get())) {
      ADD_FAILURE() << "cannot prepare " << c.name << ": " << std::strerror(errno);
      continue;
    }

    auto a = call("change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-secret-2"})");
    ASSERT_FALSE(a.ok);
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(a.error().rfind("The API key was not saved: ", 0), 0u) << a.error();
    EXPECT_NE(a.error().find(c.why), std::string::npos) << a.error();
    // The message must explain the failure without repeating the refused key.
    EXPECT_EQ(a.error().find("sk-secret-2"), std::string::npos) << a.error();
    // The old key must show both in the store and in what the front end is given, so the refused
    // one was not kept in memory either.
    EXPECT_EQ(stored().post_process_api_keys.at("openai"), "sk-before-1");
    auto shown = call("get_app_settings", R"({})");
    ASSERT_TRUE(shown.ok) << shown.error();
    EXPECT_EQ(shown.value["post_process_api_keys"]["openai"], "sk-before-1");

    // Mended before the flush, so that the settings file can be written and searched. On the full
    // disk there may be no room for it earlier.
    c.mend(data, disk.get());
    ASSERT_TRUE((*store)->flush().ok());
    const std::string file = testing_support::read_file(data / "settings_store.json");
    EXPECT_EQ(file.find("sk-secret-2"), std::string::npos);
    // Even the accepted key must be missing from the settings file, because keys belong in the key
    // file alone.
    EXPECT_EQ(file.find("sk-before-1"), std::string::npos);
    // The same command works again on the same store, so a failed write does not leave the store
    // stuck.
    ASSERT_TRUE(call("change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-after-3"})").ok);
    ASSERT_TRUE((*store)->flush().ok());
    EXPECT_EQ(testing_support::read_file(data / "settings_store.json").find("sk-after-3"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(testing_support::read_file(data / "credentials.json"))["openai"], "sk-after-3");
    // Back to the fixture's own store before this round's store goes out of scope.
    settings::set_default_settings_store(store_);
  }
}

// Fetches from a local server, so the whole way from the stored address to the answer is covered
// without a real provider.
TEST_F(PostProcessCommandTest, ProviderModelsComeFromTheProvider) {
  // Knows a single path and answers every other one with 503, which gives the test both a success
  // and a failure from one server.
  llm_client::testing::LoopbackServer server([](const llm_client::testing::SeenRequest& r, size_t) {
    if (r.path == "/v1/models") return llm_client::testing::Reply{200, R"({"data":[{"id":"b-large"},{"id":"a-small"}]})"};
    return llm_client::testing::Reply{503, "busy"};
  });
  // The address ends in a slash, yet the server knows only "/v1/models": the fetch succeeds only
  // if the slash is not doubled.
  ASSERT_TRUE(call("change_post_process_base_url_setting",
                   json{{"providerId", "custom"}, {"baseUrl", server.base() + "/v1/"}}.dump())
                  .ok);
  auto a = call("fetch_post_process_models", R"({"providerId":"custom"})");
  ASSERT_TRUE(a.ok) << a.error();
  // The ids come back in the order the provider sent them, not sorted.
  EXPECT_EQ(a.value.dump(), R"(["b-large","a-small"])");

  // Under "/down" no request path equals "/v1/models", so the server answers 503. The error must
  // carry the status and the body.
  ASSERT_TRUE(call("change_post_process_base_url_setting",
                   json{{"providerId", "custom"}, {"baseUrl", server.base() + "/down"}}.dump())
                  .ok);
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"custom"})").error(),
            "Model list request failed (503 Service Unavailable): busy");
  // No key has been stored for this provider in this test, so the command asks for one instead of
  // listing models.
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"openai"})").error(),
            "API key is required for OpenAI. Please add an API key to list available models.");
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"x"})").error(), "Provider 'x' not found");
  // One request for the list and one for the failure; the two refused fetches added none here.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Follows a set of prompts through its whole life. The steps build on each other, so the ids
// created at the top are used down to the last line.
TEST_F(PostProcessCommandTest, PromptsAreAddedEditedSelectedAndDeleted) {
  auto first = call("add_post_process_prompt", R"({"name":"Formal","prompt":"Make it formal: ${output}"})");
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value.dump(), R"({"id":"prompt_1718000000000","name":"Formal","prompt":"Make it formal: ${output}"})");
  // The same millisecond: the id stays unique.
  auto second = call("add_post_process_prompt", R"({"name":"","prompt":""})");
  EXPECT_EQ(second.value["id"], "prompt_1718000000000x");
  // One millisecond later the plain id is free again, so no "x" is expected.
  clock_ms_ = 1'718'000'000'001;
  EXPECT_EQ(call("add_post_process_prompt", R"({"name":"Short","prompt":"Shorten"})").value["id"],
            "prompt_1718000000001");

  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  // The order matters: the first prompt is selected before it is deleted, so its deletion also has
  // to move the selection. The failed calls in between must not disturb it.
  const std::vector<Case> cases = {
      {"update_post_process_prompt", R"({"id":"prompt_1718000000000x","name":"Terse","prompt":"Be terse"})", true,
       "null"},
      {"update_post_process_prompt", R"({"id":"prompt_1","name":"a","prompt":"b"})", false,
       "Prompt with id 'prompt_1' not found"},
      {"set_post_process_selected_prompt", R"({"id":"prompt_1718000000000"})", true, "null"},
      {"set_post_process_selected_prompt", R"({"id":"missing"})", false, "Prompt with id 'missing' not found"},
      {"delete_post_process_prompt", R"({"id":"missing"})", false, "Prompt with id 'missing' not found"},
      // Deleting the selected prompt selects the first that remains.
      {"delete_post_process_prompt", R"({"id":"prompt_1718000000000"})", true, "null"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
  }
  auto s = stored();
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_prompts) ids.push_back(p.id);
  // Three prompts were added behind the default one and the first of them was deleted, which
  // leaves these three in their original order.
  EXPECT_EQ(ids, (std::vector<std::string>{"default_improve_transcriptions", "prompt_1718000000000x",
                                           "prompt_1718000000001"}));
  // The edited prompt kept its place at index 1 as well as its id.
  EXPECT_EQ(s.post_process_prompts[1].name, "Terse");
  // The deleted prompt was the selected one, so the selection fell to index 0, the default prompt.
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_improve_transcriptions");

  // Takes the list from three prompts to one, the state in which a further delete must be refused.
  for (const char* id : {"prompt_1718000000000x", "prompt_1718000000001"})
    ASSERT_TRUE(call("delete_post_process_prompt", json{{"id", id}}.dump()).ok);
  // The last prompt stays, whatever the id names.
  for (const char* id : {"default_improve_transcriptions", "anything"})
    EXPECT_EQ(call("delete_post_process_prompt", json{{"id", id}}.dump()).error(), "Cannot delete the last prompt");
  // Neither refused delete removed anything.
  EXPECT_EQ(stored().post_process_prompts.size(), 1u);
}

// Commands that overlap never lose each other's change, and prompts added at once stay apart.
TEST_F(PostProcessCommandTest, ConcurrentPromptsAndListsAllStay) {
  // Eight threads each add a prompt and then replace the word list. The clock stands still, so all
  // eight prompts compete for the same id.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      const std::string name = "p" + std::to_string(i);
      EXPECT_TRUE(call("add_post_process_prompt", json{{"name", name}, {"prompt", name}}.dump()).ok);
      EXPECT_TRUE(call("update_custom_words", json{{"words", {name}}}.dump()).ok);
    });
  // The results may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  const auto prompts = stored().post_process_prompts;
  // The default prompt plus eight added ones. Fewer would mean that one thread saved over the
  // change of another.
  ASSERT_EQ(prompts.size(), 9u);
  std::set<std::string> ids;
  for (const auto& p : prompts) ids.insert(p.id);
  // With one shared millisecond the ids differ only in their tail, from no "x" up to seven of
  // them; a set of nine shows that none was given out twice.
  EXPECT_EQ(ids.size(), 9u);
  // Each call replaces the whole list with one word, so exactly one word remains, whichever thread
  // came last.
  EXPECT_EQ(stored().custom_words.size(), 1u);
  // Deleting by id removes all matches, so going from nine to exactly eight again shows that the
  // id belonged to one prompt.
  ASSERT_TRUE(call("delete_post_process_prompt", json{{"id", prompts[1].id}}.dump()).ok);
  EXPECT_EQ(stored().post_process_prompts.size(), 8u);
}

TEST_F(PostProcessCommandTest, WordReplacementsAreTidied) {
  // Both are 80 characters long, but e80 takes 160 bytes, so a limit that counted bytes would
  // refuse it.
  const std::string a80 = repeat("a", 80), e80 = repeat("\u00e9", 80);
  // A row names either the error or the saved list: `saved` is read only when `error` is empty, so
  // the rows with an error leave it null.
  struct Case {
    std::string name;
    json replacements;
    std::string error;  // empty: saved
    json saved;
  };
  const std::vector<Case> cases = {
      {"spaces collapse and ends trim",
       json::array({{{"from", "  new \t  york\u3000 "}, {"to", "\u00a0 New York  "}}}),
       "",
       json::array({{{"from", "new york"}, {"to", "New York"}}})},
      {"empty phrase dropped, its long text not measured",
       json::array({{{"from", " \n "}, {"to", repeat("x", 200)}}, {{"from", "gpt"}, {"to", ""}}}),
       "",
       json::array({{{"from", "gpt"}, {"to", ""}}})},
      {"last definition wins in lower case",
       json::array({{{"from", "Foo"}, {"to", "1"}}, {{"from", "bar"}, {"to", "2"}}, {{"from", "foo"}, {"to", "3"}}}),
       "",
       json::array({{{"from", "bar"}, {"to", "2"}}, {{"from", "foo"}, {"to", "3"}}})},
      {"two-element arrays", json::array({json::array({"teh", "the"})}), "",
       json::array({{{"from", "teh"}, {"to", "the"}}})},
      {"80 characters", json::array({{{"from", a80}, {"to", e80}}}), "", json::array({{{"from", a80}, {"to", e80}}})},
      {"81 characters of phrase", json::array({{{"from", a80 + "a"}, {"to", "x"}}}),
       "Dictionary entries are limited to 80 characters", nullptr},
      {"81 two-byte characters of text", json::array({{{"from", "x"}, {"to", e80 + "\u00e9"}}}),
       "Dictionary entries are limited to 80 characters", nullptr},
      {"empty list clears", json::array(), "", json::array()},
  };
  for (const auto& c : cases) {
    // Every case starts from a known entry. After a refusal it must still be there, and after a
    // success it must be gone, which also gives the empty list something to clear.
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                  s.word_replacements = {{"keep", "me"}};
                }).ok());
    auto a = call("update_word_replacements", json{{"replacements", c.replacements}}.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.error();
      EXPECT_EQ(stored_key("word_replacements"), c.saved) << c.name;
    } else {
      EXPECT_EQ(a.error(), c.error) << c.name;
      // A refused list must not be saved in part, so the starting entry is all that is stored.
      EXPECT_EQ(stored_key("word_replacements"), json::array({{{"from", "keep"}, {"to", "me"}}})) << c.name;
    }
  }
  // This one fails while the arguments are being read, so the error names the argument and the
  // command rather than a dictionary rule.
  EXPECT_EQ(call("update_word_replacements", R"({"replacements":[["only one"]]})").error(),
            "invalid args `replacements` for command `update_word_replacements`: invalid length 1, expected struct "
            "WordReplacement with 2 elements");
}

// The counterpart of the dictionary test, for the rules that differ: both parts are required, and
// the expansion keeps its inner layout.
TEST_F(PostProcessCommandTest, SnippetsAreTidied) {
  // Exactly at the limit in characters but 8000 bytes long; one more character must tip it over.
  const std::string text4000 = repeat("\u00fc", 4000);
  // Same scheme as in the dictionary test: `saved` counts only when `error` is empty.
  struct Case {
    std::string name;
    json snippets;
    std::string error;  // empty: saved
    json saved;
  };
  const std::vector<Case> cases = {
      {"expansion keeps its inner lines",
       json::array({{{"trigger", " my   address "}, {"expansion", "\n 1 Main St\n\n  Springfield \n"}}}),
       "",
       json::array({{{"trigger", "my address"}, {"expansion", "1 Main St\n\n  Springfield"}}})},
      {"empty expansion or trigger dropped",
       json::array({{{"trigger", "sig"}, {"expansion", " \t\n"}}, {{"trigger", " "}, {"expansion", "x"}}}),
       "",
       json::array()},
      {"last definition wins", json::array({{{"trigger", "Sig"}, {"expansion", "a"}}, {{"trigger", "sig"}, {"expansion", "b"}}}),
       "", json::array({{{"trigger", "sig"}, {"expansion", "b"}}})},
      {"4000 characters", json::array({{{"trigger", "long"}, {"expansion", text4000}}}), "",
       json::array({{{"trigger", "long"}, {"expansion", text4000}}})},
      {"4001 characters", json::array({{{"trigger", "long"}, {"expansion", text4000 + "!"}}}),
       "Snippet text is limited to 4000 characters", nullptr},
      {"trigger checked first", json::array({{{"trigger", repeat("t", 81)}, {"expansion", text4000 + "!"}}}),
       "Snippet triggers are limited to 80 characters", nullptr},
  };
  for (const auto& c : cases) {
    // Seeds an entry, so that a dropped snippet, which saves an empty list, can be told from a
    // refused list, which saves nothing.
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) { s.snippets = {{"keep", "me"}}; }).ok());
    auto a = call("update_snippets", json{{"snippets", c.snippets}}.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.error();
      EXPECT_EQ(stored_key("snippets"), c.saved) << c.name;
    } else {
      EXPECT_EQ(a.error(), c.error) << c.name;
      // The entry from the start of the round is unchanged after the error.
      EXPECT_EQ(stored_key("snippets"), json::array({{{"trigger", "keep"}, {"expansion", "me"}}})) << c.name;
    }
  }
}

// Sets this list apart from the two tidied ones: a duplicate, an empty word and outer spaces are
// all expected back.
TEST_F(PostProcessCommandTest, CustomWordsAreKeptAsSent) {
  ASSERT_TRUE(call("update_custom_words", R"({"words":["Velto","","Velto"," spaced "]})").ok);
  EXPECT_EQ(stored_key("custom_words"), json::array({"Velto", "", "Velto", " spaced "}));
  // A bare string is not taken as a list of one word; the call is refused while its arguments are
  // read.
  EXPECT_EQ(call("update_custom_words", R"({"words":"Velto"})").error(),
            "invalid args `words` for command `update_custom_words`: invalid type: string \"Velto\", expected a "
            "sequence");
}

}  // namespace
}  // namespace velto::commands
