#include "engine/core/node_profile.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/env.h"

namespace transcribe {

std::string node_kind(const ggml_tensor* t) {
  std::string kind = ggml_op_desc(t);
  if (t->op == GGML_OP_MUL_MAT) {
    kind += std::string(" ") + ggml_type_name(t->src[0]->type) + "x" + ggml_type_name(t->src[1]->type);
    // The attention products broadcast over heads; the layers' products do not.
    if (t->src[0]->ne[2] > 1 || t->src[1]->ne[2] > 1) kind += " (per head)";
  }
  if (t->op == GGML_OP_CPY && t->type != t->src[0]->type) kind = "CAST";
  const ggml_tensor* w = t->src[0];
  const ggml_tensor* x = t->src[1];
  // The packed product reads its rows from a node that packed them (one row of floats, its
  // source the rows themselves) or from the rows.
  if (t->op == GGML_OP_CUSTOM && x != nullptr && x->op == GGML_OP_CUSTOM && ggml_nrows(x) == 1 &&
      x->src[0] != nullptr && w != nullptr && x->src[0]->ne[0] == w->ne[0]) {
    x = x->src[0];
  }
  if (t->op == GGML_OP_CUSTOM && w != nullptr && x != nullptr && w->ne[0] == x->ne[0] && t->ne[0] == w->ne[1] &&
      t->ne[1] == x->ne[1]) {
    // The packed product: one line per shape, as the linear layers and the attention products
    // differ in how close they come to the matrix peak.
    kind += " product " + std::to_string(w->ne[0]) + "x" + std::to_string(w->ne[1]) + " rows " +
            std::to_string(ggml_nrows(x));
  }
  return kind;
}

bool node_profile_callback(ggml_tensor* t, bool ask, void* user) {
  auto* p = static_cast<NodeProfile*>(user);
  if (ask) {
    p->started = std::chrono::steady_clock::now();
    return true;
  }
  auto& [count, seconds] = p->by_kind[node_kind(t)];
  ++count;
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p->started).count();
  return true;
}

void print_node_profile(const NodeProfile& p, double total_s, int n_nodes, const char* title, FILE* out) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [kind, v] : p.by_kind) rows.emplace_back(v.second, kind);
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(out, "\n%s: %d nodes, %.3f s stepped node by node\n", title, n_nodes, total_s);
  std::fprintf(out, "%-34s %7s %10s %7s\n", "kind", "nodes", "ms", "share");
  for (const auto& [sec, kind] : rows) {
    if (sec < 1e-4 * total_s) continue;
    std::fprintf(out, "%-34s %7d %10.1f %6.1f%%\n", kind.c_str(), p.by_kind.at(kind).first, sec * 1e3,
                 100.0 * sec / total_s);
  }
}

bool node_profile_requested() { return env_flag("TRANSCRIBE_NODE_PROFILE"); }

}  // namespace transcribe
