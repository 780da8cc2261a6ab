/*
 * Adds up node times while graphs run and turns them into a debug report afterwards. The callback
 * fills an OpProfile, whose two arrays are indexed by operation number; the printing functions
 * only read the finished profiles. Times are kept in whole microseconds and divided by 1000 when
 * printed as milliseconds.
 */
#include "engine/models/moss/profile.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/core/log.h"
#include "engine/core/session_compute.h"

namespace transcribe::moss {

bool profile_eval_callback(ggml_tensor* node, bool ask, void* profile) {
  auto* p = static_cast<OpProfile*>(profile);
  if (p == nullptr) return true;
  // The profile holds a single start time, so the call before a node and the call after it must
  // come in pairs, with no other node in between. Returning true on the first call asks to observe
  // the node; on the second it lets the graph go on.
  if (ask) {
    p->start = now_us();
    return true;
  }
  const int op = static_cast<int>(node->op);
  if (op >= 0 && op < kProfileOps) {
    p->time[static_cast<size_t>(op)] += now_us() - p->start;
    p->count[static_cast<size_t>(op)] += 1;
  }
  return true;
}

void print_op_profile(const char* phase_name, const OpProfile& profile) {
  const int64_t total = std::accumulate(profile.time.begin(), profile.time.end(), int64_t{0});
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase_name,
                 static_cast<double>(total) / 1000.0);
  std::array<int, kProfileOps> order{};
  std::iota(order.begin(), order.end(), 0);
  // Sorts operation numbers rather than times, so each number still finds its own time and count.
  // Equal times stay in numeric order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return profile.time[static_cast<size_t>(a)] > profile.time[static_cast<size_t>(b)];
  });
  for (int op : order) {
    const int64_t t = profile.time[static_cast<size_t>(op)];
    // The order is descending, so the first operation without time ends the table.
    if (t <= 0) break;
    const double share = total > 0 ? 100.0 * static_cast<double>(t) / static_cast<double>(total) : 0.0;
    // The profile's fixed size can exceed the number of operations ggml defines, and such a number
    // has no name to look up.
    const char* name = op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?";
    transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", name,
                   static_cast<double>(t) / 1000.0, share,
                   static_cast<long long>(profile.count[static_cast<size_t>(op)]));
  }
}

int64_t step_percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t n = sorted.size();
  // For 10 entries and p = 0.9, floor(9 × 0.9) = 8 picks the ninth smallest; nothing is
  // interpolated.
  const auto at = static_cast<size_t>(std::floor(static_cast<double>(n - 1) * p));
  return sorted[std::min(n - 1, at)];
}

void print_run_profile(const RunProfile& p, const RunFigures& f) {
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                 "encoder_use_flash=%d)",
                 f.mel_us / 1000.0, f.encode_us / 1000.0, f.decode_us / 1000.0, f.decoder_flash ? 1 : 0,
                 f.encoder_flash ? 1 : 0);
  const int32_t n = static_cast<int32_t>(p.step_us.size());
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                 p.prefill_us / 1000.0, n, f.t_prompt, f.t_enc);
  // Without steps, the means would divide by zero and back() would read an empty vector.
  if (n > 0) {
    std::vector<int64_t> sorted = p.step_us;
    std::sort(sorted.begin(), sorted.end());
    const double total = static_cast<double>(std::accumulate(sorted.begin(), sorted.end(), int64_t{0}));
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                   total / 1000.0, total / n / 1000.0, step_percentile(sorted, 0.5) / 1000.0,
                   step_percentile(sorted, 0.9) / 1000.0, step_percentile(sorted, 0.99) / 1000.0,
                   sorted.back() / 1000.0);
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms "
                   "(%.3f/step)",
                   p.input_us / 1000.0, p.input_us / 1000.0 / n, p.argmax_us / 1000.0, p.argmax_us / 1000.0 / n);
  }
  print_op_profile("ENCODE", p.encode);
  print_op_profile("DECODE", p.decode);
}

}  // namespace transcribe::moss
