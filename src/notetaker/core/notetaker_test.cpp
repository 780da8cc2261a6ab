#include "notetaker/core/notetaker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"
#include "platform/audio/speech_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::audio::testing::read_wav;
using testing::NotetakerRig;

// The rig's wall clock reads 2026-03-05 14:07:09 UTC with 123456 ns: bits 8..23 give 0x01e2.
constexpr const char* kId = "20260305-140709-01e2";
constexpr const char* kTitle = "Meeting Mar 5, 14:07";

class NotetakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // name + " " + compact payload text, in order.
  static std::vector<std::string> lines(const shell::RecordingEmitter& events, size_t from = 0) {
    std::vector<std::string> out;
    auto all = events.events();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].name + " " + all[i].text);
    return out;
  }

  static std::string row(Notetaker& n, const std::string& id, const std::string& columns) {
    return n.store().locked([&](sqlite3* db) -> std::string {
      auto stmt = notes::Statement::prepare(db, "SELECT " + columns + " FROM meetings WHERE id = ?1");
      if (!stmt) return stmt.error();
      (void)stmt->bind_text(1, id);
      auto r = stmt->step();
      if (!r || !*r) return "(none)";
      std::string out;
      for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i)
        out += (i ? "|" : "") + (stmt->is_null(i) ? std::string("NULL") : stmt->column_text(i));
      return out;
    });
  }

  static int count_rows(Notetaker& n) {
    return n.store().locked([](sqlite3* db) {
      auto stmt = notes::Statement::prepare(db, "SELECT COUNT(*) FROM meetings");
      (void)stmt->step();
      return static_cast<int>(stmt->column_int(0));
    });
  }

  std::optional<std::string> saved_tz_;
};

std::string status_text(const std::string& state_fields, const std::string& processing = "[]",
                        const std::string& paused = "false") {
  return "notetaker-status " + state_fields + ",\"processing\":" + processing +
         ",\"auto_stop_at_ms\":null,\"paused\":" + paused + "}";
}

const std::string kRecording = std::string(R"({"state":"recording","meeting_id":")") + kId + R"(","title":")" + kTitle + "\"";

// Nothing starts without consent; the event says which start was asked for, so the consent
// dialog it opens can make that start once the user agrees.
TEST_F(NotetakerTest, WithoutConsentNothingStartsAndTheEventCarriesTheStartAskedFor) {
  calendar::CalendarEvent review;
  review.id = "review-1";
  review.title = "Design review";
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::optional<calendar::CalendarEvent> event;
    bool join;
    std::string event_line;
  } cases[] = {
      {"the tray's start", std::nullopt, std::nullopt, false,
       R"(notetaker-consent-required {"kind":"start","title":null})"},
      {"a titled start", "Standup", std::nullopt, false,
       R"(notetaker-consent-required {"kind":"start","title":"Standup"})"},
      {"a calendar meeting joined", std::nullopt, review, true,
       R"(notetaker-consent-required {"kind":"join","eventId":"review-1","join":true})"},
      {"a calendar meeting", std::nullopt, review, false,
       R"(notetaker-consent-required {"kind":"join","eventId":"review-1","join":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotetakerRig rig;
    auto n = rig.open(/*consent=*/false);
    ASSERT_TRUE(n);
    auto started = n->start_notetaker(c.title, c.event, c.join);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "consent_required");
    EXPECT_EQ(lines(*rig.events), std::vector<std::string>{c.event_line});
    EXPECT_EQ(rig.windows->calls(), std::vector<std::string>{"focus main"});
    EXPECT_TRUE(fs::is_empty(n->recordings_dir()));
    EXPECT_EQ(count_rows(*n), 0);
    EXPECT_EQ(rig.host->running_streams(), 0);
  }
}

