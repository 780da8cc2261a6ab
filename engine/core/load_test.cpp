// Loading through the registry: file kinds, header checks and the family hand-off.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/include/transcribe.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::TestModelSpec;
using velto::testing_support::TempDir;
using velto::testing_support::write_file;

// Each test gets a new fixture object, so the temporary directory, the captured log and the
// registration of the test family never carry over from one test to the next.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { velto::engine_testing::register_test_family(); }
  void TearDown() override { velto::engine_testing::unregister_test_family(); }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Loads with null parameters. Since the out pointer starts as junk that is not null, a later
  // check that the model is null proves the failing call wrote the null itself, whatever the test
  // had set before.
  transcribe_status load(const std::string& file, transcribe_model** out) {
    *out = reinterpret_cast<transcribe_model*>(this);  // junk the call must replace
    return transcribe_model_load_file(file.c_str(), nullptr, out);
  }

  TempDir dir_;
  LogCapture log_;
};

const char* const kRegistryArchitectures[] = {
    "parakeet",    "cohere_asr", "canary",     "qwen3_asr",      "voxtral",            "voxtral_realtime", "canary_qwen",
    "whisper",     "moonshine",  "moonshine_streaming", "sensevoice", "funasr_nano", "gigaam", "granite_speech",
    "granite_speech_nar", "medasr", "moss", "sortformer", "granite_speech5_ctc"};

TEST_F(LoadTest, RegistryHoldsTheNineteenArchitecturesInOrder) {
  for (const char* name : kRegistryArchitectures) {
    // An assertion that ends the test on null, because the lines below read through the pointer.
    const transcribe_arch_ops* ops = transcribe_find_arch(name);
    ASSERT_NE(ops, nullptr) << name;
    EXPECT_STREQ(ops->name, name);
    EXPECT_NE(ops->load, nullptr) << name << ": every family is built";
    EXPECT_EQ(ops->reserved, nullptr) << name;
  }
  // Lookup is by exact name: another case or a trailing space finds nothing, and a null name is
  // answered with null like an unknown one.
  EXPECT_EQ(transcribe_find_arch(nullptr), nullptr);
  EXPECT_EQ(transcribe_find_arch("Parakeet"), nullptr);
  EXPECT_EQ(transcribe_find_arch("parakeet "), nullptr);
}

TEST_F(LoadTest, SyntheticModelLoadsWithItsMetadata) {
  GgufBuilder b;
  // Fills in a complete valid model first; the keys set after it are extras of several types, used
  // below to tell which of them reach the metadata map.
  velto::engine_testing::fill_test_model(b, {});
  b.set_u32("stt.some.count", 7);
  b.set_str("stt.some.label", "hello");
  b.set_str_array("general.languages", {"en", "de"});
  b.set_bool("stt.capability.translate", true);
  ASSERT_TRUE(b.write(path("m.gguf")));

  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path("m.gguf"), &model), TRANSCRIBE_OK) << log_.dump();
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(transcribe_model_arch_string(model), "velto_test");
  EXPECT_STREQ(transcribe_model_variant_string(model), "tiny");
  EXPECT_STREQ(transcribe_model_backend(model), "CPU");
  // The argument is a bit number in the model's 64-bit feature mask. 64 and -1 lie outside the
  // mask and have to answer 0 before any shift, as shifting a 64-bit value by either is undefined.
  EXPECT_EQ(transcribe_model_supports(model, 3), 1);
  EXPECT_EQ(transcribe_model_supports(model, 4), 0);
  EXPECT_EQ(transcribe_model_supports(model, 64), 0);
  EXPECT_EQ(transcribe_model_supports(model, -1), 0);
  EXPECT_NE(transcribe_model_device(model), nullptr);

  // Every STRING key, and only those.
  const auto& md = model->metadata;
  // A missing key makes at() throw, which the framework reports as a failure of this test. The
  // integer, the string array and the bool set above must not appear in the map in any text form.
  EXPECT_EQ(md.at("general.architecture"), "velto_test");
  EXPECT_EQ(md.at("stt.variant"), "tiny");
  EXPECT_EQ(md.at("stt.some.label"), "hello");
  EXPECT_EQ(md.count("stt.some.count"), 0u);
  EXPECT_EQ(md.count("general.languages"), 0u);
  EXPECT_EQ(md.count("stt.capability.translate"), 0u);

  transcribe_capabilities caps;
  // Has to run before the getter, which takes struct_size from the record as the number of bytes
  // it may fill.
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.struct_size, sizeof caps);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_TRUE(caps.supports_translate);
  EXPECT_FALSE(caps.supports_streaming);
  // Stops the test on a wrong count, since the next line indexes the second entry. The strings
  // belong to the model, so they are read before it is freed.
  ASSERT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[1], "de");

  // A short record gets only what fits.
  transcribe_capabilities small;
  // Fills the record with a known pattern, so that bytes the getter leaves alone can be
  // recognised. With a size of 31 the translate flag still lies inside the part that is written,
  // while supports_spec_decode lies beyond it and must keep 0x11.
  std::memset(&small, 0x11, sizeof small);
  small.struct_size = 31;
  ASSERT_EQ(transcribe_model_get_capabilities(model, &small), TRANSCRIBE_OK);
  EXPECT_EQ(small.struct_size, 31u);
  EXPECT_TRUE(small.supports_translate);
  unsigned char tail;
  // Copies the raw byte instead of reading the field, so the comparison does not depend on the
  // field's type or on 0x11 being a valid value of it.
  std::memcpy(&tail, &small.supports_spec_decode, 1);
  EXPECT_EQ(tail, 0x11);
  // One byte below the size just accepted: 31 is the smallest record the getter takes, and 30 is
  // refused as a bad structure instead of being partly filled.
  small.struct_size = 30;
  EXPECT_EQ(transcribe_model_get_capabilities(model, &small), TRANSCRIBE_ERR_BAD_STRUCT);
  transcribe_model_free(model);
}

