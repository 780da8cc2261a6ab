/*
 * Feeds the same named tensors to a ggml graph and to a Python reference script, and measures how
 * far the two results differ. Declarations collect in decls_ and order_ until load() writes them
 * to a GGUF file, reads that back into weights_ctx_ and dumps the stored values for the script.
 * The builder's nodes live in compute_ctx_, which compute() evaluates; reference() runs the script
 * on the shared temporary directory. Declarations therefore come before load(), and load() before
 * lookups, extra() and reference().
 */
#include "engine/blocks/graph_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <ggml-cpu.h>
#include <gguf.h>

#include "engine/testing/gguf_builder.h"
#include "support/process.h"

#ifndef VELTO_BLOCKS_REFERENCE
#error "VELTO_BLOCKS_REFERENCE must name blocks_reference.py"
#endif

namespace velto::engine_testing {

GraphFixture::GraphFixture(size_t compute_bytes) {
  // With no_alloc false the tensor data lies in this arena too, so compute_bytes has to cover the
  // builder's nodes, their results and the work buffer of every compute() call; nothing is given
  // back before the destructor.
  ggml_init_params p{compute_bytes, nullptr, false};
  compute_ctx_ = ggml_init(p);
}

GraphFixture::~GraphFixture() {
  if (compute_ctx_ != nullptr) ggml_free(compute_ctx_);
  if (weights_ctx_ != nullptr) ggml_free(weights_ctx_);
}

void GraphFixture::random(const std::string& name, const std::vector<int64_t>& ne, float scale, ggml_type type) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  // The seeds run 7919, 15838 and so on, so a tensor's numbers depend on how many random() calls
  // came before it: inserting one changes the data of those after it.
  values(name, ne, random_values(n, next_seed_++ * 7919u, scale), type);
}

void GraphFixture::values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v,
                          ggml_type type) {
  // A name declared again keeps its first place and only its contents are replaced, so the file
  // never gets two tensors of one name.
  if (decls_.find(name) == decls_.end()) order_.push_back(name);
  decls_[name] = Decl{ne, v, type};
}

bool GraphFixture::load() {
  GgufBuilder b;
  b.set_str("general.architecture", "blocks_fixture");
  for (const auto& name : order_) b.add_tensor(name, decls_[name].type, decls_[name].ne, decls_[name].v);
  const auto path = dir_.path() / "weights.gguf";
  if (!b.write(path)) {
    ADD_FAILURE() << "cannot write " << path;
    return false;
  }
  // With no_alloc false, gguf creates a context that holds the tensor data and stores it in
  // weights_ctx_. The gguf_free() below drops only the file's metadata; the tensors stay until the
  // destructor.
  gguf_init_params gp{false, &weights_ctx_};
  gguf_context* g = gguf_init_from_file(path.string().c_str(), gp);
  if (g == nullptr) {
    ADD_FAILURE() << "cannot read back " << path;
    return false;
  }
  gguf_free(g);
  // The reference sees exactly the stored values (after any F16 rounding).
  std::ofstream manifest(dir_.path() / "manifest.txt");
  // A tensor w of {8, 4} gives the manifest line "w 8 4". The stream above truncates the file, so
  // lines that extra() wrote before load() would be lost.
  for (const auto& name : order_) {
    ggml_tensor* t = (*this)[name];
    std::vector<float> host(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
      ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), host.data(), ggml_nelements(t));
    } else {
      std::memcpy(host.data(), t->data, host.size() * sizeof(float));
    }
    write_f32_file(dir_.path() / (name + ".f32"), host);
    manifest << name;
    for (int64_t e : decls_[name].ne) manifest << ' ' << e;
    manifest << '\n';
  }
  return true;
}

void GraphFixture::extra(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
  write_f32_file(dir_.path() / (name + ".f32"), v);
  std::ofstream manifest(dir_.path() / "manifest.txt", std::ios::app);
  manifest << name;
  for (int64_t e : ne) manifest << ' ' << e;
  manifest << '\n';
}

