// The GTK shell on a private X server with a window manager: a floating panel leaves the keyboard
// where the user is typing, also when it is clicked (and the click still reaches its page), while
// an ordinary window takes it; a page may start a sound of its own; monitors, work areas and the
// pointer come from the display.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/input_grab/grab_probe.h"
#include "platform/shell/own_popups.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/shell.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::eventually;

fs::path artifact(const std::string& name) {
  return testing_support::velto_executable().parent_path().parent_path() / "artifacts" / name;
}

// A page with one button that reports its clicks through the bridge's message handler.
const char* const kPanelPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#1d1b22;color:#f2eee8;font-family:sans-serif}
button{position:absolute;left:20px;top:20px;width:160px;height:40px;font-size:16px}
</style></head><body><button id="b">Panel button</button><script>
document.getElementById("b").addEventListener("click", () => window.webkit.messageHandlers.velto.postMessage("clicked"));
window.webkit.messageHandlers.velto.postMessage("loaded");
</script></body></html>)";

// A page that starts a sound with no press current, as the history player starts a recording
// whose address came back after its button was pressed, and says how play() answered.
const char* const kPlayerPage = R"(<!doctype html><html><body><script>
const say = (m) => window.webkit.messageHandlers.velto.postMessage(m);
setTimeout(async () => {
  const samples = 8000, wav = new DataView(new ArrayBuffer(44 + samples * 2));
  const text = (at, t) => [...t].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); wav.setUint32(4, 36 + samples * 2, true); text(8, "WAVEfmt ");
  wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 1, true);
  wav.setUint32(24, 8000, true); wav.setUint32(28, 16000, true); wav.setUint16(32, 2, true);
  wav.setUint16(34, 16, true); text(36, "data"); wav.setUint32(40, samples * 2, true);
  const audio = new Audio(URL.createObjectURL(new Blob([wav.buffer], { type: "audio/wav" })));
  try {
    await audio.play();
    say("played");
  } catch (e) {
    say("refused " + e.name);
  }
}, 0);
</script></body></html>)";

// A page like the notetaker's widget, 26 by 140: a title on the whole widget, its meter at the
// top and two buttons with titles of their own below.
const char* const kWidgetPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#1d1b22}
#w{position:absolute;inset:0}#m{position:absolute;left:3px;top:4px;width:20px;height:40px;background:#e8702a}
button{position:absolute;left:3px;width:20px;height:20px;padding:0}#p{top:90px}#s{top:114px}
</style></head><body><div id="w" title="Show or hide live notes"><div id="m"></div>
<button id="p" title="Pause"></button><button id="s" title="Stop"></button></div><script>
window.webkit.messageHandlers.velto.postMessage("loaded");
</script></body></html>)";

// Runs `steps` on a thread of its own while the shell's loop runs on this one; the steps reach
// the shell through run_on_main.
class ShellRun {
 public:
  explicit ShellRun(const testing_support::TempDir& home,
                    std::function<bool(const std::string&, std::function<void()>)> hold = {}) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    GtkShellOptions o;
    o.serve = [](const std::string& path) {
      if (path.find("widget.html") != std::string::npos) return GtkShellOptions::Served{kWidgetPage, "text/html"};
      return GtkShellOptions::Served{path.find("player.html") != std::string::npos ? kPlayerPage : kPanelPage,
                                     "text/html"};
    };
    o.hold = std::move(hold);
    auto opened = open_gtk_shell(std::move(o));
    if (opened.ok()) shell = std::move(opened.value());
  }
  template <class T>
  T on_main(std::function<T()> work) {
    std::promise<T> p;
    auto f = p.get_future();
    shell->run_on_main([&] { p.set_value(work()); });
    return f.get();
  }
  void run(std::function<void()> steps, ShellEvents events = {}) {
    std::thread worker;
    events.ready = [&] {
      worker = std::thread([&] {
        steps();
        shell->exit(0);
      });
    };
    shell->run(std::move(events));
    worker.join();
  }
  std::unique_ptr<Shell> shell;
};

