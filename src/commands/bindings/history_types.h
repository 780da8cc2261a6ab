#pragma once
// The history records on the command boundary: HistoryEntry, PaginatedHistory and
// DictationStats as results, and the "history-update-payload" event's payload.

#include "commands/history/history_commands.h"
#include "commands/wire.h"
#include "managers/dictation_stats/dictation_stats.h"
#include "managers/history/history_entry.h"

namespace velto::commands {

template <>
struct Wire<history::HistoryEntry> {
  static ojson encode(const history::HistoryEntry& e) { return history::to_json(e); }
  static TypeExpr describe(TypeRegistry& reg);
};
template <>
struct Wire<PaginatedHistory> {
  static ojson encode(const PaginatedHistory& p) { return to_json(p); }
  static TypeExpr describe(TypeRegistry& reg);
};
template <>
struct Wire<dictation_stats::DictationStats> {
  static ojson encode(const dictation_stats::DictationStats& s) { return dictation_stats::to_json(s); }
  static TypeExpr describe(TypeRegistry& reg);
};
// Internally tagged by "action".
template <>
struct Wire<history::HistoryUpdatePayload> {
  static ojson encode(const history::HistoryUpdatePayload& p) { return history::to_json(p); }
  static TypeExpr describe(TypeRegistry& reg);
};

}  // namespace velto::commands
