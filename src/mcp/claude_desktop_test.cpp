/*
 * Checks how the entry for Claude Desktop is written, refused and reported, by staging a
 * configuration file in a temporary folder and comparing exact bytes afterwards. The fixture aims
 * the connect and status functions at that folder, so the tests pass data through files on disk
 * and build a new ClaudePlaces for each call. Most tests follow one path: write a file, connect,
 * then read back the configuration, its backup, its permissions or the folder's listing. Refusals
 * are held to leaving the file's text as it was, and a second connect to changing nothing. The
 * last test goes further and starts the built executable from the entry just written.
 */
#include "mcp/claude_desktop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>

#include "mcp/mcp_fixture.h"
#include "support/file_stamp.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using json = nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Only compared and written as text, so nothing has to exist at this path. It must stay clear of
// the two patterns claude_exe_blocked looks for, or the connects below would be refused before
// they reach the file.
constexpr const char* kExe = "/opt/velto/bin/velto";

// Holds one temporary folder per test, which plays the part of XDG_CONFIG_HOME. Nothing is created
// in it up front: a test that needs the "Claude" folder or the file writes them itself, so a
// missing folder is the starting state.
class ClaudeRegistration : public ::testing::Test {
 protected:
  // Gives the folder explicitly instead of calling claude_places, which would read the real
  // environment and could reach the user's own configuration. A null home is fine because the
  // first argument is not empty.
  ClaudePlaces places(std::string exe = kExe) {
    ClaudePlaces p;
    p.exe = std::move(exe);
    p.config = claude_desktop_config_path(dir_.path().string().c_str(), nullptr);
    return p;
  }
  // Spelled out separately from claude_desktop_config_path; the two must name the same file, or
  // the tests would stage one file while connect edits another.
  std::filesystem::path config() { return dir_.path() / "Claude" / "claude_desktop_config.json"; }
  TempDir dir_;
};

TEST(ClaudeConfigPath, XdgFolderThenHome) {
  EXPECT_EQ(claude_desktop_config_path("/x", "/h"), std::filesystem::path("/x/Claude/claude_desktop_config.json"));
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to "/h/.config" instead of
  // becoming relative to the working directory.
  EXPECT_EQ(claude_desktop_config_path("", "/h"), std::filesystem::path("/h/.config/Claude/claude_desktop_config.json"));
  EXPECT_EQ(claude_desktop_config_path(nullptr, "/h"), std::filesystem::path("/h/.config/Claude/claude_desktop_config.json"));
  EXPECT_EQ(claude_desktop_config_path(nullptr, nullptr), std::nullopt);
}

// Covers the answers that come before the file is looked at: no settings folder, a blocked
// executable path, and an executable path that could not be found.
TEST_F(ClaudeRegistration, NoFolderNamedAndBlockedCopies) {
  ClaudePlaces none;
  none.exe = std::string(kExe);
  auto status = claude_connection_status(none);
  ASSERT_TRUE(status.ok());
  // The values follow the field order of ClaudeConnection. The two nullopts are blocked and then
  // config_path, both optional strings, so reordering those fields would still compile. The
  // command for Claude Code is filled in even with no settings folder.
  EXPECT_EQ(*status, (ClaudeConnection{false, false, "claude mcp add --scope user velto -- \"/opt/velto/bin/velto\" mcp",
                                       std::nullopt, std::nullopt, false}));
  EXPECT_EQ(connect_claude_desktop(none).error(), kClaudeNoSettingsFolder);

  write_file(config(), "{\"keep\": 1}");
  write_file(dir_.path() / "Claude" / "Preferences", "{}");  // Claude Desktop's own
  // The first path matches by its beginning, "/Volumes/", the second by "/AppTranslocation/"
  // anywhere in it. Status still looks at the folder for a blocked path, so desktop_installed is
  // true, while connect returns before it reads the file.
  for (const char* exe : {"/Volumes/Velto/velto", "/tmp/AppTranslocation/x/velto"}) {
    auto s = claude_connection_status(places(exe));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->blocked, kClaudeBlocked) << exe;
    EXPECT_TRUE(s->desktop_installed) << exe;
    EXPECT_EQ(connect_claude_desktop(places(exe)).error(), kClaudeBlocked) << exe;
    EXPECT_EQ(read_file(config()), "{\"keep\": 1}");
  }
  // "/Volumes" has 8 characters and the blocked prefix has 9 with its closing slash, so the bare
  // folder name is not a match.
  EXPECT_EQ(claude_connection_status(places("/Volumes")).value().blocked, std::nullopt);

  ClaudePlaces broken;
  broken.exe = make_error("no executable");
  EXPECT_EQ(claude_connection_status(broken).error(), "no executable");
}