TEST_F(NotetakerTest, StartPauseResumeStopWithTheirEventsAndWindows) {
  NotetakerRig rig;
  rig.music->set_playing("Spotify", true);
  rig.music->set_playing("Music", false);
  rig.work->hold();  // the meeting stays in the processing list until the end of the test
  testing_support::LogCapture log;
  auto n = rig.open();
  ASSERT_TRUE(n);

  auto started = n->start_recording(std::nullopt, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value(), kId);
  EXPECT_EQ(lines(*rig.events),
            (std::vector<std::string>{
                std::string("notetaker-panel {\"meeting_id\":\"") + kId + "\",\"title\":\"" + kTitle +
                    "\",\"phase\":\"recording\",\"progress\":0.0,\"summary\":\"needs_key\",\"error\":null}",
                status_text(kRecording + R"(,"elapsed_ms":0,"mic_level":0.0,"system_level":0.0)"),
                "notetaker-meetings-changed null",
            }));
  EXPECT_EQ(rig.windows->calls(),
            (std::vector<std::string>{"hide popup", "show widget right 0.5 26x76", "show panel", "refresh tray"}));
  EXPECT_EQ(rig.music->calls(), (std::vector<std::string>{"pause Spotify", "pause Music"}));
  EXPECT_TRUE(log.contains("Notetaker: paused Spotify"));
  EXPECT_FALSE(log.contains("Notetaker: paused Music"));
  // The title is the user's: out of the log unless debug mode is on.
  EXPECT_TRUE(log.contains(std::string("Notetaker started: ") + kId + " ([REDACTED])"));
  EXPECT_FALSE(log.contains(kTitle));
  EXPECT_EQ(row(*n, kId, "title, started_at, status, calendar_event_id, join_url, attendees, source"),
            std::string(kTitle) + "|1772719629000|recording|NULL|NULL|[]|velto");
  {
    std::lock_guard lock(rig.perf.mu);
    ASSERT_TRUE(rig.perf.current);
    EXPECT_EQ(rig.perf.current->meeting_id, kId);
  }

  // A second start changes nothing and answers the same meeting.
  const size_t before_second = rig.events->events().size();
  auto again = n->start_recording("Another", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), kId);
  EXPECT_EQ(rig.events->events().size(), before_second);

  // Paused for 3 s: the time does not count; a second pause does nothing.
  rig.clock->advance(1s);
  rig.windows->clear();
  size_t mark = rig.events->events().size();
  ASSERT_TRUE(n->pause());
  EXPECT_FALSE(n->pause());
  rig.clock->advance(3s);
  EXPECT_EQ(lines(*rig.events, mark),
            (std::vector<std::string>{status_text(kRecording + R"(,"elapsed_ms":1000,"mic_level":0.0,"system_level":0.0)",
                                                  "[]", "true"),
                                      "notetaker-meetings-changed null"}));
  EXPECT_EQ(n->status().elapsed_ms, 1000);
  mark = rig.events->events().size();
  rig.wall_ns += 4'000'000'000;
  ASSERT_TRUE(n->resume());
  EXPECT_FALSE(n->resume());
  EXPECT_EQ(lines(*rig.events, mark).size(), 2u);
  EXPECT_EQ(n->recording()->kept_at_ms, 1772719633000);
  rig.clock->advance(1s);
  EXPECT_EQ(n->status().elapsed_ms, 2000);

  rig.windows->clear();
  mark = rig.events->events().size();
  auto stopped = n->stop_recording();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped.value(), kId);
  const std::string processing =
      std::string("[{\"meeting_id\":\"") + kId + "\",\"title\":\"" + kTitle + "\",\"progress\":0.0}]";
  const std::string idle = R"({"state":"idle","meeting_id":null,"title":null,"elapsed_ms":0,"mic_level":0.0,"system_level":0.0)";
  EXPECT_EQ(lines(*rig.events, mark),
            (std::vector<std::string>{
                std::string("notetaker-panel {\"meeting_id\":\"") + kId + "\",\"title\":\"" + kTitle +
                    "\",\"phase\":\"saving\",\"progress\":0.0,\"summary\":\"needs_key\",\"error\":null}",
                std::string("notetaker-panel {\"meeting_id\":\"") + kId + "\",\"title\":\"" + kTitle +
                    "\",\"phase\":\"transcribing\",\"progress\":0.0,\"summary\":\"needs_key\",\"error\":null}",
                status_text(idle, processing),
                "notetaker-meetings-changed null",
                status_text(idle, processing),
                "notetaker-meetings-changed null",
            }));
  EXPECT_EQ(rig.windows->calls(), (std::vector<std::string>{"hide widget", "refresh tray", "refresh tray"}));
  EXPECT_EQ(rig.music->calls(), (std::vector<std::string>{"pause Spotify", "pause Music", "resume Spotify"}));
  ASSERT_TRUE(rig.work->wait_processed(1));
  auto processed = rig.work->processed().at(0);
  EXPECT_EQ(processed.meeting_id, kId);
  EXPECT_EQ(processed.title, kTitle);
  EXPECT_TRUE(processed.system_audio);
  EXPECT_TRUE(processed.live);
  EXPECT_EQ(row(*n, kId, "status, error, duration_ms, notice"), "processing|NULL|2000|NULL");
  // Both tracks are two seconds of recording time long: the pause is not in them.
  EXPECT_EQ(read_wav(n->meeting_dir(kId).value() / "me.wav").samples.size(), 2u * 48000);
  EXPECT_EQ(read_wav(n->meeting_dir(kId).value() / "them.wav").samples.size(), 2u * 44100);
  {
    std::lock_guard lock(rig.perf.mu);
    EXPECT_FALSE(rig.perf.current);
    ASSERT_EQ(rig.perf.finished.count(kId), 1u);
    EXPECT_EQ(rig.perf.finished.at(kId).duration_ms, 2000u);
  }

  rig.work->release();
  mark = rig.events->events().size();
  auto twice = n->stop_recording();
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Nothing is being recorded");
  EXPECT_EQ(rig.events->events().size(), mark);
}

