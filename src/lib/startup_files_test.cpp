// The real executable started over data folders made by hand: stored settings, keys and
// databases that an older version, a crash or a hostile hand left behind. No display and no
// sound server: the desktop run starts without them. Keys go to the file credential store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/trained_words/trained_words.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_store.h"
#include "platform/audio/speech_fixture.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kStarted = "Signal handlers registered";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<fs::path> named_like(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  return found;
}

class StartupFiles : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "co.mervale.velto"; }
  fs::path store() const { return data() / "settings_store.json"; }
  fs::path credentials() const { return data() / "credentials.json"; }
  std::string log() const {
    std::error_code ec;
    return fs::exists(data() / "logs" / "velto.log", ec) ? read_file(data() / "logs" / "velto.log") : "";
  }

  // No session bus (keys go to credentials.json), no display, no reachable sound server.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"XDG_DATA_HOME", root_.path().string()},
            {"XDG_RUNTIME_DIR", (root_.path() / "run").string()},
            {"HOME", root_.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PULSE_SERVER", "unix:" + (root_.path() / "no-sound-server").string()},
            {"VELTO_LOG", std::nullopt}};
  }

  // Starts the desktop run, waits until it is up (or has ended), lets `while_up` look at the
  // running process, stops it and returns what the log then holds. `wait_status` receives the
  // wait status.
  std::string start_and_stop(int* wait_status, const std::function<void(pid_t)>& while_up = {}) {
    fs::create_directories(root_.path() / "run");
    testing_support::ChildEnvironment env(environment());
    const std::string exe = testing_support::velto_executable().string();
    const char* argv[] = {exe.c_str(), "--debug", nullptr};
    const std::string console = (root_.path() / "console.txt").string();
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(exe.c_str(), const_cast<char* const*>(argv), env.envp());
      _exit(127);
    }
    // Polls the child's log; the bound only keeps a broken start from hanging the suite.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; ++i) {
      if (log().find(kStarted) != std::string::npos) break;
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      if (while_up) while_up(pid);
      kill(pid, SIGTERM);
      // A run stuck before its handlers are up may hold the stop signals blocked: the bound
      // keeps such a fault from hanging the suite.
      for (int i = 0; i < 1500 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(20ms);
      }
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    *wait_status = status;
    return log() + read_file(console);
  }

  testing_support::TempDir root_;
};

// A history database that cannot be opened stops start-up before anything records into it, and
// stays exactly as it was.
TEST_F(StartupFiles, HistoryThatCannotBeOpenedStopsStartUp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"written by a newer version",
       [](const fs::path& db) {
         sqlite3* h = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY); PRAGMA user_version = 6;",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(h);
       }},
      {"not a database", [](const fs::path& db) { write_file(db, std::string(8192, 'z')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    fs::create_directories(data());
    c.make(data() / "history.db");
    const std::string before = read_file(data() / "history.db");

    testing_support::ProcessOptions options;
    options.env = environment();
    options.timeout = 20s;  // a run that starts anyway lasts until stopped
    fs::create_directories(root_.path() / "run");
    auto r = testing_support::run_process({testing_support::velto_executable().string()}, options);
    EXPECT_FALSE(r.timed_out) << "started without its history\n" << log();
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Failed to initialize history manager: "), std::string::npos) << r.err;
    EXPECT_NE(log().find("Failed to initialize history manager: "), std::string::npos);
    EXPECT_EQ(read_file(data() / "history.db"), before);
  }
}

// A notes database that cannot be opened stops start-up too (the notetaker keeps the meetings'
// rows there), and stays exactly as it was.
TEST_F(StartupFiles, NotesThatCannotBeOpenedStopStartUp) {
  fs::create_directories(data() / "notetaker");
  write_file(data() / "notetaker" / "notes.db", std::string(8192, 'z'));
  const std::string before = read_file(data() / "notetaker" / "notes.db");
  testing_support::ProcessOptions options;
  options.env = environment();
  options.timeout = 20s;  // a run that starts anyway lasts until stopped
  fs::create_directories(root_.path() / "run");
  auto r = testing_support::run_process({testing_support::velto_executable().string()}, options);
  EXPECT_FALSE(r.timed_out) << "started without its notes\n" << log();
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Failed to initialize the notetaker: opening notes.db: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(data() / "notetaker" / "notes.db"), before);
}

