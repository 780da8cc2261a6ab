// The post-processing commands (on/off, providers, keys, models, prompts, the provider's model
// list) and the three word lists: custom words, the personal dictionary and the snippets.
#include <fmt/format.h>

#include <algorithm>

#include "audio_toolkit/text/unicode_text.h"
#include "commands/app/app_commands.h"
#include "commands/app/app_services.h"
#include "commands/app/settings_change.h"
#include "commands/app/shortcut_service.h"
#include "commands/bindings/settings_types.h"
#include "llm_client/model_list.h"
#include "settings/settings_store.h"

namespace velto::commands {
namespace {

using settings::AppSettings;

// Counted in code points after tidying, because the checks measure a std::u32string: 80 letters
// "é" fit although they take 160 bytes in UTF-8. It bounds both sides of a word replacement and
// the trigger of a snippet.
inline constexpr size_t kPhraseLimit = 80;
// Measured on the trimmed expansion, so white space at its ends does not count but inner line
// breaks do.
inline constexpr size_t kSnippetTextLimit = 4000;

// Matches the id exactly, case included, so "Groq" does not find "groq". The pointer leads into
// the vector inside `s`: use it only while `s` is alive and before its provider list grows or
// shrinks.
settings::PostProcessProvider* find_provider(AppSettings& s, const std::string& id) {
  auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                         [&](const settings::PostProcessProvider& p) { return p.id == id; });
  return it == s.post_process_providers.end() ? nullptr : &*it;
}

// Shared by change_provider and the API key command, so an unknown id reads the same from both.
Status provider_not_found(const std::string& id) { return make_error(fmt::format("Provider '{}' not found", id)); }

// A change of one provider's entry: refused when no provider has the id.
Status change_provider(const std::string& id, const std::function<Status(AppSettings&, settings::PostProcessProvider&)>& change) {
  // The lookup runs inside the settings change, so the entry handed to `change` belongs to the
  // very settings being edited. An error from the lookup or from `change` refuses the whole
  // change.
  auto saved = change_settings_or_refuse([&](AppSettings& s) -> Status {
    settings::PostProcessProvider* p = find_provider(s, id);
    if (!p) return provider_not_found(id);
    return change(s, *p);
  });
  // Callers need only the outcome, so the settings held by a successful result are dropped and
  // just the error is passed on.
  if (!saved.ok()) return std::move(saved).take_error();
  return {};
}

// Shared by the update, delete and select commands, which all refuse an id no prompt has.
Status prompt_not_found(const std::string& id) { return make_error(fmt::format("Prompt with id '{}' not found", id)); }

// Also the uniqueness test behind new_prompt_id, so an id counts as taken only on an exact match.
bool has_prompt(const AppSettings& s, const std::string& id) {
  return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                     [&](const settings::LLMPrompt& p) { return p.id == id; });
}

// "prompt_{ms}", with an "x" appended while a prompt already has that id: two prompts added in
// the same millisecond would otherwise share it, and deleting one would delete both.
std::string new_prompt_id(const AppSettings& s, int64_t now_ms) {
  // At 1718000000000 ms the first prompt gets "prompt_1718000000000", the second
  // "prompt_1718000000000x" and the third "prompt_1718000000000xx". The loop ends because each
  // round makes a longer id and the list is finite.
  std::string id = fmt::format("prompt_{}", now_ms);
  while (has_prompt(s, id)) id += 'x';
  return id;
}

// Name and text are stored as sent, empty ones included. The new prompt is returned because the
// caller cannot know its id beforehand; it is not selected here.
Result<settings::LLMPrompt> add_prompt(AppContext& app, const std::string& name, const std::string& prompt) {
  settings::LLMPrompt added;
  change_settings([&](AppSettings& s) {
    // The id is chosen within the change, against the same list the prompt is appended to.
    // Choosing it before the change would let an overlapping add take the same id.
    added = settings::LLMPrompt{new_prompt_id(s, app.now_ms()), name, prompt};
    s.post_process_prompts.push_back(added);
  });
  return added;
}

