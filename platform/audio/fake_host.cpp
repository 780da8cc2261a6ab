/*
 * Simulates an audio service in memory, with sample queues per device, a delivery thread per
 * started stream, and a record of playback and volume calls. Samples queued on a device are taken
 * by a stream's pump() under mu_, converted to the stream's format and handed to the data callback
 * outside the lock. mu_ guards the device table, the stream list and the output state; cv_ wakes
 * waiters when a delivery ends, a hold changes or a device goes. Devices are looked up again by id
 * after an unlock, since they can be removed meanwhile.
 */
#include "platform/audio/fake_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velto::platform::audio {
namespace {

// Clamps while the value is still a double, because casting an out-of-range double to an integer
// is undefined. With scale 32768, 1.0 gives 32768 and is held to 32767, while -1.0 gives -32768
// exactly.
template <class T>
T scale_to_int(float x, double scale, double lo, double hi) {
  double v = std::nearbyint(static_cast<double>(x) * scale);
  return static_cast<T>(std::clamp(v, lo, hi));
}

// Writes float samples in the given format; the bytes a real device would deliver.
void encode(const float* in, size_t n, SampleFormat format, std::vector<unsigned char>& out) {
  out.resize(n * sample_format_bytes(format));
  unsigned char* p = out.data();
  for (size_t i = 0; i < n; ++i) {
    float x = in[i];
    switch (format) {
      case SampleFormat::F32: std::memcpy(p + 4 * i, &x, 4); break;
      case SampleFormat::F64: {
        double d = x;
        std::memcpy(p + 8 * i, &d, 8);
        break;
      }
      case SampleFormat::I16: {
        int16_t v = scale_to_int<int16_t>(x, 32768.0, -32768, 32767);
        std::memcpy(p + 2 * i, &v, 2);
        break;
      }
      case SampleFormat::I32: {
        int32_t v = scale_to_int<int32_t>(x, 2147483648.0, -2147483648.0, 2147483647.0);
        std::memcpy(p + 4 * i, &v, 4);
        break;
      }
      case SampleFormat::I8: {
        int8_t v = scale_to_int<int8_t>(x, 128.0, -128, 127);
        std::memcpy(p + i, &v, 1);
        break;
      }
      // Unsigned formats are the signed value moved up by half the range: -1.0 gives 0, 0.0 gives
      // 128, and 1.0 is clamped to 127 and gives 255.
      case SampleFormat::U8: p[i] = static_cast<unsigned char>(scale_to_int<int>(x, 128.0, -128, 127) + 128); break;
      case SampleFormat::U16: {
        uint16_t v = static_cast<uint16_t>(scale_to_int<int>(x, 32768.0, -32768, 32767) + 32768);
        std::memcpy(p + 2 * i, &v, 2);
        break;
      }
      // I24, I64, U32 and U64 land here and become zero bytes of the right width, whatever the
      // input.
      default: std::memset(p + i * sample_format_bytes(format), 0, sample_format_bytes(format)); break;
    }
  }
}

}  // namespace

// One stream, for input or output capture alike. Streams on the same device take from one queue,
// so they split its samples rather than each getting a copy.
class FakeAudioHost::Stream final : public InputStream {
 public:
  Stream(FakeAudioHost& host, DeviceId device, StreamConfig config, DataCallback data, ErrorCallback error)
      : host_(host), device_(device), config_(config), data_(std::move(data)), error_(std::move(error)) {}

  ~Stream() override {
    // Stop and join come before the lock: pump() takes mu_ itself, so joining with it held could
    // deadlock. pump() tests stop_ once per round, so this waits out a callback or sleep in
    // progress.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(host_.mu_);
    std::erase(host_.streams_, this);
  }