TEST_F(ClaudeRegistration, FreshFileIsCreatedAndReportedConnected) {
  // Taken before the folder exists: listing it fails, which counts as not found and not as an
  // error, and the configuration path is reported all the same.
  auto before = claude_connection_status(places());
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->desktop_installed);
  EXPECT_EQ(before->config_path, config().string());
  ASSERT_TRUE(connect_claude_desktop(places()).ok());
  // "args" stands before "command" because nlohmann's default object type sorts its keys. A new
  // file is dumped with two spaces of indent and gets a closing newline.
  EXPECT_EQ(read_file(config()),
            "{\n  \"mcpServers\": {\n    \"velto\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
            "      \"command\": \"/opt/velto/bin/velto\"\n    }\n  }\n}\n");
  // There was no earlier text to keep, so a first connect without a file leaves no backup.
  EXPECT_FALSE(std::filesystem::exists(claude_config_backup_path(config())));
  for (const auto& e : std::filesystem::directory_iterator(config().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".velto-tmp-"), std::string::npos) << "left behind: " << e.path();
  auto after = claude_connection_status(places());
  ASSERT_TRUE(after.ok());
  // The folder is the connect's own doing: Claude Desktop is still not there.
  EXPECT_FALSE(after->desktop_installed);
  EXPECT_TRUE(after->desktop_connected);
  EXPECT_FALSE(after->can_reopen);
  // The same file read for another executable path is not connected: the command must equal the
  // path exactly, so a moved executable has to connect again.
  EXPECT_FALSE(claude_connection_status(places("/elsewhere/velto")).value().desktop_connected);
}

