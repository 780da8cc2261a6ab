/*
 * Runs a decode with the engine's dumps switched on, then compares the dumped logits with
 * reference files, lane by lane and step by step. A step's dump holds one row per lane, while a
 * reference file holds one lane's rows for its steps, so the two are indexed differently. Dumps
 * are loaded when a lane first reaches their step and kept for the lanes after it. The first
 * missing file, wrong size or excessive difference ends the check with a message.
 */
#include "engine/testing/decode_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "engine/core/dump.h"
#include "engine/testing/family_rig.h"

namespace velto::engine_testing {
namespace {

std::string step_text(int32_t lane, int32_t step) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "lane %d step %d", lane, step);
  return buf;
}

}  // namespace

DecodeStepsReport check_decode_steps(const DecodeStepsCheck& check, const std::function<transcribe_status()>& decode) {
  DecodeStepsReport r;
  std::error_code ec;
  // Files left by an earlier run could otherwise pass for steps this decode never reached.
  std::filesystem::remove_all(check.dump_dir, ec);
  std::filesystem::create_directories(check.dump_dir, ec);
  if (ec) {
    r.message = "cannot make the dump folder " + check.dump_dir.string() + ": " + ec.message();
    return r;
  }
  transcribe::internal::dump_configure(check.dump_dir.c_str());
  r.status = decode();
  transcribe::internal::dump_configure(nullptr);

  // A negative size would wrap to a huge one in the cast; as 0 it is refused below.
  const size_t V = static_cast<size_t>(std::max(check.n_vocab, 0));
  const size_t lanes = check.reference.size();
  if (V == 0 || lanes == 0) {
    r.message = "no vocabulary size or no reference lanes given";
    return r;
  }
  // Every row of a step is read once, whatever the lane being compared.
  auto dumped = [&](int32_t step) {
    const std::string name = step == 0 ? check.prompt_logits : check.step_logits + "." + std::to_string(step);
    return read_f32_file(check.dump_dir / (name + ".f32"));
  };
  std::vector<std::vector<float>> rows;  // rows[step]: [lanes, V] or empty when not dumped
  // The starting value also marks that no lane has been compared, which is tested after the loop.
  int32_t fewest = std::numeric_limits<int32_t>::max();
  for (size_t lane = 0; lane < lanes; ++lane) {
    // A skipped lane still counts in lanes, because its row keeps its place in the dumps.
    if (check.reference[lane].empty()) continue;
    const std::vector<float> ref = read_f32_file(check.reference[lane]);
    if (ref.empty() || ref.size() % V != 0) {
      r.message = "reference " + check.reference[lane].string() + " is missing or not [steps, " + std::to_string(V) +
                  "] floats";
      return r;
    }
    int32_t n = static_cast<int32_t>(ref.size() / V);
    // Tested before the cap below, so a max_steps smaller than min_steps does not fail a long
    // enough reference.
    if (n < check.min_steps) {
      r.message = "lane " + std::to_string(lane) + ": the reference decodes " + std::to_string(n) +
                  " steps, fewer than " + std::to_string(check.min_steps) + ": the fixture ends too early";
      return r;
    }
    if (check.max_steps > 0) n = std::min(n, check.max_steps);
    for (int32_t step = 0; step < n; ++step) {
      // Steps rise by one from 0, so a single push is enough and the index in rows stays equal to
      // the step.
      if (rows.size() <= static_cast<size_t>(step)) {
        rows.push_back(dumped(step));
        // One run's prompt pass may dump every prompt position: its last row chose the token.
        std::vector<float>& first = rows.back();
        // With V = 4, a dump of 12 floats keeps floats 8 to 11. With several lanes the rows are
        // the lanes themselves, so nothing is cut.
        if (step == 0 && lanes == 1 && first.size() > V && first.size() % V == 0) {
          first.erase(first.begin(), first.end() - static_cast<ptrdiff_t>(V));
        }
      }
      const std::vector<float>& got = rows[static_cast<size_t>(step)];
      if (got.size() != lanes * V) {
        r.message = step_text(static_cast<int32_t>(lane), step) + ": the engine's dump " +
                    (step == 0 ? check.prompt_logits : check.step_logits + "." + std::to_string(step)) +
                    (got.empty() ? " is missing (did the decode stop early?)"
                                 : " holds " + std::to_string(got.size()) + " floats, not " +
                                       std::to_string(lanes * V));
        return r;
      }
      double worst = 0.0;
      int32_t at = 0;
      for (size_t v = 0; v < V; ++v) {
        // For lane 1, step 2 and V = 100, this sets got[100 + v] against ref[200 + v].
        const double d = std::abs(double(got[lane * V + v]) - ref[static_cast<size_t>(step) * V + v]);
        // A NaN compares false: count it as the worst difference there is.
        if (!(d <= worst)) {
          // A stored NaN would make the tolerance test below false and let the row pass; infinity
          // fails it.
          worst = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
          at = static_cast<int32_t>(v);
        }
      }
      // Updated before the tolerance test, so a failing report carries the difference that failed
      // it.
      r.worst = std::max(r.worst, worst);
      if (worst > check.tolerance) {
        char buf[160];
        std::snprintf(buf, sizeof buf, ": |engine - reference| %.4g at token %d (engine %.6g, reference %.6g) > %.3g",
                      worst, at, double(got[lane * V + static_cast<size_t>(at)]),
                      double(ref[static_cast<size_t>(step) * V + static_cast<size_t>(at)]), check.tolerance);
        r.message = step_text(static_cast<int32_t>(lane), step) + buf;
        return r;
      }
    }
    fewest = std::min(fewest, n);
  }
  if (fewest == std::numeric_limits<int32_t>::max()) {
    r.message = "every lane's reference path is empty";
    return r;
  }
  // Lanes compared over 12 and 7 rows report 7.
  r.steps = fewest;
  r.ok = true;
  return r;
}

}  // namespace velto::engine_testing