// What the pages said, as "label:message", for the test's thread to wait on.
class PageMessages {
 public:
  ShellEvents events() {
    ShellEvents e;
    e.page_message = [this](const std::string& label, bool, const std::string& m) {
      std::lock_guard lock(mu_);
      said_.push_back(label + ":" + m);
    };
    return e;
  }
  size_t count(const std::string& m) const {
    std::lock_guard lock(mu_);
    return size_t(std::count(said_.begin(), said_.end(), m));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> said_;
};

WindowSpec panel_spec(bool floating) {
  WindowSpec s;
  s.label = floating ? "floating_panel" : "ordinary_window";
  s.page = "panel.html";
  s.title = "Velto";
  s.width = 200;
  s.height = 80;
  s.x = floating ? 100 : 360;
  s.y = 200;
  s.resizable = false;
  s.decorations = !floating;
  s.focusable = !floating;
  s.floating = floating;
  s.always_on_top = floating;
  s.skip_taskbar = floating;
  s.visible = false;
  return s;
}

class GtkShellDesktop : public x11_testing::X11Suite {};

// The desktop of a user typing in another program's window, under a window manager.
class GtkShellTypingDesktop : public GtkShellDesktop {
 protected:
  void SetUp() override {
    GtkShellDesktop::SetUp();
    if (IsSkipped()) return;
    std::string reason;
    wm_ = x11_testing::start_window_manager(display(), home.path() / "wm", &reason);
    if (!wm_) GTEST_SKIP() << reason;
    setenv("DISPLAY", display().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    receiver = x11_testing::ReceiverWindow::open(display());
    ASSERT_TRUE(receiver);
    // The focus is settled once the window manager holds the window active too.
    ASSERT_TRUE(eventually([&] {
      return x11_testing::active_window(display()) == receiver->window_id() &&
             x11_testing::focused_window(display()) == receiver->window_id();
    })) << "active "
        << x11_testing::active_window(display()).value_or(0) << ", focus " << x11_testing::focused_window(display())
        << ", receiver " << receiver->window_id() << " "
        << (x11_testing::managed_and_shown(display(), receiver->window_id()) ? "(managed)" : "(not managed)");
  }
  testing_support::TempDir home;
  std::unique_ptr<x11_testing::ReceiverWindow> receiver;

 private:
  std::unique_ptr<x11_testing::BackgroundProcess> wm_;
};

TEST_F(GtkShellTypingDesktop, AFloatingPanelLeavesTheKeyboardWhereTheUserTypes) {
  ShellRun run(home);
  ASSERT_TRUE(run.shell);

  PageMessages said;
  ShellEvents events = said.events();
  auto seen = [&](const std::string& m) { return said.count(m) > 0; };
  bool shown = false, focus_kept = false, typed = false, clicked = false, kept_after_click = false,
       typed_after = false, ordinary_took_focus = false, shot = false;
  std::vector<std::string> states;
  run.run(
      [&] {
        run.on_main<bool>([&] { return run.shell->create_window(panel_spec(true)).ok(); });
        if (!eventually([&] { return seen("floating_panel:loaded"); })) return;
        run.on_main<bool>([&] { return run.shell->show("floating_panel").ok(); });
        shown = eventually([&] {
          auto w = x11_testing::find_window_by_role(display(), "floating_panel");
          return w && w->viewable && x11_testing::managed_and_shown(display(), w->id);
        });
        // The window manager has handled the map (and chose where the keyboard goes).
        focus_kept = x11_testing::focused_window(display()) == receiver->window_id();
        x11_testing::type_text(display(), "ab");
        typed = receiver->wait_for([](const std::string& t) { return t == "ab"; });
        auto panel = x11_testing::find_window_by_role(display(), "floating_panel");
        if (!panel) return;
        x11_testing::move_pointer(display(), panel->x + 100, panel->y + 40);
        x11_testing::click(display());
        // The window manager decides on the focus before it lets the press through to the page.
        clicked = eventually([&] { return seen("floating_panel:clicked"); });
        kept_after_click = x11_testing::focused_window(display()) == receiver->window_id();
        x11_testing::type_text(display(), "cd");
        typed_after = receiver->wait_for([](const std::string& t) { return t == "abcd"; });
        std::string why;
        shot = x11_testing::save_screenshot(display(), artifact("floating_panel_focus.png"), &why);
        // The application coming back to the taskbar does not bring the panel with it.
        run.on_main<bool>([&] { return run.shell->set_activation_policy(ActivationPolicy::Accessory).ok(); });
        run.on_main<bool>([&] { return run.shell->set_activation_policy(ActivationPolicy::Regular).ok(); });
        const std::vector<std::string> wanted = {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                                                 "_NET_WM_STATE_ABOVE"};
        eventually([&] {
          states = x11_testing::window_states(display(), panel->id);
          return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::find(states.begin(), states.end(), w) != states.end();
          });
        });
        // The control: an ordinary window does take the keyboard when it is shown.
        run.on_main<bool>([&] { return run.shell->create_window(panel_spec(false)).ok(); });
        run.on_main<bool>([&] { return run.shell->show("ordinary_window").ok(); });
        ordinary_took_focus = eventually([&] { return x11_testing::focused_window(display()) != receiver->window_id(); });
      },
      events);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(focus_kept);
  EXPECT_TRUE(typed) << receiver->text();
  EXPECT_TRUE(clicked) << "the first click reaches the panel's page";
  EXPECT_TRUE(kept_after_click);
  EXPECT_TRUE(typed_after) << receiver->text();
  EXPECT_TRUE(shot);
  EXPECT_TRUE(ordinary_took_focus) << "the window manager focuses ordinary windows";
  for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
    EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
}

