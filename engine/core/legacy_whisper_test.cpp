// The legacy whisper file reader, with files built byte by byte.

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/legacy_whisper.h"
#include "engine/include/transcribe.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::LogCapture;

// Builds a legacy file: header, filters, vocabulary, then tensors.
class LegacyFile {
 public:
  // Writes the magic and eleven settings in the order the reader expects. The model is tiny but
  // passes the geometry check: 8 states divide evenly over 2 heads. Each builder method only
  // appends, so a test must call them in file order.
  explicit LegacyFile(int32_t n_vocab = 51865) {
    u32(kLegacyWhisperMagic);
    for (int32_t v : {n_vocab, 1500, 8, 2, 1, 448, 8, 2, 1, 80, 1}) i32(v);
  }
  LegacyFile& filters(int32_t n_mel = 80, int32_t n_fft = 201) {
    i32(n_mel);
    i32(n_fft);
    // The filter values are zeros, since the reader checks only their number: 80 * 201 floats take
    // 64320 bytes.
    bytes_.append(static_cast<size_t>(n_mel) * n_fft * 4, '\0');
    return *this;
  }
  // Pieces "ab", "ac", ...: a vocabulary that spells text.
  LegacyFile& vocab(int32_t count = 2) {
    // The default of 2 is far below n_vocab, which the reader accepts because it limits only the
    // upper end.
    i32(count);
    for (int32_t i = 0; i < count; ++i) {
      u32(2);
      bytes_ += 'a';
      // The remainder keeps the second letter between 'b' and 'y'; from the 25th piece on, the
      // spellings repeat.
      bytes_ += static_cast<char>('b' + i % 24);
    }
    return *this;
  }
  // The amount of data is given apart from the extents, so a test can write less than the header
  // promises. The number of extents becomes n_dims, so a list of five makes an invalid header.
  LegacyFile& tensor(const std::string& name, int32_t type, std::vector<int32_t> ne, size_t data_bytes) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(type);
    for (int32_t e : ne) i32(e);
    bytes_ += name;
    bytes_.append(data_bytes, '\x01');
    return *this;
  }
  void i32(int32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  void u32(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class LegacyWhisperTest : public ::testing::Test {
 protected:
  transcribe_status read(const std::string& bytes, LegacyWhisperHeader* h) {
    auto path = dir_.path() / "model.bin";
    velto::testing_support::write_file(path, bytes);
    // Cleared so that a message found afterwards comes from this read and not from an earlier
    // case.
    log_.clear();
    return read_legacy_whisper_header(path.c_str(), h);
  }
  velto::testing_support::TempDir dir_;
  LogCapture log_;
};

TEST_F(LegacyWhisperTest, ReadsAValidFile) {
  LegacyFile f;
  // Type 0 has 4-byte and type 1 has 2-byte elements, so 4 * 2 elements take 32 bytes and 6 take
  // 12.
  f.filters().vocab().tensor("enc.w", 0, {4, 2}, 32).tensor("enc.h", 1, {6}, 12);
  LegacyWhisperHeader h;
  ASSERT_EQ(read(f.bytes(), &h), TRANSCRIBE_OK) << log_.dump();
  EXPECT_EQ(h.n_audio_ctx, 1500);
  EXPECT_EQ(h.mel_filters.size(), 80u * 201);
  EXPECT_EQ(h.vocab, (std::vector<std::string>{"ab", "ac"}));
  ASSERT_EQ(h.tensors.size(), 2u);
  EXPECT_EQ(h.tensors[0].name, "enc.w");
  EXPECT_EQ(h.tensors[0].ne[1], 2);
  // An extent the file does not give stays 1.
  EXPECT_EQ(h.tensors[0].ne[2], 1);
  EXPECT_EQ(h.tensors[0].nbytes, 32u);
  // Between the two payloads lie the 32 bytes of the first, four 4-byte integers (dimension count,
  // name length, type, one extent) and the five characters of the name. No padding is expected.
  EXPECT_EQ(h.tensors[1].offset, h.tensors[0].offset + 32 + 4 * 4 + 5);
}

// Covers all three vocabulary sizes the geometry check accepts.
TEST_F(LegacyWhisperTest, LanguagesFollowTheVocabularySize) {
  for (auto [n_vocab, multilingual, languages] :
       {std::tuple{51864, false, 99}, std::tuple{51865, true, 99}, std::tuple{51866, true, 100}}) {
    SCOPED_TRACE(n_vocab);
    LegacyFile f(n_vocab);
    // One tensor of a single float is the least that will do, as a file without tensors is
    // refused.
    f.filters().vocab().tensor("t", 0, {1}, 4);
    LegacyWhisperHeader h;
    ASSERT_EQ(read(f.bytes(), &h), TRANSCRIBE_OK) << log_.dump();
    EXPECT_EQ(h.multilingual, multilingual);
    EXPECT_EQ(h.n_languages, languages);
  }
}

TEST_F(LegacyWhisperTest, DefectiveFilesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    transcribe_status status;
    const char* message;
  };
  // Gives a fresh copy that is valid up to the tensors, so the cases built on it do not affect
  // each other.
  auto base = [] {
    LegacyFile f;
    f.filters().vocab();
    return f;
  };
  LegacyFile overflow = base();
  // Two such extents multiply to just under 2^62; the third wraps 64 bits. No data is needed
  // because the size is refused before the payload is looked at.
  overflow.tensor("huge", 0, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, 0);
  LegacyFile cut = base();
  // "b" needs 8 * 4 = 32 bytes and has 31. The complete "a" before it shows that the reader gets
  // past a good tensor first.
  cut.tensor("a", 0, {4}, 16).tensor("b", 0, {8}, 31);
  LegacyFile bad_dims = base();
  bad_dims.tensor("a", 0, {4, 1, 1, 1, 1}, 16);
  LegacyFile bad_type = base();
  bad_type.tensor("a", 4, {4}, 16);
  LegacyFile bad_block = base();
  bad_block.tensor("q", 8, {5}, 64);  // Q8_0 rows come in blocks of 32
  LegacyFile negative = base();
  negative.tensor("a", 0, {4, -2}, 16);
  LegacyFile wrong_fft;
  // Built without base(), since the filters themselves are the defect; the reader stops there, so
  // nothing has to follow.
  wrong_fft.filters(80, 200);
  LegacyFile wrong_mel;
  wrong_mel.filters(128, 201);
  LegacyFile huge_token;
  huge_token.filters();
  // A count of one token, then a length above the limit of 1024. The body can be left out because
  // the length is refused first.
  huge_token.i32(1);
  huge_token.u32(5000);
  LegacyFile geometry(40000);
  LegacyFile partial_header = base();
  // Only the dimension count and the name length are present; the file ends where the type should
  // be.
  partial_header.i32(2);
  partial_header.i32(3);
  const Case cases[] = {
      {"bad magic", std::string("GGUF") + std::string(60, '\0'), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: bad magic"},
      {"unknown geometry", geometry.bytes(), TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       "hparams do not match a known Whisper geometry"},
      {"no tensors", base().bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: file declares no tensors"},
      {"size overflow", overflow.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor \"huge\" size overflows"},
      {"payload cut short", cut.bytes(), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"b\" payload runs past end of file"},
      {"five dimensions", bad_dims.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor n_dims=5 out of range"},
      {"unknown type", bad_type.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: unknown ttype 4"},
      {"not a whole block", bad_block.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "has 0 nbytes (type=q8_0"},
      {"negative extent", negative.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor dim ne[1]=-2 non-positive"},
      {"n_fft not 201", wrong_fft.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "mel filter n_fft=200 is not 201"},
      {"n_mel disagrees", wrong_mel.bytes(), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"absurd token", huge_token.bytes(), TRANSCRIBE_ERR_GGUF_LOAD, "vocab token 0 claims absurd length 5000"},
      {"truncated tensor header", partial_header.bytes(), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: truncated tensor header (after 0 tensors)"},
      {"short magic", "lm", TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: short read on magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LegacyWhisperHeader h;
    EXPECT_EQ(read(c.bytes, &h), c.status);
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
  LegacyWhisperHeader h;
  // These two return before the file is opened and log nothing, so only the status is checked.
  EXPECT_EQ(read_legacy_whisper_header((dir_.path() / "absent.bin").c_str(), &h), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(read_legacy_whisper_header(nullptr, &h), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// A readable file reaches the whisper family's loader, which wants the model's tensors.
TEST_F(LegacyWhisperTest, LegacyFilesThroughTheInterfaceReachTheWhisperLoader) {
  LegacyFile f;
  f.filters().vocab().tensor("t", 0, {1}, 4);
  auto path = dir_.path() / "ok.bin";
  velto::testing_support::write_file(path, f.bytes());
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log_.contains("whisper-bin: missing tensor \"encoder.positional_embedding\"")) << log_.dump();
}

TEST_F(LegacyWhisperTest, TensorDataIntoTensors) {
  LegacyFile f;
  // The header promises two floats but writes none; they are added by hand below, so that known
  // values can be recognised after the copy.
  f.filters().vocab().tensor("t", 0, {2}, 0);
  std::string bytes = f.bytes();
  float vals[2] = {1.5f, -2.0f};
  bytes.append(reinterpret_cast<const char*>(vals), 8);
  auto path = dir_.path() / "d.bin";
  velto::testing_support::write_file(path, bytes);
  LegacyWhisperHeader h;
  ASSERT_EQ(read_legacy_whisper_header(path.c_str(), &h), TRANSCRIBE_OK) << log_.dump();
  // With no_alloc false the context gives the tensor host memory and no back-end buffer, so this
  // test takes the direct copy path.
  ggml_init_params ip{ggml_tensor_overhead() * 2 + 64, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  ggml_set_name(t, "t");
  ASSERT_EQ(read_legacy_tensor_data(path.c_str(), {{t, h.tensors[0].offset, h.tensors[0].nbytes}}, "lbl"),
            TRANSCRIBE_OK);
  // The second value is checked because it is right only if the whole range was copied from the
  // right offset.
  EXPECT_EQ(static_cast<float*>(t->data)[1], -2.0f);
  EXPECT_EQ(read_legacy_tensor_data(path.c_str(), {{t, h.tensors[0].offset, 4}}, "lbl"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("lbl: tensor \"t\" byte-size mismatch (.bin says 4, ggml expects 8)"));
  EXPECT_EQ(read_legacy_tensor_data(path.c_str(), {{nullptr, 0, 0}}, "lbl"), TRANSCRIBE_ERR_GGUF_LOAD);
  // Size and seek are both fine here, but four bytes further on only 4 of the 8 are left before
  // the end of the file.
  EXPECT_EQ(read_legacy_tensor_data(path.c_str(), {{t, h.tensors[0].offset + 4, 8}}, "lbl"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("lbl: short read for tensor \"t\""));
  // The tensor lives in the context's memory and goes with it.
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe
