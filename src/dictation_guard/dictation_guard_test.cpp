/*
 * Drives the guard and its waits against fakes for the interface, audio, clipboard, keyboard,
 * focus and clock, then checks the recorded calls and log lines. One bench sets up a delivery with
 * a chosen focus, application and job generation; the other starts a recording and hands back the
 * context that its readiness wait needs. The frontmost record is process-wide and outlives a
 * bench, so tests that depend on it set it themselves. Real threads appear where a wait must be
 * observed while it blocks; elsewhere the signal is sent or dropped before the wait is called.
 */
#include "dictation_guard/dictation_guard.h"

#include <gtest/gtest.h>

#include "actions/testing/fake_services.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/focus/fake_focus.h"
#include "platform/input/fake_input_simulator.h"
#include "support/log_capture.h"

namespace velto::dictation_guard {
namespace {

using platform::focus::ActiveApplication;
using platform::focus::FocusedElement;

// The focus a test asks for; focus_on turns it into an accessibility element, so the real verdict
// code runs instead of being bypassed.
enum class Verdict { Editable, NotEditable, Unknown };
// Where the user is at delivery, against where the dictation began ("Alpha").
enum class Place { Same, Other, NowUnknown, RecordedUnknown };

const char* name(Verdict v) {
  return v == Verdict::Editable ? "editable" : v == Verdict::NotEditable ? "not editable" : "unknown";
}
const char* name(Place p) {
  switch (p) {
    case Place::Same:
      return "same app";
    case Place::Other:
      return "other app";
    case Place::NowUnknown:
      return "app now unknown";
    case Place::RecordedUnknown:
      return "app at start unknown";
  }
  // Reached only by a value outside the enumerators; it keeps every path returning a string.
  return "";
}

// A complete delivery setup in which a direct paste shows up as typed keys and a copy shows up on
// the clipboard, so the two cannot be confused.
struct GuardBench {
  std::shared_ptr<actions::DictationApp> app = std::make_shared<actions::DictationApp>();
  std::shared_ptr<actions::testing::FakeUi> ui = std::make_shared<actions::testing::FakeUi>();
  std::shared_ptr<shell::RecordingEmitter> events = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<platform::clipboard::FakeClipboard> clip = std::make_shared<platform::clipboard::FakeClipboard>();
  std::shared_ptr<platform::focus::FakeActiveWindow> window = std::make_shared<platform::focus::FakeActiveWindow>();
  std::shared_ptr<platform::focus::FakeAccessibilityFocus> element =
      std::make_shared<platform::focus::FakeAccessibilityFocus>();
  // Not owned: it points into the simulator held by services.delivery.input and is valid for as
  // long as that simulator stays there.
  platform::input::FakeInputSimulator* keys = nullptr;
  GuardServices services;

