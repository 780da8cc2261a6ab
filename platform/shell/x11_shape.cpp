/*
 * These functions act on the server's own window and screen through the handles GDK gives out, and
 * keep no record of the shape that was set.
 */
#include "platform/shell/x11_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace velto::shell {

void set_x11_bounding_shape(GdkWindow* toplevel, const std::vector<ShapeRect>& rects) {
  if (!toplevel || !GDK_IS_X11_WINDOW(toplevel)) return;
  std::vector<XRectangle> x;
  x.reserve(rects.size());
  // The narrowing casts rely on rectangles from shape_rects, which stay within 0 to 32767; larger
  // values would wrap.
  for (const ShapeRect& r : rects)
    x.push_back({short(r.x), short(r.y), static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  // ShapeSet replaces the earlier shape. An empty list is still a shape, one that covers nothing.
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(toplevel), GDK_WINDOW_XID(toplevel), ShapeBounding, 0, 0, x.data(),
                          int(x.size()), ShapeSet, Unsorted);
}

void clear_x11_bounding_shape(GdkWindow* toplevel) {
  if (!toplevel || !GDK_IS_X11_WINDOW(toplevel)) return;
  // None as the mask removes the shape itself, unlike an empty list of rectangles.
  XShapeCombineMask(GDK_WINDOW_XDISPLAY(toplevel), GDK_WINDOW_XID(toplevel), ShapeBounding, 0, 0, None, ShapeSet);
}

GdkVisual* x11_default_visual(GdkScreen* screen) {
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return nullptr;
  ::Display* x = GDK_SCREEN_XDISPLAY(screen);
  return gdk_x11_screen_lookup_visual(screen,
                                      XVisualIDFromVisual(DefaultVisual(x, gdk_x11_screen_get_screen_number(screen))));
}

}  // namespace velto::shell
