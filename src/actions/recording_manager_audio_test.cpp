// A whole dictation over the application's audio manager: the fake sound system's microphone
// plays a generated utterance at 48 kHz, the recorder resamples it to 16 kHz, the real worker
// process transcribes it (scripted fake engine: "cpu:<samples>"), and the text is delivered and
// saved.
#include "actions/recording_manager_audio.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <cmath>

#include "actions/action_table.h"
#include "actions/pipeline.h"
#include "actions/testing/fake_services.h"
#include "dictation_guard/dictation_guard.h"
#include "managers/audio/manager_rig.h"

namespace velto::actions {
namespace {

using namespace std::chrono_literals;

TEST(RecordingManagerAudio, DictationFromTheFakeMicrophoneIsTranscribedDeliveredAndSaved) {
  audio::testing::ManagerRig rig;
  rig.update([](settings::AppSettings& a) {
    a.vad_enabled = false;
    a.audio_feedback = false;
    a.mute_while_recording = true;
  });
  testing_support::TempDir dir;
  settings::AppSettings s;
  s.vad_enabled = false;
  s.audio_feedback = false;
  s.overlay_style = settings::OverlayStyle::None;
  auto app = testing::make_scripted_dictation_app(dir.path(), s);
  auto audio = std::make_shared<RecordingManagerAudio>(rig.manager, nullptr, app->transcription->live_sink());
  app->audio = audio;
  // The guard's wait for the first samples mutes the rest of the system's sound.
  app->readiness = std::make_shared<dictation_guard::ReadinessWaiter>(nullptr);
  auto delivery = std::make_shared<testing::FakeDelivery>();
  app->delivery = delivery;
  std::atomic<int> finished{0};
  app->pipeline_finished = [&] { ++finished; };
  app->coordinator = coordinator::start_coordinator(std::make_shared<CoordinatorActions>(app));

  app->coordinator->post_input("transcribe", "SIGUSR2", true, settings::ShortcutActivation::Toggle, {}, true);
  ASSERT_TRUE(audio::testing::eventually([&] { return audio->recording_active(); }));
  std::vector<float> utterance(48000);
  for (size_t i = 0; i < utterance.size(); ++i) utterance[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  rig.host.queue_input(rig.builtin, utterance);
  ASSERT_TRUE(rig.host.wait_drained(rig.builtin));
  // Once the microphone delivers, the rest of the system's sound is muted until the stop.
  EXPECT_TRUE(audio::testing::eventually([&] { return rig.host.output_muted() == true; }));
  app->coordinator->post_input("transcribe", "SIGUSR2", true, settings::ShortcutActivation::Toggle, {}, true);
  ASSERT_TRUE(audio::testing::eventually([&] { return finished.load() == 1; }, 20s));
  // The stop unmutes on a thread of its own, which may finish after the pipeline.
  EXPECT_TRUE(audio::testing::eventually([&] { return rig.host.output_muted() == false; }));

  auto jobs = delivery->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].text.rfind("cpu:", 0), 0u) << jobs[0].text;
  long samples = std::stol(jobs[0].text.substr(4));
  EXPECT_GE(samples, 16000);  // one second at 16 kHz, plus what the stream delivered around it
  auto entries = app->history->get_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->entries.size(), 1u);
  EXPECT_EQ(testing::read_wav(app->history->recordings_dir() / entries->entries[0].file_name).size(),
            static_cast<size_t>(samples));
  EXPECT_FALSE(audio->recording_active());

  app->transcription->wait_for_load();
  app->coordinator.reset();
  app->runtime->join();
  app->blocking->join();
}

}  // namespace
}  // namespace velto::actions
