/*
 * Checks the starting values of a settings record and the repair step that brings its provider
 * tables back in line with the built-in ones. The locale test feeds preferred_language from a fake
 * environment lookup, so the machine's own variables play no part in it. The reconciliation cases
 * each start from a new default_settings(), change it, run ensure_post_process_providers once to
 * repair it and once more to confirm that nothing is left to do. Some of them pick providers by
 * position, so they rely on the order that the built-in provider test pins down.
 */
#include "settings/defaults.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/codec.h"
#include "settings/providers.h"

namespace velto::settings {
namespace {

// The map is captured by value, so the lookup stays usable after the caller's temporary is gone.
// An absent variable gives nullopt and one set to "" gives an empty string, which lets a row tell
// the two apart.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The rows fix the order LC_ALL, LC_MESSAGES, LANG, with a non-empty LANGUAGE entry going before
// LANG. LC_ALL=C beside LANG=fr_FR gives nullopt, so a C locale found first ends the search.
// Charset and modifier are cut, as in "de_DE.UTF-8@euro" to "de_DE". LANGUAGE is a colon list
// whose empty entries are skipped, so ":ja:en" gives "ja".
TEST(PreferredLanguage, ReadsLocaleVariablesInPriorityOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "en_GB.UTF-8"}}, "en_GB"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE"},
      {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "it_IT"}}, "it_IT"},
      {{{"LANG", "fr_FR"}, {"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "it_IT"}}, "pt_BR"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", "zh_TW:en"}}, "zh_TW"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ":ja:en"}}, "ja"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ""}}, "fr_FR"},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so the failure message carries the variables to show which
    // row broke.
    std::string shown;
    for (const auto& [k, v] : c.vars) shown += k + "=" + v + " ";
    EXPECT_EQ(preferred_language(env(c.vars)), c.expected) << shown;
  }
}

TEST(AppLanguage, UnderscoresBecomeHyphensAndNothingGivesEn) {
  EXPECT_EQ(app_language_from(std::string("zh_TW")), "zh-TW");
  EXPECT_EQ(app_language_from(std::string("en_GB")), "en-GB");
  EXPECT_EQ(app_language_from(std::string("zh-Hant-TW")), "zh-Hant-TW");
  EXPECT_EQ(app_language_from(std::nullopt), "en");
  EXPECT_EQ(app_language_from(std::string("")), "en");
}

