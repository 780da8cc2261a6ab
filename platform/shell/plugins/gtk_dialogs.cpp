// Native dialogs over GTK: messages and questions as message dialogs, file choices through the
// desktop's file chooser. Each runs on the main thread and answers when the user has chosen.
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/shell/plugins/plugins.h"

namespace velto::shell::plugins {
namespace {

std::string text(const Json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  void show(const std::string&, const std::string& command, const Json& args, Answer answer) override {
    shell_.run_on_main([command, args, answer] {
      if (command == "open" || command == "save") return choose_file(command, args, answer);
      const bool question = command == "ask" || command == "confirm";
      GtkMessageType type = GTK_MESSAGE_INFO;
      const std::string kind = text(args, "kind");
      if (kind == "warning") type = GTK_MESSAGE_WARNING;
      if (kind == "error") type = GTK_MESSAGE_ERROR;
      if (question && kind.empty()) type = GTK_MESSAGE_QUESTION;
      GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            text(args, "message").c_str());
      gtk_window_set_title(GTK_WINDOW(d), text(args, "title", "Velto").c_str());
      if (question) {
        gtk_dialog_add_button(GTK_DIALOG(d), text(args, "cancelButtonLabel", command == "ask" ? "No" : "Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), text(args, "okButtonLabel", command == "ask" ? "Yes" : "Ok").c_str(),
                              GTK_RESPONSE_OK);
      } else {
        gtk_dialog_add_button(GTK_DIALOG(d), text(args, "okButtonLabel", "Ok").c_str(), GTK_RESPONSE_OK);
      }
      const int response = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      if (question)
        answer(true, Json(response == GTK_RESPONSE_OK));
      else
        answer(true, Json());
    });
  }

 private:
  static void choose_file(const std::string& command, const Json& options, const Answer& answer) {
    const Json args = options.value("options", options);
    const bool save = command == "save";
    const bool directory = args.value("directory", false);
    const bool multiple = args.value("multiple", false);
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(text(args, "title", save ? "Save" : "Open").c_str(), nullptr, action, nullptr, nullptr);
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
    Json result;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (multiple && !save) {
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
    g_object_unref(chooser);
    answer(true, result);
  }

  Shell& shell_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(Shell& shell) { return std::make_shared<GtkDialogs>(shell); }

}  // namespace velto::shell::plugins
