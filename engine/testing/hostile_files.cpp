#include "engine/testing/hostile_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "support/address_space.h"

namespace velto::engine_testing {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string short_name(const std::string& key) {
  const size_t dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

bool is_epsilon(const std::string& key) { return short_name(key).find("eps") != std::string::npos; }

std::string text_of(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// Where the first block of a quantised type keeps its f16 scale, or -1 for a layout not known here.
int64_t scale_offset(ggml_type type) {
  switch (type) {
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K: return 0;
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q6_K: return static_cast<int64_t>(ggml_type_size(type)) - 2;
    case GGML_TYPE_Q2_K: return static_cast<int64_t>(ggml_type_size(type)) - 4;
    default: return -1;
  }
}

// Writes `v` over element `index` of a float tensor, or over the scale of the block holding it
// in a quantised one. False when the type has no place for it.
bool poison(std::vector<unsigned char>& bytes, ggml_type type, size_t index, float v) {
  switch (type) {
    case GGML_TYPE_F32: std::memcpy(bytes.data() + index * 4, &v, 4); return true;
    case GGML_TYPE_F16: {
      const ggml_fp16_t h = ggml_fp32_to_fp16(v);
      std::memcpy(bytes.data() + index * 2, &h, 2);
      return true;
    }
    case GGML_TYPE_BF16: {
      const ggml_bf16_t h = ggml_fp32_to_bf16(v);
      std::memcpy(bytes.data() + index * 2, &h, 2);
      return true;
    }
    default: {
      const int64_t at = scale_offset(type);
      if (at < 0) return false;
      const size_t block = index / static_cast<size_t>(ggml_blck_size(type)) * ggml_type_size(type);
      const ggml_fp16_t h = ggml_fp32_to_fp16(v);
      std::memcpy(bytes.data() + block + static_cast<size_t>(at), &h, 2);
      return true;
    }
  }
}

int64_t elements(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  return n;
}

// The extents one element short: the innermost shortened, or for a quantised type (whose rows
// are whole blocks) the outermost. Empty when no extent can shrink.
std::vector<int64_t> one_short(const GgufBuilder::TensorInfo& t) {
  std::vector<int64_t> ne = t.ne;
  if (ggml_blck_size(t.type) == 1) {
    for (int64_t& e : ne) {
      if (e > 1) {
        --e;
        return ne;
      }
    }
    return {};
  }
  if (ne.size() > 1 && ne.back() > 1) {
    --ne.back();
    return ne;
  }
  return {};
}

void add_key_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  const std::set<std::string> ids(sweep.id_keys.begin(), sweep.id_keys.end());
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    // An id's own cases are past the vocabulary (a UINT32 id keeps its bit pattern: -1 is none).
    if (sweep.untouched.count(k.name) != 0 || ids.count(k.name) != 0) continue;
    const std::string key = k.name;
    if (k.type == GGUF_TYPE_FLOAT32) {
      std::vector<float> values{kNan, kInf, -kInf};
      if (is_epsilon(key)) values.insert(values.end(), {0.0f, -1e-5f});
      for (float v : values) {
        out->push_back({key + " = " + text_of(v), [key, v](GgufBuilder& b) { b.set_f32(key, v); }, key});
      }
    } else if (k.type == GGUF_TYPE_UINT32) {
      std::vector<uint32_t> values{0x80000000u, 0xFFFFFFFFu};
      if (sweep.zero_allowed.count(key) == 0) values.push_back(0);
      for (uint32_t v : values) {
        out->push_back(
            {key + " = " + std::to_string(v), [key, v](GgufBuilder& b) { b.set_u32(key, v); }, short_name(key)});
      }
    }
  }
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Settings that are well typed and finite but that no front end, rotary embedding or window
// can run: a sample rate other than the one the audio arrives at, a frame of one sample or a
// hop past the FFT, an FFT of a million points, a rotary base that is not positive, a rotary
// width of no dimension, an encoder position limit of one frame, a coefficient or band edge far
// out of its range, and every unsigned setting at the largest int32 (a size no file backs, which
// an allocation sized by the setting alone would try to take).
void add_setting_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  const std::set<std::string> ids(sweep.id_keys.begin(), sweep.id_keys.end());
  const uint32_t n_fft = valid.u32("stt.frontend.n_fft").value_or(0);
  const auto u32_case = [out](const std::string& key, uint32_t v) {
    out->push_back({key + " = " + std::to_string(v), [key, v](GgufBuilder& b) { b.set_u32(key, v); }, short_name(key)});
  };
  const auto f32_case = [out](const std::string& key, float v) {
    out->push_back({key + " = " + text_of(v), [key, v](GgufBuilder& b) { b.set_f32(key, v); }, key});
  };
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    if (sweep.untouched.count(k.name) != 0 || sweep.unbounded.count(k.name) != 0 || ids.count(k.name) != 0) continue;
    const std::string& key = k.name;
    const std::string name = short_name(key);
    if (k.type == GGUF_TYPE_UINT32) {
      std::vector<uint32_t> values{0x7FFFFFFFu};
      if (key == "stt.frontend.sample_rate") values.insert(values.end(), {1u, 1u << 20});
      if (key == "stt.frontend.n_fft") values.push_back(1u << 20);
      if (key == "stt.frontend.win_length") values.push_back(1);
      if (key == "stt.frontend.hop_length") {
        values.push_back(1);
        if (n_fft > 0) values.push_back(n_fft + 1);
      }
      // An encoder's position limit of one frame: not even a word fits it.
      if (name == "pos_emb_max_len") values.push_back(1);
      for (uint32_t v : values) u32_case(key, v);
    } else if (k.type == GGUF_TYPE_FLOAT32) {
      std::vector<float> values;
      if (ends_with(name, "rope_theta")) values = {0.0f, -1.0f, -1e30f};
      if (name == "partial_rotary_factor") values = {1e-42f};
      if (name == "pre_emphasis") values = {-1e30f, 1e30f};
      if (name == "f_max" || name == "mel_upper_hz") values = {1e30f};
      for (float v : values) f32_case(key, v);
    }
  }
  // A vocabulary that cannot tell one token from another spells no transcript.
  const std::vector<std::string> pieces = valid.str_array(sweep.vocab_key);
  if (pieces.size() >= 2 && sweep.untouched.count(sweep.vocab_key) == 0) {
    for (const std::string piece : {"a", ""}) {
      const std::string key = sweep.vocab_key;
      out->push_back({key + (piece.empty() ? " all empty" : " all \"" + piece + "\""),
                      [key, piece, n = pieces.size()](GgufBuilder& b) {
                        b.set_str_array(key, std::vector<std::string>(n, piece));
                      },
                      key});
    }
  }
}

