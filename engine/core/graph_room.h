#pragma once
// Graphs as big as what they are built from. A graph's node count grows with its input where its
// builders work a block of queries, a piece of a subsampling or a window of audio at a time, so a
// fixed graph size that serves a short clip is outgrown by a long one, and ggml ends the process
// when a graph or a scheduler runs out of room.

#include <cstddef>

#include <ggml.h>

namespace transcribe {

// Nodes and leaves a graph over what `ctx` holds can need: one for each of its tensors, and one
// for each tensor outside it that they read (weights, caches).
size_t graph_room(ggml_context* ctx);

// What a graph holds past the room of what was built before it: the few nodes a caller adds to a
// builder's graph (an output projection, a copy out of it).
inline constexpr size_t kGraphSlack = 256;

// A graph without gradients for what has been built in `ctx`, of at least `min_size` nodes and
// of graph_room(ctx) + kGraphSlack when that is more; call it once the graph's tensors are made.
// Null when `ctx` has no room left for the graph itself (a context of a fixed size).
ggml_cgraph* new_graph_for(ggml_context* ctx, size_t min_size);

// The nodes and leaves of a built graph: what a scheduler allocating it must have room for.
size_t graph_tensor_count(ggml_cgraph* graph);

}  // namespace transcribe