// A window's page is announced as loading before the page is asked for, and again when a new
// document replaces it, each time before that document's first message; a request the shell is
// told to hold is served only when it resumes.
TEST_F(GtkShellDesktop, APageIsAnnouncedBeforeItLoadsAndAHeldRequestWaitsForItsResume) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::mutex mu;
  std::vector<std::string> seen;  // in order: "loading <label>", "<label>:<message>", "held <path>"
  std::function<void()> resume;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  auto count = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return size_t(std::count(seen.begin(), seen.end(), s));
  };
  ShellRun run(home, [&](const std::string& path, std::function<void()> r) {
    if (path != "/panel.html" || resume) return false;
    note("held " + path);
    std::lock_guard lock(mu);
    resume = std::move(r);
    return true;
  });
  ASSERT_TRUE(run.shell);
  ShellEvents events;
  events.page_message = [&](const std::string& label, bool, const std::string& m) { note(label + ":" + m); };
  events.page_loading = [&](const std::string& label) { note("loading " + label); };
  bool held = false, reloaded = false;
  run.run(
      [&] {
        run.on_main<bool>([&] { return run.shell->create_window(panel_spec(true)).ok(); });
        held = eventually([&] { return count("held /panel.html") == 1; });
        if (!held) return;
        EXPECT_EQ(count("floating_panel:loaded"), 0u) << "the page's document waits";
        std::function<void()> go;
        {
          std::lock_guard lock(mu);
          go = resume;
        }
        std::thread([go] { go(); }).join();  // resumed from another thread, as the back end's events do
        if (!eventually([&] { return count("floating_panel:loaded") == 1; })) return;
        run.shell->evaluate_script("floating_panel", "location.reload();");
        reloaded = eventually([&] { return count("floating_panel:loaded") == 2; });
      },
      events);
  ASSERT_TRUE(held);
  ASSERT_TRUE(reloaded);
  std::lock_guard lock(mu);
  std::string all;
  for (const auto& s : seen) all += s + "; ";
  // Made (before its page is asked for), its first document committed, then the second one, each
  // before that document's message.
  std::vector<std::string> order;
  for (const auto& s : seen)
    if (s == "loading floating_panel" || s == "floating_panel:loaded") order.push_back(s);
  EXPECT_EQ(order,
            (std::vector<std::string>{"loading floating_panel", "loading floating_panel", "floating_panel:loaded",
                                      "loading floating_panel", "floating_panel:loaded"}))
      << all;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "loading floating_panel") << all;
}

