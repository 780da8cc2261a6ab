/*
 * Grabs key combinations for bindings and routes their presses and releases to the dictation.
 * Shortcut text is checked and parsed into modifier groups plus one evdev key code, which serves
 * as the key of a handler table and as the combination to grab. The grabber calls deliver, which
 * looks up the handler; for a binding, that handler goes on to handle_shortcut_event. The table is
 * shared with the grabber's callback under mu_, which is never held while the grabber or a handler
 * is called. Without a grabber the service still exists, and register and unregister return the
 * reason it could not be opened.
 */
#include "shortcut/shell_shortcut.h"

#include <algorithm>
#include <array>

#include "logging/log.h"
#include "nodra_keys/hotkey.h"
#include "nodra_keys/keys_label.h"
#include "shortcut/handler.h"

namespace velto::shortcut {
namespace {

using platform::keyboard::KeyCombo;
namespace kb = platform::keyboard;

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters pass through
// intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Expects a word already trimmed and in lower case. Different spellings share one group, so
// "option+space" and "alt+space" become the same shortcut and clash as duplicates. The array's
// size is written out, so adding a word means raising it.
std::optional<uint8_t> modifier_group(const std::string& word) {
  static const std::array<std::pair<std::string_view, uint8_t>, 14> kWords = {{
      {"shift", kb::kShiftGroup},
      {"ctrl", kb::kCtrlGroup},
      {"control", kb::kCtrlGroup},
      {"cmdorctrl", kb::kCtrlGroup},
      {"commandorcontrol", kb::kCtrlGroup},
      {"commandorctrl", kb::kCtrlGroup},
      {"alt", kb::kAltGroup},
      {"option", kb::kAltGroup},
      {"super", kb::kSuperGroup},
      {"cmd", kb::kSuperGroup},
      {"command", kb::kSuperGroup},
      {"meta", kb::kSuperGroup},
      {"win", kb::kSuperGroup},
      {"windows", kb::kSuperGroup},
  }};
  for (const auto& [w, g] : kWords)
    if (w == word) return g;
  return std::nullopt;
}

// Keeps empty parts, so the parser can reject them: "ctrl++k" gives "ctrl", "" and "k". A plus is
// always a separator and so cannot name a key.
std::vector<std::string> split_plus(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

}  // namespace

std::shared_ptr<GlobalShortcutService> GlobalShortcutService::create(const GrabberOpener& open_grabber) {
  std::shared_ptr<GlobalShortcutService> service(new GlobalShortcutService());
  // The callback holds a plain pointer because a shared one would form a cycle, service to grabber
  // to callback and back, and the destructor would never run.
  GlobalShortcutService* raw = service.get();
  auto grabber = open_grabber([raw](const KeyCombo& combo, bool pressed) { raw->deliver(combo, pressed); });
  if (grabber.ok()) {
    service->grabber_ = std::move(grabber.value());
  } else {
    service->unavailable_ = grabber.error();
    log::warn(kShellTarget, "Global shortcuts are unavailable: {}", grabber.error());
  }
  return service;
}

// The grabber goes first, while the table and its mutex still exist, because its callback reaches
// into this object.
GlobalShortcutService::~GlobalShortcutService() { grabber_.reset(); }

// Takes the parts in any order: modifiers are collected as bits, so repeating one changes nothing,
// and exactly one other part must name a key. For "Shift + option+space" the first two parts set
// the shift and alt groups and the last gives the key code.
Result<ShellShortcut> GlobalShortcutService::parse(std::string_view text) {
  ShellShortcut out;
  std::optional<uint16_t> key;
  for (const std::string& raw : split_plus(text)) {
    std::string word = lower_ascii(trim_ascii(raw));
    if (word.empty()) return make_error("found an empty part in \"" + std::string(text) + "\"");
    if (auto g = modifier_group(word)) {
      out.groups |= *g;
      continue;
    }
    // The hook's parser is reused for a single word. A result without a key, or with modifiers of
    // its own, is refused, since modifiers are accepted only from the table above.
    auto parsed = nodra_keys::parse_hotkey(word);
    if (!parsed.ok() || !parsed.hotkey->key || !parsed.hotkey->modifiers.empty())
      return make_error("\"" + std::string(trim_ascii(raw)) + "\" is not a key");
    if (key) return make_error("\"" + std::string(text) + "\" names more than one key");
    auto code = nodra_keys::key_to_evdev(*parsed.hotkey->key);
    if (!code) return make_error("the key \"" + std::string(trim_ascii(raw)) + "\" cannot be grabbed on this system");
    key = code;
  }
  if (!key) return make_error("\"" + std::string(text) + "\" has no key");
  out.key = *key;
  return out;
}

// Writes modifiers in a fixed order and under one name each, so every spelling of a shortcut gives
// the same text: "shift+option+..." comes out as "alt+shift+...". A key code without a name is
// written as its number.
std::string GlobalShortcutService::canonical_text(const ShellShortcut& s) {
  std::string out;
  const std::pair<uint8_t, const char*> order[] = {
      {kb::kCtrlGroup, "ctrl"}, {kb::kAltGroup, "alt"}, {kb::kShiftGroup, "shift"}, {kb::kSuperGroup, "super"}};
  for (const auto& [g, name] : order)
    if (s.groups & g) out += std::string(name) + "+";
  auto key = nodra_keys::evdev_to_key(s.key);
  std::string name = key ? std::string(nodra_keys::key_name(*key)) : std::to_string(s.key);
  return out + lower_ascii(name);
}

bool GlobalShortcutService::is_registered(const ShellShortcut& shortcut) {
  std::lock_guard lock(mu_);
  return table_.count(shortcut) > 0;
}

Status GlobalShortcutService::register_shortcut(const ShellShortcut& shortcut, Handler handler) {
  if (!grabber_) return make_error(unavailable_);
  {
    std::lock_guard lock(mu_);
    // The handler is stored before the grab, so a press arriving straight after the grab finds it.
    // If the combination is taken, emplace leaves the existing handler in place.
    if (!table_.emplace(shortcut, std::move(handler)).second) return make_error("the shortcut is already registered");
  }
  // Called without the lock, because the grabber's callback takes the same mutex in deliver. A
  // refused grab takes the entry out again, so the combination can be tried later.
  if (Status grabbed = grabber_->grab({shortcut.key, shortcut.groups}); !grabbed.ok()) {
    std::lock_guard lock(mu_);
    table_.erase(shortcut);
    return grabbed;
  }
  return {};
}

Status GlobalShortcutService::unregister_shortcut(const ShellShortcut& shortcut) {
  if (!grabber_) return make_error(unavailable_);
  {
    std::lock_guard lock(mu_);
    // The entry goes before the grab does, so a press arriving in between finds no handler and is
    // dropped in deliver.
    if (!table_.erase(shortcut)) return make_error("the shortcut is not registered");
  }
  return grabber_->ungrab({shortcut.key, shortcut.groups});
}

void GlobalShortcutService::deliver(const KeyCombo& combo, bool pressed) {
  // The two structs list their members in opposite order: groups come first here, while the
  // combinations given to grab and ungrab start with the key.
  ShellShortcut shortcut{combo.groups, combo.key};
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(shortcut);
    if (it == table_.end()) return;
    // Copied so that it can run after the lock is released; a handler may then register or
    // unregister shortcuts itself. A copy already taken can still run once after its shortcut was
    // unregistered.
    handler = it->second;
  }
  handler(shortcut, pressed);
}

// The specific checks come before the general parse so that the user gets the most helpful
// message: "fn" alone is reported as unsupported, not as lacking a main key.
Status validate_shell_shortcut(const std::string& text) {
  if (trim_ascii(text).empty()) return make_error("Shortcut cannot be empty");
  std::vector<std::string> parts;
  for (const auto& p : split_plus(text)) parts.push_back(lower_ascii(trim_ascii(p)));
  for (const auto& p : parts)
    if (p == "fn" || p == "function")
      return make_error("The 'fn' key is not supported by the shell's global shortcuts.");
  static const std::array<std::string_view, 11> kModifierWords = {
      "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  // An empty part is not a modifier word, so "ctrl+" passes this check and is turned down by the
  // parse below for its empty part.
  bool all_modifiers = true;
  for (const auto& p : parts)
    all_modifiers = all_modifiers && std::find(kModifierWords.begin(), kModifierWords.end(), p) != kModifierWords.end();
  if (all_modifiers)
    return make_error(
        "The shell's global shortcuts must include a main key (letter, number, F-key, etc.) in addition to "
        "modifiers.");
  if (auto parsed = GlobalShortcutService::parse(text); !parsed.ok())
    return make_error("Failed to parse shortcut '" + text + "': " + parsed.error());
  return {};
}

Status register_shell_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (Status valid = validate_shell_shortcut(text); !valid.ok()) {
    log::warn(kShellTarget, "Shell shortcut validation failed for '{}': {}", binding.id, valid.error());
    return valid;
  }
  auto parsed = GlobalShortcutService::parse(text);
  if (!parsed.ok()) {
    std::string message = "Failed to parse shortcut '" + text + "': " + parsed.error();
    log::error(kShellTarget, "Shell shortcut parse error: {}", message);
    return make_error(message);
  }
  // Asked first for a message that names the shortcut. register_shortcut checks again under its
  // lock, which settles two registrations of one combination arriving together.
  if (app.shell().is_registered(*parsed)) {
    std::string message = "Shortcut '" + nodra_keys::shortcut_keys_label(text) + "' is already in use";
    log::warn(kShellTarget, "Shell shortcut duplicate error: {}", message);
    return make_error(message);
  }
  // The handler outlives this call, so the id and the shortcut are captured as copies rather than
  // through the caller's binding. The app is captured by reference and must outlive the
  // registration.
  const std::string id = binding.id;
  const ShellShortcut own = *parsed;
  Status registered = app.shell().register_shortcut(own, [&app, id, own](const ShellShortcut& fired, bool pressed) {
    if (fired != own) return;
    const std::string canonical = GlobalShortcutService::canonical_text(fired);
    log::debug(kShellTarget, "Shell global shortcut event: binding={}, shortcut={}, state={}", id, canonical,
               pressed ? "Pressed" : "Released");
    handle_shortcut_event(app, id, canonical, pressed);
  });
  if (!registered.ok()) {
    // Named as the user's keyboard has it: the log and the pages speak of Ctrl+Alt+Space.
    std::string message =
        "Couldn't register shortcut '" + nodra_keys::shortcut_keys_label(text) + "': " + registered.error();
    log::error(kShellTarget, "Shell shortcut registration error: {}", message);
    return make_error(message);
  }
  return {};
}

// Works from the text, not the id, so the binding must still name the combination it was
// registered with. Another spelling of the same combination does as well, since both parse to the
// same value.
Status unregister_shell_shortcut(ShortcutApp& app, const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto parsed = GlobalShortcutService::parse(text);
  if (!parsed.ok()) {
    std::string message = "Failed to parse shortcut '" + text + "' for unregistration: " + parsed.error();
    log::error(kShellTarget, "Shell shortcut unregistration parse error: {}", message);
    return make_error(message);
  }
  if (Status removed = app.shell().unregister_shortcut(*parsed); !removed.ok()) {
    std::string message = "Failed to unregister shortcut '" + text + "': " + removed.error();
    log::error(kShellTarget, "Shell shortcut unregistration error: {}", message);
    return make_error(message);
  }
  return {};
}

}  // namespace velto::shortcut
