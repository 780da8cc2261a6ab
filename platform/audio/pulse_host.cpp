/*
 * Implements the audio host on the PulseAudio client library. One context on a threaded main loop
 * answers queries and carries the recording streams, while each playback opens a connection of its
 * own. A query takes the loop lock, starts an asynchronous operation and sleeps until its callback
 * signals the loop, which makes the server's replies look like plain blocking calls. Recorded
 * audio goes from the loop thread through on_read to the caller's data callback. Device lists are
 * fetched anew for each lookup. Streams keep a reference to the host, so they must be destroyed
 * before it.
 */
#include "platform/audio/pulse_host.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "utils/task_threads.h"

namespace velto::platform::audio {
namespace {

// The server numbers sources and sinks separately, so both can have an index 3. The top bit tells
// them apart in one id space: the source stays 3, the sink becomes 0x80000003.
constexpr DeviceId kSinkBit = 0x80000000u;

ErrorCode pa_error_code(int err) {
  switch (err) {
    case PA_ERR_ACCESS: return ErrorCode::PermissionDenied;
    case PA_ERR_NOENTITY: return ErrorCode::NotFound;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED: return ErrorCode::Unavailable;
    case PA_ERR_TIMEOUT: return ErrorCode::TimedOut;
    case PA_ERR_INVALID: return ErrorCode::InvalidArgument;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return ErrorCode::Unsupported;
    case PA_ERR_BUSY: return ErrorCode::Busy;
    default: return ErrorCode::Unknown;
  }
}

// A sound-server error number as an error: its text after the context, and its code.
Error pa_error(int err, std::string_view context = {}) {
  std::string text = pa_strerror(err);
  return make_error(pa_error_code(err), context.empty() ? text : std::string(context) + ": " + text);
}
// Reads the context's most recent error, so it has to run before another call on the context
// replaces it.
Error pa_error(pa_context* ctx, std::string_view context = {}) { return pa_error(pa_context_errno(ctx), context); }

// Formats without a counterpart, such as the big-endian ones, give nullopt; default_input_config
// then falls back to F32.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S24LE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24: return PA_SAMPLE_S24LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// A copy of what the server reported during one list call. The strings are owned because the
// server's structures are valid only inside the callback. The volume, mute and monitor_source
// fields are filled for sinks only.
struct DeviceEntry {
  DeviceId id;
  std::string name;         // the server's name of the source or sink
  std::string description;  // what users see
  pa_sample_spec sample_format;
  bool monitor = false;
  uint32_t volume_percent = 0;
  bool muted = false;
  uint8_t volume_channels = 0;
  std::string monitor_source;  // a sink's monitor: what it plays, as a source
};

class PulseHost;

// Owns one reference to the stream, released in the destructor. The library's callbacks carry a
// raw pointer to this object, so it must not move while they are installed.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(PulseHost& host, pa_stream* stream, std::string source, StreamConfig config, DataCallback data,
                   ErrorCallback error);
  ~PulseInputStream() override;
  Status play() override;
  std::optional<std::chrono::microseconds> held_back() override;

 private:
  static void on_read(pa_stream* s, size_t, void* self);
  static void on_state(pa_stream* s, void* self);

  PulseHost& host_;
  pa_stream* stream_;
  std::string source_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  // Set as soon as the connect request is accepted, before the stream is ready; it tells the
  // destructor that there is something to disconnect. Accessed under the loop lock.
  bool connected_ = false;
};

