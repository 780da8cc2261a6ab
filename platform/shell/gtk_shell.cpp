// The real shell: GTK 3 windows holding WebKitGTK web views, pages served from the application's
// own scheme, the bridge's script message handler, and the ayatana tray indicator.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <map>

#include "logging/log.h"
#include "platform/shell/shell.h"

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
};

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

  Status init() {
    // Delivery and the window rules are X11's: never open on another display server.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return make_error("no X display to open windows on");
    g_set_prgname(o_.application_id.c_str());
    g_set_application_name("Velto");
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
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string expected = self->o_.scheme + "://localhost/";
    std::optional<GtkShellOptions::Served> served;
    if (uri && std::string(uri).rfind(expected, 0) == 0 && self->o_.serve) served = self->o_.serve(path ? path : "/");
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
    if (!self->o_.content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", self->o_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", (self->o_.scheme + "://localhost").c_str());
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
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(spec.data_directory),
                                           "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, o_.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkShell::on_press), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                               WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, int(spec.width), int(spec.height));
    if (spec.min_width || spec.min_height) {
      GdkGeometry g{};
      g.min_width = int(spec.min_width.value_or(1));
      g.min_height = int(spec.min_height.value_or(1));
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, spec.resizable);
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_accept_focus(win, spec.focusable);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar || policy_ == ActivationPolicy::Accessory);
    if (!spec.maximizable) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (spec.x && spec.y) gtk_window_move(win, int(*spec.x), int(*spec.y));
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, rgba);
      gtk_widget_set_app_paintable(w->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    gtk_widget_show(GTK_WIDGET(w->view));

    std::string page = spec.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    const std::string url = o_.scheme + "://localhost/" + page;
    webkit_web_view_load_uri(w->view, url.c_str());
    if (spec.visible) gtk_widget_show(w->window);
    log::debug(kTarget, "window {} loads {}", spec.label, url);
    order_.push_back(spec.label);
    windows_[spec.label] = std::move(w);
    return {};
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->shell->events_.close_requested) w->shell->events_.close_requested(w->label);
    return TRUE;  // windows are hidden, never destroyed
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

  std::optional<MonitorInfo> primary_monitor(const std::string& label) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);  // application pixels
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{double(geometry.width) * scale, double(geometry.height) * scale, double(scale)};
  }

#define VELTO_WIN_OR_FAIL                                                         \
  Win* w = find(label);                                                           \
  if (!w) return make_error(fmt::format("no window labelled {}", label));

  Status set_inner_size(const std::string& label, double width, double height) override {
    VELTO_WIN_OR_FAIL
    gtk_window_resize(GTK_WINDOW(w->window), int(width), int(height));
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
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy == ActivationPolicy::Accessory);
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

  void evaluate_script(const std::string& label, std::string script) override {
    on_main([this, label, script = std::move(script)] {
      Win* w = find(label);
      if (!w) return;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  void run_on_main(std::function<void()> work) override { on_main(std::move(work)); }

  int run(ShellEvents events) override {
    events_ = std::move(events);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       auto* self = static_cast<GtkShell*>(data);
                       gboolean dark = FALSE;
                       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
                       if (self->events_.theme_changed)
                         for (const auto& label : self->order_) self->events_.theme_changed(label, dark);
                     }),
                     this);
    // A stop request ends the loop like a quit.
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
      g_unix_signal_add(
          signo,
          +[](gpointer data) -> gboolean {
            const int signo = int(reinterpret_cast<intptr_t>(data));
            log::info("nodra_app_lib", "Stopping on {}", sigabbrev_np(signo) ? sigabbrev_np(signo) : "signal");
            gtk_main_quit();
            return G_SOURCE_CONTINUE;
          },
          reinterpret_cast<gpointer>(intptr_t(signo)));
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
  std::map<std::string, std::unique_ptr<Win>> windows_;  // main thread
  std::vector<std::string> order_;                   // main thread
  ActivationPolicy policy_ = ActivationPolicy::Regular;  // main thread
  std::optional<bool> system_dark_;                  // main thread
  AppIndicator* tray_ = nullptr;                     // main thread
  GtkWidget* tray_menu_ = nullptr;                   // main thread
  std::atomic<int> exit_status_{0};
};

}  // namespace

Result<std::unique_ptr<Shell>> open_gtk_shell(GtkShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (Status s = shell->init(); !s.ok()) return make_error("opening the desktop shell: " + s.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace velto::shell
