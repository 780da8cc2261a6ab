#pragma once
// The page bridge: what a page posts through `window.__VELTO_IPC__` arrives here as one JSON
// message {cmd, args, callback, error}; every call passes the capability check for the calling
// window, then goes to the event registry ("plugin:event|…"), to a plugin ("plugin:<name>|…") or
// to the application's command handler, and the answer goes back by calling the page's callback
// number. Events reach every page listener whose target matches, and the back end's own
// listeners. Thread safety: page messages arrive on the main thread; answers, events and channel
// messages may be sent from any thread (they are evaluated in the page through the shell).

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/shell/event_emitter.h"
#include "platform/shell/shell.h"
#include "utils/result.h"

namespace velto::shell {

// Answers keep the order of their encoders' members.
using Json = nlohmann::ordered_json;
// Resolves (ok) or rejects a call with a JSON value; called exactly once. Any thread.
using Answer = std::function<void(bool ok, Json value)>;

// Bytes in an answer: the page receives a Uint8Array.
Json bytes_value(const std::string& bytes);

struct PluginCall {
  std::string label;    // the calling window
  std::string command;  // the part after "|"
  Json args;            // always an object
  Answer answer;
  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(const std::string& error) const { answer(false, Json(error)); }
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Answers the call exactly once (now or later, from any thread).
  virtual void invoke(const PluginCall& call) = 0;
};

struct AppCall {
  std::string label;
  std::string command;
  Json args;
  Answer answer;
};

// The capability check: success, or the refusal text.
using AccessCheck = std::function<Status(const std::string& label, bool local, const std::string& key)>;
// Whether the page of a window may send an event to the pages: success, or the refusal text.
using EventCheck = std::function<Status(const std::string& label, const std::string& event)>;

// The page's window label and the operating system facts the bridge injects.
struct PageFacts {
  std::string arch;
  std::string os_version;
  std::optional<std::string> locale;
};

// The script injected at document start into every page of `label`.
std::string bridge_script(const std::string& label, const PageFacts& facts);

class PageBridge final : public EventEmitter {
 public:
  // `events` limits the events pages send ("plugin:event|emit" and "emit_to"); none: any event.
  PageBridge(Shell& shell, AccessCheck check, std::function<void(AppCall)> app_commands, EventCheck events = nullptr);

  // Plugins in registration order; a second plugin of a name is refused.
  Status add_plugin(std::shared_ptr<Plugin> plugin);
  std::vector<std::string> plugin_names() const;

  // One message from a page. Malformed messages are logged and dropped.
  void on_page_message(const std::string& label, bool local, const std::string& message);

  // Events to every matching page listener and to the back end's listeners. Any thread.
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override { emit_json(event, payload); }
  void emit_json(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  // A back-end listener; returns its id.
  uint64_t listen(const std::string& event, std::function<void(const Json& payload)> handler);
  void unlisten(uint64_t id);
  // How many page listeners an event has now (for diagnosis). Any thread.
  size_t page_listener_count(const std::string& event) const;

  // The page of `label` starts loading: its window was just made, or its page reloads. Whatever
  // the page before it listened for is dropped (those callbacks died with it), and every event
  // the new page would hear waits until the page says it listens ("plugin:event|ready", sent once
  // its first drawing has set up its listeners); then they reach its listeners in the order they
  // were sent, before any event sent after. A page already loading keeps what waits for it; at
  // most kMaxHeld events wait, the oldest going first. Any thread.
  void page_loading(const std::string& label);
  static constexpr size_t kMaxHeld = 4096;

  // A channel named by a command argument "__CHANNEL__:<n>" of a page's call: each send reaches
  // the page's callback n as {index, message}; close sends {index, end: true}. Any thread.
  class Channel {
   public:
    void send(const Json& message);
    void close();

   private:
    friend class PageBridge;
    Channel(PageBridge* bridge, std::string label, uint64_t callback)
        : bridge_(bridge), label_(std::move(label)), callback_(callback) {}
    PageBridge* bridge_;
    std::string label_;
    uint64_t callback_;
    std::atomic<uint64_t> next_{0};
    std::atomic<bool> closed_{false};
  };
  // Nothing when `argument` is not a channel reference.
  std::shared_ptr<Channel> open_channel(const std::string& label, const Json& argument);

  // Calls the page's callback `id` with `value`. Any thread.
  void call_back(const std::string& label, uint64_t id, const Json& value);

 private:
  struct Target {
    enum class Kind { Any, AnyLabel, Window } kind = Kind::Any;
    std::string label;
  };
  struct PageListener {
    std::string event;
    std::string label;  // the page that listens
    uint64_t handler;   // its callback number
    Target target;
  };
  // An event kept for a page that is loading.
  struct Held {
    std::optional<std::string> to_label;
    std::string event;
    Json payload;
  };
  // What waits for a loading page.
  struct Waiting {
    std::deque<Held> events;
    bool overflowed = false;  // the oldest were dropped (and that was logged)
  };
  // A page callback to make: the page, its handler and the record.
  struct Call {
    std::string page;
    uint64_t handler;
    Json record;
  };
  static std::optional<Target> parse_target(const Json& value);
  void event_command(const std::string& label, const std::string& command, const Json& args, const Answer& answer);
  void deliver(const std::optional<std::string>& to_label, const std::string& event, const Json& payload);
  // The calls that deliver an event to the listeners of `page`; with none, to those of every page
  // that is not loading.
  void listener_calls(const std::optional<std::string>& to_label, const std::string& event, const Json& payload,
                      const std::string* page, std::vector<Call>& out) const;
  // The page of `label` listens: what waited for it is delivered. Main thread.
  void page_ready(const std::string& label);

  Shell& shell_;
  AccessCheck check_;
  EventCheck event_check_;
  std::function<void(AppCall)> app_commands_;
  std::vector<std::shared_ptr<Plugin>> plugins_;  // set before the loop runs; read-only afterwards

  mutable std::mutex mu_;
  uint64_t next_event_id_ = 1;                                       // guarded by mu_
  std::map<uint64_t, PageListener> page_listeners_;                  // guarded by mu_
  std::map<uint64_t, std::pair<std::string, std::function<void(const Json&)>>> back_end_listeners_;  // guarded by mu_

  // The pages that are loading, and the events waiting for each of them.
  std::map<std::string, Waiting> held_;  // guarded by mu_
};

}  // namespace velto::shell
