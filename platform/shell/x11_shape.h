#pragma once
// The X side of a see-through window without a compositing manager: its bounding shape, set on
// the X window itself (GDK's own shape of a toplevel is not always sent once the window is
// mapped), and the screen's default visual (GDK's system visual is chosen for OpenGL, and a
// window of a visual other than its parent's leaves what its shape cut away black on screen).
// Kept apart because Xlib's macros clash with the application's names.

#include <vector>

#include "platform/shell/window_shape.h"

typedef struct _GdkScreen GdkScreen;
typedef struct _GdkVisual GdkVisual;
typedef struct _GdkWindow GdkWindow;

namespace velto::shell {

// Cuts the realized toplevel to `rects` (none: nothing of it shows). Nothing on other displays.
void set_x11_bounding_shape(GdkWindow* toplevel, const std::vector<ShapeRect>& rects);
// Takes the cut away: the whole window shows again.
void clear_x11_bounding_shape(GdkWindow* toplevel);

// The visual of the screen's root window; null on other displays.
GdkVisual* x11_default_visual(GdkScreen* screen);

}  // namespace velto::shell
