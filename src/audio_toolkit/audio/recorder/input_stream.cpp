/*
 * Opens a capture stream on a device and delivers its audio as mono floats through a ring.
 * build_input_stream takes a configuration from the cache or from choose_input_config, creates the
 * ring, and gives its producer end to a state object owned by the data callback. From then on
 * capture_buffer maps the runtime format to one capture_callback instantiation for each buffer,
 * while the caller reads the consumer end. The two sides share the ring and the atomics in
 * CaptureControl, and stream errors arrive through a separate flag. The callback state has to be
 * complete before play() is called.
 */
#include "audio_toolkit/audio/recorder/input_stream.h"

#include <chrono>
#include <cstring>

#include "audio_toolkit/audio/recorder/log_target.h"
#include "audio_toolkit/audio/utils/duration_text.h"
#include "logging/log.h"

namespace velto::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Maps a format to its sample type and its conversion to float. The primary template has no
// definition, so using a format without a specialization fails to compile.
template <pa::SampleFormat F>
struct Sample;
template <>
struct Sample<pa::SampleFormat::I8> {
  using T = int8_t;
  // Dividing by the magnitude of the negative limit makes -128 exactly -1.0, while 127 becomes
  // 0.9921875 and stays below 1.
  static float to_float(T x) { return static_cast<float>(x) / 128.0f; }
};
template <>
struct Sample<pa::SampleFormat::I16> {
  using T = int16_t;
  static float to_float(T x) { return static_cast<float>(x) / 32768.0f; }
};
template <>
struct Sample<pa::SampleFormat::I32> {
  using T = int32_t;
  // A float holds 24 significant bits, so large values are rounded first: INT32_MAX becomes
  // 2147483648 and yields exactly 1.0.
  static float to_float(T x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
};
template <>
struct Sample<pa::SampleFormat::U8> {
  using T = uint8_t;
  // Flipping the top bit moves the unsigned midpoint to zero: 0 becomes -128 and gives -1.0, 128
  // becomes 0, and 192 becomes 64 and gives 0.5.
  static float to_float(T x) { return static_cast<float>(static_cast<int8_t>(x ^ 0x80)) / 128.0f; }
};
template <>
struct Sample<pa::SampleFormat::F32> {
  using T = float;
  static float to_float(T x) { return x; }
};

}  // namespace

// Writes zeros to the whole ring once and releases them again, so every slot has been touched
// before the callback uses it and the ring is handed out empty. Capacity 0 is refused before the
// core is created.
Result<std::pair<RingProducer, RingConsumer>> make_capture_ring(size_t capacity) {
  if (capacity == 0) return make_error("new audio ring has its full capacity available");
  auto core = std::make_shared<ring_detail::Core>(capacity);
  RingProducer producer(core);
  RingConsumer consumer(core);
  if (producer.free_slots() != capacity) return make_error("new audio ring has its full capacity available");
  auto [a, b] = producer.write_slices(capacity);
  std::memset(a.data(), 0, a.size_bytes());
  std::memset(b.data(), 0, b.size_bytes());
  producer.publish(capacity);
  if (consumer.available() != capacity) return make_error("pre-filled audio ring is readable");
  // Without this release the reader would get the zeros as audio and the producer would find no
  // free slot.
  consumer.release(capacity);
  return std::make_pair(std::move(producer), std::move(consumer));
}

