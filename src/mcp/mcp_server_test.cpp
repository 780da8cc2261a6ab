// The message loop: byte-exact answers in-process, and the real `velto mcp` over pipes.
#include "mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "managers/history/history_manager.h"
#include "mcp/dictation_tool.h"
#include "mcp/mcp_fixture.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "support/address_space.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

namespace fs = std::filesystem;

using testing_support::ProcessOptions;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::velto_executable;

// Answers come back with their keys in alphabetical order at each level, whatever order the
// request used: the object id {"b":1,"a":[2]} returns as {"a":[2],"b":1}. A request needs an "id"
// member to be answered, and a null id counts as one, so {"id":null,"method":"ping"} gets a result
// while {"method":"ping"} gets nothing. Failures inside a tool are results with isError true; only
// the protocol's own failures use the "error" member.
TEST(McpMessages, ByteExactAnswers) {
  using namespace std::string_literals;
  TempDir dir;  // empty data folder: note tools answer their "no notes" error
  struct Case {
    // A std::string, not a C string: two cases hold a NUL byte, and the s suffix on their literals
    // keeps the text behind it.
    std::string line;
    // Without a value, handle_line must return nothing, so that no line at all is sent. That
    // differs from an empty answer.
    std::optional<std::string> answer;
  } cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      // The reader stops at a NUL; the line as a whole is no JSON text.
      {"{\"id\":9,\"method\":\"ping\"}\0junk"s,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":9,\"method\":\"ping\",\"p\":\"a\0b\"}"s,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"search_notes"}})", std::nullopt},
      {R"({"id":"r","method":"resources/list"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":"r","jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")") + kInstructions +
           R"(","protocolVersion":"2024-11-05","serverInfo":{"name":"velto","version":"0.1.6"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":7}})",
       std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")") + kInstructions +
           R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"velto","version":"0.1.6"}}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"Search_notes"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: Search_notes","type":"text"}],"isError":true}})"},
      {R"({"id":2,"method":"tools/call","params":"x"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"list_folders"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"No meeting notes yet: Velto has not recorded or imported a call on this computer.","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"get_note","arguments":{"id":12}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"get_note needs an id from search_notes.","type":"text"}],"isError":true}})"},
  };
  // The failing line is printed with the mismatch, since every case shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(handle_line(dir.path(), c.line), c.answer) << c.line;
}

