// The real shell: GTK 3 windows holding WebKitGTK web views, pages served from the application's
// own scheme, the bridge's script message handler, and the ayatana tray indicator.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "logging/log.h"
#include "platform/shell/gtk_frame_fit.h"
#include "platform/shell/gtk_see_through.h"
#include "platform/shell/own_popups.h"
#include "platform/shell/panel_menu_bus.h"
#include "platform/shell/shell.h"
#include "platform/shell/tip_beside.h"
#include "platform/shell/x11_queries.h"

namespace velto::shell {
namespace {

constexpr const char* kTarget = "nodra_app_lib::shell";

struct PressInfo {
  int button = 0;
  int x_root = 0, y_root = 0;
  uint32_t time = 0;
};

class GtkShell;

struct Win {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PressInfo press;
  // The last configured frame, to tell moves from resizes.
  std::optional<GdkRectangle> configured;
  bool fixed_size = false;   // the user may not resize it
  bool off_taskbar = false;  // never in the taskbar, whatever the activation policy
};

// "Ctrl+Q", "Ctrl+," as a GDK key and modifiers; nothing for an empty or unknown text.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
  if (text.empty()) return std::nullopt;
  GdkModifierType mods = GdkModifierType(0);
  std::string rest = text;
  for (auto [name, mask] : {std::pair{"Ctrl+", GDK_CONTROL_MASK}, std::pair{"Shift+", GDK_SHIFT_MASK},
                            std::pair{"Alt+", GDK_MOD1_MASK}}) {
    if (rest.rfind(name, 0) == 0) {
      mods = GdkModifierType(mods | mask);
      rest = rest.substr(std::strlen(name));
    }
  }
  if (rest.size() != 1) return std::nullopt;
  const guint key = gdk_unicode_to_keyval(gunichar(g_ascii_tolower(rest[0])));
  return std::make_pair(key, mods);
}

// Every menu of the process as GTK maps and unmaps it (the main thread's alone), for the
// keyboard-grab watch to tell the grab of an open menu of ours from another program's.
gboolean on_menu_mapping(GSignalInvocationHint*, guint, const GValue* values, gpointer mapped) {
  static std::set<GtkWidget*> open;
  GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (object && GTK_IS_MENU(object)) {
    if (GPOINTER_TO_INT(mapped)) {
      open.insert(GTK_WIDGET(object));
    } else {
      open.erase(GTK_WIDGET(object));
    }
    note_own_popups(open.size());
  }
  return TRUE;  // keep watching
}

void watch_own_menus() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_menu_mapping, GINT_TO_POINTER(1),
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, on_menu_mapping, GINT_TO_POINTER(0),
                               nullptr);
  });
}

