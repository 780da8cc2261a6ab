/*
 * Starts a HistoryManager on database files prepared in a chosen state, then reads the file back
 * over a separate raw connection and checks the captured log lines. The states cover a missing
 * folder, each earlier schema version, legacy tracking, a newer version, a step that fails, a path
 * that cannot be opened and a full disk. make_fixture builds most of them, and tests that need a
 * mismatch between tables and user_version set the version themselves afterwards.
 */
#include "managers/history/history_schema.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "managers/history/history_manager.h"
#include "managers/history/history_test_support.h"
#include "support/small_disk.h"

namespace velto::history {
namespace {

using testing::HistoryFixture;
using testing::LogCapture;
using testing::RawDb;

// The tables as earlier releases left them, written independently of the migration code.
const char* kSchemaAt[] = {
    "",
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL);",
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT);",
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT);",
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, "
    "post_process_requested BOOLEAN NOT NULL DEFAULT 0);",
};

// description, checksum and execution_time are NOT NULL without a default, so an insert must
// supply them; installed_on fills itself.
const char* kLegacyTable =
    "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
    "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, "
    "execution_time BIGINT NOT NULL);";

// A database at `version` holding two dictations (one failed) and, for one, its recording.
void make_fixture(HistoryFixture& f, int version, bool set_user_version = true) {
  // The recordings folder lies inside the data folder, so this makes both before the database file
  // is opened.
  std::filesystem::create_directories(f.recordings());
  RawDb db(f.db_path());
  if (version > 0) {
    db.exec(kSchemaAt[version]);
    // Names only the columns of version 1, so the same insert fits the tables of versions 1 to 4.
    db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
            "('velto-1780000000.wav', 1780000000, 1, 'old', 'hello old world'), "
            "('velto-1780000100.wav', 1780000100, 0, 'failed', '')");
    // Only the first dictation gets a recording. The tests expect its 32000 to come out as a
    // duration_ms of 2000, which is 16 to the millisecond.
    testing::write_wav(f.recordings() / "velto-1780000000.wav", 32000);
  }
  // Without this the file keeps SQLite's initial user_version of 0, whatever tables it holds.
  if (set_user_version) db.exec("PRAGMA user_version = " + std::to_string(version));
}

// Gives one string per column in table order, its fields joined by bars, so comparing two results
// also compares the column order. notnull is quoted because it is an SQLite keyword.
std::vector<std::string> table_info(RawDb& db, const std::string& table) {
  return db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

TEST(HistorySchema, NewDatabaseInMissingFolderEndsAtCurrentVersion) {
  HistoryFixture f;
  LogCapture logs;
  // Makes sure the folder found later was made by the start and not by the fixture.
  ASSERT_FALSE(std::filesystem::exists(f.data_dir()));
  auto manager = f.create();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(std::filesystem::is_directory(f.recordings()));
  RawDb db(f.db_path());
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 5);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM transcription_history"), 0);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM dictation_days"), 0);
  // day shows 0 for notnull although it is the primary key, because SQLite does not imply NOT NULL
  // for a TEXT key.
  EXPECT_EQ(table_info(db, "dictation_days"),
            (std::vector<std::string>{"day|TEXT|0|NULL|1", "dictations|INTEGER|1|0|0", "words|INTEGER|1|0|0",
                                      "timed_words|INTEGER|1|0|0", "duration_ms|INTEGER|1|0|0"}));
  EXPECT_TRUE(logs.contains("Database migrated from version 0 to 5"));
  EXPECT_TRUE(logs.contains("Seeded dictation stats from 0 history entries"));
  EXPECT_TRUE(logs.contains("Created recordings directory: " + f.recordings().string()));
  EXPECT_TRUE(logs.contains("Initializing database at " + f.db_path().string()));
}

