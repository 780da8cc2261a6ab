#include "audio_toolkit/audio/utils/wav_read.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "support/temp_dir.h"

namespace velto::audio {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

template <class T>
void put(std::string& b, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  b.append(raw, sizeof(T));
}

// A canonical RIFF/WAVE file written byte by byte: format tag 1 is integer PCM, 3 IEEE float.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  std::string b = "RIFF";
  put<uint32_t>(b, static_cast<uint32_t>(36 + data.size()));
  b += "WAVEfmt ";
  put<uint32_t>(b, 16);
  put<uint16_t>(b, tag);
  put<uint16_t>(b, channels);
  put<uint32_t>(b, rate);
  put<uint32_t>(b, rate * channels * bits / 8);
  put<uint16_t>(b, static_cast<uint16_t>(channels * bits / 8));
  put<uint16_t>(b, bits);
  b += "data";
  put<uint32_t>(b, static_cast<uint32_t>(data.size()));
  return b + data;
}

// The file with the lengths a program writing it to a pipe leaves in its header: `data` for the
// data chunk's (the last chunk, as wav_bytes writes it), and `riff` for the RIFF chunk's.
std::string with_data_length(std::string bytes, uint32_t data, std::optional<uint32_t> riff = std::nullopt) {
  const size_t at = bytes.rfind("data") + 4;
  std::memcpy(bytes.data() + at, &data, 4);
  const uint32_t riff_length = riff.value_or(data);
  std::memcpy(bytes.data() + 4, &riff_length, 4);
  return bytes;
}

template <class T>
std::string samples_of(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) put<T>(out, v);
  return out;
}

// 24-bit little-endian samples.
std::string samples24(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) out.append(reinterpret_cast<const char*>(&v), 3);
  return out;
}

TEST(WavRead, HeaderAndSamplesOfEachEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    WavSpec spec;
    std::vector<float> samples;  // empty with `error` set
    std::string error;
  };
  const Case cases[] = {
      {"16-bit mono", wav_bytes(1, 1, 16000, 16, samples_of<int16_t>({0, 32767, -32768, 1})),
       {16000, 1, 16, WavSampleFormat::Int}, {0.0f, 1.0f, -32768.0f / 32767.0f, 1.0f / 32767.0f}, ""},
      // Channels stay interleaved; nothing is mixed or resampled.
      {"16-bit stereo at 44.1 kHz", wav_bytes(1, 2, 44100, 16, samples_of<int16_t>({100, -100, 200, -200})),
       {44100, 2, 16, WavSampleFormat::Int}, {100 / 32767.0f, -100 / 32767.0f, 200 / 32767.0f, -200 / 32767.0f}, ""},
      // Unsigned 8-bit: 128 is silence, and values keep their 8-bit size.
      {"8-bit", wav_bytes(1, 1, 8000, 8, samples_of<uint8_t>({128, 255, 0})),
       {8000, 1, 8, WavSampleFormat::Int}, {0.0f, 127 / 32767.0f, -128 / 32767.0f}, ""},
      {"24-bit within 16 bits", wav_bytes(1, 1, 16000, 24, samples24({5, -32768})),
       {16000, 1, 24, WavSampleFormat::Int}, {5 / 32767.0f, -32768 / 32767.0f}, ""},
      {"24-bit beyond 16 bits", wav_bytes(1, 1, 16000, 24, samples24({5, 40000})),
       {16000, 1, 24, WavSampleFormat::Int}, {}, "sample 1 does not fit 16 bits"},
      {"float", wav_bytes(3, 1, 16000, 32, samples_of<float>({0.25f})),
       {16000, 1, 32, WavSampleFormat::Float}, {}, "samples are floating point"},
      {"header only", wav_bytes(1, 1, 16000, 16, ""), {16000, 1, 16, WavSampleFormat::Int}, {}, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "case.wav";
    write_file(path, c.bytes);
    auto spec = read_wav_spec(path);
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_EQ(spec->sample_rate, c.spec.sample_rate);
    EXPECT_EQ(spec->channels, c.spec.channels);
    EXPECT_EQ(spec->bits_per_sample, c.spec.bits_per_sample);
    EXPECT_EQ(spec->sample_format, c.spec.sample_format);
    auto samples = read_wav_file(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(samples.ok());
      EXPECT_EQ(samples.error(), c.error);
      continue;
    }
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_EQ(*samples, c.samples);
  }
}

