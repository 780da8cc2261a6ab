// The notetaker's start-up: settings, meetings an earlier run left unfinished, background threads.
#include <gtest/gtest.h>

#include <thread>

#include "notetaker/core/meeting_wav.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/sqlite_handle.h"
#include "platform/audio/speech_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::audio::testing::read_wav;
using testing::NotetakerRig;
using testing_support::read_file;
using testing_support::write_file;

// A track as a killed capture leaves it: samples on disk, the header never completed.
void write_killed_wav(const fs::path& path, size_t samples) {
  fs::create_directories(path.parent_path());
  const fs::path writing = path.parent_path() / ("writing-" + path.filename().string());
  auto file = WavTrackFile::create(writing, 16000);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file.value()->append(std::vector<float>(samples, 0.25f)).ok());
  fs::copy_file(writing, path, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(file.value()->finalize().ok());
  fs::remove(writing);
}

void insert(Notetaker& n, const std::string& id, const std::string& title, const std::string& status,
            int64_t duration_ms = 0) {
  Status s = n.store().locked([&](sqlite3* db) {
    auto stmt = notes::Statement::prepare(
        db, "INSERT INTO meetings (id, title, started_at, status, duration_ms) VALUES (?1, ?2, 1, ?3, ?4)");
    if (!stmt) return Status(Error{stmt.error()});
    if (Status b = stmt->bind_all({id, title, status, duration_ms}); !b) return b;
    return stmt->run();
  });
  ASSERT_TRUE(s.ok()) << s.error();
}

int64_t duration_of(Notetaker& n, const std::string& id) {
  return n.store().locked([&](sqlite3* db) -> int64_t {
    auto stmt = notes::Statement::prepare(db, "SELECT duration_ms FROM meetings WHERE id = ?1");
    (void)stmt->bind_text(1, id);
    (void)stmt->step();
    return stmt->column_int(0);
  });
}

std::string status_of(Notetaker& n, const std::string& id) {
  return n.store().locked([&](sqlite3* db) {
    auto stmt = notes::Statement::prepare(db, "SELECT status, error FROM meetings WHERE id = ?1");
    (void)stmt->bind_text(1, id);
    (void)stmt->step();
    return stmt->column_text(0) + "|" + stmt->column_optional_text(1).value_or("NULL");
  });
}

TEST(NotetakerRecovery, Table) {
  struct Case {
    std::string id;
    std::string status;  // as the earlier run left it
    std::function<void(const fs::path& dir)> files;
    std::string after;        // status|error after recovery
    std::optional<bool> system_audio;  // processed with this flag; none: not processed
    int64_t duration_ms = 0;           // stored after recovery
    int64_t stored_ms = 0;             // stored before it
  };
  const std::string closed = std::string("failed|") + kClosedBeforeSaved;
  const std::vector<Case> cases = {
      // The length comes from the longer track, at 16 kHz.
      {"left-recording", "recording", [](const fs::path& d) { write_killed_wav(d / "me.wav", 16000); },
       "processing|NULL", false, 1000},
      {"left-processing", "processing",
       [](const fs::path& d) {
         write_killed_wav(d / "me.wav", 8000);
         write_killed_wav(d / "them.wav", 8000);
       },
       "processing|NULL", true, 500},
      {"them-longer", "recording",
       [](const fs::path& d) {
         write_killed_wav(d / "me.wav", 4000);
         write_killed_wav(d / "them.wav", 20000);
       },
       "processing|NULL", true, 1250},
      // A recording stopped before the crash stored the length its clock measured: it stays.
      {"stopped-then-killed", "processing",
       [](const fs::path& d) {
         write_killed_wav(d / "me.wav", 16000);
         write_killed_wav(d / "them.wav", 16000);
       },
       "processing|NULL", true, 1020, 1020},
      {"no-folder", "recording", [](const fs::path&) {}, closed, std::nullopt},
      {"truncated-me", "processing",
       [](const fs::path& d) {
         write_killed_wav(d / "me.wav", 100);
         write_file(d / "me.wav", read_file(d / "me.wav").substr(0, 12));
       },
       closed, std::nullopt},
      {"only-them", "recording", [](const fs::path& d) { write_killed_wav(d / "them.wav", 100); }, closed,
       std::nullopt},
      {"damaged-them", "recording",
       [](const fs::path& d) {
         write_killed_wav(d / "me.wav", 1600);
         write_file(d / "them.wav", "garbage");
       },
       "processing|NULL", false, 100},
      {"finished-ready", "ready", [](const fs::path&) {}, "ready|NULL", std::nullopt},
      {"finished-failed", "failed", [](const fs::path&) {}, "failed|NULL", std::nullopt},
  };
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  for (const auto& c : cases) {
    insert(*n, c.id, "Call " + c.id, c.status, c.stored_ms);
    c.files(n->meeting_dir(c.id).value());
  }
  n->recover_meetings();

  std::vector<std::string> expected_processed;
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(*n, c.id), c.after) << c.id;
    EXPECT_EQ(duration_of(*n, c.id), c.duration_ms) << c.id;
    if (c.system_audio) expected_processed.push_back(c.id);
  }
  ASSERT_TRUE(rig.work->wait_processed(expected_processed.size()));
  auto processed = rig.work->processed();
  ASSERT_EQ(processed.size(), expected_processed.size());
  for (const auto& p : processed) {
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.id == p.meeting_id; });
    ASSERT_NE(c, cases.end());
    EXPECT_EQ(p.system_audio, *c->system_audio) << p.meeting_id;
    EXPECT_EQ(p.title, "Call " + p.meeting_id);
    EXPECT_FALSE(p.live) << "a meeting taken up after a crash has no live transcript";
  }
  // The killed tracks were repaired before they were handed on: every sample reads back.
  EXPECT_EQ(read_wav(n->meeting_dir("left-recording").value() / "me.wav").samples.size(), 16000u);
  EXPECT_EQ(read_wav(n->meeting_dir("left-processing").value() / "them.wav").samples.size(), 8000u);
  EXPECT_EQ(read_file(n->meeting_dir("damaged-them").value() / "them.wav"), "garbage");
}

