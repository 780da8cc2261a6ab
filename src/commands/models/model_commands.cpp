// The model selection, status and model file commands.
#include "commands/models/model_commands.h"

#include <fmt/format.h>

#include "commands/app/settings_change.h"
#include "commands/bindings/model_types.h"
#include "commands/bindings/settings_types.h"
#include "commands/models/log_target.h"
#include "logging/log.h"
#include "managers/model/download/download_flow.h"
#include "settings/settings_store.h"

namespace velto::commands {
namespace {

using models::ModelManager;
using transcription::TranscriptionManager;
using Models = std::shared_ptr<ModelManager>;
using Transcription = std::shared_ptr<TranscriptionManager>;

// Deletes a model's files and, if it was the selected one, first unloads the engine and clears the
// selection, then selects and announces a replacement. Deleting a model that is not selected
// leaves the engine and the selection alone.
Status delete_model(TranscriptionManager& transcription, ModelManager& models, const std::string& id) {
  // Remembered up front, because the selection is cleared before the files go and could not answer
  // the question afterwards.
  const bool was_selected = settings::get_settings().selected_model == id;
  if (was_selected) {
    try {
      // The unload comes first, so the engine no longer holds the model when its files are
      // removed. If it throws, the command ends here with the selection and the files untouched.
      transcription.unload_model();
    } catch (const std::exception& e) {
      return make_error(fmt::format("Failed to unload model: {}", e.what()));
    }
    // Cleared only while it still names this model: a switch made meanwhile stands.
    change_settings([&](settings::AppSettings& s) {
      if (s.selected_model == id) s.selected_model.clear();
    });
  }
  Status deleted = models.delete_model(id);
  // A replacement is needed only when the selected model is really gone; in the other cases the
  // deletion's own status is the whole answer.
  if (!deleted.ok() || !was_selected) return deleted;
  // The next start would pick the first downloaded model anyway; picking it now keeps the
  // shortcut working and lets the pages and the tray show the model that is active.
  models.auto_select_model();
  // Read back from the settings, because that is where the automatic choice shows. It is empty
  // when no downloaded model is left, and then nothing is announced.
  const std::string next = settings::get_settings().selected_model;
  if (!next.empty()) {
    const auto info = models.get_model_info(next);
    log::info(kModelsTarget, "The active model was deleted; {} is the active model now", next);
    // This only announces the selection; the new model is not loaded here. The name is left out if
    // the registry has no entry for the id.
    transcription.emit_model_state(
        {"selection_changed", next, info ? std::optional(info->name) : std::nullopt, std::nullopt});
  }
  return deleted;
}

}  // namespace

Status switch_active_model(ModelManager& models, TranscriptionManager& transcription, const std::string& model_id) {
  // Claims the single loading slot. The guard is built only after the claim succeeded, so a
  // refused switch does not end the load that holds the slot, while every later return gives it
  // back.
  if (!transcription.try_begin_loading()) return make_error("Model load already in progress");
  transcription::LoadingGuard loading(transcription);
  // Both checks come before the settings are touched, so an unknown or missing model needs no
  // rollback.
  auto info = models.get_model_info(model_id);
  if (!info) return make_error(fmt::format("Model not found: {}", model_id));
  if (!info->is_downloaded) return make_error(fmt::format("Model not downloaded: {}", model_id));

  std::string previous_model;
  bool previous_onboarding = false;
  settings::ModelUnloadTimeout policy{};
  // The old selection and onboarding flag are read in the same change that overwrites them, so the
  // values kept for a rollback are exactly the ones replaced.
  change_settings([&](settings::AppSettings& s) {
    previous_model = s.selected_model;
    previous_onboarding = s.onboarding_completed;
    policy = s.model_unload_timeout;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  });
  // Under this policy the engine is left alone, so a model loaded earlier stays loaded. With
  // custom-a loaded and custom-b chosen, the selection says custom-b while the engine still
  // reports custom-a.
  if (policy == settings::ModelUnloadTimeout::Immediately) {
    transcription.emit_model_state({"selection_changed", model_id, info->name, std::nullopt});
    log::info(kModelsTarget, "Model selection changed to {} (not loading \u2014 unload set to Immediately).", model_id);
    return {};
  }
  // The load sends its own loading events, so no "selection_changed" is sent on this path.
  if (Status loaded = transcription.load_model(model_id); !loaded.ok()) {
    // The onboarding flag goes back with the selection; otherwise a failed first load would count
    // as a completed onboarding without a usable model.
    change_settings([&](settings::AppSettings& s) {
      s.selected_model = previous_model;
      s.onboarding_completed = previous_onboarding;
    });
    return loaded;
  }
  return {};
}

Status register_model_commands(CommandList& list) {
  // The names given here are what a caller reads when the manager was not registered, as in "state
  // not managed for field `modelManager`".
  const auto models = managed<ModelManager>("modelManager");
  const auto transcription = managed<TranscriptionManager>("transcriptionManager");
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "get_available_models", Mode::Async, "",
      [](AppContext&, Models m) -> Result<std::vector<models::ModelInfo>> { return m->get_available_models(); },
      models));
  c.push_back(make_command(
      "get_model_info", Mode::Async, "",
      [](AppContext&, Models m, std::string model_id) -> Result<std::optional<models::ModelInfo>> {
        // An unknown id is not an error: the empty optional reaches the front end as null.
        return m->get_model_info(model_id);
      },
      models, arg<std::string>("model_id")));
  c.push_back(make_command(
      "download_model", Mode::Async, "",
      [](AppContext&, Models m, std::string model_id) -> Status {
        // The download returns an error text on failure and nothing on success, the reverse of a
        // Status, so a filled result becomes the command's error.
        if (auto failed = models::download_model_command(*m, model_id)) return make_error(*failed);
        return {};
      },
      models, arg<std::string>("model_id")));
  c.push_back(make_command(
      "delete_model", Mode::Async, "",
      [](AppContext&, Models m, Transcription t, std::string model_id) { return delete_model(*t, *m, model_id); },
      models, transcription, arg<std::string>("model_id")));
  c.push_back(make_command(
      "cancel_download", Mode::Async, "",
      [](AppContext&, Models m, std::string model_id) -> Status {
        // Cancelling a model that is not being downloaded succeeds too.
        m->cancel_download(model_id);
        return {};
      },
      models, arg<std::string>("model_id")));
  c.push_back(make_command(
      "set_active_model", Mode::Async, "",
      [](AppContext&, Models m, Transcription t, std::string model_id) {
        return switch_active_model(*m, *t, model_id);
      },
      models, transcription, arg<std::string>("model_id")));
  // Reads the stored selection and takes no manager, so it answers even before the managers are
  // registered. It can differ from the loaded model that get_transcription_model_status reports.
  c.push_back(make_command("get_current_model", Mode::Async, "", [](AppContext&) -> Result<std::string> {
    return settings::get_settings().selected_model;
  }));
  c.push_back(make_command(
      "get_transcription_model_status", Mode::Async, "",
      [](AppContext&, Transcription t) -> Result<std::optional<std::string>> { return t->current_model_id(); },
      transcription));
  c.push_back(make_command(
      "is_model_loading", Mode::Async, "",
      [](AppContext&, Transcription t) -> Result<bool> { return !t->current_model_id().has_value(); },
      transcription));
  c.push_back(make_command(
      "rescan_local_models", Mode::Async,
      doc_text({"Re-scan local sources (custom models dir + shared HF cache) for models added", "since launch"}),
      [](AppContext&, Models m) -> Status {
        // A throwing scan becomes the command's error text instead of leaving the handler as an
        // exception.
        try {
          m->rescan_models();
        } catch (const std::exception& e) {
          return make_error(fmt::format("rescan task panicked: {}", e.what()));
        }
        return {};
      },
      models));
  c.push_back(make_command(
      "set_model_unload_timeout", Mode::Sync, "",
      [](AppContext&, settings::ModelUnloadTimeout timeout) {
        // The idle watcher reads the policy at each of its checks; nothing changes now.
        change_settings([&](settings::AppSettings& s) { s.model_unload_timeout = timeout; });
      },
      arg<settings::ModelUnloadTimeout>("timeout")));
  c.push_back(make_command(
      "get_model_load_status", Mode::Sync, "",
      [](AppContext&, Transcription t) -> Result<ModelLoadStatus> {
        return ModelLoadStatus{t->model_loaded(), t->current_model_id()};
      },
      transcription));
  c.push_back(make_command(
      "unload_model_manually", Mode::Sync, "",
      [](AppContext&, Transcription t) -> Status {
        // The selection stays, so the next dictation loads the same model again.
        t->unload_model();
        return {};
      },
      transcription));
  // The first refused definition ends the registration with its error; the ones before it stay in
  // the list.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