  GuardBench() {
    settings::AppSettings s;
    s.paste_method = settings::PasteMethod::Direct;  // typed: the clipboard stays out of a paste
    s.append_trailing_space = false;
    app->settings = [s] { return s; };
    app->ui = ui;
    app->events = events;
    app->audio = std::make_shared<actions::testing::FakeAudio>(std::vector<float>{}, nullptr);
    // The generation that counts as current. Jobs made with 7 are delivered and those made with 6
    // are stale.
    app->audio->operation_generation = 7;
    services.delivery.get_settings = app->settings;
    services.delivery.clipboard = clip;
    services.delivery.input = std::make_shared<platform::input::InputSimulatorState>();
    auto fake = std::make_unique<platform::input::FakeInputSimulator>();
    // The raw pointer has to be taken before the move below, which leaves the unique_ptr empty.
    keys = fake.get();
    services.delivery.input->simulator = std::move(fake);
    // Pauses in the paste path return at once, so the many table runs take no real waiting time.
    services.delivery.sleep = [](std::chrono::milliseconds) {};
    services.focus = std::make_shared<focus::FocusServices>();
    services.focus->window = window;
    services.focus->accessibility = element;
  }
  // The role and the editable flag agree in the first two cases; the last sets no element at all,
  // which the guard reads as Unknown.
  void focus_on(Verdict v) {
    if (v == Verdict::Editable) element->set(FocusedElement{"entry", true});
    if (v == Verdict::NotEditable) element->set(FocusedElement{"push button", false});
    if (v == Verdict::Unknown) element->set(std::nullopt);
  }
  void place(Place p) {
    // Overwrites whatever an earlier test or row left in the process-wide record, including with
    // none.
    record_frontmost_bundle(p == Place::RecordedUnknown ? std::nullopt : std::optional<std::string>("Alpha"));
    if (p == Place::Same) window->set(ActiveApplication{"Alpha", 41});
    // With nothing recorded, "Beta" in front must not count as a move, although it differs from
    // the usual starting application.
    if (p == Place::Other || p == Place::RecordedUnknown) window->set(ActiveApplication{"Beta", 42});
    if (p == Place::NowUnknown) window->set(std::nullopt);
  }
  actions::PasteJob job(uint64_t generation, bool interrupted) {
    return {"hello", std::chrono::steady_clock::now(), generation, interrupted};
  }
  // Keeps the text events and drops other key events: "text hello" has a five-character prefix,
  // leaving "hello".
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& e : keys->events)
      if (e.rfind("text ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }
  // A failed read becomes none, which is what the tests expect when nothing was written to the
  // clipboard.
  std::optional<std::string> clipboard() {
    auto t = clip->read_text();
    return t.ok() ? std::optional<std::string>(*t) : std::nullopt;
  }
};

// Declared again because the guard's own enum sits in an unnamed namespace of another source.
// Nothing is added for stale jobs.
enum class Outcome { Paste, CardOnly, CardThenPaste, Copy, Nothing };

// Four places give five rows each, plus four for an interrupted dictation on an editable focus: 24
// rows, each run fresh and stale, so 48 deliveries.
TEST(PasteOrCopyGuarded, OutcomeTable) {
  struct Row {
    bool interrupted;
    Verdict verdict;
    Place place;
    Outcome outcome;
  };
  std::vector<Row> rows;
  for (Place p : {Place::Same, Place::Other, Place::NowUnknown, Place::RecordedUnknown}) {
    // A normal dictation follows the focus alone, wherever the user went.
    rows.push_back({false, Verdict::Editable, p, Outcome::Paste});
    rows.push_back({false, Verdict::NotEditable, p, Outcome::CardOnly});
    rows.push_back({false, Verdict::Unknown, p, Outcome::CardThenPaste});
    // One the system finished early is pasted only into a text place of the same application,
    // and never on an unknown focus.
    rows.push_back({true, Verdict::NotEditable, p, Outcome::Copy});
    rows.push_back({true, Verdict::Unknown, p, Outcome::Copy});
  }
  rows.push_back({true, Verdict::Editable, Place::Same, Outcome::Paste});
  // The one row of these four with two known and different applications, and so the one that
  // copies.
  rows.push_back({true, Verdict::Editable, Place::Other, Outcome::Copy});
  rows.push_back({true, Verdict::Editable, Place::NowUnknown, Outcome::Paste});
  rows.push_back({true, Verdict::Editable, Place::RecordedUnknown, Outcome::Paste});

  for (bool stale : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.interrupted ? "interrupted, " : "normal, ") + name(r.verdict) + ", " + name(r.place) +
                   (stale ? ", stale" : ""));
      testing_support::LogCapture log;
      // A new bench per row keeps typed text, clipboard content and recorded calls from leaking
      // into the next row.
      GuardBench b;
      b.focus_on(r.verdict);
      b.place(r.place);
      paste_or_copy_guarded(*b.app, b.services, b.job(stale ? 6 : 7, r.interrupted));

      // Staleness overrides the row: no verdict or place may let an outdated job deliver its text.
      const Outcome want = stale ? Outcome::Nothing : r.outcome;
      const bool pasted = want == Outcome::Paste || want == Outcome::CardThenPaste;
      const bool card = want == Outcome::CardOnly || want == Outcome::CardThenPaste || want == Outcome::Copy;
      EXPECT_EQ(b.typed(), pasted ? std::vector<std::string>{"hello"} : std::vector<std::string>{});
      // Also proves that a direct paste leaves the clipboard alone, since Paste and CardThenPaste
      // both expect none.
      EXPECT_EQ(b.clipboard(), want == Outcome::Copy ? std::optional<std::string>("hello") : std::nullopt);
      std::vector<std::string> ui;
      // The card says what became of the text.
      if (card)
        ui.push_back(want == Outcome::CardThenPaste ? "card:hello (pasted)"
                     : want == Outcome::Copy        ? "card:hello (copied)"
                                                    : "card:hello");
      ui.push_back("hide-overlay");
      ui.push_back("tray:0");
      // Compares the full sequence, so order counts: the card comes before the overlay is hidden,
      // and the tray turns idle last. A stale job yields just the final two calls.
      EXPECT_EQ(b.ui->calls(), ui);
      EXPECT_EQ(log.contains("Interrupted dictation copied, not pasted"), want == Outcome::Copy);
      // A paste-error event here would mean that a paste failed or was reported without cause.
      EXPECT_TRUE(b.events->events().empty());
    }
  }
}

