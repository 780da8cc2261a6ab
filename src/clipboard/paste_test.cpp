#include "clipboard/paste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "clipboard/clipboard_backup.h"
#include "clipboard/clipboard_snapshot.h"
#include "clipboard/paste_bench.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::clipboard {
namespace {

namespace fs = std::filesystem;
using settings::ClipboardHandling;
using settings::PasteMethod;
using testing::Bench;
using testing::Items;

using testing_support::eventually;

TEST(PasteTest, ChordSequencesPerMethod) {
  struct Case {
    PasteMethod method;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {PasteMethod::CtrlV, {"down Control", "click 55", "up Control"}},
      {PasteMethod::ShiftInsert, {"down Shift", "down Insert", "up Insert", "up Shift"}},
      {PasteMethod::CtrlShiftV, {"down Control", "down Shift", "click 55", "up Shift", "up Control"}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.settings.paste_method = c.method;
    ASSERT_TRUE(paste_text("hi", b.ctx()).ok());
    EXPECT_EQ(b.sim->events, c.events) << static_cast<int>(c.method);
    EXPECT_TRUE(eventually([&] { return b.clip_items() == Items{{"UTF8_STRING", "previous"}, {"text/html", "<i>previous</i>"}}; }));
    // The whole chord goes out as one batch, modifiers let go in it.
    EXPECT_EQ(b.sim->batches, (std::vector<std::pair<size_t, size_t>>{{0, c.events.size()}}));
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.waits.front(), 20);  // paste_delay_ms before the chord
    EXPECT_EQ(b.keys_before_wait.front(), 0u);
    EXPECT_EQ(b.waits[1], 100);  // the pause after the chord, once every key is up
    EXPECT_EQ(b.keys_before_wait[1], c.events.size());
  }
}

// No key is sent while a shortcut's key or a modifier is still down: each step of the wait is one
// sleep of `key_release_step`, and the chord follows the first reading with none of them down.
TEST(PasteTest, KeysWaitUntilTheShortcutAndModifierKeysAreUp) {
  constexpr uint16_t kSpace = 57, kK = 37, kLeftAlt = 56, kRightCtrl = 97, kA = 30;
  struct Case {
    const char* what;
    PasteMethod method;
    std::vector<std::vector<uint16_t>> held;  // one reading per check
    size_t steps;                             // sleeps of the wait
    bool sends = true;
  } cases[] = {
      {"nothing down", PasteMethod::CtrlV, {}, 0},
      {"the shortcut's key, then nothing", PasteMethod::CtrlV, {{kSpace}, {kSpace}, {}}, 2},
      {"a modifier, then nothing", PasteMethod::Direct, {{kLeftAlt, kSpace}, {kRightCtrl}, {}}, 2},
      {"an unrelated key does not hold it back", PasteMethod::CtrlV, {{kA}}, 0},
      {"a key another binding uses", PasteMethod::ShiftInsert, {{kK}, {}}, 1},
      {"still down at the limit", PasteMethod::CtrlV, {{kSpace}}, 5},
      {"nothing is sent, nothing waits", PasteMethod::None, {{kSpace}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.settings.paste_method = c.method;
    b.settings.paste_delay_ms = 0;
    // No delayed restore outlives the bench.
    b.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
    b.sim->held = c.held;
    auto ctx = b.ctx();
    ctx.shortcut_keys = [] { return std::vector<uint16_t>{kSpace, kK}; };
    ctx.key_release_step = std::chrono::milliseconds(7);
    ctx.key_release_limit = std::chrono::milliseconds(35);
    ASSERT_TRUE(paste_text("hi", ctx).ok());
    EXPECT_EQ(b.sim->events.empty(), !c.sends);
    std::lock_guard lock(b.mu);
    EXPECT_EQ(std::count(b.waits.begin(), b.waits.end(), 7), static_cast<long>(c.steps));
    // Every sleep of the wait comes before any key.
    for (size_t i = 0; i < b.waits.size(); ++i)
      if (b.waits[i] == 7) {
        EXPECT_EQ(b.keys_before_wait[i], 0u);
      }
  }
}

TEST(PasteTest, ChordStepFailuresStopAndRestoreAtOnce) {
  struct Case {
    PasteMethod method;
    size_t fail_at;
    const char* error;
  };
  const Case cases[] = {
      {PasteMethod::CtrlV, 0, "Failed to press modifier key: boom"},
      {PasteMethod::CtrlV, 1, "Failed to click V key: boom"},
      {PasteMethod::CtrlV, 2, "Failed to release modifier key: boom"},
      {PasteMethod::ShiftInsert, 0, "Failed to press Shift key: boom"},
      {PasteMethod::ShiftInsert, 2, "Failed to click Insert key: boom"},
      {PasteMethod::ShiftInsert, 3, "Failed to release Shift key: boom"},
      {PasteMethod::CtrlShiftV, 1, "Failed to press Shift key: boom"},
      {PasteMethod::CtrlShiftV, 3, "Failed to release Shift key: boom"},
      {PasteMethod::CtrlShiftV, 4, "Failed to release modifier key: boom"},
  };
  for (const auto& c : cases) {
    Bench b;
    b.settings.paste_method = c.method;
    b.settings.auto_submit = true;
    b.sim->fail_at = c.fail_at;
    b.sim->fail_message = "boom";
    auto r = paste_text("hi", b.ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(b.sim->events.size(), c.fail_at) << c.error;  // nothing after the failure, no submit
    // Restored on the calling thread, before paste_text returned.
    EXPECT_EQ(b.clip_items(), (Items{{"UTF8_STRING", "previous"}, {"text/html", "<i>previous</i>"}})) << c.error;
    std::lock_guard lock(b.mu);
    for (long w : b.waits) EXPECT_NE(w, 60) << "no delayed restore after a failed chord";
  }
}

TEST(PasteTest, SubmitKeys) {
  struct Case {
    settings::AutoSubmitKey key;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {settings::AutoSubmitKey::Enter, {"down Return", "up Return"}},
      {settings::AutoSubmitKey::CtrlEnter, {"down Control", "down Return", "up Return", "up Control"}},
      {settings::AutoSubmitKey::CmdEnter, {"down Meta", "down Return", "up Return", "up Meta"}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.settings.paste_method = PasteMethod::Direct;
    b.settings.auto_submit = true;
    b.settings.auto_submit_key = c.key;
    ASSERT_TRUE(paste_text("typed", b.ctx()).ok());
    std::vector<std::string> want = {"text typed"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(b.sim->events, want);
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.waits, std::vector<long>{50});
  }
}

TEST(PasteTest, AutoSubmitFailureStillSucceeds) {
  testing_support::LogCapture logs;
  Bench b;
  b.settings.paste_method = PasteMethod::Direct;
  b.settings.auto_submit = true;
  b.sim->fail_at = 1;
  b.sim->fail_message = "no return";
  EXPECT_TRUE(paste_text("x", b.ctx()).ok());
  EXPECT_TRUE(logs.contains("Paste succeeded, but auto-submit failed: Failed to press Return key: no return"));
}

TEST(PasteTest, DirectTypingAndTrailingSpace) {
  Bench b;
  b.settings.paste_method = PasteMethod::Direct;
  ASSERT_TRUE(paste_text("", b.ctx()).ok());
  EXPECT_TRUE(b.sim->events.empty());
  b.settings.append_trailing_space = true;
  ASSERT_TRUE(paste_text("", b.ctx()).ok());
  EXPECT_EQ(b.sim->events, std::vector<std::string>{"text  "});
  b.sim->fail_at = 1;
  b.sim->fail_message = "X went away";
  EXPECT_EQ(paste_text("a", b.ctx()).error(), "Failed to send text directly: X went away");
}

TEST(PasteTest, NoneMethod) {
  Bench b;
  b.settings.paste_method = PasteMethod::None;
  b.settings.auto_submit = true;
  ASSERT_TRUE(paste_text("kept", b.ctx()).ok());
  EXPECT_TRUE(b.sim->events.empty());
  EXPECT_EQ(b.clip->writes, 0);
  b.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  ASSERT_TRUE(paste_text("kept", b.ctx()).ok());
  EXPECT_TRUE(b.sim->events.empty());
  EXPECT_EQ(b.clip->read_text().value(), "kept");
}

TEST(PasteTest, CopyToClipboardWritesTwiceAndNeverRestores) {
  Bench b;
  b.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  ASSERT_TRUE(paste_text("left here", b.ctx()).ok());
  EXPECT_EQ(b.clip->writes, 2);
  EXPECT_EQ(b.clip->read_text().value(), "left here");
  std::lock_guard lock(b.mu);
  for (long w : b.waits) EXPECT_NE(w, 60);
}

TEST(PasteTest, MissingSimulatorAndClipboardErrors) {
  Bench b;
  b.input->simulator.reset();
  EXPECT_EQ(paste_text("x", b.ctx()).error(), kInputNotInitialised);
  EXPECT_EQ(b.clip->read_text().value(), "previous");  // put back at once
  b.clip->fail_writes = true;
  EXPECT_EQ(paste_text("x", b.ctx()).error(),
            std::string("Failed to write to clipboard: ") + platform::clipboard::kHeldByOther);
}

// While a chord paste borrows the clipboard, what it held is on disk, the user's alone, and it
// stays there once it is back, as long as Velto holds it for the user (its owner let it go when
// the paste took the clipboard): only when another program takes the clipboard does the file go.
// The file names the stamp Velto holds the clipboard at from the paste on.
TEST(PasteTest, TheBorrowedClipboardIsOnDiskUntilAnotherProgramTakesTheClipboard) {
  const Items kUsers = {{"UTF8_STRING", "previous"}, {"image/png", std::string("\x89PNG\0\xff\xfe", 7)}};
  for (const bool chord_fails : {false, true}) {
    SCOPED_TRACE(chord_fails ? "a failed chord puts it back at once" : "a paste");
    testing_support::TempDir dir;
    const auto file = dir.path() / "clipboard_backup.cbor";
    Bench b;
    b.hold_restores();
    // Every byte of every format, a NUL and bytes that are no UTF-8 included.
    b.clip->items = kUsers;
    if (chord_fails) b.sim->fail_at = 0;
    auto ctx = b.ctx();
    ctx.clipboard_backup = file;
    EXPECT_EQ(paste_text("dictated", ctx).ok(), !chord_fails);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto kept = read_clipboard_backup(file);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->snapshot.formats, kUsers);
    EXPECT_EQ(kept->snapshot.text, std::optional<std::string>("previous"));
    const uint64_t stamp = kept->stamp;
    EXPECT_NE(stamp, 0u);
    b.release();
    if (!chord_fails) b.wait_restores(1);
    // Back, held at the file's stamp: the file is still true of it.
    EXPECT_TRUE(eventually([&] { return b.clip_items() == kUsers; }));
    EXPECT_EQ(b.clip->owner_stamp(), stamp);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_clipboard_backup(file)->stamp, stamp);
    b.clip->external_copy("someone else's");
    EXPECT_FALSE(fs::exists(file));
  }
}

// A paste whose text never reached the clipboard (the clipboard refused it) gives back what it
// borrowed: nothing stays borrowed for the next paste, which would put the old clipboard back
// over what the user copied since; and where the clipboard held an earlier paste's text, the
// user's clipboard comes back at once, since that paste leaves the restore to the newer one.
TEST(PasteTest, APasteTheClipboardRefusedLeavesNothingBorrowed) {
  const Items kUsers = {{"UTF8_STRING", "previous"}, {"text/html", "<i>previous</i>"}};
  for (const bool after_a_paste : {false, true}) {
    SCOPED_TRACE(after_a_paste ? "while an earlier paste has not put it back" : "alone");
    testing_support::TempDir dir;
    Bench b;
    b.hold_restores();
    auto ctx = b.ctx();
    ctx.clipboard_backup = dir.path() / "clipboard_backup.cbor";
    if (after_a_paste) {
      ASSERT_TRUE(paste_text("first", ctx).ok());
    }
    b.clip->fail_publish = b.clip->fail_text_writes = true;
    EXPECT_EQ(paste_text("refused", ctx).error(),
              std::string("Failed to write to clipboard: ") + platform::clipboard::kHeldByOther);
    b.clip->fail_publish = b.clip->fail_text_writes = false;
    EXPECT_FALSE(clipboard_borrowed(ctx));
    EXPECT_EQ(b.clip_items(), kUsers);
    // Kept on disk only while Velto holds the user's clipboard.
    EXPECT_EQ(fs::exists(*ctx.clipboard_backup), after_a_paste);
    b.release();
    b.wait_restores(after_a_paste ? 1 : 0);
    // The user copies something else; the next paste gives that back.
    b.clip->external_copy("copied since");
    ASSERT_TRUE(paste_text("next", ctx).ok());
    b.wait_restores(after_a_paste ? 2 : 1);
    EXPECT_TRUE(eventually([&] { return b.clip_items() == Items{{"UTF8_STRING", "copied since"}}; }))
        << ::testing::PrintToString(b.clip_items());
  }
}

// The start after a run that ended while Velto alone had the user's clipboard (its backup, or
// the file of its keeper, which ended too): the clipboard comes back unless another program has
// taken it since the stamp the file names (even one that has ended since), or, for a file that
// names none, unless it holds something now. Put back, the file is this run's, until another
// program takes the clipboard; otherwise it goes.
TEST(PasteTest, AClipboardLeftOnDiskComesBackAtTheNextStart) {
  const Items kept = {{"UTF8_STRING", "the user's"}, {"text/html", "<b>the user's</b>"}};
  enum class Since { Nothing, ACopy, ACopyWhoseProgramEnded };
  struct Case {
    const char* what;
    const char* file;        // which file is left
    bool stamped;            // the file names the stamp it was held at
    Since since;             // what happened on the clipboard after that
    const char* file_bytes;  // nullptr: a good backup of `kept`
    bool back;
  } cases[] = {
      {"its owner died with the run", kClipboardBackupFile, true, Since::Nothing, nullptr, true},
      {"its keeper died too", kKeptClipboardFile, true, Since::Nothing, nullptr, true},
      {"the user copied something since", kClipboardBackupFile, true, Since::ACopy, nullptr, false},
      {"the user copied from a program that has ended since", kKeptClipboardFile, true, Since::ACopyWhoseProgramEnded,
       nullptr, false},
      {"an earlier version's file, nothing holds the clipboard", kClipboardBackupFile, false, Since::Nothing, nullptr,
       true},
      {"an earlier version's file, the user copied since", kClipboardBackupFile, false, Since::ACopy, nullptr, false},
      {"a file that is no backup", kClipboardBackupFile, true, Since::Nothing, "not cbor at all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const auto backup = dir.path() / kClipboardBackupFile;
    const auto left = dir.path() / c.file;
    Bench b;
    // The earlier run held the user's clipboard at a stamp, and ended.
    b.clip->items.clear();
    const uint64_t stamp = b.clip->now_stamp().value();
    ASSERT_TRUE(b.clip->hold_formats(kept, {stamp, {}}).ok());
    b.clip->owner_exits();
    if (c.file_bytes)
      testing_support::write_file(left, c.file_bytes);
    else
      ASSERT_TRUE(write_clipboard_backup(left, ClipboardSnapshot{"the user's", kept, false}, c.stamped ? stamp : 0).ok());
    if (c.since != Since::Nothing) b.clip->external_copy("newer");
    if (c.since == Since::ACopyWhoseProgramEnded) b.clip->owner_exits();
    const Items before = b.clip_items();
    const int writes = b.clip->writes;
    auto ctx = b.ctx();
    ctx.clipboard_backup = backup;
    restore_clipboard_left_behind(ctx);
    EXPECT_EQ(b.clip_items(), c.back ? kept : before);
    EXPECT_EQ(b.clip->writes - writes, c.back ? 1 : 0);
    EXPECT_FALSE(fs::exists(dir.path() / kKeptClipboardFile));
    EXPECT_EQ(fs::exists(backup), c.back);
    if (!c.back) continue;
    EXPECT_EQ(read_clipboard_backup(backup)->snapshot.formats, kept);
    EXPECT_EQ(read_clipboard_backup(backup)->stamp, b.clip->owner_stamp());
    b.clip->external_copy("later");
    EXPECT_FALSE(fs::exists(backup));
  }
  {
    // Both: a keeper's file, and the backup of the run after it, which is newer.
    testing_support::TempDir dir;
    Bench b;
    const uint64_t older = b.clip->now_stamp().value();
    ASSERT_TRUE(write_clipboard_backup(dir.path() / kKeptClipboardFile, ClipboardSnapshot{"old", {{"UTF8_STRING", "old"}}, false},
                                       older)
                    .ok());
    b.clip->items.clear();
    const uint64_t newer = b.clip->now_stamp().value();
    ASSERT_TRUE(b.clip->hold_formats(kept, {newer, {}}).ok());
    b.clip->owner_exits();
    ASSERT_TRUE(write_clipboard_backup(dir.path() / kClipboardBackupFile, ClipboardSnapshot{"the user's", kept, false},
                                       newer)
                    .ok());
    auto ctx = b.ctx();
    ctx.clipboard_backup = dir.path() / kClipboardBackupFile;
    restore_clipboard_left_behind(ctx);
    EXPECT_EQ(b.clip_items(), kept);
    EXPECT_FALSE(fs::exists(dir.path() / kKeptClipboardFile));
    EXPECT_EQ(read_clipboard_backup(dir.path() / kClipboardBackupFile)->stamp, newer);
  }
  // Nothing left behind: nothing changes.
  Bench b;
  auto ctx = b.ctx();
  ctx.clipboard_backup = testing_support::TempDir().path() / "none.cbor";
  restore_clipboard_left_behind(ctx);
  EXPECT_EQ(b.clip->writes, 0);
}

// Pastes that overlap (the second begins before the first has put the clipboard back) share the
// clipboard the user had before the first: the first's restore is skipped, and the last puts the
// user's content back, every format of it, not the first paste's text. A copy by another program
// between the pastes is the user's newest content, and that is what comes back.
TEST(PasteTest, OverlappingPastesGiveBackTheClipboardFromBeforeTheFirst) {
  struct Case {
    const char* name;
    bool copy_between;
    Items after;
  };
  const Case cases[] = {
      {"overlapping", false, {{"UTF8_STRING", "previous"}, {"text/html", "<i>previous</i>"}}},
      {"a copy between them", true, {{"UTF8_STRING", "copied meanwhile"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    Bench b;
    b.hold_restores();
    ASSERT_TRUE(paste_text("first", b.ctx()).ok());
    if (c.copy_between) b.clip->external_copy("copied meanwhile");
    ASSERT_TRUE(paste_text("second", b.ctx()).ok());
    ASSERT_TRUE(paste_text("third", b.ctx()).ok());
    b.release();
    b.wait_restores(3);
    EXPECT_TRUE(eventually([&] { return b.clip_items() == c.after; }))
        << (b.clip->read_text().ok() ? b.clip->read_text().value() : "?");
    EXPECT_TRUE(eventually([&] { return logs.contains("Skipping clipboard restore: a newer paste is in progress"); }));
    // Nothing borrowed is left over for the next paste.
    b.clip->external_copy("later");
    ASSERT_TRUE(paste_text("fourth", b.ctx()).ok());
    b.wait_restores(4);
    EXPECT_TRUE(eventually([&] { return b.clip->read_text().value() == "later"; }));
  }
}

TEST(PasteTest, FailedSnapshotReadNeverClearsTheClipboard) {
  Bench b;
  b.clip->fail_reads = true;
  ClipboardSnapshot snap = capture_clipboard_snapshot(b.ctx());
  EXPECT_TRUE(snap.read_failed);
  b.clip->fail_reads = false;
  b.clip->items = {{"UTF8_STRING", "someone else's"}};
  restore_clipboard_snapshot(snap, b.ctx());
  EXPECT_EQ(b.clip->read_text().value(), "someone else's");
  // A clipboard that was really empty is cleared again.
  b.clip->items.clear();
  ClipboardSnapshot empty = capture_clipboard_snapshot(b.ctx());
  EXPECT_FALSE(empty.read_failed);
  b.clip->items = {{"UTF8_STRING", "pasted"}};
  restore_clipboard_snapshot(empty, b.ctx());
  EXPECT_TRUE(b.clip->items.empty());
}

TEST(PasteTest, ImageRestoreIsLogged) {
  testing_support::LogCapture logs;
  Bench b;
  b.clip->items = {{"image/png", "PNGDATA"}};
  ASSERT_TRUE(paste_text("x", b.ctx()).ok());
  EXPECT_TRUE(eventually([&] { return b.clip_items() == Items{{"image/png", "PNGDATA"}}; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("Restoring image to clipboard"); }));
}

class ExternalScriptTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }
  testing_support::TempDir dir_;
};

TEST_F(ExternalScriptTest, RunsWithTheTextAsOnlyArgument) {
  Bench b;
  auto out = (dir_.path() / "out.txt").string();
  b.settings.paste_method = PasteMethod::ExternalScript;
  b.settings.append_trailing_space = true;
  b.settings.external_script_path = script("ok.sh", "printf '%s|%s' \"$#\" \"$1\" > " + out);
  ASSERT_TRUE(paste_text("it's $HOME; `x`", b.ctx()).ok());
  EXPECT_EQ(testing_support::read_file(out), "1|it's $HOME; `x` ");
}

TEST_F(ExternalScriptTest, Failures) {
  Bench b;
  b.settings.paste_method = PasteMethod::ExternalScript;
  b.settings.external_script_path = "";
  EXPECT_EQ(paste_text("x", b.ctx()).error(), "External script path is not configured");
  b.settings.external_script_path.reset();
  EXPECT_EQ(paste_text("x", b.ctx()).error(), "External script path is not configured");

  auto exit3 = script("exit3.sh", "exit 3");
  b.settings.external_script_path = exit3;
  EXPECT_EQ(paste_text("x", b.ctx()).error(), "External script '" + exit3 + "' failed with exit code Some(3)");

  auto killed = script("killed.sh", "kill -TERM $$");
  b.settings.external_script_path = killed;
  EXPECT_EQ(paste_text("x", b.ctx()).error(), "External script '" + killed + "' failed with exit code None");

  auto missing = (dir_.path() / "missing.sh").string();
  b.settings.external_script_path = missing;
  EXPECT_EQ(paste_text("x", b.ctx()).error(),
            "Failed to execute external script '" + missing + "': No such file or directory (os error 2)");
}

TEST_F(ExternalScriptTest, HangingScriptIsStoppedAtTheDeadline) {
  Bench b;
  auto hang = script("hang.sh", "sleep 30 & wait");
  b.settings.paste_method = PasteMethod::ExternalScript;
  b.settings.external_script_path = hang;
  b.settings.auto_submit = true;
  auto ctx = b.ctx();
  ctx.external_script_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(paste_text("x", ctx).error(), "External script '" + hang + "' timed out after 200 ms and was stopped");
  EXPECT_TRUE(b.sim->events.empty());
}

}  // namespace
}  // namespace velto::clipboard