// A model built from a spec with an empty variant loads, and its variant reads as an empty string,
// not as null. The refusal of a variant of integer type is a row of the table in
// BrokenFilesGiveTheirStatuses.
TEST_F(LoadTest, VariantIsOptionalButMustBeAString) {
  {
    GgufBuilder b;
    TestModelSpec spec;
    spec.variant = "";
    velto::engine_testing::fill_test_model(b, spec);
    ASSERT_TRUE(b.write(path("a.gguf")));
  }
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path("a.gguf"), &model), TRANSCRIBE_OK) << log_.dump();
  EXPECT_STREQ(transcribe_model_variant_string(model), "");
  transcribe_model_free(model);
}

// One row of the table below: a single edit made to an otherwise valid model, so that the status
// can only come from that edit.
struct BrokenCase {
  const char* what;
  std::function<void(GgufBuilder&)> edit;
  transcribe_status status;
  const char* message;  // expected in the log, or null
};

// Separates the kinds of failure. A readable architecture string that no family answers to is an
// unsupported architecture; the same key absent or of another type is a load error. A status
// chosen by the family itself, as in the last row, has to come back unchanged.
TEST_F(LoadTest, BrokenFilesGiveTheirStatuses) {
  std::vector<BrokenCase> cases = {
      {"architecture of another case", [](GgufBuilder& b) { b.set_str("general.architecture", "Velto_test"); },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH, nullptr},
      {"unknown architecture", [](GgufBuilder& b) { b.set_str("general.architecture", "nope"); },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH, nullptr},
      {"integer architecture", [](GgufBuilder& b) { b.set_u32("general.architecture", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
       nullptr},
      {"architecture absent", [](GgufBuilder& b) { b.remove_key("general.architecture"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       nullptr},
      {"integer variant", [](GgufBuilder& b) { b.set_i32("stt.variant", 2); }, TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
      {"required key missing", [](GgufBuilder& b) { b.remove_key("stt.test.n_vocab"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "velto_test: required KV \"stt.test.n_vocab\" missing or wrong type"},
      {"required key of another type", [](GgufBuilder& b) { b.set_i32("stt.test.n_in", 8); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "velto_test: required KV \"stt.test.n_in\" missing or wrong type"},
      {"language list of integers",
       [](GgufBuilder& b) {
         // The key is an array as expected, but its elements are not strings, so checking for an
         // array alone would let it through.
         b.set_i32_array("general.languages", {1, 2});
       },
       TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
      {"capability flag of another type", [](GgufBuilder& b) { b.set_u32("stt.capability.streaming", 1); },
       TRANSCRIBE_ERR_GGUF_LOAD, nullptr},
      {"family gives up after creating its model", [](GgufBuilder& b) { b.set_str("stt.test.run", "fail_load"); },
       TRANSCRIBE_ERR_UNSUPPORTED_VARIANT, nullptr},
  };
  for (const BrokenCase& c : cases) {
    // Adds the row's name to any failure reported inside the loop.
    SCOPED_TRACE(c.what);
    GgufBuilder b;
    velto::engine_testing::fill_test_model(b, {});
    // Runs after the fill, so that an edit can replace or remove a key the valid model already
    // has.
    c.edit(b);
    ASSERT_TRUE(b.write(path("broken.gguf")));
    // Without this, a message logged by an earlier row could satisfy the check of this one.
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path("broken.gguf"), &model), c.status) << log_.dump();
    // Holds for every row, including the one whose family had already created a model when it gave
    // up: no half-built model may reach the caller.
    EXPECT_EQ(model, nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

// An operations table without a loader (a family left out of a build) answers "not implemented"
// rather than calling through a null slot.
TEST_F(LoadTest, AFamilyWithoutALoaderAnswersNotImplemented) {
  // Only the name is given, which leaves the load slot null. The table is static because
  // set_extra_arch receives its address, which has to stay valid after the test body returns and
  // TearDown runs.
  static constexpr transcribe_arch_ops kUnbuilt{.name = "velto_unbuilt"};
  transcribe::internal::set_extra_arch(&kUnbuilt);
  GgufBuilder b;
  velto::engine_testing::fill_test_model(b, {});
  // Replaces the architecture written by the fill; with the old one the file would go to the
  // ordinary test family and load.
  b.set_str("general.architecture", "velto_unbuilt");
  ASSERT_TRUE(b.write(path("unbuilt.gguf")));
  transcribe_model* model = nullptr;
  EXPECT_EQ(load(path("unbuilt.gguf"), &model), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(model, nullptr);
}

TEST_F(LoadTest, MissingOrMisShapedTensorsAreRefusedWithTheirNames) {
  struct TensorCase {
    const char* what;
    std::function<void(GgufBuilder&)> build;
    const char* message;
  };
  // Writes the keys by hand instead of calling fill_test_model, so that each row can leave out one
  // tensor and supply a faulty one under the same name. The literal shapes have to agree with the
  // spec's defaults: 8 inputs by 5 vocabulary entries, with five tokens to match.
  auto base = [](GgufBuilder& b, bool weight, bool bias) {
    TestModelSpec spec;
    b.set_str("general.architecture", "velto_test");
    b.set_u32("stt.test.n_in", spec.n_in);
    b.set_u32("stt.test.n_vocab", spec.n_vocab);
    b.set_str_array("tokenizer.ggml.tokens", {"a", "b", "c", "d", "e"});
    if (weight) b.add_random_tensor("test.proj.weight", GGML_TYPE_F32, {8, 5}, 1);
    if (bias) b.add_random_tensor("test.proj.bias", GGML_TYPE_F32, {5}, 2);
  };
  const TensorCase cases[] = {
      {"weight missing", [&](GgufBuilder& b) { base(b, false, true); },
       "velto_test: missing tensor \"test.proj.weight\""},
      {"weight transposed",
       [&](GgufBuilder& b) {
         base(b, false, true);
         // Both {5, 8} and {8, 5} hold 40 elements, so comparing totals would not notice the swap.
         // The extents have to be compared one by one, and the message names the first that
         // differs: 8 expected, 5 found.
         b.add_random_tensor("test.proj.weight", GGML_TYPE_F32, {5, 8}, 1);
       },
       "velto_test: tensor \"test.proj.weight\" shape mismatch: expected ne[0]=8, got 5"},
      {"bias of rank two",
       [&](GgufBuilder& b) {
         base(b, true, false);
         // The first extent, 5, is right, so only the check of the extents beyond the expected
         // rank can refuse this tensor.
         b.add_random_tensor("test.proj.bias", GGML_TYPE_F32, {5, 3}, 2);
       },
       "velto_test: tensor \"test.proj.bias\" has unexpected non-1 ne[1]=3 (rank too high)"},
      {"bias of another type",
       [&](GgufBuilder& b) {
         base(b, true, false);
         // The shape is right here, which leaves the element type as the only reason to refuse.
         b.add_random_tensor("test.proj.bias", GGML_TYPE_F16, {5}, 2);
       },
       "velto_test: tensor \"test.proj.bias\" type mismatch: expected one of {f32}, got f16"},
  };
  for (const TensorCase& c : cases) {
    SCOPED_TRACE(c.what);
    GgufBuilder b;
    c.build(b);
    ASSERT_TRUE(b.write(path("t.gguf")));
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path("t.gguf"), &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
}

TEST_F(LoadTest, TruncatedFilesAreRefusedAtEveryCut) {
  ASSERT_TRUE(velto::engine_testing::write_test_model(path("full.gguf")));
  std::string bytes = velto::testing_support::read_file(path("full.gguf"));
  // The late cuts are measured from the end of the tensor data and not from the file size, so that
  // even end - 1 removes a byte some tensor needs.
  const size_t end = velto::engine_testing::gguf_tensor_data_end(path("full.gguf"));
  // Keeps the fixed cuts, the largest being 40, inside the data and the unsigned subtractions
  // below from wrapping.
  ASSERT_GT(end, 64u);
  // Cuts in the header, the metadata, the tensor directory and the tensor data.
  for (size_t cut : {size_t{3}, size_t{4}, size_t{10}, size_t{40}, end / 2, end - 4, end - 1}) {
    SCOPED_TRACE(cut);
    write_file(path("cut.gguf"), bytes.substr(0, cut));
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path("cut.gguf"), &model), TRANSCRIBE_ERR_GGUF_LOAD) << log_.dump();
    EXPECT_EQ(model, nullptr);
  }
}

TEST_F(LoadTest, MagicDecidesTheReader) {
  // Three bytes, one short of the magic, so the failure comes before any reader is chosen, and the
  // message has to name the file.
  write_file(path("three.bin"), "lmg");
  transcribe_model* model = nullptr;
  EXPECT_EQ(load(path("three.bin"), &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("transcribe_model_load_file: short read on file magic for " + path("three.bin"),
                            TRANSCRIBE_LOG_ERROR))
      << log_.dump();

  // "lmgg" goes to the legacy reader whatever follows.
  write_file(path("legacy.bin"), std::string("lmgg") + "garbage");
  // The log is emptied so that the next message can only come from the legacy reader. The 7 bytes
  // after the magic are too few for its parameters, hence the short read.
  log_.clear();
  EXPECT_EQ(load(path("legacy.bin"), &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("whisper-bin: short read on hparams")) << log_.dump();

  // Long enough to have a magic, but one that belongs to neither format.
  write_file(path("noise.bin"), "not a model at all");
  EXPECT_EQ(load(path("noise.bin"), &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);

  // On Linux a directory can be opened for reading and fails only when it is read, so a successful
  // open must not be taken for a usable file.
  EXPECT_EQ(load(dir_.path().string(), &model), TRANSCRIBE_ERR_GGUF_LOAD);  // a directory
}

}  // namespace

namespace {

// Inputs on which the tensor library's own GGUF reader would stop the process.
// A float setting feeds a norm, a scale or a front end: one that is not finite is refused before
// any family reads it, whatever key holds it.
TEST_F(LoadTest, SettingsThatAreNotFiniteAreRefused) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;  // null: loads
  };
  // The first row is the control: the same key with 0.5 loads, which shows that the other rows are
  // refused for the value and not for the key.
  const Case cases[] = {
      {"a finite setting", [](GgufBuilder& b) { b.set_f32("stt.test.scale", 0.5f); }, nullptr},
      {"nan", [=](GgufBuilder& b) { b.set_f32("stt.test.scale", kNan); },
       "setting \"stt.test.scale\" is not finite (nan)"},
      {"infinity", [=](GgufBuilder& b) { b.set_f32("stt.test.scale", kInf); },
       "setting \"stt.test.scale\" is not finite (inf)"},
      {"minus infinity", [=](GgufBuilder& b) { b.set_f32("stt.test.scale", -kInf); },
       "setting \"stt.test.scale\" is not finite (-inf)"},
      {"a nan in a float array",
       [=](GgufBuilder& b) {
         // The NaN comes last, after two finite values, so a check of the first element alone
         // would miss it.
         b.set_f32_array("stt.test.table", {1, 2, kNan});
       },
       "setting \"stt.test.table\" is not finite (nan)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GgufBuilder b;
    velto::engine_testing::fill_test_model(b, {});
    c.edit(b);
    ASSERT_TRUE(b.write(path("m.gguf")));
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path("m.gguf"), &model), c.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    // Also reached by the refused rows, so it relies on the load having replaced the junk pointer
    // with null and on null being accepted here.
    transcribe_model_free(model);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

TEST_F(LoadTest, HeadersThatWouldAbortTheReaderAreRefused) {
  // A row supplies finished bytes instead of an edit, because the builder cannot produce some of
  // these headers itself.
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    const char* message;
  };
  // Writes a valid model with the edit applied and reads it back for patching. The check is an
  // EXPECT because a fatal assertion returns without a value, which a lambda returning a string
  // cannot do.
  auto model_bytes = [&](const std::function<void(GgufBuilder&)>& edit) {
    GgufBuilder b;
    velto::engine_testing::fill_test_model(b, {});
    edit(b);
    EXPECT_TRUE(b.write(path("src.gguf")));
    return velto::testing_support::read_file(path("src.gguf"));
  };
  const Case cases[] = {
      {"empty key",
       [&] {
         std::string bytes = model_bytes([](GgufBuilder& b) { b.set_u32("Q", 1); });
         // A GGUF string is an 8-byte little-endian length followed by its characters, so the key
         // "Q" is a 1, seven zero bytes and the letter. The length 9 is passed explicitly, as the
         // constructor would otherwise stop at the first zero.
         const std::string key("\x01\0\0\0\0\0\0\0Q", 9);
         size_t at = bytes.find(key);
         EXPECT_NE(at, std::string::npos);
         // Eight zero bytes are a length of 0 with no characters. The file becomes one byte
         // shorter, but the type and value that follow still parse.
         return bytes.replace(at, key.size(), std::string(8, '\0'));
       },
       "is empty"},
      {"alignment of another type",
       [&] {
         // The writer refuses this itself, so the type code is patched from UINT32 to INT32.
         std::string bytes = model_bytes([](GgufBuilder& b) { b.set_u32("general.alignment", 32); });
         const std::string key = std::string("general.alignment") + std::string("\x04\0\0\0", 4);
         size_t at = bytes.find(key);
         EXPECT_NE(at, std::string::npos);
         // The key has 17 characters, so this is the low byte of the type code right after it.
         // Both types take four bytes, so the value 32 and everything behind it stay readable.
         bytes[at + 17] = 5;
         return bytes;
       },
       "general.alignment is not a UINT32"},
      {"zero extent",
       [&] {
         // Patched as well: the writer refuses an empty tensor.
         std::string bytes = model_bytes([](GgufBuilder& b) { b.add_tensor("empty", GGML_TYPE_F32, {4, 7}); });
         // The 5 characters of the name, a 4-byte rank of 2, the first extent 4 in 8 bytes, then
         // the low byte of the second extent: 5 + 4 + 8 puts that byte at offset 17. Clearing it
         // turns {4, 7} into {4, 0}.
         const std::string dims = std::string("empty\x02\0\0\0\x04\0\0\0\0\0\0\0\x07", 18);
         size_t at = bytes.find(dims);
         EXPECT_NE(at, std::string::npos);
         bytes[at + 17] = 0;
         return bytes;
       },
       "has an extent of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path("bad.gguf"), c.bytes());
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path("bad.gguf"), &model), TRANSCRIBE_ERR_GGUF_LOAD);
    // The status is shared by many kinds of damage, so it is the text that shows the intended
    // check refused the file.
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
}

}  // namespace

namespace {

// Calls the load function directly, since the fixture's helper passes no parameters. A device that
// contradicts the requested back end is an invalid argument, while a back end that is merely
// absent is a back-end error.
TEST_F(LoadTest, LoadParametersReachTheBackEndChoice) {
  ASSERT_TRUE(velto::engine_testing::write_test_model(path("m.gguf")));
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.device = transcribe_device_get(0);
  lp.backend = TRANSCRIBE_BACKEND_VULKAN;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path("m.gguf").c_str(), &lp, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log_.contains("velto_test: selected cpu device does not match requested vulkan backend")) << log_.dump();

  // The same device with the back end that matches it loads, so the refusal above came from the
  // combination.
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  ASSERT_EQ(transcribe_model_load_file(path("m.gguf").c_str(), &lp, &model), TRANSCRIBE_OK) << log_.dump();
  EXPECT_EQ(transcribe_model_device(model), transcribe_device_get(0));
  transcribe_model_free(model);

  // With no device named, the back end alone decides. The expected error needs a machine on which
  // Metal is not available.
  lp.device = nullptr;
  lp.backend = TRANSCRIBE_BACKEND_METAL;
  EXPECT_EQ(transcribe_model_load_file(path("m.gguf").c_str(), &lp, &model), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log_.contains("velto_test: metal backend requested but not available"));
}

}  // namespace