// The application's pages may start a sound of their own: the engine does not refuse it as
// autoplay when the press that asked for it is no longer current.
TEST_F(GtkShellDesktop, APageStartsItsOwnSoundWithoutAPressCurrent) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  std::mutex mu;
  std::optional<std::string> answer;
  ShellEvents events;
  events.page_message = [&](const std::string&, bool, const std::string& m) {
    std::lock_guard lock(mu);
    if (m == "played" || m.rfind("refused", 0) == 0) answer = m;
  };
  run.run(
      [&] {
        WindowSpec spec = panel_spec(false);
        spec.page = "player.html";
        run.on_main<bool>([&] { return run.shell->create_window(spec).ok() && run.shell->show(spec.label).ok(); });
        eventually(
            [&] {
              std::lock_guard lock(mu);
              return answer.has_value();
            },
            60s);
      },
      events);
  std::lock_guard lock(mu);
  ASSERT_TRUE(answer.has_value()) << "play() never answered";
  EXPECT_EQ(*answer, "played");
}

// A shell that is gone takes its windows with it, and nothing of GTK's calls into what it freed:
// a second shell in the same process runs, its window moved and resized, while the first one's
// window would have been configured too.
TEST_F(GtkShellDesktop, AShellThatIsGoneLeavesNoWindowBehind) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<x11_testing::XWindowState> first;
  {
    ShellRun run(home);
    ASSERT_TRUE(run.shell);
    run.run([&] {
      run.on_main<bool>([&] { return run.shell->create_window(panel_spec(false)).ok(); });
      run.on_main<bool>([&] { return run.shell->show("ordinary_window").ok(); });
      eventually([&] {
        first = x11_testing::find_window_by_role(display(), "ordinary_window");
        return first && first->viewable;
      });
    });
  }
  ASSERT_TRUE(first.has_value()) << "the first shell's window never showed";
  EXPECT_TRUE(eventually([&] { return !x11_testing::find_window_by_role(display(), "ordinary_window"); }))
      << "the first shell's window is still on the display";

  ShellRun second(home);
  ASSERT_TRUE(second.shell);
  std::optional<WindowGeometry> moved;
  second.run([&] {
    WindowSpec spec = panel_spec(true);
    second.on_main<bool>([&] { return second.shell->create_window(spec).ok() && second.shell->show(spec.label).ok(); });
    second.on_main<bool>([&] { return second.shell->set_position(spec.label, 150, 220).ok(); });
    eventually([&] {
      moved = second.on_main<std::optional<WindowGeometry>>([&] { return second.shell->geometry(spec.label); });
      return moved && moved->x_px == 150;
    });
  });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->x_px, 150);
}