// A script subtag beats the region: "zh-Hans-HK" is Simplified although "zh-HK" is Traditional.
// Without a script, "zh" depends on the region and falls back to Simplified, while "yue" stays
// Traditional even with CN. Case and separator do not matter. "zhx-TW" gives nothing because the
// language subtag has to match whole, not as a prefix.
TEST(ChineseScriptFromLocale, FollowsScriptAndRegionSubtags) {
  using CS = ChineseScript;
  const std::pair<const char*, std::optional<CS>> cases[] = {
      {"zh_TW", CS::Traditional},       {"zh-Hans-HK", CS::Simplified}, {"zh-HK", CS::Traditional},
      {"zh-Hant", CS::Traditional},     {"ZH-HANT-CN", CS::Traditional}, {"zh", CS::Simplified},
      {"zh-CN", CS::Simplified},        {"zh-SG", CS::Simplified},      {"zh_MO", CS::Traditional},
      {"yue", CS::Traditional},         {"yue-CN", CS::Traditional},    {"yue-Hans-CN", CS::Simplified},
      {"en-US", std::nullopt},          {"ja", std::nullopt},           {"", std::nullopt},
      {"zhx-TW", std::nullopt},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(chinese_script_from_locale(tag), expected) << tag;
}

TEST(DefaultSettings, DiffersFromFieldDefaultsOnlyWhereIntended) {
  AppSettings fresh = default_settings();
  AppSettings field_defaults;
  EXPECT_TRUE(fresh.mute_while_recording);
  EXPECT_FALSE(field_defaults.mute_while_recording);
  EXPECT_TRUE(field_defaults.bindings.empty());
  ASSERT_EQ(fresh.bindings.size(), 3u);
  EXPECT_EQ(fresh.bindings.at("transcribe").current_binding, "ctrl+option+space");
  EXPECT_EQ(fresh.bindings.at("transcribe_with_post_process").default_binding, "ctrl+option+shift+space");
  EXPECT_EQ(fresh.bindings.at("cancel").name, "Cancel");
  // The map key and the id inside the record are two copies of one name and have to agree.
  for (const auto& [id, b] : fresh.bindings) EXPECT_EQ(id, b.id);

  // Apart from the three intended differences the two agree.
  fresh.bindings.clear();
  fresh.mute_while_recording = false;
  // Copied over instead of checked, so the comparison holds whichever script default_settings()
  // picks.
  fresh.chinese_script = field_defaults.chinese_script;
  // Compares the whole record, so a new field whose fresh value departs from its field default
  // fails here until it is listed above.
  EXPECT_EQ(fresh, field_defaults);
  EXPECT_EQ(default_settings(), default_settings());
}

TEST(DefaultSettings, PromptIsTheEighteenLineDefault) {
  auto prompts = default_post_process_prompts();
  // Stops the test on a wrong count, since indexing prompts[0] of an empty list would be
  // undefined.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].id, "default_improve_transcriptions");
  EXPECT_EQ(prompts[0].name, "Improve Transcriptions");
  EXPECT_EQ(prompts[0].prompt.size(), 934u);
  // Seventeen line breaks make eighteen lines because the last line has no break after it.
  EXPECT_EQ(std::count(prompts[0].prompt.begin(), prompts[0].prompt.end(), '\n'), 17);
  // The 23 characters are 12 for the tag, 9 for the placeholder and 2 line breaks.
  EXPECT_EQ(prompts[0].prompt.substr(0, 23), "<transcript>\n${output}\n");
  EXPECT_FALSE(default_settings().post_process_selected_prompt_id.has_value());
}

TEST(DefaultProviders, NineBuiltInsWithTheirMaps) {
  auto providers = default_post_process_providers();
  ASSERT_EQ(providers.size(), 9u);
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  // Order is part of the check: other code here reaches "anthropic" as index 3,
  // "apple_intelligence" as 6 and "custom" as 8.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "bedrock_mantle", "custom"}));
  for (const auto& p : providers) EXPECT_EQ(p.allow_base_url_edit, p.id == "custom") << p.id;
  EXPECT_EQ(providers[6].base_url, "apple-intelligence://local");
  EXPECT_FALSE(providers[6].models_endpoint.has_value());
  auto models = default_post_process_models();
  EXPECT_EQ(models.size(), 9u);
  EXPECT_EQ(models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(models.at("openai"), "");
  auto keys = default_post_process_api_keys();
  EXPECT_EQ(keys.size(), 9u);
  for (const auto& [id, k] : keys) EXPECT_EQ(k, "") << id;
}

// Reconciliation: each case edits a default record, runs it, and checks the outcome.
TEST(EnsureProviders, ReconcilesWithBuiltInsKeepingUserChanges) {
  // `edit` alters a default record, `changed` is the result expected from the first run, and
  // `check` inspects the record after that run.
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> edit;
    bool changed;
    std::function<void(const AppSettings&)> check;
  };
  // Searches by id because a repaired list may be in another order. The pointer refers into the
  // list of `s`, so it holds only while that list is left alone.
  auto find = [](const AppSettings& s, const std::string& id) -> const PostProcessProvider* {
    for (const auto& p : s.post_process_providers)
      if (p.id == id) return &p;
    return nullptr;
  };
  const Case cases[] = {
      {"untouched defaults", [](AppSettings&) {}, false, [](const AppSettings&) {}},
      {"missing bedrock_mantle is appended with key and model",
       [](AppSettings& s) {
         std::erase_if(s.post_process_providers, [](auto& p) { return p.id == "bedrock_mantle"; });
         s.post_process_api_keys.erase("bedrock_mantle");
         s.post_process_models.erase("bedrock_mantle");
       },
       true,
       [](const AppSettings& s) {
         // A restored provider goes to the end, after "custom", and not back to its built-in
         // eighth place.
         EXPECT_EQ(s.post_process_providers.back().id, "bedrock_mantle");
         EXPECT_EQ(s.post_process_api_keys.at("bedrock_mantle"), "");
         EXPECT_EQ(s.post_process_models.at("bedrock_mantle"), "");
       }},
      {"structured output flag refreshed, label and url kept",
       [](AppSettings& s) {
         auto& a = s.post_process_providers[3];
         a.supports_structured_output = true;
         a.label = "My Claude";
         a.base_url = "https://proxy.example/v1";
       },
       true,
       [&](const AppSettings& s) {
         auto* a = find(s, "anthropic");
         EXPECT_FALSE(a->supports_structured_output);
         EXPECT_EQ(a->label, "My Claude");
         EXPECT_EQ(a->base_url, "https://proxy.example/v1");
       }},
      {"custom base url kept",
       [](AppSettings& s) { s.post_process_providers[8].base_url = "http://10.0.0.2:8080/v1"; }, false,
       [&](const AppSettings& s) { EXPECT_EQ(find(s, "custom")->base_url, "http://10.0.0.2:8080/v1"); }},
      {"user provider keeps its place, missing built-in goes after it",
       [](AppSettings& s) {
         s.post_process_providers.erase(s.post_process_providers.begin());  // openai
         s.post_process_providers.push_back({"mine", "Mine", "http://x", true, std::nullopt, false});
       },
       true,
       [](const AppSettings& s) {
         // Nine built-ins less openai plus "mine" is nine, and the restored openai makes ten, so
         // "mine" sits at index 8 and openai at 9.
         auto n = s.post_process_providers.size();
         ASSERT_EQ(n, 10u);
         EXPECT_EQ(s.post_process_providers[n - 2].id, "mine");
         EXPECT_EQ(s.post_process_providers[n - 1].id, "openai");
       }},
      {"empty apple model restored, empty openai model kept",
       [](AppSettings& s) {
         // An empty model counts as missing only where the built-in model has a text, so openai's
         // empty one is no change.
         s.post_process_models["apple_intelligence"] = "";
         s.post_process_models["openai"] = "";
       },
       true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
         EXPECT_EQ(s.post_process_models.at("openai"), "");
       }},
      {"empty key map gets nine empty entries, other ids untouched",
       [](AppSettings& s) {
         // One foreign entry plus the nine built-in ids gives the ten expected below.
         s.post_process_api_keys = {{"other", "x"}};
         s.post_process_models["other"] = "m";
       },
       true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.post_process_api_keys.size(), 10u);
         EXPECT_EQ(s.post_process_api_keys.at("other"), "x");
         EXPECT_EQ(s.post_process_api_keys.at("groq"), "");
         EXPECT_EQ(s.post_process_models.at("other"), "m");
       }},
      {"existing key texts stay",
       [](AppSettings& s) { s.post_process_api_keys["openai"] = "sk-1"; }, false,
       [](const AppSettings& s) { EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-1"); }},
  };
  for (const auto& c : cases) {
    // Names the case in failure messages. An ASSERT inside a `check` lambda leaves only that
    // lambda, so the second run still happens.
    SCOPED_TRACE(c.name);
    AppSettings s = default_settings();
    c.edit(s);
    EXPECT_EQ(ensure_post_process_providers(s), c.changed);
    c.check(s);
    EXPECT_FALSE(ensure_post_process_providers(s)) << "second run must find nothing to do";
  }
}

}  // namespace
}  // namespace velto::settings
