/*
 * Carries commands from web pages to the back end and events between pages and back end.
 * on_page_message parses a message, asks the access check, then hands the command to the built-in
 * event commands, a plugin or the application; answers return through call_back as a script run in
 * the page. Emitted events all pass through deliver, which picks the matching listeners under mu_
 * and calls them after releasing it. From page_loading until page_ready, a page's events wait in
 * held_ and are then matched against the listeners it has registered by that time.
 */
#include "platform/shell/page_bridge.h"

#include <fmt/format.h>
#include <sodium.h>

#include "logging/log.h"

namespace velto::shell {
namespace {

constexpr const char* kTarget = "nodra_app_lib::bridge";
constexpr const char* kChannelPrefix = "__CHANNEL__:";

// Accepts whole numbers from zero up, whether the JSON value is stored as signed or unsigned. 7 is
// accepted; -1, 7.0 and "7" give no number.
std::optional<uint64_t> callback_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

// Wraps binary data as an object with a single marker key, so that it can travel inside JSON as
// base64 text. The encoded length from libsodium includes a terminating zero: five bytes need 9
// characters of room, and 8 remain after the resize. Empty input gives an empty string.
Json bytes_value(const std::string& bytes) {
  std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminator
  return Json{{"__velto_bytes__", b64}};
}

// The shell is held by reference and must outlive the bridge. check and app_commands are called
// without testing whether they hold a function, so both must be given; events may be empty, and
// then event_command skips that check.
PageBridge::PageBridge(Shell& shell, AccessCheck check, std::function<void(AppCall)> app_commands, EventCheck events)
    : shell_(shell),
      check_(std::move(check)),
      event_check_(std::move(events)),
      app_commands_(std::move(app_commands)) {}

// Names must be unique because on_page_message stops at the first plugin whose name matches. A
// refused plugin is not added.
Status PageBridge::add_plugin(std::shared_ptr<Plugin> plugin) {
  for (const auto& p : plugins_)
    if (p->name() == plugin->name()) return make_error("plugin " + plugin->name() + " is registered twice");
  plugins_.push_back(std::move(plugin));
  return {};
}

std::vector<std::string> PageBridge::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.push_back(p->name());
  return out;
}

// The script does nothing in a page that has not defined __VELTO_IPC__. The value is written as
// compact JSON with non-ASCII characters escaped, and invalid UTF-8 is replaced instead of raising
// an exception. For id 7 and value true the call becomes __deliver(7, true).
void PageBridge::call_back(const std::string& label, uint64_t id, const Json& value) {
  shell_.evaluate_script(label, fmt::format("window.__VELTO_IPC__ && window.__VELTO_IPC__.__deliver({}, {});", id,
                                            value.dump(-1, ' ', true, Json::error_handler_t::replace)));
}

void PageBridge::on_page_message(const std::string& label, bool local, const std::string& message) {
  // Parsing with exceptions turned off gives a discarded value for bad input, which then fails the
  // is_object test below.
  Json m = Json::parse(message, nullptr, false);
  if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string()) {
    log::warn(kTarget, "Dropped a malformed page message from window {}", label);
    return;
  }
  // Both callback numbers are read before anything else is decided, because each later refusal is
  // reported through the error callback. Without them there is no way to answer, so the message is
  // only logged.
  auto ok_id = callback_number(m.value("callback", Json()));
  auto err_id = callback_number(m.value("error", Json()));
  if (!ok_id || !err_id) {
    log::warn(kTarget, "Dropped a page message without callbacks from window {}", label);
    return;
  }
  const std::string cmd = m["cmd"].get<std::string>();
  Json args = m.value("args", Json::object());
  // An explicit null counts as no arguments. Other values that are not objects are rejected
  // further down, after the access check.
  if (args.is_null()) args = Json::object();
  // A listener names its event, so a page's readiness for one event can be read from the log.
  if (cmd == "plugin:event|listen" && args.is_object() && args.contains("event") && args["event"].is_string())
    log::debug(kTarget, "window {} calls {} ({})", label, cmd, args["event"].get<std::string>());
  else
    log::debug(kTarget, "window {} calls {}", label, cmd);
  // The answer may come from any thread; it reaches the page through the shell.
  Answer answer = [this, label, ok = *ok_id, err = *err_id](bool success, Json value) {
    // Success and failure use different callback numbers of the same page. The closure keeps a
    // plain pointer to the bridge, so the bridge must still exist when a plugin or command answers
    // late.
    call_back(label, success ? ok : err, value);
  };
  // This comes before dispatch so that event commands, plugin commands and application commands
  // all go through the same check.
  if (Status allowed = check_(label, local, cmd); !allowed.ok()) {
    log::warn(kTarget, "Refused {}", allowed.error());
    answer(false, Json(allowed.error()));
    return;
  }
  if (!args.is_object()) {
    answer(false, Json(fmt::format("invalid args for command {}: expected an object", cmd)));
    return;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    const auto bar = cmd.find('|');
    if (bar == std::string::npos) {
      answer(false, Json(fmt::format("Command {} not found", cmd)));
      return;
    }
    // 7 is the length of "plugin:". In "plugin:event|listen" the bar is at position 12, so the
    // plugin is the 5 characters "event" and the command is "listen". The split is at the first
    // bar; later ones stay in the command.
    const std::string plugin = cmd.substr(7, bar - 7), command = cmd.substr(bar + 1);
    // The name event is taken by the bridge itself and is handled before the plugin list is
    // searched.
    if (plugin == "event") {
      event_command(label, command, args, answer);
      return;
    }
    for (const auto& p : plugins_) {
      if (p->name() != plugin) continue;
      try {
        // The arguments are moved into the call but answer is copied, so the catch block can still
        // use it to turn an exception into an error answer.
        p->invoke(PluginCall{label, command, std::move(args), answer});
      } catch (const std::exception& e) {
        answer(false, Json(fmt::format("{}: {}", cmd, e.what())));
      }
      return;
    }
    answer(false, Json(fmt::format("plugin {} not found", plugin)));
    return;
  }
  app_commands_(AppCall{label, cmd, std::move(args), answer});
}

