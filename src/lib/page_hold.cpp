/*
 * Splits a "page:event" value into a hold, queues the callbacks of requests for that page and runs
 * them on release. One mutex covers the released flag and the waiting list, so a callback is
 * either queued before release takes the list or refused by hold.
 */
#include "lib/page_hold.h"

#include "lib/log_target.h"
#include "logging/log.h"

namespace velto::desktop {
namespace {

std::string without_leading_slashes(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return path;
}

}  // namespace

std::shared_ptr<PageHold> PageHold::parse(const char* value) {
  if (!value) return nullptr;
  const std::string text = value;
  // The last colon splits: "a:b:c" gives the page "a:b" and the event "c".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return nullptr;
  std::string page = without_leading_slashes(text.substr(0, colon));
  std::string event = text.substr(colon + 1);
  if (page.empty() || event.empty()) return nullptr;
  return std::shared_ptr<PageHold>(new PageHold(std::move(page), std::move(event)));
}

bool PageHold::hold(const std::string& path, std::function<void()> resume) {
  if (without_leading_slashes(path) != page_) return false;
  {
    std::lock_guard lock(mu_);
    if (released_) return false;
    waiting_.push_back(std::move(resume));
  }
  log::info(kTarget, "The page {} waits for the event {} ({})", page_, event_, kVariable);
  return true;
}

void PageHold::release() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    waiting.swap(waiting_);
  }
  log::info(kTarget, "The event {} was sent: the page {} waits no more", event_, page_);
  // The callbacks run after the lock is dropped, so one that calls hold again does not deadlock on
  // mu_.
  for (auto& resume : waiting) resume();
}

}  // namespace velto::desktop