TEST_F(NotetakerTest, TitleAndCalendarEventOfAStart) {
  calendar::CalendarEvent standup{"uid-1_2026-03-05T14:00:00Z", "Standup", 1772719200000, 1772721000000, false,
                                  "https://meet.google.com/abc-defg-hij", {"Ann", "Bob"}, false};
  calendar::CalendarEvent untitled = standup;
  untitled.title = "";
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::optional<calendar::CalendarEvent> event;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"only spaces is no title", "   ", std::nullopt, kTitle},
      {"a title keeps its spaces", "  Retro  ", std::nullopt, "  Retro  "},
      {"the event's title", std::nullopt, standup, "Standup"},
      {"an event without a title gives an empty one", " ", untitled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotetakerRig rig;
    auto n = rig.open();
    auto started = n->start_recording(c.title, c.event);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(row(*n, kId, "title"), c.stored);
    EXPECT_EQ(n->status().title, c.stored);
    if (c.event) {
      EXPECT_EQ(row(*n, kId, "calendar_event_id, join_url, attendees"),
                "uid-1_2026-03-05T14:00:00Z|https://meet.google.com/abc-defg-hij|[\"Ann\",\"Bob\"]");
      EXPECT_TRUE(n->was_auto_started(c.event->id));
      EXPECT_TRUE(n->was_reminded(c.event->id));
      auto detail = notes::load_meeting_detail(n->store(), kId);
      ASSERT_TRUE(detail.ok() && detail.value());
      EXPECT_EQ(detail.value()->attendees, (std::vector<std::string>{"Ann", "Bob"}));
      EXPECT_EQ(n->recording()->event_end_ms, 1772721000000);
      EXPECT_TRUE(n->recording()->calendar_linked);
    }
  }
}

