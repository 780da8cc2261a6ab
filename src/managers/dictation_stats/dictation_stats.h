#pragma once
// The home page's numbers: words dictated, speaking pace, day streak and today's dictations.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "managers/history/history_entry.h"
#include "managers/history/history_manager.h"
#include "managers/history/local_time.h"
#include "utils/result.h"

namespace velto::dictation_stats {

struct DictationStats {
  int64_t total_words = 0;
  std::optional<int64_t> words_per_minute;  // none until a second of timed audio exists
  int64_t day_streak = 0;
  std::vector<history::HistoryEntry> today;  // newest first, at most 100
  std::optional<std::string> first_name;
};

// Keys in the documented order.
nlohmann::ordered_json to_json(const DictationStats& stats);

// timed_words × 60,000 / duration_ms rounded half away from zero; none when timed_words < 1 or
// duration_ms < 1,000.
std::optional<int64_t> words_per_minute(int64_t timed_words, int64_t duration_ms);

// Consecutive days in `days` ending today, or yesterday when today has none; 0 otherwise.
int64_t day_streak(const std::set<history::LocalDate>& days, const history::LocalDate& today);

// Reads dictation_days and today's entries. Rows whose day is not a "%Y-%m-%d" date take no
// part. Errors are the database's text.
Result<DictationStats> compute_dictation_stats(const history::HistoryManager& manager,
                                               std::optional<std::string> first_name);

}  // namespace velto::dictation_stats