TEST(WavRead, FilesThatAreNotReadableWavs) {
  TempDir dir;
  write_file(dir.path() / "notes.txt", "just some text, long enough to look like a header to nobody\n");
  write_file(dir.path() / "short.wav", wav_bytes(1, 1, 16000, 16, "").substr(0, 20));
  write_file(dir.path() / "mulaw.wav", wav_bytes(7, 1, 8000, 8, samples_of<uint8_t>({1, 2})));
  // The 64-bit forms begin with their own word where a RIFF file has "RIFF".
  for (const char* magic : {"RF64", "BW64"}) {
    std::string bytes = wav_bytes(1, 1, 16000, 16, samples_of<int16_t>({1, 2}));
    bytes.replace(0, 4, magic);
    write_file(dir.path() / (std::string(magic) + ".wav"), bytes);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"RF64.wav", "RF64 WAV files are not read; save it as a standard WAV file"},
      {"BW64.wav", "RF64 WAV files are not read; save it as a standard WAV file"},
      {"missing.wav", "No such file or directory"},
      {"", "Is a directory"},
      {"notes.txt", "not a WAV file"},
      {"short.wav", "not a WAV file"},
      {"mulaw.wav", "unsupported WAV encoding"},
  };
  for (const auto& [name, error] : cases) {
    auto path = name.empty() ? dir.path() : dir.path() / name;
    auto spec = read_wav_spec(path);
    ASSERT_FALSE(spec.ok()) << name;
    EXPECT_EQ(spec.error(), error) << name;
    auto samples = read_wav_file(path);
    ASSERT_FALSE(samples.ok()) << name;
    EXPECT_EQ(samples.error(), error) << name;
  }
}

// What a reader got against what the file's header gives: a file cut before it was opened, or
// while it was read, is refused with the header's length and what the file holds now.
TEST(WavRead, AReadThatGotLessThanTheHeaderGivesIsRefused) {
  const std::string whole = wav_bytes(1, 1, 16000, 16, samples_of<int16_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  const size_t header = whole.size() - 16;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t expected, read;  // frames: at the opening, and got
    std::string error;       // empty: accepted
  } cases[] = {
      {"whole, every frame read", whole, 8, 8, ""},
      {"only a header", wav_bytes(1, 1, 16000, 16, ""), 0, 0, ""},
      {"cut before it was opened", whole.substr(0, header + 6), 3, 3,
       "the file is truncated: its header gives 16 bytes of samples, the file holds 6"},
      {"cut while it was read", whole.substr(0, header + 10), 8, 5,
       "the file is truncated: its header gives 16 bytes of samples, the file holds 10"},
      {"read short of a file whole again", whole, 8, 5,
       "the file is truncated: its header gives 8 sample frames, 5 could be read"},
      {"read one frame short", whole, 8, 7, "the file is truncated: its header gives 8 sample frames, 7 could be read"},
      {"cut one byte short of its header", whole.substr(0, whole.size() - 1), 7, 7,
       "the file is truncated: its header gives 16 bytes of samples, the file holds 15"},
      // Written to a pipe: the header leaves the length open, and what the file held on opening
      // is what it must still give.
      {"streamed, every frame read", with_data_length(whole, 0xFFFFFFFFu), 8, 8, ""},
      {"streamed, read one frame short", with_data_length(whole, 0xFFFFFFFFu), 8, 7,
       "the file is truncated: its header gives 8 sample frames, 7 could be read"},
      {"cut into its header while it was read", whole.substr(0, 30), 8, 2,
       "the file is truncated: its header gives 8 sample frames, 2 could be read"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "case.wav";
    write_file(path, c.bytes);
    Status whole_read = check_wav_read_whole(path, c.expected, c.read);
    EXPECT_EQ(whole_read.ok(), c.error.empty());
    EXPECT_EQ(whole_read.error(), c.error);
  }
}

// Every sample of `source`, read `ask` at a time.
Result<std::vector<float>> read_in_steps(SampleSource& source, size_t ask) {
  std::vector<float> out, buffer(ask);
  while (true) {
    auto got = source.read(buffer);
    if (!got) return std::move(got).take_error();
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    if (*got < ask) return out;
  }
}

// Ten thousand samples of each encoding, past the readers' blocks: read a few at a time, a
// file gives the samples it gives read whole, read_wav_file's for WavFileSource (integers over
// 32767) and libsndfile's own floats for FloatWavSource (integers over 2^(bits - 1)).
TEST(WavRead, ReadAPieceAtATimeAFileGivesTheSamplesItGivesReadWhole) {
  std::string pcm16, pcm24, pcm8, floats;
  for (int i = 0; i < 10007; ++i) {
    const int v = (i * 7919) % 65536 - 32768;
    put<int16_t>(pcm16, static_cast<int16_t>(v));
    const int32_t v24 = v / 2;
    pcm24.append(reinterpret_cast<const char*>(&v24), 3);
    put<uint8_t>(pcm8, static_cast<uint8_t>(i % 256));
    put<float>(floats, static_cast<float>(v) / 40000.0f);
  }
  const std::pair<const char*, std::string> files[] = {
      {"16-bit mono", wav_bytes(1, 1, 16000, 16, pcm16)},
      {"16-bit stereo at 44.1 kHz", wav_bytes(1, 2, 44100, 16, pcm16.substr(0, pcm16.size() - 2))},
      {"24-bit", wav_bytes(1, 1, 16000, 24, pcm24)},
      {"8-bit, three channels", wav_bytes(1, 3, 8000, 8, pcm8.substr(0, 10005))},
      {"float", wav_bytes(3, 1, 48000, 32, floats)},
  };
  TempDir dir;
  for (const auto& [name, bytes] : files) {
    const auto path = dir.path() / "case.wav";
    write_file(path, bytes);
    auto whole = read_wav_file(path);
    std::vector<float> floats_whole;
    {
      SF_INFO info{};
      SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_TRUE(f) << name;
      floats_whole.resize(static_cast<size_t>(info.frames * info.channels));
      EXPECT_EQ(sf_readf_float(f, floats_whole.data(), info.frames), info.frames) << name;
      sf_close(f);
    }
    for (const size_t ask : {1u, 3u, 480u, 8192u, 100000u}) {
      SCOPED_TRACE(testing::Message() << name << ", reads of " << ask);
      auto ints = WavFileSource::open(path);
      if (!whole) {
        // Refused as read_wav_file refuses it, on opening or where the read fails.
        if (ints) {
          auto got = read_in_steps(**ints, ask);
          ASSERT_FALSE(got) << got->size() << " samples read";
          EXPECT_EQ(got.error(), whole.error());
        } else {
          EXPECT_EQ(ints.error(), whole.error());
        }
      } else {
        ASSERT_TRUE(ints) << ints.error();
        EXPECT_EQ((*ints)->frames() * (*ints)->spec().channels, static_cast<int64_t>(whole->size()));
        auto got = read_in_steps(**ints, ask);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *whole);
      }
      auto scaled = FloatWavSource::open(path);
      ASSERT_TRUE(scaled) << scaled.error();
      EXPECT_TRUE((*scaled)->is_wav());
      auto got = read_in_steps(**scaled, ask);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, floats_whole);
    }
  }
}