TEST_F(NotetakerTest, FailedStartsLeaveNoMeeting) {
  {
    SCOPED_TRACE("no microphone");
    NotetakerRig rig;
    rig.host->set_default_input(std::nullopt);
    auto n = rig.open();
    auto started = n->start_recording(std::nullopt, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No microphone found");
    EXPECT_EQ(count_rows(*n), 0);
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_EQ(n->status().state, RecorderState::Idle);
  }
  {
    SCOPED_TRACE("a microphone that never opens: the wait ends after 10 s of clock time");
    NotetakerRig rig;
    rig.host->hold_builds(rig.mic, true);
    auto n = rig.open();
    auto start = std::async(std::launch::async, [&] { return n->start_recording(std::nullopt, std::nullopt); });
    for (int i = 0; i < 2000 && !(rig.host->build_waiting(rig.mic) && rig.clock->sleepers() > 0); ++i)
      std::this_thread::sleep_for(2ms);
    rig.clock->advance(9999ms);
    EXPECT_EQ(start.wait_for(50ms), std::future_status::timeout) << "still waiting before 10 s";
    rig.clock->advance(1ms);
    auto started = start.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Timed out opening the microphone");
    EXPECT_EQ(count_rows(*n), 0);
    EXPECT_EQ(n->status().state, RecorderState::Idle);
    // The device wakes up later: the abandoned capture leaves no audio behind.
    rig.host->hold_builds(rig.mic, false);
    rig.service.reset();
    EXPECT_FALSE(fs::exists(n->meeting_dir(kId).value() / "me.wav"));
  }
  {
    SCOPED_TRACE("the row cannot be inserted: the audio so far stays");
    NotetakerRig rig;
    auto n = rig.open();
    ASSERT_TRUE(n->store()
                    .locked([](sqlite3* db) {
                      return notes::exec_batch(db, std::string("INSERT INTO meetings (id, title, started_at, status) "
                                                               "VALUES ('") + kId + "', 'Earlier', 5, 'ready')");
                    })
                    .ok());
    auto started = n->start_recording(std::nullopt, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find("UNIQUE constraint failed"), std::string::npos) << started.error();
    EXPECT_EQ(row(*n, kId, "title, status"), "Earlier|ready");
    EXPECT_EQ(n->status().state, RecorderState::Idle);
    rig.service.reset();
    EXPECT_TRUE(fs::exists(n->meeting_dir(kId).value() / "me.wav"));
  }
}

TEST_F(NotetakerTest, ACaptureThatCannotFinishItsFilesFailsTheMeeting) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n->start_recording(std::nullopt, std::nullopt).ok());
  // Ten seconds of silence to pad at the stop, on a disk that takes no more than 1 MB per file.
  rig.clock->advance(10s);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  const size_t mark = rig.events->events().size();
  auto stopped = n->stop_recording();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  ASSERT_TRUE(stopped.ok()) << "the stop itself succeeds";
  const std::string status_error = row(*n, kId, "status, error");
  EXPECT_EQ(status_error.substr(0, 7), "failed|");
  const std::string error = status_error.substr(7);
  EXPECT_FALSE(error.empty());
  auto events = lines(*rig.events, mark);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], std::string("notetaker-panel {\"meeting_id\":\"") + kId + "\",\"title\":\"" + kTitle +
                           "\",\"phase\":\"failed\",\"progress\":0.0,\"summary\":\"needs_key\",\"error\":\"" + error +
                           "\"}");
  EXPECT_EQ(events[3], "notetaker-meetings-changed null");
  EXPECT_TRUE(rig.work->processed().empty()) << "no hand-off to processing";
  EXPECT_TRUE(n->status().processing.empty());
}

TEST_F(NotetakerTest, AStartDuringADictationWaitsForIt) {
  struct Case {
    const char* what;
    bool dictation_ends;
    bool warned;
  };
  for (const Case& c : {Case{"the dictation ends", true, false}, Case{"the dictation goes on past 10 s", false, true}}) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture log;
    NotetakerRig rig;
    std::atomic<bool> dictating{true};
    std::vector<std::string> finished;
    std::mutex finished_mu;
    auto deps = rig.deps();
    deps.dictation = std::make_shared<PollingDictationGate>(
        [&]() -> std::optional<bool> { return dictating.load(); },
        [&](const std::string& reason) {
          std::lock_guard lock(finished_mu);
          finished.push_back(reason);
        });
    NotetakerSettings s;
    s.consent_acknowledged = true;
    testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(s));
    auto created = Notetaker::create(deps);
    ASSERT_TRUE(created.ok());
    rig.service = std::make_unique<NotetakerService>(created.value());
    auto n = created.value();

    auto started = n->start_notetaker(std::nullopt, std::nullopt);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value(), "") << "answered at once";
    {
      std::lock_guard lock(finished_mu);
      EXPECT_EQ(finished, std::vector<std::string>{"notetaker starting"});
    }
    // The wait polls every 50 ms of clock time: 20 polls while the dictation goes on, then either
    // the dictation ends or the limit of 200 polls (10 s) is reached.
    auto poll = [&] {
      for (int i = 0; i < 20000 && rig.clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
      rig.clock->advance(50ms);
    };
    for (int i = 0; i < 20; ++i) poll();
    EXPECT_EQ(n->status().state, RecorderState::Idle) << "still waiting for the dictation";
    if (c.dictation_ends) {
      dictating = false;
      poll();
    } else {
      for (int i = 20; i < 200; ++i) poll();
    }
    // The start itself waits on the clock for the capture only until the microphone opens.
    for (int i = 0; i < 20000 && n->status().state == RecorderState::Idle; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(n->status().state, RecorderState::Recording);
    EXPECT_EQ(log.contains("The dictation is still recording after 10s"), c.warned);
  }
}

