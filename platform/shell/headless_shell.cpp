/*
 * Answers window, monitor and tray requests from in-memory state and runs queued work on the
 * thread that asks for it. A request that returns a Status takes mu_, applies its change and ends
 * in record, which logs refused calls as well as accepted ones. Windows must be created before
 * other calls can find them, and the tray must be created before its icon, menu, tooltip or title
 * can be set. Callbacks go into queued_ or timers_ and run only from run, drain or advance, with
 * mu_ released, so they can call the shell again.
 */
#include "platform/shell/headless_shell.h"

#include <fmt/format.h>

#include <algorithm>

namespace velto::shell {

const char* policy_name(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::Regular:
      return "regular";
    case ActivationPolicy::Accessory:
      return "accessory";
    case ActivationPolicy::Prohibited:
      return "prohibited";
  }
  // The switch has no default, so a value outside the three enumerators ends up here.
  return "regular";
}

// Scans the labels returned by window_labels, which a shell implements for itself. The comparison
// is exact, so case matters.
bool Shell::has_window(const std::string& label) const {
  for (const auto& l : window_labels())
    if (l == label) return true;
  return false;
}

HeadlessShell::HeadlessShell(std::shared_ptr<FakeClock> clock)
    : main_thread_(std::this_thread::get_id()), clock_(std::move(clock)) {}

// Appends the call to the log before looking at the outcome, so a refused request leaves the same
// kind of entry as an accepted one. A refused "show main" is logged as "show main" and returned as
// the error "show main failed". The caller must already hold mu_: this method does not lock it,
// and std::mutex cannot be locked twice by one thread.
Status HeadlessShell::record(std::string call, bool ok) {
  calls_.push_back(call);
  if (ok) return {};
  return make_error(call + " failed");
}

// Call with mu_ held, and use the pointer only while it stays held, because it points into
// windows_. Null means that no window has this label.
HeadlessShell::Window* HeadlessShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  // A label can be created once; a second attempt fails and leaves the first window as it was. The
  // entry for a failure holds just the label, without page and size.
  if (fail_create_window || windows_.count(spec.label))
    return record(fmt::format("create_window {}", spec.label), false);
  Window w;
  w.spec = spec;
  w.x = spec.x.value_or(0);
  w.y = spec.y.value_or(0);
  w.visible = spec.visible;
  windows_[spec.label] = std::move(w);
  // windows_ is sorted by label, so creation order is kept separately: creating "main" and then
  // "about" lists main first.
  order_.push_back(spec.label);
  return record(fmt::format("create_window {} {} {}x{}", spec.label, spec.page, spec.width, spec.height));
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor(const std::string&) {
  std::lock_guard lock(mu_);
  // The empty case has to be handled first, since size() - 1 would wrap around on an empty list.
  // After that, an index that is too large picks the last screen: with two screens, primary = 5
  // gives index 1.
  if (screens.empty()) return monitor;
  return screens[std::min(primary, screens.size() - 1)];
}

std::vector<MonitorInfo> HeadlessShell::monitors() {
  std::lock_guard lock(mu_);
  if (!screens.empty()) return screens;
  if (monitor) return {*monitor};
  return {};
}

// Picks the first monitor whose frame contains the window's centre. A window at x = 100 that is
// 800 wide is looked up at x = 500, so it belongs to the monitor showing its middle even if its
// left edge is on another. A centre outside every frame gives no monitor. mu_ is not taken here
// because geometry and monitors each lock it themselves.
std::optional<MonitorInfo> HeadlessShell::monitor_of(const std::string& label) {
  std::optional<WindowGeometry> g = geometry(label);
  if (!g) return std::nullopt;
  const double cx = g->x_px + g->outer_width_px / 2, cy = g->y_px + g->outer_height_px / 2;
  for (const auto& m : monitors())
    if (m.frame_px().contains(cx, cy)) return m;
  return std::nullopt;
}

std::optional<std::pair<double, double>> HeadlessShell::cursor_position() {
  std::lock_guard lock(mu_);
  return cursor;
}

