#include "platform/shell/headless_shell.h"

#include <fmt/format.h>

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
  return "regular";
}

bool Shell::has_window(const std::string& label) const {
  for (const auto& l : window_labels())
    if (l == label) return true;
  return false;
}

Status HeadlessShell::record(std::string call, bool ok) {
  calls_.push_back(call);
  if (ok) return {};
  return make_error(call + " failed");
}

HeadlessShell::Window* HeadlessShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  if (fail_create_window || windows_.count(spec.label))
    return record(fmt::format("create_window {}", spec.label), false);
  windows_[spec.label] = Window{spec, spec.visible};
  order_.push_back(spec.label);
  return record(fmt::format("create_window {} {} {}x{}", spec.label, spec.page, spec.width, spec.height));
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor(const std::string&) { return monitor; }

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

void HeadlessShell::evaluate_script(const std::string& label, std::string script) {
  std::lock_guard lock(mu_);
  if (Window* w = find(label)) w->scripts.push_back(std::move(script));
}

void HeadlessShell::run_on_main(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(work));
}

void HeadlessShell::drain() {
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

bool HeadlessShell::tray_visible() const {
  std::lock_guard lock(mu_);
  return tray_ && tray_visible_;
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
