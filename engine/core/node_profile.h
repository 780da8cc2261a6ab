#pragma once
// Where a graph's time goes, per kind of node, for a developer looking for the slow part of a
// network: with TRANSCRIBE_NODE_PROFILE set, every graph a session computes stops after each node
// (the scheduler's evaluation callback), and a table of node kinds with their counts and times is
// written to stderr when the graph is done. Each node then runs as a graph of its own, so the
// threads' start-up per node is part of the figures and the whole run is slower than without.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <ggml.h>

namespace transcribe {

struct NodeProfile {
  std::map<std::string, std::pair<int, double>> by_kind;  // kind -> (nodes, seconds)
  std::chrono::steady_clock::time_point started;
};

// The node's op, with operand types for products, whether a product broadcasts over heads, and
// type-changing copies as "CAST".
std::string node_kind(const ggml_tensor* t);

// ggml_backend_sched_eval_callback over a NodeProfile (`user`).
bool node_profile_callback(ggml_tensor* t, bool ask, void* user);

// The table, slowest kind first; kinds under 0.01 % of `total_s` are left out.
void print_node_profile(const NodeProfile& p, double total_s, int n_nodes, const char* title, FILE* out);

// Whether TRANSCRIBE_NODE_PROFILE asks for the tables.
bool node_profile_requested();

}  // namespace transcribe