template <pa::SampleFormat F>
void capture_callback(CaptureCallbackState& state, const void* data, size_t samples) {
  CaptureControl& control = *state.control;
  // Both flags are needed: a request alone still lets one more buffer through, and that call sets
  // paused at its end. Nothing here clears paused, so if it is still set when the next pause is
  // requested, the callback stops at once without a final write.
  if (control.pause_requested.load(std::memory_order_acquire) && control.paused.load(std::memory_order_acquire))
    return;
  using T = typename Sample<F>::T;
  const auto* in = static_cast<const T*>(data);
  const size_t channels = state.channels == 0 ? 1 : state.channels;
  // Integer division ignores an incomplete last frame: 5 samples at 2 channels give 2 frames.
  const size_t frames = samples / channels;
  // When the ring is short of space, the start of the buffer is kept and its end is lost.
  const size_t n = std::min(state.producer.free_slots(), frames);
  auto [first, second] = state.producer.write_slices(n);
  size_t frame = 0;
  // The frame index runs on across both slices, so the second continues the input where the first
  // stopped.
  for (std::span<float> out : {first, second}) {
    for (float& dst : out) {
      const T* f = in + frame * channels;
      if (channels == 1) {
        dst = Sample<F>::to_float(f[0]);
      } else if (state.selected_channel) {
        // The index is not checked here; build_input_stream stores a selected channel only if it
        // is below the channel count.
        dst = Sample<F>::to_float(f[*state.selected_channel]);
      } else {
        // Negative zero is the true neutral element of float addition: starting from +0.0 would
        // turn a frame of negative zeros into +0.0.
        float sum = -0.0f;
        for (size_t c = 0; c < channels; ++c) sum += Sample<F>::to_float(f[c]);
        dst = sum / static_cast<float>(channels);
      }
      ++frame;
    }
  }
  state.producer.publish(n);
  // Counts frames, which equal mono samples, not interleaved input samples.
  if (frames > n) control.dropped.fetch_add(frames - n, std::memory_order_relaxed);
  // Comes after publish, so a thread that reads paused as true with acquire ordering also sees the
  // last samples in the ring. The request is loaded afresh, so one that arrives during the copy is
  // acknowledged by this same call.
  if (control.pause_requested.load(std::memory_order_acquire)) control.paused.store(true, std::memory_order_release);
}

// The header only declares the template, so callers in other sources, such as the tests, link
// against these instantiations.
template void capture_callback<pa::SampleFormat::I8>(CaptureCallbackState&, const void*, size_t);
template void capture_callback<pa::SampleFormat::I16>(CaptureCallbackState&, const void*, size_t);
template void capture_callback<pa::SampleFormat::I32>(CaptureCallbackState&, const void*, size_t);
template void capture_callback<pa::SampleFormat::U8>(CaptureCallbackState&, const void*, size_t);
template void capture_callback<pa::SampleFormat::F32>(CaptureCallbackState&, const void*, size_t);

// Must accept the same formats as capture_buffer, because the stream's data callback ignores that
// function's result.
bool is_capturable(pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::I8:
    case pa::SampleFormat::I16:
    case pa::SampleFormat::I32:
    case pa::SampleFormat::U8:
    case pa::SampleFormat::F32: return true;
    default: return false;
  }
}

bool capture_buffer(pa::SampleFormat format, CaptureCallbackState& state, const void* data, size_t samples) {
  switch (format) {
    case pa::SampleFormat::I8: capture_callback<pa::SampleFormat::I8>(state, data, samples); return true;
    case pa::SampleFormat::I16: capture_callback<pa::SampleFormat::I16>(state, data, samples); return true;
    case pa::SampleFormat::I32: capture_callback<pa::SampleFormat::I32>(state, data, samples); return true;
    case pa::SampleFormat::U8: capture_callback<pa::SampleFormat::U8>(state, data, samples); return true;
    case pa::SampleFormat::F32: capture_callback<pa::SampleFormat::F32>(state, data, samples); return true;
    default: return false;
  }
}

// Unlisted formats still rank 1, so one of them can be chosen when nothing better matches, even if
// it cannot be captured; build_input_stream then rejects it.
int format_rank(pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::F32: return 4;
    case pa::SampleFormat::I16: return 3;
    case pa::SampleFormat::I32: return 2;
    default: return 1;
  }
}

// Keeps the default's sample rate and lets the ranges that contain it compete on format. Only a
// failing default query is an error; a failed enumeration or no matching range returns the default
// itself.
Result<pa::StreamConfig> choose_input_config(pa::AudioHost& host, pa::DeviceId device) {
  auto def = host.default_input_config(device);
  if (!def) return def;
  auto ranges = host.supported_input_configs(device);
  if (!ranges) {
    log::warn(kTarget, "Could not enumerate input configs ({}), using device default", ranges.error());
    return def;
  }
  const uint32_t rate = def->sample_rate;
  const pa::StreamConfigRange* chosen = nullptr;
  for (const auto& r : *ranges) {
    if (r.min_sample_rate > rate || rate > r.max_sample_rate) continue;
    // The strict comparison keeps the earlier range when ranks are equal.
    if (!chosen || format_rank(r.format) > format_rank(chosen->format)) chosen = &r;
  }
  if (!chosen) {
    log::warn(kTarget, "No supported config matched device default rate SampleRate({}), using default config", rate);
    return def;
  }
  return pa::StreamConfig{chosen->channels, rate, chosen->buffer_size, chosen->format};
}

