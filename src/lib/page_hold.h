#pragma once
// A switch for tests that makes one page load late in a controlled way. With
// VELTO_TEST_HOLD_PAGE="<page>:<event>" in the environment (a page as the windows name it,
// "src/overlay/index.html", and an event the back end sends to every window, "show-overlay"),
// the requests for that page's document wait until the back end has sent the event; requests
// after it are served at once. Without the variable nothing waits. Any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::desktop {

class PageHold {
 public:
  static constexpr const char* kVariable = "VELTO_TEST_HOLD_PAGE";

  // The hold a value of the variable asks for; nothing when it is unset or has no page or event.
  static std::shared_ptr<PageHold> parse(const char* value);

  const std::string& page() const { return page_; }
  const std::string& event() const { return event_; }

  // Whether the request for `path` (with or without its leading "/") waits; when it does,
  // `resume` is called once the event was sent, and serves it.
  bool hold(const std::string& path, std::function<void()> resume);
  // The event was sent: what waits is served, and nothing waits from now on.
  void release();

 private:
  PageHold(std::string page, std::string event) : page_(std::move(page)), event_(std::move(event)) {}

  const std::string page_, event_;
  std::mutex mu_;
  bool released_ = false;                       // guarded by mu_
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

}  // namespace velto::desktop
