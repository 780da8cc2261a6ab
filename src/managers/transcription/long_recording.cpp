#include "managers/transcription/long_recording.h"

#include <algorithm>
#include <cmath>

namespace velto::transcription {
namespace {

constexpr size_t kDefaultFrame = 480;  // 30 ms
constexpr size_t kMergeGap = 12480;    // 780 ms: quieter than this, two sounds are one stretch
constexpr size_t kMargin = 7200;       // 450 ms either side, the gate's pre-roll and hang-over
constexpr size_t kNoise = 48000;       // 3 s of sound without speech
constexpr size_t kNoiseLook = 16000;   // 1 s of noise before a margin tells how loud it is

size_t frames_of(size_t samples, size_t frame) { return (samples + frame - 1) / frame; }

}  // namespace

bool transcribed_whole(size_t samples, size_t max_samples) {
  return samples <= kWholeRecording && (max_samples == 0 || samples <= max_samples);
}

PiecePlanner::PiecePlanner(audio::SampleWindow& window, size_t max_samples, audio::VoiceActivityDetector* voice)
    : window_(window), max_samples_(max_samples), voice_(voice) {}

PiecePlanner::PiecePlanner(audio::SampleWindow& window, size_t max_samples, VoiceFactory voice)
    : window_(window), max_samples_(max_samples), voice_factory_(std::move(voice)), voice_(nullptr) {}

Status PiecePlanner::start() {
  started_ = true;
  // Just past the longest recording that goes whole: enough to tell whether this one does.
  const size_t whole_limit = max_samples_ > 0 ? std::min(kWholeRecording, max_samples_) : kWholeRecording;
  if (Status read = window_.read_to(whole_limit + 1); !read) return read;
  if (window_.ended() && transcribed_whole(window_.read(), max_samples_)) {
    whole_ = true;
    if (window_.read() > 0) ready_.push_back({0, window_.read()});
    return {};
  }
  if (voice_factory_) {
    own_voice_ = voice_factory_();
    voice_ = own_voice_.get();
  }
  frame_ = voice_ && voice_->frame_size() > 0 ? voice_->frame_size() : kDefaultFrame;
  if (!voice_ || voice_->frame_size() == 0) voice_ = nullptr;
  merge_gap_frames_ = frames_of(kMergeGap, frame_);
  noise_frames_ = frames_of(kNoise, frame_);
  look_frames_ = frames_of(kNoiseLook, frame_);
  // The silence level starts from the first half minute's frames, whole ones only unless the
  // recording ends there, as the scan reads them.
  const size_t window_frames = frames_of(kWholeRecording, frame_);
  if (Status read = window_.read_to(window_frames * frame_); !read) return read;
  const size_t seeded =
      std::min(window_frames, window_.ended() ? frames_of(window_.read(), frame_) : window_.read() / frame_);
  for (size_t f = 0; f < seeded; ++f) energy_.push_back(frame_energy(f));
  silence_.emplace(window_frames);
  silence_->seed(energy_);
  return {};
}

float PiecePlanner::frame_energy(size_t f) const {
  const size_t at = f * frame_;
  const std::span<const float> frame = window_.samples(at, std::min(at + frame_, window_.read()));
  double sum_sq = 0;
  for (const float x : frame) sum_sq += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum_sq / static_cast<double>(frame.size())));
}

Result<std::optional<Piece>> PiecePlanner::next() {
  if (failure_) return *failure_;
  Status status;
  if (!started_) status = start();
  if (status && handed_ == ready_.size() && !whole_) {
    ready_.clear();
    handed_ = 0;
    release_unneeded();
    status = scan();
  }
  if (!status) {
    failure_ = Error{status.error(), status.code()};
    return *failure_;
  }
  if (handed_ == ready_.size()) return std::optional<Piece>();
  const Piece piece = ready_[handed_++];
  // The piece before is done with: its samples, and what lies between, can go.
  window_.release_before(piece.start);
  in_pieces_ += piece.end - piece.start;
  ++pieces_handed_;
  return std::optional<Piece>(piece);
}

size_t PiecePlanner::margin_before(size_t frame) const {
  return frame * frame_ > kMargin ? frame * frame_ - kMargin : 0;
}

void PiecePlanner::release_unneeded() {
  size_t keep;
  if (handed_ < ready_.size()) {
    keep = ready_[handed_].start;
  } else if (!stretch_start_) {
    keep = std::max(pieces_end_, margin_before(scanned_));  // a stretch still to come
  } else if (part_start_) {
    keep = part_piece_start_;
  } else if (kind_ == Stretch::Pending) {
    keep = std::max(pieces_end_, margin_before(*stretch_start_));
  } else {
    keep = std::max(pieces_end_, margin_before(taken_));  // the next part opens at a frame not yet taken
  }
  window_.release_before(keep);
  // Energies are looked at from a piece's start on, when it is cut at the bound, and a second
  // before a margin, to tell how loud the noise there is.
  const size_t keep_frame = keep / frame_ > look_frames_ ? keep / frame_ - look_frames_ : 0;
  if (keep_frame > energy_base_ && keep_frame - energy_base_ >= energy_.size() / 2) {
    const size_t drop = std::min(keep_frame - energy_base_, energy_.size());
    energy_.erase(energy_.begin(), energy_.begin() + static_cast<std::ptrdiff_t>(drop));
    energy_base_ += drop;
  }
}