TEST_F(NotetakerTest, KeepRecordingEndsACountdown) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n->start_recording(std::nullopt, std::nullopt).ok());
  n->set_auto_stop_at_ms(1772719700000);
  n->widget_expanded = true;
  EXPECT_EQ(n->status().auto_stop_at_ms, 1772719700000);
  rig.wall_ns += 7'000'000'000;
  const size_t mark = rig.events->events().size();
  n->keep_recording();
  EXPECT_FALSE(n->auto_stop_at_ms());
  EXPECT_FALSE(n->widget_expanded);
  EXPECT_EQ(n->recording()->kept_at_ms, 1772719636000);
  auto events = lines(*rig.events, mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].substr(0, 17), "notetaker-status ");
  // A pause also ends the countdown.
  n->set_auto_stop_at_ms(1772719800000);
  ASSERT_TRUE(n->pause());
  EXPECT_FALSE(n->auto_stop_at_ms());
}

TEST_F(NotetakerTest, StopMarksTheCalendarMeetingsGoingOnNow) {
  NotetakerRig rig;
  auto n = rig.open();
  const int64_t now = 1772719629000;
  auto event = [](std::string id, int64_t start, int64_t end) {
    return calendar::CalendarEvent{std::move(id), "t", start, end, false, std::nullopt, {}, false};
  };
  n->set_calendar_events({event("running", now - 60'000, now + 60'000), event("in-4-min", now + 240'000, now + 900'000),
                          event("in-6-min", now + 360'000, now + 900'000), event("ended", now - 120'000, now)},
                         std::nullopt);
  EXPECT_EQ(n->upcoming_events().size(), 3u) << "an event ending now is not upcoming";
  ASSERT_TRUE(n->start_recording(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(n->stop_recording().ok());
  for (const auto& [id, marked] : std::vector<std::pair<std::string, bool>>{
           {"running", true}, {"in-4-min", true}, {"in-6-min", false}, {"ended", false}}) {
    EXPECT_EQ(n->was_auto_started(id), marked) << id;
    EXPECT_EQ(n->was_reminded(id), marked) << id;
  }
}

TEST_F(NotetakerTest, IdleStatusStillListsTheMeetingsBeingProcessed) {
  NotetakerRig rig;
  rig.work->hold();
  auto n = rig.open();
  ASSERT_TRUE(n->start_recording(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(n->stop_recording().ok());
  ASSERT_TRUE(rig.work->wait_processed(1));
  NotetakerStatus s = n->status();
  EXPECT_EQ(s.state, RecorderState::Idle);
  ASSERT_EQ(s.processing.size(), 1u);
  EXPECT_EQ(s.processing[0], (ProcessingInfo{kId, kTitle, 0.0f}));
  n->set_processing_progress(kId, 0.5f);
  EXPECT_EQ(n->status().processing.at(0).progress, 0.5f);
  rig.work->release();
  testing_support::eventually([&] { return n->status().processing.empty(); }, testing_support::kPatience);
  EXPECT_TRUE(n->status().processing.empty()) << "the entry leaves the list when processing ends";
}

TEST_F(NotetakerTest, OpenMainAtAMeeting) {
  NotetakerRig rig;
  auto n = rig.open();
  n->open_main_at_meeting(std::string("m-1"));
  n->open_main_at_meeting(std::nullopt);
  EXPECT_EQ(lines(*rig.events), (std::vector<std::string>{"notetaker-open \"m-1\"", "notetaker-open null"}));
  EXPECT_EQ(rig.windows->calls(), (std::vector<std::string>{"focus main", "focus main"}));
}

}  // namespace
}  // namespace velto::notetaker