// What the back end sends to a page as the run ends, after the loop has stopped and before the
// shell goes, goes with the shell: a later shell's loop, which dispatches it, calls into nothing
// of the first one, and that shell's window of the same label never hears it.
TEST_F(GtkShellDesktop, AScriptSentAsAShellEndsGoesWithIt) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const WindowSpec spec = panel_spec(false);
  const auto say = [](const std::string& what) {
    return "window.webkit.messageHandlers.velto.postMessage('" + what + "');";
  };
  {
    ShellRun run(home);
    ASSERT_TRUE(run.shell);
    run.run([&] { run.on_main<bool>([&] { return run.shell->create_window(spec).ok(); }); });
    run.shell->evaluate_script(spec.label, say("stale"));
  }
  ShellRun second(home);
  ASSERT_TRUE(second.shell);
  PageMessages said;
  const auto seen = [&](const std::string& m) { return said.count(m); };
  // Made before the loop runs, so that the first shell's script would find it.
  ASSERT_TRUE(second.shell->create_window(spec).ok());
  second.run(
      [&] {
        if (!eventually([&] { return seen(spec.label + ":loaded") == 1; })) return;
        second.shell->evaluate_script(spec.label, say("fresh"));
        eventually([&] { return seen(spec.label + ":fresh") == 1; });
      },
      said.events());
  EXPECT_EQ(seen(spec.label + ":loaded"), 1);
  EXPECT_EQ(seen(spec.label + ":fresh"), 1) << "the second shell's own script reaches its page";
  EXPECT_EQ(seen(spec.label + ":stale"), 0);
}

// A small window's tooltip goes beside the window, never over it: resting on the widget's meter
// or on its pause button, the tip leaves the widget's buttons free (WebKit anchored it to the
// element under the pointer, so it covered the buttons below that element).
TEST_F(GtkShellDesktop, ASmallWindowsTooltipNeverCoversTheWindow) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  std::atomic<bool> loaded{false};
  ShellEvents events;
  events.page_message = [&](const std::string&, bool, const std::string& m) {
    if (m == "loaded") loaded = true;
  };
  std::optional<x11_testing::XWindowState> widget;
  struct Seen {
    const char* where;
    std::vector<x11_testing::XWindowState> tips;
  };
  std::vector<Seen> seen;
  run.run(
      [&] {
        WindowSpec spec = panel_spec(true);
        spec.label = "notetaker_widget";
        spec.page = "widget.html";
        spec.width = 26;
        spec.height = 140;
        spec.x = 640 - 26 - 4;  // on the screen's right edge, as the widget docks
        spec.y = 170;
        run.on_main<bool>([&] { return run.shell->create_window(spec).ok(); });
        if (!eventually([&] { return loaded.load(); })) return;
        run.on_main<bool>([&] { return run.shell->show(spec.label).ok(); });
        eventually([&] {
          widget = x11_testing::find_window_by_role(display(), spec.label);
          return widget && widget->viewable;
        });
        if (!widget) return;
        for (auto [where, dy] : {std::pair{"the meter", 20}, std::pair{"the pause button", 100}}) {
          x11_testing::move_pointer(display(), widget->x + 5, widget->y + dy - 6);
          x11_testing::move_pointer(display(), widget->x + 13, widget->y + dy);
          Seen s{where, {}};
          eventually([&] {
            s.tips = x11_testing::shown_windows_with_type(display(), "_NET_WM_WINDOW_TYPE_TOOLTIP");
            return !s.tips.empty();
          });
          if (std::string(where) == "the pause button") {
            std::string why;
            x11_testing::save_screenshot(display(), artifact("widget_tooltip.png"), &why);
          }
          seen.push_back(s);
          x11_testing::move_pointer(display(), 10, 10);
          eventually(
              [&] { return x11_testing::shown_windows_with_type(display(), "_NET_WM_WINDOW_TYPE_TOOLTIP").empty(); });
        }
      },
      events);
  ASSERT_TRUE(widget.has_value()) << "the widget never showed";
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    ASSERT_EQ(s.tips.size(), 1u) << "no tooltip over " << s.where;
    const auto& t = s.tips[0];
    const bool overlaps = t.x < widget->x + widget->width && widget->x < t.x + t.width &&
                          t.y < widget->y + widget->height && widget->y < t.y + t.height;
    EXPECT_FALSE(overlaps) << "over " << s.where << " the tip at " << t.x << "," << t.y << " " << t.width << "x"
                           << t.height << " covers the widget at " << widget->x << "," << widget->y << " "
                           << widget->width << "x" << widget->height;
  }
}