// A key the credential store holds survives a start whose stored settings do not name its
// provider: the key may only leave the store once another place holds it.
TEST_F(StartupFiles, StoredKeySurvivesSettingsWithoutItsProvider) {
  struct Case {
    const char* what;
    json keys;
  } cases[] = {
      {"provider missing", json{{"anthropic", ""}}},
      {"provider null", json{{"openai", nullptr}, {"anthropic", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    write_file(credentials(), json{{"openai", "sk-kept-4711"}}.dump());
    write_file(store(), json{{"settings", {{"selected_model", "m"}, {"post_process_api_keys", c.keys}}}}.dump());

    int status = 0;
    std::string out = start_and_stop(&status);
    ASSERT_NE(out.find(kStarted), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(json::parse(read_file(credentials())), json({{"openai", "sk-kept-4711"}}));
    EXPECT_EQ(read_file(store()).find("sk-kept-4711"), std::string::npos);
  }
}

// Links someone planted in the data folder, where the settings are written: at the name the
// store's temporary file once had, and at the store's own name. The first start saves the
// settings; no file outside the folder is written, narrowed or made the store, and the store
// ends up a file of the data folder.
TEST_F(StartupFiles, PlantedLinksDoNotLeadTheSettingsSaveOutOfTheFolder) {
  struct Case {
    const char* name;
    fs::path link;
  };
  for (const Case& c : {Case{"the old temporary name", store().string() + ".tmp"}, Case{"the store's name", store()}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path());
    fs::create_directories(data());
    const fs::path outside = root_.path() / "outside.json";
    write_file(outside, "{}");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    fs::create_symlink(outside, c.link);

    int status = 0;
    std::string out = start_and_stop(&status);
    ASSERT_NE(out.find(kStarted), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(read_file(outside), "{}");
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(fs::symlink_status(store()).type(), fs::file_type::regular);
    EXPECT_EQ(mode_of(store()), 0600u);
    EXPECT_TRUE(json::parse(read_file(store())).contains("settings"));
    EXPECT_TRUE(named_like(data(), "settings_store.json.tmp-").empty()) << "a temporary file stayed";
  }
}

// An old settings file with a key in the clear, a key file that cannot be written (a folder or a
// FIFO in its place: the start is not held up by it), and a field that must be salvaged: the key
// leaves the settings file all the same, for a copy beside it that is readable by the user only,
// holds it and says so in the log; the copy kept before the repair holds no key text.
TEST_F(StartupFiles, ClearTextKeyTheKeyFileCannotTakeLeavesTheSettingsFile) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(credentials() / "in-the-way"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(credentials().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    fs::create_directories(data());
    c.spoil();
    json settings = {{"selected_model", "m"},
                     {"history_limit", "not a number"},
                     {"post_process_api_keys", {{"openai", "sk-clear-0815"}}}};
    write_file(store(), json{{"settings", settings}}.dump());
    ::chmod(store().c_str(), 0644);

    int status = 0;
    std::string out = start_and_stop(&status);
    ASSERT_NE(out.find(kStarted), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("Failed to save the API key of provider 'openai'"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-clear-0815"), std::string::npos) << "a key reached the log";

    EXPECT_EQ(read_file(store()).find("sk-clear-0815"), std::string::npos) << read_file(store());
    json stored = json::parse(read_file(store())).at("settings");
    EXPECT_EQ(stored["post_process_api_keys"]["openai"], "");
    EXPECT_EQ(stored["history_limit"], 5) << "the bad field was salvaged";
    EXPECT_EQ(mode_of(store()), 0600u);
    std::vector<fs::path> holding, repaired;
    for (const auto& b : named_like(data(), "settings_store.backup-")) {
      EXPECT_EQ(mode_of(b), 0600u) << b;
      (read_file(b).find("sk-clear-0815") != std::string::npos ? holding : repaired).push_back(b);
    }
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(json::parse(read_file(holding[0]))["post_process_api_keys"]["openai"], "sk-clear-0815");
    EXPECT_NE(out.find("The API key of provider 'openai' could not be saved to the credential store; it left the "
                       "settings file for " +
                       holding[0].string()),
              std::string::npos)
        << out;
    ASSERT_EQ(repaired.size(), 1u);
    EXPECT_EQ(json::parse(read_file(repaired[0]))["history_limit"], "not a number");
  }
}

// A settings file of valid JSON that the reader cannot hold whole (a number beyond the range of
// a double, a byte that is not UTF-8, in a known field and in an unknown one) costs the user only
// those fields: the rest starts as stored, the key moves to the key file, and the copy kept
// before the repair holds no key text.
TEST_F(StartupFiles, UnreadableValuesCostOnlyTheirFields) {
  const std::string settings =
      "{\"theme\":\"dark\",\"selected_language\":\"de\",\"paste_delay_ms\":45,\"history_limit\":1e400,"
      "\"from_a_later_version\":{\"n\":-2e999,\"t\":\"caf\xE9\"},\"\xFF\":true,"
      "\"post_process_api_keys\":{\"groq\":\"gsk-clear-31\"}}";
  fs::create_directories(data());
  write_file(store(), "{\"settings\":" + settings + "}");

  int status = 0;
  std::string out = start_and_stop(&status);
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(named_like(data(), "settings_store.json.corrupt-").empty());
  json stored = json::parse(read_file(store())).at("settings");
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["selected_language"], "de");
  EXPECT_EQ(stored["paste_delay_ms"], 45);
  EXPECT_EQ(stored["history_limit"], 5) << "the unreadable field takes its default";
  EXPECT_EQ(stored["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(json::parse(read_file(credentials())), json({{"groq", "gsk-clear-31"}}));
  auto backups = named_like(data(), "settings_store.backup-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0]).find("gsk-clear-31"), std::string::npos);
  EXPECT_EQ(json::parse(read_file(backups[0]))["selected_language"], "de");
}

// A settings file far larger than any real one is set aside whole instead of being read, copied
// and rewritten at every change; the run starts on defaults and keeps the stored keys.
TEST_F(StartupFiles, OversizedSettingsFileIsSetAside) {
  fs::create_directories(data());
  const std::string text = R"({"settings":{"theme":"dark","blob":")" + std::string(20u << 20, 'b') + "\"}}";
  write_file(store(), text);
  write_file(credentials(), json{{"openai", "sk-big-1"}}.dump());

  int status = 0;
  std::string out = start_and_stop(&status);
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  auto aside = named_like(data(), "settings_store.json.too-large-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), text.size());
  EXPECT_LT(fs::file_size(store()), 64u << 10);
  EXPECT_EQ(json::parse(read_file(store())).at("settings")["theme"], "system");
  EXPECT_EQ(json::parse(read_file(credentials())), json({{"openai", "sk-big-1"}}));
}

// A settings file nested too deep to be read is moved aside like any corrupt file: the
// application starts with defaults and the keys in the credential store are kept.
TEST_F(StartupFiles, OverDeepSettingsFileIsMovedAsideAndStartUpGoesOn) {
  const size_t depth = 200'000;
  const std::string text = R"({"settings":{"selected_model":"m","from_the_future":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}}";
  write_file(store(), text);
  write_file(credentials(), json{{"openai", "sk-deep-1"}}.dump());

  int status = 0;
  std::string out = start_and_stop(&status);
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << out.substr(0, 4000);
  auto aside = named_like(data(), "settings_store.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), text);
  json stored = json::parse(read_file(store())).at("settings");
  EXPECT_EQ(stored["selected_model"], "");
  EXPECT_EQ(json::parse(read_file(credentials())), json({{"openai", "sk-deep-1"}}));
}

// A FIFO where the settings store belongs (no one ever writes to it) would hold the first read
// of the settings for ever: the windowless run starts on defaults, says why, and leaves it.
TEST_F(StartupFiles, SettingsStoreThatIsAFifoGivesDefaults) {
  fs::create_directories(data());
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  int status = 0;
  std::string out = start_and_stop(&status);
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_NE(out.find("The settings store " + store().string() +
                     " is not a regular file; starting with defaults and leaving it as it is"),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_EQ(fs::symlink_status(store()).type(), fs::file_type::fifo);
}

// The status a meeting has in notes.db now, read beside the running application.
std::string meeting_status(const fs::path& db, const std::string& id) {
  sqlite3* h = nullptr;
  std::string status;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT status FROM meetings WHERE id = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(h);
  return status;
}

// A notes database from elsewhere (restored, synced, written by another program) holding a
// meeting left "recording" whose id climbs out of the recordings folder to a folder of the
// user's: start-up refuses the row and says so, and that folder is neither repaired, nor
// transcribed, nor deleted. A meeting of its own left beside it is taken up and transcribed as
// ever, its audio removed.
TEST_F(StartupFiles, AStoredMeetingIdThatClimbsOutOfTheRecordingsNamesNoFolderOfOurs) {
  const fs::path victim = root_.path() / "elsewhere" / "victim";
  fs::create_directories(victim);
  const fs::path speech =
      platform::audio::testing::make_speech_wav(root_.path(), "speech", "please send me the note", 16000, 1);
  ASSERT_FALSE(speech.empty());
  fs::copy_file(speech, victim / "me.wav");
  write_file(victim / "thesis.txt", "the user's own work");
  std::string climbing;
  for (int i = 0; i < 20; ++i) climbing += "../";
  climbing += victim.relative_path().string();
  const std::string own = "20260305-140709-00aa";

  ASSERT_TRUE(trained_words::install_model(data()));
  write_file(store(),
             json{{"settings", {{"selected_model", trained_words::kModelId}, {"onboarding_completed", true}}}}.dump());
  const fs::path db = data() / "notetaker" / "notes.db";
  {
    auto notes = notes::open_notes_store(db);
    ASSERT_TRUE(notes.ok()) << notes.error();
    for (const std::string& id : {climbing, own}) {
      notes::fixture::FixtureNote note;
      note.id = id;
      note.title = "Left over";
      note.status = "recording";
      notes::fixture::add_note(**notes, note);
    }
  }
  ASSERT_TRUE(fs::exists(data() / "notetaker" / "recordings" / climbing / "me.wav"));
  fs::create_directories(data() / "notetaker" / "recordings" / own);
  fs::copy_file(speech, data() / "notetaker" / "recordings" / own / "me.wav");
  const std::string audio_before = read_file(victim / "me.wav");

  int status = 0;
  bool settled = false;
  std::string out = start_and_stop(&status, [&](pid_t) {
    // The meeting of our own is transcribed; the other one, were it taken up, would be done too.
    settled = testing_support::eventually(
        [&] {
          return log().find("Notetaker: " + own + " transcribed") != std::string::npos &&
                 meeting_status(db, climbing) != "processing";
        },
        std::chrono::seconds(120), 50ms);
  });
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  EXPECT_TRUE(settled) << out.substr(0, 8000);
  EXPECT_TRUE(fs::exists(victim)) << "the user's folder was deleted";
  EXPECT_TRUE(read_file(victim / "me.wav") == audio_before) << "the user's audio was changed";
  EXPECT_EQ(read_file(victim / "thesis.txt"), "the user's own work");
  EXPECT_EQ(meeting_status(db, climbing), "recording") << "the row was taken up";
  EXPECT_NE(
      out.find("Notetaker: not taking up a meeting left unfinished: the meeting id \"" + climbing + "\" would leave "),
      std::string::npos)
      << out.substr(0, 8000);
  EXPECT_EQ(meeting_status(db, own), "ready");
  EXPECT_FALSE(fs::exists(data() / "notetaker" / "recordings" / own));
}

// A stop signal ends the run through its own exit path (settings saved) whichever thread the
// kernel hands it to: once the run is up the stop signals are caught, since threads that
// libraries start before main would otherwise take one with the default action and end the
// process on the spot.
TEST_F(StartupFiles, StopSignalsAreCaughtOnceTheRunIsUp) {
  unsigned long long caught = 0;
  int status = 0;
  std::string out = start_and_stop(&status, [&](pid_t pid) {
    std::ifstream status_file(fs::path("/proc") / std::to_string(pid) / "status");
    for (std::string line; std::getline(status_file, line);)
      if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  });
  ASSERT_NE(out.find(kStarted), std::string::npos) << out.substr(0, 4000);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_NE(caught & (1ull << (sig - 1)), 0u) << sigabbrev_np(sig) << " keeps its default action";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_NE(out.find("Stopping on TERM"), std::string::npos);
}

}  // namespace
}  // namespace velto
