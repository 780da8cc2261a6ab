#include "audio_toolkit/audio/utils/sample_source.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velto::audio {
namespace {

float value_at(size_t i) { return static_cast<float>(i % 1000) / 1000.0f; }

// A recording made as it is read, never held: sample i is value_at(i); blocks of `block`, and an
// error in place of sample `fail_at`.
class MadeSource final : public BlockSource {
 public:
  MadeSource(size_t length, size_t block, size_t fail_at = SIZE_MAX)
      : length_(length), block_(block), fail_at_(fail_at) {}
  size_t made = 0;

 protected:
  Status next_block(std::vector<float>& out) override {
    const size_t n = std::min(block_, length_ - made);
    for (size_t i = 0; i < n; ++i, ++made) {
      if (made == fail_at_) return make_error(ErrorCode::Corrupt, "the file is truncated");
      out.push_back(value_at(made));
    }
    return {};
  }

 private:
  size_t length_, block_, fail_at_;
};

// Whatever sizes its blocks come in and are asked for, a source hands over every sample once, in
// order, and tells its end by a short read.
TEST(SampleSource, EverySampleOnceInOrderWhateverTheSizes) {
  for (const size_t block : {1u, 7u, 480u, 4096u}) {
    for (const size_t ask : {1u, 5u, 480u, 16000u, 100000u}) {
      SCOPED_TRACE(testing::Message() << "blocks of " << block << ", reads of " << ask);
      MadeSource source(20011, block);
      std::vector<float> got, buffer(ask);
      while (true) {
        auto n = source.read(buffer);
        ASSERT_TRUE(n) << n.error();
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n < ask) break;
      }
      ASSERT_EQ(got.size(), 20011u);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], value_at(i)) << i;
      EXPECT_EQ(*source.read(buffer), 0u) << "after its end";
    }
  }
}

// A read that meets the fault gives its error, keeps giving it, and the source says so; what
// came before it was handed over.
TEST(SampleSource, AFailedReadKeepsItsError) {
  MadeSource source(50000, 4096, 30000);
  std::vector<float> buffer(16000);
  ASSERT_EQ(*source.read(buffer), 16000u);
  EXPECT_EQ(buffer[15999], value_at(15999));
  auto failed = source.read(buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the file is truncated");
  EXPECT_EQ(failed.code(), ErrorCode::Corrupt);
  ASSERT_TRUE(source.failure());
  EXPECT_EQ(source.failure()->message, "the file is truncated");
  const size_t made = source.made;
  EXPECT_FALSE(source.read(buffer));
  EXPECT_EQ(source.made, made) << "not read again";
}

// The window reads only as far as it is asked (in whole chunks), hands over the samples it was
// asked for, and lets go of what its reader is done with: walking through five minutes it holds a
// few chunks, and a long stretch held once goes back when released.
TEST(SampleWindow, ReadsAsFarAsAskedAndHoldsOnlyWhatIsStillNeeded) {
  constexpr size_t kMinutes10 = 10 * 60 * 16000;
  MadeSource source(kMinutes10, 4096);
  SampleWindow window(source);
  ASSERT_TRUE(window.read_to(100));
  EXPECT_EQ(window.read(), SampleWindow::kChunk);
  EXPECT_EQ(source.made, 16384u) << "the source's blocks, as far as the chunk reaches";
  for (size_t at = 0; at < kMinutes10 / 2; at += 480) {
    ASSERT_TRUE(window.read_to(at + 480));
    const auto frame = window.samples(at, at + 480);
    ASSERT_EQ(frame[0], value_at(at));
    ASSERT_EQ(frame[479], value_at(at + 479));
    window.release_before(at);
  }
  EXPECT_FALSE(window.ended());
  EXPECT_LE(window.peak_held_bytes(), 4 * SampleWindow::kChunk * sizeof(float));

  // A minute held at once, then let go: the memory goes back.
  const size_t from = window.read();
  ASSERT_TRUE(window.read_to(from + 60 * 16000));
  EXPECT_EQ(window.samples(from, from + 60 * 16000).back(), value_at(from + 60 * 16000 - 1));
  EXPECT_GE(window.held_bytes(), 60 * 16000 * sizeof(float));
  window.release_before(window.read());
  EXPECT_LE(window.held_bytes(), 4 * SampleWindow::kChunk * sizeof(float));
  EXPECT_EQ(window.held_from(), from + 60 * 16000);

  // To the end, which a short read tells.
  ASSERT_TRUE(window.read_to(SIZE_MAX));
  EXPECT_TRUE(window.ended());
  EXPECT_EQ(window.read(), kMinutes10);
}

// A recording whose length falls on either side of a read's size, or on it, is read whole and
// to its end, gathered whole (blocks of 65536), through a window (chunks of 1000) or skipped
// through: a full read is not taken for the end, nor a short one for more to come.
TEST(SampleSource, ARecordingEndingAtAReadsEdgeIsReadToItsEnd) {
  for (const size_t length : {65535u, 65536u, 65537u, 131073u}) {
    SCOPED_TRACE(length);
    MadeSource source(length, 4096);
    auto all = read_all(source);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), length);
    EXPECT_EQ(all->back(), value_at(length - 1));
  }
  for (const size_t length : {999u, 1000u, 1001u, 2001u}) {
    SCOPED_TRACE(length);
    MadeSource read(length, 256), skipped(length, 256);
    SampleWindow window(read, 1000), skipping(skipped, 1000);
    ASSERT_TRUE(window.read_to(length));
    EXPECT_EQ(window.read(), length);
    ASSERT_TRUE(window.read_to(SIZE_MAX));
    EXPECT_TRUE(window.ended());
    EXPECT_EQ(window.read(), length);
    ASSERT_TRUE(skipping.skip_to(length));
    EXPECT_EQ(skipping.read(), length);
    ASSERT_TRUE(skipping.skip_to(SIZE_MAX));
    EXPECT_TRUE(skipping.ended());
    EXPECT_EQ(skipping.read(), length);
  }
}

