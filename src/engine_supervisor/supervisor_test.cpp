// The supervisor driving real fake-worker children through scripted failures.
#include "engine_supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "engine_supervisor/testing/log_capture.h"
#include "support/temp_dir.h"

namespace velto::engine_supervisor {
namespace {

using namespace std::chrono_literals;

// Gives each test its own log capture and a temporary directory with one model file. The engine
// handle is a local of the test body, so it is dropped before these members are destroyed.
class Supervisor : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  testing_support::TempDir dir;
  std::string model = (dir.path() / "model.gguf").string();

  // The fake engine only asks whether the path is readable, so any content will do. Without the
  // file each load would end in the model-not-found error.
  void SetUp() override { testing_support::write_file(model, "weights"); }

  // The flags travel to the child in FAKE_ENGINE, where parse_flags splits them at commas. An
  // empty string sets no flag: the worker then lists just a CPU and answers every run normally.
  // Tests that need a misbehaving worker append FAKE_WORKER_MODE to extra_env afterwards.
  static SupervisorConfig config(const std::string& engine_flags) {
    SupervisorConfig c;
    c.launch.executable = VELTO_FAKE_WORKER_PATH;
    c.launch.extra_env = {"FAKE_ENGINE=" + engine_flags};
    c.launch.timings.hello_timeout = 5s;
    c.launch.timings.reap_stderr_wait = 500ms;
    c.launch.timings.reap_exit_wait = 1s;
    c.launch.timings.shutdown_wait = 500ms;
    // Audio-independent floors well above what a fake run takes, even on a loaded machine.
    c.gpu_policy = {0.5, 5s, 5s};
    // The slow_run and slow_feed flags sleep for 500 ms, far below these 5 s, so such a call ends
    // by its answer or by a cancel and not by a timeout.
    c.default_policy = {0.5, 5s, 5s};
    c.load_timeout = 5s;
    c.stream_begin_timeout = 5s;
    c.stream_reset_timeout = 5s;
    return c;
  }

  // With the defaults the worker chooses the device: the fake engine takes its GPU if the gpu flag
  // is set and the worker is not CPU-only, otherwise the CPU.
  ModelSpec spec(WorkerBackend backend = WorkerBackend::Auto, DeviceSelector device = {}) {
    return ModelSpec{model, std::move(device), backend};
  }

