// Tensor dumps, the environment switches and the log channel.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <gguf.h>

#include <ggml-cpu.h>

#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::testing_support::read_file;

// Pins the difference between the two readers: "0" is a non-empty value but not a set flag.
TEST(EnvSwitches, FlagValues) {
  struct Case {
    const char* value;
    bool flag;
  };
  // The expected flags follow the first character: unset, empty or a leading '0' means off, and
  // anything else is on. That makes "0abc" off and "false" on.
  const Case cases[] = {{nullptr, false}, {"", false},     {"0", false},  {"00", false},
                        {"0abc", false},  {"1", true},     {"yes", true}, {"false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    c.value ? setenv("VELTO_TEST_SWITCH", c.value, 1) : unsetenv("VELTO_TEST_SWITCH");
    EXPECT_EQ(env_flag("VELTO_TEST_SWITCH"), c.flag);
    EXPECT_EQ(getenv_nonempty("VELTO_TEST_SWITCH") != nullptr, c.value != nullptr && c.value[0] != '\0');
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("VELTO_TEST_SWITCH");
}

// Points dumping at a fresh temporary directory for each test. Calling dump_configure directly
// matters, since dump_init reads the environment only while nothing has been configured. TearDown
// turns dumping off while dir_ still exists, and also clears scopes that a failed test left
// pushed.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::dump_configure(dir_.path().c_str()); }
  void TearDown() override { internal::dump_configure(nullptr); }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  velto::testing_support::TempDir dir_;
};

// Checks a host dump byte for byte. The six floats make 24 bytes and sum to 9, so the mean is 1.5.
// The scope prefix is expected in the file names and in the JSON name.
TEST_F(DumpTest, HostArrayFilesAndScopes) {
  const float data[6] = {1, 2, 3, 4, 5, -6};
  const int64_t shape[2] = {2, 3};
  dump_push_scope("stream.");
  dump_host_f32("enc.block.0.out", data, 6, shape, 2, "encoder");
  dump_pop_scope();
  std::string raw = read_file(file("stream.enc.block.0.out.f32"));
  ASSERT_EQ(raw.size(), 24u);
  EXPECT_EQ(std::memcmp(raw.data(), data, 24), 0);
  EXPECT_EQ(read_file(file("stream.enc.block.0.out.json")),
            "{\n"
            "  \"name\": \"stream.enc.block.0.out\",\n"
            "  \"stage\": \"encoder\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": -6,\n"
            "  \"max\": 5,\n"
            "  \"mean\": 1.5,\n"
            "  \"source\": {\"kind\": \"cpp\"}\n"
            "}\n");
}

// Covers the graph tensor path with an infinity among the values. The context is created with
// no_alloc false, so the tensor's data lies in the context's own memory and is read without a
// backend buffer.
TEST_F(DumpTest, GraphTensorShapeAndNonFiniteStatistics) {
  ggml_init_params ip{1 << 16, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);  // [3, 2]: two rows of three
  float* v = static_cast<float*>(t->data);
  for (int i = 0; i < 6; ++i) v[i] = static_cast<float>(i);
  // The values are now 0, 1, 2, 3, infinity, 5: the minimum stays 0, while the maximum and the
  // mean are infinite and must be written as null.
  v[4] = std::numeric_limits<float>::infinity();
  dump_push_scope("stream.");
  dump_tensor("enc.block.0.out", t, nullptr);
  dump_pop_scope();
  std::string json = read_file(file("stream.enc.block.0.out.json"));
  // Unlike for a host array, the JSON name must lack the "stream." prefix that the file name has.
  EXPECT_NE(json.find("\"name\": \"enc.block.0.out\",\n"), std::string::npos) << json;
  // A null stage must leave the key out altogether, not write an empty one.
  EXPECT_EQ(json.find("stage"), std::string::npos);
  EXPECT_NE(json.find("\"shape\": [2, 3],"), std::string::npos) << json;
  EXPECT_NE(json.find("\"min\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"max\": null,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mean\": null,"), std::string::npos) << json;
  ggml_free(ctx);
}

// Each call below is refused for one reason, and the exact message shows which check caught it.
// The capture starts after SetUp, so the line announcing the dump directory is not in it.
TEST_F(DumpTest, RefusalsGoToStderrAndWriteNothing) {
  ggml_init_params ip{1 << 16, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
  const float data[2] = {1, 2};
  const int64_t shape[1] = {3};
  ::testing::internal::CaptureStderr();
  dump_tensor("h", half, nullptr);
  // This tensor also has the wrong type; the expected message is about the name because that check
  // comes first.
  dump_tensor("a/b", half, nullptr);
  dump_tensor("n", nullptr, nullptr);
  // The shape says 3 elements while the count says 2. The "../up" call below has the same
  // mismatch, but its name is refused earlier.
  dump_host_f32("x", data, 2, shape, 1, nullptr);
  dump_host_f32("y", data, 2, nullptr, 0, nullptr);
  dump_host_f32("../up", data, 2, shape, 1, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe-debug: dump_tensor(\"h\"): only fp32 supported, got f16\n"), std::string::npos) << err;
  EXPECT_NE(err.find("transcribe-debug: dump_tensor: rejecting unsafe name \"a/b\"\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_tensor(\"n\"): null tensor\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_host_f32(\"x\"): shape product 3 != n_elem 2\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_host_f32(\"y\"): missing shape\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_host_f32: rejecting unsafe name \"../up\"\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  ggml_free(ctx);
}

// The capture begins before the configuration, so it would also catch an announcement of the
// directory. The dump call itself is valid and must stay silent: with dumping off, even the
// refusal messages are skipped.
TEST(DumpOff, EmptyDirectoryKeepsDumpingOffSilently) {
  ::testing::internal::CaptureStderr();
  internal::dump_configure("");
  EXPECT_FALSE(dump_enabled());
  const float data[1] = {1};
  const int64_t shape[1] = {1};
  dump_host_f32("x", data, 1, shape, 1, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dump_stub_zero(), 0);
  EXPECT_EQ(dump_stub_null(), nullptr);
}

// ---- the log channel ----

TEST(LogChannel, DefaultNullAndThrowingCallbacks) {
  // Starts from the default sink, whatever an earlier test installed; by default a line goes to
  // stderr with a newline added.
  internal::log_reset();
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_INFO, "hello %d", 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hello 5\n");

  // Setting a null callback silences the log, which differs from log_reset: that brings the stderr
  // default back.
  transcribe_log_set(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_ERROR, "quiet");
  log_to_callback_only(TRANSCRIBE_LOG_INFO, "quiet too");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Throws an int, so a handler for std::exception alone would not catch it. The exception must
  // not reach the caller, and the lost text must still appear on stderr.
  transcribe_log_set([](int32_t, const char*, void*) { throw 1; }, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_WARN, "lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "transcribe: log callback threw; message dropped: lost\n");
  // The throwing callback would otherwise stay installed for later tests in this process.
  internal::log_reset();
}

TEST(LogChannel, LongLinesAndTensorLibraryLines) {
  velto::engine_testing::LogCapture log;
  // A line of 3000 characters is expected to arrive cut to 1023.
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s", std::string(3000, 'x').c_str());
  // Only one trailing newline is to be removed, so one of the two remains in the captured text.
  ggml_log_bridge(GGML_LOG_LEVEL_DEBUG, "two newlines\n\n", nullptr);
  ggml_log_bridge(GGML_LOG_LEVEL_INFO, "info\n", nullptr);
  ggml_log_bridge(GGML_LOG_LEVEL_CONT, ".", nullptr);
  // A null text must add no line, which is why five calls give four lines.
  ggml_log_bridge(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text.size(), 1023u);
  EXPECT_EQ(lines[1].level, TRANSCRIBE_LOG_DEBUG);
  EXPECT_EQ(lines[1].text, "two newlines\n");
  EXPECT_EQ(lines[2].level, TRANSCRIBE_LOG_INFO);
  EXPECT_EQ(lines[2].text, "info");
  EXPECT_EQ(lines[3].level, TRANSCRIBE_LOG_CONT);
  // The arguments are ggml's raw level numbers, where 3 is a warning and 4 an error; 77 is no ggml
  // level and checks the fallback.
  EXPECT_EQ(map_ggml_level(0), 0);
  EXPECT_EQ(map_ggml_level(3), 2);
  EXPECT_EQ(map_ggml_level(4), 3);
  EXPECT_EQ(map_ggml_level(77), 1);

  // The tensor library's own lines come through the bridge once a callback is set.
  log.clear();
  velto::testing_support::TempDir dir;
  velto::testing_support::write_file(dir.path() / "bad.gguf", "definitely not gguf");
  // The file lacks the GGUF magic, so ggml returns null and there is nothing to free. Its own
  // error line has to reach the capture through the bridge.
  gguf_context* g = gguf_init_from_file((dir.path() / "bad.gguf").c_str(), {true, nullptr});
  EXPECT_EQ(g, nullptr);
  EXPECT_TRUE(log.contains("gguf", TRANSCRIBE_LOG_ERROR)) << log.dump();
}

}  // namespace
}  // namespace transcribe
