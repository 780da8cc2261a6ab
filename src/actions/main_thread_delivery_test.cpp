/*
 * Runs the delivery thread against doubles for clipboard, focus and keyboard. DeliveryBench builds
 * an app and the services that share its settings, and reads back what the fake keyboard was told
 * to type. The tests queue work from their own thread, so each has to wait for the delivery
 * thread, by polling, by joining or through a future, before it trusts what typed() returns.
 */
#include "actions/main_thread_delivery.h"

#include <gtest/gtest.h>

#include <future>

#include "actions/testing/fake_services.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/focus/fake_focus.h"
#include "platform/input/fake_input_simulator.h"
#include "support/eventually.h"

namespace velto::actions {
namespace {

using platform::clipboard::FakeClipboard;
using platform::input::FakeInputSimulator;

struct DeliveryBench {
  std::shared_ptr<DictationApp> app = std::make_shared<DictationApp>();
  std::shared_ptr<testing::FakeUi> ui = std::make_shared<testing::FakeUi>();
  std::shared_ptr<shell::RecordingEmitter> events = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  FakeInputSimulator* keys = nullptr;
  dictation_guard::GuardServices services;
  // An alias into services: what the constructor sets through it is what b.services hands to the
  // delivery.
  clipboard::DeliveryContext& ctx = services.delivery;

  DeliveryBench() {
    settings::AppSettings s;
    s.paste_method = settings::PasteMethod::Direct;  // typed, so the keyboard double sees the text
    s.append_trailing_space = false;
    app->settings = [s] { return s; };
    app->ui = ui;
    app->events = events;
    app->audio = std::make_shared<testing::FakeAudio>(std::vector<float>{}, nullptr);
    // The same number job() uses by default, so a job's generation equals the app's current one.
    app->audio->operation_generation = 7;
    ctx.get_settings = app->settings;
    ctx.clipboard = clip;
    ctx.input = std::make_shared<platform::input::InputSimulatorState>();
    auto fake = std::make_unique<FakeInputSimulator>();
    // Taken before the move below gives the simulator away. The pointer stays good while ctx.input
    // keeps that simulator.
    keys = fake.get();
    ctx.input->simulator = std::move(fake);
    ctx.sleep = [](std::chrono::milliseconds) {};
  }
  PasteJob job(std::string text, uint64_t generation = 7, bool interrupted = false) {
    return {std::move(text), std::chrono::steady_clock::now(), generation, interrupted};
  }
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& e : keys->events)
      if (e.rfind("text ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }
};

TEST(MainThreadDelivery, RunsJobsInOrderAndDropsThemOnceTheAppIsGone) {
  DeliveryBench b;
  // An editable focus: each job is pasted, and nothing reaches the card.
  auto accessibility = std::make_shared<platform::focus::FakeAccessibilityFocus>();
  accessibility->set(platform::focus::FocusedElement{"text", true});
  b.services.focus = std::make_shared<focus::FocusServices>();
  b.services.focus->accessibility = accessibility;
  auto delivery = start_main_thread_delivery(b.app, b.services);
  for (const char* t : {"one ", "two ", "three"}) ASSERT_TRUE(delivery->run_on_main_thread(b.job(t)).ok());
  testing_support::eventually([&] { return b.typed().size() >= 3; }, testing_support::kPatience);
  EXPECT_EQ(b.typed(), (std::vector<std::string>{"one ", "two ", "three"}));

  std::weak_ptr<DictationApp> weak = b.app;
  b.app.reset();
  ASSERT_TRUE(weak.expired());
  // The send still succeeds because the thread is running. The job is dropped later, when the
  // thread fails to lock the weak app pointer.
  EXPECT_TRUE(delivery->run_on_main_thread(b.job("late")).ok());
  delivery.reset();  // joins the thread, so the late job has been handled
  EXPECT_EQ(b.typed().size(), 3u);
}

TEST(MainThreadDelivery, PastesAPlainTextAndAnswers) {
  DeliveryBench b;
  auto delivery = start_main_thread_delivery(b.app, b.services);
  std::promise<Status> answer;
  // The callback runs on the delivery thread. Waiting on the future keeps the captured promise
  // alive and orders the check of typed() after the paste.
  delivery->paste_text("last words", [&](Status s) { answer.set_value(std::move(s)); });
  EXPECT_TRUE(answer.get_future().get().ok());
  EXPECT_EQ(b.typed(), std::vector<std::string>{"last words"});
  // Outside a dictation nothing touches the overlay or the tray.
  EXPECT_TRUE(b.ui->calls().empty());
}

}  // namespace
}  // namespace velto::actions
