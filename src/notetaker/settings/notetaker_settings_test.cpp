/*
 * Pins the settings' text form, the reader's accept and reject rules, and what loading and saving
 * do to a real folder. Two tables drive the text tests: the writer's cases are read back to show
 * that both directions agree, and the reader's accepted cases compare the whole record with the
 * defaults plus the named changes. The file tests share a fixture that gives each its own folder,
 * and several of them look at what a save leaves there, such as the .bad copy or a stray temporary
 * file. The last test covers the JSON form used by commands.
 */
#include "notetaker/settings/notetaker_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Whether a temporary file of the settings' writer stayed in the folder.
bool temporary_left(const fs::path& dir) {
  // rfind with position 0 matches at the start of the name only, so settings.json.tmp1 counts
  // while settings.json and settings.json.bad do not.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("settings.json.tmp", 0) == 0) return true;
  return false;
}

// Typed out in full instead of built from the record, so a changed default, key order or indent,
// or an added final line break, fails the comparison.
constexpr const char* kDefaultText =
    "{\n"
    "  \"calendar_urls\": [],\n"
    "  \"popup_enabled\": true,\n"
    "  \"popup_lead_seconds\": 60,\n"
    "  \"auto_start\": false,\n"
    "  \"widget_position\": \"right\",\n"
    "  \"widget_offset\": 0.5,\n"
    "  \"keep_audio\": false,\n"
    "  \"consent_acknowledged\": false,\n"
    "  \"auto_summary\": false,\n"
    "  \"meeting_language\": \"english\",\n"
    "  \"pause_music\": true,\n"
    "  \"menu_bar_meeting\": true,\n"
    "  \"show_live_panel\": true,\n"
    "  \"auto_stop\": true,\n"
    "  \"detect_calls\": true\n"
    "}";

TEST(NotetakerSettingsText, DefaultRecordIsWrittenExactly) {
  EXPECT_EQ(write_notetaker_settings_text({}), kDefaultText);
}

// Each case looks for one fragment, so a failure points to one rule of the format. Reading the
// text back covers what the fragment leaves out, such as the Hinglish language in the enumeration
// case.
TEST(NotetakerSettingsText, WriterTable) {
  struct Case {
    const char* name;
    NotetakerSettings settings;
    std::string expected_fragment;
  };
  auto with = [](auto change) {
    NotetakerSettings s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"two addresses, one per line",
       with([](auto& s) { s.calendar_urls = {"https://a.example/x.ics", "webcal://b/y"}; }),
       "{\n  \"calendar_urls\": [\n    \"https://a.example/x.ics\",\n    \"webcal://b/y\"\n  ],\n  \"popup_enabled\""},
      {"escapes, UTF-8 kept, slash plain",
       with([](auto& s) { s.calendar_urls = {"q\"b\\n\nt\tc\x01 é/"}; }),
       "    \"q\\\"b\\\\n\\nt\\tc\\u0001 é/\"\n"},
      {"whole offset keeps .0", with([](auto& s) { s.widget_offset = 1.0; }), "\"widget_offset\": 1.0,"},
      {"shortest offset", with([](auto& s) { s.widget_offset = 0.1 + 0.2; }), "\"widget_offset\": 0.30000000000000004,"},
      {"non-finite offset", with([](auto& s) { s.widget_offset = std::numeric_limits<double>::infinity(); }),
       "\"widget_offset\": null,"},
      {"enumerations by name",
       with([](auto& s) {
         s.widget_position = WidgetPosition::Bottom;
         s.meeting_language = MeetingLanguage::Hinglish;
       }),
       "\"widget_position\": \"bottom\","},
      {"small lead is stored as given", with([](auto& s) { s.popup_lead_seconds = 5; }), "\"popup_lead_seconds\": 5,"},
      {"last key, no final line break", with([](auto& s) { s.detect_calls = false; }), "\"detect_calls\": false\n}"},
  };
  for (const auto& c : cases) {
    std::string text = write_notetaker_settings_text(c.settings);
    EXPECT_NE(text.find(c.expected_fragment), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.back(), '}') << c.name;
    // The reader takes back what the writer wrote (a non-finite offset excepted).
    if (std::isfinite(c.settings.widget_offset)) {
      auto back = parse_notetaker_settings(text);
      ASSERT_TRUE(back.ok()) << c.name << ": " << back.error();
      EXPECT_EQ(back.value(), c.settings) << c.name;
    }
  }
}

