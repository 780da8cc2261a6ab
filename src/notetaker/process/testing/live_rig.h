#pragma once
// The live transcript's thread over a notetaker of the test's: feeds the test fills, passes on the
// notetaker's clock, and the thread's result. `Speech` is the engine both the model choice and the
// private engine use.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/process/live_transcript.h"
#include "notetaker/store/notes_fixture.h"
#include "support/eventually.h"

namespace velto::notetaker::testing {

template <class Speech>
struct LiveRigOf {
  LiveRigOf() {
    using namespace std::chrono_literals;
    n = rig.open();
    notes::fixture::FixtureNote note;
    note.id = "m1";
    note.title = "Live";
    note.status = "recording";
    notes::fixture::add_note(n->store(), note);
    args.meeting_id = "m1";
    args.mic_feed = std::make_shared<SampleFeed>();
    args.system_feed = std::make_shared<SampleFeed>();
    args.state = state;
    args.mic_feed->sample_rate = 48000;
    args.system_feed->sample_rate = 16000;
  }
  void start() {
    thread = std::jthread([this](std::stop_token stop) {
      auto made = run_live_transcript(*n, *speech, [this] { return speech; }, args, stop);
      std::lock_guard lock(mu);
      result = std::move(made);
    });
  }
  // One 30 s pass on the notetaker's clock, once the thread sleeps on it; back when the pass has
  // announced lines, or after `announced` when it announces none.
  void pass(std::chrono::milliseconds announced = std::chrono::seconds(2)) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(testing_support::eventually([&] { return rig.clock->sleepers() > 0; }));
    const size_t before = rig.events->payloads(kLiveSegmentEvent).size();
    rig.clock->advance(30s);
    (void)testing_support::eventually([&] { return rig.events->payloads(kLiveSegmentEvent).size() > before; }, announced);
  }
  Result<std::vector<notes::TranscriptSegment>> finish() {
    state->stop.store(true);
    thread.request_stop();
    thread.join();
    std::lock_guard lock(mu);
    return *result;
  }
  static std::vector<float> at_48k(const std::vector<float>& x) {
    std::vector<float> out;
    for (float v : x) out.insert(out.end(), {v, v, v});
    return out;
  }

  NotetakerRig rig;
  std::shared_ptr<Notetaker> n;
  std::shared_ptr<Speech> speech = std::make_shared<Speech>();
  std::shared_ptr<LiveTranscriptResult> state = std::make_shared<LiveTranscriptResult>();
  LiveTranscriptArgs args;
  std::jthread thread;
  std::mutex mu;
  std::optional<Result<std::vector<notes::TranscriptSegment>>> result;  // guarded by mu
};

}  // namespace velto::notetaker::testing
