// velto-tray-panel BUS-NAME MENU-PATH: shows a tray item's menu the way a desktop panel does when
// its icon is clicked, so tests can look at it: the menu is read over D-Bus (com.canonical.dbusmenu)
// by the same library panels use, and popped up at the top left of the screen. Prints "shown"
// once the menu is on the screen, then stays until it is ended.
#include <gtk/gtk.h>
#include <libdbusmenu-gtk/client.h>
#include <libdbusmenu-gtk/menu.h>

#include <cstdio>

namespace {

struct Panel {
  GtkWidget* anchor = nullptr;
  GtkWidget* menu = nullptr;
  bool popped = false;
};

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("shown\n");
  std::fflush(stdout);
  return FALSE;
}

// The menu's entries arrive over the bus a little after it is made; pop it up once they are in.
gboolean try_popup(gpointer data) {
  auto* p = static_cast<Panel*>(data);
  if (p->popped) return G_SOURCE_REMOVE;
  GList* children = gtk_container_get_children(GTK_CONTAINER(p->menu));
  const bool filled = children != nullptr;
  g_list_free(children);
  if (!filled || !gtk_widget_get_window(p->anchor)) return G_SOURCE_CONTINUE;
  p->popped = true;
  GdkRectangle at{0, 0, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(p->menu), gtk_widget_get_window(p->anchor), &at, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: velto-tray-panel BUS-NAME MENU-PATH\n");
    return 2;
  }
  Panel p;
  // A thin strip along the top, as a panel is.
  p.anchor = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(p.anchor), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(p.anchor), 1, 1);
  gtk_widget_show(p.anchor);
  DbusmenuGtkMenu* remote = dbusmenu_gtkmenu_new(argv[1], argv[2]);
  // The accelerators are drawn beside the items, as a panel draws them.
  GtkAccelGroup* accels = gtk_accel_group_new();
  dbusmenu_gtkclient_set_accel_group(dbusmenu_gtkmenu_get_client(remote), accels);
  gtk_menu_set_accel_group(GTK_MENU(remote), accels);
  p.menu = GTK_WIDGET(remote);
  g_signal_connect(p.menu, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_add_events(p.menu, GDK_STRUCTURE_MASK);
  g_timeout_add(50, try_popup, &p);
  gtk_main();
  return 0;
}