// Claude Desktop counts as found once its settings folder holds a file of its own; the files a
// connect writes there (the configuration, its backup, a temporary file) are no sign of it.
TEST_F(ClaudeRegistration, ClaudeDesktopIsFoundByFilesOfItsOwnNotByTheConnectsFiles) {
  const std::filesystem::path folder = dir_.path() / "Claude";
  struct Case {
    const char* name;
    // Paths below the settings folder. An empty list leaves the folder missing, and "." makes it
    // without any file. "Cache/data" shows up as the single entry "Cache", since the search does
    // not go into subfolders.
    std::vector<std::string> files;
    bool found;
  } cases[] = {
      {"no folder", {}, false},
      {"an empty folder", {"."}, false},
      {"the config alone", {"claude_desktop_config.json"}, false},
      {"the config, its backup and a temporary file",
       {"claude_desktop_config.json", "claude_desktop_config.json.velto-backup",
        "claude_desktop_config.json.velto-tmp-x7Qa2B"},
       false},
      {"a temporary file a crash left behind, alone", {"claude_desktop_config.json.velto-tmp-9fKp0z"}, false},
      {"another program's temporary file", {"claude_desktop_config.json.other-tmp-9fKp0z"}, true},
      {"a file of Claude Desktop's beside the config", {"claude_desktop_config.json", "Preferences"}, true},
      {"a folder of Claude Desktop's", {"Cache/data"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder; a "Preferences" left from an earlier one would turn the
    // following cases into found.
    std::filesystem::remove_all(folder);
    for (const auto& f : c.files) {
      if (f == ".")
        std::filesystem::create_directories(folder);
      else
        write_file(folder / f, "{}");
    }
    EXPECT_EQ(claude_desktop_found(config()), c.found);
    auto status = claude_connection_status(places());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->desktop_installed, c.found);
  }
  // A connect on a computer without Claude Desktop writes the config and still finds no Claude
  // Desktop; once Claude Desktop has started, the same config is found and connected.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(connect_claude_desktop(places()).ok());
  auto written = claude_connection_status(places()).value();
  EXPECT_TRUE(written.desktop_connected);
  EXPECT_FALSE(written.desktop_installed);
  write_file(folder / "Preferences", "{}");
  auto started = claude_connection_status(places()).value();
  EXPECT_TRUE(started.desktop_connected);
  EXPECT_TRUE(started.desktop_installed);
}

// Each file as found and the file after connecting: only the entry's text changes, the rest of
// the file (order, number text, layout, line ends) stays byte for byte; refused files stay as
// they were.
TEST_F(ClaudeRegistration, FileCases) {
  // The result for a file of white space only, which is replaced whole and ends in a newline. The
  // "{}" case expects the same text without that newline, because there only the braces are edited
  // and the input had nothing after them.
  const std::string fresh =
      "{\n  \"mcpServers\": {\n    \"velto\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
      "      \"command\": \"/opt/velto/bin/velto\"\n    }\n  }\n}\n";
  // The form used where the member's key does not begin its line: dump() without indent puts no
  // spaces after colons or commas. Hence the mixed look of some results: added keys are followed
  // by ": ", while a new servers object reads {"velto":{ with no space.
  const std::string inline_entry = R"({"args":["mcp"],"command":"/opt/velto/bin/velto"})";
  // The depth cases sit around the limit of 128: the outer object counts as one level, so 127
  // nested arrays make 128 and pass, while 129 make 130 and are refused. The text with a NUL gives
  // its length, 5, since a plain literal would end at the NUL and become a valid "{}".
  const struct {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nothing: refused, the file stays byte for byte
    // Null marks a case that must succeed. Otherwise it is the message without the " File: <path>"
    // ending, which the loop adds.
    const char* error;
  } cases[] = {
      {"blank", " \n\t\n", fresh, nullptr},
      {"empty object", "{}", "{\n  \"mcpServers\": {\n    \"velto\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
                             "      \"command\": \"/opt/velto/bin/velto\"\n    }\n  }\n}", nullptr},
      {"array", "[]", std::nullopt, "Claude Desktop's config file is not a JSON object, so Velto left it alone."},
      {"string", "\"x\"", std::nullopt, "Claude Desktop's config file is not a JSON object, so Velto left it alone."},
      {"broken", "{\"mcpServers\": ", std::nullopt, "Claude Desktop's config file is not valid JSON, so Velto left it alone."},
      {"nul", std::string("{}\0{}", 5), std::nullopt, "Claude Desktop's config file is not valid JSON, so Velto left it alone."},
      {"not utf-8", "{\"a\": \"\xff\"}", std::nullopt, "Claude Desktop's config file is not UTF-8 text, so Velto left it alone."},
      {"too deep", "{\"a\": " + std::string(129, '[') + std::string(129, ']') + "}", std::nullopt,
       "Claude Desktop's config file nests deeper than 128 levels, so Velto left it alone."},
      {"deep but fine", "{\"a\": " + std::string(127, '[') + std::string(127, ']') + "}",
       "{\"a\": " + std::string(127, '[') + std::string(127, ']') + ", \"mcpServers\": {\"velto\":" + inline_entry + "}}",
       nullptr},
      {"servers not an object", R"({"zeta": true, "mcpServers": ["x"], "alpha": {"b": 2, "a": 1.5}})",
       std::string(R"({"zeta": true, "mcpServers": {"velto":)") + inline_entry + R"(}, "alpha": {"b": 2, "a": 1.5}})",
       nullptr},
      {"old entry and another server",
       R"({"mcpServers": {"velto": {"command": "/old/velto", "args": ["x"], "env": {"A": "1"}}, "other": {"command": "o", "args": []}}})",
       std::string(R"({"mcpServers": {"velto": )") + inline_entry + R"(, "other": {"command": "o", "args": []}}})", nullptr},
      {"laid out, four spaces, numbers only other programs read",
       "{\n    \"zeta\": 1.10,\n    \"big\": 123456789012345678901234567890,\n    \"tiny\": 1E-7,\n"
       "    \"mcpServers\": {\n        \"other\": {\"command\": \"o\", \"args\": [\"--port\", 8080]}\n    },\n"
       "    \"after\": [1.0, -0.0]\n}\n",
       "{\n    \"zeta\": 1.10,\n    \"big\": 123456789012345678901234567890,\n    \"tiny\": 1E-7,\n"
       "    \"mcpServers\": {\n        \"other\": {\"command\": \"o\", \"args\": [\"--port\", 8080]},\n"
       "        \"velto\": {\n            \"args\": [\n                \"mcp\"\n            ],\n"
       "            \"command\": \"/opt/velto/bin/velto\"\n        }\n    },\n"
       "    \"after\": [1.0, -0.0]\n}\n",
       nullptr},
      {"no servers yet, CRLF line ends", "\xEF\xBB\xBF{\r\n  \"b\": 2.50,\r\n  \"a\": 1\r\n}\r\n",
       "\xEF\xBB\xBF{\r\n  \"b\": 2.50,\r\n  \"a\": 1,\r\n  \"mcpServers\": {\r\n    \"velto\": {\r\n      \"args\": [\r\n"
       "        \"mcp\"\r\n      ],\r\n      \"command\": \"/opt/velto/bin/velto\"\r\n    }\r\n  }\r\n}\r\n",
       nullptr},
      // Repeated entries leave one: the last, which readers took, repointed.
      {"an older entry, laid out, repeated",
       "{\n\t\"mcpServers\": {\n\t\t\"velto\": 1,\n\t\t\"velto\": {\n\t\t\t\"command\": \"/old\"\n\t\t}\n\t},\n\t\"x\": 0.30\n}",
       "{\n\t\"mcpServers\": {\n\t\t\"velto\": {\n\t\t\t\"args\": [\n\t\t\t\t\"mcp\"\n\t\t\t],\n"
       "\t\t\t\"command\": \"/opt/velto/bin/velto\"\n\t\t}\n\t},\n\t\"x\": 0.30\n}",
       nullptr},
      {"two entries among other servers, on one line",
       R"({"mcpServers": {"a": {"command": "a"}, "velto": {"command": "/one"}, "b": 2, )"
       R"("velto": {"command": "/two"}, "c": 3}})",
       std::string(R"({"mcpServers": {"a": {"command": "a"}, "b": 2, "velto": )") + inline_entry + R"(, "c": 3}})",
       nullptr},
      {"three entries, the last one already right",
       std::string(R"({"mcpServers": {"velto": 1, "velto": 2, "velto": )") + inline_entry + "}}",
       std::string(R"({"mcpServers": {"velto": )") + inline_entry + "}}", nullptr},
  };
  for (const auto& c : cases) {
    write_file(config(), c.before);
    // An existing backup is kept by later connects, so one left from the previous case would hold
    // that case's text and fail the comparison below.
    std::filesystem::remove(claude_config_backup_path(config()));
    Status s = connect_claude_desktop(places());
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), std::string(c.error) + " File: " + config().string()) << c.name;
      EXPECT_EQ(read_file(config()), c.before) << c.name;
      // Refusals return before the backup is written, so a refused file gains no neighbour.
      EXPECT_FALSE(std::filesystem::exists(claude_config_backup_path(config()))) << c.name;
      EXPECT_FALSE(claude_connection_status(places()).value().desktop_connected) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
    // For repeated entries the last one is rewritten first and the earlier ones are then cut from
    // the back, each up to the next member's key. In the one-line case this takes out "velto":
    // {"command": "/one"} with its comma and space, so "b" follows "a" directly.
    EXPECT_EQ(read_file(config()), *c.after) << c.name;
    EXPECT_EQ(read_file(claude_config_backup_path(config())), c.before) << c.name;
    EXPECT_TRUE(claude_connection_status(places()).value().desktop_connected) << c.name;
    // Connecting again changes nothing.
    ASSERT_TRUE(connect_claude_desktop(places()).ok()) << c.name;
    // The second edit yields the text already on disk, so connect skips the write. This holds only
    // if the entry it writes is laid out the same way when it is replaced as when it was added.
    EXPECT_EQ(read_file(config()), *c.after) << c.name;
  }
}

