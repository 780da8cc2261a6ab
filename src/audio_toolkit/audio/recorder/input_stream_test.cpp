/*
 * Tests the capture code at three levels: the callback fed by hand, the ring alone, and complete
 * opens against a fake audio host. CallbackRig joins a real ring to a callback state, so a test
 * can push a buffer and compare what drain returns. OpenRig keeps one cache, control block and
 * error flag across several opens, which lets a test observe what one open leaves for the next.
 * device_with describes the fake devices that the configuration and open tests use.
 */
#include "audio_toolkit/audio/recorder/input_stream.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_host.h"

namespace velto::audio {
namespace {

using pa::SampleFormat;

struct CallbackRig {
  // Fills the state directly, without the range check of build_input_stream, so a selected channel
  // must be below the channel count. The default capacity exceeds the buffers of the tests that
  // rely on it, so they drop nothing.
  explicit CallbackRig(uint16_t channels, std::optional<uint16_t> selected = std::nullopt, size_t capacity = 4096) {
    auto ring = make_capture_ring(capacity);
    EXPECT_TRUE(ring.ok());
    state.producer = std::move(ring->first);
    consumer = std::move(ring->second);
    state.channels = channels;
    state.selected_channel = selected;
    state.control = control;
  }
  // Copies both stretches in order before releasing them, since the slices refer to ring storage
  // that the producer may reuse after the release. Each call therefore returns only samples
  // written since the previous one.
  std::vector<float> drain() {
    auto [a, b] = consumer.read_slices(consumer.available());
    std::vector<float> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    consumer.release(out.size());
    return out;
  }
  // Created by its initializer before the constructor body runs, and shared with the state, so a
  // test can set flags and read the drop count from outside.
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  CaptureCallbackState state;
  RingConsumer consumer;
};

// The integer inputs map to fractions with a power-of-two denominator, which a float holds
// exactly, so comparing with EXPECT_EQ is sound.
TEST(CaptureCallback, ConvertsEachFormatExactly) {
  {
    CallbackRig rig(1);
    int8_t in[] = {-128, 64, 127};
    capture_callback<SampleFormat::I8>(rig.state, in, 3);
    EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.5f, 127.0f / 128}));
  }
  {
    CallbackRig rig(1);
    int16_t in[] = {-32768, 16384, 32767};
    capture_callback<SampleFormat::I16>(rig.state, in, 3);
    EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768}));
  }
  {
    CallbackRig rig(1);
    // 1 << 30 is 2^30, and scaling by 2^-31 gives 0.5.
    int32_t in[] = {INT32_MIN, 1 << 30};
    capture_callback<SampleFormat::I32>(rig.state, in, 2);
    EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.5f}));
  }
  {
    CallbackRig rig(1);
    uint8_t in[] = {0, 128, 192, 255};
    capture_callback<SampleFormat::U8>(rig.state, in, 4);
    EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.0f, 0.5f, 127.0f / 128}));
  }
  {
    CallbackRig rig(1);
    float in[] = {2.5f, -3.0f};  // no clamping
    capture_callback<SampleFormat::F32>(rig.state, in, 2);
    EXPECT_EQ(rig.drain(), (std::vector<float>{2.5f, -3.0f}));
  }
  CallbackRig rig(1);
  // The null pointer checks that a rejected format returns before any input is read.
  EXPECT_FALSE(capture_buffer(SampleFormat::I24, rig.state, nullptr, 0));
}