// A menu the process opens itself (the tray's, when no panel draws it) grabs the keyboard from the
// window the user types in, and the shell says the menu is the process's own, so the keyboard-grab
// watch does not take the grab for another program's; once it closes, neither is left.
TEST_F(GtkShellTypingDesktop, AMenuOfTheProcessIsKnownForItsOwnWhileItHoldsTheKeyboard) {
  auto probe = platform::input_grab::open_x11_grab_probe(display());
  ASSERT_TRUE(probe.ok()) << probe.error();
  ASSERT_FALSE(probe.value()->keyboard_grabbed());
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  GtkWidget* menu = nullptr;
  GtkWidget* opener = nullptr;
  bool before = true, opened = false, grabbed = false, closed = false, released = false;
  run.run([&] {
    before = own_menu_state().menu_open;
    // A press opens the menu, as a click on a tray icon the process draws does.
    run.on_main<bool>([&] {
      menu = gtk_menu_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Quit Velto"));
      gtk_widget_show_all(menu);
      opener = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_role(GTK_WINDOW(opener), "menu_opener");
      // A panel's icon takes no focus when clicked.
      gtk_window_set_accept_focus(GTK_WINDOW(opener), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(opener), 200, 100);
      gtk_widget_add_events(opener, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(opener, "button-press-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEvent* press, gpointer m) -> gboolean {
                         gtk_menu_popup_at_pointer(GTK_MENU(m), press);
                         return TRUE;
                       }),
                       menu);
      gtk_widget_show_all(opener);
      return true;
    });
    std::optional<x11_testing::XWindowState> window;
    if (!eventually([&] {
          window = x11_testing::find_window_by_role(display(), "menu_opener");
          return window && window->viewable;
        }))
      return;
    x11_testing::move_pointer(display(), window->x + 50, window->y + 50);
    x11_testing::click(display());
    opened = eventually([] { return own_menu_state().menu_open; });
    grabbed = eventually([&] { return probe.value()->keyboard_grabbed(); });
    run.on_main<bool>([&] {
      gtk_menu_popdown(GTK_MENU(menu));
      return true;
    });
    closed = eventually([] { return !own_menu_state().menu_open; });
    released = eventually([&] { return !probe.value()->keyboard_grabbed(); });
    run.on_main<bool>([&] {
      gtk_widget_destroy(menu);
      gtk_widget_destroy(opener);
      return true;
    });
  });
  EXPECT_FALSE(before);
  EXPECT_TRUE(opened) << "the menu never showed";
  EXPECT_TRUE(grabbed) << "an open menu holds the keyboard";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(released);
}

