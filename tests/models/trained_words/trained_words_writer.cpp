// Writes a parakeet CTC model file from weights exported by train.py, through the test kit's GGUF
// writer. Every key and tensor name comes from the family's name table, so the file is named
// exactly as the loader binds it; the trainer only knows the table's ids.
//
//   trained_words_writer WEIGHTS_DIR OUT.gguf
//
// WEIGHTS_DIR holds model.json (the encoder's sizes, the front end and the word pieces) and
// tensors.txt, one line "ID LAYER ne0 ne1 ..." per tensor (LAYER -1 for a tensor of no layer,
// innermost extent first as in the file), each with its values in ID.LAYER.f32 (little-endian
// float32). Matrices are stored as F16, everything else as F32. Exits 1 with a message on stderr
// for anything missing or inconsistent.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/models/parakeet/names.h"
#include "engine/testing/gguf_builder.h"

namespace {

namespace fs = std::filesystem;
namespace names = transcribe::parakeet::names;

struct Failure {
  std::string what;
};

// The tensors stored as F16: the linear layers, the convolution modules' pointwise weights and
// the head. The small convolution kernels, the norms, the biases and the position biases (which
// the loader binds as F32 vectors) keep full precision.
bool stored_as_f16(const std::string& id) {
  static const char* const kF16[] = {
      "kPreOutWeight",         "kFf1Linear1Weight",     "kFf1Linear2Weight", "kFf2Linear1Weight", "kFf2Linear2Weight",
      "kAttnQWeight",          "kAttnKWeight",          "kAttnVWeight",      "kAttnOutWeight",    "kAttnPosWeight",
      "kConvPointwise1Weight", "kConvPointwise2Weight", "kCtcWeight"};
  for (const char* f : kF16)
    if (id == f) return true;
  return false;
}

std::string tensor_name(const std::string& id, int layer) {
  for (const names::NamedTensor& t : names::kTensorTable) {
    if (id != t.id) continue;
    const bool indexed = std::string(t.name).find("%d") != std::string::npos;
    if (indexed != (layer >= 0))
      throw Failure{"tensor " + id + ": layer " + std::to_string(layer) + " does not fit " + t.name};
    return indexed ? names::indexed(t.name, layer) : t.name;
  }
  throw Failure{"tensor id " + id + " is not in the parakeet name table"};
}

std::vector<float> read_values(const fs::path& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::vector<float> v(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (static_cast<size_t>(in.gcount()) != count * sizeof(float) || in.peek() != EOF) {
    throw Failure{path.string() + " does not hold " + std::to_string(count) + " float32 values"};
  }
  return v;
}

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw Failure{"cannot read " + path.string()};
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw Failure{path.string() + ": " + e.what()};
  }
}

void write_keys(velto::engine_testing::GgufBuilder& b, const nlohmann::json& model) {
  const auto& enc = model.at("encoder");
  const auto& fe = model.at("frontend");
  b.set_str("general.architecture", names::kArchitecture);
  b.set_str("general.name", model.at("name").get<std::string>());
  b.set_str_array("general.languages", {"en"});
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = model.at("pieces").get<std::vector<std::string>>();
  pieces.push_back("<blank>");  // the CTC blank, the last class
  b.set_str_array("tokenizer.ggml.tokens", pieces);

  b.set_str(names::kHeadKind, "ctc");
  b.set_u32(names::kEncNLayers, enc.at("n_layers").get<uint32_t>());
  b.set_u32(names::kEncDModel, enc.at("d_model").get<uint32_t>());
  b.set_u32(names::kEncNHeads, enc.at("n_heads").get<uint32_t>());
  b.set_u32(names::kEncDFf, enc.at("d_ff").get<uint32_t>());
  b.set_u32(names::kEncConvKernel, enc.at("conv_kernel").get<uint32_t>());
  b.set_u32(names::kEncSubsamplingFactor, 8);
  b.set_u32(names::kEncSubsamplingChannels, enc.at("subsampling_channels").get<uint32_t>());
  b.set_u32(names::kEncPosEmbMaxLen, 5000);
  b.set_bool(names::kEncUseBias, true);
  b.set_bool(names::kEncXscaling, model.at("xscaling").get<bool>());
  b.set_i32(names::kEncAttContextLeft, -1);
  b.set_i32(names::kEncAttContextRight, -1);
  b.set_str(names::kEncConvNormType, "layer_norm");

  b.set_str(names::kFrontendType, "mel");
  b.set_u32(names::kFrontendNumMels, fe.at("num_mels").get<uint32_t>());
  b.set_u32(names::kFrontendSampleRate, fe.at("sample_rate").get<uint32_t>());
  b.set_u32(names::kFrontendNFft, fe.at("n_fft").get<uint32_t>());
  b.set_u32(names::kFrontendWinLength, fe.at("win_length").get<uint32_t>());
  b.set_u32(names::kFrontendHopLength, fe.at("hop_length").get<uint32_t>());
  b.set_str(names::kFrontendWindow, "hann");
  b.set_str(names::kFrontendNormalize, fe.at("normalize").get<std::string>());
  b.set_f32(names::kFrontendDither, 0.0f);
  b.set_f32(names::kFrontendPreEmphasis, fe.at("pre_emphasis").get<float>());
  b.set_f32(names::kFrontendFMin, fe.at("f_min").get<float>());
  b.set_f32(names::kFrontendFMax, fe.at("f_max").get<float>());
}

void write_tensors(velto::engine_testing::GgufBuilder& b, const fs::path& dir) {
  std::ifstream list(dir / "tensors.txt");
  if (!list) throw Failure{"cannot read " + (dir / "tensors.txt").string()};
  std::map<std::string, int> seen;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string id;
    int layer = -1;
    std::vector<int64_t> ne;
    in >> id >> layer;
    for (int64_t n = 0; in >> n;) ne.push_back(n);
    if (!in.eof() || ne.empty()) throw Failure{"tensors.txt: cannot read \"" + line + "\""};
    size_t count = 1;
    for (int64_t n : ne) {
      if (n < 1) throw Failure{"tensors.txt: extent " + std::to_string(n) + " in \"" + line + "\""};
      count *= static_cast<size_t>(n);
    }
    const std::string name = tensor_name(id, layer);
    if (seen[name]++ > 0) throw Failure{"tensor " + name + " is listed twice"};
    const auto values = read_values(dir / (id + "." + std::to_string(layer) + ".f32"), count);
    b.add_tensor(name, stored_as_f16(id) ? GGML_TYPE_F16 : GGML_TYPE_F32, ne, values);
  }
  if (seen.empty()) throw Failure{"tensors.txt lists no tensor"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WEIGHTS_DIR OUT.gguf\n", argv[0]);
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    velto::engine_testing::GgufBuilder b;
    write_keys(b, read_json(dir / "model.json"));
    write_tensors(b, dir);
    if (!b.write(argv[2])) throw Failure{std::string("cannot write ") + argv[2]};
  } catch (const Failure& f) {
    std::fprintf(stderr, "trained_words_writer: %s\n", f.what.c_str());
    return 1;
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "trained_words_writer: model.json: %s\n", e.what());
    return 1;
  }
  return 0;
}
