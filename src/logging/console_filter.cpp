/*
 * Decides which log records reach the console, from a directive list such as "info,net=debug".
 * parse turns the text into prefix and level pairs, removes duplicates and sorts them by prefix
 * length; passes depends on that order to find the most specific match from the end.
 * from_env_value wraps parse so that unusable text falls back to the info level instead of
 * failing.
 */
#include "logging/console_filter.h"

#include <algorithm>
#include <regex>

#include "utils/utf8.h"

namespace velto::log {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Case is ignored but the whole word must match: "WARN" is a level, "warning" is not.
std::optional<Level> parse_level_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

ConsoleFilter ConsoleFilter::at_level(Level level) {
  ConsoleFilter f;
  f.directives_.push_back({"", level});
  return f;
}

std::optional<ConsoleFilter> ConsoleFilter::parse(std::string_view spec, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<ConsoleFilter> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  std::string_view list = spec;
  auto slash = spec.find('/');
  // Text after the slash is compiled only to report a bad pattern; the filter itself keeps just
  // the directives before it.
  if (slash != std::string_view::npos) {
    std::string_view pattern = spec.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos) return fail("invalid format: more than one '/'");
    list = spec.substr(0, slash);
    try {
      std::regex compiled{std::string(pattern)};
      (void)compiled;
    } catch (const std::regex_error& e) {
      return fail(std::string("invalid message pattern: ") + e.what());
    }
  }

  std::vector<Directive> parsed;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Moving past the end stops the loop after the last item. Empty items are skipped, so
    // "a=info,,b" gives two directives.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is read as a level first: "debug" sets the default for all targets, while
      // "net" enables that prefix at Trace. "net=" below means the same as "net".
      if (auto level = parse_level_name(item)) {
        parsed.push_back({"", *level});
      } else {
        parsed.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    if (item.find('=', eq + 1) != std::string_view::npos)
      return fail("invalid directive `" + std::string(item) + "`: more than one '='");
    std::string_view prefix = item.substr(0, eq);
    std::string_view level_text = item.substr(eq + 1);
    if (level_text.empty()) {
      parsed.push_back({std::string(prefix), Level::Trace});
      continue;
    }
    auto level = parse_level_name(level_text);
    if (!level) return fail("invalid level `" + std::string(level_text) + "` in directive `" + std::string(item) + "`");
    parsed.push_back({std::string(prefix), *level});
  }

  ConsoleFilter f;
  // An empty list is valid and lets only errors through.
  if (parsed.empty()) {
    f.directives_.push_back({"", Level::Error});
    return f;
  }
  for (auto& d : parsed) {
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.prefix == d.prefix; });
    // The later directive wins: "net=info,net=debug" leaves one entry for "net", at Debug.
    if (same != f.directives_.end()) {
      same->level = d.level;
    } else {
      f.directives_.push_back(std::move(d));
    }
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() < b.prefix.size(); });
  return f;
}

ConsoleFilter ConsoleFilter::from_env_value(const char* value, std::string_view variable, std::string* warning) {
  // An unset variable or invalid UTF-8 gives the info level without a warning; only text that
  // parse rejects produces one.
  if (value == nullptr || !is_valid_utf8(value)) return at_level(Level::Info);
  std::string error;
  if (auto f = parse(value, &error)) return *f;
  if (warning) {
    *warning = std::string(variable) + " is invalid: \"" + value + "\" (" + error +
               "); console logging falls back to the info level";
  }
  return at_level(Level::Info);
}

bool ConsoleFilter::passes(Level level, std::string_view target) const {
  // Walks from the longest prefix down, and the first match decides alone. With "info,net=error",
  // a Warn from "net::tcp" is dropped although the default would admit it. Matching is plain text,
  // so "net" also covers "network". The comparison needs Level values that grow with verbosity.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (it->prefix.empty() || target.substr(0, it->prefix.size()) == it->prefix) {
      return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(it->level);
    }
  }
  // Reached when no default directive exists: with only "net=debug", other targets stay silent.
  return false;
}

// An upper bound over all targets; a record at or below it can still be refused by passes.
Level ConsoleFilter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

}  // namespace velto::log