TEST(CaptureCallback, DownmixesOrPicksAChannel) {
  {
    CallbackRig rig(2);
    float in[] = {1.0f, -1.0f, 0.25f, 0.75f};
    capture_callback<SampleFormat::F32>(rig.state, in, 4);
    // The frames are (1.0, -1.0) with mean 0.0 and (0.25, 0.75) with mean 0.5.
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.0f, 0.5f}));
  }
  {
    CallbackRig rig(2);
    // Each sample converts to 0.5 before averaging; the raw sum, 32768, would no longer fit in 16
    // bits.
    int16_t in[] = {16384, 16384};
    capture_callback<SampleFormat::I16>(rig.state, in, 2);
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.5f}));
  }
  {
    // Zero-based channel 2 of 3 picks input elements 2 and 5, which are 0.3 and 0.6.
    CallbackRig rig(3, 2);
    float in[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    capture_callback<SampleFormat::F32>(rig.state, in, 6);
    EXPECT_EQ(rig.drain(), (std::vector<float>{0.3f, 0.6f}));
  }
}

TEST(CaptureCallback, FullRingStoresWhatFitsAndCountsTheRest) {
  // With 812 slots, the first 512 samples leave 300 free. The second buffer then stores 300 of its
  // 512 samples and counts the other 212 as dropped.
  CallbackRig rig(1, std::nullopt, 812);
  std::vector<float> fill(512, 0.1f);
  capture_callback<SampleFormat::F32>(rig.state, fill.data(), fill.size());
  EXPECT_EQ(rig.state.producer.free_slots(), 300u);
  std::vector<float> buf(512, 0.2f);
  capture_callback<SampleFormat::F32>(rig.state, buf.data(), buf.size());
  EXPECT_EQ(rig.control->dropped.load(), 212u);
  auto got = rig.drain();
  ASSERT_EQ(got.size(), 812u);
  // Index 511 holds the last sample of the first buffer and 512 the first of the second, so the
  // older audio was neither overwritten nor reordered.
  EXPECT_EQ(got[511], 0.1f);
  EXPECT_EQ(got[512], 0.2f);
}

TEST(CaptureCallback, PauseHandshake) {
  CallbackRig rig(1);
  std::vector<float> buf(100, 0.5f);
  rig.control->pause_requested = true;
  // The buffer of the acknowledging call is still written.
  capture_callback<SampleFormat::F32>(rig.state, buf.data(), buf.size());
  EXPECT_TRUE(rig.control->paused.load());
  EXPECT_EQ(rig.drain().size(), 100u);
  // From then on every buffer is ignored and not counted.
  capture_callback<SampleFormat::F32>(rig.state, buf.data(), buf.size());
  EXPECT_EQ(rig.drain().size(), 0u);
  EXPECT_EQ(rig.control->dropped.load(), 0u);
  // The callback never clears paused, so resuming means resetting both flags by hand.
  rig.control->paused = false;
  rig.control->pause_requested = false;
  capture_callback<SampleFormat::F32>(rig.state, buf.data(), buf.size());
  EXPECT_EQ(rig.drain().size(), 100u);
}

// Three rounds pass 21 samples through 10 slots, so the writes must run past the end of the
// storage and continue at its start.
TEST(CaptureRing, WrapsInTwoStretches) {
  auto ring = make_capture_ring(10);
  ASSERT_TRUE(ring.ok());
  auto& [p, c] = *ring;
  EXPECT_EQ(p.free_slots(), 10u);
  EXPECT_EQ(c.available(), 0u);
  for (int round = 0; round < 3; ++round) {
    auto [a, b] = p.write_slices(7);
    // One counter serves both loops, so the numbering continues across the split: round 1 writes
    // 10 to 16. A swapped or misplaced stretch would show up in the final comparison.
    size_t i = 0;
    for (float& x : a) x = static_cast<float>(round * 10 + i++);
    for (float& x : b) x = static_cast<float>(round * 10 + i++);
    p.publish(7);
    // Asks for more than was published; the read is limited to the 7 samples available.
    auto [ra, rb] = c.read_slices(100);
    std::vector<float> got(ra.begin(), ra.end());
    got.insert(got.end(), rb.begin(), rb.end());
    c.release(got.size());
    ASSERT_EQ(got.size(), 7u);
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(got[k], round * 10 + k);
  }
}

