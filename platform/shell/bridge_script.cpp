// The script every page gets at document start: `window.__VELTO_IPC__` over the web view's
// script message handler "velto", and the window-drag marker.
#include <string>

#include "platform/shell/page_bridge.h"

namespace velto::shell {
namespace {

// invoke registers two one-shot callbacks and posts their numbers with the command. __deliver
// later runs one of them by number, and that one drops its partner, so a settled call leaves no
// entry behind. When an event listen succeeds, the returned number is mapped to args.handler,
// which is how unregisterListener finds the callback to drop. In dragDecision a bare marker counts
// only on the pressed element itself: a press on a span inside a marked div reaches the div with
// el !== target and gives false, while "deep" on the div gives true. An unmarked button between
// them ends the walk with false.
constexpr const char* kBridge = R"JS(
(function () {
  "use strict";
  if (window.__VELTO_IPC__) return;
  var facts = __FACTS__;
  var callbacks = new Map();
  var next = 1 + Math.floor(Math.random() * 1000000);
  var registry = new Map(); // event -> Map(eventId -> callback number)
  function post(message) {
    window.webkit.messageHandlers.velto.postMessage(JSON.stringify(message));
  }
  function transformCallback(fn, once) {
    var id = next++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function decode(value) {
    if (value && typeof value === "object" && typeof value.__velto_bytes__ === "string") {
      var text = atob(value.__velto_bytes__);
      var bytes = new Uint8Array(text.length);
      for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      return bytes;
    }
    return value;
  }
  function deliver(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(decode(value));
  }
  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    return new Promise(function (resolve, reject) {
      var ok, err;
      ok = transformCallback(function (value) {
        unregisterCallback(err);
        if (cmd === "plugin:event|listen" && typeof value === "number") {
          if (!registry.has(args.event)) registry.set(args.event, new Map());
          registry.get(args.event).set(value, args.handler);
        }
        resolve(value);
      }, true);
      err = transformCallback(function (error) {
        unregisterCallback(ok);
        reject(error);
      }, true);
      try {
        post({ cmd: cmd, args: args, callback: ok, error: err });
      } catch (e) {
        unregisterCallback(ok);
        unregisterCallback(err);
        reject(e);
      }
    });
  }
  function unregisterListener(event, eventId) {
    var listeners = registry.get(event);
    if (!listeners || !listeners.has(eventId)) return;
    unregisterCallback(listeners.get(eventId));
    listeners.delete(eventId);
  }
  var ipc = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    unregisterListener: unregisterListener,
  };
  Object.defineProperty(ipc, "label", { value: facts.label, enumerable: true });
  Object.defineProperty(ipc, "os", { value: Object.freeze(facts.os), enumerable: true });
  Object.defineProperty(ipc, "__deliver", { value: deliver });
  Object.defineProperty(window, "__VELTO_IPC__", { value: Object.freeze(ipc) });

  // Window-drag marker: a press on a marked element moves the window; a double press toggles
  // maximising. Clickable elements end the walk unless they carry the marker themselves.
  var ATTR = "data-velto-drag-region";
  var ROLES = ["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"];
  function clickable(el) {
    var tag = el.tagName;
    if (tag === "A" || tag === "BUTTON" || tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA" ||
        tag === "SUMMARY" || tag === "LABEL") return true;
    if (el.isContentEditable) return true;
    var tabindex = el.getAttribute("tabindex");
    if (tabindex !== null && tabindex !== "-1") return true;
    var role = el.getAttribute("role");
    return role !== null && ROLES.indexOf(role) >= 0;
  }
  function dragDecision(target) {
    for (var el = target; el && el.nodeType === 1; el = el.parentElement) {
      var mark = el.getAttribute(ATTR);
      if (mark !== null) {
        if (mark === "false") return false;
        if (mark === "deep") return true;
        return el === target;
      }
      if (clickable(el)) return false;
    }
    return false;
  }
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !dragDecision(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    var operation = e.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    invoke("plugin:window|" + operation, { label: facts.label }).catch(function () {});
  }, true);
})();
)JS";

}  // namespace

// The label is written into the text, and the drag handler sends it back with its window commands,
// so each window needs a script built with its own label.
std::string bridge_script(const std::string& label, const PageFacts& facts) {
  // A missing locale becomes JSON null, so the page finds the key either way. The newline in eol
  // is a real character here and is escaped again when the object is dumped.
  Json os = {{"platform", "linux"}, {"arch", facts.arch},   {"family", "unix"},       {"version", facts.os_version},
             {"locale", facts.locale ? Json(*facts.locale) : Json()}, {"eol", "\n"}, {"exeExtension", ""}};
  Json all = {{"label", label}, {"os", os}};
  std::string script = kBridge;
  // The marker has to stay in kBridge: if find returned npos, replace would throw
  // std::out_of_range. Only the first occurrence is filled in, so the name must not appear earlier
  // in the script, not even in a comment.
  const std::string marker = "__FACTS__";
  script.replace(script.find(marker), marker.size(), all.dump(-1, ' ', true));
  return script;
}

}  // namespace velto::shell