  // Silence is enough because the fake engine's normal answers depend on the number of samples,
  // not their values. It counts 16 samples per millisecond, so audio(1600) is 100 ms.
  static std::vector<float> audio(size_t n) { return std::vector<float>(n, 0.0f); }
};

TEST(TimeoutPolicies, AudioScaledWithFloors) {
  TimeoutPolicy gpu{10.0, 30s, 60s}, cpu{20.0, 120s, 300s};
  // A run waits for the scaled response timeout or the run minimum, whichever is longer. At 16
  // kHz, 160'000 samples are 10 s: the GPU factor 10 gives 100 s, above its 60 s minimum, while
  // the CPU factor 20 gives 200 s, which is raised to 300 s.
  auto run = [](const TimeoutPolicy& p, uint64_t n) { return std::max(p.run_minimum, response_timeout(p, n)); };
  EXPECT_EQ(run(gpu, 0), 60s);
  EXPECT_EQ(run(cpu, 0), 300s);
  EXPECT_EQ(run(gpu, 160'000), 100s);
  EXPECT_EQ(run(cpu, 160'000), 300s);
  EXPECT_EQ(run(gpu, 480'000), 300s);
  EXPECT_EQ(run(cpu, 480'000), 600s);
  EXPECT_EQ(response_timeout(gpu, 8'000 + 16 * 1'500), 30s);  // 2 s of audio, 20 s, raised to 30 s
  EXPECT_EQ(response_timeout(gpu, 0), 30s);
  EXPECT_EQ(response_timeout(cpu, 0), 120s);
}

TEST_F(Supervisor, TranscribeNeedsAModelAndStartsNoWorkerWithout) {
  auto engine = spawn_engine_supervisor(config(""));
  auto r = transcribe(engine, {}, audio(160));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no transcription model is loaded");
  // The refusal has to come before any process is launched, and the absent start line is the
  // evidence for that.
  EXPECT_FALSE(logs.has("Started"));
}

// The supervisor thread belongs to the handles: dropping the last copy stops the worker and joins
// the thread before it returns; dropping another copy does neither.
TEST_F(Supervisor, LastHandleStopsTheWorkerAndJoinsTheThread) {
  // Holding the handles in optionals lets the test choose the moment at which each copy is
  // dropped.
  std::optional<EngineHandle> first = spawn_engine_supervisor(config(""));
  ASSERT_TRUE(load_model(*first, spec()).ok());
  std::optional<EngineHandle> second = *first;
  first.reset();
  EXPECT_FALSE(logs.has("stopped in"));
  // A successful run through the remaining copy shows that the worker and the thread outlived the
  // first handle.
  auto r = transcribe(*second, {}, audio(160));
  EXPECT_TRUE(r.ok());
  second.reset();
  // This can be checked without waiting because the reset returns after the join, when the thread
  // has written its last log line.
  EXPECT_TRUE(logs.has("stopped in"));
}

TEST_F(Supervisor, LoadTranscribeUnload) {
  auto engine = spawn_engine_supervisor(config("gpu"));
  auto info = load_model(engine, spec());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(info->on_gpu);
  // The shared description must match what the load returned, and it must be empty again after the
  // unload below.
  EXPECT_EQ(engine.shared->loaded(), *info);
  ASSERT_TRUE(engine.shared->devices());  // a GPU-capable worker lists its devices
  auto r = transcribe(engine, {}, audio(1600));
  ASSERT_TRUE(r.ok()) << r.error().text.value_or("cancelled");
  // The fake session writes its device and the sample count into the text, so this one string
  // shows both where the run took place and that all the samples reached the worker.
  EXPECT_EQ(r->text, "gpu:1600");
  ASSERT_TRUE(unload_model(engine).ok());
  EXPECT_FALSE(engine.shared->loaded());
  auto after = transcribe(engine, {}, audio(1600));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "no transcription model is loaded");

  // Tickets carry the cancel epoch, not the unload generation: runs after a reload still work.
  ASSERT_TRUE(load_model(engine, spec()).ok());
  auto reloaded = transcribe(engine, {}, audio(16));
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text.value_or("cancelled");

  auto missing = load_model(engine, ModelSpec{"/nonexistent.gguf", {}, WorkerBackend::Cpu});
  ASSERT_FALSE(missing.ok());
  // The text from "load /nonexistent.gguf" onwards is the fake engine's own message. The part
  // before it is added on the way back to the caller, so the check covers both the error kind and
  // the detail.
  EXPECT_EQ(missing.error(), "Failed to load model: model file not found: load /nonexistent.gguf: file not found (status 3)");
}

// Walks the ways a failed run can go on: a GPU crash marks the GPU and retries on the CPU, a CPU
// crash gets one more worker, a hang is reported at once, and a device pinned by index is neither
// replaced nor marked.
TEST_F(Supervisor, FailureLadders) {
  struct Case {
    std::string name;
    std::string flags;
    DeviceSelector device;
    std::string result;  // transcript text, or "error: <text prefix>"
    // Expected value of the shared gpu_unavailable flag once the run has been answered.
    bool gpu_marked;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  // The flags decide whether a retry can succeed. crash_run_gpu aborts just in a GPU session, so
  // the CPU retry answers "cpu:1600"; crash_run aborts on either device, so the second worker dies
  // as well and its crash is what the caller sees.
  std::vector<Case> cases{
      {"GPU crash retries on the CPU", "gpu,crash_run_gpu", {}, "cpu:1600", true,
       {"Transcription GPU marked unavailable: transcription worker crashed (signal: 6 (SIGABRT)",
        "during transcription on GPU 'Fake GPU' (Vulkan)", "Retrying the transcription in a fresh worker",
        "Starting a fresh transcription worker for the loaded model",
        "Loading the transcription model on CPU: the GPU failed earlier"},
       {}},
      {"CPU hang is not retried", "hang_run", {}, "error: transcription worker did not respond within 400ms", false,
       {"did not answer transcription within 400ms"},
       {"Retrying"}},
      {"CPU crash is retried once and then reported", "crash_run", {},
       "error: transcription worker crashed (signal: 6 (SIGABRT)", false,
       {"Retrying the transcription in a fresh worker"}, {"marked unavailable"}},
      {"GPU pinned by index never falls back", "gpu,crash_run_gpu", DeviceSelector::by_index(1),
       "error: transcription worker crashed", false, {}, {"Retrying", "marked unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per row keeps the lines of one case from satisfying, or spoiling, the checks of
    // another.
    testing::LogCapture case_logs;
    auto cfg = config(c.flags);
    // The 1600 samples are 0.1 s of audio, which the factor 0.5 scales to 50 ms. The 400 ms floor
    // therefore applies, and it is the figure expected in the message.
    if (c.flags == "hang_run") cfg.default_policy = {0.5, 400ms, 400ms};  // notice the hang at once
    auto engine = spawn_engine_supervisor(cfg);
    auto info = load_model(engine, spec(WorkerBackend::Auto, c.device));
    ASSERT_TRUE(info.ok()) << info.error();
    auto r = transcribe(engine, {}, audio(1600));
    // rfind with position 0 matches at the very start, so this is a prefix test. Such rows expect
    // a failure, and substr(7) below cuts off the seven characters of "error: ".
    if (c.result.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(r.ok());
      // A failure without text stands for a cancel, so the text must be present before it is
      // dereferenced.
      ASSERT_TRUE(r.error().text);
      EXPECT_EQ(r.error().text->rfind(c.result.substr(7), 0), 0u) << *r.error().text;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text.value_or("cancelled");
      EXPECT_EQ(r->text, c.result);
    }
    EXPECT_EQ(engine.shared->gpu_unavailable.load(), c.gpu_marked);
    for (const auto& text : c.logged) EXPECT_TRUE(case_logs.has(text)) << text << "\n" << case_logs.dump();
    for (const auto& text : c.not_logged) EXPECT_FALSE(case_logs.has(text)) << text << "\n" << case_logs.dump();
  }
}

// crash_load_gpu aborts the worker while it loads onto the GPU. The supervisor then marks the GPU
// and loads again in a CPU-only worker, where the flag has no effect, so the caller still gets a
// successful load, with on_gpu false.
TEST_F(Supervisor, GpuCrashDuringLoadFallsBackToACpuWorker) {
  auto engine = spawn_engine_supervisor(config("gpu,crash_load_gpu"));
  auto info = load_model(engine, spec());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_FALSE(info->on_gpu);
  EXPECT_EQ(engine.shared->loaded(), *info);
  EXPECT_TRUE(logs.has("Transcription GPU marked unavailable: a worker for '" + model + "' with GPU backends "))
      << logs.dump();
  EXPECT_TRUE(logs.has("Retrying in a CPU-only worker"));
  // Clearing the mark brings the GPU back at the next load only.
  clear_gpu_unavailable(engine.shared->gpu_unavailable, "the sonvex accelerator setting changed");
  EXPECT_TRUE(logs.has("Transcription GPU no longer marked unavailable: the sonvex accelerator setting changed"));
  // The mark is gone, but the loaded model still lives in the CPU-only worker, so the run is
  // answered from there.
  EXPECT_EQ(transcribe(engine, {}, audio(16))->text, "cpu:16");
}

TEST_F(Supervisor, CancellingARunKillsItsWorker) {
  auto engine = spawn_engine_supervisor(config("slow_run"));
  ASSERT_TRUE(load_model(engine, spec()).ok());
  // Filled by the caller thread and read after the join, which is what makes the access free of a
  // race.
  std::optional<Expected<Transcript, EngineFailure>> result;
  std::thread caller([&] { result.emplace(transcribe(engine, {}, audio(160))); });
  // Wait until the run is in flight, then cancel it.
  while (true) {
    {
      // The mutex guards in_flight, which the supervisor sets from its own thread. The inner block
      // releases it before the sleep, so the supervisor is not held up by this polling.
      std::lock_guard lock(engine.shared->in_flight_mu);
      if (engine.shared->in_flight) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  engine.cancel_in_flight();
  caller.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().cancelled());
  EXPECT_TRUE(logs.has("Cancelling the transcription by stopping its worker (pid ")) << logs.dump();

  // The next run starts a fresh worker and loads the model again.
  auto again = transcribe(engine, {}, audio(160));
  ASSERT_TRUE(again.ok()) << again.error().text.value_or("cancelled");
  EXPECT_TRUE(logs.has("Starting a fresh transcription worker for the loaded model"));

  // A command built before a cancel is answered as cancelled without touching the worker.
  uint64_t stale = engine.ticket();
  engine.cancel_in_flight();
  auto [tx, rx] = Channel<Expected<Transcript, EngineFailure>>::make();
  // The command is sent by hand because transcribe() succeeds after a cancel, as shown above, and
  // so cannot be used to present an outdated ticket.
  ASSERT_TRUE(engine.send(TranscribeCommand{{}, audio(16), stale, std::move(tx)}));
  auto answer = rx.recv();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->error().cancelled());
  EXPECT_EQ(logs.find("Cancelling").size(), 1u);  // no exchange was in flight the second time
}

// Runs one stream from start to final text, mixing in a callback that throws and commands for a
// stream id that does not exist. Neither may disturb the real stream.
TEST_F(Supervisor, StreamingSession) {
  auto engine = spawn_engine_supervisor(config(""));
  ASSERT_TRUE(load_model(engine, spec()).ok());
  std::mutex mu;
  std::vector<LiveStreamEvent> events;
  ActiveStream active;
  active.id = engine.next_stream_id();
  active.ticket = engine.ticket();
  // The callback runs while the test thread goes on, hence the lock. It stores the event before it
  // throws, so the first feed is still counted and the second shows that updates go on after the
  // exception.
  active.on_update = [&](const LiveStreamEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    if (events.size() == 1) throw std::runtime_error("a faulty callback");
  };
  // The id is copied here because active is moved into the start command below.
  uint64_t id = active.id;
  EXPECT_EQ(id, 1u);
  auto [start_tx, start_rx] = Channel<Expected<Unit, EngineFailure>>::make();
  ASSERT_TRUE(engine.send(StreamStartCommand{{}, {}, std::move(active), std::move(start_tx)}));
  ASSERT_TRUE(start_rx.recv()->ok());

  engine.send(StreamFeedCommand{audio(3200), id});
  engine.send(StreamFeedCommand{audio(1600), id + 7});  // another stream's feed is dropped
  engine.send(StreamFeedCommand{audio(1600), id});

  auto [other_tx, other_rx] = Channel<FinalizeOutcome>::make();
  engine.send(StreamFinalizeCommand{id + 7, engine.ticket(), true, std::move(other_tx)});
  // Finalizing an unknown id must leave the running stream alone, which the Final outcome of the
  // next command confirms.
  EXPECT_EQ(other_rx.recv()->kind, FinalizeOutcome::Kind::NoResult);

  auto [fin_tx, fin_rx] = Channel<FinalizeOutcome>::make();
  engine.send(StreamFinalizeCommand{id, engine.ticket(), true, std::move(fin_tx)});
  auto fin = fin_rx.recv();
  ASSERT_EQ(fin->kind, FinalizeOutcome::Kind::Final);
  // 3200 and 1600 samples were accepted. Had the feed for id + 7 been taken as well, the text
  // would say 6400.
  EXPECT_EQ(fin->final->text.full, "heard 4800");
  EXPECT_EQ(fin->final->language, "en");
  EXPECT_TRUE(fin->final->update.is_final);
  {
    std::lock_guard lock(mu);
    // There is one event for each accepted feed. The final update arrives through the finalize
    // answer and is not passed to the callback too.
    ASSERT_EQ(events.size(), 2u);
    // 4800 samples at 16 per millisecond are 300 ms.
    EXPECT_EQ(events[1].update.input_received_ms, 300);
    ASSERT_TRUE(events[1].text);
    EXPECT_EQ(events[1].text->tentative, "heard 4800");
  }
  EXPECT_TRUE(logs.has("Live transcription callback panicked"));

  // The stream has ended: finalizing it again gives no result.
  auto [again_tx, again_rx] = Channel<FinalizeOutcome>::make();
  engine.send(StreamFinalizeCommand{id, engine.ticket(), false, std::move(again_tx)});
  EXPECT_EQ(again_rx.recv()->kind, FinalizeOutcome::Kind::NoResult);
}

TEST_F(Supervisor, CrashDuringAFeedEndsTheStream) {
  auto engine = spawn_engine_supervisor(config("crash_feed"));
  ASSERT_TRUE(load_model(engine, spec()).ok());
  ActiveStream active;
  active.id = engine.next_stream_id();
  active.ticket = engine.ticket();
  uint64_t id = active.id;
  auto [start_tx, start_rx] = Channel<Expected<Unit, EngineFailure>>::make();
  engine.send(StreamStartCommand{{}, {}, std::move(active), std::move(start_tx)});
  ASSERT_TRUE(start_rx.recv()->ok());
  engine.send(StreamFeedCommand{audio(320), id});
  auto [fin_tx, fin_rx] = Channel<FinalizeOutcome>::make();
  // A feed has no reply channel, so the finalize is how the caller learns that the stream is gone.
  // Its ticket is current, so the outcome is NoResult and not Cancelled.
  engine.send(StreamFinalizeCommand{id, engine.ticket(), false, std::move(fin_tx)});
  EXPECT_EQ(fin_rx.recv()->kind, FinalizeOutcome::Kind::NoResult);
  // The fall-back batch run gets a fresh worker.
  EXPECT_EQ(transcribe(engine, {}, audio(32))->text, "cpu:32");
}

TEST_F(Supervisor, CancelDuringAStreamDropsItsLaterFeeds) {
  auto engine = spawn_engine_supervisor(config("slow_feed"));
  ASSERT_TRUE(load_model(engine, spec()).ok());
  std::atomic<int> updates{0};
  ActiveStream active;
  active.id = engine.next_stream_id();
  active.ticket = engine.ticket();
  active.on_update = [&](const LiveStreamEvent&) { ++updates; };
  // Both values are taken before the move. The ticket must be the one from before the cancel, as
  // the finalize below depends on it.
  uint64_t id = active.id, ticket = active.ticket;
  auto [start_tx, start_rx] = Channel<Expected<Unit, EngineFailure>>::make();
  engine.send(StreamStartCommand{{}, {}, std::move(active), std::move(start_tx)});
  ASSERT_TRUE(start_rx.recv()->ok());
  engine.send(StreamFeedCommand{audio(320), id});
  while (true) {
    {
      // The cancel has to hit a feed that is being processed. slow_feed keeps it in flight for 500
      // ms, long enough for this loop to see it.
      std::lock_guard lock(engine.shared->in_flight_mu);
      if (engine.shared->in_flight) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  engine.cancel_in_flight();
  engine.send(StreamFeedCommand{audio(320), id});  // stale ticket, no worker: dropped
  auto [fin_tx, fin_rx] = Channel<FinalizeOutcome>::make();
  engine.send(StreamFinalizeCommand{id, ticket, false, std::move(fin_tx)});
  // The old ticket marks this finalize as overtaken by the cancel, so it is answered Cancelled,
  // unlike the finalize after a crash, which gives NoResult.
  EXPECT_EQ(fin_rx.recv()->kind, FinalizeOutcome::Kind::Cancelled);
  // The fake stream sleeps before it builds its update, so a worker stopped during the sleep has
  // nothing to deliver.
  EXPECT_EQ(updates.load(), 0);
  EXPECT_TRUE(logs.has("Cancelling the stream feed by stopping its worker")) << logs.dump();
  // A batch run afterwards gets a fresh worker.
  EXPECT_EQ(transcribe(engine, {}, audio(8))->text, "cpu:8");
}

TEST_F(Supervisor, ComputeDeviceListing) {
  auto engine = spawn_engine_supervisor(config("gpu"));
  auto devices = list_compute_devices(engine, false);
  ASSERT_TRUE(devices.ok()) << devices.error();
  // With the gpu flag the fake engine lists a CPU, a GPU and an accelerator, in that order, so
  // index 1 is the GPU.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[1].device_type, DeviceType::Gpu);
  EXPECT_EQ(engine.shared->devices(), *devices);

  auto cfg = config("");
  // In this mode the child prints two lines to standard error and exits with status 3 before it
  // serves any request. The last of those lines is the one quoted in the error below.
  cfg.launch.extra_env.push_back("FAKE_WORKER_MODE=exit3");
  auto broken = spawn_engine_supervisor(cfg);
  auto failed = list_compute_devices(broken, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "transcription worker crashed (exit status: 3: native: out of cheese)");
  // A worker started with GPU backends that dies while listing counts against the GPU, just as a
  // crash during a load does.
  EXPECT_TRUE(broken.shared->gpu_unavailable.load());
  EXPECT_TRUE(logs.has("Could not start a transcription worker to list compute devices: transcription worker crashed"))
      << logs.dump();
  EXPECT_TRUE(logs.has("Transcription GPU marked unavailable: a worker with GPU backends transcription worker crashed"))
      << logs.dump();
}

// A worker that would crash shows whether a listing started one.
TEST_F(Supervisor, ComputeDeviceListingServesTheRememberedListAndProbesOnlyWithoutOne) {
  auto cfg = config("");
  cfg.launch.extra_env.push_back("FAKE_WORKER_MODE=exit3");
  const std::vector<DeviceInfo> remembered(1);
  // cached and gpu_marked are the state set up before the call; listed and probed are what the
  // call must do with it.
  struct Case {
    const char* name;
    bool cached;
    bool gpu_marked;
    bool listed;
    bool probed;
  } cases[] = {
      {"remembered list, no worker", true, false, true, false},
      {"remembered list while the GPU is marked", true, true, true, false},
      {"GPU marked and nothing remembered: no worker, no list", false, true, false, false},
      {"nothing remembered: a worker is started", false, false, false, true},
  };
  for (const Case& c : cases) {
    testing::LogCapture case_logs;
    auto engine = spawn_engine_supervisor(cfg);
    // The list is planted directly in the shared cache, under its mutex, since no worker in this
    // test lives long enough to supply one.
    if (c.cached) {
      std::lock_guard lock(engine.shared->device_cache_mu);
      engine.shared->device_cache = remembered;
    }
    engine.shared->gpu_unavailable = c.gpu_marked;
    auto got = list_compute_devices(engine, false);
    EXPECT_EQ(got.ok(), c.listed) << c.name;
    if (got.ok()) {
      EXPECT_EQ(*got, remembered) << c.name;
    }
    // Each worker here crashes at start, so the failure line appears exactly when the call tried
    // to launch one.
    EXPECT_EQ(case_logs.has("Could not start a transcription worker"), c.probed) << c.name << case_logs.dump();
  }
}

// Performs the shared-state part of an unload by hand while a load is pending. The load still
// answers with its description, but that description must not remain visible as the loaded model.
TEST_F(Supervisor, UnloadOvertakingALoadKeepsTheDescriptionEmpty) {
  auto engine = spawn_engine_supervisor(config(""));
  auto [load_tx, load_rx] = Channel<Result<LoadedInfo>>::make();
  engine.send(LoadCommand{spec(), std::move(load_tx)});
  {
    // Nothing has waited for the load, so it may be queued, running or done at this point, and the
    // final check must hold in each case. The generation and the description change under one
    // lock, so no one holding it sees one without the other.
    std::lock_guard lock(engine.shared->loaded_info_mu);
    engine.shared->unload_generation.fetch_add(1);
    engine.shared->loaded_info.reset();
  }
  auto [unload_tx, unload_rx] = Channel<Unit>::make();
  engine.send(UnloadCommand{std::move(unload_tx)});
  auto loaded = load_rx.recv();
  ASSERT_TRUE(loaded && loaded->ok());
  EXPECT_EQ((*loaded)->arch, "fake");
  // Waiting for this answer ensures that both commands were served before the shared description
  // is checked.
  ASSERT_TRUE(unload_rx.recv());
  EXPECT_FALSE(engine.shared->loaded());
}

// The channels are declared outside the block, so the answers can still be read after the handle
// is gone. Dropping it must let the queue drain: the load comes first, and the run relies on the
// model it leaves behind.
TEST_F(Supervisor, QueuedCommandsAreServedAfterTheLastHandleIsDropped) {
  auto [load_tx, load_rx] = Channel<Result<LoadedInfo>>::make();
  auto [run_tx, run_rx] = Channel<Expected<Transcript, EngineFailure>>::make();
  {
    auto engine = spawn_engine_supervisor(config(""));
    engine.send(LoadCommand{spec(), std::move(load_tx)});
    engine.send(TranscribeCommand{{}, audio(48), engine.ticket(), std::move(run_tx)});
  }
  auto loaded = load_rx.recv();
  ASSERT_TRUE(loaded && loaded->ok());
  auto run = run_rx.recv();
  ASSERT_TRUE(run && run->ok());
  EXPECT_EQ((*run)->text, "cpu:48");
}

}  // namespace
}  // namespace velto::engine_supervisor