// Reads whom an event is for, or whom a listener listens as. Null, "Any" and "App" mean no
// restriction, and a bare string is taken as a label. The three window kinds are folded into one,
// so {"kind": "Webview", "label": "main"} becomes Window with main. An empty result means
// malformed input, which callers must keep apart from an unrestricted target.
std::optional<PageBridge::Target> PageBridge::parse_target(const Json& value) {
  if (value.is_null()) return Target{};
  if (value.is_string()) return Target{Target::Kind::AnyLabel, value.get<std::string>()};
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) return std::nullopt;
  const std::string kind = value["kind"].get<std::string>();
  if (kind == "Any" || kind == "App") return Target{};
  const Json label = value.value("label", Json());
  if (!label.is_string()) return std::nullopt;
  if (kind == "AnyLabel") return Target{Target::Kind::AnyLabel, label.get<std::string>()};
  if (kind == "Window" || kind == "Webview" || kind == "WebviewWindow")
    return Target{Target::Kind::Window, label.get<std::string>()};
  return std::nullopt;
}

void PageBridge::event_command(const std::string& label, const std::string& command, const Json& args,
                               const Answer& answer) {
  // Handled ahead of the event name check, since ready carries no event. The held events are sent
  // before the page gets its answer.
  if (command == "ready") {
    page_ready(label);
    answer(true, Json());
    return;
  }
  const Json event = args.value("event", Json());
  if (!event.is_string() || event.get<std::string>().empty()) {
    answer(false, Json("invalid args `event` for command " + command + ": expected a non-empty event name"));
    return;
  }
  const std::string name = event.get<std::string>();
  // A page reaches the others only with the events its code sends: it cannot pose as the back
  // end (a status, a popup) before another window.
  if ((command == "emit" || command == "emit_to") && event_check_) {
    // label is the window that sends, not the one addressed. A refusal ends the command before any
    // listener is looked up.
    if (Status allowed = event_check_(label, name); !allowed.ok()) {
      log::warn(kTarget, "Refused {}", allowed.error());
      answer(false, Json(allowed.error()));
      return;
    }
  }
  if (command == "listen") {
    auto handler = callback_number(args.value("handler", Json()));
    auto target = parse_target(args.value("target", Json()));
    if (!handler || !target) {
      answer(false, Json("invalid args for command listen: expected a handler number and a target"));
      return;
    }
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      // Page listeners and back-end listeners draw from one counter, so an id is never shared
      // between the two tables.
      id = next_event_id_++;
      page_listeners_[id] = PageListener{name, label, *handler, *target};
    }
    answer(true, Json(id));
  } else if (command == "unlisten") {
    auto id = callback_number(args.value("eventId", Json()));
    if (!id) {
      answer(false, Json("invalid args `eventId` for command unlisten: expected a number"));
      return;
    }
    {
      std::lock_guard lock(mu_);
      // An id that is unknown, or that belongs to another window or event, removes nothing, and
      // the page is still told that the command succeeded.
      auto it = page_listeners_.find(*id);
      // A page can only stop its own listeners.
      if (it != page_listeners_.end() && it->second.label == label && it->second.event == name) page_listeners_.erase(it);
    }
    answer(true, Json());
  } else if (command == "emit") {
    log::debug(kTarget, "window {} emits {}: {}", label, name, args.value("payload", Json()).dump());
    emit_json(name, args.value("payload", Json()));
    answer(true, Json());
  } else if (command == "emit_to") {
    auto target = parse_target(args.value("target", Json()));
    if (!target) {
      answer(false, Json("invalid args `target` for command emit_to"));
      return;
    }
    // A target without restriction becomes an empty label, which makes this the same as emit and
    // also reaches the back-end listeners. A labelled target reaches page listeners only.
    deliver(target->kind == Target::Kind::Any ? std::nullopt : std::optional<std::string>(target->label), name,
            args.value("payload", Json()));
    answer(true, Json());
  } else {
    answer(false, Json(fmt::format("Command plugin:event|{} not found", command)));
  }
}

