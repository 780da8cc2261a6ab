#include "actions/main_thread_delivery.h"

#include <gtest/gtest.h>

#include <future>

#include "actions/testing/fake_services.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_input_simulator.h"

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
  clipboard::DeliveryContext ctx;

  DeliveryBench() {
    settings::AppSettings s;
    s.paste_method = settings::PasteMethod::Direct;  // typed, so the keyboard double sees the text
    s.append_trailing_space = false;
    app->settings = [s] { return s; };
    app->ui = ui;
    app->events = events;
    app->audio = std::make_shared<testing::FakeAudio>(std::vector<float>{}, nullptr);
    app->audio->operation_generation = 7;
    ctx.get_settings = app->settings;
    ctx.clipboard = clip;
    ctx.input = std::make_shared<platform::input::InputSimulatorState>();
    auto fake = std::make_unique<FakeInputSimulator>();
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

TEST(PasteOrCopyGuarded, OutcomeFollowsGenerationAndInterruption) {
  struct Case {
    const char* name;
    uint64_t generation;
    bool interrupted;
    std::vector<std::string> typed;
    std::optional<std::string> clipboard;
    std::vector<std::string> ui;
  };
  const std::vector<std::string> idle = {"hide-overlay", "tray:0"};
  const Case cases[] = {
      {"current dictation is pasted", 7, false, {"hello"}, std::nullopt, idle},
      {"cancelled dictation is dropped", 6, false, {}, std::nullopt, idle},
      {"cancelled interrupted dictation is dropped", 6, true, {}, std::nullopt, idle},
      // Where the user went meanwhile is unknown: the text waits on the clipboard and the card.
      {"interrupted dictation waits on the clipboard and the card", 7, true, {}, "hello",
       {"card:hello", "hide-overlay", "tray:0"}},
  };
  for (const auto& c : cases) {
    DeliveryBench b;
    paste_or_copy_guarded(*b.app, b.ctx, b.job("hello", c.generation, c.interrupted));
    EXPECT_EQ(b.typed(), c.typed) << c.name;
    auto text = b.clip->read_text();
    EXPECT_EQ(text.ok() ? std::optional<std::string>(text.value()) : std::nullopt, c.clipboard) << c.name;
    // Every outcome leaves the overlay hidden and the tray idle.
    EXPECT_EQ(b.ui->calls(), c.ui) << c.name;
    EXPECT_TRUE(b.events->events().empty()) << c.name;
  }
}

TEST(PasteOrCopyGuarded, FailedPasteIsAnnounced) {
  DeliveryBench b;
  b.keys->fail_at = 0;
  paste_or_copy_guarded(*b.app, b.ctx, b.job("hello"));
  auto payloads = b.events->payloads("paste-error");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_TRUE(payloads[0].is_null());
  EXPECT_EQ(b.ui->calls().back(), "tray:0");
}

TEST(MainThreadDelivery, RunsJobsInOrderAndDropsThemOnceTheAppIsGone) {
  DeliveryBench b;
  auto delivery = start_main_thread_delivery(b.app, b.ctx);
  for (const char* t : {"one ", "two ", "three"}) ASSERT_TRUE(delivery->run_on_main_thread(b.job(t)).ok());
  for (int i = 0; i < 500 && b.typed().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(b.typed(), (std::vector<std::string>{"one ", "two ", "three"}));

  std::weak_ptr<DictationApp> weak = b.app;
  b.app.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_TRUE(delivery->run_on_main_thread(b.job("late")).ok());
  delivery.reset();  // joins the thread, so the late job has been handled
  EXPECT_EQ(b.typed().size(), 3u);
}

TEST(MainThreadDelivery, PastesAPlainTextAndAnswers) {
  DeliveryBench b;
  auto delivery = start_main_thread_delivery(b.app, b.ctx);
  std::promise<Status> answer;
  delivery->paste_text("last words", [&](Status s) { answer.set_value(std::move(s)); });
  EXPECT_TRUE(answer.get_future().get().ok());
  EXPECT_EQ(b.typed(), std::vector<std::string>{"last words"});
  // Outside a dictation nothing touches the overlay or the tray.
  EXPECT_TRUE(b.ui->calls().empty());
}

}  // namespace
}  // namespace velto::actions