// A file cut while it is read: the samples before the cut are handed over, and the read that
// comes up short is refused with the message a file cut beforehand gets, naming what it holds.
// One cut beforehand is refused on opening.
TEST(WavRead, AFileCutWhileItIsReadIsRefusedWhereTheReadComesUpShort) {
  std::string data;
  for (int i = 0; i < 40000; ++i) put<int16_t>(data, static_cast<int16_t>(i % 3000));
  const std::string whole = wav_bytes(1, 1, 16000, 16, data);
  const size_t header = whole.size() - data.size();
  TempDir dir;
  const auto path = dir.path() / "cut.wav";
  const std::string expected = "the file is truncated: its header gives 80000 bytes of samples, the file holds 30000";
  for (const bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "FloatWavSource" : "WavFileSource");
    write_file(path, whole);
    std::unique_ptr<SampleSource> source;
    if (scaled)
      source = std::move(FloatWavSource::open(path)).value();
    else
      source = std::move(WavFileSource::open(path)).value();
    std::vector<float> buffer(10000);
    ASSERT_EQ(*source->read(buffer), 10000u);
    std::filesystem::resize_file(path, header + 30000);
    size_t got = 10000;
    Result<size_t> read = size_t{0};
    while ((read = source->read(buffer)) && *read == buffer.size()) got += *read;
    ASSERT_FALSE(read) << "the cut file read as if whole";
    // What the readers took in before the cut (a block of 8192 samples or 4096 frames at a time)
    // and nothing more.
    EXPECT_LE(got, 16384u);
    EXPECT_EQ(read.error(), scaled ? path.string() + ": " + expected : expected);
    ASSERT_TRUE(source->failure());
    EXPECT_EQ(source->failure()->message, read.error());
  }
  // Cut beforehand: refused on opening.
  EXPECT_EQ(WavFileSource::open(path).error(), expected);
  EXPECT_EQ(FloatWavSource::open(path).error(), path.string() + ": " + expected);
}

