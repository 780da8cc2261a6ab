// A process killed in the middle of saving dictations leaves a consistent database, no torn
// recording, and every row's recording complete.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "managers/history/history_manager.h"
#include "managers/history/history_test_support.h"
#include "managers/history/recording_files.h"

extern char** environ;

namespace velto::history {
namespace {

using testing::RawDb;

// Starts the saving child and kills it with SIGKILL as soon as it has printed `lines` lines
// (each save prints "r", "s", then its id).
void run_and_kill(const std::filesystem::path& data_dir, int saves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = HISTORY_SAVE_CHILD;
  std::string dir = data_dir.string();
  char* argv[] = {program.data(), dir.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);

  int lines = 0;
  char c;
  while (lines < saves && read(fds[0], &c, 1) == 1)
    if (c == '\n') ++lines;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_EQ(lines, saves) << "child ended early";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KillDuringSave, DatabaseAndRecordingsStayConsistent) {
  testing_support::TempDir dir;
  auto data = dir.path() / "data";
  // Rounds end right after "r" (inside the recording write), after "s" (inside the database
  // save, with pruning) and after an id (between saves).
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_and_kill(data, 3 * (1 + round / 3) + 1 + round % 3);

    RawDb db(data / "history.db");
    EXPECT_EQ(db.query_text("PRAGMA integrity_check"), "ok");
    // Each stored row was counted with it: days hold exactly one dictation per id handed out.
    EXPECT_EQ(db.query_int("SELECT COALESCE(SUM(dictations), 0) FROM dictation_days"),
              db.query_int("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'transcription_history'"));
    // Every row's recording is there and complete.
    for (const auto& name : db.rows("SELECT file_name FROM transcription_history")) {
      auto samples = read_wav_file(data / "recordings" / name);
      ASSERT_TRUE(samples.ok()) << samples.error();
      EXPECT_EQ(samples->size(), 480000u) << name;
    }
    // No recording under its final name is torn.
    for (const auto& e : std::filesystem::directory_iterator(data / "recordings")) {
      auto name = e.path().filename().string();
      if (name.rfind("velto-", 0) != 0) continue;
      auto samples = read_wav_file(e.path());
      ASSERT_TRUE(samples.ok()) << name << ": " << samples.error();
      EXPECT_EQ(samples->size(), 480000u) << name;
    }
  }
  // The application starts normally afterwards and keeps saving.
  HistoryManagerOptions options;
  options.data_dir = data;
  auto manager = HistoryManager::create(options);
  ASSERT_TRUE(manager.ok()) << manager.error();
  EXPECT_TRUE((*manager)->save_entry("velto-x.wav", "after", false, std::nullopt, std::nullopt).ok());
  // Unfinished recordings of the killed runs are gone.
  for (const auto& e : std::filesystem::directory_iterator(data / "recordings"))
    EXPECT_EQ(e.path().filename().string().rfind("velto-", 0), 0u) << e.path();
}

}  // namespace
}  // namespace velto::history