// A rejected case has no record to compare, so its expect is none and is not called.
TEST(NotetakerSettingsText, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    std::function<void(NotetakerSettings&)> expect;  // the changes from the defaults
  };
  auto none = [](NotetakerSettings&) {};
  // The two sides of the lead's limit are both here: 4294967295 is the largest 32-bit value and is
  // taken, 4294967296 is refused. The long array fails by its length, with 16 elements for 15
  // fields.
  const std::vector<Case> cases = {
      {"{}", true, none},
      {" \t\r\n{ \"auto_stop\": false }\n\n", true, [](auto& s) { s.auto_stop = false; }},
      {"{\"auto_start\": true}", true, [](auto& s) { s.auto_start = true; }},
      {"{\"future_key\": {\"deep\": [1, null, {\"x\": 2}]}, \"keep_audio\": true}", true,
       [](auto& s) { s.keep_audio = true; }},
      {"{\"widget_position\": {\"left\": null}}", true, [](auto& s) { s.widget_position = WidgetPosition::Left; }},
      {"{\"widget_position\": \"top\", \"meeting_language\": \"dictation\"}", true,
       [](auto& s) {
         s.widget_position = WidgetPosition::Top;
         s.meeting_language = MeetingLanguage::Dictation;
       }},
      {"{\"popup_lead_seconds\": 5}", true, [](auto& s) { s.popup_lead_seconds = 5; }},
      {"{\"popup_lead_seconds\": 4294967295}", true, [](auto& s) { s.popup_lead_seconds = 4294967295u; }},
      {"{\"widget_offset\": 2}", true, [](auto& s) { s.widget_offset = 2; }},
      {"{\"widget_offset\": -0.25}", true, [](auto& s) { s.widget_offset = -0.25; }},
      {"[[\"https://c/x.ics\"], false, 30]", true,
       [](auto& s) {
         // Three elements fill the first three fields by position; the other twelve keep their
         // defaults.
         s.calendar_urls = {"https://c/x.ics"};
         s.popup_enabled = false;
         s.popup_lead_seconds = 30;
       }},
      // Every one of these discards the whole file.
      {"{\"popup_lead_seconds\": -5, \"auto_start\": true}", false, none},
      {"{\"popup_lead_seconds\": 90.5}", false, none},
      {"{\"popup_lead_seconds\": 4294967296}", false, none},
      {"{\"meeting_language\": \"german\"}", false, none},
      {"{\"widget_position\": {\"left\": 1}}", false, none},
      {"{\"widget_position\": {\"left\": null, \"top\": null}}", false, none},
      {"{\"auto_stop\": null}", false, none},
      {"{\"auto_stop\": \"false\"}", false, none},
      {"{\"calendar_urls\": [\"a\", 1]}", false, none},
      {"{\"auto_stop\": false, \"auto_stop\": false}", false, none},
      {"{\"consent_acknowledged\": true} {}", false, none},
      {"{\"consent_acknowledged\": true} x", false, none},
      {"{\"consent_acknowledged\": true", false, none},
      {"[[], true, 60, false, \"right\", 0.5, false, false, false, \"english\", true, true, true, true, true, true]",
       false, none},
      {"\"settings\"", false, none},
      {"", false, none},
  };
  for (const auto& c : cases) {
    auto parsed = parse_notetaker_settings(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text << (parsed.ok() ? "" : " -> " + parsed.error());
    // EXPECT does not end the test, so a case that failed to parse must be skipped before value()
    // is called.
    if (!c.ok || !parsed.ok()) continue;
    NotetakerSettings expected;
    c.expect(expected);
    EXPECT_EQ(parsed.value(), expected) << c.text;
  }
}

TEST(NotetakerSettingsText, ANulByteEndsNothing) {
  // A valid object followed by NUL and junk is not a valid file.
  std::string text = "{\"consent_acknowledged\": true}";
  // Added as a single char, because a literal holding the NUL would be taken as a C string and end
  // there, leaving out the junk.
  text += '\0';
  text += "junk";
  EXPECT_FALSE(parse_notetaker_settings(text).ok());
}

class NotetakerSettingsFile : public ::testing::Test {
 protected:
  // Declared before path, whose initialiser uses it; members are initialised in this order.
  TempDir dir;
  fs::path path = dir.path() / "settings.json";
};