  Status play() override {
    {
      std::lock_guard lock(host_.mu_);
      auto it = host_.devices_.find(device_);
      if (it == host_.devices_.end()) return make_error(ErrorCode::NotFound, "device is gone");
      if (it->second.play_error) return make_error(*it->second.play_error);
    }
    // A repeated play() keeps the running thread; assigning over a joinable std::thread would
    // terminate the program.
    if (!thread_.joinable()) thread_ = std::thread([this] { pump(); });
    return {};
  }

  void raise(const std::string& error) {
    if (error_) error_(error);
  }

  DeviceId device() const { return device_; }

  std::optional<std::chrono::microseconds> held_back() override {
    std::lock_guard lock(host_.mu_);
    auto it = host_.devices_.find(device_);
    if (it == host_.devices_.end()) return std::nullopt;
    // The queue counts single samples: 3200 stereo samples at 16000 Hz are 1600 frames, or 100000
    // microseconds. The max calls prevent a division by zero.
    const uint64_t frames = it->second.queue.size() / std::max<uint16_t>(config_.channels, 1);
    return std::chrono::microseconds(frames * 1'000'000 / std::max<uint32_t>(config_.sample_rate, 1));
  }

 private:
  // Each round takes at most one buffer, delivers it, then sleeps for the device's period. A
  // removed device, or a stalled one with no allowance, delivers nothing and is polled every 2 ms.
  void pump() {
    std::vector<float> frames;
    std::vector<unsigned char> bytes;
    bool reported_gone = false;
    while (!stop_) {
      std::chrono::microseconds period{2000};
      bool deliver = false;
      {
        std::lock_guard lock(host_.mu_);
        auto it = host_.devices_.find(device_);
        if (it == host_.devices_.end()) {
          // The thread goes on polling after a removal until the stream is destroyed, so the flag
          // keeps this to one report.
          if (!reported_gone) {
            reported_gone = true;
            if (error_) error_("device disconnected");
          }
        } else if (!it->second.stalled || it->second.allowance > 0) {
          Device& d = it->second;
          period = d.input.period;
          size_t want = static_cast<size_t>(d.input.buffer_frames) * config_.channels;
          if (d.stalled) {
            // The allowance is in frames, want in samples. With 2 channels, buffer_frames 160,
            // allowance 100 and 150 samples queued, want becomes min(320, 200) = 200, 75 frames
            // are charged and 25 remain.
            want = std::min(want, d.allowance * config_.channels);
            d.allowance -= std::min(d.allowance, std::min(want, d.queue.size()) / config_.channels);
          }
          // Takes whole frames only, so channels stay aligned: of 7 queued stereo samples at most
          // 6 go, and the last waits for its partner.
          size_t take = std::min(want, d.queue.size() - d.queue.size() % config_.channels);
          frames.assign(d.queue.begin(), d.queue.begin() + static_cast<std::ptrdiff_t>(take));
          d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<std::ptrdiff_t>(take));
          // Raised under the same lock that empties the queue, so a waiter cannot see an empty
          // queue while the callback still has the samples to process.
          ++d.in_flight;
          deliver = true;
        }
      }
      if (deliver) {
        encode(frames.data(), frames.size(), config_.format, bytes);
        // mu_ is free here, so the callback may call host methods that lock it. An empty queue
        // still leads to a call, with zero samples.
        data_(bytes.data(), frames.size());
        std::lock_guard lock(host_.mu_);
        // The device may have been removed during the callback, hence the new lookup.
        if (auto it = host_.devices_.find(device_); it != host_.devices_.end()) --it->second.in_flight;
        host_.cv_.notify_all();
      }
      std::this_thread::sleep_for(period);
    }
  }

  // Must outlive the stream: pump() and the destructor both use it.
  FakeAudioHost& host_;
  DeviceId device_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  // Read by pump() without mu_, so it has to be atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

FakeAudioHost::FakeAudioHost() = default;
FakeAudioHost::~FakeAudioHost() = default;