std::optional<WindowGeometry> HeadlessShell::geometry(const std::string& label) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  if (!w || fail_geometry) return std::nullopt;
  // Windows of the double have no decorations and a scale of 1.
  return WindowGeometry{w->x, w->y, w->spec.width, w->spec.height, w->spec.width, w->spec.height, 1};
}
// Expands to plain statements, not a block of its own, so that the lock lasts until the calling
// method returns and w stays usable after it. The method must have a parameter named label and
// return Status. An unknown label is logged with the call name and the label, without further
// arguments.
#define VELTO_WINDOW_OR_FAIL(call)                          \
  std::lock_guard lock(mu_);                                \
  Window* w = find(label);                                  \
  if (!w) return record(fmt::format("{} {}", call, label), false);

Status HeadlessShell::set_inner_size(const std::string& label, double width, double height) {
  VELTO_WINDOW_OR_FAIL("set_inner_size")
  w->spec.width = width;
  w->spec.height = height;
  return record(fmt::format("set_inner_size {} {}x{}", label, width, height));
}

Status HeadlessShell::set_position(const std::string& label, double x, double y) {
  VELTO_WINDOW_OR_FAIL("set_position")
  w->x = x;
  w->y = y;
  return record(fmt::format("set_position {} {},{}", label, x, y));
}

// Logs the request and leaves x and y alone, so geometry reports the same place before and after.
Status HeadlessShell::center(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("center")
  return record(fmt::format("center {}", label));
}

Status HeadlessShell::show(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("show")
  w->visible = true;
  return record(fmt::format("show {}", label));
}

Status HeadlessShell::hide(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("hide")
  w->visible = false;
  return record(fmt::format("hide {}", label));
}

Status HeadlessShell::unminimize(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("unminimize")
  w->minimized = false;
  return record(fmt::format("unminimize {}", label));
}

Status HeadlessShell::set_focus(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("set_focus")
  return record(fmt::format("set_focus {}", label));
}

std::optional<bool> HeadlessShell::is_visible(const std::string& label) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  if (!w) return std::nullopt;
  return w->visible;
}

Status HeadlessShell::toggle_maximize(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("toggle_maximize")
  w->maximized = !w->maximized;
  return record(fmt::format("toggle_maximize {}", label));
}

Status HeadlessShell::start_dragging(const std::string& label) {
  VELTO_WINDOW_OR_FAIL("start_dragging")
  return record(fmt::format("start_dragging {}", label));
}

std::optional<bool> HeadlessShell::is_dark(const std::string& label) {
  std::lock_guard lock(mu_);
  Window* w = find(label);
  if (!w) return std::nullopt;
  return w->dark;
}

// An empty value stands for following the system and is logged as "system". After that is_dark
// returns empty, as it also does for an unknown label.
Status HeadlessShell::set_theme(const std::string& label, std::optional<bool> dark) {
  VELTO_WINDOW_OR_FAIL("set_theme")
  w->dark = dark;
  return record(fmt::format("set_theme {} {}", label, dark ? (*dark ? "dark" : "light") : "system"));
}

#undef VELTO_WINDOW_OR_FAIL

Status HeadlessShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mu_);
  if (fail_policy) return record(fmt::format("policy {}", policy_name(policy)), false);
  policy_ = policy;
  return record(fmt::format("policy {}", policy_name(policy)));
}

ActivationPolicy HeadlessShell::activation_policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

Status HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mu_);
  // A failed attempt leaves tray_ untouched, so the setters that need a tray go on refusing if
  // there was none before.
  if (fail_tray) return record("create_tray " + spec.icon_path, false);
  tray_ = spec;
  tray_visible_ = true;
  return record("create_tray " + spec.icon_path);
}

Status HeadlessShell::set_tray_visible(bool visible) {
  std::lock_guard lock(mu_);
  if (!tray_) return record(fmt::format("tray_visible {}", visible), false);
  tray_visible_ = visible;
  return record(fmt::format("tray_visible {}", visible));
}

Status HeadlessShell::set_tray_icon(const TrayImage& image) {
  std::lock_guard lock(mu_);
  if (!tray_ || fail_tray_icon) return record("tray_icon " + image.path.string(), false);
  tray_icon_ = image.path;
  return record("tray_icon " + image.path.string());
}

Status HeadlessShell::set_tray_menu(const TrayMenu& menu) {
  std::lock_guard lock(mu_);
  // A refusal keeps the previous menu, and the log entry does not carry the menu's content; read
  // tray_menu for that.
  if (!tray_ || fail_tray_menu) return record("tray_menu", false);
  tray_menu_ = menu;
  return record("tray_menu");
}