// Collects calls without making them; mu_ must be held. With page null it serves a live event and
// skips pages that are still loading; with page set it serves only that page's held events. The
// label compared is the listener's target, not its window: an event sent to "main" reaches a
// listener in "popup" with an unrestricted target, but not one whose target is "popup".
void PageBridge::listener_calls(const std::optional<std::string>& to_label, const std::string& event,
                                const Json& payload, const std::string* page, std::vector<Call>& out) const {
  for (const auto& [id, l] : page_listeners_) {
    if (l.event != event) continue;
    // A loading page hears its events when it is ready, in their order, not as they come.
    if (page ? l.label != *page : held_.count(l.label) > 0) continue;
    // A listener for any target hears everything; one for a label hears what is sent to all
    // and what is sent to that label.
    if (to_label && l.target.kind != Target::Kind::Any && l.target.label != *to_label) continue;
    out.push_back({l.label, l.handler, Json{{"event", event}, {"id", id}, {"payload", payload}}});
  }
}

void PageBridge::deliver(const std::optional<std::string>& to_label, const std::string& event, const Json& payload) {
  std::vector<Call> calls;
  std::vector<std::function<void(const Json&)>> back_end;
  std::vector<std::string> overflowing;
  {
    std::lock_guard lock(mu_);
    // The event is held for every loading page, whatever its label, because the page's listeners
    // are not known yet; page_ready does the matching. Dropping the oldest before adding keeps a
    // full queue at kMaxHeld, and the flag limits the warning to one per load.
    for (auto& [page, waiting] : held_) {
      if (waiting.events.size() >= kMaxHeld) {
        waiting.events.pop_front();
        if (!waiting.overflowed) overflowing.push_back(page);
        waiting.overflowed = true;
      }
      waiting.events.push_back({to_label, event, payload});
    }
    listener_calls(to_label, event, payload, nullptr, calls);
    // Back-end listeners hear only events sent to all. Their functions are copied here and called
    // after the lock is released, so a handler can emit, listen or unlisten itself.
    if (!to_label)
      for (const auto& [id, l] : back_end_listeners_)
        if (l.first == event) back_end.push_back(l.second);
  }
  // Logged outside the lock: in debug runs a log line is itself an event to the pages.
  for (const auto& page : overflowing)
    log::warn(kTarget, "window {} has not said it listens after {} events: the oldest are dropped", page, kMaxHeld);
  for (auto& c : calls) call_back(c.page, c.handler, c.record);
  for (auto& fn : back_end) fn(payload);
}