// Rows whose ids leave the recordings folder (a notes.db from elsewhere): refused and logged,
// left as they are, and nothing where they point is repaired or handed on; the meeting of our
// own beside them is taken up.
TEST(NotetakerRecovery, AnIdThatLeavesTheRecordingsFolderIsRefused) {
  NotetakerRig rig;
  auto n = rig.open();
  ASSERT_TRUE(n);
  const fs::path victim = rig.dir.path() / "elsewhere" / "victim";
  write_killed_wav(victim / "me.wav", 16000);
  const std::string killed = read_file(victim / "me.wav");
  std::string climbing;
  for (int i = 0; i < 20; ++i) climbing += "../";
  climbing += victim.relative_path().string();
  ASSERT_TRUE(fs::exists(n->recordings_dir() / climbing / "me.wav"));
  const std::vector<std::string> refused = {climbing, "../elsewhere", "a/b", ".."};
  for (const auto& id : refused) insert(*n, id, "Theirs", "recording");
  insert(*n, "ours", "Ours", "processing");
  write_killed_wav(n->meeting_dir("ours").value() / "me.wav", 1600);

  testing_support::LogCapture logs;
  n->recover_meetings();
  ASSERT_TRUE(rig.work->wait_processed(1));
  auto processed = rig.work->processed();
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].meeting_id, "ours");
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status_of(*n, id), "recording|NULL");
    EXPECT_EQ(duration_of(*n, id), 0);
    EXPECT_TRUE(logs.contains("Notetaker: not taking up a meeting left unfinished: the meeting id \"" + id +
                              "\" would leave " + n->recordings_dir().string()))
        << ::testing::PrintToString(logs.messages());
  }
  EXPECT_TRUE(read_file(victim / "me.wav") == killed) << "a track outside was repaired";
}

TEST(NotetakerRecovery, SettingsFileAtStartUp) {
  struct Case {
    const char* text;
    bool auto_start;
  };
  for (const Case& c : {Case{"{\"auto_start\": true}", true}, Case{"not json at all", false}}) {
    NotetakerRig rig;
    write_file(rig.dir.path() / "notetaker" / "settings.json", c.text);
    auto created = Notetaker::create(rig.deps());
    ASSERT_TRUE(created.ok()) << created.error();
    NotetakerService service(created.value());
    NotetakerSettings expected;
    expected.auto_start = c.auto_start;
    EXPECT_EQ(created.value()->settings(), expected) << c.text;
    EXPECT_EQ(read_file(rig.dir.path() / "notetaker" / "settings.json"), c.text) << "never rewritten at start-up";
  }
}

TEST(NotetakerRecovery, NotesDatabaseThatCannotOpenFailsTheStart) {
  NotetakerRig rig;
  fs::create_directories(rig.dir.path() / "notetaker" / "notes.db");  // a folder where the file should be
  auto created = Notetaker::create(rig.deps());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().rfind("opening notes.db: ", 0), 0u) << created.error();
}

TEST(NotetakerRecovery, TheIndexThreadRunsOnlyForAnIncompleteIndex) {
  auto loops_of = [](NotetakerRig& rig, std::shared_ptr<Notetaker> n) {
    n->start_background_threads();
    for (int i = 0; i < 2000 && rig.work->loops().size() < (n->index_needs_upkeep() ? 5u : 4u); ++i)
      std::this_thread::sleep_for(1ms);
    auto loops = rig.work->loops();
    std::sort(loops.begin(), loops.end());
    return loops;
  };
  NotetakerRig rig;
  EXPECT_EQ(loops_of(rig, rig.open()), (std::vector<std::string>{"detect", "meter", "scheduler", "status"}));
  rig.service.reset();

  // A meeting without its full-text row: the counts differ at the next start.
  {
    auto db = notes::open_database((rig.dir.path() / "notetaker" / "notes.db").string(), notes::kNotesOpenFlags);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(notes::exec_batch(db->get(), "INSERT INTO meetings (id, title, started_at, status) VALUES "
                                             "('m1', 'Unindexed', 1, 'ready')")
                    .ok());
  }
  NotetakerRig again;
  fs::copy(rig.dir.path() / "notetaker", again.dir.path() / "notetaker", fs::copy_options::recursive);
  EXPECT_EQ(loops_of(again, again.open()),
            (std::vector<std::string>{"detect", "index", "meter", "scheduler", "status"}));
}

}  // namespace
}  // namespace velto::notetaker
