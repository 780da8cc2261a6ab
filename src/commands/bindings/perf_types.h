#pragma once
// The performance snapshot on the command boundary.

#include "commands/wire.h"
#include "perf/perf_records.h"

namespace velto::commands {

// Keys in declaration order; absent values and numbers that are not finite are null.
template <>
struct Wire<perf::PerfSnapshot> {
  static ojson encode(const perf::PerfSnapshot& s) { return perf::to_json(s); }
  static TypeExpr describe(TypeRegistry& reg);
};

}  // namespace velto::commands
