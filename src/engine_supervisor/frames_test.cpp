/*
 * Checks the frame codec from both ends: requests are encoded and read back, and hand-built byte
 * strings are fed to the reader to pin its exact errors. The small helpers below assemble frames
 * without the encoder, so a mistake shared by writer and reader cannot hide in those cases. Frames
 * are read from memory, which lets a test also see how far the reader advanced. The remaining
 * tests cover equivalent JSON spellings, refusals by the writer, and the defaults of omitted
 * options.
 */
#include "engine_supervisor/frames.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>

namespace velto::engine_supervisor {
namespace {

// Least significant byte first, whatever the host's byte order: 10 becomes 0A 00 00 00.
std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Joins JSON length, JSON, PCM length and PCM without checking any of them, so a test can put
// invalid content into a correctly framed message.
std::string frame(const std::string& json, const std::string& pcm = "") {
  return u32le(static_cast<uint32_t>(json.size())) + json + u32le(static_cast<uint32_t>(pcm.size())) + pcm;
}

// Sets just these three controls; the others keep their defaults, so an expected value can be
// compared with a decoded one as a whole.
WhisperRunOptions whisper_with(std::optional<std::string> prompt, std::optional<float> temperature,
                                std::optional<uint32_t> seed) {
  WhisperRunOptions w;
  w.initial_prompt = std::move(prompt);
  w.temperature = temperature;
  w.seed = seed;
  return w;
}

// Cuts the JSON out of an encoded frame by its length prefix. The memcpy reads that prefix in host
// order, which matches the little-endian wire form on little-endian machines.
std::string json_of(const Request& r) {
  auto f = encode_request_frame(r);
  EXPECT_TRUE(f.ok());
  uint32_t len;
  std::memcpy(&len, f->data(), 4);
  return f->substr(4, len);
}

TEST(RequestFrames, EveryVariantRoundTripsWithItsSamples) {
  RunOptions opts;
  opts.language = "de";
  opts.vocabulary = {"Velto", "ggml"};
  opts.family = whisper_with("hi", 0.5f, 7);
  StreamOptions sopts{CommitPolicy::StablePrefix, 4, ParakeetBufferedStreamOptions{std::nullopt, 640, std::nullopt}};
  // The first Load carries a non-ASCII path and a device key that itself contains quotes, so UTF-8
  // and string escaping are exercised as well as the variants.
  std::vector<Request> requests{
      HelloRequest{true},
      LoadRequest{"/models/ü.gguf", WorkerBackend::Vulkan, DeviceSelector::by_key(R"(["vulkan","id","x"])")},
      LoadRequest{"/m", WorkerBackend::Cpu, DeviceSelector::by_index(3)},
      RunRequest{opts},
      StreamBeginRequest{opts, sopts},
      FeedRequest{},
      FinalizeRequest{true},
      StreamResetRequest{}};
  // The values are compared exactly afterwards, so the tiny and the negative sample must come back
  // without any rounding.
  std::vector<float> samples{0.25f, -1.0f, 3.5e-8f};
  for (const auto& request : requests) {
    SCOPED_TRACE(json_of(request));
    // Samples are attached to every variant, not only those that use audio, because the PCM
    // section belongs to the frame and not to the request kind.
    auto bytes = encode_request_frame(request, samples);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    MemoryByteSource in(*bytes);
    auto read = decode_request_frame(in);
    ASSERT_EQ(read.kind, FrameRead<DecodedRequest>::Kind::Message) << read.error;
    EXPECT_EQ(read.message->request, request);
    EXPECT_EQ(read.message->samples, samples);
    // A second read must find the end of the stream, which proves that the first one consumed the
    // frame to its last byte.
    EXPECT_EQ(decode_request_frame(in).kind, FrameRead<DecodedRequest>::Kind::End);
  }
}

// A round trip would still pass if writer and reader changed together; these literal texts pin
// field names, field order and the spelling of defaults.
TEST(RequestFrames, WireFormsAreExact) {
  EXPECT_EQ(json_of(HelloRequest{false}), R"({"Hello":{"list_devices":false}})");
  EXPECT_EQ(json_of(FeedRequest{}), R"("Feed")");
  EXPECT_EQ(json_of(StreamResetRequest{}), R"("StreamReset")");
  EXPECT_EQ(json_of(LoadRequest{"/m.gguf", WorkerBackend::CpuAccel, DeviceSelector::by_index(3)}),
            R"({"Load":{"path":"/m.gguf","backend":"CpuAccel","device":{"Index":3}}})");
  EXPECT_EQ(json_of(LoadRequest{"/m.gguf", WorkerBackend::Auto, {}}),
            R"({"Load":{"path":"/m.gguf","backend":"Auto","device":"Auto"}})");
  EXPECT_EQ(json_of(RunRequest{}),
            R"({"Run":{"options":{"task":"Transcribe","timestamps":"Auto","pnc":"Default","itn":"Default",)"
            R"("diarize":"Default","language":null,"target_language":null,"keep_special_tags":false,)"
            R"("spec_k_drafts":-1,"family":null,"vocabulary":[],"prompt":null,"prefix":null}}})");
  // Compares from the "stream" member onwards, as the run options in front of it are already
  // pinned by the Run case above.
  EXPECT_EQ(json_of(StreamBeginRequest{{}, {}}).substr(json_of(StreamBeginRequest{{}, {}}).find("\"stream\"")),
            R"("stream":{"commit_policy":"Auto","stable_prefix_agreement_n":0,"family":null}}})");

  // Without audio the frame ends with a zero PCM length.
  auto bytes = encode_request_frame(FinalizeRequest{false});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->substr(bytes->size() - 4), std::string(4, '\0'));
}

// Each case names a fragment that the error must contain, so a case can leave out the position or
// the rest of the wording. Where a column is given it is one more than the number of bytes before
// the cursor on that line: in "Feed" "Feed" the second value starts after seven bytes, hence
// column 8.
TEST(RequestFrames, MalformedFramesGiveTheirErrors) {
  const std::string feed = R"("Feed")";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: end of stream
  };
  // The section limit is 2^30 bytes. A length of exactly 1073741824 passes the size check and
  // fails only because the data runs out, while 1073741825 is refused on the length alone. The
  // text "Feed" with its quotes is six bytes, which is why the PCM cases start with a length of 6.
  std::vector<Case> cases{
      {"empty stream", "", ""},
      {"two bytes of a length", std::string("\x05\x00", 2), "unexpected end of file"},
      {"short JSON section", u32le(10) + "abc", "failed to fill whole buffer"},
      {"JSON section exactly at the limit", u32le(1u << 30) + "abc", "failed to fill whole buffer"},
      {"JSON section over the limit", u32le((1u << 30) + 1), "frame section too large: 1073741825"},
      {"missing PCM length", u32le(6) + feed + "\x00", "failed to fill whole buffer"},
      {"PCM section over the limit", u32le(6) + feed + u32le((1u << 30) + 1), "frame section too large: 1073741825"},
      {"short PCM section", u32le(6) + feed + u32le(8) + "1234", "failed to fill whole buffer"},
      {"PCM not whole floats", frame(feed, "123456"), "PCM section is not a whole number of f32s"},
      {"lower-case variant", frame(R"("feed")"),
       "unknown variant `feed`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, "
       "`StreamReset` at line 1 column 7"},
      {"trailing value", frame(R"("Feed" "Feed")"), "trailing characters at line 1 column 8"},
      {"repeated field", frame(R"({"Hello":{"list_devices":true,"list_devices":false}})"),
       "duplicate field `list_devices` at line 1 column 46"},
      {"missing field", frame(R"({"Hello":{}})"), "missing field `list_devices` at line 1 column 12"},
      {"payload variant given bare", frame(R"("Hello")"), "invalid type"},
      {"second key in the envelope", frame(R"({"Feed":null,"Hello":{"list_devices":true}})"), "expected value"},
      {"wrong type", frame(R"({"Hello":{"list_devices":1}})"), "invalid type: integer `1`, expected a boolean"},
      {"negative agreement count",
       frame(R"({"StreamBegin":{"run":{},"stream":{"stable_prefix_agreement_n":-1}}})"),
       "invalid value: integer `-1`, expected u32"},
      {"fractional integer", frame(R"({"Run":{"options":{"spec_k_drafts":1.0}}})"),
       "invalid type: floating point `1.0`, expected i32"},
      {"invalid UTF-8 in a string", frame("{\"Load\":{\"path\":\"\xff\",\"backend\":\"Cpu\",\"device\":\"Auto\"}}"),
       "invalid unicode code point"},
      {"syntax error on line 2", frame("{\"Hello\":\n{\"list_devices\" true}}"), "expected `:` at line 2 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteSource in(c.bytes);
    auto read = decode_request_frame(in);
    // End of stream is a result of its own and not an error, so it is checked by kind.
    if (c.error.empty()) {
      EXPECT_EQ(read.kind, FrameRead<DecodedRequest>::Kind::End);
      continue;
    }
    ASSERT_EQ(read.kind, FrameRead<DecodedRequest>::Kind::Error);
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
}

// Six bytes are not a whole number of floats, yet the reader must take all six before reporting
// it. The frame is 4 + 6 + 4 + 6 = 20 bytes, so the cursor has to stop right before "next", where
// a following frame would begin.
TEST(RequestFrames, PcmErrorIsReportedAfterTheWholeSectionWasConsumed) {
  std::string bytes = frame(R"("Feed")", "123456") + "next";
  MemoryByteSource in(bytes);
  auto read = decode_request_frame(in);
  ASSERT_EQ(read.kind, FrameRead<DecodedRequest>::Kind::Error);
  EXPECT_EQ(in.consumed(), bytes.size() - 4);
}

// The reader accepts more spellings than the writer produces: a unit variant as an object with a
// null value, a struct as an array of its fields, blanks around tokens, and unknown fields, which
// are ignored even when nested.
TEST(RequestFrames, ReaderAcceptsTheEquivalentForms) {
  struct Case {
    std::string json;
    Request expected;
  };
  std::vector<Case> cases{
      {R"({"Feed":null})", FeedRequest{}},
      {" \t\r\n{\"Finalize\" : [true] } \n", FinalizeRequest{true}},
      {R"({"Hello":{"list_devices":true,"future":{"x":[1,2,{"y":null}]}}})", HelloRequest{true}},
      {R"({"Load":{"path":"/m","backend":{"Metal":null},"device":{"Key":"k"}}})",
       LoadRequest{"/m", WorkerBackend::Metal, DeviceSelector::by_key("k")}},
      {R"({"Run":{"options":{"timestamps":{"Word":null},"language":"\u00fc\ud83d\ude00"}}})",
       [] {
         RunOptions o;
         o.timestamps = TimestampKind::Word;
         o.language = "\xc3\xbc\xf0\x9f\x98\x80";
         return RunRequest{o};
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode_request_json(c.json);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(RequestFrames, WriterRefusesWhatCannotTravel) {
  auto bad_path = encode_request_frame(LoadRequest{"/models/\xff.gguf", WorkerBackend::Auto, {}});
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error(), "failed to encode request: path contains invalid UTF-8 characters");

  // One sample past the section limit; the samples are never touched, so untouched virtual
  // memory stands in for them.
  size_t count = (size_t{1} << 28) + 1;
  // The size is 2^30 + 4 bytes, four over the limit. MAP_NORESERVE asks for the address range
  // without setting swap space aside for it.
  void* mem = mmap(nullptr, count * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto too_long = encode_request_frame(FeedRequest{}, std::span<const float>(static_cast<const float*>(mem), count));
  // Unmapped before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the mapping behind.
  munmap(mem, count * 4);
  ASSERT_FALSE(too_long.ok());
  // Both figures read 279 because minutes are printed whole, and one sample over the limit does
  // not reach the next minute.
  EXPECT_EQ(too_long.error(),
            "failed to encode request: audio too long for one transcription: 279 minutes (limit 279 minutes)");
}

TEST(RunOptionsCodec, DefaultsAndFamilies) {
  // Omitted options must equal a default-constructed RunOptions, so a peer may send just the
  // fields it wants to change.
  auto empty = decode_request_json(R"({"Run":{"options":{}}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::get<RunRequest>(*empty).options, RunOptions{});

  auto sortformer = decode_request_json(R"({"Run":{"options":{"family":{"Sortformer":{}}}}})");
  ASSERT_TRUE(sortformer.ok());
  EXPECT_EQ(std::get<RunRequest>(*sortformer).options.family, RunFamily{SortformerStreamOptions{}});

  auto whisper = decode_request_json(R"({"Run":{"options":{"family":{"Whisper":{"temperature":0.5}}}}})");
  ASSERT_TRUE(whisper.ok());
  EXPECT_EQ(std::get<RunRequest>(*whisper).options.family, RunFamily{whisper_with(std::nullopt, 0.5f, std::nullopt)});

  // A NaN control travels as null and arrives absent.
  RunOptions nan_temp;
  nan_temp.family = whisper_with(std::nullopt, std::nanf(""), 1);
  std::string json = json_of(RunRequest{nan_temp});
  EXPECT_NE(json.find(R"("temperature":null)"), std::string::npos) << json;
  auto back = decode_request_json(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<RunRequest>(*back).options.family, RunFamily{whisper_with(std::nullopt, std::nullopt, 1)});

  auto stream = decode_request_json(
      R"({"StreamBegin":{"run":{},"stream":{"stable_prefix_agreement_n":33,"family":{"ParakeetBuffered":{"chunk_ms":640}}}}})");
  ASSERT_TRUE(stream.ok()) << stream.error();
  const auto& so = std::get<StreamBeginRequest>(*stream).stream;
  // The count of 33 arrives unchanged: decoding applies no tighter bound here than the integer
  // type's.
  EXPECT_EQ(so.stable_prefix_agreement_n, 33u);
  StreamFamily expected = ParakeetBufferedStreamOptions{std::nullopt, 640, std::nullopt};
  EXPECT_EQ(so.family, expected);

  // Names are matched with their case, and a null list is refused although leaving the list out is
  // accepted.
  EXPECT_FALSE(decode_request_json(R"({"Run":{"options":{"family":{"whisper":{}}}}})").ok());
  EXPECT_FALSE(decode_request_json(R"({"Run":{"options":{"task":"transcribe"}}})").ok());
  EXPECT_FALSE(decode_request_json(R"({"Run":{"options":{"vocabulary":null}}})").ok());
}

}  // namespace
}  // namespace velto::engine_supervisor