// Every native dialog a page asks for is transient for that page's window, under a window
// manager: a message, a question and the file choosers. Escape closes each and answers the page
// as a dismissal does (nothing chosen, or no).
TEST_F(GtkShellTypingDesktop, ANativeDialogBelongsToTheWindowThatAskedAndAnswersWhenClosed) {
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  auto keyboard = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keyboard);
  auto dialogs = plugins::make_gtk_dialogs(*run.shell);
  struct Case {
    const char* command;
    Json args;
    const char* title;
    Json answer;
  };
  const Case cases[] = {
      {"message", {{"title", "Import finished"}, {"message", "3 notes were imported."}}, "Import finished", Json()},
      {"ask", {{"title", "Delete Model"}, {"message", "Are you sure?"}, {"kind", "warning"}}, "Delete Model", false},
      {"open", {{"title", "Import notes"}, {"multiple", true}}, "Import notes", Json()},
      {"save", {{"title", "Export note"}, {"defaultPath", "/tmp/note.md"}}, "Export note", Json()},
  };
  struct Seen {
    std::optional<unsigned long> transient_for;
    bool answered = false;
    Json answer;
  };
  std::mutex mu;
  std::vector<Seen> seen(std::size(cases));  // guarded by mu
  std::optional<x11_testing::XWindowState> asker;
  run.run([&] {
    run.on_main<bool>([&] { return run.shell->create_window(panel_spec(false)).ok(); });
    run.on_main<bool>([&] { return run.shell->show("ordinary_window").ok(); });
    if (!eventually([&] {
          asker = x11_testing::find_window_by_role(display(), "ordinary_window");
          return asker && x11_testing::managed_and_shown(display(), asker->id);
        }))
      return;
    for (size_t i = 0; i < std::size(cases); ++i) {
      dialogs->show("ordinary_window", cases[i].command, cases[i].args, [&, i](bool ok, Json value) {
        std::lock_guard lock(mu);
        seen[i].answered = ok;
        seen[i].answer = std::move(value);
      });
      // Escape goes to the dialog once it holds the keyboard. Only once: a second press, made
      // while a slow dialog is still taking the first in, reaches the next dialog (GTK hands a
      // key for the asking window to the modal dialog over it) and closes it unseen.
      std::optional<x11_testing::XWindowState> dialog;
      if (!eventually(
              [&] {
                dialog = x11_testing::find_window_by_title(display(), cases[i].title);
                return dialog && dialog->id != asker->id && x11_testing::managed_and_shown(display(), dialog->id) &&
                       x11_testing::focus_within(display(), dialog->id);
              },
              testing_support::kPatience))
        continue;
      {
        std::lock_guard lock(mu);
        seen[i].transient_for = x11_testing::transient_for(display(), dialog->id);
      }
      constexpr uint16_t kEscape = 1;
      keyboard->chord({kEscape});
      eventually(
          [&] {
            std::lock_guard lock(mu);
            return seen[i].answered;
          },
          testing_support::kPatience);
      eventually([&] { return !x11_testing::find_window_by_title(display(), cases[i].title); },
                 testing_support::kPatience);
    }
  });
  ASSERT_TRUE(asker) << "the asking window never showed";
  std::lock_guard lock(mu);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(seen[i].transient_for, asker->id);
    EXPECT_TRUE(seen[i].answered);
    EXPECT_EQ(seen[i].answer, cases[i].answer);
  }
}

// A question a page asks in a native dialog reads as the pages' own dialogs do: its title heads
// it inside the dialog (a desktop may draw no title bar, as here), the message follows, and both
// stand clear of the dialog's edges.
TEST_F(GtkShellDesktop, ANativeQuestionIsHeadedByItsTitleAndKeepsClearOfItsEdges) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  auto dialogs = plugins::make_gtk_dialogs(*run.shell);
  const std::string title = "Delete Model";
  const std::string message =
      "Parakeet V3 is your active model. Deleting it will stop transcriptions until you select a new model. Are you "
      "sure?";
  struct Look {
    std::string primary, secondary;
    int text_top = -1, text_left = -1;  // the first text's place in the dialog
    int height = 0;
  };
  std::optional<Look> look;
  std::atomic<bool> answered{false};
  std::string shot;
  run.run([&] {
    run.on_main<bool>([&] { return run.shell->create_window(panel_spec(false)).ok(); });
    run.on_main<bool>([&] { return run.shell->show("ordinary_window").ok(); });
    dialogs->show("ordinary_window", "ask", {{"title", title}, {"message", message}, {"kind", "warning"}},
                  [&](bool, Json) { answered = true; });
    std::optional<x11_testing::XWindowState> shown;
    if (!eventually([&] {
          shown = x11_testing::find_window_by_title(display(), title);
          return shown && shown->viewable;
        }))
      return;
    look = run.on_main<std::optional<Look>>([&]() -> std::optional<Look> {
      GtkWidget* dialog = nullptr;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* w = toplevels; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
      g_list_free(toplevels);
      if (!dialog) return std::nullopt;
      Look l;
      gchar *primary = nullptr, *secondary = nullptr;
      g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
      l.primary = primary ? primary : "";
      l.secondary = secondary ? secondary : "";
      g_free(primary);
      g_free(secondary);
      GtkWidget* texts = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      GList* children = gtk_container_get_children(GTK_CONTAINER(texts));
      if (children)
        gtk_widget_translate_coordinates(GTK_WIDGET(children->data), dialog, 0, 0, &l.text_left, &l.text_top);
      g_list_free(children);
      l.height = gtk_widget_get_allocated_height(dialog);
      if (GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(dialog), 0, 0,
                                                         gtk_widget_get_allocated_width(dialog), l.height)) {
        fs::create_directories(artifact("").parent_path());
        if (gdk_pixbuf_save(pixels, artifact("native_question_dialog.png").c_str(), "png", nullptr, nullptr))
          shot = artifact("native_question_dialog.png").string();
        g_object_unref(pixels);
      }
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return l;
    });
    eventually([&] { return answered.load(); });
  });
  ASSERT_TRUE(look) << "the dialog never showed";
  EXPECT_EQ(look->primary, title);
  EXPECT_EQ(look->secondary, message);
  EXPECT_GE(look->text_top, 12) << "the title touches the dialog's top edge";
  EXPECT_GE(look->text_left, 12);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(shot.empty());
}

