// The headless job's rules over scripted managers and a scripted clock: what is served in which
// order, how runs are repeated, reloaded and timed, and the exact texts it prints.
#include "lib/headless_job.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "audio_toolkit/audio/utils/wav_save.h"
#include "support/temp_dir.h"

namespace velto::headless {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Managers whose loads and runs take scripted times on a clock the job reads.
class ScriptedServices final : public HeadlessServices {
 public:
  // Holds an empty list by default, so a listing succeeds and finds no devices; resetting it to no
  // value is what makes list_compute_devices() report failure.
  std::optional<std::vector<engine_supervisor::DeviceInfo>> devices = std::vector<engine_supervisor::DeviceInfo>{};
  std::vector<models::ModelInfo> models;
  std::string selected;
  Clock::duration load_time = 0ms;
  // One entry is taken per run; once the queue is empty, a run takes no time at all.
  std::deque<Clock::duration> run_times;
  std::deque<std::string> load_errors;  // consumed one per load; "" loads
  std::optional<std::string> run_error;
  bool unload_after_run = false;  // as the "immediately" unload policy does
  std::optional<std::string> backend = "cpu";

  // Moves only inside load_model() and transcribe(), so each span the job measures is exactly the
  // scripted one, whatever the machine's speed.
  Clock::time_point now{};
  // Listings, loads and completed reads in the order they came. The plain queries (selected_model,
  // model_loaded, bound_backend) are not recorded, so tests can compare the whole vector without
  // depending on how often the job asks.
  std::vector<std::string> calls;

  std::optional<std::vector<engine_supervisor::DeviceInfo>> list_compute_devices() override {
    calls.push_back("devices");
    return devices;
  }
  std::vector<models::ModelInfo> available_models() override {
    calls.push_back("models");
    return models;
  }
  std::string selected_model() override { return selected; }
  // The clock advances before the outcome is decided, so a failing load takes time too. A failure
  // leaves loaded_ as it was, and an exhausted error queue means success.
  Status load_model(const std::string& id, std::optional<uint64_t> device_index) override {
    calls.push_back("load " + id + (device_index ? " #" + std::to_string(*device_index) : ""));
    now += load_time;
    std::string error = load_errors.empty() ? "" : load_errors.front();
    if (!load_errors.empty()) load_errors.pop_front();
    if (!error.empty()) return make_error(error);
    loaded_ = true;
    return {};
  }
  bool model_loaded() override { return loaded_; }
  std::optional<std::string> bound_backend() override { return backend; }
  // Drains the source and records the number of samples, so "run 48000" shows that a run was given
  // the whole file from its start. A read error returns before the call is recorded or any time
  // passes.
  Result<std::string> transcribe(audio::SampleSource& source) override {
    size_t samples = 0;
    std::vector<float> block(4096);
    while (true) {
      auto got = source.read(block);
      if (!got) return std::move(got).take_error();
      samples += *got;
      // A block that is not filled is taken as the end: 48000 samples are eleven full blocks of
      // 4096 and a last one of 2944. A length that is an exact multiple needs one more read, which
      // gets 0.
      if (*got < block.size()) break;
    }
    calls.push_back("run " + std::to_string(samples));
    if (!run_times.empty()) {
      now += run_times.front();
      run_times.pop_front();
    }
    if (run_error) return make_error(*run_error);
    // Reached only by a successful run; the job then sees model_loaded() false before its next
    // repeat and has to load again.
    if (unload_after_run) loaded_ = false;
    return std::string("the cat sat");
  }

