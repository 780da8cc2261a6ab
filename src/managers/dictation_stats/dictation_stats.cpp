/*
 * Turns the stored day counts and the history entries into the numbers of the home page.
 * compute_dictation_stats sums the day rows, derives pace and streak from them with the two pure
 * helpers, and fetches today's entries separately; to_json then shapes the result. Days follow the
 * history manager's clock and time zone.
 */
#include "managers/dictation_stats/dictation_stats.h"

#include <cmath>

namespace velto::dictation_stats {

nlohmann::ordered_json to_json(const DictationStats& s) {
  nlohmann::ordered_json j;
  j["total_words"] = s.total_words;
  j["words_per_minute"] = s.words_per_minute ? nlohmann::ordered_json(*s.words_per_minute) : nullptr;
  j["day_streak"] = s.day_streak;
  j["today"] = nlohmann::ordered_json::array();
  for (const auto& e : s.today) j["today"].push_back(history::to_json(e));
  j["first_name"] = s.first_name ? nlohmann::ordered_json(*s.first_name) : nullptr;
  return j;
}

std::optional<int64_t> words_per_minute(int64_t timed_words, int64_t duration_ms) {
  if (timed_words < 1 || duration_ms < 1000) return std::nullopt;
  // One word in 1,600 ms gives 37.5, which becomes 38.
  double wpm = static_cast<double>(timed_words) * 60000.0 / static_cast<double>(duration_ms);
  return static_cast<int64_t>(std::round(wpm));  // std::round: halves away from zero
}

int64_t day_streak(const std::set<history::LocalDate>& days, const history::LocalDate& today) {
  history::LocalDate day = today;
  // A day without a dictation so far does not break the streak: counting then starts from
  // yesterday. With the 8th and 9th present and today the 10th, the result is 2.
  if (!days.contains(day)) {
    day = history::add_days(today, -1);
    if (!days.contains(day)) return 0;
  }
  int64_t streak = 0;
  while (days.contains(day)) {
    ++streak;
    day = history::add_days(day, -1);
  }
  return streak;
}

Result<DictationStats> compute_dictation_stats(const history::HistoryManager& manager,
                                               std::optional<std::string> first_name) {
  DictationStats stats;
  stats.first_name = std::move(first_name);

  auto rows = manager.dictation_days();
  if (!rows.ok()) return std::move(rows).take_error();
  std::set<history::LocalDate> days;
  int64_t timed_words = 0;
  int64_t duration_ms = 0;
  for (const auto& row : *rows) {
    auto day = history::parse_day(row.day);
    if (!day) continue;
    days.insert(*day);
    stats.total_words += row.words;
    // Timed words are summed apart from all words, so dictations of unknown length do not distort
    // the pace.
    timed_words += row.timed_words;
    duration_ms += row.duration_ms;
  }
  stats.words_per_minute = words_per_minute(timed_words, duration_ms);

  int64_t now = manager.now();
  auto local_now = manager.zone().to_local(now);
  // The last 24 hours stand in for today when the zone cannot give the local time or its midnight.
  // Without a local time the streak also stays 0.
  int64_t start_of_today = now - 86400;
  if (local_now) {
    history::LocalDate today{local_now->year, local_now->month, local_now->day};
    stats.day_streak = day_streak(days, today);
    if (auto midnight = manager.zone().local_midnight(today)) start_of_today = *midnight;
  }

  auto today = manager.entries_since(start_of_today, 100);
  if (!today.ok()) return std::move(today).take_error();
  stats.today = std::move(*today);
  return stats;
}

}  // namespace velto::dictation_stats