Status HeadlessShell::set_tray_tooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!tray_ || fail_tray_tooltip) return record("tray_tooltip " + text, false);
  tray_tooltip_ = text;
  return record("tray_tooltip " + text);
}

Status HeadlessShell::set_tray_title(const std::optional<std::string>& title) {
  std::lock_guard lock(mu_);
  if (!tray_) return record("tray_title", false);
  tray_title_ = title;
  return record("tray_title " + title.value_or("(none)"));
}

// Scripts are kept with their window and do not appear in calls(). A script for an unknown label
// is dropped without an error.
void HeadlessShell::evaluate_script(const std::string& label, std::string script) {
  std::lock_guard lock(mu_);
  if (Window* w = find(label)) w->scripts.push_back(std::move(script));
}

void HeadlessShell::show_fatal_error(const std::string& title, const std::string& message, const std::string& detail) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("fatal_error {}: {}: {}", title, message, detail));
}

void HeadlessShell::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(work));
}

// The due time is fixed now, from the fake clock. The running number breaks ties, so tasks due at
// the same moment run in the order they were queued.
void HeadlessShell::run_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(mu_);
  timers_.push_back({clock_->now() + delay, next_timer_++, std::move(work)});
}

bool HeadlessShell::is_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

size_t HeadlessShell::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

// The target is fixed before any work runs, so time that callbacks add to the clock does not
// extend it. With a step of 100 ms, a task due at 30 that queues another with a delay of 50 gets
// that one run at 80, within the same call. A task due exactly at the target still runs.
void HeadlessShell::advance(std::chrono::milliseconds step) {
  const Clock::TimePoint target = clock_->now() + step;
  drain();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == timers_.end() || next->due > target) break;
      const Clock::TimePoint due = next->due;
      // The task is taken out and erased before it runs: it may call run_after, which changes
      // timers_ and would invalidate the iterator.
      work = std::move(next->work);
      timers_.erase(next);
      // The clock stands at the task's due time while it runs. It is never moved backwards, which
      // matters if an earlier callback has already advanced it further.
      if (due > clock_->now()) clock_->advance(due - clock_->now());
    }
    work();
    drain();
  }
  if (target > clock_->now()) clock_->advance(target - clock_->now());
  drain();
}

// Takes one item at a time and releases mu_ before calling it, since the work may itself call
// run_on_main. Work queued that way runs in this same call, so an item that keeps queuing itself
// would prevent the return.
void HeadlessShell::drain() {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) return;
      work = std::move(queued_.front());
      queued_.pop_front();
    }
    work();
  }
}

// Does not wait for events: it returns once the queue is empty, and delayed tasks stay in timers_
// until advance is called.
int HeadlessShell::run(ShellEvents events) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("run");
  }
  if (events.ready) events.ready();
  drain();
  std::lock_guard lock(mu_);
  return exit_status_.value_or(0);
}

// Stores the status and does not stop a drain in progress. With several calls the last status is
// the one run returns.
void HeadlessShell::exit(int status) {
  std::lock_guard lock(mu_);
  exit_status_ = status;
  calls_.push_back(fmt::format("exit {}", status));
}

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<HeadlessShell::Window> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TraySpec> HeadlessShell::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

// Before a tray exists this is false whatever the flag says.
bool HeadlessShell::tray_visible() const {
  std::lock_guard lock(mu_);
  return tray_ && tray_visible_;
}

std::optional<TrayMenu> HeadlessShell::tray_menu() const {
  std::lock_guard lock(mu_);
  return tray_menu_;
}

std::optional<std::filesystem::path> HeadlessShell::tray_icon() const {
  std::lock_guard lock(mu_);
  return tray_icon_;
}

std::string HeadlessShell::tray_tooltip() const {
  std::lock_guard lock(mu_);
  return tray_tooltip_;
}

std::optional<std::string> HeadlessShell::tray_title() const {
  std::lock_guard lock(mu_);
  return tray_title_;
}

std::vector<std::string> HeadlessShell::scripts(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.scripts;
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(mu_);
  return exit_status_;
}

}  // namespace velto::shell