template <class F>
void on_main(F&& f) {
  auto* work = new std::function<void()>(std::forward<F>(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions o) : o_(std::move(o)) {}
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  // GTK's objects outlive the shell: whatever the main loop still dispatches after it is gone (a
  // configure event, a menu item, a stop signal) must not call into the records freed here.
  ~GtkShell() override {
    for (guint id : signal_sources_) g_source_remove(id);
    if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
    for (auto& [label, w] : windows_) {
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
      gtk_widget_destroy(w->window);
    }
    if (tray_) {
      app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(tray_);
    }
    if (tray_menu_) gtk_widget_destroy(tray_menu_);
    if (tray_accels_) g_object_unref(tray_accels_);
    if (session_bus_) g_object_unref(session_bus_);
    // No loop may run after this to send the windows' end to the display.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }

  Status init() {
    // Delivery and the window rules are X11's: never open on another display server.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return make_error("no X display to open windows on");
    g_set_prgname(o_.application_id.c_str());
    g_set_application_name("Velto");
    main_thread_ = std::this_thread::get_id();
    watch_own_menus();
    see_through_ = std::make_unique<SeeThroughWindows>();
    return {};
  }

  WebKitWebContext* context(const std::string& data_directory) {
    if (context_) return context_;
    if (!data_directory.empty()) {
      const std::string cache = data_directory + "/cache";
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", data_directory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      context_ = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(context_, o_.scheme.c_str(), &GtkShell::serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, o_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o_.scheme.c_str());
    return context_;
  }

  static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->o_.hold) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      // The request waits with what serving it needs: the shell may be gone when it resumes.
      auto copy = std::make_shared<GtkShellOptions>(self->o_);
      copy->hold = nullptr;
      std::shared_ptr<const GtkShellOptions> options = std::move(copy);
      auto resumed = std::make_shared<std::atomic<bool>>(false);
      g_object_ref(request);
      auto resume = [options, request, resumed] {
        if (resumed->exchange(true)) return;
        on_main([options, request] {
          answer_request(*options, request);
          g_object_unref(request);
        });
      };
      if (self->o_.hold(path ? path : "/", resume)) return;
      resumed->store(true);
      g_object_unref(request);
    }
    answer_request(self->o_, request);
  }

  static void answer_request(const GtkShellOptions& o, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string expected = o.scheme + "://localhost/";
    std::optional<GtkShellOptions::Served> served;
    if (uri && std::string(uri).rfind(expected, 0) == 0 && o.serve) served = o.serve(path ? path : "/");
    if (!served) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, served->bytes.size());
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!o.content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", o.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", (o.scheme + "://localhost").c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  Win* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Status create_window(const WindowSpec& spec) override {
    if (find(spec.label)) return make_error(fmt::format("a window labelled {} already exists", spec.label));
    auto w = std::make_unique<Win>();
    w->shell = this;
    w->label = spec.label;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (o_.bridge_script) {
      const std::string script = o_.bridge_script(spec.label);
      WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user);
      webkit_user_script_unref(user);
    }
    g_signal_connect(content, "script-message-received::velto", G_CALLBACK(&GtkShell::on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler(content, "velto");
    // The pages are the application's own, and a sound they start is one the user asked for: a
    // recording found only after its play button was pressed starts once the address comes back,
    // which the engine would otherwise refuse as autoplay since the press is no longer current.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(spec.data_directory),
                                           "user-content-manager", content, "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Our pages are small and drawn fine in software. With hardware acceleration, a display whose
    // OpenGL is missing or broken (virtual machines, remote desktops, Xvfb) keeps showing the
    // last frame once a page adds a composited layer, such as a dialog over the whole window.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, o_.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkShell::on_press), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                               WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Stopping the query keeps WebKit's own handler, which would answer it with the title, from
    // running.
    if (spec.page_tooltips)
      g_signal_connect(w->view, "query-tooltip",
                       G_CALLBACK(+[](GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                         g_signal_stop_emission_by_name(view, "query-tooltip");
                         return FALSE;
                       }),
                       nullptr);
    else
      g_signal_connect(w->view, "query-tooltip", G_CALLBACK(&GtkShell::on_small_window_tooltip), nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    if (!spec.page_tooltips) g_object_set_data(G_OBJECT(w->window), kTipBeside, GINT_TO_POINTER(1));
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, int(spec.width), int(spec.height));
    // A window the user may not resize keeps the size the program gives it: GTK would size a
    // non-resizable window to its web view's natural size instead, so the size is pinned by
    // hints.
    w->fixed_size = !spec.resizable;
    if (w->fixed_size) {
      pin_size(win, int(spec.width), int(spec.height));
    } else if (spec.min_width || spec.min_height) {
      GdkGeometry g{};
      g.min_width = int(spec.min_width.value_or(1));
      g.min_height = int(spec.min_height.value_or(1));
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_accept_focus(win, spec.focusable);
    gtk_window_set_keep_above(win, spec.always_on_top);
    w->off_taskbar = spec.skip_taskbar || spec.floating;
    gtk_window_set_skip_taskbar_hint(win, w->off_taskbar || policy_ == ActivationPolicy::Accessory);
    // The role names the window for the window manager and for tests that look for it.
    gtk_window_set_role(win, spec.label.c_str());
    if (spec.floating) {
      // Showing or clicking the panel leaves the keyboard where the user was typing: no input
      // hint, no focus on map, and window managers treat the utility type as a tool palette.
      gtk_window_set_accept_focus(win, FALSE);
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_stick(win);
    } else if (!spec.maximizable) {
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
    }
    if (spec.x && spec.y) gtk_window_move(win, int(*spec.x), int(*spec.y));
    if (spec.within_work_area)
      keep_frame_within_work_area(w->window, int(spec.work_area_margin), int(spec.min_width.value_or(1)),
                                  int(spec.min_height.value_or(1)));
    if (spec.transparent) see_through_->add(w->window, w->view, webkit_web_view_get_user_content_manager(w->view));
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());
    gtk_widget_show(GTK_WIDGET(w->view));

    std::string page = spec.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    const std::string url = o_.scheme + "://localhost/" + page;
    // Before the page is asked for: what is sent to it from here on waits until it listens.
    if (events_.page_loading) events_.page_loading(spec.label);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
    webkit_web_view_load_uri(w->view, url.c_str());
    if (spec.visible) gtk_widget_show(w->window);
    log::debug(kTarget, "window {} loads {}", spec.label, url);
    order_.push_back(spec.label);
    windows_[spec.label] = std::move(w);
    return {};
  }

  // A new document in the window (its first, announced already, or one of a reload). Committed,
  // not started: a load that fails before it commits leaves the old page in place.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && w->shell->events_.page_loading) w->shell->events_.page_loading(w->label);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->shell->events_.close_requested) w->shell->events_.close_requested(w->label);
    return TRUE;  // windows are hidden, never destroyed
  }

  static void pin_size(GtkWindow* win, int width, int height) {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const GdkRectangle now{e->x, e->y, e->width, e->height};
    const std::optional<GdkRectangle> before = w->configured;
    w->configured = now;
    if (!before || !w->shell->events_.window_event) return FALSE;
    if (before->width != now.width || before->height != now.height)
      w->shell->events_.window_event(w->label, WindowEvent::Resized);
    if (before->x != now.x || before->y != now.y) w->shell->events_.window_event(w->label, WindowEvent::Moved);
    return FALSE;
  }

  // A small window's tooltip goes beside the whole window, never over it: GTK puts a tip just
  // under the pointer, which in the widget covers the pause and stop buttons below its meter.
  // GTK keeps one tooltip window per display and places it itself; once it has (and before the
  // tip shows), the tip of a window that has no page-drawn tips is moved beside that window.
  // WebKit still answers the query with the title.
  static constexpr const char* kTipHooked = "velto-tip-hooked";
  static constexpr const char* kTipBeside = "velto-tip-beside";
  static gboolean on_small_window_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* tip = GTK_WINDOW(l->data);
      if (gtk_window_get_type_hint(tip) != GDK_WINDOW_TYPE_HINT_TOOLTIP || g_object_get_data(G_OBJECT(tip), kTipHooked))
        continue;
      gtk_widget_realize(GTK_WIDGET(tip));
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(tip))) {
        g_signal_connect(gw, "moved-to-rect", G_CALLBACK(&GtkShell::on_tip_placed), tip);
        g_object_set_data(G_OBJECT(tip), kTipHooked, GINT_TO_POINTER(1));
      }
    }
    g_list_free(all);
    return FALSE;
  }
  static void on_tip_placed(GdkWindow* window, gpointer, gpointer final_rect, gboolean, gboolean, gpointer data) {
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(data));
    GdkWindow* owner_window = owner ? gtk_widget_get_window(GTK_WIDGET(owner)) : nullptr;
    if (!owner_window || !g_object_get_data(G_OBJECT(owner), kTipBeside)) return;
    GdkRectangle frame, work;
    gdk_window_get_frame_extents(owner_window, &frame);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(owner_window), owner_window),
                             &work);
    const auto* placed = static_cast<const GdkRectangle*>(final_rect);
    // The size for the new text: the window still has the last tip's until it is shown, and GTK
    // centred that width.
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(GTK_WIDGET(data), nullptr, &natural);
    const int width = natural.width > 0 ? natural.width : placed->width;
    const int height = natural.height > 0 ? natural.height : placed->height;
    const TipRect to = tip_beside({frame.x, frame.y, frame.width, frame.height},
                                  {placed->x + (placed->width - width) / 2, placed->y, width, height},
                                  {work.x, work.y, work.width, work.height});
    gdk_window_move(window, to.x, to.y);
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->press = PressInfo{int(e->button), int(e->x_root), int(e->y_root), e->time};
    return FALSE;
  }

  // Pages stay on the application's own scheme; nothing opens new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string own = w->shell->o_.scheme + "://localhost/";
      if (!uri || (std::string(uri).rfind(own, 0) != 0 && std::string(uri) != "about:blank")) {
        log::warn(kTarget, "window {} may not navigate to {}", w->label, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(w->view);
    const std::string own = w->shell->o_.scheme + "://localhost/";
    const bool local = uri && std::string(uri).rfind(own, 0) == 0;
    if (w->shell->events_.page_message) w->shell->events_.page_message(w->label, local, text);
    g_free(text);
  }

  std::vector<std::string> window_labels() const override { return order_; }

  static MonitorInfo describe(GdkMonitor* monitor) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);  // application pixels
    gdk_monitor_get_workarea(monitor, &work);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    MonitorInfo m{double(geometry.width) * scale, double(geometry.height) * scale, scale};
    m.x_px = geometry.x * scale;
    m.y_px = geometry.y * scale;
    m.work_px = Rect{work.x * scale, work.y * scale, work.width * scale, work.height * scale};
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    return m;
  }

  // The display's monitors: RandR's list where the server has one (GDK leaves out monitors
  // without an output), with the work areas GDK knows; else GDK's own. `primary` gets the
  // primary monitor's index when one is marked.
  std::vector<MonitorInfo> list_monitors(std::optional<size_t>* primary = nullptr) {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    std::vector<MonitorInfo> from_gdk;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) from_gdk.push_back(describe(m));
    GdkMonitor* gdk_primary = gdk_display_get_primary_monitor(display);
    const std::vector<X11Monitor> randr = query_x11_monitors(display);
    if (randr.empty()) {
      for (size_t i = 0; i < from_gdk.size(); ++i)
        if (primary && gdk_primary && gdk_display_get_monitor(display, int(i)) == gdk_primary) *primary = i;
      return from_gdk;
    }
    const double scale = from_gdk.empty() ? 1 : from_gdk.front().scale;
    for (size_t i = 0; i < randr.size(); ++i) {
      const X11Monitor& r = randr[i];
      MonitorInfo m{double(r.width), double(r.height), scale};
      m.x_px = r.x;
      m.y_px = r.y;
      for (const auto& g : from_gdk)
        if (g.frame_px() == m.frame_px()) {
          m.work_px = g.work_px;
          m.name = g.name;
        }
      if (primary && r.primary) *primary = i;
      out.push_back(std::move(m));
    }
    return out;
  }

  std::optional<MonitorInfo> primary_monitor(const std::string&) override {
    std::optional<size_t> primary;
    std::vector<MonitorInfo> all = list_monitors(&primary);
    if (all.empty()) return std::nullopt;
    return all[primary.value_or(0)];
  }

  std::vector<MonitorInfo> monitors() override { return list_monitors(); }

  std::optional<MonitorInfo> monitor_of(const std::string& label) override {
    auto g = geometry(label);
    if (!g) return std::nullopt;
    // The monitor that shows most of the window; none when it is off every monitor.
    const Rect frame{g->x_px, g->y_px, std::max(g->outer_width_px, 1.0), std::max(g->outer_height_px, 1.0)};
    std::optional<MonitorInfo> best;
    double best_area = 0;
    for (const auto& m : list_monitors()) {
      const Rect f = m.frame_px();
      const double w = std::min(frame.x + frame.width, f.x + f.width) - std::max(frame.x, f.x);
      const double h = std::min(frame.y + frame.height, f.y + f.height) - std::max(frame.y, f.y);
      if (w > 0 && h > 0 && w * h > best_area) {
        best_area = w * h;
        best = m;
      }
    }
    return best;
  }

  std::optional<std::pair<double, double>> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::make_pair(double(x), double(y));
      }
    }
    // GDK has no seat to ask: the X server answers.
    auto root = query_x11_pointer(display);
    if (!root) return std::nullopt;
    GdkMonitor* first = gdk_display_get_monitor(display, 0);
    const int scale = first ? gdk_monitor_get_scale_factor(first) : 1;
    return std::make_pair(double(root->first) / scale, double(root->second) / scale);
  }

  std::optional<bool> pointer_button_held() override { return query_x11_button_held(gdk_display_get_default()); }

  std::optional<WindowGeometry> geometry(const std::string& label) override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(w->window);
    const double scale = gtk_widget_get_scale_factor(w->window);
    int inner_w = 0, inner_h = 0;
    gtk_window_get_size(win, &inner_w, &inner_h);
    WindowGeometry g;
    g.scale = scale;
    g.inner_width_px = inner_w * scale;
    g.inner_height_px = inner_h * scale;
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    if (gdk_window && gtk_widget_get_mapped(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      g.x_px = frame.x * scale;
      g.y_px = frame.y * scale;
      g.outer_width_px = frame.width * scale;
      g.outer_height_px = frame.height * scale;
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      g.x_px = x * scale;
      g.y_px = y * scale;
      g.outer_width_px = g.inner_width_px;
      g.outer_height_px = g.inner_height_px;
    }
    return g;
  }

