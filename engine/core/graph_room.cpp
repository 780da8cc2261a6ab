/*
 * Derives graph sizes from the tensors in a ggml context. new_graph_for adds slack to graph_room's
 * count, while graph_tensor_count measures a graph already built.
 */
#include "engine/core/graph_room.h"

#include <algorithm>
#include <unordered_set>

namespace transcribe {

size_t graph_room(ggml_context* ctx) {
  std::unordered_set<const ggml_tensor*> own;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) own.insert(t);
  std::unordered_set<const ggml_tensor*> outside;
  for (const ggml_tensor* t : own) {
    for (const ggml_tensor* src : t->src) {
      // Sets count a tensor read several times once.
      if (src != nullptr && own.count(src) == 0) outside.insert(src);
    }
  }
  return own.size() + outside.size();
}

ggml_cgraph* new_graph_for(ggml_context* ctx, size_t min_size) {
  const size_t size = std::max(min_size, graph_room(ctx) + kGraphSlack);
  // Tested beforehand, since ggml_new_graph_custom has no recoverable failure for a full context.
  if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(size, false)) return nullptr;
  return ggml_new_graph_custom(ctx, size, false);
}

size_t graph_tensor_count(ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  std::unordered_set<const ggml_tensor*> leaves;
  for (int i = 0; i < n; ++i) {
    for (const ggml_tensor* src : ggml_graph_node(graph, i)->src) {
      // Sources with an operation are nodes, already in n.
      if (src != nullptr && src->op == GGML_OP_NONE) leaves.insert(src);
    }
  }
  return static_cast<size_t>(n) + leaves.size();
}

}  // namespace transcribe
