#include "clipboard/clipboard_keeper.h"

#include <gtest/gtest.h>

#include <future>

#include "clipboard/clipboard_backup.h"
#include "clipboard/paste.h"
#include "clipboard/paste_bench.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::clipboard {
namespace {

namespace fs = std::filesystem;
using testing::Bench;
using testing::Items;
using testing_support::eventually;

const Items kUsers = {{"UTF8_STRING", "what the user copied"}, {"text/html", "<b>what the user copied</b>"}};

// Once the run is gone, its keeper holds what the run held for the user, at the run's stamp, and
// lets go (removing its file) once another program takes the clipboard; a clipboard taken since
// that stamp, even by a program that has ended since, is left as it is.
TEST(ClipboardKeeperTest, HoldsWhatTheRunHeldUntilAnotherProgramTakesTheClipboard) {
  enum class Since { Nothing, ACopy, ACopyWhoseProgramEnded };
  struct Case {
    const char* what;
    Since since;
    bool holds;
  } cases[] = {
      {"nothing happened since", Since::Nothing, true},
      {"the user copied something since", Since::ACopy, false},
      {"from a program that has ended since", Since::ACopyWhoseProgramEnded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir data;
    platform::clipboard::FakeClipboard clip;
    const uint64_t stamp = clip.now_stamp().value();
    ASSERT_TRUE(clip.hold_formats(kUsers, {stamp, {}}).ok());
    ASSERT_TRUE(
        write_clipboard_backup(data.path() / kClipboardBackupFile, ClipboardSnapshot{std::nullopt, kUsers, false}, stamp)
            .ok());
    // The run ends.
    clip.owner_exits();
    if (c.since != Since::Nothing) clip.external_copy("newer");
    if (c.since == Since::ACopyWhoseProgramEnded) clip.owner_exits();
    const Items before = clip.items;
    auto kept = std::async(std::launch::async, [&] { return keep_clipboard_for_user(data.path(), clip); });
    if (c.holds) {
      EXPECT_TRUE(eventually([&] { return clip.owner_stamp() == stamp; })) << "the keeper does not hold it";
      EXPECT_EQ(clip.items, kUsers);
      // Its file, not the run's: a new run's own file is never the keeper's to remove.
      EXPECT_FALSE(fs::exists(data.path() / kClipboardBackupFile));
      EXPECT_TRUE(fs::exists(data.path() / kKeptClipboardFile));
      EXPECT_EQ(kept.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      clip.external_copy("later");
    }
    if (kept.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the keeper holds the clipboard over newer content";
      clip.external_copy("the end");
    }
    EXPECT_EQ(kept.get(), 0);
    EXPECT_FALSE(fs::exists(data.path() / kKeptClipboardFile));
    EXPECT_FALSE(fs::exists(data.path() / kClipboardBackupFile));
    if (!c.holds) {
      EXPECT_EQ(clip.items, before);
    }
  }
}

// A run that ends with nothing of the user's on disk leaves the keeper nothing to do, and a file
// of an earlier version (no stamp) is left for the next start, which tells whether it is newest.
TEST(ClipboardKeeperTest, NothingToKeepOrNoStampEndsAtOnce) {
  testing_support::TempDir data;
  platform::clipboard::FakeClipboard clip;
  EXPECT_EQ(keep_clipboard_for_user(data.path(), clip), 0);
  EXPECT_EQ(clip.writes, 0);
  ASSERT_TRUE(
      write_clipboard_backup(data.path() / kClipboardBackupFile, ClipboardSnapshot{std::nullopt, kUsers, false}).ok());
  EXPECT_EQ(keep_clipboard_for_user(data.path(), clip), 0);
  EXPECT_EQ(clip.writes, 0);
  EXPECT_TRUE(fs::exists(data.path() / kKeptClipboardFile));
}

// At the orderly end of a run, the restores still pending put the user's clipboard back first,
// without waiting for the pasted text to be read; then what Velto holds goes to the clipboard
// manager, or stays on disk, at the stamp it is held at, for the keeper. A text Velto left on the
// clipboard is kept the same way; a clipboard another program holds is not Velto's to keep.
TEST(ClipboardKeeperTest, AtTheEndWhatVeltoHoldsGoesToTheManagerOrStaysForTheKeeper) {
  using Manager = platform::clipboard::FakeClipboard::Manager;
  using settings::ClipboardHandling;
  struct Case {
    const char* what;
    ClipboardHandling handling;
    Manager manager;
    bool taken_by_another = false;
    Items on_disk;            // empty: no file
    Items manager_took = {};  // what the manager has
  } cases[] = {
      {"a paste's restore pending, no manager", ClipboardHandling::DontModify, Manager::None, false, kUsers},
      {"a paste's restore pending, a manager", ClipboardHandling::DontModify, Manager::Takes, false, {}, kUsers},
      {"a manager that refuses", ClipboardHandling::DontModify, Manager::Refuses, false, kUsers},
      {"the text left on the clipboard", ClipboardHandling::CopyToClipboard, Manager::None, false,
       {{"UTF8_STRING", "dictated"}}},
      {"another program took the clipboard", ClipboardHandling::DontModify, Manager::None, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir data;
    const fs::path file = data.path() / kClipboardBackupFile;
    Bench b;
    b.clip->items = kUsers;
    b.clip->manager = c.manager;
    b.settings.clipboard_handling = c.handling;
    auto ctx = b.ctx();
    ctx.clipboard_backup = file;
    // The window never asks for the pasted text: the restore waits for it as long as the run goes on.
    ctx.paste_read_limit = std::chrono::hours(1);
    if (c.taken_by_another) ctx.paste_read_limit = {};
    ASSERT_TRUE(paste_text("dictated", ctx).ok());
    if (c.taken_by_another) {
      b.wait_restores(1);
      ASSERT_TRUE(eventually([&] { return b.clip->items == kUsers; }));
      b.clip->external_copy("another program's");
    }
    keep_clipboard_at_exit(ctx);
    EXPECT_EQ(b.clip->manager_took, c.manager_took);
    if (c.on_disk.empty()) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    auto kept = read_clipboard_backup(file);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->snapshot.formats, c.on_disk);
    EXPECT_EQ(kept->stamp, b.clip->owner_stamp());
    EXPECT_EQ(b.clip->items, c.on_disk);
  }
}

}  // namespace
}  // namespace velto::clipboard