ggml_tensor* GraphFixture::operator[](const std::string& name) const {
  ggml_tensor* t = weights_ctx_ != nullptr ? ggml_get_tensor(weights_ctx_, name.c_str()) : nullptr;
  if (t == nullptr) ADD_FAILURE() << "no fixture tensor " << name;
  return t;
}

ggml_tensor* GraphFixture::opt(const std::string& name) const {
  return weights_ctx_ != nullptr ? ggml_get_tensor(weights_ctx_, name.c_str()) : nullptr;
}

float GraphFixture::element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  // nb holds strides in bytes, hence the char pointer: in a packed F32 tensor of {8, 5}, element
  // (2, 1) lies at 2 · 4 + 1 · 32 = 40 bytes.
  const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
  return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p))
                                  : *reinterpret_cast<const float*>(p);
}

std::vector<float> GraphFixture::read(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F16) {
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), out.data(), ggml_nelements(t));
    return out;
  }
  // Outputs may be views: walk them element by element.
  size_t k = 0;
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
          const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                          i3 * t->nb[3];
          std::memcpy(&out[k++], p, sizeof(float));
        }
  return out;
}

std::vector<float> GraphFixture::compute(ggml_tensor* out, const std::vector<ggml_tensor*>& extra, int n_threads) {
  if (out == nullptr) {
    ADD_FAILURE() << "builder returned null";
    return {};
  }
  ggml_cgraph* gf = ggml_new_graph_custom(compute_ctx_, 8192, false);
  // Expanding these first puts them in the graph, and computes them, even when `out` does not
  // depend on them.
  for (ggml_tensor* t : extra) ggml_build_forward_expand(gf, t);
  ggml_build_forward_expand(gf, out);
  if (ggml_graph_compute_with_ctx(compute_ctx_, gf, n_threads) != GGML_STATUS_SUCCESS) {
    ADD_FAILURE() << "graph compute failed";
    return {};
  }
  return read(out);
}

std::vector<float> GraphFixture::reference(const std::string& case_name,
                                           const std::map<std::string, std::string>& params) {
  {
    // The inner scope closes this stream, so the parameters are flushed to disk before the script
    // starts.
    std::ofstream p(dir_.path() / "params.txt");
    for (const auto& [k, v] : params) p << k << ' ' << v << '\n';
  }
  auto r = testing_support::run_process({"/usr/bin/python3", VELTO_BLOCKS_REFERENCE, case_name, dir_.path().string()});
  if (r.exit_code != 0) {
    ADD_FAILURE() << "reference " << case_name << " failed: " << r.err;
    return {};
  }
  std::ifstream in(dir_.path() / "out.f32", std::ios::binary);
  std::vector<float> out;
  float f;
  while (in.read(reinterpret_cast<char*>(&f), sizeof f)) out.push_back(f);
  return out;
}

double tolerance_ratio(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol) {
  double worst = 0.0;
  size_t at = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    double a = got[i], b = want[i];
    double r = 0.0;
    // Infinities are handled first because inf - inf would give NaN. Equal ones match; any other
    // pairing gets 1e9, and a NaN fails even against a NaN.
    if (std::isinf(b) || std::isinf(a)) {
      r = (a == b) ? 0.0 : 1e9;
    } else if (std::isnan(a) || std::isnan(b)) {
      r = 1e9;
    } else {
      // Got 1.5 against want 1 with both tolerances 0.5 gives 0.5 / (0.5 + 0.5) = 0.5, which is
      // within tolerance.
      r = std::fabs(a - b) / (atol + rtol * std::fabs(b));
    }
    if (r > worst) {
      worst = r;
      at = i;
    }
  }
  if (worst > 1.0) {
    ADD_FAILURE() << "worst element " << at << ": got " << got[at] << " want " << want[at];
  }
  return worst;
}

}  // namespace velto::engine_testing