// GTK opens one display per process: CTest runs each of these tests in a process of its own.
class TwoMonitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = x11_testing::XvfbSession::start(&reason_, "1280x480x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << reason_;
    std::string why;
    if (!x11_testing::set_monitors(display(), {{0, 0, 640, 480}, {640, 0, 640, 480}}, &why)) GTEST_SKIP() << why;
    setenv("DISPLAY", display().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  static const std::string& display() { return server_->display(); }
  static inline x11_testing::XvfbSession* server_ = nullptr;
  static inline std::string reason_;
};

TEST_F(TwoMonitors, MonitorsAndThePointerComeFromTheDisplay) {
  testing_support::TempDir home;
  ShellRun run(home);
  ASSERT_TRUE(run.shell);
  std::vector<MonitorInfo> monitors;
  std::optional<std::pair<double, double>> cursor;
  std::optional<MonitorInfo> primary, of_window;
  std::optional<WindowGeometry> geometry;
  run.run([&] {
    x11_testing::move_pointer(display(), 900, 123);
    monitors = run.on_main<std::vector<MonitorInfo>>([&] { return run.shell->monitors(); });
    cursor = run.on_main<std::optional<std::pair<double, double>>>([&] { return run.shell->cursor_position(); });
    primary = run.on_main<std::optional<MonitorInfo>>([&] { return run.shell->primary_monitor("main"); });
    WindowSpec spec = panel_spec(true);
    spec.x = 700;
    spec.y = 50;
    run.on_main<bool>([&] { return run.shell->create_window(spec).ok() && run.shell->show(spec.label).ok(); });
    eventually([&] {
      auto w = x11_testing::find_window_by_role(display(), spec.label);
      return w && w->viewable;
    });
    of_window = run.on_main<std::optional<MonitorInfo>>([&] { return run.shell->monitor_of("floating_panel"); });
    geometry = run.on_main<std::optional<WindowGeometry>>([&] { return run.shell->geometry("floating_panel"); });
  });
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].frame_px(), (Rect{0, 0, 640, 480}));
  EXPECT_EQ(monitors[1].frame_px(), (Rect{640, 0, 640, 480}));
  EXPECT_EQ(monitors[1].work_area_px(), (Rect{640, 0, 640, 480}));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, std::make_pair(900.0, 123.0));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->x_px, 0);
  ASSERT_TRUE(of_window);
  EXPECT_EQ(of_window->x_px, 640);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x_px, 700);
  EXPECT_EQ(geometry->y_px, 50);
  EXPECT_EQ(geometry->inner_width_px, 200);
  EXPECT_EQ(geometry->inner_height_px, 80);
}

}  // namespace
}  // namespace velto::shell