DeviceId FakeAudioHost::add_input_device(const std::string& name, FakeInputOptions options) {
  std::lock_guard lock(mu_);
  DeviceId id = next_id_++;
  Device d;
  d.info = {id, name, true, false};
  // With no ranges given, the device supports just its default configuration: a 16000 Hz default
  // becomes the range 16000 to 16000. This reads options, so it must precede the move.
  if (options.ranges.empty())
    options.ranges.push_back({options.default_config.channels, options.default_config.sample_rate,
                              options.default_config.sample_rate, options.default_config.buffer_size,
                              options.default_config.format});
  d.input = std::move(options);
  devices_.emplace(id, std::move(d));
  if (!default_input_) default_input_ = id;
  return id;
}

// The input options stay as constructed; a capture stream on this device takes its period and
// buffer size from them and its samples from queue_input().
DeviceId FakeAudioHost::add_output_device(const std::string& name, StreamConfig config) {
  std::lock_guard lock(mu_);
  DeviceId id = next_id_++;
  Device d;
  d.info = {id, name, false, true};
  d.output_config = config;
  devices_.emplace(id, std::move(d));
  if (!default_output_) default_output_ = id;
  return id;
}

// Streams on the device stay alive and find it missing on their next round. A default that named
// it is cleared, not passed to another device. The notify ends held builds and waits, which treat
// a missing device as done.
void FakeAudioHost::remove_device(DeviceId device) {
  std::lock_guard lock(mu_);
  devices_.erase(device);
  if (default_input_ == device) default_input_.reset();
  if (default_output_ == device) default_output_.reset();
  cv_.notify_all();
}

void FakeAudioHost::set_default_input(std::optional<DeviceId> device) {
  std::lock_guard lock(mu_);
  default_input_ = device;
}

void FakeAudioHost::set_default_output(std::optional<DeviceId> device) {
  std::lock_guard lock(mu_);
  default_output_ = device;
}

void FakeAudioHost::rename_device(DeviceId device, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device); it != devices_.end()) it->second.info.name = name;
}

// Samples stay queued until a started stream takes them; an unknown device is ignored.
void FakeAudioHost::queue_input(DeviceId device, const std::vector<float>& interleaved) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device); it != devices_.end())
    it->second.queue.insert(it->second.queue.end(), interleaved.begin(), interleaved.end());
}

// True once the queue is empty and no callback is running, or the device is gone; false on
// timeout. Queued samples need a started stream, and an allowance if the device is stalled, or the
// wait times out.
bool FakeAudioHost::wait_drained(DeviceId device, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = devices_.find(device);
    return it == devices_.end() || (it->second.queue.empty() && it->second.in_flight == 0);
  });
}

void FakeAudioHost::set_stalled(DeviceId device, bool stalled) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device); it != devices_.end()) it->second.stalled = stalled;
}

// Adds to any allowance left over, then waits until it is spent or the queue is empty, with no
// callback running. Frames not used stay granted for samples queued later. After 20 seconds it
// returns without reporting the timeout.
void FakeAudioHost::allow_frames(DeviceId device, size_t frames) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  it->second.allowance += frames;
  // Handed over before this returns: a test on a fake clock counts on it being in the stream.
  cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    auto d = devices_.find(device);
    return d == devices_.end() || ((d->second.allowance == 0 || d->second.queue.empty()) && d->second.in_flight == 0);
  });
}

void FakeAudioHost::raise_stream_error(DeviceId device, const std::string& error) {
  // Collected under mu_ but raised after its release, so an error callback may call host methods
  // that lock it. The callbacks run on the caller's thread.
  std::vector<Stream*> targets;
  {
    std::lock_guard lock(mu_);
    for (Stream* s : streams_)
      if (s->device() == device) targets.push_back(s);
  }
  for (Stream* s : targets) s->raise(error);
}

// Expands to a lock and an if, so it must be the whole body of a function with a parameter called
// device. Unknown ids are ignored.
#define VELTO_FAKE_SET(field, value)                                          \
  std::lock_guard lock(mu_);                                                  \
  if (auto it = devices_.find(device); it != devices_.end()) it->second.field = value