#define VELTO_WIN_OR_FAIL                                                         \
  Win* w = find(label);                                                           \
  if (!w) return make_error(fmt::format("no window labelled {}", label));

  Status set_inner_size(const std::string& label, double width, double height) override {
    VELTO_WIN_OR_FAIL
    if (w->fixed_size) pin_size(GTK_WINDOW(w->window), int(width), int(height));
    gtk_window_resize(GTK_WINDOW(w->window), int(width), int(height));
    note_program_placement(w->window);
    return {};
  }
  Status set_position(const std::string& label, double x, double y) override {
    VELTO_WIN_OR_FAIL
    gtk_window_move(GTK_WINDOW(w->window), int(std::lround(x)), int(std::lround(y)));
    note_program_placement(w->window);
    return {};
  }
  Status center(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    if (auto m = primary_monitor(label)) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
      // A window larger than the screen keeps its title bar on screen.
      gtk_window_move(GTK_WINDOW(w->window), std::max(0, int((m->width_px / m->scale - width) / 2)),
                      std::max(0, int((m->height_px / m->scale - height) / 2)));
    }
    return {};
  }
  Status show(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    gtk_widget_show(w->window);
    return {};
  }
  Status hide(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    gtk_widget_hide(w->window);
    return {};
  }
  Status unminimize(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  Status set_focus(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  std::optional<bool> is_visible(const std::string& label) override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  }
  Status toggle_maximize(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
      gtk_window_unmaximize(GTK_WINDOW(w->window));
    else
      gtk_window_maximize(GTK_WINDOW(w->window));
    return {};
  }
  Status start_dragging(const std::string& label) override {
    VELTO_WIN_OR_FAIL
    if (w->press.button == 0) return make_error("no mouse press to drag from");
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), w->press.button, w->press.x_root, w->press.y_root,
                               w->press.time);
    return {};
  }
  std::optional<bool> is_dark(const std::string& label) override {
    if (!find(label)) return std::nullopt;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  }
  Status set_theme(const std::string& label, std::optional<bool> dark) override {
    VELTO_WIN_OR_FAIL
    if (!system_dark_) {
      gboolean d = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &d, nullptr);
      system_dark_ = d != FALSE;
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 gboolean(dark.value_or(*system_dark_)), nullptr);
    return {};
  }