void add_vocabulary_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  const size_t n = valid.str_array(sweep.vocab_key).size();
  if (n < 4 || sweep.untouched.count(sweep.vocab_key) != 0) return;
  // The arrays that run beside the pieces (types, scores) are cut with them, so what is left
  // is a whole but short vocabulary.
  std::vector<std::string> beside;
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    if (k.name != sweep.vocab_key && k.type == GGUF_TYPE_ARRAY && k.count == n && k.name.rfind("tokenizer.", 0) == 0) {
      beside.push_back(k.name);
    }
  }
  std::vector<size_t> cuts{3};
  if (n / 2 != 3) cuts.push_back(n / 2);
  for (size_t keep : cuts) {
    const std::string key = sweep.vocab_key;
    out->push_back({key + " cut to " + std::to_string(keep) + " of " + std::to_string(n),
                    [key, keep, beside](GgufBuilder& b) {
                      auto pieces = b.str_array(key);
                      pieces.resize(keep);
                      b.set_str_array(key, pieces);
                      for (const std::string& other : beside) {
                        if (auto s = b.str_array(other); !s.empty()) {
                          s.resize(keep);
                          b.set_str_array(other, s);
                        } else if (auto i = b.i32_array(other); !i.empty()) {
                          i.resize(keep);
                          b.set_i32_array(other, i);
                        } else if (auto f = b.f32_array(other); !f.empty()) {
                          f.resize(keep);
                          b.set_f32_array(other, f);
                        }
                      }
                    },
                    sweep.vocab_names});
  }
}