// Keeps two rules together in one change: a delete is refused while fewer than two prompts exist,
// and the selection does not go on naming a prompt that was just removed.
Status delete_prompt(const std::string& id) {
  auto saved = change_settings_or_refuse([&](AppSettings& s) -> Status {
    // Decided before the id is looked at: the last prompt stays whatever the id.
    if (s.post_process_prompts.size() < 2) return make_error("Cannot delete the last prompt");
    if (!has_prompt(s, id)) return prompt_not_found(id);
    // Removes every entry with the id. That is one entry as long as ids are unique, which
    // new_prompt_id sees to for added prompts.
    std::erase_if(s.post_process_prompts, [&](const settings::LLMPrompt& p) { return p.id == id; });
    // Tested after the erase, so index 0 below is already the first prompt that remains. With A,
    // B, C and A selected, deleting A selects B; deleting C leaves the selection alone. The empty
    // case covers a list in which all entries shared the deleted id.
    if (s.post_process_selected_prompt_id == id) {
      s.post_process_selected_prompt_id =
          s.post_process_prompts.empty() ? std::nullopt : std::optional<std::string>(s.post_process_prompts[0].id);
    }
    return {};
  });
  if (!saved.ok()) return std::move(saved).take_error();
  return {};
}

// ---- tidying the word lists ----

size_t characters(const std::u32string& s) { return s.size(); }

// Words joined by single spaces: runs of Unicode white space become one space, none at the ends.
std::u32string collapse_whitespace(const std::string& text) {
  // "  new \t york " becomes "new york". Text of white space alone yields no words and so an empty
  // result, which the callers take as a missing phrase.
  std::u32string out;
  for (const auto& word : text::split_whitespace(utf8_decode_lossy(text))) {
    if (!out.empty()) out += U' ';
    out += word;
  }
  return out;
}

// Unlike collapse_whitespace this leaves inner spacing as it is, which suits the text that gets
// inserted rather than the phrase that is matched.
std::u32string trimmed(const std::string& text) { return text::trim(utf8_decode_lossy(text)); }

// Keeps the last definition of a phrase, compared in Unicode lower case, at its last position.
template <class Entry>
void append_replacing(std::vector<Entry>& out, std::vector<std::u32string>& keys, Entry entry, std::u32string phrase) {
  // `keys` and `out` run in parallel: keys[i] is the lower-case phrase of out[i], so every erase
  // and push must touch both. The entry itself keeps its own case. "Foo", "bar", "foo" ends as
  // "bar", "foo", because the first entry is removed and the last one appended.
  std::u32string key = text::full_lower(phrase);
  // Counts down so that an erase moves only entries already visited. The test compares before it
  // decrements, so the unsigned index ends the loop at zero without being used after a wrap.
  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  keys.push_back(std::move(key));
  out.push_back(std::move(entry));
}

// Works on a copy and returns either the complete tidied list or an error, never a partial list.
Result<std::vector<settings::WordReplacement>> tidy_replacements(const std::vector<settings::WordReplacement>& in) {
  std::vector<settings::WordReplacement> out;
  std::vector<std::u32string> keys;
  for (const auto& r : in) {
    std::u32string from = collapse_whitespace(r.from);
    // Skipped before the lengths are measured: an entry without a phrase cannot cause an error,
    // even with a 200-character replacement.
    if (from.empty()) continue;
    std::u32string to = trimmed(r.to);
    // One over-long entry refuses the whole list. An empty `to` is accepted, so a rule may replace
    // a phrase with nothing.
    if (characters(from) > kPhraseLimit || characters(to) > kPhraseLimit)
      return make_error(fmt::format("Dictionary entries are limited to {} characters", kPhraseLimit));
    append_replacing(out, keys, settings::WordReplacement{utf8_encode(from), utf8_encode(to)}, from);
  }
  return out;
}

