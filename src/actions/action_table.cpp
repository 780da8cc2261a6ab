/*
 * Looks up the action behind a binding id and runs its start or stop. CoordinatorActions passes
 * its app in with each call, so the entries keep no app themselves and one process-wide table can
 * serve every caller.
 */
#include "actions/action_table.h"

#include <map>
#include <mutex>

#include "logging/log.h"

namespace velto::actions {
namespace {

class CancelBindingAction final : public BindingAction {
 public:
  void start(DictationApp& app, const std::string&, const std::string&) override { cancel_current_operation(app); }
  // Nothing is left to do on stop, because start has already run the whole cancellation.
  void stop(DictationApp&, const std::string&, const std::string&) override {}
};

class TestBindingAction final : public BindingAction {
 public:
  void start(DictationApp&, const std::string& binding_id, const std::string& hotkey) override {
    log::info(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, hotkey, "Velto");
  }
  void stop(DictationApp&, const std::string& binding_id, const std::string& hotkey) override {
    log::info(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, hotkey, "Velto");
  }
};

}  // namespace

BindingAction* find_action(const std::string& binding_id) {
  static std::once_flag once;
  // Never deleted, so the pointers handed out stay valid until the process ends, even during
  // static destruction.
  static std::map<std::string, std::unique_ptr<BindingAction>>* table = nullptr;
  std::call_once(once, [] {
    table = new std::map<std::string, std::unique_ptr<BindingAction>>();
    (*table)["transcribe"] = std::make_unique<TranscribeAction>(false);
    (*table)["transcribe_with_post_process"] = std::make_unique<TranscribeAction>(true);
    (*table)["cancel"] = std::make_unique<CancelBindingAction>();
    (*table)["test"] = std::make_unique<TestBindingAction>();
  });
  // After call_once the map is only read, so look-ups need no lock; operator[] would insert
  // unknown ids and break that.
  auto it = table->find(binding_id);
  return it == table->end() ? nullptr : it->second.get();
}

void CoordinatorActions::start(const std::string& binding_id, const std::string& hotkey) {
  // An id without an entry is ignored.
  if (auto* a = find_action(binding_id)) a->start(*app_, binding_id, hotkey);
}

void CoordinatorActions::stop(const std::string& binding_id, const std::string& hotkey) {
  if (auto* a = find_action(binding_id)) a->stop(*app_, binding_id, hotkey);
}

}  // namespace velto::actions