// The default configuration is separate from the ranges. With an empty list no range can match, so
// choose_input_config ends up with the default.
pa::FakeInputOptions device_with(SampleFormat def, std::vector<pa::StreamConfigRange> ranges, uint32_t rate = 48000,
                                 uint16_t channels = 2) {
  pa::FakeInputOptions o;
  o.default_config = {channels, rate, std::nullopt, def};
  o.ranges = std::move(ranges);
  return o;
}

TEST(ChooseInputConfig, PrefersFloatThenI16AtTheDefaultRate) {
  // The device default is I16 at 48000 Hz. F32 is listed second in the first case, so it wins by
  // rank and not by position. In the third, F32 ends at 44100 and is skipped, while the I32 range
  // of exactly 48000 shows that the bounds are inclusive. The last case has no match and yields
  // the default's I16.
  struct Case {
    const char* name;
    std::vector<pa::StreamConfigRange> ranges;
    SampleFormat want;
  } cases[] = {
      {"I16 and F32 offered", {{2, 8000, 48000, {}, SampleFormat::I16}, {2, 8000, 48000, {}, SampleFormat::F32}},
       SampleFormat::F32},
      {"I24 and I16 offered", {{2, 8000, 48000, {}, SampleFormat::I24}, {2, 8000, 48000, {}, SampleFormat::I16}},
       SampleFormat::I16},
      {"F32 only at another rate", {{2, 8000, 44100, {}, SampleFormat::F32}, {2, 48000, 48000, {}, SampleFormat::I32}},
       SampleFormat::I32},
      {"no range at the default rate", {{2, 8000, 16000, {}, SampleFormat::F32}}, SampleFormat::I16},
  };
  for (const auto& c : cases) {
    pa::FakeAudioHost host;
    auto id = host.add_input_device("Mic", device_with(SampleFormat::I16, c.ranges));
    auto got = choose_input_config(host, id);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->format, c.want) << c.name;
    EXPECT_EQ(got->sample_rate, 48000u) << c.name;
  }
}

TEST(ChooseInputConfig, TiesKeepTheFirstRange) {
  pa::FakeAudioHost host;
  auto id = host.add_input_device(
      "Mic", device_with(SampleFormat::F32,
                         {{1, 8000, 96000, {}, SampleFormat::F32}, {2, 8000, 96000, {}, SampleFormat::F32}}));
  auto got = choose_input_config(host, id);
  ASSERT_TRUE(got.ok());
  // Both ranges are F32 and differ only in channel count. Since the device default has 2 channels,
  // getting 1 also shows that the result came from a range.
  EXPECT_EQ(got->channels, 1u);
}

TEST(ChooseInputConfig, FailingRangeQueryFallsBackToTheDefault) {
  pa::FakeAudioHost host;
  // The range offers F32, which would win if it were seen, so an I16 result proves that the
  // default was used.
  auto id = host.add_input_device("Mic", device_with(SampleFormat::I16, {{2, 8000, 48000, {}, SampleFormat::F32}}));
  host.fail_supported_configs(id, true);
  auto got = choose_input_config(host, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->format, SampleFormat::I16);
}

// The cache and flags outlive each opened stream, so consecutive calls to open behave like
// re-opens by one recorder.
struct OpenRig {
  pa::FakeAudioHost host;
  InputConfigCache cache;
  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  std::shared_ptr<StreamErrorFlag> error = std::make_shared<StreamErrorFlag>(false);
  Result<BuiltInputStream> open(pa::DeviceId id, std::optional<uint16_t> channel = std::nullopt) {
    return build_input_stream(host, id, cache, channel, control, error);
  }
};