bool PiecePlanner::heard_as_speech(size_t f) {
  const size_t at = f * frame_;
  std::span<const float> frame = window_.samples(at, std::min(at + frame_, window_.read()));
  if (frame.size() < frame_ || voice_gain_ != 1.0f) {
    voice_frame_.assign(frame.begin(), frame.end());
    voice_frame_.resize(frame_, 0.0f);
    for (float& x : voice_frame_) x = std::clamp(x * voice_gain_, -1.0f, 1.0f);
    frame = voice_frame_;
  }
  auto speech = voice_->is_speech(frame);
  // A detector that cannot tell keeps the sound, as the recorder's gate does.
  return !speech || *speech;
}

Status PiecePlanner::scan() {
  while (handed_ == ready_.size()) {
    const size_t f = scanned_, at = f * frame_;
    if (Status read = window_.read_to(at + frame_); !read) return read;
    if (window_.read() <= at) break;  // the recording has ended
    ++scanned_;
    if (f >= energy_base_ + energy_.size()) energy_.push_back(frame_energy(f));
    const float energy = energy_of(f);
    silence_->push(f, energy);
    if (energy > silence_->level()) {
      if (!stretch_start_) {
        stretch_start_ = f;
        kind_ = Stretch::Pending;
        taken_ = f;
        part_start_.reset();
        quiet_start_.reset();
      }
      if (Status grown = extend_stretch(f); !grown) return grown;
    } else if (stretch_start_ && f - last_sound_ > merge_gap_frames_) {
      if (Status ended = end_stretch(last_sound_ + 1); !ended) return ended;
    }
    release_unneeded();
  }
  if (handed_ == ready_.size() && stretch_start_) return end_stretch(last_sound_ + 1);
  return {};
}

Status PiecePlanner::extend_stretch(size_t frame) {
  last_sound_ = frame;
  if (kind_ == Stretch::Pending) {
    // A stretch shorter than kNoise goes to the model whatever the detector would say of it, so a
    // voice it misses keeps its words; a longer one is heard by the detector from its start, its
    // short pauses too.
    if (voice_ && frame + 1 - *stretch_start_ < noise_frames_) return {};
    kind_ = voice_ ? Stretch::Voiced : Stretch::Plain;
    if (voice_) {
      voice_->reset();
      voice_gain_ = silence_->voice_gain();
    }
    part_start_ = *stretch_start_;
    part_piece_start_ = std::max(margin_before(*stretch_start_), pieces_end_);
    part_silenced_ = 0;
  }
  for (; taken_ <= frame; ++taken_) {
    if (Status taken = take_frame(taken_, kind_ == Stretch::Plain || heard_as_speech(taken_)); !taken) return taken;
  }
  return {};
}

Status PiecePlanner::take_frame(size_t f, bool speech) {
  // kNoise or more in which the detector hears no speech is noise, and goes: it ends the part
  // before it, and the next speech opens one.
  if (speech) {
    if (!part_start_) {
      // The part follows noise (a run of kNoise or more ended the one before, or began the
      // stretch): the noise in its margin is silenced, as the model hears words in it.
      part_start_ = f;
      part_piece_start_ = std::max(margin_before(f), pieces_end_);
      part_silenced_ = quiet_start_ ? noise_before(f, *quiet_start_) : 0;
    }
    quiet_start_.reset();
    cut_open_part(f);
    return {};
  }
  if (!quiet_start_) quiet_start_ = f;
  if (part_start_ && f + 1 - *quiet_start_ >= noise_frames_) return end_part(*quiet_start_, true);
  return {};
}

Status PiecePlanner::end_stretch(size_t end_frame) {
  const size_t first = *stretch_start_;
  stretch_start_.reset();
  quiet_start_.reset();
  if (kind_ == Stretch::Pending) {
    part_start_ = first;
    part_piece_start_ = std::max(margin_before(first), pieces_end_);
    part_silenced_ = 0;
  }
  if (!part_start_) return {};
  // A short run without speech at the end of the stretch stays in its part.
  return end_part(end_frame, false);
}

namespace {

// Where a piece from `start` is cut under the bound `max`: before a frame of the last half of
// the bound, its quietest, the latest among equals; `energy` gives a frame's loudness.
template <class Energy>
size_t cut_point(size_t start, size_t max, size_t frame, const Energy& energy) {
  const size_t first = (start + max / 2 + frame - 1) / frame;
  const size_t last = (start + max) / frame;  // its start is still inside the bound
  size_t cut = last;
  for (size_t f = last; f-- > first;) {
    if (energy(f) < energy(cut)) cut = f;
  }
  // A bound shorter than a frame cuts where it ends.
  return cut * frame > start ? cut * frame : start + max;
}

}  // namespace