void add_id_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  const auto rows = sweep.id_rows > 0 ? sweep.id_rows : static_cast<int32_t>(valid.str_array(sweep.vocab_key).size());
  std::vector<int32_t> ids{1000000};
  if (rows > 0) ids.push_back(rows);
  const auto keys = valid.keys();
  const auto type_of = [&keys](const std::string& name) {
    for (const auto& k : keys) {
      if (k.name == name) return k.type;
    }
    return GGUF_TYPE_COUNT;
  };
  for (const std::string& key : sweep.id_keys) {
    const gguf_type type = type_of(key);
    for (int32_t id : ids) {
      out->push_back({key + " = " + std::to_string(id),
                      [key, id, type](GgufBuilder& b) {
                        if (type == GGUF_TYPE_INT32) {
                          b.set_i32(key, id);
                        } else {
                          b.set_u32(key, static_cast<uint32_t>(id));
                        }
                      },
                      short_name(key)});
    }
  }
  for (const std::string& key : sweep.id_array_keys) {
    for (int32_t id : ids) {
      out->push_back({key + " holding " + std::to_string(id),
                      [key, id](GgufBuilder& b) {
                        auto v = b.i32_array(key);
                        if (v.empty()) v.push_back(id);
                        v[v.size() / 2] = id;
                        b.set_i32_array(key, v);
                      },
                      short_name(key)});
    }
  }
}

void add_tensor_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  for (const GgufBuilder::TensorInfo& t : valid.tensors()) {
    if (sweep.untouched.count(t.name) != 0) continue;
    const std::string name = t.name;
    out->push_back(
        {name + " stored as I32",
         [name, ne = t.ne](GgufBuilder& b) { b.add_raw_tensor(name, GGML_TYPE_I32, ne, *b.tensor_bytes(name)); },
         name});
    if (const std::vector<int64_t> shorter = one_short(t); !shorter.empty()) {
      out->push_back({name + " one element short",
                      [name, type = t.type, shorter](GgufBuilder& b) {
                        b.add_raw_tensor(name, type, shorter, *b.tensor_bytes(name));
                      },
                      name});
    }
    const auto n = static_cast<size_t>(elements(t.ne));
    if (n == 0 ||
        (t.type != GGML_TYPE_F32 && t.type != GGML_TYPE_F16 && t.type != GGML_TYPE_BF16 && scale_offset(t.type) < 0)) {
      continue;
    }
    for (float v : {kNan, kInf}) {
      out->push_back({name + " holding " + text_of(v),
                      [name, type = t.type, n, v](GgufBuilder& b) { poison(*b.tensor_bytes(name), type, n / 2, v); },
                      name});
    }
  }
}

// The short names of the settings that count numbered parts of a file.
bool counts_parts(const std::string& name) {
  return name == "n_layers" || name == "n_blocks" || name == "tp_blocks" || name == "num_encoder_layers";
}

// A count of numbered parts (layers, blocks) one short of those the file holds: the spare part
// would be left unread and the answer come from part of the network.
void add_part_count_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    const std::string name = short_name(k.name);
    if (k.type != GGUF_TYPE_UINT32 || sweep.untouched.count(k.name) != 0) continue;
    if (!counts_parts(name) || name == "num_encoder_layers") continue;
    const uint32_t v = valid.u32(k.name).value_or(0);
    if (v == 0) continue;
    const std::string key = k.name;
    out->push_back({key + " one short (" + std::to_string(v - 1) + ")",
                    [key, v](GgufBuilder& b) { b.set_u32(key, v - 1); }, name});
  }
}

std::function<void(std::string&)> mark_to_nul(const std::string& marked) {
  return [marked](std::string& bytes) { nul_at_mark(bytes, marked); };
}