void FakeAudioHost::fail_device_name(DeviceId device, bool fail) { VELTO_FAKE_SET(fail_name, fail); }
void FakeAudioHost::fail_default_config(DeviceId device, bool fail) { VELTO_FAKE_SET(fail_default, fail); }
void FakeAudioHost::fail_supported_configs(DeviceId device, bool fail) { VELTO_FAKE_SET(fail_ranges, fail); }
// The text becomes the error of later builds; nullopt clears it.
void FakeAudioHost::fail_build(DeviceId device, std::optional<std::string> error) { VELTO_FAKE_SET(build_error, error); }
void FakeAudioHost::fail_play_stream(DeviceId device, std::optional<std::string> error) {
  VELTO_FAKE_SET(play_error, error);
}
#undef VELTO_FAKE_SET

// Holds successful builds only; a refused configuration is not recorded.
std::vector<StreamConfig> FakeAudioHost::built_configs(DeviceId device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::vector<StreamConfig>{} : it->second.built;
}

int FakeAudioHost::default_config_queries(DeviceId device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second.default_queries;
}

// Counts streams that exist, started or not: build_stream() adds them and the Stream destructor
// removes them.
int FakeAudioHost::running_streams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

std::vector<PlayedSound> FakeAudioHost::played() const {
  std::lock_guard lock(mu_);
  return played_;
}

// Not logged, so test setup stays out of volume_log().
void FakeAudioHost::set_volume_state(std::optional<uint32_t> volume, std::optional<bool> muted) {
  std::lock_guard lock(mu_);
  volume_ = volume;
  muted_ = muted;
}

void FakeAudioHost::set_output_name(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  output_name_ = std::move(name);
}

// Holds volume and mute calls in order, failed writes included, because the methods log before
// they check. Setting 40 percent adds "volume 40".
std::vector<std::string> FakeAudioHost::volume_log() const {
  std::lock_guard lock(mu_);
  return volume_log_;
}

Result<std::vector<DeviceInfo>> FakeAudioHost::devices() {
  if (fail_devices_) return make_error("device listing failed");
  std::lock_guard lock(mu_);
  std::vector<DeviceInfo> out;
  for (const auto& [id, d] : devices_) out.push_back(d.info);
  return out;
}

Result<DeviceId> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mu_);
  if (!default_input_) return make_error(ErrorCode::NotFound, "no default input device");
  return *default_input_;
}

Result<DeviceId> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mu_);
  if (!default_output_) return make_error(ErrorCode::NotFound, "no default output device");
  return *default_output_;
}

Result<std::string> FakeAudioHost::device_name(DeviceId device) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return make_error(ErrorCode::NotFound, "no such device");
  if (it->second.fail_name) return make_error("name query failed");
  return it->second.info.name;
}

Result<StreamConfig> FakeAudioHost::default_input_config(DeviceId device) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.info.has_input) return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  // Counted before the failure check, so queries made to fail count too.
  ++it->second.default_queries;
  if (it->second.fail_default) return make_error("default config query failed");
  return it->second.input.default_config;
}