class PulseHost final : public AudioHost {
 public:
  ~PulseHost() override {
    drains_.join();
    // With the loop thread stopped, no callback can run any more, so the context is torn down
    // without the lock. The loop is freed last because the context was created on its API. The
    // null checks cover a connect that failed part-way.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Blocks until the context is ready or has failed. After a failure the members created so far
  // stay in place for the destructor to release.
  Status connect(const std::string& app_name) {
    app_name_ = app_name;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return make_error("cannot create the PulseAudio main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), app_name.c_str());
    if (!ctx_) return make_error("cannot create a PulseAudio context");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    // NOAUTOSPAWN makes this fail when no server is running instead of starting one.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_error(ctx_, "cannot connect to the sound server");
    if (pa_threaded_mainloop_start(loop_) < 0) return make_error("cannot start the PulseAudio main loop");
    Lock lock(loop_);
    // The state is checked before the first wait because the context may have become ready before
    // the lock was taken. The wait releases the lock while it sleeps and may wake for other
    // signals, so the state is read again each time round.
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) return pa_error(ctx_, "cannot connect to the sound server");
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Holds the loop lock for a scope. The library forbids taking it on the loop thread, so code
  // running inside a callback, including a caller's data or error callback, must not use the
  // methods that lock.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return ctx_; }

  // Runs an operation to its end; the lock must be held.
  bool wait(pa_operation* op) {
    // A null operation means the request could not be started, and the caller then reports the
    // context's error. The sleep below ends through a signal, so the operation's callback has to
    // signal the loop.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

  Result<std::vector<DeviceEntry>> list(bool sinks) {
    struct Acc {
      PulseHost* host;
      std::vector<DeviceEntry> out;
    } acc{this, {}};
    // The callbacks fill acc, which lives in this stack frame, from the loop thread. That works
    // because this function does not return before the operation has ended.
    Lock lock(loop_);
    pa_operation* op;
    if (sinks) {
      op = pa_context_get_sink_info_list(
          ctx_,
          [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* a = static_cast<Acc*>(p);
            // The last call has eol set, positive after the final entry or negative on an error,
            // and carries no device, so i must not be read here.
            if (eol) return pa_threaded_mainloop_signal(a->host->loop_, 0);
            a->out.push_back(sink_entry(*i));
          },
          &acc);
    } else {
      op = pa_context_get_source_info_list(
          ctx_,
          [](pa_context*, const pa_source_info* i, int eol, void* p) {
            auto* a = static_cast<Acc*>(p);
            if (eol) return pa_threaded_mainloop_signal(a->host->loop_, 0);
            DeviceEntry e{i->index, i->name ? i->name : "", i->description ? i->description : "", i->sample_spec,
                          i->monitor_of_sink != PA_INVALID_INDEX};
            a->out.push_back(e);
          },
          &acc);
    }
    if (!wait(op)) return pa_error(ctx_, "cannot list devices");
    return std::move(acc.out);
  }

  static DeviceEntry sink_entry(const pa_sink_info& i) {
    DeviceEntry e{i.index | kSinkBit, i.name ? i.name : "", i.description ? i.description : "", i.sample_spec};
    // Averages the channels and turns the result into percent of the nominal volume, 65536: an
    // average of 32768 gives 50. An amplified sink gives more than 100.
    e.volume_percent =
        static_cast<uint32_t>(std::lround(static_cast<double>(pa_cvolume_avg(&i.volume)) * 100.0 / PA_VOLUME_NORM));
    e.muted = i.mute != 0;
    e.volume_channels = i.volume.channels;
    e.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
    return e;
  }

  // The id's top bit picks the list to fetch. A device unplugged since it was listed ends as
  // NotFound. The list call takes the loop lock itself, so callers finish the lookup before
  // locking.
  Result<DeviceEntry> find(DeviceId id) {
    auto all = list((id & kSinkBit) != 0);
    if (!all) return std::move(all).take_error();
    for (auto& e : *all)
      if (e.id == id) return e;
    return make_error(ErrorCode::NotFound, "The requested device is no longer available");
  }

  Result<std::string> default_name(bool sink) {
    Lock lock(loop_);
    struct Both {
      PulseHost* host;
      std::string source, sink;
    } both{this, {}, {}};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* b = static_cast<Both*>(p);
          // A failed query calls back with null, which leaves both names empty and ends as
          // NotFound below.
          if (i) {
            b->source = i->default_source_name ? i->default_source_name : "";
            b->sink = i->default_sink_name ? i->default_sink_name : "";
          }
          pa_threaded_mainloop_signal(b->host->loop_, 0);
        },
        &both);
    if (!wait(op)) return pa_error(ctx_, "cannot query the sound server");
    std::string name = sink ? both.sink : both.source;
    if (name.empty()) return make_error(ErrorCode::NotFound, sink ? "no default output device" : "no default input device");
    return name;
  }

  // The server gives its default by name, not by index, so the name is matched against a list
  // fetched afterwards. A device that disappears between the two queries gives NotFound.
  Result<DeviceId> default_device(bool sink) {
    auto name = default_name(sink);
    if (!name) return std::move(name).take_error();
    auto all = list(sink);
    if (!all) return std::move(all).take_error();
    for (auto& e : *all)
      if (e.name == *name) return e.id;
    return make_error(ErrorCode::NotFound, sink ? "no default output device" : "no default input device");
  }

  Result<std::vector<DeviceInfo>> devices() override {
    std::vector<DeviceInfo> out;
    auto sources = list(false);
    if (!sources) return std::move(sources).take_error();
    // Monitor sources are left out: what a sink plays is offered through the sink's own entry and
    // build_output_capture_stream.
    for (auto& e : *sources)
      if (!e.monitor) out.push_back({e.id, e.description, true, false});
    auto sinks = list(true);
    if (!sinks) return std::move(sinks).take_error();
    for (auto& e : *sinks) out.push_back({e.id, e.description, false, true});
    return out;
  }

  Result<DeviceId> default_input_device() override { return default_device(false); }
  Result<DeviceId> default_output_device() override { return default_device(true); }

  Result<std::string> device_name(DeviceId device) override {
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    return e->description;
  }

  Result<StreamConfig> default_input_config(DeviceId device) override {
    if (device & kSinkBit) return make_error("not an input device");
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    return StreamConfig{e->sample_format.channels, e->sample_format.rate, std::nullopt, from_pa(e->sample_format.format).value_or(SampleFormat::F32)};
  }

  Result<std::vector<StreamConfigRange>> supported_input_configs(DeviceId device) override {
    // Only the channel count is taken from the device; the rates run from 1 to PA_RATE_MAX for
    // each format.
    auto def = default_input_config(device);
    if (!def) return std::move(def).take_error();
    // The server converts between formats and rates itself, so every format it knows is offered.
    std::vector<StreamConfigRange> out;
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I24, SampleFormat::U8})
      out.push_back({def->channels, 1, PA_RATE_MAX, std::nullopt, f});
    return out;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(DeviceId device, const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) override {
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    return record_stream(e->name, "Microphone", config, std::move(data), std::move(error));
  }