// A file the user made read-only is theirs to change: connecting refuses, and the file, its
// permissions and the folder stay as they were (also for root, who could replace it).
TEST_F(ClaudeRegistration, AReadOnlyFileIsLeftAlone) {
  const std::string before = R"({"mcpServers": {"other": {"command": "o"}}})";
  // None of these modes has a write bit, which is what the refusal tests besides access(): for
  // root access() succeeds, so the mode alone decides. The execute bits in 0555 make no
  // difference.
  for (const mode_t mode : {0444, 0400, 0555}) {
    SCOPED_TRACE(mode);
    // Clears the previous case's file by removing the folder. Deleting needs write permission on
    // the folder, not on the file, so the read-only mode does not get in the way, whereas writing
    // over the file could fail.
    std::filesystem::remove_all(config().parent_path());
    write_file(config(), before);
    ASSERT_EQ(::chmod(config().c_str(), mode), 0);
    Status s = connect_claude_desktop(places());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              "Claude Desktop's config file is read-only, so Velto left it alone. File: " + config().string());
    EXPECT_EQ(read_file(config()), before);
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(config().parent_path()))
      names.push_back(e.path().filename().string());
    // Neither a backup nor a temporary file may appear: the permission check has to stay ahead of
    // both writes.
    EXPECT_EQ(names, std::vector<std::string>{"claude_desktop_config.json"});
  }
}

