#include "actions/main_thread_delivery.h"

#include <fmt/format.h>

#include <thread>

#include "actions/post_processing.h"
#include "clipboard/paste.h"
#include "logging/log.h"
#include "utils/channel.h"
#include "utils/task_threads.h"
#include "utils/thread_name.h"

namespace velto::actions {
namespace {

class MainThreadDelivery final : public Delivery {
 public:
  MainThreadDelivery(std::weak_ptr<DictationApp> app, clipboard::DeliveryContext context) {
    auto [tx, rx] = Channel<PasteJob>::make();
    jobs_ = std::move(tx);
    Status started = thread_.spawn([app = std::move(app), context = std::move(context), rx = std::move(rx)]() mutable {
      set_current_thread_name("velto-main");
      while (auto job = rx.recv()) {
        if (auto strong = app.lock()) paste_or_copy_guarded(*strong, context, std::move(*job));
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
    if (!jobs_.send(std::move(job))) return make_error("the main thread has ended");
    return {};
  }

 private:
  Channel<PasteJob>::Sender jobs_;
  TaskThreads thread_{"delivery"};
};

}  // namespace

void paste_or_copy_guarded(DictationApp& app, const clipboard::DeliveryContext& context, PasteJob job) {
  if (app.audio->operation_generation.load(std::memory_order_acquire) != job.generation) {
    log::debug(kLogTarget, "Transcription operation cancelled before paste");
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    return;
  }
  if (job.interrupted) {
    // Where the user went meanwhile is unknown, so the text waits on the clipboard.
    log::info(kLogTarget, "Interrupted dictation copied, not pasted");
    Status copied = context.clipboard ? context.clipboard->write_text(job.text)
                                      : make_error("no clipboard service");
    if (!copied) log::error(kLogTarget, "Failed to copy interrupted dictation: {}", copied.error());
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    return;
  }
  app.ui->hide_recording_overlay();
  if (Status pasted = clipboard::paste_text(job.text, context); !pasted) {
    log::error(kLogTarget, "Failed to paste transcription: {}", pasted.error());
    app.events->emit("paste-error", nullptr);
  } else {
    log::debug(kLogTarget, "Text pasted successfully in {:.6f}s",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - job.scheduled_at).count());
  }
  app.ui->set_tray_state(TrayState::Idle);
}

std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     clipboard::DeliveryContext context) {
  return std::make_shared<MainThreadDelivery>(std::move(app), std::move(context));
}

}  // namespace velto::actions