  // A recording stream on the named source.
  Result<std::unique_ptr<InputStream>> record_stream(const std::string& source, const char* stream_name,
                                                     const StreamConfig& config, DataCallback data, ErrorCallback error) {
    auto fmt = to_pa(config.format);
    if (!fmt) return make_error("sample format not supported by the sound server");
    pa_sample_spec ss{*fmt, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&ss)) return make_error("invalid stream configuration");
    // The loop thread is already running, so the stream is created and its callbacks installed
    // under the lock. The returned object takes over the reference from pa_stream_new; recording
    // starts only with its play.
    Lock lock(loop_);
    pa_stream* s = pa_stream_new(ctx_, stream_name, &ss, nullptr);
    if (!s) return pa_error(ctx_);
    return std::unique_ptr<InputStream>(
        std::make_unique<PulseInputStream>(*this, s, source, config, std::move(data), std::move(error)));
  }

  Result<std::unique_ptr<InputStream>> build_output_capture_stream(DeviceId device, const StreamConfig& config,
                                                                   DataCallback data, ErrorCallback error) override {
    if (!(device & kSinkBit)) return make_error("not an output device");
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    // A sink cannot be recorded directly; its monitor source delivers what it plays.
    if (e->monitor_source.empty()) return make_error("the output device has no monitor source");
    return record_stream(e->monitor_source, "System audio", config, std::move(data), std::move(error));
  }

  Result<StreamConfig> default_output_config(DeviceId device) override {
    if (!(device & kSinkBit)) return make_error("not an output device");
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    return StreamConfig{e->sample_format.channels, e->sample_format.rate, std::nullopt, SampleFormat::F32};
  }

  Status play(DeviceId device, const std::vector<float>& interleaved, uint16_t channels, uint32_t sample_rate,
              float amplitude) override {
    auto e = find(device);
    if (!e) return std::move(e).take_error();
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<uint8_t>(channels)};
    if (!pa_sample_spec_valid(&ss)) return make_error("invalid playback format");
    int err = 0;
    // A short target latency: the server's default buffers a couple of seconds, which the drain
    // below would then wait out.
    pa_buffer_attr attr;
    // Filling with 0xff sets each field to the value the library reads as "use the default". Only
    // tlength is then chosen: 50 ms of 48000 Hz stereo float is 2400 frames of 8 bytes, or 19200
    // bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50'000, &ss));
    pa_simple* s = pa_simple_new(nullptr, app_name_.c_str(), PA_STREAM_PLAYBACK, e->name.c_str(), "Feedback sound",
                                 &ss, nullptr, &attr, &err);
    if (!s) return pa_error(err);
    std::vector<float> scaled(interleaved);
    for (float& x : scaled) x *= amplitude;
    // The write blocks while the server's buffer is full, so a long sound holds the caller here.
    // An empty sound skips it.
    if (!scaled.empty() && pa_simple_write(s, scaled.data(), scaled.size() * sizeof(float), &err) < 0) {
      pa_simple_free(s);
      return pa_error(err);
    }
    // Closing the stream would drop what is still buffered, so it is drained and closed off the
    // caller's thread; the connection is the stream's own. A drain lasts as long as the sound
    // (the server plays it out), so the host's destructor waits for that at most.
    Status draining = drains_.spawn([s] {
      int e = 0;
      pa_simple_drain(s, &e);
      pa_simple_free(s);
    });
    // Without a drain thread the stream is closed at once, which may cut off the buffered end of
    // the sound; the call still succeeds.
    if (!draining) pa_simple_free(s);
    return {};
  }

  // Looks up the default's id, then fetches the sink again by that id, so volume and mute are as
  // current as the last query.
  Result<DeviceEntry> default_sink() {
    auto id = default_device(true);
    if (!id) return std::move(id).take_error();
    return find(*id);
  }

  std::optional<uint32_t> output_volume() override {
    auto e = default_sink();
    if (!e) return std::nullopt;
    return e->volume_percent;
  }

  std::optional<bool> output_muted() override {
    auto e = default_sink();
    if (!e) return std::nullopt;
    return e->muted;
  }

  Status set_output_muted(bool muted) override {
    Lock lock(loop_);
    // The server resolves this special name itself, so the change reaches whichever sink is the
    // default when the request arrives.
    pa_operation* op = pa_context_set_sink_mute_by_name(ctx_, "@DEFAULT_SINK@", muted ? 1 : 0, &PulseHost::on_success,
                                                        this);
    if (!wait(op)) return pa_error(ctx_);
    return {};
  }

  // Returns the server's name of the sink, not the description users see, because the named mute
  // calls compare against that name.
  std::optional<std::string> output_name() override {
    auto name = default_name(true);
    if (!name) return std::nullopt;
    return *name;
  }

  std::optional<bool> output_muted(const std::string& name) override {
    auto sinks = list(true);
    if (!sinks) return std::nullopt;
    for (const auto& e : *sinks)
      if (e.name == name) return e.muted;
    return std::nullopt;
  }

  Status set_output_muted(const std::string& name, bool muted) override {
    // Refuses an unknown name before anything is sent. It comes before the lock because the lookup
    // locks the loop itself.
    if (!output_muted(name)) return make_error(ErrorCode::NotFound, "no output named " + name);
    Lock lock(loop_);
    pa_operation* op =
        pa_context_set_sink_mute_by_name(ctx_, name.c_str(), muted ? 1 : 0, &PulseHost::on_success, this);
    if (!wait(op)) return pa_error(ctx_);
    return {};
  }

  Status set_output_volume(uint32_t percent) override {
    auto e = default_sink();
    if (!e) return std::move(e).take_error();
    pa_cvolume cv;
    // Sets every channel to the same volume, whatever the balance was. 40 percent becomes 40 *
    // 65536 / 100 = 26214, rounded down, and output_volume rounds that back to 40. The 64-bit
    // product keeps large percentages from overflowing before the division.
    pa_cvolume_set(&cv, std::max<uint8_t>(e->volume_channels, 1),
                   static_cast<pa_volume_t>(static_cast<uint64_t>(percent) * PA_VOLUME_NORM / 100));
    Lock lock(loop_);
    pa_operation* op = pa_context_set_sink_volume_by_name(ctx_, "@DEFAULT_SINK@", &cv, &PulseHost::on_success, this);
    if (!wait(op)) return pa_error(ctx_);
    return {};
  }

 private:
  // Ends the sleep in wait for requests whose reply carries no data.
  static void on_success(pa_context*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseHost*>(self)->loop_, 0);
  }

  // Kept because each playback opens a new connection under this name.
  std::string app_name_;
  TaskThreads drains_{"sound playback drain"};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

