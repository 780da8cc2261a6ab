#include "platform/shell/gtk_see_through.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"
#include "platform/shell/window_shape.h"
#include "platform/shell/x11_shape.h"

namespace velto::shell {
namespace {

constexpr const char* kSeeThroughLog = "nodra_app_lib::shell";

}  // namespace

struct SeeThroughWindows::State {
  struct Entry {
    State* state = nullptr;
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
    // What the page last said it draws; empty until it has said, so nothing of the window shows.
    std::vector<ShapeRect> boxes;
  };
  bool composited = false;
  GdkScreen* screen = nullptr;
  gulong changed = 0;
  std::vector<std::unique_ptr<Entry>> entries;

  // With a compositing manager a visual with an alpha channel, which it blends; without one the
  // screen's own, so that nothing but the window's shape decides what of it shows.
  static void set_visual(Entry& e) {
    GdkScreen* screen = gtk_widget_get_screen(e.toplevel);
    GdkVisual* visual = e.state->composited ? gdk_screen_get_rgba_visual(screen) : x11_default_visual(screen);
    gtk_widget_set_visual(e.toplevel, visual ? visual : gdk_screen_get_system_visual(screen));
  }

  // The window's shape for the display as it is now; a window not realized yet gets it when it is.
  static void apply(Entry& e) {
    GdkWindow* window = gtk_widget_get_window(e.toplevel);
    if (!window) return;
    if (e.state->composited) {
      clear_x11_bounding_shape(window);
    } else {
      set_x11_bounding_shape(window, e.boxes);
    }
  }

  static void on_realize(GtkWidget*, gpointer data) { apply(*static_cast<Entry*>(data)); }

  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* self = static_cast<State*>(data);
    const bool composited = gdk_screen_is_composited(screen);
    if (composited == self->composited) return;
    self->composited = composited;
    log::info(kSeeThroughLog, "{}",
              composited ? "A compositing manager runs: see-through windows blend with what lies behind them"
                         : "No compositing manager runs: see-through windows are cut to what their pages draw");
    for (auto& e : self->entries) {
      // Until the page tells its boxes again, nothing of the window shows: never a black box.
      e->boxes.clear();
      // A window takes another visual only while it is not realized.
      const bool shown = gtk_widget_get_visible(e->toplevel);
      if (gtk_widget_get_realized(e->toplevel)) {
        gtk_widget_hide(e->toplevel);
        gtk_widget_unrealize(e->toplevel);
      }
      set_visual(*e);
      if (shown) gtk_widget_show(e->toplevel);
      const std::string script =
          std::string("window.__veltoSeeThrough && window.__veltoSeeThrough(") + (composited ? "false" : "true") + ");";
      webkit_web_view_evaluate_javascript(e->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

  static void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || e->state->composited) return;
    char* text = jsc_value_to_string(value);
    const auto boxes = parse_shape_boxes(text);
    g_free(text);
    if (!boxes) return;
    e->boxes = shape_rects(*boxes);
    log::debug(kSeeThroughLog, "A see-through window's page draws {} boxes, {} rows of pixels", boxes->size(),
               e->boxes.size());
    apply(*e);
  }
};

SeeThroughWindows::SeeThroughWindows() : state_(std::make_unique<State>()) {
  state_->screen = gdk_screen_get_default();
  if (!state_->screen) return;
  state_->composited = gdk_screen_is_composited(state_->screen);
  state_->changed =
      g_signal_connect(state_->screen, "composited-changed", G_CALLBACK(&State::on_composited_changed), state_.get());
  if (!state_->composited)
    log::info(kSeeThroughLog, "No compositing manager runs: see-through windows are cut to what their pages draw");
}

SeeThroughWindows::~SeeThroughWindows() {
  if (state_->screen && state_->changed) g_signal_handler_disconnect(state_->screen, state_->changed);
}

void SeeThroughWindows::add(GtkWidget* toplevel, WebKitWebView* view, WebKitUserContentManager* content) {
  auto entry = std::make_unique<State::Entry>();
  entry->state = state_.get();
  entry->toplevel = toplevel;
  entry->view = view;
  State::set_visual(*entry);
  gtk_widget_set_app_paintable(toplevel, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  g_signal_connect_after(toplevel, "realize", G_CALLBACK(&State::on_realize), entry.get());
  const std::string script = window_shape_script(!state_->composited);
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_signal_connect(content, "script-message-received::veltoShape", G_CALLBACK(&State::on_shape_message), entry.get());
  webkit_user_content_manager_register_script_message_handler(content, "veltoShape");
  state_->entries.push_back(std::move(entry));
}

}  // namespace velto::shell
