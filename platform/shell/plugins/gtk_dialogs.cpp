// Native dialogs over GTK: messages and questions as message dialogs, file choices through the
// desktop's file chooser. Each is shown on the main thread, transient for the window that asked
// (the window manager keeps it over that window, centred on it, and out of the taskbar), and
// answers when the user has chosen: from the dialog's response, with no main loop of its own, so
// the rest of the application, a request to quit included, goes on while it is open.
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/shell/plugins/plugins.h"

namespace velto::shell::plugins {
namespace {

// Pixels between a message dialog's edges and its texts.
constexpr int kDialogPadding = 20;

std::string text(const Json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The shown window labelled `label`: the GTK shell gives each window its label as its role.
// Nothing when it is hidden, since a dialog transient for it would be hidden with it.
GtkWindow* window_of(const std::string& label) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !found; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (g_strcmp0(gtk_window_get_role(window), label.c_str()) == 0 && gtk_widget_get_mapped(GTK_WIDGET(window)))
      found = window;
  }
  g_list_free(toplevels);
  return found;
}

// What a shown dialog still owes the page that asked, answered once.
struct Pending {
  std::string command;
  Json options;
  Answer answer;
};

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const bool question = pending->command == "ask" || pending->command == "confirm";
  // Closing the dialog from its frame (GTK_RESPONSE_DELETE_EVENT) is a no.
  pending->answer(true, question ? Json(response == GTK_RESPONSE_OK) : Json());
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const bool multiple = pending->options.value("multiple", false) && pending->command != "save";
  GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
  Json result;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (multiple) {
      result = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* f = files; f; f = f->next) {
        result.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (char* file = gtk_file_chooser_get_filename(fc)) {
      result = file;
      g_free(file);
    }
  }
  pending->answer(true, result);
  // The chooser's own reference, taken when it was made, is let go once its signal is over; its
  // handler's data goes with it.
  g_idle_add(
      [](gpointer chooser) -> gboolean {
        g_object_unref(chooser);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

void show_message(const std::string& label, const std::string& command, const Json& args, const Answer& answer) {
  const bool question = command == "ask" || command == "confirm";
  GtkMessageType type = GTK_MESSAGE_INFO;
  const std::string kind = text(args, "kind");
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  if (question && kind.empty()) type = GTK_MESSAGE_QUESTION;
  GtkWindow* parent = window_of(label);
  const std::string title = text(args, "title");
  const std::string message = text(args, "message");
  // The title heads the dialog inside it, as the pages' own dialogs are headed: a desktop may
  // draw no title bar, and a bare message then reads as a fragment. The message follows it.
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                        GTK_BUTTONS_NONE, "%s", (title.empty() ? message : title).c_str());
  if (!title.empty() && !message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Velto" : title.c_str());
  // Room around the texts, as the pages' dialogs keep: without it the first line touches the
  // dialog's top edge.
  GtkWidget* texts = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d));
  gtk_widget_set_margin_top(texts, kDialogPadding);
  gtk_widget_set_margin_bottom(texts, kDialogPadding);
  gtk_widget_set_margin_start(texts, kDialogPadding);
  gtk_widget_set_margin_end(texts, kDialogPadding);
  gtk_window_set_position(GTK_WINDOW(d), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (question) {
    gtk_dialog_add_button(GTK_DIALOG(d), text(args, "cancelButtonLabel", command == "ask" ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), text(args, "okButtonLabel", command == "ask" ? "Yes" : "Ok").c_str(),
                          GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), text(args, "okButtonLabel", "Ok").c_str(), GTK_RESPONSE_OK);
  }
  g_signal_connect_data(d, "response", G_CALLBACK(on_message_response), new Pending{command, args, answer},
                        free_pending, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
}

void choose_file(const std::string& label, const std::string& command, const Json& options, const Answer& answer) {
  const Json args = options.value("options", options);
  const bool save = command == "save";
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(text(args, "title", save ? "Save" : "Open").c_str(),
                                                              window_of(label), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  const std::string default_path = text(args, "defaultPath");
  if (!default_path.empty()) {
    if (save)
      gtk_file_chooser_set_current_name(fc, std::filesystem::path(default_path).filename().c_str());
    else
      gtk_file_chooser_set_current_folder(fc, default_path.c_str());
  }
  if (args.contains("filters") && args["filters"].is_array())
    for (const auto& f : args["filters"]) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text(f, "name", "Files").c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_file_response), new Pending{command, args, answer},
                        free_pending, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  void show(const std::string& label, const std::string& command, const Json& args, Answer answer) override {
    shell_.run_on_main([label, command, args, answer] {
      if (command == "open" || command == "save") return choose_file(label, command, args, answer);
      show_message(label, command, args, answer);
    });
  }

 private:
  Shell& shell_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(Shell& shell) { return std::make_shared<GtkDialogs>(shell); }

}  // namespace velto::shell::plugins