 private:
  bool loaded_ = false;
};

struct Outcome {
  // No exit status of the job is negative, so a status that was never assigned cannot pass for a
  // result.
  int status = -1;
  std::string out, err;
};

Outcome run_job(ScriptedServices& services, const cli::CliArgs& args) {
  std::ostringstream out, err;
  // JobStreams keeps references to the two streams, and the clock reads services.now at each call,
  // so it sees the time that the scripted calls have added.
  JobStreams io{out, err, [&] { return services.now; }};
  Outcome o;
  o.status = run_headless_cli(services, args, io);
  o.out = out.str();
  o.err = err.str();
  return o;
}

class HeadlessJob : public ::testing::Test {
 protected:
  // 48000 samples at 16 kHz give the 3.00s in the expected texts. The length must stay at 1600
  // samples or more, since below that the job hands transcribe() an empty source and the calls
  // would read "run 0".
  void SetUp() override {
    // Three seconds of 16 kHz mono 16-bit audio.
    ASSERT_TRUE(audio::save_wav_file(wav_, std::vector<float>(48000, 0.25f)).ok());
  }
  cli::CliArgs transcribe_args() const {
    cli::CliArgs a;
    a.transcribe_file = wav_;
    a.model = "tiny";
    return a;
  }
  // Must be declared before wav_, whose initializer asks it for the folder: members are
  // initialized in declaration order.
  testing_support::TempDir dir_;
  std::filesystem::path wav_ = dir_.path() / "speech.wav";
};

// The speed is audio time over the fastest run: 3.0 s / 1.5 s = 2.00, 3.0 / 0.007 = 428.57 and,
// with runs of 40, 30 and 120 ms, 3.0 / 0.030 = 100. A repeat of 0 still makes one run, as no
// repeat does.
TEST_F(HeadlessJob, RepeatsTimeEachRunAndReportTheFastest) {
  struct Case {
    std::optional<uint64_t> repeat;
    std::vector<int> run_ms;
    bool json;
    std::string out;
  } cases[] = {
      {std::nullopt, {1500}, false,
       "model=tiny device=settings backend=cpu audio=3.00s load=250ms best=1500ms rtf=2.00x\ntext: the cat sat\n"},
      {0, {1500}, false,
       "model=tiny device=settings backend=cpu audio=3.00s load=250ms best=1500ms rtf=2.00x\ntext: the cat sat\n"},
      {1, {7}, true,
       "{\"audio_secs\":3.0,\"best_ms\":7,\"bound_backend\":\"cpu\",\"load_ms\":250,\"model\":\"tiny\","
       "\"requested_device\":\"settings\",\"rtf\":428.57142857142856,\"text\":\"the cat sat\",\"transcribe_ms\":[7]}\n"},
      {3, {40, 30, 120}, true,
       "{\"audio_secs\":3.0,\"best_ms\":30,\"bound_backend\":\"cpu\",\"load_ms\":250,\"model\":\"tiny\","
       "\"requested_device\":\"settings\",\"rtf\":100.0,\"text\":\"the cat sat\",\"transcribe_ms\":[40,30,120]}\n"},
      // A run too quick to measure gives no speed rather than an infinite one.
      {2, {0, 5}, false,
       "model=tiny device=settings backend=cpu audio=3.00s load=250ms best=0ms rtf=0.00x\ntext: the cat sat\n"},
      {1, {0}, true,
       "{\"audio_secs\":3.0,\"best_ms\":0,\"bound_backend\":\"cpu\",\"load_ms\":250,\"model\":\"tiny\","
       "\"requested_device\":\"settings\",\"rtf\":0.0,\"text\":\"the cat sat\",\"transcribe_ms\":[0]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeat ? std::to_string(*c.repeat) : "no --repeat");
    ScriptedServices s;
    s.load_time = 250ms + 999us;  // whole milliseconds, rounded down
    // The extra 400 microseconds must vanish from each figure: 1500.4 ms is reported as 1500, and
    // a run of 0.4 ms as 0, which is the case where the speed is set to 0.
    for (int ms : c.run_ms) s.run_times.push_back(std::chrono::milliseconds(ms) + 400us);
    auto args = transcribe_args();
    args.repeat = c.repeat;
    args.json = c.json;
    auto o = run_job(s, args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    // The model stays loaded here, so a single load serves all the repeats.
    std::vector<std::string> expected_calls{"load tiny"};
    for (size_t i = 0; i < c.run_ms.size(); ++i) expected_calls.push_back("run 48000");
    EXPECT_EQ(s.calls, expected_calls);
  }
}

// A reload adds 900 ms to the clock before the run's start is taken. Were it inside the span, runs
// two and three would read 910 and 930 instead of 10 and 30. The reported load_ms is that of the
// first load alone.
TEST_F(HeadlessJob, AModelUnloadedBetweenRunsIsReloadedOutsideTheTimedSpan) {
  ScriptedServices s;
  s.unload_after_run = true;
  s.load_time = 900ms;
  s.run_times = {20ms, 10ms, 30ms};
  auto args = transcribe_args();
  args.repeat = 3;
  args.json = true;
  // Reloads must ask for the same device as the first load, hence "#2" on each load below.
  args.device_index = 2;
  auto o = run_job(s, args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.calls, (std::vector<std::string>{"load tiny #2", "run 48000", "load tiny #2", "run 48000",
                                               "load tiny #2", "run 48000"}));
  EXPECT_NE(o.out.find("\"load_ms\":900,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"requested_device\":\"index 2\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"transcribe_ms\":[20,10,30]"), std::string::npos) << o.out;

  ScriptedServices failing;
  failing.unload_after_run = true;
  // The empty entry lets the first load through; the second is used by the reload before run 2.
  // Run 1 has succeeded by then, yet nothing is printed, because the result is written only after
  // the last run.
  failing.load_errors = {"", "worker crashed"};
  args.repeat = 3;
  o = run_job(failing, args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: reload before run 2 failed: worker crashed\n");
  EXPECT_EQ(o.out, "");
}

TEST_F(HeadlessJob, FailuresEndTheJobWithTheirTextAndStatus) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServices&, cli::CliArgs&)> setup;
    int status;
    std::string err;
  } cases[] = {
      {"devices unavailable",
       [](ScriptedServices& s, cli::CliArgs& a) {
         // Both listings and a file are asked for, so the empty standard output also shows that
         // the first failure stops the job before the model list.
         s.devices.reset();
         a.list_devices = true;
         a.list_models = true;
       },
       1, "error: compute devices could not be listed (see the log for why)\n"},
      {"empty --model", [](ScriptedServices&, cli::CliArgs& a) { a.model = ""; }, 2,
       "error: no model selected (pass --model or pick one in the app)\n"},
      {"nothing selected", [](ScriptedServices&, cli::CliArgs& a) { a.model.reset(); }, 2,
       "error: no model selected (pass --model or pick one in the app)\n"},
      {"load fails", [](ScriptedServices& s, cli::CliArgs&) { s.load_errors = {"Model not found: tiny"}; }, 1,
       "error: load_model('tiny') failed: Model not found: tiny\n"},
      {"run fails", [](ScriptedServices& s, cli::CliArgs&) { s.run_error = "sonvex transcription failed: boom"; }, 1,
       "error: transcribe failed: sonvex transcription failed: boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServices s;
    auto args = transcribe_args();
    // Applied after the default arguments, so a case can clear or replace the model they name;
    // `selected` stays empty unless a case sets it.
    c.setup(s, args);
    auto o = run_job(s, args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(HeadlessJob, ServesEveryListingAskedForInOrderThenTheFile) {
  ScriptedServices s;
  s.devices = std::vector<engine_supervisor::DeviceInfo>{};
  // With no model among the arguments, the setting supplies it: the second job's "load tiny" comes
  // from there. This first job has no file and so loads nothing.
  s.selected = "tiny";
  cli::CliArgs both;
  both.list_devices = true;
  both.list_models = true;
  auto o = run_job(s, both);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "No sonvex compute devices registered.\nNo models available.\n");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"devices", "models"}));

  ScriptedServices t;
  t.selected = "tiny";
  t.run_times = {10ms};
  cli::CliArgs all = both;
  all.json = true;
  all.transcribe_file = wav_;
  // Of the 45 characters compared below, 38 are the device line with its newline, 3 the empty
  // array with its own, and 4 the start of the result object.
  o = run_job(t, all);
  EXPECT_EQ(o.status, 0) << o.err;
  // --json changes the model list and the result, never the device list.
  EXPECT_EQ(o.out.substr(0, 45), "No sonvex compute devices registered.\n[]\n{\"au");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"devices", "models", "load tiny", "run 48000"}));
}

