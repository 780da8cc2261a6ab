#include "actions/main_thread_delivery.h"

#include <fmt/format.h>

#include <thread>

#include "actions/post_processing.h"
#include "logging/log.h"
#include "utils/channel.h"
#include "utils/task_threads.h"
#include "utils/thread_name.h"

namespace velto::actions {
namespace {

class MainThreadDelivery final : public Delivery {
 public:
  MainThreadDelivery(std::weak_ptr<DictationApp> app, dictation_guard::GuardServices services) {
    auto [tx, rx] = Channel<PasteJob>::make();
    jobs_ = std::move(tx);
    Status started = thread_.spawn([app = std::move(app), services = std::move(services), rx = std::move(rx)]() mutable {
      set_current_thread_name("velto-main");
      while (auto job = rx.recv()) {
        if (auto strong = app.lock()) dictation_guard::paste_or_copy_guarded(*strong, services, std::move(*job));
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

std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     dictation_guard::GuardServices services) {
  return std::make_shared<MainThreadDelivery>(std::move(app), std::move(services));
}

}  // namespace velto::actions