// Nesting must be bounded before a recursive reader can use up the stack. The accepted depth lies
// somewhere between the 100 arrays tried at the end and the million tried first.
TEST(McpMessages, DeepNestingIsAParseErrorNotACrash) {
  TempDir dir;
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const size_t n = 1'000'000;
  // The brackets balance, so depth alone makes this text unacceptable. At over two million bytes
  // it is also longer than kMaxLineBytes, yet the answer is a parse error: the length bound
  // belongs to the serving loop, not to handle_line.
  std::string deep = R"({"id":1,"method":"ping","params":)" + std::string(n, '[') + std::string(n, ']') + "}";
  EXPECT_EQ(handle_line(dir.path(), deep), parse_error);
  // One million bytes is below the bound of 1,048,576, so a line like this one could reach
  // handle_line through the serving loop too.
  EXPECT_EQ(handle_line(dir.path(), std::string(n, '{')), parse_error);
  // Brackets inside strings do not count; moderate nesting is fine.
  std::string text_brackets = R"({"id":2,"method":"ping","params":{"q":")" + std::string(1000, '[') + R"("}})";
  // A depth count that ignored quotes would see about a thousand levels here, although the real
  // depth is two objects.
  EXPECT_EQ(handle_line(dir.path(), text_brackets), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  std::string nested = R"({"id":3,"method":"ping","params":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(handle_line(dir.path(), nested), R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// The data folder is empty, which shows that listing the tools needs no database.
TEST(McpMessages, ToolListShape) {
  TempDir dir;
  auto answer = handle_line(dir.path(), R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(answer);
  // Parsed rather than compared as text, so that a reworded description does not break this test;
  // only names, order and schema shape are pinned.
  auto tools = json::parse(*answer)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    // The equality works both ways: get_note must name its required arguments, and the other tools
    // must leave the "required" key out altogether.
    EXPECT_EQ(t["inputSchema"].contains("required"), t["name"] == "get_note");
  }
  // The order is part of the check, and the next assertion relies on search_notes being at index
  // 0.
  EXPECT_EQ(names, (std::vector<std::string>{"search_notes", "get_note", "list_people", "list_folders", "upcoming_meetings",
                                              "search_dictations"}));
  // The tool supplies only "Latest call date (inclusive)"; date_parameter_schema adds the format
  // and time zone.
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["to"]["description"], "Latest call date (inclusive), YYYY-MM-DD (local time)");
}

// Arguments of the wrong kind are never an error at this level: each reader falls back to its
// default or to no value. The handlers decide whether a missing value matters.
TEST(ToolArguments, ReadingRules) {
  struct Case {
    const char* args;
    uint32_t want;  // limit with default 20, maximum 100, 0 meaning 1
  } cases[] = {{"{}", 20},          {R"({"limit":7})", 7},     {R"({"limit":1000})", 100},
               {R"({"limit":0})", 1}, {R"({"limit":-1})", 20},   {R"({"limit":2.5})", 20},
               {R"({"limit":3.0})", 20}, {R"({"limit":"5"})", 20}, {R"({"limit":true})", 20},
               {R"({"limit":18446744073709551615})", 100},        {"[1]", 20}};
  // Values too large are lowered to the maximum, while values that are no whole number at all give
  // the default. So 1000 and 18446744073709551615 become 100, but -1, 2.5, "5" and even 3.0 become
  // 20. Arguments that are not an object, such as [1], count as having no limit.
  for (const auto& c : cases) EXPECT_EQ(whole_number_argument(json::parse(c.args), "limit", 20, 100, true), c.want) << c.args;
  // Without a maximum the result still has to fit 32 bits, so 99999999999 stops at 4294967295
  // instead of wrapping round.
  EXPECT_EQ(whole_number_argument(json::parse(R"({"n":99999999999})"), "n", 0), 4294967295u);
  // Zero is raised to 1 only where the last parameter asks for it, as limits do. Here it stays 0
  // and does not turn into the default 5.
  EXPECT_EQ(whole_number_argument(json::parse(R"({"n":0})"), "n", 5), 0u) << "offsets keep 0";

  // The text of "a" ends in a no-break space, so trimming has to know Unicode white space and not
  // just ASCII. The two spaces at the front go as well, and the one between x and y stays.
  auto args = json::parse(R"({"a":"  x y \u00a0","b":" \t","c":5,"t":false,"u":"true"})");
  EXPECT_EQ(text_argument(args, "a"), "x y");
  // Text of nothing but white space counts as absent, so handlers need no separate check for blank
  // input.
  EXPECT_EQ(text_argument(args, "b"), std::nullopt);
  EXPECT_EQ(text_argument(args, "c"), std::nullopt);
  EXPECT_EQ(boolean_argument(args, "t", true), false);
  EXPECT_EQ(boolean_argument(args, "u", true), true);
  EXPECT_EQ(date_parameter_schema("Earliest date"),
            json({{"type", "string"}, {"description", "Earliest date, YYYY-MM-DD (local time)"}}));
}

// Runs the real executable once per call of run. GoogleTest builds a new fixture object for each
// test, so no test sees the data folder of another.
class McpProcess : public ::testing::Test {
 protected:
  // In env, a variable mapped to nullopt is to be absent and one mapped to "" is to be set but
  // empty; the data folder tests depend on that difference. The working directory is the temporary
  // folder, so a relative data path ends up there and not in the directory the tests were started
  // from.
  testing_support::ProcessResult run(const std::string& input, std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions options;
    options.stdin_text = input;
    options.env = std::move(env);
    options.cwd = dir_.path();
    return run_process({velto_executable().string(), "mcp"}, options);
  }
  TempDir dir_;
};

// Six lines go in and five answers come out, since the blank line gets none. The first line ends
// in CR LF, and the last has no line feed, so end of input has to complete a line as well.
TEST_F(McpProcess, AnswersInOrderAndKeepsServingAfterBadLines) {
  using namespace std::string_literals;
  // The s suffix covers both adjacent literals, which form one string; without it the input would
  // end at the NUL in the fourth line.
  auto r = run("{\"id\":1,\"method\":\"ping\"}\r\n{\n\n{\"id\":5,\"method\":\"ping\"}\0junk\n"
               "{\"id\":2,\"method\":\"nope\"}\n{\"id\":3,\"method\":\"ping\"}"s,
               {{"VELTO_DATA_DIR", dir_.path().string()}});
  // End of input is the normal way to stop, even after lines that could not be parsed.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Bad lines are reported only in the answers, never on standard error.
  EXPECT_EQ(r.err, "");
}

// Ids the reader holds as doubles (past 64 bits, fractions, exponents) come back as they were
// sent, not rounded; the last "id" of a message counts, as for any other id.
TEST_F(McpProcess, NumericIdsComeBackAsTheyWereSent) {
  // Expected ids are compared as text, because 1.50 and 1.5 are the same number but not the same
  // id here. The {"id":1.25} inside params shows that only the outermost "id" may be taken.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-18446744073709551617,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":-18446744073709551617,"jsonrpc":"2.0"})"},
      {R"({"id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id": 2E3 ,"method":"ping","params":{"id":1.25}})", R"({"id":2E3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":0.1,"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"id":0.10,"method":"ping"})", R"({"id":0.10,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      // Valid JSON, though no double holds these numbers.
      {R"({"id":1e400,"method":"ping"})", R"({"id":1e400,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-1E+999,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":-1E+999,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping","params":{"n":1e400}})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"s","method":"tools/call","params":{"name":"list_people","arguments":{"limit":2e308}}})",
       R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"No meeting notes yet: Velto has not recorded or imported a call on this computer.","type":"text"}],"isError":true}})"},
  };
  std::string input, expected;
  for (const auto& c : cases) {
    input += std::string(c.line) + "\n";
    expected += std::string(c.answer) + "\n";
  }
  // All the cases go through one process, so text kept from one message's id must not turn up in
  // the answer to the next.
  auto r = run(input, {{"VELTO_DATA_DIR", dir_.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, expected);
}

// A line past the bound is dropped unread and answered with an error; the lines around it are
// served as usual, and so is a line just within the bound.
TEST_F(McpProcess, AnOverlongLineIsAnsweredWithAnErrorAndServingGoesOn) {
  const std::string call_head =
      R"({"id":2,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":")";
  const std::string call_tail = R"("}}})";
  // The filler alone is kMaxLineBytes long, so head and tail push the line past the bound. It is a
  // well-formed call with id 2, yet its answer carries a null id, because the content is never
  // looked at.
  const std::string over = call_head + std::string(kMaxLineBytes, 'q') + call_tail;
  const std::string head = R"({"id":4,"method":"ping","params":{"pad":")";
  // The 3 leaves room for the closing quote and two braces, which makes the line exactly 1,048,576
  // bytes. The line feed is not counted.
  const std::string within = head + std::string(kMaxLineBytes - head.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(within.size(), kMaxLineBytes);
  // The overlong line comes twice: once ended by a line feed, with more requests after it, and
  // once cut off by end of input. Both must be answered.
  auto r = run(R"({"id":1,"method":"ping"})"
               "\n" +
                   over +
                   "\n"
                   R"({"id":3,"method":"ping"})"
                   "\n" +
                   within + "\n" + over,
               {{"VELTO_DATA_DIR", dir_.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  const std::string refused =
      R"({"error":{"code":-32600,"message":"Invalid Request: a message may hold at most 1048576 bytes"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n" + refused +
                "\n{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n" +
                refused + "\n");
}

// A dictation query past its bound is a tool error, in the answer to its own call, and the server
// goes on; one within it is searched (through the index the application built).
TEST_F(McpProcess, ADictationQueryPastItsBoundIsAToolErrorAndServingGoesOn) {
  // The history is written first and then opened once as the application does, because the server
  // reads the database without writing and could not build the index itself. The manager is gone
  // again before the server starts.
  fixture::write_history(dir_.path());
  {
    history::HistoryManagerOptions options;
    options.data_dir = dir_.path();
    ASSERT_TRUE(history::HistoryManager::create(options).ok());
  }
  // The query is pasted in without escaping, so it must not contain quotes or backslashes.
  auto call = [](int id, const std::string& query) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"search_dictations","arguments":{"query":")" + query + R"("}}})";
  };
  // Padding with spaces brings the 12 characters up to the bound of 1000. Were the last one still
  // a space, trimming would cut the query back to 12 and the bound would go untested.
  std::string within = "raise prices";
  while (within.size() < kMaxDictationQueryCharacters) within += " ";
  within.back() = 's';  // no white space to trim at the end
  const std::string over = within + "x";
  // The expected time "10:00 +01:00" depends on the zone, so TZ is fixed rather than taken from
  // the machine.
  auto r = run(call(1, over) + "\n" + call(2, "100%") + "\n" + call(3, within) + "\n",
               {{"VELTO_DATA_DIR", dir_.path().string()}, {"TZ", fixture::kFixtureZone}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The query has 1001 characters; )"
      R"(search_dictations takes at most 1000. Search for a shorter part of it.","type":"text"}],"isError":true}})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"dictations\":[{\"at\":\"2026-11-03 10:00 )"
      R"(+01:00\",\"text\":\"raise prices by 100% next year\"}]}","type":"text"}]}})"
      "\n"
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"dictations\":[]}","type":"text"}]}})"
      "\n");
}

