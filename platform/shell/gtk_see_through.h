#pragma once
// See-through GTK windows (their page's background transparent) on displays with and without a
// compositing manager. With one, the window has an alpha channel and the manager blends it over
// what lies behind. Without one (tiling window managers, openbox, xfwm with compositing off), the
// X server draws the transparent parts black: the window is then cut to the boxes its page draws
// (an X bounding shape, which also lets clicks beside them through) and the page draws those
// opaque. A compositing manager that starts or stops while the windows live switches them.
// Main thread.

#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace velto::shell {

class SeeThroughWindows {
 public:
  SeeThroughWindows();
  ~SeeThroughWindows();
  SeeThroughWindows(const SeeThroughWindows&) = delete;
  SeeThroughWindows& operator=(const SeeThroughWindows&) = delete;

  // A window about to load its page into `view`, whose content manager `content` gets the page's
  // part (see window_shape_script). The window and its view live as long as this does.
  void add(GtkWidget* toplevel, WebKitWebView* view, WebKitUserContentManager* content);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velto::shell