// Programs writing a WAV file to a pipe cannot go back to fill in its lengths, and leave a
// stand-in there (ffmpeg 0xFFFFFFFF, sox 0x7FFFF000, arecord 0x80000000, others 0): such a file is
// read to its end by every reader, a torn last sample left out. A data length of 0 followed by a
// whole chunk is an empty file, and any other length the file does not hold is still a file cut
// short (2 GiB too, where the RIFF length is not arecord's).
TEST(WavRead, AStreamedFileIsReadToItsEnd) {
  const std::string pcm = samples_of<int16_t>({1, -2, 300, 4, 5, -6, 7, 32767, 9, 10});
  const std::vector<float> ints = [&] {
    std::vector<float> out;
    for (int16_t v : std::initializer_list<int16_t>{1, -2, 300, 4, 5, -6, 7, 32767, 9, 10}) out.push_back(v / 32767.0f);
    return out;
  }();
  const std::string whole = wav_bytes(1, 1, 16000, 16, pcm);
  // As ffmpeg writes it: a LIST chunk before the samples.
  std::string listed = whole.substr(0, 36) + "LIST" + std::string("\x04\0\0\0INFO", 8) + whole.substr(36);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> samples;  // empty with `error` set
    std::string error;
  };
  const Case cases[] = {
      {"0xFFFFFFFF, as ffmpeg leaves it", with_data_length(whole, 0xFFFFFFFFu), ints, ""},
      {"0x7FFFF000, as sox leaves it", with_data_length(whole, 0x7FFFF000u, 0x7FFFF024u), ints, ""},
      {"0x80000000 with its RIFF length, as arecord leaves it", with_data_length(whole, 0x80000000u, 0x80000024u),
       ints, ""},
      {"0, with a RIFF length of 0", with_data_length(whole, 0), ints, ""},
      {"0, with the RIFF length of the header alone", with_data_length(whole, 0, 36), ints, ""},
      {"0xFFFFFFFF after a LIST chunk", with_data_length(listed, 0xFFFFFFFFu), ints, ""},
      {"0 with a torn last sample", with_data_length(whole + "\x01", 0), ints, ""},
      {"0 followed by a whole chunk: no samples", with_data_length(wav_bytes(1, 1, 16000, 16, ""), 0, 48) +
                                                      "LIST" + std::string("\x04\0\0\0INFO", 8), {}, ""},
      {"a length the file does not hold", with_data_length(whole, 0x80000000u),
       {}, "the file is truncated: its header gives 2147483648 bytes of samples, the file holds 20"},
      {"two bytes more than the file holds", with_data_length(whole, 22),
       {}, "the file is truncated: its header gives 22 bytes of samples, the file holds 20"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "streamed.wav";
    write_file(path, c.bytes);
    ASSERT_TRUE(read_wav_spec(path).ok());
    auto samples = read_wav_file(path);
    auto source = WavFileSource::open(path);
    auto floats = FloatWavSource::open(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(samples.ok());
      EXPECT_EQ(samples.error(), c.error);
      EXPECT_EQ(source.error(), c.error);
      EXPECT_EQ(floats.error(), path.string() + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_EQ(*samples, c.samples);
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ((*source)->frames(), static_cast<int64_t>(c.samples.size()));
    ASSERT_TRUE(floats.ok()) << floats.error();
    EXPECT_EQ((*floats)->frames(), static_cast<int64_t>(c.samples.size()));
    auto got = read_in_steps(**floats, 3);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), c.samples.size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_FLOAT_EQ((*got)[i] * 32768.0f, c.samples[i] * 32767.0f) << i;
  }
}

// NaN and infinite samples of a float file, in runs and alone, at a block's edge too: each is read
// as 0 and counted, every other sample as it is, however the file is read.
TEST(WavRead, NanAndInfiniteSamplesOfAFloatFileAreReadAsSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> samples(10007);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919) % 2000) / 2000.0f - 0.5f;
  size_t bad = 0;
  for (size_t i = 100; i < 900; ++i, ++bad) samples[i] = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
  for (const size_t i : {0u, 4095u, 4096u, 10006u}) samples[i] = nan, ++bad;
  std::string data;
  for (float x : samples) put<float>(data, x);
  TempDir dir;
  const auto path = dir.path() / "faulty.wav";
  write_file(path, wav_bytes(3, 1, 16000, 32, data));
  for (const size_t ask : {1u, 480u, 100000u}) {
    SCOPED_TRACE(ask);
    auto source = FloatWavSource::open(path);
    ASSERT_TRUE(source.ok()) << source.error();
    auto got = read_in_steps(**source, ask);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ((*got)[i], std::isfinite(samples[i]) ? samples[i] : 0.0f) << i;
    EXPECT_EQ((*source)->non_finite_samples(), bad);
  }
}

}  // namespace
}  // namespace velto::audio