// A notes search that would cost more than its bounds is refused in the answer to its own call,
// and the server goes on: one word of 60,000 tokens ("a.a.a…", 120 KB), one of 100,000 words
// joined by hyphens (800 KB), and one of a token more than the bound. The process keeps within
// 1 GB of address space (about 500 MB of it libraries), where the word of 60,000 tokens alone
// took 3.7 GB over a library that uses the word "a" often; the search at the bound is answered.
TEST_F(McpProcess, ANotesSearchPastItsBoundsIsAToolErrorAndServingGoesOn) {
  fixture::write_notes(dir_.path());
  const auto dotted = notes::fixture::dotted_word;
  {
    // This block closes the writable store before the server process opens the same file.
    auto store = notes::open_notes_store(notes::notes_db_path(dir_.path()));
    ASSERT_TRUE(store.ok()) << store.error();
    // The first segment holds as many tokens as a search may have, so the fourth call has
    // something to find. The second makes "a" a very frequent word, which is what makes long
    // searches for it expensive.
    notes::fixture::add_note(
        **store, {.id = "dots",
                  .title = "Dots",
                  .started_at = 1'800'000'000'000,
                  .segments = {{"me", 0, 1, dotted(notes::kMaxSearchTokens)}, {"them", 1, 2, dotted(20'000)}}});
  }
  // 100,000 words of 7 letters and 99,999 hyphens make 799,999 characters, the number in the
  // refusal. There is no white space, so a count of words alone would see just one.
  std::string meetings = "meeting";
  for (int i = 1; i < 100'000; ++i) meetings += "-meeting";
  auto call = [](int id, const std::string& query) {
    return json{{"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "search_notes"}, {"arguments", {{"query", query}, {"limit", 1}}}}}}
        .dump();
  };
  // The third query is 65 letters and 64 dots, 129 characters. That is well within the 1000
  // allowed, so only the count of tokens can refuse it. The fourth has 64 tokens and must pass.
  const std::string input = call(1, dotted(60'000)) + "\n" + call(2, meetings) + "\n" +
                            call(3, dotted(notes::kMaxSearchTokens + 1)) + "\n" +
                            call(4, dotted(notes::kMaxSearchTokens)) + "\n";
  ProcessOptions options;
  options.stdin_text = input;
  // glibc reserves address space for each malloc arena, so the number of arenas is limited to keep
  // that from using up the 1 GB.
  options.env = {{"VELTO_DATA_DIR", dir_.path().string()}, {"TZ", fixture::kFixtureZone}, {"MALLOC_ARENA_MAX", "2"}};
  auto r = run_process(testing_support::within_address_space(uint64_t{1} << 30, {velto_executable().string(), "mcp"}),
                       options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both this and the server's output have sorted keys, so the dumped text can be compared byte
  // for byte.
  auto refused = [](int id, const std::string& text) {
    return json{{"id", id},
                {"jsonrpc", "2.0"},
                {"result", {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}}}}
        .dump();
  };
  std::vector<std::string> lines;
  // Collects only lines that end in a line feed; an unfinished last line would be left out and
  // show up in the count below.
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  // Has to stop the test, as the checks below index into lines.
  ASSERT_EQ(lines.size(), 4u) << r.out.substr(0, 2'000);
  EXPECT_EQ(lines[0], refused(1,
                              "The query has 119999 characters; search_notes takes at most 1000. Search for a "
                              "shorter part of it."));
  EXPECT_EQ(lines[1], refused(2,
                              "The query has 799999 characters; search_notes takes at most 1000. Search for a "
                              "shorter part of it."));
  EXPECT_EQ(lines[2], refused(3,
                              "The search has 65 words and numbers once split at its punctuation; search for at "
                              "most 64."));
  auto found = json::parse(lines[3]);
  // Stops here on a tool error, whose text is a plain sentence and would make the second parse
  // throw.
  ASSERT_FALSE(found["result"].contains("isError")) << lines[3];
  // A tool's result is JSON carried as a string inside the JSON answer, hence the second parse.
  auto page = json::parse(found["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["notes"][0]["id"], "dots");
}

// A FIFO where the notetaker's settings belong is never opened: the calendar tool answers at once.
TEST_F(McpProcess, AFifoInPlaceOfTheNotetakerSettingsDoesNotBlockTheCalendar) {
  fs::create_directories(dir_.path() / "notetaker");
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A server that opened it would hang until the time limit.
  ASSERT_EQ(::mkfifo((dir_.path() / "notetaker" / "settings.json").c_str(), 0600), 0);
  auto r = run(R"({"id":1,"method":"tools/call","params":{"name":"upcoming_meetings"}})" "\n",
               {{"VELTO_DATA_DIR", dir_.path().string()}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("No calendar is connected in Velto"), std::string::npos) << r.out;
}

// The byte 0xff occurs nowhere in valid UTF-8. The answer already given stands, the bad line gets
// none, and the third request is not served, but the exit code is still 0.
TEST_F(McpProcess, InvalidUtf8EndsTheServer) {
  auto r = run("{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xff\",\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\"}\n",
               {{"VELTO_DATA_DIR", dir_.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// With all three variables absent there is no folder to fall back on. The process gives up before
// reading requests, so the ping stays unanswered and standard output stays empty.
TEST_F(McpProcess, NoDataFolderExitsWithMessage) {
  auto r = run("{\"id\":1,\"method\":\"ping\"}\n",
               {{"VELTO_DATA_DIR", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velto mcp: could not find the Velto data folder\n");
}

// An empty VELTO_DATA_DIR counts as set, so the search for a folder ends there and history.db is
// looked up relative to the working directory, which run points at the temporary folder.
TEST_F(McpProcess, EmptyDataDirMeansTheCurrentDirectory) {
  // SQLite takes a file of zero bytes as an empty database. Opening it succeeds and the query
  // fails, and the message about the missing table proves that this very file was found.
  testing_support::write_file(dir_.path() / "history.db", "");  // exists, but holds no table
  auto r = run(R"({"id":1,"method":"tools/call","params":{"name":"search_dictations"}})" "\n", {{"VELTO_DATA_DIR", ""}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"no such table: transcription_history\","
            "\"type\":\"text\"}],\"isError\":true}}\n");
}

TEST_F(McpProcess, DataFolderFallsBackToTheUsersDataHome) {
  // No VELTO_DATA_DIR: $XDG_DATA_HOME/co.mervale.velto, then ~/.local/share/co.mervale.velto.
  auto xdg = dir_.path() / "xdg";
  // The empty file serves as a marker again: "no such table" can only appear if the server looked
  // in this folder.
  testing_support::write_file(xdg / "co.mervale.velto" / "history.db", "");
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"search_dictations"}})" "\n";
  // HOME is set as well, to a folder that does not exist, so this passes only if XDG_DATA_HOME
  // comes first.
  auto r = run(call, {{"VELTO_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", xdg.string()}, {"HOME", "/nonexistent"}});
  EXPECT_NE(r.out.find("no such table"), std::string::npos) << r.out;
  // The home folder was never created. That is no reason to refuse to start: the server runs, and
  // the tool itself reports that there are no dictations.
  r = run(call, {{"VELTO_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", (dir_.path() / "home").string()}});
  EXPECT_NE(r.out.find("No dictations yet on this computer."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velto::mcp
