#include "actions/main_thread_delivery.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "actions/post_processing.h"
#include "clipboard/clipboard_keeper.h"
#include "clipboard/paste.h"
#include "logging/log.h"
#include "utils/channel.h"
#include "utils/task_threads.h"
#include "utils/thread_name.h"

namespace velto::actions {
namespace {

// A dictation's paste job, or a plain paste of a text with its answer.
struct DeliveryTask {
  std::optional<PasteJob> job;
  std::string text;
  std::function<void(Status)> done;
};

class MainThreadDelivery final : public Delivery {
 public:
  MainThreadDelivery(std::weak_ptr<DictationApp> app, dictation_guard::GuardServices services)
      : clipboard_(services.delivery) {
    auto [tx, rx] = Channel<DeliveryTask>::make();
    jobs_ = std::move(tx);
    Status started = thread_.spawn([app = std::move(app), services = std::move(services), rx = std::move(rx)]() mutable {
      set_current_thread_name("velto-main");
      while (auto task = rx.recv()) {
        if (!task->job) {
          task->done(clipboard::paste_text(task->text, services.delivery));
          continue;
        }
        if (auto strong = app.lock())
          dictation_guard::paste_or_copy_guarded(*strong, services, std::move(*task->job));
      }
    });
    // Without the thread the channel has no receiver, and every job reports that.
    if (!started) log::error(kLogTarget, "Delivery thread not started: {}", started.error());
  }
  // Ends the thread once it has delivered what is queued. The last owner may be a job on the
  // delivery thread itself (TaskThreads then leaves the join to its reaper).
  ~MainThreadDelivery() override {
    jobs_.reset();
    thread_.join();
  }

  Status run_on_main_thread(PasteJob job) override {
    if (!jobs_.send(DeliveryTask{std::move(job), {}, {}})) return make_error("the main thread has ended");
    return {};
  }

  void keep_clipboard_at_exit() override { clipboard::keep_clipboard_at_exit(clipboard_); }

  void paste_text(std::string text, std::function<void(Status)> done) override {
    auto answer = std::make_shared<std::function<void(Status)>>(std::move(done));
    if (!jobs_.send(DeliveryTask{std::nullopt, std::move(text), [answer](Status s) { (*answer)(std::move(s)); }}))
      (*answer)(make_error("the main thread has ended"));
  }

 private:
  // A copy of the delivery thread's context: it shares the pastes' borrowed clipboard.
  const clipboard::DeliveryContext clipboard_;
  Channel<DeliveryTask>::Sender jobs_;
  TaskThreads thread_{"delivery"};
};

}  // namespace

std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     dictation_guard::GuardServices services) {
  return std::make_shared<MainThreadDelivery>(std::move(app), std::move(services));
}

}  // namespace velto::actions