Result<BuiltInputStream> build_input_stream(pa::AudioHost& host, pa::DeviceId device, InputConfigCache& cache,
                                            std::optional<uint16_t> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<StreamErrorFlag> stream_error) {
  const auto start = Clock::now();
  auto name_result = host.device_name(device);
  // An unreadable name becomes empty, which below turns off both the cache lookup and the cache
  // update.
  const std::string name = name_result ? *name_result : std::string();

  std::optional<pa::StreamConfig> config;
  bool cached = false;
  {
    // The lock covers only the copy, so it is not held during the device queries that follow a
    // miss.
    std::lock_guard lock(cache.mu);
    if (cache.entry && !name.empty() && cache.entry->device_name == name) {
      config = cache.entry->config;
      cached = true;
    }
  }
  if (!config) {
    auto chosen = choose_input_config(host, device);
    if (!chosen) return std::move(chosen).with_context("Failed to fetch preferred config").take_error();
    config = *chosen;
  }
  const auto fetch_config = Clock::now() - start;

  auto fresh_name = host.device_name(device);
  log::info(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
            fresh_name ? fmt::format("Ok(\"{}\")", *fresh_name) : fmt::format("Err({})", fresh_name.error()),
            config->sample_rate, config->channels, pa::sample_format_name(config->format));

  std::optional<uint16_t> channel;
  // The index is zero-based and logged one-based: index 1 on a mono device fails 1 < 1 and is
  // reported as channel 2.
  if (selected_channel && *selected_channel < config->channels) {
    log::info(kTarget, "Using selected input channel: {}", *selected_channel + 1);
    channel = selected_channel;
  } else if (selected_channel) {
    log::warn(kTarget,
              "Selected input channel {} is out of range for a {}-channel device; averaging all channels instead",
              *selected_channel + 1, config->channels);
  } else {
    log::info(kTarget, "Averaging all {} input channels", config->channels);
  }

  auto build_start = Clock::now();
  if (!is_capturable(config->format))
    return make_error(fmt::format("Unsupported sample format: {}", pa::sample_format_name(config->format)));
  if (config->sample_rate == 0) return make_error("Failed to build input stream: invalid sample rate 0 Hz");
  // Room for two seconds of mono audio, for example 96000 slots at 48000 Hz, whatever the channel
  // count.
  auto ring = make_capture_ring(2 * static_cast<size_t>(config->sample_rate));
  if (!ring) return std::move(ring).with_context("Failed to build input stream").take_error();
  auto cb_state = std::make_shared<CaptureCallbackState>();
  cb_state->producer = std::move(ring->first);
  cb_state->selected_channel = channel;
  cb_state->channels = config->channels;
  cb_state->control = std::move(control);
  const pa::SampleFormat format = config->format;
  // The lambda shares ownership of the state, so the producer lives as long as the callback does.
  auto data_cb = [cb_state, format](const void* data, size_t samples) {
    capture_buffer(format, *cb_state, data, samples);
  };
  // The error text is dropped and the flag is only ever set here; resetting it is up to its owner.
  auto error_cb = [stream_error](const std::string&) { stream_error->store(true, std::memory_order_release); };
  auto stream = host.build_input_stream(device, *config, std::move(data_cb), std::move(error_cb));
  if (!stream) return std::move(stream).with_context("Failed to build input stream").take_error();
  const auto build_stream = Clock::now() - build_start;

  auto play_start = Clock::now();
  if (Status st = (*stream)->play(); !st) return std::move(st).with_context("Failed to start microphone stream").take_error();
  const auto play = Clock::now() - play_start;

  log::debug(kTarget, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
             duration_text(fetch_config), cached, duration_text(build_stream), duration_text(play));

  // Reached only after play() succeeded, so a configuration that failed to build or start is not
  // stored. The cache has a single entry, which a different device name replaces.
  if (!cached && !name.empty()) {
    std::lock_guard lock(cache.mu);
    cache.entry = InputConfigCache::Entry{name, *config};
  }
  return BuiltInputStream{std::move(stream).value(), config->sample_rate, std::move(ring->second)};
}

}  // namespace velto::audio
