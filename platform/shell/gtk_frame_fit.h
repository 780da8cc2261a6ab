#pragma once
// A GTK window whose whole frame stays within its monitor's work area: the program places it
// from a guess of the frame the window manager will give it, and once the window manager has
// framed it (it says so in _NET_FRAME_EXTENTS) the window is moved in and, where it must be,
// made smaller, when that guess ran past the work area's edge. Main thread.

typedef struct _GtkWidget GtkWidget;

namespace velto::shell {

// From now on, the toplevel's first framing after each placement by the program is checked:
// `margin` pixels in from the work area's edges where there is room, never under the smallest
// page of `min_width` by `min_height`.
void keep_frame_within_work_area(GtkWidget* toplevel, int margin, int min_width, int min_height);

// The program moved or sized the toplevel: the next framing is checked again. A window the user
// moved stays where they put it. Does nothing for a toplevel that is not kept within.
void note_program_placement(GtkWidget* toplevel);

}  // namespace velto::shell