void PageBridge::page_loading(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    // If the page is already marked as loading, its queue and any listeners registered since then
    // are kept. Otherwise the listeners of the previous page under this label go, as their handler
    // numbers belonged to that page.
    if (!held_.emplace(label, Waiting{}).second) return;
    std::erase_if(page_listeners_, [&label](const auto& entry) { return entry.second.label == label; });
  }
  log::debug(kTarget, "window {} loads its page: its events wait until it listens", label);
}

void PageBridge::page_ready(const std::string& label) {
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(label);
    // A second ready, or one from a page that was never marked as loading, has nothing to release.
    if (it == held_.end()) return;
    // The events are moved out first because erasing the entry destroys its queue. Once it is
    // erased, new events go straight to the page.
    const std::deque<Held> waiting = std::move(it->second.events);
    held_.erase(it);
    std::vector<Call> calls;
    // Each event keeps the label it was sent to, so one held here but addressed elsewhere is
    // dropped unless a listener of this page accepts it.
    for (const auto& h : waiting) listener_calls(h.to_label, h.event, h.payload, &label, calls);
    // Sent while the lock is held, so that an event another thread sends meanwhile comes after
    // them.
    for (auto& c : calls) call_back(c.page, c.handler, c.record);
    count = waiting.size();
  }
  log::debug(kTarget, "window {} listens: {} events that waited for it are delivered", label, count);
}

void PageBridge::emit(const std::string& event, const nlohmann::json& payload) { deliver(std::nullopt, event, Json(payload)); }

void PageBridge::emit_json(const std::string& event, const Json& payload) { deliver(std::nullopt, event, payload); }

void PageBridge::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  deliver(label, event, payload);
}

void PageBridge::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  deliver(label, event, Json(payload));
}

// The handler runs on whichever thread emits the event. Keep the returned id, as unlisten needs
// it.
uint64_t PageBridge::listen(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_event_id_++;
  back_end_listeners_[id] = {event, std::move(handler)};
  return id;
}

size_t PageBridge::page_listener_count(const std::string& event) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, l] : page_listeners_)
    if (l.event == event) ++n;
  return n;
}

void PageBridge::unlisten(uint64_t id) {
  std::lock_guard lock(mu_);
  back_end_listeners_.erase(id);
}

// Turns a page's channel argument into an object that can send many messages to one callback;
// "__CHANNEL__:12" gives callback 12. Null means that the argument is not a channel. The channel
// keeps a plain pointer to the bridge and must not be used after the bridge is gone.
std::shared_ptr<PageBridge::Channel> PageBridge::open_channel(const std::string& label, const Json& argument) {
  if (!argument.is_string()) return nullptr;
  const std::string text = argument.get<std::string>();
  if (text.rfind(kChannelPrefix, 0) != 0) return nullptr;
  uint64_t n = 0;
  const std::string digits = text.substr(std::string(kChannelPrefix).size());
  // Checking the digits first rules out signs and spaces, which stoull would accept. At most 15
  // digits also keeps the number within range for stoull and exact as a JavaScript number.
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  n = std::stoull(digits);
  return std::shared_ptr<Channel>(new Channel(this, label, n));
}

void PageBridge::Channel::send(const Json& message) {
  if (closed_) return;
  // Each message carries the next index, so the receiver can tell their order.
  bridge_->call_back(label_, callback_, Json{{"index", next_++}, {"message", message}});
}

void PageBridge::Channel::close() {
  // The exchange lets only the first close through, so the end record is sent once. Its index is
  // the one the next message would have had: after a last message with index 2, the end has index
  // 3.
  if (closed_.exchange(true)) return;
  bridge_->call_back(label_, callback_, Json{{"index", next_.load()}, {"end", true}});
}

}  // namespace velto::shell