Result<std::vector<StreamConfigRange>> FakeAudioHost::supported_input_configs(DeviceId device) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  if (it->second.fail_ranges) return make_error("range query failed");
  return it->second.input.ranges;
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(DeviceId device, const StreamConfig& config,
                                                                       DataCallback data, ErrorCallback error) {
  return build_stream(device, false, config, std::move(data), std::move(error));
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::build_output_capture_stream(DeviceId device,
                                                                                const StreamConfig& config,
                                                                                DataCallback data, ErrorCallback error) {
  return build_stream(device, true, config, std::move(data), std::move(error));
}

// Serves both kinds of stream; output only selects which capability the device must have.
Result<std::unique_ptr<InputStream>> FakeAudioHost::build_stream(DeviceId device, bool output, const StreamConfig& config,
                                                                 DataCallback data, ErrorCallback error) {
  std::unique_lock lock(mu_);
  // Looks the device up afresh on each call: the wait below releases mu_, and a removal then would
  // leave an earlier pointer dangling.
  auto find = [&]() -> Device* {
    auto it = devices_.find(device);
    if (it == devices_.end() || !(output ? it->second.info.has_output : it->second.info.has_input)) return nullptr;
    return &it->second;
  };
  if (Device* d = find(); d && d->hold_builds) {
    // Counted before the wait, so build_waiting() can tell a test that a build is held here.
    ++d->builds_waiting;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      Device* held = find();
      return !held || !held->hold_builds;
    });
    if (Device* held = find()) --held->builds_waiting;
  }
  Device* d = find();
  if (!d) return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  // Checked after the hold, so an error set while the build waits still applies.
  if (d->build_error) return make_error(*d->build_error);
  // pump() divides by the channel count, so zero is refused here.
  if (config.channels == 0) return make_error("invalid channel count");
  d->built.push_back(config);
  auto stream = std::make_unique<Stream>(*this, device, config, std::move(data), std::move(error));
  // A non-owning pointer: the caller owns the stream, whose destructor takes this entry out.
  streams_.push_back(stream.get());
  return std::unique_ptr<InputStream>(std::move(stream));
}

void FakeAudioHost::hold_builds(DeviceId device, bool hold) {
  {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(device); it != devices_.end()) it->second.hold_builds = hold;
  }
  cv_.notify_all();
}

bool FakeAudioHost::build_waiting(DeviceId device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.builds_waiting > 0;
}

Result<StreamConfig> FakeAudioHost::default_output_config(DeviceId device) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.info.has_output) return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  return it->second.output_config;
}

Status FakeAudioHost::play(DeviceId device, const std::vector<float>& interleaved, uint16_t channels,
                           uint32_t sample_rate, float amplitude) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.info.has_output) return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  // The amplitude is recorded beside the samples, not applied to them.
  played_.push_back({device, interleaved, channels, sample_rate, amplitude});
  return {};
}

std::optional<uint32_t> FakeAudioHost::output_volume() {
  std::lock_guard lock(mu_);
  volume_log_.push_back("read volume");
  return volume_;
}

std::optional<bool> FakeAudioHost::output_muted() {
  std::lock_guard lock(mu_);
  volume_log_.push_back("read mute");
  return muted_;
}

Status FakeAudioHost::set_output_muted(bool muted) {
  std::lock_guard lock(mu_);
  volume_log_.push_back(muted ? "mute true" : "mute false");
  // An absent state stands for no output, and a set cannot create one; set_output_volume() treats
  // volume_ the same way.
  if (!muted_) return make_error("no output");
  muted_ = muted;
  return {};
}

Status FakeAudioHost::set_output_volume(uint32_t percent) {
  std::lock_guard lock(mu_);
  volume_log_.push_back("volume " + std::to_string(percent));
  if (!volume_) return make_error("no output");
  volume_ = percent;
  return {};
}

std::optional<std::string> FakeAudioHost::output_name() {
  std::lock_guard lock(mu_);
  return output_name_;
}

std::optional<bool> FakeAudioHost::output_muted(const std::string& name) {
  std::lock_guard lock(mu_);
  volume_log_.push_back("read mute " + name);
  // An absent output_name_ is unequal to every string, so no name matches then. The one mute state
  // belongs to whichever name is current.
  if (name != output_name_) return std::nullopt;
  return muted_;
}

Status FakeAudioHost::set_output_muted(const std::string& name, bool muted) {
  std::lock_guard lock(mu_);
  volume_log_.push_back("mute " + name + (muted ? " true" : " false"));
  // A matching name is not enough: without a mute state this fails too.
  if (name != output_name_ || !muted_) return make_error("no output named " + name);
  muted_ = muted;
  return {};
}

}  // namespace velto::platform::audio