// Follows tidy_replacements, with two differences: an entry needs both of its parts, and the two
// parts have different limits.
Result<std::vector<settings::Snippet>> tidy_snippets(const std::vector<settings::Snippet>& in) {
  std::vector<settings::Snippet> out;
  std::vector<std::u32string> keys;
  for (const auto& s : in) {
    std::u32string trigger = collapse_whitespace(s.trigger);
    // Only the ends of an expansion are trimmed: its inner spacing and line breaks are the text.
    std::u32string expansion = trimmed(s.expansion);
    // Incomplete entries are dropped before any limit is checked, so an over-long trigger with a
    // blank expansion is no error.
    if (trigger.empty() || expansion.empty()) continue;
    // The trigger comes first, so an entry that breaks both limits is reported for its trigger.
    if (characters(trigger) > kPhraseLimit)
      return make_error(fmt::format("Snippet triggers are limited to {} characters", kPhraseLimit));
    if (characters(expansion) > kSnippetTextLimit)
      return make_error(fmt::format("Snippet text is limited to {} characters", kSnippetTextLimit));
    append_replacing(out, keys, settings::Snippet{utf8_encode(trigger), utf8_encode(expansion)}, trigger);
  }
  return out;
}

}  // namespace

// Collects the definitions in `c` and adds them to `list` at the end. In each definition the arg
// entries stand in the order of the handler's parameters after AppContext&; their names are the
// argument keys.
Status register_post_process_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "change_post_process_enabled_setting", Mode::Sync, "",
      [](AppContext& app, bool enabled) -> Status {
        bool has_binding = false;
        // The flag and the binding test share one change, so has_binding describes the settings
        // the flag was saved with. It is kept in a local because the shortcut work happens after
        // the change.
        change_settings([&](AppSettings& s) {
          s.post_process_enabled = enabled;
          has_binding = s.bindings.count("transcribe_with_post_process") != 0;
        });
        // Registered again even when it already was; the outcome changes nothing here.
        if (has_binding) shortcuts_of(app).apply_post_process_binding(enabled);
        // Runs whether or not a binding exists, since it stands outside the condition above.
        services_of(app).reconcile_secure_input_fallback();
        return {};
      },
      arg<bool>("enabled")));
  c.push_back(make_command(
      "change_post_process_base_url_setting", Mode::Sync, "",
      [](AppContext&, std::string provider_id, std::string base_url) -> Status {
        return change_provider(provider_id, [&](AppSettings&, settings::PostProcessProvider& p) -> Status {
          // The id decides, while the message shows the label: a request for "openai" is refused
          // with "Provider 'OpenAI' ...". The URL of an accepted request is stored as sent, with
          // its spaces and trailing slash.
          if (p.id != "custom")
            return make_error(fmt::format("Provider '{}' does not allow editing the base URL", p.label));
          p.base_url = base_url;
          return {};
        });
      },
      arg<std::string>("provider_id"), arg<std::string>("base_url")));
  c.push_back(make_command(
      "change_post_process_api_key_setting", Mode::Sync, "",
      [](AppContext&, std::string provider_id, std::string api_key) -> Status {
        // The key is the user's: one the credential store cannot take is not kept (never in the
        // settings file), and the page is told why.
        return settings::set_api_key(provider_id, api_key, [&](AppSettings& s) -> Status {
          // This callback only vets the provider and does not write the key; storing it is left to
          // set_api_key. An empty key passes this check too, which is how a key is cleared.
          return find_provider(s, provider_id) ? Status() : provider_not_found(provider_id);
        });
      },
      arg<std::string>("provider_id"), arg<std::string>("api_key")));
  c.push_back(make_command(
      "change_post_process_model_setting", Mode::Sync, "",
      [](AppContext&, std::string provider_id, std::string model) -> Status {
        // The provider entry is not used, but going through change_provider ensures that it
        // exists. The model is stored in a map under the provider's id, so each provider keeps its
        // own choice when another is selected.
        return change_provider(provider_id, [&](AppSettings& s, settings::PostProcessProvider&) -> Status {
          s.post_process_models[provider_id] = model;
          return {};
        });
      },
      arg<std::string>("provider_id"), arg<std::string>("model")));
  c.push_back(make_command(
      "set_post_process_provider", Mode::Sync, "",
      [](AppContext&, std::string provider_id) -> Status {
        // Only the existence of the provider is required here; a missing key or model does not
        // stop the selection.
        return change_provider(provider_id, [&](AppSettings& s, settings::PostProcessProvider&) -> Status {
          s.post_process_provider_id = provider_id;
          return {};
        });
      },
      arg<std::string>("provider_id")));
  c.push_back(make_command(
      "fetch_post_process_models", Mode::Async, "",
      [](AppContext&, std::string provider_id) {
        // Works from the settings as they are at the call and changes none. It is asynchronous
        // because it waits for the provider's answer.
        return llm_client::fetch_post_process_models(settings::get_settings(), provider_id);
      },
      arg<std::string>("provider_id")));
  // add_prompt already has the shape of a handler, with the context first and then the arguments,
  // so it is passed without a lambda.
  c.push_back(make_command("add_post_process_prompt", Mode::Sync, "", add_prompt, arg<std::string>("name"),
                           arg<std::string>("prompt")));
  c.push_back(make_command(
      "update_post_process_prompt", Mode::Sync, "",
      [](AppContext&, std::string id, std::string name, std::string prompt) -> Status {
        auto saved = change_settings_or_refuse([&](AppSettings& s) -> Status {
          // The prompt is edited in place: its id and position stay, and a selection that names it
          // remains valid.
          auto it = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                                 [&](const settings::LLMPrompt& p) { return p.id == id; });
          if (it == s.post_process_prompts.end()) return prompt_not_found(id);
          it->name = name;
          it->prompt = prompt;
          return {};
        });
        if (!saved.ok()) return std::move(saved).take_error();
        return {};
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<std::string>("prompt")));
  c.push_back(make_command(
      "delete_post_process_prompt", Mode::Sync, "", [](AppContext&, std::string id) { return delete_prompt(id); },
      arg<std::string>("id")));
  c.push_back(make_command(
      "set_post_process_selected_prompt", Mode::Sync, "",
      [](AppContext&, std::string id) -> Status {
        auto saved = change_settings_or_refuse([&](AppSettings& s) -> Status {
          // Checked in the same change that selects, so a prompt deleted by an earlier change
          // cannot be selected by this one.
          if (!has_prompt(s, id)) return prompt_not_found(id);
          s.post_process_selected_prompt_id = id;
          return {};
        });
        if (!saved.ok()) return std::move(saved).take_error();
        return {};
      },
      arg<std::string>("id")));
  c.push_back(make_command(
      "update_custom_words", Mode::Sync, "",
      [](AppContext&, std::vector<std::string> words) -> Status {
        // Replaces the whole list as sent. Unlike the two lists below nothing is tidied:
        // duplicates, empty words and outer spaces stay.
        change_settings([&](AppSettings& s) { s.custom_words = words; });
        return {};
      },
      arg<std::vector<std::string>>("words")));
  c.push_back(make_command(
      "update_word_replacements", Mode::Sync,
      doc_text({"Saves the personal dictionary (Velto). Rules are trimmed, rules without a `from`",
                "phrase are dropped, over-long phrases are rejected, and a repeated `from` phrase",
                "(ignoring case) keeps its last definition."}),
      [](AppContext&, std::vector<settings::WordReplacement> replacements) -> Status {
        // Tidied before the change begins, so a refused list leaves the stored one untouched. An
        // empty list is valid and clears the dictionary.
        auto tidy = tidy_replacements(replacements);
        if (!tidy.ok()) return std::move(tidy).take_error();
        change_settings([&](AppSettings& s) { s.word_replacements = *tidy; });
        return {};
      },
      arg<std::vector<settings::WordReplacement>>("replacements")));
  c.push_back(make_command(
      "update_snippets", Mode::Sync,
      doc_text({"Saves the spoken snippets (Velto). Triggers are tidied like dictionary phrases,",
                "snippets without a trigger or an expansion are dropped, over-long ones are",
                "rejected, and a repeated trigger (ignoring case) keeps its last definition."}),
      [](AppContext&, std::vector<settings::Snippet> snippets) -> Status {
        // As with the dictionary, an error returns before any change. A list whose snippets are
        // all incomplete is no error: it saves an empty list.
        auto tidy = tidy_snippets(snippets);
        if (!tidy.ok()) return std::move(tidy).take_error();
        change_settings([&](AppSettings& s) { s.snippets = *tidy; });
        return {};
      },
      arg<std::vector<settings::Snippet>>("snippets")));
  // Stops at the first definition the list refuses and returns its error; the ones after it are
  // not added.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
