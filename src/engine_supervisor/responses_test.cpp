/*
 * Tests the response side of the codec: what the writer produces, what the decoder accepts, fills
 * in or refuses, how frames travel through a real pipe, and how a response renders for logs. Many
 * checks go through response_json() and decode_response() and compare JSON text, decoded fields or
 * part of an error message. full_transcript() supplies the input shared by the round-trip and pipe
 * tests, and kLoaded is the base text that some refusal cases edit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>

#include "engine_supervisor/frames.h"
#include "engine_supervisor/json_reader.h"
#include "engine_supervisor/json_writer.h"

namespace velto::engine_supervisor {
namespace {

// A complete Loaded message that the refusal table cuts and extends. Those edits rely on this
// exact text: offset 11 is just past {"Loaded":{, where a second arch is inserted, and 31 is the
// length of the supports_initial_prompt member with its leading comma.
const char* kLoaded =
    R"({"Loaded":{"arch":"a","variant":"v","backend":"CPU","device":"d","on_gpu":false,)"
    R"("capabilities":{"native_sample_rate":16000,"languages":["en"],"translate_target_languages":[],)"
    R"("max_timestamp_kind":"Word","supports_language_detect":true,"supports_translate":false,)"
    R"("supports_streaming":true,"supports_spec_decode":false,"max_audio_ms":30000},)"
    R"("supports_initial_prompt":true}})";

Transcript full_transcript() {
  Transcript t;
  t.text = "Hallo Welt";
  t.raw_text = "hallo welt";
  t.language = "de";
  t.timestamp_kind = TimestampKind::Word;
  // Initialisers go by declaration order: here first_word 0, n_words 2, first_token 0, n_tokens 3.
  // These neighbours share a type, so reordering them in the struct would still compile and
  // silently change what is tested.
  t.segments = {Segment{0, 1200, 0, 2, 0, 3, "Hallo Welt", 1}};
  t.speaker_segments = {SpeakerSegment{0, 1200, 1, 0.75f}};
  t.words = {Word{0, 500, 0, 0, 1, "Hallo"}, Word{500, 1200, 0, 1, 2, "Welt"}};
  // The second probability is below the plain-notation range and is written as 1e-7, while 0.001
  // in the timings stays plain, so both float layouts take part.
  t.tokens = {Token{17, 0.5f, 0, 500, 0, 0, "Hallo"}, Token{-3, 1e-7f, 500, 1200, 0, 1, "We"}};
  t.timings = Timings{12.5f, 1.25f, 300.0f, 0.001f};
  return t;
}

TEST(ResponseCodec, EveryVariantRoundTrips) {
  // The two devices cover both states of device_id and index. 1ull << 33 needs more than 32 bits,
  // as does max_audio_ms at 1ll << 40 below, so a narrowed field would change the JSON.
  DeviceInfo gpu{"Vulkan0", "Radeon", "vulkan", DeviceType::Igpu, "pci-1", 1ull << 33, 1, "k"};
  DeviceInfo cpu{"CPU", "", "cpu", DeviceType::Cpu, std::nullopt, 0, std::nullopt, "k2"};
  std::vector<Response> responses{
      HelloResponse{},
      HelloResponse{std::vector<DeviceInfo>{}},
      HelloResponse{std::vector<DeviceInfo>{gpu, cpu}},
      LoadedResponse{LoadedInfo{"parakeet", "tdt", "Vulkan", "Radeon", true,
                                Capabilities{16000, {"en", "de"}, {"fr"}, TimestampKind::Token, true, true, true,
                                             false, 1ll << 40},
                                false}},
      TranscriptResponse{full_transcript()},
      FedResponse{StreamUpdate{true, false, 3, 1000, 500, 480, true, false}, std::nullopt},
      FedResponse{StreamUpdate{}, StreamText{"a b", "a", " b"}},
      FinalizedResponse{StreamUpdate{false, true, 0, 0, 0, 0, false, false}, StreamText{"x", "x", ""}, std::string("")},
      FinalizedResponse{StreamUpdate{}, StreamText{}, std::nullopt},
      OkResponse{},
      ErrorResponse{"model load failed: \"q\" \\ \n ü"},
  };
  // The response structs have no operator==, so the decoded value is written again and the two
  // texts compared. A field that writer and reader both dropped would go unnoticed here;
  // WriterFormsAreExact compares against literal texts.
  for (const auto& r : responses) {
    std::string json = response_json(r);
    SCOPED_TRACE(json);
    auto back = decode_response(json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(response_json(*back), json);
    EXPECT_EQ(back->index(), r.index());
  }
}

TEST(ResponseCodec, WriterFormsAreExact) {
  EXPECT_EQ(response_json(OkResponse{}), R"("Ok")");
  EXPECT_EQ(response_json(HelloResponse{}), R"({"Hello":{"devices":null}})");
  EXPECT_EQ(response_json(HelloResponse{std::vector<DeviceInfo>{}}), R"({"Hello":{"devices":[]}})");
  EXPECT_EQ(response_json(ErrorResponse{"a\"b\\c\nd\xc3\xa9\x01\t"}), "{\"Error\":\"a\\\"b\\\\c\\nd\xc3\xa9\\u0001\\t\"}");
  // Ill-formed bytes would make a frame the reader refuses; they travel as U+FFFD instead.
  std::string bad = response_json(ErrorResponse{"cut \xe2\x82 and \xff"});
  // E2 82 is the start of a three-byte character and gives one U+FFFD, not one per byte; the lone
  // FF gives another.
  EXPECT_EQ(bad, "{\"Error\":\"cut \xef\xbf\xbd and \xef\xbf\xbd\"}");
  EXPECT_TRUE(decode_response(bad).ok());
  EXPECT_EQ(response_json(FedResponse{}),
            R"({"Fed":{"update":{"result_changed":false,"is_final":false,"revision":0,"input_received_ms":0,)"
            R"("audio_committed_ms":0,"buffered_ms":0,"committed_changed":false,"tentative_changed":false},)"
            R"("text":null}})");

  Transcript t;
  t.tokens = {Token{1, std::numeric_limits<float>::infinity(), 0, 0, 0, 0, "x"}};
  t.speaker_segments = {SpeakerSegment{}};
  t.timings.decode_ms = std::nanf("");
  std::string json = response_json(TranscriptResponse{t});
  // What follows p tells the records apart: a token continues with t0_ms, while a speaker segment
  // ends there.
  EXPECT_NE(json.find(R"("p":null,"t0_ms")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("speaker_id":0,"p":null})"), std::string::npos) << json;
  // A non-finite timing is written as 0 so the transcript still decodes.
  EXPECT_NE(json.find(R"("decode_ms":0.0)"), std::string::npos) << json;
  auto back = decode_response(json);
  ASSERT_TRUE(back.ok()) << back.error();
  const auto& bt = std::get<TranscriptResponse>(*back).transcript;
  // null reads back as NaN, so the infinity written above does not return as infinity.
  EXPECT_TRUE(std::isnan(bt.tokens[0].p));
  EXPECT_TRUE(std::isnan(bt.speaker_segments[0].p));
}

TEST(ResponseCodec, FloatsUseTheShortestFormInPlainOrScientificNotation) {
  struct Case {
    float v;
    const char* text;
  };
  // The rows straddle the switch of notation: 1e-6 and 1e12 are still plain, 2.5e-7 and 1e13 are
  // scientific.
  std::vector<Case> cases{{3.0f, "3.0"},        {0.0f, "0.0"},          {-0.0f, "-0.0"},
                          {1e-6f, "0.000001"},  {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
                          {2.5e-7f, "2.5e-7"},  {-1.5f, "-1.5"},        {0.1f, "0.1"},
                          {16777216.0f, "16777216.0"}, {123.456f, "123.456"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.v), c.text) << c.v;
    JsonReader r(c.text);
    // Exact comparison works because the shortest text restores the same float. -0.0 equals 0.0
    // here, so the sign of zero is checked by the text comparison alone.
    EXPECT_EQ(r.read_f32(), c.v) << c.text;
  }
}

TEST(ResponseCodec, ReaderDefaultsAndRefusals) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: decodes
  };
  // Unknown members such as extra are skipped, but nesting inside them still counts towards the
  // depth limit. 2147483648 is an integer outside i32, hence "invalid value", while twenty nines
  // exceed even u64 and are treated as floating point, hence "invalid type". LoadedInfo may come
  // as an array, but then needs all 7 elements.
  std::vector<Case> cases{
      {"bare Ok", R"("Ok")", ""},
      {"Ok object with null", R"({"Ok":null})", ""},
      {"bare Fed", R"("Fed")", "invalid type"},
      {"lower-case ok", R"("ok")",
       "unknown variant `ok`, expected one of `Hello`, `Loaded`, `Transcript`, `Fed`, `Finalized`, `Ok`, `Error`"},
      {"number at top level", "42", "expected value"},
      {"second key", R"({"Ok":null,"Error":"x"})", "expected value"},
      {"second value", R"("Ok" "Ok")", "trailing characters"},
      {"trailing whitespace", "\"Ok\" \n\t", ""},
      {"transcript with only text", R"({"Transcript":{"text":"hi","extra":[1]}})", ""},
      {"loaded without initial prompt flag",
       std::string(kLoaded).replace(std::string(kLoaded).find(R"(,"supports_initial_prompt":true)"), 31, ""),
       "missing field `supports_initial_prompt`"},
      {"loaded with arch twice", std::string(kLoaded).replace(11, 0, R"("arch":"b",)"), "duplicate field `arch`"},
      {"loaded as a short array", R"({"Loaded":["a","v","b","d",false]})",
       "invalid length 5, expected struct LoadedInfo with 7 elements"},
      {"Fed without text", R"({"Fed":{"update":{}}})", ""},
      {"Fed without update", R"({"Fed":{"text":null}})", "missing field `update`"},
      {"Finalized without text", R"({"Finalized":{"update":{}}})", "missing field `text`"},
      {"device index -1",
       R"({"Hello":{"devices":[{"name":"n","description":"d","kind":"k","device_type":"Gpu","memory_total":1,"index":-1,"key":"k"}]}})",
       "invalid value: integer `-1`, expected u64"},
      {"device type GPU",
       R"({"Hello":{"devices":[{"name":"n","description":"d","kind":"k","device_type":"GPU","memory_total":1,"key":"k"}]}})",
       "unknown variant `GPU`, expected one of `Cpu`, `Gpu`, `Igpu`, `Accel`, `Unknown`"},
      {"i32 over range", R"({"Fed":{"update":{"revision":2147483648}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 as float", R"({"Fed":{"update":{"revision":1.0}}})", "invalid type: floating point `1.0`, expected i32"},
      {"timing null", R"({"Transcript":{"timings":{"load_ms":null}}})", "invalid type: null, expected f32"},
      {"list null", R"({"Transcript":{"words":null}})", "invalid type: null"},
      {"huge integer", R"({"Fed":{"update":{"input_received_ms":99999999999999999999}}})", "invalid type: floating point"},
      {"unterminated", R"({"Error":"abc)", "EOF while parsing a string"},
      {"bad escape", R"({"Error":"\q"})", "invalid escape"},
      {"too deep", R"({"Transcript":{"x":)" + std::string(130, '[') + std::string(130, ']') + "}}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.json);
    auto r = decode_response(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      // Only a part of the message is compared, so a row can leave out the rest; the position text
      // is required as well.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

TEST(ResponseCodec, AbsentFieldsTakeTheirDefaults) {
  auto t = decode_response(R"({"Transcript":{"text":"hi"}})");
  ASSERT_TRUE(t.ok());
  const auto& tr = std::get<TranscriptResponse>(*t).transcript;
  EXPECT_EQ(tr.text, "hi");
  EXPECT_EQ(tr.raw_text, "");
  EXPECT_FALSE(tr.language);
  EXPECT_EQ(tr.timestamp_kind, TimestampKind::Auto);
  EXPECT_TRUE(tr.segments.empty() && tr.words.empty() && tr.tokens.empty() && tr.speaker_segments.empty());
  EXPECT_EQ(tr.timings, Timings{});

  // Records may be written as arrays in field order, and missing trailing elements take defaults
  // here: [5] sets only id, and [1,2,3] sets t0_ms, t1_ms and first_word. LoadedInfo in the table
  // above is stricter.
  auto tok = decode_response(R"({"Transcript":{"tokens":[{"id":4},[5]],"segments":[[1,2,3]]}})");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const auto& tt = std::get<TranscriptResponse>(*tok).transcript;
  EXPECT_TRUE(std::isnan(tt.tokens[0].p));
  EXPECT_EQ(tt.tokens[1].id, 5);
  EXPECT_EQ(tt.segments[0].first_word, 3);

  // A number without a fraction is accepted for a float field, although 1.0 is refused for an i32.
  auto f32 = decode_response(R"({"Transcript":{"timings":{"load_ms":3}}})");
  ASSERT_TRUE(f32.ok());
  EXPECT_EQ(std::get<TranscriptResponse>(*f32).transcript.timings.load_ms, 3.0f);

  // An absent language and a null one both give nullopt, while "" stays a present but empty
  // string.
  for (auto [json, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"Finalized":{"update":{},"text":{}}})", std::nullopt},
           {R"({"Finalized":{"update":{},"text":{},"language":null}})", std::nullopt},
           {R"({"Finalized":{"update":{},"text":{},"language":""}})", std::string()}}) {
    auto f = decode_response(json);
    ASSERT_TRUE(f.ok()) << json;
    EXPECT_EQ(std::get<FinalizedResponse>(*f).language, expected) << json;
  }
}

TEST(ResponseCodec, DeviceKeys) {
  // Without an id the name is used, and its quotes are escaped for the key's own JSON.
  EXPECT_EQ(device_key("vulkan", std::nullopt, "Radeon \"Pro\""), R"(["vulkan","name","Radeon \"Pro\""])");
  EXPECT_EQ(device_key("cuda", std::string("GPU-1"), "RTX"), R"(["cuda","id","GPU-1"])");
  // The key is a text inside the message, so it is escaped again on the wire.
  DeviceInfo d{"n", "", "cuda", DeviceType::Gpu, "1", 0, 0, device_key("cuda", std::string("1"), "n")};
  EXPECT_NE(response_json(HelloResponse{std::vector<DeviceInfo>{d}}).find(R"("key":"[\"cuda\",\"id\",\"1\"]")"),
            std::string::npos);
}

TEST(ResponseCodec, FramesGoThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both frames are written before anything is read, on one thread, so together they must fit in
  // the pipe's buffer or the write would block.
  ASSERT_TRUE(encode_response_frame(fds[1], TranscriptResponse{full_transcript()}).ok());
  ASSERT_TRUE(encode_response_frame(fds[1], OkResponse{}).ok());
  // With the write end closed, the reader meets end of file after the second frame, and the third
  // read returns End instead of waiting.
  close(fds[1]);
  FdByteSource in(fds[0]);
  auto first = read_response_frame(in);
  ASSERT_EQ(first.kind, FrameRead<Response>::Kind::Message) << first.error;
  EXPECT_EQ(std::get<TranscriptResponse>(*first.message).transcript.words[1].text, "Welt");
  EXPECT_EQ(read_response_frame(in).kind, FrameRead<Response>::Kind::Message);
  EXPECT_EQ(read_response_frame(in).kind, FrameRead<Response>::Kind::End);
  close(fds[0]);

  // Writing to a pipe without a reader fails with the system's error instead of a signal.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default SIGPIPE ends the process. With it ignored, the write fails with EPIPE, whose text
  // is "Broken pipe".
  auto old = signal(SIGPIPE, SIG_IGN);
  Status st = encode_response_frame(fds[1], OkResponse{});
  // The signal setting belongs to the whole process, so it is restored before the assertion below,
  // which can leave the test early.
  signal(SIGPIPE, old);
  close(fds[1]);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Broken pipe");
}

TEST(ResponseCodec, UnexpectedAnswersRenderForLogs) {
  EXPECT_EQ(debug_render(OkResponse{}), "Ok");
  EXPECT_EQ(debug_render(HelloResponse{}), "Hello { devices: None }");
  EXPECT_EQ(debug_render(ErrorResponse{"a\"b"}), R"(Error("a\"b"))");
  // The text member is optional, hence Some(...), and it still follows the nested update with a
  // comma.
  EXPECT_EQ(debug_render(FedResponse{StreamUpdate{}, StreamText{"a", "", "a"}}),
            "Fed { update: StreamUpdate { result_changed: false, is_final: false, revision: 0, input_received_ms: 0, "
            "audio_committed_ms: 0, buffered_ms: 0, committed_changed: false, tentative_changed: false }, text: "
            "Some(StreamText { full: \"a\", committed: \"\", tentative: \"a\" }) }");
}

}  // namespace
}  // namespace velto::engine_supervisor