PulseInputStream::PulseInputStream(PulseHost& host, pa_stream* stream, std::string source, StreamConfig config,
                                   DataCallback data, ErrorCallback error)
    : host_(host), stream_(stream), source_(std::move(source)), config_(config), data_(std::move(data)),
      error_(std::move(error)) {
  pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
  pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
}

PulseInputStream::~PulseInputStream() {
  // The loop thread holds this lock while it runs callbacks, so taking it waits for a running data
  // callback to finish, and none starts once they are cleared. The caller must therefore not hold
  // a lock that its data callback needs. Clearing the state callback first also keeps the
  // disconnect from being reported as an error.
  PulseHost::Lock lock(host_.loop());
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (connected_) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

Status PulseInputStream::play() {
  PulseHost::Lock lock(host_.loop());
  if (connected_) return {};
  // About 10 ms fragments keep the capture latency low.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // For 16-bit stereo at 48000 Hz this is 2 * 2 * 480 = 1920 bytes. The minimum of one frame keeps
  // rates below 100 Hz from giving a size of zero.
  attr.fragsize = static_cast<uint32_t>(sample_format_bytes(config_.format) * config_.channels *
                                        std::max<uint32_t>(config_.sample_rate / 100, 1));
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return pa_error(host_.context());
  connected_ = true;
  // Each state change signals the loop through on_state, which wakes this wait. A stream that
  // fails here is reported twice: by the error callback and by the returned error.
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(st)) return pa_error(host_.context());
    pa_threaded_mainloop_wait(host_.loop());
  }
}