// A NUL inside the architecture, every string setting, every key, a piece and a tensor name: read
// as C strings they are their part before the NUL ("parakeet\0whisper" is "parakeet", a key
// "…d_model\0junk" is d_model).
void add_nul_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    if (sweep.untouched.count(k.name) != 0) continue;
    const std::string key = k.name;
    if (k.type == GGUF_TYPE_STRING) {
      const std::string marked = *valid.str(key) + kNulMark + (key == "general.architecture" ? "whisper" : "junk");
      out->push_back({key + " holding a NUL", [key, marked](GgufBuilder& b) { b.set_str(key, marked); }, key,
                      mark_to_nul(marked)});
    }
    if (k.type != GGUF_TYPE_ARRAY) {
      const std::string marked = key + kNulMark + "junk";
      out->push_back({"key " + key + " holding a NUL", [key, marked](GgufBuilder& b) { b.rename_key(key, marked); },
                      key, mark_to_nul(marked)});
    }
  }
  const std::vector<std::string> pieces = valid.str_array(sweep.vocab_key);
  if (pieces.size() >= 2 && sweep.untouched.count(sweep.vocab_key) == 0) {
    const std::string key = sweep.vocab_key;
    const std::string marked = std::string("nul") + kNulMark + "piece";
    out->push_back({key + " with a piece holding a NUL",
                    [key, marked](GgufBuilder& b) {
                      auto p = b.str_array(key);
                      p[p.size() / 2] = marked;
                      b.set_str_array(key, p);
                    },
                    key, mark_to_nul(marked)});
  }
  for (const GgufBuilder::TensorInfo& t : valid.tensors()) {
    if (t.name.size() > 56 || sweep.untouched.count(t.name) != 0) continue;
    const std::string name = t.name;
    const std::string marked = name + kNulMark + "x";
    out->push_back({"tensor " + name + " named with a NUL",
                    [name, marked, type = t.type, ne = t.ne](GgufBuilder& b) {
                      std::vector<unsigned char> bytes = *b.tensor_bytes(name);
                      b.remove_tensor(name);
                      b.add_raw_tensor(marked, type, ne, std::move(bytes));
                    },
                    name, mark_to_nul(marked)});
    break;
  }
}

// Lists a loader would allocate for before it could check them: a vocabulary longer than any
// tensor of the file has rows (and the pieces past them a model may keep) and more languages than
// any model knows; then a piece of a megabyte, a language that is no language code, and a piece
// that is not UTF-8.
void add_list_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  int64_t widest = 0;
  for (const GgufBuilder::TensorInfo& t : valid.tensors()) {
    for (int64_t e : t.ne) widest = std::max(widest, e);
  }
  const std::string vocab = sweep.vocab_key;
  if (!valid.str_array(vocab).empty() && sweep.untouched.count(vocab) == 0) {
    const size_t n = static_cast<size_t>(widest) + 4097;
    out->push_back({vocab + " of " + std::to_string(n) + " pieces",
                    [vocab, n](GgufBuilder& b) {
                      std::vector<std::string> pieces(n);
                      for (size_t i = 0; i < n; ++i) pieces[i] = "p" + std::to_string(i);
                      b.set_str_array(vocab, pieces);
                    },
                    vocab});
    // A piece is the text of every token of it: one longer than any vocabulary's (a megabyte
    // made each word it spelled a megabyte of text).
    out->push_back({vocab + " with a piece of a megabyte",
                    [vocab](GgufBuilder& b) {
                      auto p = b.str_array(vocab);
                      p[p.size() / 2] = std::string(size_t{1} << 20, 'a');
                      b.set_str_array(vocab, p);
                    },
                    vocab});
    // Byte-level and piece vocabularies spell text in UTF-8; raw-byte ones are bytes.
    if (valid.str("tokenizer.ggml.model").value_or("") != "char") {
      out->push_back({vocab + " with a piece that is not UTF-8",
                      [vocab](GgufBuilder& b) {
                        auto p = b.str_array(vocab);
                        p[p.size() / 2] = "\xFF";
                        b.set_str_array(vocab, p);
                      },
                      vocab});
    }
  }
  const std::string languages = "general.languages";
  if (sweep.untouched.count(languages) != 0) return;
  out->push_back({languages + " of 4097 codes",
                  [languages](GgufBuilder& b) {
                    std::vector<std::string> codes(4097);
                    for (size_t i = 0; i < codes.size(); ++i) codes[i] = "l" + std::to_string(i);
                    b.set_str_array(languages, codes);
                  },
                  languages});
  for (const std::string bad : {"", "e n", "\x01", "en>de"}) {
    out->push_back({languages + " holding \"" + bad + "\"",
                    [languages, bad](GgufBuilder& b) {
                      auto codes = b.str_array(languages);
                      codes.insert(codes.begin(), bad);
                      b.set_str_array(languages, codes);
                    },
                    languages});
  }
}

