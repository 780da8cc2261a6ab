/*
 * One table pairs each retention rule with its stored text, and both directions of the conversion
 * scan it, so a name taken from a rule parses back to that rule; ages come from a separate switch.
 */
#include "managers/history/history_settings.h"

#include <array>
#include <utility>

namespace velto::history {

namespace {
constexpr std::array<std::pair<std::string_view, RetentionPeriod>, 5> kNames = {{
    {"never", RetentionPeriod::Never},
    {"preserve_limit", RetentionPeriod::PreserveLimit},
    {"days3", RetentionPeriod::Days3},
    {"weeks2", RetentionPeriod::Weeks2},
    {"months3", RetentionPeriod::Months3},
}};
}  // namespace

std::optional<RetentionPeriod> parse_retention_period(std::string_view text) {
  for (const auto& [name, value] : kNames)
    if (name == text) return value;
  return std::nullopt;
}

std::string_view retention_period_name(RetentionPeriod period) {
  for (const auto& [name, value] : kNames)
    if (value == period) return name;
  // Reached only by a value outside the enum, as the table names all five rules.
  return "preserve_limit";
}

std::optional<int64_t> retention_age_seconds(RetentionPeriod period) {
  switch (period) {
    case RetentionPeriod::Days3:
      return 259'200;
    case RetentionPeriod::Weeks2:
      return 1'209'600;
    // Three months are a fixed 90 days of 86,400 seconds.
    case RetentionPeriod::Months3:
      return 7'776'000;
    case RetentionPeriod::Never:
    case RetentionPeriod::PreserveLimit:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velto::history