TEST_F(NotetakerSettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
  EXPECT_EQ(load_notetaker_settings(path), NotetakerSettings{});
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(NotetakerSettingsFile, DamagedFileGivesDefaultsAndStaysUntouched) {
  // Cut off inside the literal true, so the consent the text seems to hold must not be taken over.
  write_file(path, "{\"consent_acknowledged\": tr");
  EXPECT_EQ(load_notetaker_settings(path), NotetakerSettings{});
  EXPECT_EQ(read_file(path), "{\"consent_acknowledged\": tr");
}

// What the user put in the file's place is neither opened (a FIFO would block the reader until
// a writer came) nor replaced by a save.
TEST_F(NotetakerSettingsFile, SomethingOtherThanAFileInItsPlaceGivesDefaultsAndIsKept) {
  const struct {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"folder", [&] { fs::create_directory(path); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes what the case before left, since mkfifo and create_directory need the name to be
    // free.
    fs::remove_all(path, ec);
    c.make();
    EXPECT_EQ(load_notetaker_settings(path), NotetakerSettings{});
    NotetakerSettings changed;
    changed.auto_start = true;
    Status saved = write_notetaker_settings_file(path, changed);
    EXPECT_FALSE(saved.ok());
    // The type is asked without opening the entry, so checking a FIFO cannot block, and an entry
    // replaced by a regular file would show.
    EXPECT_EQ(fs::symlink_status(path).type(), c.type);
    EXPECT_FALSE(temporary_left(dir.path()));
  }
}

TEST_F(NotetakerSettingsFile, SaveRoundTripsAndDropsUnknownKeys) {
  write_file(path, "{\"calendar_urls\": [\"https://x/c.ics\"], \"retired_key\": 3, \"popup_lead_seconds\": 5}");
  NotetakerSettings s = load_notetaker_settings(path);
  EXPECT_EQ(s.calendar_urls, std::vector<std::string>{"https://x/c.ics"});
  EXPECT_EQ(s.popup_lead_seconds, 5u);
  ASSERT_TRUE(write_notetaker_settings_file(path, s).ok());
  EXPECT_EQ(read_file(path).find("retired_key"), std::string::npos);
  EXPECT_EQ(load_notetaker_settings(path), s);
  // An unknown key does not make the file damaged, so no copy is set aside.
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bad"));
  EXPECT_FALSE(temporary_left(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the file, which holds private calendar addresses.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NotetakerSettingsFile, UnparsableFileIsKeptAsBadBeforeItIsReplaced) {
  // A torn file: the consent and the calendar are in it, but it no longer parses.
  const std::string torn = "{\n  \"calendar_urls\": [\n    \"https://cal/private.ics\"\n  ],\n  \"consent_ackn";
  write_file(path, torn);
  NotetakerSettings loaded = load_notetaker_settings(path);
  EXPECT_FALSE(loaded.consent_acknowledged);
  // A change from the defaults, so the load after the save shows that the new file was really read
  // and not that reading failed again.
  loaded.auto_start = true;
  ASSERT_TRUE(write_notetaker_settings_file(path, loaded).ok());
  EXPECT_EQ(read_file(dir.path() / "settings.json.bad"), torn);
  EXPECT_TRUE(load_notetaker_settings(path).auto_start);
  // A later save of a good file keeps the .bad copy as it was.
  ASSERT_TRUE(write_notetaker_settings_file(path, NotetakerSettings{}).ok());
  // The file replaced this time did parse, so the rename that would overwrite the copy did not
  // run.
  EXPECT_EQ(read_file(dir.path() / "settings.json.bad"), torn);
}

TEST_F(NotetakerSettingsFile, WriteIntoAMissingFolderFailsWithTheSystemText) {
  // The save does not create the folder. Nothing exists at this path, so the check of the old file
  // is skipped and the error comes from the atomic write.
  auto st = write_notetaker_settings_file(dir.path() / "gone" / "settings.json", {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
}

TEST(NotetakerSettingsJson, CommandArgumentTakesDefaultsForMissingKeys) {
  auto s = notetaker_settings_from_json(nlohmann::json{{"auto_summary", true}, {"widget_position", "left"}});
  ASSERT_TRUE(s.ok()) << s.error();
  NotetakerSettings expected;
  expected.auto_summary = true;
  expected.widget_position = WidgetPosition::Left;
  EXPECT_EQ(s.value(), expected);
  EXPECT_FALSE(notetaker_settings_from_json(nlohmann::json{{"auto_summary", 1}}).ok());
  // dump without an indent gives one line; its key order is the file's because to_json returns an
  // ordered_json.
  EXPECT_EQ(to_json(expected).dump(),
            "{\"calendar_urls\":[],\"popup_enabled\":true,\"popup_lead_seconds\":60,\"auto_start\":false,"
            "\"widget_position\":\"left\",\"widget_offset\":0.5,\"keep_audio\":false,\"consent_acknowledged\":false,"
            "\"auto_summary\":true,\"meeting_language\":\"english\",\"pause_music\":true,\"menu_bar_meeting\":true,"
            "\"show_live_panel\":true,\"auto_stop\":true,\"detect_calls\":true}");
}

}  // namespace
}  // namespace velto::notetaker
