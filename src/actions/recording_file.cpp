/*
 * Writes a recording to disk while it is still being captured, so that little is left to do at the
 * end. append copies blocks into a queue, and one writer thread takes them out and adds them to
 * the file. finish and discard both call drain first, which closes the queue and joins the thread;
 * only then do they touch the file and the counters the thread was using. If the incremental file
 * cannot be used, finish writes the whole recording again from memory.
 */
#include "actions/recording_file.h"

#include <sndfile.h>

#include <fmt/format.h>

#include <system_error>

#include "actions/log_target.h"
#include "audio_toolkit/audio/utils/wav_save.h"
#include "logging/log.h"

namespace velto::actions {
namespace {

constexpr uint32_t kRate = 16000;
// How much audio may be written between two header updates and syncs: what a power cut can cost.
constexpr uint64_t kSyncEvery = kRate;

}  // namespace

Result<std::shared_ptr<RecordingFile>> RecordingFile::create(std::filesystem::path path) {
  auto file = audio::WavTrackFile::create(path, kRate, audio::WavTrackFile::Encoding::Pcm16);
  if (!file) return std::move(file).take_error();
  std::shared_ptr<RecordingFile> out(new RecordingFile(std::move(path), std::move(file).value()));
  auto [tx, rx] = Channel<std::vector<float>>::make();
  {
    MutexLock lock(out->mu_);
    out->queue_ = std::move(tx);
  }
  // The thread gets a plain pointer because a shared one would keep the object alive and its
  // destructor, which closes the queue, would never run. The join in drain keeps the pointer
  // valid.
  RecordingFile* self = out.get();
  Status started = out->writer_.spawn_named("velto-wav-write",
                                            [self, rx = std::move(rx)]() mutable { self->write_loop(std::move(rx)); });
  if (!started) return std::move(started).with_context("Cannot write the recording as it is captured").take_error();
  return out;
}

RecordingFile::RecordingFile(std::filesystem::path path, std::unique_ptr<audio::WavTrackFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

RecordingFile::~RecordingFile() { drain(); }

void RecordingFile::append(std::span<const float> samples) {
  if (samples.empty()) return;
  MutexLock lock(mu_);
  // The span is only borrowed, so the samples are copied. Once drain has reset the queue, later
  // blocks are dropped.
  if (queue_) queue_.send(std::vector<float>(samples.begin(), samples.end()));
}

void RecordingFile::write_loop(Channel<std::vector<float>>::Receiver queue) {
  uint64_t since_sync = 0;
  while (auto block = queue.recv()) {
    // After a failure the loop keeps emptying the queue without writing, and written_ stops
    // counting.
    if (write_failed_) continue;
    if (Status st = file_->append(*block); !st) {
      write_failed_ = true;
      log::warn(kAudioTarget, "Writing the recording as it is captured failed ({}); it is written at the end instead",
                st.error());
      continue;
    }
    written_ += block->size();
    since_sync += block->size();
    // Checked per block: with blocks of 10000 samples the first sync comes at 20000, not 16000.
    if (since_sync >= kSyncEvery) {
      since_sync = 0;
      (void)file_->refresh_header();
      (void)file_->sync();
    }
  }
}

void RecordingFile::drain() {
  {
    MutexLock lock(mu_);
    // The sender must go before the join, because the loop ends only when recv yields nothing. The
    // lock is released first so that append is not held up by the join.
    queue_.reset();
  }
  writer_.join();
}

Status RecordingFile::finish(const std::vector<float>& samples, const std::filesystem::path& final_path) {
  drain();
  Status done;
  // samples must start with what was passed to append, as only the count is compared. With 48000
  // written out of 50000, the last 2000 are appended.
  if (!write_failed_ && written_ <= samples.size()) {
    done = file_->append(std::span<const float>(samples).subspan(written_));
    if (done) done = file_->finalize();
  } else {
    done = make_error("the samples written while capturing cannot be used");
  }
  if (!done) {
    (void)file_->finalize();
    log::debug(kAudioTarget, "Writing the recording {} anew: {}", path_.filename().string(), done.error());
    if (Status whole = audio::save_wav_file(path_, samples); !whole) return whole;
  }
  std::error_code ec;
  if (final_path != path_) {
    std::filesystem::rename(path_, final_path, ec);
    if (ec) return make_error(fmt::format("cannot name the recording {}: {}", final_path.string(), ec.message()));
  }
  // The file is read back under its final name. Comparing frames with samples assumes a single
  // channel.
  SF_INFO info{};
  SNDFILE* back = sf_open(final_path.c_str(), SFM_READ, &info);
  if (!back) return make_error(sf_strerror(nullptr));
  sf_close(back);
  if (info.frames != static_cast<sf_count_t>(samples.size()))
    return make_error(fmt::format("WAV sample count mismatch: expected {}, got {}", samples.size(), info.frames));
  log::debug(kAudioTarget, "Saved WAV file: \"{}\"", final_path.string());
  return {};
}

void RecordingFile::discard() {
  // The writer must have stopped before the file is finalized and removed.
  drain();
  (void)file_->finalize();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // A file that is already gone sets no error, so it causes no warning.
  if (ec)
    log::warn(kAudioTarget, "Could not remove the cancelled recording {}: {}", path_.filename().string(), ec.message());
}

}  // namespace velto::actions