std::optional<std::chrono::microseconds> PulseInputStream::held_back() {
  PulseHost::Lock lock(host_.loop());
  // An empty result means the amount is unknown, which is different from zero, meaning nothing is
  // held back.
  if (!connected_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
  // The server's account of the stream, fetched now: its write index is what the source has
  // captured for it, its read index (less what waits on this side) what the callback has had.
  pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr);
  if (!op) return std::nullopt;
  // A server that does not answer leaves the caller (a stop) without the figure, not waiting.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The request has no callback to signal its end, so its state is polled. The lock is released
  // during each sleep, or the loop thread could not process the reply; data callbacks may run in
  // that time too.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (std::chrono::steady_clock::now() >= give_up) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return std::nullopt;
    }
    pa_threaded_mainloop_unlock(host_.loop());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pa_threaded_mainloop_lock(host_.loop());
  }
  pa_operation_unref(op);
  const pa_timing_info* t = pa_stream_get_timing_info(stream_);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  if (!t || !spec || t->read_index_corrupt || t->write_index_corrupt) return std::nullopt;
  // A read index ahead of the write index counts as nothing held back; cast to unsigned, the
  // negative difference would become huge. With 9600 bytes between them, 16-bit stereo at 48000 Hz
  // gives 2400 frames, or 50000 microseconds.
  const int64_t bytes = std::max<int64_t>(t->write_index - t->read_index, 0);
  return std::chrono::microseconds(pa_bytes_to_usec(static_cast<uint64_t>(bytes), spec));
}

// Runs on the loop thread with the lock held, so a slow data callback also delays queries and
// other streams.
void PulseInputStream::on_read(pa_stream* s, size_t, void* p) {
  auto* self = static_cast<PulseInputStream*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    // No bytes means the buffer is empty and there is nothing to drop. A hole has a size but no
    // data, and must still be dropped below.
    if (bytes == 0) return;
    // A hole (data null) carries no samples.
    if (data) self->data_(data, bytes / sample_format_bytes(self->config_.format));
    // Moves on to the next fragment; without it, peek would return the same one again and the loop
    // would not end.
    pa_stream_drop(s);
  }
}

void PulseInputStream::on_state(pa_stream* s, void* p) {
  auto* self = static_cast<PulseInputStream*>(p);
  pa_stream_state_t st = pa_stream_get_state(s);
  // Both end states reach the caller's error callback on the loop thread. A stream being destroyed
  // does not get here, since its destructor removes the callback before disconnecting.
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
    if (self->error_) self->error_(st == PA_STREAM_FAILED ? "stream failed" : "stream terminated");
  }
  pa_threaded_mainloop_signal(self->host_.loop(), 0);
}

}  // namespace

Result<std::unique_ptr<AudioHost>> connect_pulse_host(const std::string& app_name) {
  auto host = std::make_unique<PulseHost>();
  // On failure the host goes out of scope, and its destructor releases whatever connect had
  // created.
  if (Status st = host->connect(app_name); !st) return std::move(st).take_error();
  return std::unique_ptr<AudioHost>(std::move(host));
}

}  // namespace velto::platform::audio