// Checks that the process id of the active window, not just its name, reaches the accessibility
// lookup.
TEST(PasteOrCopyGuarded, TheFocusIsLookedForInTheActiveWindowsProcess) {
  GuardBench b;
  b.focus_on(Verdict::Editable);
  b.window->set(ActiveApplication{"Alpha", 4242});
  paste_or_copy_guarded(*b.app, b.services, b.job(7, false));
  EXPECT_EQ(b.element->pids(), (std::vector<std::optional<int32_t>>{4242}));
  b.window->set(std::nullopt);
  paste_or_copy_guarded(*b.app, b.services, b.job(7, false));
  // Without an active window the lookup still happens, but with no process id to narrow it.
  EXPECT_EQ(b.element->pids().back(), std::nullopt);
}

// Covers the fallback for a card that never appears. The fallback belongs to the CardOnly outcome,
// so the two verdicts that paste must leave the clipboard empty.
TEST(PasteOrCopyGuarded, WithoutACardWindowATextMeantOnlyForTheCardWaitsOnTheClipboard) {
  struct Case {
    Verdict verdict;
    std::optional<std::string> clipboard;
    std::vector<std::string> typed;
  };
  const Case cases[] = {
      {Verdict::NotEditable, "hello", {}},
      // Pasted anyway: the clipboard is the user's own.
      {Verdict::Unknown, std::nullopt, {"hello"}},
      {Verdict::Editable, std::nullopt, {"hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.verdict));
    GuardBench b;
    // Makes the interface report that it has no card, even after the guard has asked for one to be
    // shown.
    b.ui->card = false;
    b.focus_on(c.verdict);
    b.place(Place::Same);
    paste_or_copy_guarded(*b.app, b.services, b.job(7, false));
    EXPECT_EQ(b.clipboard(), c.clipboard);
    EXPECT_EQ(b.typed(), c.typed);
  }
}

// Two separate failures, one in typing and one in copying; neither may stop the delivery from
// finishing its interface calls.
TEST(PasteOrCopyGuarded, FailuresAreLoggedAndTheTrayStillReturnsToIdle) {
  {
    testing_support::LogCapture log;
    GuardBench b;
    b.focus_on(Verdict::Editable);
    // Fails the keyboard at its first step, so the paste returns an error instead of typing the
    // text.
    b.keys->fail_at = 0;
    paste_or_copy_guarded(*b.app, b.services, b.job(7, false));
    auto payloads = b.events->payloads("paste-error");
    // An ASSERT, because the next line indexes the first payload and must not run on an empty
    // list.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_TRUE(payloads[0].is_null());
    EXPECT_TRUE(log.contains("Failed to paste transcription: "));
    EXPECT_EQ(b.ui->calls().back(), "tray:0");
  }
  {
    testing_support::LogCapture log;
    GuardBench b;
    b.focus_on(Verdict::NotEditable);
    b.clip->fail_writes = true;
    // Interrupted with a focus that takes no text leads to Copy, the outcome whose clipboard write
    // is set to fail here.
    paste_or_copy_guarded(*b.app, b.services, b.job(7, true));
    EXPECT_TRUE(log.contains("Failed to copy interrupted dictation: "));
    // The card still holds the text.
    EXPECT_EQ(b.ui->calls(), (std::vector<std::string>{"card:hello (copied)", "hide-overlay", "tray:0"}));
  }
}

// Pins how roles and the editable state combine. The state wins when it is set; otherwise the role
// decides, and a missing element is Unknown rather than NotEditable.
TEST(FocusVerdict, RolesAndStates) {
  struct Case {
    std::optional<FocusedElement> element;
    focus::FocusVerdict verdict;
  };
  using focus::FocusVerdict;
  const Case cases[] = {
      {FocusedElement{"entry", false}, FocusVerdict::Editable},
      {FocusedElement{"text", false}, FocusVerdict::Editable},
      {FocusedElement{"password text", false}, FocusVerdict::Editable},
      {FocusedElement{"push button", false}, FocusVerdict::NotEditable},
      // Any role whose state says editable takes text.
      {FocusedElement{"push button", true}, FocusVerdict::Editable},
      {FocusedElement{"combo box", true}, FocusVerdict::Editable},
      {FocusedElement{"combo box", false}, FocusVerdict::NotEditable},
      // Web content that is not itself editable cannot be judged.
      {FocusedElement{"document web", false}, FocusVerdict::Unknown},
      {FocusedElement{"document web", true}, FocusVerdict::Editable},
      {FocusedElement{"", false}, FocusVerdict::NotEditable},
      {std::nullopt, FocusVerdict::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus::verdict_for(c.element), c.verdict) << (c.element ? c.element->role : "none");
  }
  // Services with neither a window nor an accessibility source have to answer with Unknown and
  // none; the guard relies on this when it is given no focus services.
  focus::FocusServices nothing;
  EXPECT_EQ(focus::focused_element_verdict(nothing), FocusVerdict::Unknown);
  EXPECT_EQ(focus::frontmost_bundle_id(nothing), std::nullopt);
}

// A dictation started on FakeAudio: its readiness signal's sending end stays in the double.
struct ReadyBench {
  std::shared_ptr<actions::testing::FakeAudio> audio =
      std::make_shared<actions::testing::FakeAudio>(std::vector<float>{}, nullptr);
  std::shared_ptr<actions::testing::FakeUi> ui = std::make_shared<actions::testing::FakeUi>();
  std::shared_ptr<platform::focus::FakeActiveWindow> window = std::make_shared<platform::focus::FakeActiveWindow>();
  // Must be set before start(), which copies it into the settings function; a later change would
  // not reach the running wait.
  settings::OverlayStyle overlay = settings::OverlayStyle::Minimal;

  // Recording begins first, so that the signal and the epoch placed in the context belong to this
  // very recording.
  ReadinessContext start() {
    EXPECT_TRUE(audio->begin_recording("transcribe", 0).ok());
    auto focus = std::make_shared<focus::FocusServices>();
    focus->window = window;
    auto style = overlay;
    return ReadinessContext{audio, ui, [style] {
                              settings::AppSettings s;
                              s.overlay_style = style;
                              return s;
                            },
                            focus, audio->take_readiness_signal(), audio->recording_epoch.load()};
  }
  // The value carries nothing; its arrival is what releases the waiting side.
  void samples() { audio->ready->send(audio::Unit{}); }
  std::pair<int, int> chime_and_mute() {
    // The wait may be updating these counters from another thread, so both are read under the
    // double's lock as one consistent pair.
    std::lock_guard lock(audio->mu);
    return {audio->start_chimes, audio->mutes};
  }
};

// Each row changes one condition from the plain case and expects both the effects and the log line
// of that exit. With the overlay off, the chime and muting still happen; only the ready event is
// left out.
TEST(WaitForMicrophoneReady, CurrentDictationGetsReadyChimeAndMuting) {
  struct Case {
    const char* name;
    settings::OverlayStyle overlay;
    bool cancelled_first;
    bool samples;
    bool ready_event;
    std::pair<int, int> chime_and_mute;
    const char* line;
  };
  const Case cases[] = {
      {"samples arrive", settings::OverlayStyle::Minimal, false, true, true, {1, 1},
       "Microphone is receiving samples; recording is ready"},
      {"no overlay in use", settings::OverlayStyle::None, false, true, false, {1, 1},
       "Microphone is receiving samples; recording is ready"},
      {"cancelled before the samples", settings::OverlayStyle::Minimal, true, true, false, {0, 0},
       "Microphone became ready for an inactive recording"},
      {"recorder stops without samples", settings::OverlayStyle::Minimal, false, false, false, {0, 0},
       "Microphone readiness wait ended without receiving samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    ReadyBench b;
    b.overlay = c.overlay;
    auto ctx = b.start();
    // Moves the epoch past the one stored in the context, so the samples that follow belong to a
    // dictation that is no longer current.
    if (c.cancelled_first) b.audio->recording_epoch.fetch_add(1);
    if (c.samples) {
      b.samples();
    } else {
      // Dropping the sending end makes the receive finish without a value, as when a recorder
      // stops early.
      b.audio->ready.reset();
    }
    // Runs on the test's own thread, so the signal must already be sent or dropped here; otherwise
    // this call would block for good.
    wait_for_microphone_ready(std::move(ctx));
    const auto calls = b.ui->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recording-ready"), c.ready_event ? 1 : 0);
    EXPECT_EQ(b.chime_and_mute(), c.chime_and_mute);
    EXPECT_TRUE(log.contains(c.line));
  }
}

TEST(WaitForMicrophoneReady, RecordsTheFrontmostApplicationAtTheStartBeforeAnySample) {
  ReadyBench b;
  b.window->set(ActiveApplication{"Gedit", 10});
  // A value that cannot be mistaken for the expected one, so the polling below succeeds only once
  // the wait has written its own.
  record_frontmost_bundle("stale");
  auto ctx = b.start();
  // Needs its own thread because no sample has been sent yet and the wait stays blocked until one
  // is.
  std::thread t([ctx = std::move(ctx)]() mutable { wait_for_microphone_ready(std::move(ctx)); });
  // Recorded while the wait still blocks on the first samples.
  for (int i = 0; i < 2000 && recorded_frontmost_bundle() != std::optional<std::string>("Gedit"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The polling above gives up after 2000 tries of about a millisecond. This is an EXPECT so that
  // a failure still reaches the join; returning with a joinable thread would terminate the
  // process.
  EXPECT_EQ(recorded_frontmost_bundle(), std::optional<std::string>("Gedit"));
  // No chime or muting yet shows that the wait has recorded the application but has not passed the
  // receive.
  EXPECT_EQ(b.chime_and_mute(), (std::pair<int, int>{0, 0}));
  b.samples();
  t.join();
  EXPECT_EQ(b.chime_and_mute(), (std::pair<int, int>{1, 1}));

  // A start with no active window replaces the record with none.
  b.audio->finish_stop();
  // Clearing the window before the second start means the old "Gedit" has to be replaced, not
  // kept.
  b.window->set(std::nullopt);
  auto again = b.start();
  b.audio->ready.reset();
  wait_for_microphone_ready(std::move(again));
  EXPECT_EQ(recorded_frontmost_bundle(), std::nullopt);
}

// Starts four waits on one waiter: three that reach the chime and one that gets no sample. Later
// starts may join earlier finished threads, and leaving the block joins the rest.
TEST(ReadinessWaiter, RunsEachWaitOnItsOwnThreadAndJoinsThem) {
  auto app = std::make_shared<actions::DictationApp>();
  auto audio = std::make_shared<actions::testing::FakeAudio>(std::vector<float>{}, nullptr);
  app->audio = audio;
  app->ui = std::make_shared<actions::testing::FakeUi>();
  app->settings = [] { return settings::AppSettings{}; };
  auto chimes = [&] {
    std::lock_guard lock(audio->mu);
    return audio->start_chimes;
  };
  {
    // Empty focus services are enough, since these waits then simply record no frontmost
    // application.
    ReadinessWaiter waiter(std::make_shared<focus::FocusServices>());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(audio->begin_recording("transcribe", 0).ok());
      waiter.start(*app, audio->take_readiness_signal(), audio->recording_epoch.load());
      audio->ready->send(audio::Unit{});
      // Polls until the count leaves i, for up to 5000 tries. The recording must stay active until
      // then, or the wait would find it inactive and skip the chime.
      for (int n = 0; n < 5000 && chimes() == i; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(chimes(), i + 1);
      audio->finish_stop();
    }
    // A fourth dictation stops before any sample; its wait ends on its own.
    ASSERT_TRUE(audio->begin_recording("transcribe", 0).ok());
    // Uses the new recording's signal and epoch, so this wait is independent of the three before
    // it.
    waiter.start(*app, audio->take_readiness_signal(), audio->recording_epoch.load());
    audio->finish_stop();
  }  // joins every wait
  // Read after the waiter is gone, so no wait can still add to the count; the fourth contributed
  // nothing.
  EXPECT_EQ(chimes(), 3);
}

// Runs the meeting wait on a fake clock and measures when the meeting starts relative to the first
// poll, then checks a failing start.
TEST(WaitForDictationThenStartNotetaker, WaitsAtMostTenSeconds) {
  struct Case {
    const char* name;
    std::optional<bool> recording;                 // the flag while the wait runs
    std::optional<std::chrono::milliseconds> ends;  // when the dictation stops
    std::chrono::milliseconds started_after;
    bool warned;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"nothing records", false, std::nullopt, milliseconds(0), false},
      {"no audio manager", std::nullopt, std::nullopt, milliseconds(0), false},
      {"dictation ends after 1.2 s", true, milliseconds(1200), milliseconds(1200), false},
      {"dictation keeps recording", true, std::nullopt, milliseconds(10'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    // The wait's own sleeps move this clock, so the measured times are exact multiples of the 50
    // ms poll and the ten-second case finishes quickly.
    auto clock = std::make_shared<FakeClock>();
    const Clock::TimePoint began = clock->now();
    std::optional<Clock::TimePoint> started;
    MeetingWait wait;
    wait.clock = clock;
    wait.dictation_recording = [&]() -> std::optional<bool> {
      if (!c.recording) return std::nullopt;
      // For an end at 1200 ms the flag turns false on the poll after 24 sleeps of 50 ms, so the
      // meeting starts at exactly 1200 ms.
      if (c.ends && clock->now() - began >= *c.ends) return false;
      return *c.recording;
    };
    wait.start_meeting = [&]() -> Status {
      started = clock->now();
      return {};
    };
    wait_for_dictation_then_start_notetaker(wait);
    // Holds in every row, including the timeout: the meeting is delayed by a dictation but never
    // dropped. It also guards the dereference below.
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*started - began), c.started_after);
    // The endless dictation reaches the limit after 200 sleeps and warns; the one that ends at 1.2
    // s must leave no such line.
    EXPECT_EQ(log.contains("The dictation is still recording after 10s"), c.warned);
  }
  testing_support::LogCapture log;
  MeetingWait failing;
  failing.clock = std::make_shared<FakeClock>();
  failing.dictation_recording = [] { return std::optional<bool>(false); };
  // The wait returns nothing, so a failed start can be seen only through the log line checked
  // below.
  failing.start_meeting = [] { return Status(make_error("no microphone")); };
  wait_for_dictation_then_start_notetaker(failing);
  EXPECT_TRUE(log.contains("Notetaker: start after the dictation failed: no microphone"));
}

}  // namespace
}  // namespace velto::dictation_guard
