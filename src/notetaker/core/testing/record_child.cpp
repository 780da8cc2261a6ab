// A meeting recording that the crash test kills: records known audio from a fake sound server
// into <data>/notetaker/recordings/<id>, prints "captured <id> <mic samples> <system samples>"
// once every sample has reached the capture, and then records on until it is killed.
//
//   velto_notetaker_record_child <data folder>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "platform/audio/fake_host.h"
#include "support/temp_dir.h"

using namespace velto;
using namespace std::chrono_literals;

namespace {

// Stands in for the live transcript: it drains both feeds and tells when every sample of the
// known audio has been written (the capture feeds a sample only after writing it).
class Counter final : public notetaker::MeetingWork {
 public:
  std::promise<void> listening;
  std::promise<void> all_written;
  size_t mic_target = 0, system_target = 0;

  void live_transcript(std::shared_ptr<notetaker::Notetaker>, notetaker::LiveTranscriptArgs args,
                       std::stop_token stop) override {
    args.mic_feed->active = true;
    args.system_feed->active = true;
    listening.set_value();
    size_t mic = 0, system = 0;
    bool told = false;
    while (!stop.stop_requested()) {
      mic += args.mic_feed->take().size();
      system += args.system_feed->take().size();
      if (!told && mic >= mic_target && system >= system_target) {
        all_written.set_value();
        told = true;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data = argv[1];
  notetaker::NotetakerSettings settings;
  settings.consent_acknowledged = true;
  settings.pause_music = false;
  velto::testing_support::write_file(data / "notetaker" / "settings.json",
                                     notetaker::write_notetaker_settings_text(settings));

  auto host = std::make_shared<platform::audio::FakeAudioHost>();
  platform::audio::FakeInputOptions mic;
  mic.default_config = {1, 16000, std::nullopt, platform::audio::SampleFormat::F32};
  const auto mic_id = host->add_input_device("Child Microphone", mic);
  const auto speakers = host->add_output_device("Child Speakers", {2, 22050, std::nullopt, platform::audio::SampleFormat::F32});

  // 1.5 s of a voice-like tone on the microphone, 1 s of another on the speakers (stereo).
  std::vector<float> me(24000), them(2 * 22050);
  for (size_t i = 0; i < me.size(); ++i) me[i] = 0.4f * static_cast<float>(std::cos(0.07 * static_cast<double>(i)));
  for (size_t i = 0; i < them.size() / 2; ++i)
    them[2 * i] = them[2 * i + 1] = 0.6f * static_cast<float>(std::cos(0.03 * static_cast<double>(i)));
  auto counter = std::make_shared<Counter>();
  counter->mic_target = me.size();
  counter->system_target = them.size() / 2;
  auto listening = counter->listening.get_future();
  auto written = counter->all_written.get_future();

  notetaker::NotetakerDeps deps;
  deps.data_dir = data;
  deps.work = counter;
  // Recording time stands still: no header refresh and no padding happen before the kill, so
  // the files are exactly as a capture killed between two ticks leaves them.
  deps.clock = std::make_shared<notetaker::testing::TestClock>();
  std::shared_ptr<platform::audio::AudioHost> shared_host = host;
  deps.audio = [shared_host]() -> Result<std::shared_ptr<platform::audio::AudioHost>> { return shared_host; };
  auto created = notetaker::Notetaker::create(deps);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  auto n = created.value();
  auto id = n->start_recording(std::string("Killed call"), std::nullopt);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  listening.wait();
  host->queue_input(mic_id, me);
  host->queue_input(speakers, them);
  written.wait();
  std::printf("captured %s %zu %zu\n", id.value().c_str(), me.size(), them.size() / 2);
  std::fflush(stdout);
  for (;;) pause();
}
