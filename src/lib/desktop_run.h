#pragma once
// The desktop run once its shell is open: the page bridge and its plugins, the application's core,
// windows and tray, every object the commands reach as managed state, and the shell's events.
// The executable builds one over the GTK shell after its process-wide start-up (environment,
// logging, single instance); tests build one the same way, so what they find managed is what a
// user's run manages. Built, used and destroyed on the shell's main thread, except where noted.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/call.h"
#include "commands/dispatcher.h"
#include "config/app_context.h"
#include "lib/cli.h"
#include "lib/page_hold.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/shell.h"

namespace velto::desktop {

struct DesktopRunOptions {
  shell::Shell* shell = nullptr;
  // The command interface, set up before the application context was built.
  std::shared_ptr<commands::AppContext> context;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  const config::AppContextValue* app_context = nullptr;
  shell::PageFacts facts;
  cli::CliArgs args;
  // Ends the process: "<message>: <error>" on standard error and in the log.
  std::function<void(const std::string& message, const std::string& error)> fatal;
};

class DesktopRun {
 public:
  explicit DesktopRun(DesktopRunOptions options);
  ~DesktopRun();
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

  // What the shell's loop calls: `ready` runs the setup step and starts the shortcuts.
  shell::ShellEvents events();
  // A second launch's command line, from any thread.
  void second_launch(std::vector<std::string> args);
  // The orderly end, once the shell's loop has returned (see DesktopCore::shut_down).
  void shut_down();
  shell::PageBridge& bridge();
  // The pages asked for a restart before the loop ended.
  bool restart_requested() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// How the GTK shell serves this application's pages: its assets, policy, scheme and bridge, and
// the test switch's hold on one page when there is one.
shell::GtkShellOptions shell_options(const config::AppContextValue& app_context, const shell::PageFacts& facts,
                                     bool console_to_stdout, std::shared_ptr<PageHold> hold = nullptr);

}  // namespace velto::desktop