// The file is replaced through a temporary file of its own: a link planted at the name a fixed
// temporary file would have had is not written through, the file keeps its permissions, and no
// temporary file stays.
TEST_F(ClaudeRegistration, APlantedLinkBesideTheFileIsNotFollowed) {
  const auto outside = dir_.path() / "outside.txt";
  write_file(outside, "someone else's");
  write_file(config(), "{}");
  // Differs from the 0600 a new file gets, so the check below can tell that the mode was taken
  // from the existing file.
  ASSERT_EQ(::chmod(config().c_str(), 0640), 0);
  // The name the temporary file had before it got a random ending.
  std::filesystem::create_symlink(outside, config().string() + ".velto-tmp");
  ASSERT_TRUE(connect_claude_desktop(places()).ok());
  EXPECT_EQ(read_file(outside), "someone else's");
  EXPECT_TRUE(claude_config_points_to_exe(config(), kExe));
  // symlink_status does not follow links, so this looks at the configuration entry itself and
  // would notice if it had become a link.
  EXPECT_EQ(std::filesystem::symlink_status(config()).type(), std::filesystem::file_type::regular);
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config().parent_path()))
    names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. The planted link is expected to remain, beside the backup.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"claude_desktop_config.json", "claude_desktop_config.json.velto-backup",
                                             "claude_desktop_config.json.velto-tmp"}));
}

TEST_F(ClaudeRegistration, RightCommandWithOtherArgumentsStillCounts) {
  write_file(config(), R"({"mcpServers": {"velto": {"command": "/opt/velto/bin/velto", "args": ["serve"]}}})");
  // Only "command" decides whether the file counts as connected; the arguments are not compared.
  // In the second file the command is an array holding the right path, which is not a string and
  // so does not match.
  EXPECT_TRUE(claude_config_points_to_exe(config(), kExe));
  write_file(config(), R"({"mcpServers": {"velto": {"command": ["/opt/velto/bin/velto"]}}})");
  EXPECT_FALSE(claude_config_points_to_exe(config(), kExe));
}