void PiecePlanner::cut_open_part(size_t frame) {
  // The part holds this frame, so it ends past its start: a piece that reaches that far is as
  // long as the bound whatever comes after, and is cut as it would be at the part's end.
  const auto energy = [this](size_t f) { return energy_of(f); };
  while (max_samples_ > 0 && frame * frame_ >= part_piece_start_ + max_samples_) {
    const size_t at = cut_point(part_piece_start_, max_samples_, frame_, energy);
    queue(part_piece_start_, at);
    part_piece_start_ = at;
  }
}

Status PiecePlanner::end_part(size_t end_frame, bool noise_follows) {
  const size_t first = *part_start_;
  part_start_.reset();
  if (end_frame <= first) return {};
  // A stretch ends only after more silence than its margin, and a part only after kNoise of
  // noise, so the margin after it has been read unless the recording ended first.
  if (Status read = window_.read_to(end_frame * frame_ + kMargin); !read) return read;
  const size_t end = std::min(end_frame * frame_ + kMargin, window_.read());
  const size_t queued = ready_.size();
  cut_pieces(part_piece_start_, end);
  if (noise_follows && ready_.size() > queued) {
    Piece& last = ready_.back();
    last.silenced_after = std::min(noise_after(end_frame, end), last.end - last.start - last.silenced_before);
  }
  pieces_end_ = std::max(pieces_end_, end);
  return {};
}

bool PiecePlanner::noise_like(size_t f, float noise) const {
  const float e = energy_of(f);
  return e > silence_->level() && e <= noise;
}

float PiecePlanner::loudest_of(size_t from, size_t to) const {
  float loudest = 0.0f;
  for (size_t f = std::max(from, energy_base_); f < to; ++f) loudest = std::max(loudest, energy_of(f));
  return loudest;
}

size_t PiecePlanner::noise_before(size_t f, size_t noise_start) const {
  // The frames wholly in the margin; it starts within a frame when frames are not 30 ms.
  const size_t from = part_piece_start_, lo = frames_of(from, frame_);
  // The speech starts past the loudest frame of the noise's second before the margin (none when
  // the noise starts in the margin): the detector hears it a frame or more late, and its first
  // sounds are louder than the noise. One frame more stays, as the frame the speech starts in
  // is no louder than its sounds.
  const float noise = loudest_of(std::max(noise_start, lo > look_frames_ ? lo - look_frames_ : 0), lo);
  size_t g = f;
  while (g > lo && !noise_like(g - 1, noise)) --g;
  return g == lo ? 0 : (g - 1) * frame_ - from;
}

size_t PiecePlanner::noise_after(size_t end_frame, size_t end) const {
  const size_t hi = end / frame_;
  // The noise's loudest frame past the margin, as far as the scan has gone (kNoise from
  // end_frame); the speech ends before the first frame no louder, and one frame more stays.
  const float noise = loudest_of(hi, std::min({hi + look_frames_, end_frame + noise_frames_, scanned_}));
  size_t g = end_frame;
  while (g < hi && !noise_like(g, noise)) ++g;
  return g == hi ? 0 : end - (g + 1) * frame_;
}

void PiecePlanner::cut_pieces(size_t start, size_t end) {
  const auto energy = [this](size_t f) { return energy_of(f); };
  while (max_samples_ > 0 && end > start && end - start > max_samples_) {
    const size_t at = cut_point(start, max_samples_, frame_, energy);
    queue(start, at);
    start = at;
  }
  if (end > start) queue(start, end);
}

void PiecePlanner::queue(size_t start, size_t end) {
  // The first piece of a part holds the noise before it.
  Piece piece{start, end};
  piece.silenced_before = std::min(part_silenced_, end - start);
  part_silenced_ = 0;
  ready_.push_back(piece);
}

Result<std::vector<Piece>> plan_pieces(audio::SampleWindow& window, size_t max_samples,
                                       audio::VoiceActivityDetector* voice) {
  PiecePlanner planner(window, max_samples, voice);
  std::vector<Piece> out;
  while (true) {
    auto piece = planner.next();
    if (!piece) return std::move(piece).take_error();
    if (!*piece) return out;
    out.push_back(**piece);
  }
}

std::span<const float> heard_samples(const audio::SampleWindow& window, const Piece& piece,
                                     std::vector<float>& scratch) {
  const std::span<const float> samples = window.samples(piece.start, piece.end);
  if (piece.silenced_before == 0 && piece.silenced_after == 0) return samples;
  scratch.assign(samples.begin(), samples.end());
  std::fill_n(scratch.begin(), piece.silenced_before, 0.0f);
  std::fill_n(scratch.end() - static_cast<std::ptrdiff_t>(piece.silenced_after), piece.silenced_after, 0.0f);
  return scratch;
}

std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples,
                               audio::VoiceActivityDetector* voice) {
  audio::SampleWindow window(samples);
  return std::move(plan_pieces(window, max_samples, voice)).value();
}

size_t samples_of_ms(int64_t max_audio_ms) { return max_audio_ms > 0 ? static_cast<size_t>(max_audio_ms) * 16 : 0; }

}  // namespace velto::transcription
