#pragma once
// The console target's filter: a list of directives read once from the environment.
//
// Grammar of the variable: items separated by commas, then an optional "/pattern". An item is a
// level name (for every target), a target prefix alone or with "=" and nothing (trace for that
// prefix), or "prefix=level". Level names: off, error, warn, info, debug, trace (any case).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace velto::log {

struct Directive {
  std::string prefix;  // empty: every target
  Level level = Level::Info;
};

class ConsoleFilter {
 public:
  // One directive without a prefix.
  static ConsoleFilter at_level(Level level);

  // Parses a directive list. An error text when the value is malformed.
  static std::optional<ConsoleFilter> parse(std::string_view spec, std::string* error);

  // Builds the filter from the variable's value (nullptr when unset). A malformed value falls
  // back to info and leaves the warning to log in *warning (once a logger exists).
  static ConsoleFilter from_env_value(const char* value, std::string_view variable, std::string* warning);

  bool passes(Level level, std::string_view target) const;
  // The most verbose level any directive allows; lets callers skip work.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // shortest prefix first
};

// Case-insensitive level name, or nothing.
std::optional<Level> parse_level_name(std::string_view name);

}  // namespace velto::log