// Stretches far apart, as the speech of a long call with silence between: skipping to each one
// costs a chunk, not the gap; within what is held a skip only releases, and one past the end ends
// the recording. A read that fails while skipping gives its error.
TEST(SampleWindow, SkippingAheadHoldsNothingOfWhatLiesBetween) {
  constexpr size_t kHour = 60 * 60 * 16000;
  MadeSource source(kHour, 4096);
  SampleWindow window(source);
  struct Stretch {
    size_t start, end;
  };
  // The third begins inside the second, as regions sharing their margins do.
  const std::vector<Stretch> stretches = {{100, 20000},
                                          {30 * 60 * 16000, 30 * 60 * 16000 + 5 * 16000},
                                          {30 * 60 * 16000 + 5 * 16000 - 3200, 30 * 60 * 16000 + 9 * 16000},
                                          {kHour - 16000, kHour}};
  for (size_t k = 0; k < stretches.size(); ++k) {
    const Stretch& s = stretches[k];
    SCOPED_TRACE(testing::Message() << s.start << ".." << s.end);
    ASSERT_TRUE(window.skip_to(s.start));
    ASSERT_TRUE(window.read_to(s.end));
    ASSERT_GE(window.read(), s.end);
    const auto got = window.samples(s.start, s.end);
    for (size_t i = 0; i < got.size(); i += 997) ASSERT_EQ(got[i], value_at(s.start + i)) << s.start + i;
    EXPECT_EQ(got.back(), value_at(s.end - 1));
    window.release_before(k + 1 < stretches.size() ? stretches[k + 1].start : s.end);
  }
  EXPECT_LE(window.peak_held_bytes(), 4 * 9 * 16000 * sizeof(float)) << "the longest stretch, not the half hour";

  ASSERT_TRUE(window.skip_to(kHour + 50));
  EXPECT_TRUE(window.ended());
  EXPECT_EQ(window.read(), kHour);

  MadeSource failing(50000, 1000, 40500);
  SampleWindow cut(failing, 1000);
  Status skipped = cut.skip_to(45000);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), "the file is truncated");
  // What the skip read before the failure lies before where it went: none of it is held.
  EXPECT_EQ(cut.held_from(), cut.read());
  EXPECT_TRUE(cut.samples(cut.held_from(), cut.read()).empty());
}

// A read that fails keeps what came before; a window over a recording in memory copies nothing.
TEST(SampleWindow, AFailedReadAndARecordingInMemory) {
  MadeSource source(50000, 1000, 40500);
  SampleWindow window(source, 1000);
  ASSERT_TRUE(window.read_to(39000));
  Status failed = window.read_to(41000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the file is truncated");
  EXPECT_EQ(window.read(), 40000u);
  EXPECT_EQ(window.samples(38000, 39000)[999], value_at(38999));

  const std::vector<float> held(5000, 0.25f);
  SampleWindow over(held);
  EXPECT_TRUE(over.ended());
  EXPECT_EQ(over.read(), 5000u);
  EXPECT_EQ(over.samples(10, 20).data(), held.data() + 10);
  over.release_before(4000);
  EXPECT_EQ(over.samples(0, 1)[0], 0.25f) << "nothing is released";
  EXPECT_EQ(over.peak_held_bytes(), 0u);
}

}  // namespace
}  // namespace velto::audio