// One mel bin fewer than the weights were made for: an encoder that halves the bins may take the
// same weights (63 bins halve to the 8 of 64), and then fails every run.
void add_mel_cases(const GgufBuilder& valid, const HostileSweep& sweep, std::vector<HostileFile>* out) {
  const std::string key = "stt.frontend.num_mels";
  const uint32_t v = valid.u32(key).value_or(0);
  if (v < 2 || sweep.untouched.count(key) != 0 || sweep.unbounded.count(key) != 0) return;
  out->push_back({key + " one fewer (" + std::to_string(v - 1) + ")",
                  [key, v](GgufBuilder& b) { b.set_u32(key, v - 1); }, "num_mels"});
}

// A sweep that names a key or tensor the file does not have would leave its cases out unseen.
void expect_named_parts_exist(const GgufBuilder& valid, const HostileSweep& sweep) {
  std::set<std::string> present;
  for (const auto& k : valid.keys()) present.insert(k.name);
  for (const auto& t : valid.tensors()) present.insert(t.name);
  std::vector<std::string> named(sweep.id_keys.begin(), sweep.id_keys.end());
  named.insert(named.end(), sweep.id_array_keys.begin(), sweep.id_array_keys.end());
  named.insert(named.end(), sweep.zero_allowed.begin(), sweep.zero_allowed.end());
  named.insert(named.end(), sweep.untouched.begin(), sweep.untouched.end());
  named.insert(named.end(), sweep.unbounded.begin(), sweep.unbounded.end());
  for (const std::string& name : named) {
    // The tokenizer's optional ids are listed for every family; a file may leave some out.
    if (present.count(name) == 0 && name.rfind("tokenizer.ggml.", 0) != 0) {
      ADD_FAILURE() << "the sweep names \"" << name << "\", which the valid file does not hold";
    }
  }
}

}  // namespace

std::vector<HostileFile> hostile_files(const FillModel& fill, const HostileSweep& sweep) {
  GgufBuilder valid;
  fill(valid);
  expect_named_parts_exist(valid, sweep);
  std::vector<HostileFile> out;
  add_key_cases(valid, sweep, &out);
  add_setting_cases(valid, sweep, &out);
  add_vocabulary_cases(valid, sweep, &out);
  add_id_cases(valid, sweep, &out);
  add_tensor_cases(valid, sweep, &out);
  add_part_count_cases(valid, sweep, &out);
  add_nul_cases(valid, sweep, &out);
  add_list_cases(valid, sweep, &out);
  add_mel_cases(valid, sweep, &out);
  return out;
}

std::vector<HostileFile> hostile_part_counts(const FillModel& fill, const HostileSweep& sweep) {
  GgufBuilder valid;
  fill(valid);
  std::vector<HostileFile> out;
  constexpr uint32_t kCount = (1u << 24) - 1;
  for (const GgufBuilder::KeyInfo& k : valid.keys()) {
    if (k.type != GGUF_TYPE_UINT32 || sweep.untouched.count(k.name) != 0 || !counts_parts(short_name(k.name))) continue;
    const std::string key = k.name;
    out.push_back(
        {key + " = " + std::to_string(kCount), [key](GgufBuilder& b) { b.set_u32(key, kCount); }, short_name(key)});
  }
  return out;
}

void expect_hostile_refusals(const FillModel& fill, const std::vector<HostileFile>& files, uint64_t headroom) {
  // Refusals of a file that does not load as it is would show nothing.
  {
    velto::testing_support::TempDir dir;
    LoadedModel valid;
    ASSERT_EQ(write_and_load(fill, dir.path() / "valid.gguf", &valid), TRANSCRIBE_OK) << "the valid file does not load";
  }
  std::vector<LoadRefusal> cases;
  cases.reserve(files.size());
  for (const HostileFile& f : files) {
    cases.push_back({.what = f.what.c_str(), .change = f.change, .message = f.names.c_str(), .patch = f.patch});
  }
  std::optional<velto::testing_support::ScopedAddressSpaceLimit> limit;
  if (headroom > 0) limit.emplace(headroom);
  expect_load_refusals(fill, cases);
}

}  // namespace velto::engine_testing
