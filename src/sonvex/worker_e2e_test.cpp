// `velto --transcribe-worker` over the real engine, driven by the application's own worker handle
// and supervisor.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/include/transcribe.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/test_family.h"
#include "engine_supervisor/supervisor.h"
#include "engine_supervisor/testing/log_capture.h"
#include "engine_supervisor/worker_process.h"
#include "engine_supervisor/frames.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::engine_supervisor {
namespace {

using namespace std::chrono_literals;

WorkerLaunch velto_launch() {
  WorkerLaunch launch;
  launch.executable = testing_support::velto_executable();
  launch.timings.hello_timeout = 30s;
  return launch;
}

TEST(VeltoWorker, AnswersHelloLoadAndEndsCleanly) {
  testing_support::TempDir dir;
  auto path = (dir.path() / "tiny.gguf").string();
  ASSERT_TRUE(engine_testing::write_test_model(path));

  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, true, true, velto_launch());
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  auto devices = shared.devices();
  ASSERT_TRUE(devices && !devices->empty());
  EXPECT_EQ((*devices)[0].device_type, DeviceType::Cpu);
  EXPECT_EQ((*devices)[0].key.rfind("[\"cpu\",", 0), 0u) << (*devices)[0].key;

  struct Case {
    std::string path;
    std::string error;
  };
  // The test family is registered only inside test processes, so the application refuses it.
  std::vector<Case> cases{
      {(dir.path() / "none.gguf").string(),
       "Failed to load model: model file not found: load " + (dir.path() / "none.gguf").string() +
           ": file not found (status 3)"},
      {path, "Failed to load model: model load failed: load " + path + ": unsupported architecture (status 5)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{c.path, WorkerBackend::Cpu, {}})));
    auto answer = w->await_response("model load", 30s);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), c.error);
  }
  ASSERT_TRUE(w->send_frame(*encode_request_frame(RunRequest{}, std::vector<float>(160))));
  auto run = w->await_response("transcription", 30s);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().to_string(), "no model loaded");
  ASSERT_TRUE(w->send_frame(*encode_request_frame(StreamBeginRequest{})));
  EXPECT_EQ(w->await_response("stream begin", 30s).error().to_string(), "no model loaded");

  testing::LogCapture logs;
  w->shutdown();
  EXPECT_FALSE(logs.has("did not exit")) << logs.dump();
  std::lock_guard lock(w->control()->child_mu);
  ASSERT_TRUE(w->control()->wait_status);
  EXPECT_EQ(wait_status_text(*w->control()->wait_status), "exit status: 0");
}

// A synthetic parakeet model transcribes the same through the worker process as in process.
TEST(VeltoWorker, TranscribesWithASyntheticParakeetModel) {
  testing_support::TempDir dir;
  engine_testing::ParakeetSpec spec;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_parakeet_model(builder, spec);
  const auto path = dir.path() / "parakeet.gguf";
  ASSERT_TRUE(builder.write(path));
  std::vector<float> audio(32000);
  const auto noise = engine_testing::random_values(audio.size(), 3, 0.05f);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    audio[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (200 + 1500 * t) * t)) + noise[i];
  }

  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  const std::string expected = transcribe_full_text(session);
  transcribe_session_free(session);
  transcribe_model_free(model);
  ASSERT_FALSE(expected.empty());

  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, true, true, velto_launch());
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{path.string(), WorkerBackend::Cpu, {}})));
  auto loaded = w->await_response("model load", 60s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(w->send_frame(*encode_request_frame(RunRequest{}, audio)));
  auto run = w->await_response("transcription", 60s);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  const auto* transcript = std::get_if<TranscriptResponse>(&*run);
  ASSERT_NE(transcript, nullptr) << debug_render(*run);
  EXPECT_EQ(transcript->transcript.text, expected);
  EXPECT_FALSE(transcript->transcript.tokens.empty());
  w->shutdown();
}

TEST(VeltoWorker, MalformedInputEndsWithStatusOne) {
  testing_support::ProcessOptions options;
  options.stdin_text = std::string("\x04\x00\x00\x00nope\x00\x00\x00\x00", 12);
  auto r = testing_support::run_process({testing_support::velto_executable().string(), "--transcribe-worker"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());  // nothing but response frames ever reaches standard output
  EXPECT_NE(r.err.find("Protocol read failed: "), std::string::npos) << r.err;

  options.stdin_text.clear();
  auto clean = testing_support::run_process({testing_support::velto_executable().string(), "--transcribe-worker"},
                                            options);
  EXPECT_EQ(clean.exit_code, 0);
}

}  // namespace
}  // namespace velto::engine_supervisor
