/*
 * Corrects a toplevel's place once per program placement, driven by two GTK signals that share one
 * FitWatch stored on the widget. A map or a frame-extents change leads to check, which does
 * nothing unless a placement is pending and the extents are known. It then converts them to
 * application pixels, asks fit_frame_within for a better place and applies it.
 */
#include "platform/shell/gtk_frame_fit.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "logging/log.h"
#include "platform/shell/frame_fit.h"
#include "platform/shell/x11_queries.h"

namespace velto::shell {
namespace {

constexpr const char* kFitLogTarget = "nodra_app_lib::shell";
constexpr const char* kWatchKey = "velto-frame-fit";

struct FitWatch {
  int margin = 0, min_width = 1, min_height = 1;
  bool pending = true;  // the program placed the window and no framing has been checked since
};

// Checks the frame once the window is mapped and the window manager has told its frame.
void check(GtkWidget* toplevel, FitWatch* watch) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!watch->pending || !window || !gtk_widget_get_mapped(toplevel)) return;
  const auto device = query_x11_frame_extents(window);
  if (!device) return;
  // Cleared only once the extents are known, so an earlier attempt leaves the check to a later
  // event. Clearing it before the resize and move below keeps the events they cause from starting
  // another check.
  watch->pending = false;
  const int scale = std::max(1, gdk_window_get_scale_factor(window));
  // The X server counts device pixels and GDK application pixels: a title bar of 40 at scale 2 is
  // 20 here.
  const FrameExtents e{(*device)[0] / scale, (*device)[1] / scale, (*device)[2] / scale, (*device)[3] / scale};
  int x = 0, y = 0;
  // The origin is the page's corner, inside the frame. With a border of 1 and a title bar of 20, a
  // page at (101, 520) has its frame at (100, 500).
  gdk_window_get_origin(window, &x, &y);
  const FramedRect frame{x - e.left, y - e.top, gdk_window_get_width(window) + e.left + e.right,
                         gdk_window_get_height(window) + e.top + e.bottom};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
  if (!monitor) return;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  const auto place = fit_frame_within(frame, e, {work.x, work.y, work.width, work.height}, watch->margin,
                                      watch->min_width, watch->min_height);
  if (!place) return;
  log::debug(kFitLogTarget,
             "The frame {}x{} at ({}, {}) runs past the work area {}x{} at ({}, {}): now {}x{} at ({}, {})",
             frame.width, frame.height, frame.x, frame.y, work.width, work.height, work.x, work.y, place->inner_width,
             place->inner_height, place->frame_x, place->frame_y);
  gtk_window_resize(GTK_WINDOW(toplevel), place->inner_width, place->inner_height);
  // GTK places a window by its frame's top-left corner.
  gtk_window_move(GTK_WINDOW(toplevel), place->frame_x, place->frame_y);
}

gboolean on_map(GtkWidget* toplevel, GdkEvent*, gpointer watch) {
  check(toplevel, static_cast<FitWatch*>(watch));
  return FALSE;
}

// The window manager may tell the frame after the map.
gboolean on_property(GtkWidget* toplevel, GdkEventProperty* e, gpointer watch) {
  if (e->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) check(toplevel, static_cast<FitWatch*>(watch));
  return FALSE;
}

}  // namespace

void keep_frame_within_work_area(GtkWidget* toplevel, int margin, int min_width, int min_height) {
  auto* watch = new FitWatch{margin, std::max(1, min_width), std::max(1, min_height)};
  // The toplevel owns the watch and frees it when it goes; the handlers below only borrow the
  // pointer.
  g_object_set_data_full(G_OBJECT(toplevel), kWatchKey, watch, [](gpointer p) { delete static_cast<FitWatch*>(p); });
  // Without the property mask GDK would not deliver the change that on_property waits for.
  gtk_widget_add_events(toplevel, GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(toplevel, "map-event", G_CALLBACK(on_map), watch);
  g_signal_connect(toplevel, "property-notify-event", G_CALLBACK(on_property), watch);
}

// Only arms the check; it runs at the next map or frame-extents change.
void note_program_placement(GtkWidget* toplevel) {
  if (auto* watch = static_cast<FitWatch*>(g_object_get_data(G_OBJECT(toplevel), kWatchKey))) watch->pending = true;
}

}  // namespace velto::shell