TEST(BuildInputStream, FailuresCarryTheirMessages) {
  OpenRig rig;
  // U16 has the lowest rank but is the only range, so it is chosen and then refused by the
  // capturable check before a ring or stream is built.
  auto u16 = rig.host.add_input_device("U16 mic", device_with(SampleFormat::U16, {{2, 8000, 48000, {}, SampleFormat::U16}}));
  auto r = rig.open(u16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Unsupported sample format: U16");

  auto broken = rig.host.add_input_device("Broken", device_with(SampleFormat::F32, {}));
  // One failure at a time is enabled on the same device, so each open gets one step further:
  // default query, build, then play. None succeeds, so nothing is cached and every attempt starts
  // with the query again.
  rig.host.fail_default_config(broken, true);
  EXPECT_EQ(rig.open(broken).error(), "Failed to fetch preferred config: default config query failed");
  rig.host.fail_default_config(broken, false);
  rig.host.fail_build(broken, "device busy");
  EXPECT_EQ(rig.open(broken).error(), "Failed to build input stream: device busy");
  rig.host.fail_build(broken, std::nullopt);
  rig.host.fail_play_stream(broken, "cannot start");
  EXPECT_EQ(rig.open(broken).error(), "Failed to start microphone stream: cannot start");
  // The last attempt did build a stream before play failed; returning the error must not leave it
  // running.
  EXPECT_EQ(rig.host.running_streams(), 0);
}

TEST(BuildInputStream, CachesTheConfigurationPerDeviceName) {
  OpenRig rig;
  auto a = rig.host.add_input_device("Desk mic", device_with(SampleFormat::F32, {}));
  auto b = rig.host.add_input_device("Headset", device_with(SampleFormat::F32, {}, 16000, 1));
  {
    // The inner scope destroys the stream before the device is opened again.
    auto s = rig.open(a);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->sample_rate, 48000u);
  }
  EXPECT_EQ(rig.host.default_config_queries(a), 1);
  { ASSERT_TRUE(rig.open(a).ok()); }
  EXPECT_EQ(rig.host.default_config_queries(a), 1);  // the cache answered
  // Another device name misses the cache.
  {
    auto s = rig.open(b);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->sample_rate, 16000u);
  }
  EXPECT_EQ(rig.host.default_config_queries(b), 1);
  // A device whose name cannot be read neither uses nor fills the cache.
  rig.host.fail_device_name(b, true);
  { ASSERT_TRUE(rig.open(b).ok()); }
  // The cache still holds this device's configuration under "Headset", but the unreadable name
  // becomes empty and cannot match, so the default is queried a second time.
  EXPECT_EQ(rig.host.default_config_queries(b), 2);
  std::lock_guard lock(rig.cache.mu);
  ASSERT_TRUE(rig.cache.entry);
  // The open without a name left the earlier entry in place instead of storing an empty name.
  EXPECT_EQ(rig.cache.entry->device_name, "Headset");
}

TEST(BuildInputStream, OutOfRangeChannelAveragesAll) {
  OpenRig rig;
  auto mono = rig.host.add_input_device("Mono", device_with(SampleFormat::F32, {}, 16000, 1));
  // Index 1 is out of range for one channel, yet the open succeeds and averages. The mean over a
  // single channel is the sample itself, so 0.25 comes back unchanged.
  auto s = rig.open(mono, 1);
  ASSERT_TRUE(s.ok());
  rig.host.queue_input(mono, {0.25f, 0.5f});
  // The ring is read only after the host reports the queued input as drained; reading earlier
  // could find it still empty.
  ASSERT_TRUE(rig.host.wait_drained(mono));
  auto [a, b] = s->consumer.read_slices(10);
  ASSERT_EQ(a.size() + b.size(), 2u);
  EXPECT_EQ(a[0], 0.25f);
}

TEST(BuildInputStream, ErrorCallbackSetsTheFlag) {
  OpenRig rig;
  auto id = rig.host.add_input_device("Mic", device_with(SampleFormat::F32, {}));
  auto s = rig.open(id);
  ASSERT_TRUE(s.ok());
  // Opening alone must leave the flag clear, so the later true value can only come from the raised
  // error.
  EXPECT_FALSE(rig.error->load());
  rig.host.raise_stream_error(id, "device gone");
  EXPECT_TRUE(rig.error->load());
}

}  // namespace
}  // namespace velto::audio