TEST(HeadlessListings, DevicesAndModelsAsPrinted) {
  engine_supervisor::DeviceInfo cpu;
  cpu.name = "CPU";
  cpu.description = "AMD EPYC";
  cpu.kind = "cpu";
  cpu.index = 0;
  // Memory is shown in whole MiB, rounded down: the 123 spare bytes disappear here, and one byte
  // less than a MiB shows as 0 for the second device.
  cpu.memory_total = (24103ull << 20) + 123;
  // Has neither index nor description, so the listing falls back to "-" and to the name.
  engine_supervisor::DeviceInfo gpu;
  gpu.name = "Vulkan0";
  gpu.kind = "gpu";
  gpu.memory_total = (1ull << 20) - 1;
  EXPECT_EQ(device_listing({cpu, gpu}),
            "sonvex compute devices:\n"
            "  index=0 kind=cpu name=AMD EPYC vram=24103MB\n"
            "  index=- kind=gpu name=Vulkan0 vram=0MB\n");

  models::ModelInfo a;
  a.id = "tiny";
  a.name = "Tiny";
  a.is_downloaded = true;
  a.is_recommended = true;
  models::ModelInfo b;
  // Ten characters in eleven bytes, beside a longest id of eleven characters: it gets one space of
  // padding and the two that separate the columns. Counted in bytes it would get no padding, and
  // its name would stand one column to the left.
  b.id = "caf\xC3\xA9-model";  // padded by characters, not bytes
  b.name = "Caf\xC3\xA9";
  models::ModelInfo c;
  c.id = "a-longer-id";
  c.name = "Longer";
  EXPECT_EQ(model_listing({a, b, c}),
            "Available models (\xE2\x9C\x93 = installed):\n"
            "  \xE2\x9C\x93  tiny         Tiny  [recommended]\n"
            "     caf\xC3\xA9-model   Caf\xC3\xA9\n"
            "     a-longer-id  Longer\n");

  auto json = model_listing_json({});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, "[]");
  // The byte 0xFF never occurs in UTF-8. With the JSON library's default strict handling the dump
  // would throw and the listing would become an error; the replacing handler writes U+FFFD (EF BF
  // BD) in its place.
  b.name = "bad \xFF name";
  json = model_listing_json({b});
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_NE(json->find("\"name\": \"bad \xEF\xBF\xBD name\","), std::string::npos) << *json;
  // Pins the indentation of two spaces per level and `id` as the first key of a record.
  EXPECT_EQ(json->substr(0, 18), "[\n  {\n    \"id\": \"c");
}

}  // namespace
}  // namespace velto::headless