// Reading a folder fails with an error other than a missing file. The difference matters: a
// missing file leads to a fresh one being written, any other read error to a refusal.
TEST_F(ClaudeRegistration, AnUnreadableFileIsLeftAlone) {
  // A folder where the file should be cannot be read as text (also as root).
  std::filesystem::create_directories(config());
  write_file(config() / "inside", "x");
  Status s = connect_claude_desktop(places());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Claude Desktop's config file could not be read (Is a directory), so Velto left it alone. File: " +
                           config().string());
  EXPECT_EQ(read_file(config() / "inside"), "x");
  EXPECT_FALSE(std::filesystem::exists(claude_config_backup_path(config())));
  EXPECT_FALSE(claude_connection_status(places()).value().desktop_connected);
}

// A config past 4 MiB is refused before it is read, and nothing is written beside it; one of
// exactly 4 MiB (white space, which starts a fresh file) is still taken.
TEST_F(ClaudeRegistration, AConfigPastTheSizeBoundIsRefusedUnread) {
  // Repeats the limit set in the implementation, 4194304 bytes, which is private to it; the two
  // have to change together, as does the "4 MiB" in the expected message.
  const size_t bound = size_t{4} << 20;
  struct Case {
    const char* name;
    uintmax_t size;
    bool refused;
  } cases[] = {{"at the bound", bound, false},
               {"one byte past it", bound + 1, true},
               {"3 GB, sparse", uintmax_t{3} << 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config().parent_path());
    write_file(config(), "");
    // Growing the file this way writes no data, so on a file system with sparse files the 3 GB
    // case takes next to no disk space or time.
    std::filesystem::resize_file(config(), c.size);  // NUL bytes, not read when refused
    // The bytes from resize_file would be refused as invalid JSON. Spaces take the path for a
    // blank file, so this case tests the size limit alone.
    if (!c.refused) write_file(config(), std::string(c.size, ' '));
    // Taken after the last write of the setup, so a later difference could only come from the
    // calls under test.
    const auto before = testing_support::stamp_of(config());
    ASSERT_TRUE(before);
    // False for all three cases, though for different reasons: white space alone does not parse as
    // JSON, and the larger files are refused by the reader.
    EXPECT_FALSE(claude_config_points_to_exe(config(), kExe));
    Status s = connect_claude_desktop(places());
    if (!c.refused) {
      EXPECT_TRUE(s.ok()) << s.error();
      EXPECT_TRUE(claude_connection_status(places()).value().desktop_connected);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              "Claude Desktop's config file is larger than 4 MiB, so Velto left it alone. File: " + config().string());
    EXPECT_EQ(testing_support::stamp_of(config()), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(config().parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"claude_desktop_config.json"});
    EXPECT_FALSE(claude_connection_status(places()).value().desktop_connected);
  }
}

// The entry written for the built executable starts a server that the official SDK client uses.
TEST_F(ClaudeRegistration, TheEntryServesTheSdkClient) {
  const std::string node = VELTO_NODE_EXECUTABLE;
  // A missing Node.js fails the test instead of skipping it. NOTFOUND is the ending CMake's find
  // commands give to a search without a result.
  ASSERT_FALSE(node.empty() || node.find("NOTFOUND") != std::string::npos) << "Node.js is needed for this test";
  // Uses the built executable in place of kExe, since the command in this entry is really run.
  ASSERT_TRUE(connect_claude_desktop(places(VELTO_EXECUTABLE)).ok());
  // Must be a copy: the parsed document is a temporary that ends with this statement, and a
  // reference into it would dangle.
  const json entry = json::parse(read_file(config()))["mcpServers"]["velto"];
  ASSERT_EQ(entry["args"], json::array({"mcp"}));
  TempDir data;
  fixture::write_notes(data.path());
  fixture::write_history(data.path());
  testing_support::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  // The command and arguments come from the file as written, not from constants, so a wrong entry
  // makes the run fail. The argument list travels as JSON text because it has to fit in one
  // process argument.
  auto r = testing_support::run_process({node, VELTO_MCP_CLIENT_SCRIPT, VELTO_NODE_MODULES,
                                         entry["command"].get<std::string>(), data.path().string(),
                                         fixture::kFixtureZone, entry["args"].dump()},
                                        options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Looks for the script's closing message as well as the exit code, so a run that ends early with
  // code 0 does not pass.
  EXPECT_NE(r.out.find("all checks passed"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace velto::mcp
