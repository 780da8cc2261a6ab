#include "lib/headless_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "utils/utf8.h"

namespace velto::headless {
namespace {

using Clock = std::chrono::steady_clock;

// A tenth of a second at 16 kHz.
constexpr size_t kShortestSpeechSamples = 1600;

// Whole milliseconds, rounded down.
uint64_t whole_ms(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

size_t display_width(const std::string& text) { return utf8_decode_lossy(text).size(); }

struct Transcription {
  std::string model;
  std::string requested_device;
  std::optional<std::string> bound_backend;
  double audio_secs = 0;
  uint64_t load_ms = 0;
  std::vector<uint64_t> run_ms;
  std::string text;
};

std::string result_text(const Transcription& t, uint64_t best_ms, double rtf) {
  return fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\ntext: {}\n", t.model,
                     t.requested_device, t.bound_backend.value_or("?"), t.audio_secs, t.load_ms, best_ms, rtf,
                     t.text);
}

std::string result_json(const Transcription& t, uint64_t best_ms, double rtf) {
  nlohmann::ordered_json j;
  j["audio_secs"] = t.audio_secs;
  j["best_ms"] = best_ms;
  j["bound_backend"] = t.bound_backend ? nlohmann::ordered_json(*t.bound_backend) : nlohmann::ordered_json(nullptr);
  j["load_ms"] = t.load_ms;
  j["model"] = t.model;
  j["requested_device"] = t.requested_device;
  j["rtf"] = rtf;  // not finite: null
  j["text"] = t.text;
  j["transcribe_ms"] = t.run_ms;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int transcribe_file(HeadlessServices& services, const cli::CliArgs& args, JobStreams& io) {
  const std::filesystem::path& path = *args.transcribe_file;
  auto spec = audio::read_wav_spec(path);
  if (!spec) {
    io.err << fmt::format("error: cannot open {}: {}\n", path.string(), spec.error());
    return kUnusableInput;
  }
  if (spec->sample_rate != 16000 || spec->channels != 1 || spec->bits_per_sample != 16 ||
      spec->sample_format != audio::WavSampleFormat::Int) {
    io.err << fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n",
                          spec->sample_rate, spec->channels, spec->bits_per_sample,
                          audio::wav_sample_format_name(spec->sample_format));
    return kUnusableInput;
  }
  // The samples are read as they are transcribed, a piece at a time: a file of hours is never
  // held whole. What can be told of the file before any of it is read is checked here.
  auto source = audio::WavFileSource::open(path);
  if (!source) {
    io.err << fmt::format("error: failed to read {}: {}\n", path.string(), source.error());
    return kUnusableInput;
  }
  const auto n_samples = static_cast<size_t>((*source)->frames());

  Transcription t;
  t.audio_secs = static_cast<double>(n_samples) / 16000.0;
  t.model = args.model ? *args.model : services.selected_model();
  if (t.model.empty()) {
    io.err << "error: no model selected (pass --model or pick one in the app)\n";
    return kUnusableInput;
  }
  t.requested_device = args.device_index ? fmt::format("index {}", *args.device_index) : "settings";

  auto started = io.now();
  if (Status loaded = services.load_model(t.model, args.device_index); !loaded) {
    io.err << fmt::format("error: load_model('{}') failed: {}\n", t.model, loaded.error());
    return kFailure;
  }
  t.load_ms = whole_ms(io.now() - started);
  t.bound_backend = services.bound_backend();

  const uint64_t runs = std::max<uint64_t>(1, args.repeat.value_or(1));
  for (uint64_t run = 1; run <= runs; ++run) {
    // The manager's unload rules may have dropped the model since the last run; reloading is
    // not part of the run's time.
    if (!services.model_loaded()) {
      if (Status reloaded = services.load_model(t.model, args.device_index); !reloaded) {
        io.err << fmt::format("error: reload before run {} failed: {}\n", run, reloaded.error());
        return kFailure;
      }
    }
    // Each run reads the file afresh.
    if (run > 1) source = audio::WavFileSource::open(path);
    if (!source) {
      io.err << fmt::format("error: failed to read {}: {}\n", path.string(), source.error());
      return kUnusableInput;
    }
    auto run_started = io.now();
    // Less than a tenth of a second holds no word, and the engines' front ends cannot frame the
    // shortest of it: such a file is transcribed as the empty file it nearly is.
    audio::SpanSource nothing({});
    const bool heard = n_samples >= kShortestSpeechSamples;
    if (!heard) {
      std::vector<float> few(kShortestSpeechSamples);
      (void)(*source)->read(few);  // its whole, to find it cut as any other file
    }
    auto text = services.transcribe(heard ? static_cast<audio::SampleSource&>(**source) : nothing);
    // A file that comes up short as it is read (cut by another program) is refused as one cut
    // beforehand is, and not taken for the whole recording.
    if (const auto& unread = (*source)->failure()) {
      io.err << fmt::format("error: failed to read {}: {}\n", path.string(), unread->message);
      return kUnusableInput;
    }
    if (!text) {
      io.err << fmt::format("error: transcribe failed: {}\n", text.error());
      return kFailure;
    }
    t.run_ms.push_back(whole_ms(io.now() - run_started));
    t.text = std::move(*text);
  }

  const uint64_t best_ms = *std::min_element(t.run_ms.begin(), t.run_ms.end());
  const double rtf = best_ms == 0 ? 0.0 : t.audio_secs / (static_cast<double>(best_ms) / 1000.0);
  io.out << (args.json ? result_json(t, best_ms, rtf) : result_text(t, best_ms, rtf));
  return kSuccess;
}

}  // namespace

std::string device_listing(const std::vector<engine_supervisor::DeviceInfo>& devices) {
  if (devices.empty()) return "No sonvex compute devices registered.\n";
  std::string out = "sonvex compute devices:\n";
  for (const auto& d : devices) {
    out += fmt::format("  index={} kind={} name={} vram={}MB\n", d.index ? std::to_string(*d.index) : "-", d.kind,
                       d.description.empty() ? d.name : d.description, d.memory_total >> 20);
  }
  return out;
}

std::string model_listing(const std::vector<models::ModelInfo>& models) {
  if (models.empty()) return "No models available.\n";
  size_t width = 0;
  for (const auto& m : models) width = std::max(width, display_width(m.id));
  std::string out = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    out += m.is_downloaded ? "  \u2713  " : "     ";
    out += m.id;
    out.append(width - display_width(m.id), ' ');
    out += "  ";
    out += m.name;
    if (m.is_recommended) out += "  [recommended]";
    out += '\n';
  }
  return out;
}

Result<std::string> model_listing_json(const std::vector<models::ModelInfo>& models) {
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : models) list.push_back(models::to_json(m));
    // Names from file names may hold ill-formed UTF-8: written as U+FFFD, like every JSON text here.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
}

int run_headless_cli(HeadlessServices& services, const cli::CliArgs& args, JobStreams& io) {
  if (args.list_devices) {
    auto devices = services.list_compute_devices();
    if (!devices) {
      io.err << fmt::format("error: {}\n", kDevicesUnavailable);
      return kFailure;
    }
    io.out << device_listing(*devices);
  }
  if (args.list_models) {
    auto models = services.available_models();
    if (args.json) {
      auto encoded = model_listing_json(models);
      if (!encoded) {
        io.err << fmt::format("error: failed to serialize models: {}\n", encoded.error());
        return kFailure;
      }
      io.out << *encoded << '\n';
    } else {
      io.out << model_listing(models);
    }
  }
  if (!args.transcribe_file) return kSuccess;
  return transcribe_file(services, args, io);
}

}  // namespace velto::headless
