// A small GTK window for tests that need a real application to hold the keyboard focus: a text
// entry and a button. It puts the focus where it is told and reports what reaches it, one line
// per event on standard output:
//   "focused entry" / "focused button"  a widget gained the keyboard focus
//   "key <name>"                         the window got a key press (the key's name)
//   "clicked"                            the button was activated
//   "text <text>"                        the entry's text changed
// Commands on standard input, one per line: "focus entry", "focus button", "quit". It also ends
// when its standard input closes. The first argument names the widget to focus at start.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* g_entry = nullptr;
GtkWidget* g_button = nullptr;
GtkWidget* g_window = nullptr;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  say(widget == g_entry ? "focused entry" : "focused button");
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  say(std::string("key ") + (name ? name : "?"));
  return FALSE;
}

void on_clicked(GtkButton*, gpointer) { say("clicked"); }

void on_changed(GtkEditable*, gpointer) { say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(g_entry))); }

// Without a window manager nothing gives a new window the focus: ask for it once it is mapped.
gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if ((condition & G_IO_IN) && g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    std::string command(line ? line : "");
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command == "focus entry") {
      gdk_window_focus(gtk_widget_get_window(g_window), GDK_CURRENT_TIME);
      gtk_widget_grab_focus(g_entry);
    } else if (command == "focus button") {
      gdk_window_focus(gtk_widget_get_window(g_window), GDK_CURRENT_TIME);
      gtk_widget_grab_focus(g_button);
    } else if (command == "quit") {
      gtk_main_quit();
      return FALSE;
    }
    return TRUE;
  }
  gtk_main_quit();
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("velto-focus-target");
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Velto focus target");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 320, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  g_entry = gtk_entry_new();
  g_button = gtk_button_new_with_label("Press");
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);

  g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(g_button, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(g_button, "clicked", G_CALLBACK(on_clicked), nullptr);
  g_signal_connect(g_entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);

  gtk_widget_grab_focus(argc > 1 && std::strcmp(argv[1], "button") == 0 ? g_button : g_entry);
  gtk_widget_show_all(g_window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