#undef VELTO_WIN_OR_FAIL

  Status set_activation_policy(ActivationPolicy policy) override {
    policy_ = policy;
    if (policy != ActivationPolicy::Prohibited)
      for (auto& [label, w] : windows_)
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), w->off_taskbar || policy == ActivationPolicy::Accessory);
    return {};
  }
  ActivationPolicy activation_policy() const override { return policy_; }

  Status create_tray(const TraySpec& spec) override {
    if (tray_) return make_error("the tray icon exists already");
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(spec.icon_path.c_str(), &error);
    if (!image) {
      std::string why = error ? error->message : "unreadable";
      if (error) g_error_free(error);
      return make_error(fmt::format("loading the tray image {}: {}", spec.icon_path, why));
    }
    g_object_unref(image);
    // The indicator asks for the session bus and watches for the panel's watcher at once, and
    // the watcher's arrival can be answered before the bus is handed to it; it then talks to a
    // bus it does not have yet and never registers. With the bus already open, the bus is
    // handed over first. A machine without a session bus still gets an indicator, unregistered.
    if (!session_bus_) {
      GError* bus_error = nullptr;
      session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
      // Without the bus no panel hears of the icon: say why, where the user would look for it.
      if (!session_bus_)
        log::warn(kTarget, "The tray icon cannot reach the session bus, so no panel will show it: {}",
                  bus_error ? bus_error->message : "no reason given");
      if (bus_error) g_error_free(bus_error);
    }
    // A panel that draws the menu holds the keyboard while it is open; the grab watch hears of it.
    watch_panel_menus(session_bus_);
    tray_ = app_indicator_new(o_.application_id.c_str(), spec.icon_path.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray_) return make_error("the tray icon could not be created");
    app_indicator_set_icon_full(tray_, spec.icon_path.c_str(), spec.tooltip.c_str());
    app_indicator_set_title(tray_, spec.tooltip.c_str());
    // The indicator shows only with a menu; its items are set by the tray module.
    tray_menu_ = gtk_menu_new();
    app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }
  Status set_tray_visible(bool visible) override {
    if (!tray_) return make_error("there is no tray icon");
    app_indicator_set_status(tray_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }
  Status set_tray_icon(const TrayImage& image) override {
    if (!tray_) return make_error("there is no tray icon");
    // Indicators take their picture by file; the decoded image proved the file readable.
    app_indicator_set_icon_full(tray_, image.path.c_str(), tooltip_.c_str());
    return {};
  }
  Status set_tray_menu(const TrayMenu& menu) override {
    if (!tray_) return make_error("there is no tray icon");
    GtkWidget* built = gtk_menu_new();
    // The items' accelerator labels point at the group without holding it, and a menu lets go of
    // its group before its items go: a group per menu would be freed under the labels of the menu
    // it replaces. One group serves every menu for the life of the shell.
    if (!tray_accels_) tray_accels_ = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(built), tray_accels_);
    fill_menu(GTK_MENU_SHELL(built), menu.entries, tray_accels_);
    gtk_widget_show_all(built);
    app_indicator_set_menu(tray_, GTK_MENU(built));
    // The indicator holds its own reference; the previous menu goes with it.
    tray_menu_ = built;
    return {};
  }
  Status set_tray_tooltip(const std::string& text) override {
    if (!tray_) return make_error("there is no tray icon");
    tooltip_ = text;
    app_indicator_set_title(tray_, text.c_str());
    return {};
  }
  Status set_tray_title(const std::optional<std::string>& title) override {
    if (!tray_) return make_error("there is no tray icon");
    app_indicator_set_label(tray_, title ? title->c_str() : "", title ? title->c_str() : "");
    return {};
  }

  void fill_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accels) {
    for (const MenuEntry& e : entries) {
      GtkWidget* item = nullptr;
      switch (e.kind) {
        case MenuEntry::Kind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::Check:
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
          // Setting the mark activates the item: the handler is connected afterwards.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          break;
        case MenuEntry::Kind::Item:
        case MenuEntry::Kind::Submenu:
          item = gtk_menu_item_new_with_label(e.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.kind == MenuEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accels);
        fill_menu(GTK_MENU_SHELL(sub), e.children, accels);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else if (e.kind != MenuEntry::Kind::Separator) {
        if (auto accel = parse_accelerator(e.accelerator))
          gtk_widget_add_accelerator(item, "activate", accels, accel->first, accel->second, GTK_ACCEL_VISIBLE);
        struct Hit {
          GtkShell* shell;
          std::string id;
        };
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* hit = static_cast<Hit*>(data);
              if (hit->shell->events_.tray_menu) hit->shell->events_.tray_menu(hit->id);
            }),
            new Hit{this, e.id}, +[](gpointer data, GClosure*) { delete static_cast<Hit*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  void evaluate_script(const std::string& label, std::string script) override {
    on_main([this, alive = std::weak_ptr<void>(alive_), label, script = std::move(script)] {
      if (alive.expired()) return;
      Win* w = find(label);
      if (!w) return;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  void show_fatal_error(const std::string& title, const std::string& message, const std::string& detail) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
    if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Started from a menu, this box is all the user sees of the run: it comes up in front.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // A stop request (a logout, a kill) closes it as a quit ends the loop: the box's own loop
    // would not hear of the quit.
    std::vector<guint> stops;
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
      stops.push_back(g_unix_signal_add(
          signo,
          +[](gpointer box) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
            return G_SOURCE_CONTINUE;
          },
          dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
    for (guint id : stops) g_source_remove(id);
    gtk_widget_destroy(dialog);
  }
  void run_on_main(std::function<void()> work) override { on_main(std::move(work)); }
  void run_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto* job = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max<int64_t>(0, delay.count())),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  const Clock& clock() const override { return real_clock(); }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  int run(ShellEvents events) override {
    events_ = std::move(events);
    if (theme_handler_) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler_);
    theme_handler_ = g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                                      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                                        auto* self = static_cast<GtkShell*>(data);
                                        gboolean dark = FALSE;
                                        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                                                     &dark, nullptr);
                                        if (self->events_.theme_changed)
                                          for (const auto& label : self->order_)
                                            self->events_.theme_changed(label, dark);
                                      }),
                                      this);
    // A stop request ends the loop like a quit.
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
      signal_sources_.push_back(g_unix_signal_add(
          signo,
          +[](gpointer data) -> gboolean {
            const int signo = int(reinterpret_cast<intptr_t>(data));
            log::info("nodra_app_lib", "Stopping on {}", sigabbrev_np(signo) ? sigabbrev_np(signo) : "signal");
            gtk_main_quit();
            return G_SOURCE_CONTINUE;
          },
          reinterpret_cast<gpointer>(intptr_t(signo))));
    on_main([this] {
      if (events_.ready) events_.ready();
    });
    gtk_main();
    return exit_status_.load();
  }
  void exit(int status) override {
    exit_status_ = status;
    on_main([] { gtk_main_quit(); });
  }

 private:
  GtkShellOptions o_;
  ShellEvents events_;                               // main thread
  WebKitWebContext* context_ = nullptr;              // main thread
  std::unique_ptr<SeeThroughWindows> see_through_;   // main thread; set by init
  std::map<std::string, std::unique_ptr<Win>> windows_;  // main thread
  std::vector<std::string> order_;                   // main thread
  ActivationPolicy policy_ = ActivationPolicy::Regular;  // main thread
  std::optional<bool> system_dark_;                  // main thread
  gulong theme_handler_ = 0;                         // main thread
  AppIndicator* tray_ = nullptr;                     // main thread
  GDBusConnection* session_bus_ = nullptr;           // main thread; held for the indicator
  GtkWidget* tray_menu_ = nullptr;                   // main thread
  GtkAccelGroup* tray_accels_ = nullptr;             // main thread; kept for the shell's life
  std::string tooltip_;                              // main thread
  std::vector<guint> signal_sources_;                // main thread; the stop signals' watches
  std::thread::id main_thread_;                      // set once by init
  std::atomic<int> exit_status_{0};
  // Held weakly by the work the shell queues for itself: what a later loop (a later shell's)
  // dispatches once this shell is gone finds it expired and touches nothing of it.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace

Result<std::unique_ptr<Shell>> open_gtk_shell(GtkShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (Status s = shell->init(); !s.ok()) return make_error("opening the desktop shell: " + s.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace velto::shell
