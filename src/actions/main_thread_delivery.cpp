#include "actions/main_thread_delivery.h"

#include <fmt/format.h>

#include <thread>

#include "utils/channel.h"
#include "utils/thread_name.h"

namespace velto::actions {
namespace {

class MainThreadDelivery final : public Delivery {
 public:
  MainThreadDelivery(std::weak_ptr<DictationApp> app, dictation_guard::GuardServices services) {
    auto [tx, rx] = Channel<PasteJob>::make();
    jobs_ = std::move(tx);
    thread_ = std::thread([app = std::move(app), services = std::move(services), rx = std::move(rx)]() mutable {
      set_current_thread_name("velto-main");
      while (auto job = rx.recv()) {
        if (auto strong = app.lock()) dictation_guard::paste_or_copy_guarded(*strong, services, std::move(*job));
      }
    });
  }
  ~MainThreadDelivery() override {
    jobs_.reset();
    // The last owner may be a job on the delivery thread itself; it cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  Status run_on_main_thread(PasteJob job) override {
    if (!jobs_.send(std::move(job))) return make_error("the main thread has ended");
    return {};
  }

 private:
  Channel<PasteJob>::Sender jobs_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Delivery> start_main_thread_delivery(std::weak_ptr<DictationApp> app,
                                                     dictation_guard::GuardServices services) {
  return std::make_shared<MainThreadDelivery>(std::move(app), std::move(services));
}

}  // namespace velto::actions