TEST(HistorySchema, EveryEarlierVersionMigratesKeepingRowsAndSeedsOnce) {
  // The columns a fresh database gets, to compare each migrated one against.
  std::vector<std::string> fresh_columns;
  {
    HistoryFixture fresh;
    ASSERT_TRUE(fresh.create());
    RawDb db(fresh.db_path());
    fresh_columns = table_info(db, "transcription_history");
  }
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    HistoryFixture f;
    make_fixture(f, version);
    {
      // The block ends this capture before the second start below is captured on its own.
      LogCapture logs;
      ASSERT_TRUE(f.create());
      EXPECT_TRUE(logs.contains("Database migrated from version " + std::to_string(version) + " to 5"));
      // One of the two entries counts, as the failed one has an empty text.
      EXPECT_TRUE(logs.contains("Seeded dictation stats from 1 history entries"));
    }
    RawDb db(f.db_path());
    EXPECT_EQ(db.query_int("PRAGMA user_version"), 5);
    EXPECT_EQ(table_info(db, "transcription_history"), fresh_columns);
    // The fixture never sets post_process_requested, so both rows show the column's default of 0.
    // The empty text of row 2 leaves two bars side by side.
    EXPECT_EQ(db.rows("SELECT id, saved, transcription_text, post_process_requested FROM transcription_history"),
              (std::vector<std::string>{"1|1|hello old world|0", "2|0||0"}));
    // 1780000000 is 2026-05-28 in Berlin; the failed dictation is not counted.
    EXPECT_EQ(db.rows("SELECT * FROM dictation_days"), std::vector<std::string>{"2026-05-28|1|3|3|2000"});

    // Starts again on the same file, now at version 5, where neither a migration nor a seeding may
    // run.
    LogCapture again;
    ASSERT_TRUE(f.create());
    EXPECT_TRUE(again.contains("Database already at latest version 5"));
    EXPECT_FALSE(again.contains("Seeded dictation stats"));
    // The one row stands for "hello old world": one dictation, three words, all three timed
    // because the recording exists, over 2000 ms. Counting it again on the second start must not
    // alter these numbers.
    EXPECT_EQ(db.rows("SELECT * FROM dictation_days"), std::vector<std::string>{"2026-05-28|1|3|3|2000"});
  }
}

// The statistics table is present but empty while a countable dictation exists. Seeding therefore
// has to depend on a migration having run, not on the table being empty.
TEST(HistorySchema, CurrentVersionWithoutStatisticsIsLeftAlone) {
  HistoryFixture f;
  make_fixture(f, 4, false);
  {
    RawDb db(f.db_path());
    // Adds dictation_days to the version 4 tables, so the file really has the schema its version
    // claims.
    db.exec(std::string(migration_step(5)));
    db.exec("PRAGMA user_version = 5");
  }
  LogCapture logs;
  ASSERT_TRUE(f.create());
  RawDb db(f.db_path());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM dictation_days"), 0);
  EXPECT_FALSE(logs.contains("Seeded"));
}

// Tables, user_version and legacy rows are set independently, since the take-over depends on how
// they disagree.
struct LegacyCase {
  const char* name;
  int schema_version;           // tables present in the file
  int user_version;             // PRAGMA user_version in the file
  // Spliced into a VALUES list as it stands. Its opening parentheses are counted later to get the
  // number of rows, so each row needs exactly one.
  const char* legacy_rows;      // (version, success) rows
  int64_t expected_before;      // version the migration starts from
  bool converted;
};

TEST(HistorySchema, LegacyTrackingIsTakenOverOnce) {
  // In the third case the highest successful version is 2, so step 3 runs again on tables that
  // lack its column. In the last case user_version 2 wins over the legacy 4; taking 4 would skip
  // steps 3 and 4 and leave their columns out.
  const LegacyCase cases[] = {
      {"successful 1-3, user_version 0", 3, 0, "(1,1),(2,1),(3,1)", 3, true},
      {"successful 1-4, user_version 0", 4, 0, "(1,1),(2,1),(3,1),(4,1)", 4, true},
      {"3 failed, so 1-2 count", 2, 0, "(1,1),(2,1),(3,0)", 2, true},
      {"no successful row", 0, 0, "(1,0),(2,0)", 0, false},
      {"already tracked by user_version", 2, 2, "(1,1),(2,1),(3,1),(4,1)", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    make_fixture(f, c.schema_version);
    std::string values = c.legacy_rows;
    {
      RawDb db(f.db_path());
      db.exec(kLegacyTable);
      // column1 and column2 are the names SQLite gives the columns of a VALUES list. The constants
      // fill the remaining NOT NULL columns.
      std::string sql = "INSERT INTO _sqlx_migrations (version, success, description, checksum, execution_time) "
                        "SELECT column1, column2, 'm', x'00', 0 FROM (VALUES " + values + ")";
      db.exec(sql);
      // Overwrites the version make_fixture has set, which equals the schema version and would
      // prevent a conversion in the first three cases.
      db.exec("PRAGMA user_version = " + std::to_string(c.user_version));
    }
    LogCapture logs;
    ASSERT_TRUE(f.create());
    EXPECT_EQ(logs.contains("Migration tracking converted: user_version set to " +
                            std::to_string(c.expected_before)),
              c.converted);
    // Checked for converted and unconverted cases alike, as it shows which version the steps
    // really started from.
    EXPECT_TRUE(logs.contains("Database migrated from version " + std::to_string(c.expected_before) + " to 5"));
    RawDb db(f.db_path());
    EXPECT_EQ(db.query_int("PRAGMA user_version"), 5);
    // The legacy table is only read.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM _sqlx_migrations"),
              static_cast<int64_t>(std::count(values.begin(), values.end(), '(')));
  }
}

TEST(HistorySchema, NewerDatabaseStopsStartWithoutChanges) {
  HistoryFixture f;
  make_fixture(f, 4);
  // One above kSchemaVersion, the smallest version that is refused.
  RawDb(f.db_path()).exec("PRAGMA user_version = 6");
  // Calls create directly, because the test needs the failed result itself.
  auto manager = HistoryManager::create(f.options());
  ASSERT_FALSE(manager.ok());
  RawDb db(f.db_path());
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 6);
  // The version 4 fixture has no such table, so finding none shows that step 5 did not run.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dictation_days'"), 0);
}

TEST(HistorySchema, FailedStepRollsBackTheWholeRun) {
  HistoryFixture f;
  // Claims version 2 but already has the columns of steps 3 and 4, so step 3 fails.
  make_fixture(f, 4, false);
  RawDb(f.db_path()).exec("PRAGMA user_version = 2");
  auto manager = HistoryManager::create(f.options());
  ASSERT_FALSE(manager.ok());
  // This is SQLite's own wording for step 3 adding post_process_prompt a second time, and it has
  // to survive the prefix that the migration puts before it.
  EXPECT_NE(manager.error().find("duplicate column name"), std::string::npos) << manager.error();
  RawDb db(f.db_path());
  // Still the claimed 2, so a further start would try step 3 again rather than skip it.
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 2);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dictation_days'"), 0);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM transcription_history"), 2);
}

TEST(HistorySchema, UnopenableDatabaseFailsCreation) {
  HistoryFixture f;
  std::filesystem::create_directories(f.db_path());  // a folder where the file should be
  auto manager = HistoryManager::create(f.options());
  EXPECT_FALSE(manager.ok());
}

// A disk too full for the database: a database this start was making is removed again (no empty
// history.db for the next start to take for one), with the reason in the error; one that was
// there already, which the same disk cannot migrate, stays byte for byte.
TEST(HistorySchema, ADatabaseAFullDiskCannotMakeIsRemovedAndAnExistingOneKept) {
  HistoryFixture f;
  std::string why;
  // The data folder itself becomes a disk of 128 KiB, so whatever the manager writes there meets
  // the limit.
  auto small = testing_support::SmallDisk::mount(f.data_dir(), 128 << 10, &why);
  // Where such a disk cannot be mounted, the test is skipped with the reason instead of failing.
  if (!small) GTEST_SKIP() << why;
  ASSERT_TRUE(small->fill());
  LogCapture logs;
  auto made = HistoryManager::create(f.options());
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("database or disk is full"), std::string::npos) << made.error();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.data_dir())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // Neither the database nor a journal beside it may remain, while the recordings folder stays.
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "recordings"}));
  EXPECT_TRUE(logs.contains("Removed " + f.db_path().string() + ", which could not be made"));

  // An older database the full disk cannot bring up to date.
  small->empty();
  // Built in the space just freed. At version 1 the file still has four steps to go, so the start
  // has to write.
  make_fixture(f, 1);
  // Taken before the disk is filled again, as the state that the failed migration must leave
  // behind.
  const std::string before = testing_support::read_file(f.db_path());
  ASSERT_TRUE(small->fill());
  auto migrated = HistoryManager::create(f.options());
  ASSERT_FALSE(migrated.ok());
  // Stops here if the file is gone, since the next check reads it.
  ASSERT_TRUE(std::filesystem::exists(f.db_path()));
  // Compared with == inside EXPECT_TRUE, so a failure prints the message and not two binary files.
  EXPECT_TRUE(testing_support::read_file(f.db_path()) == before) << "the database was changed";
}

}  // namespace
}  // namespace velto::history
