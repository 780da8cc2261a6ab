#pragma once
// The user's first name for the home page's greeting, when the system offers it cheaply.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velto::dictation_stats {

// The first white-space separated word of a full name, trimmed; none when there is no word,
// the word is longer than 40 characters, or it holds no alphabetic character. Invalid UTF-8
// is replaced before the checks.
std::optional<std::string> first_name_from_full_name(std::string_view full_name);

// The full name of the account running the process: the first field of its passwd comment
// (GECOS), or none.
std::optional<std::string> account_full_name();

// Computes the name once and keeps it (or its absence) for the life of the object. Concurrent
// first calls wait for the one that computes.
class FirstNameCache {
 public:
  explicit FirstNameCache(std::function<std::optional<std::string>()> full_name_source)
      : source_(std::move(full_name_source)) {}
  std::optional<std::string> get();

 private:
  std::function<std::optional<std::string>()> source_;
  std::once_flag once_;
  std::optional<std::string> name_;  // written once under once_
};

// The process-wide cache over the account's full name.
std::optional<std::string> user_first_name();

}  // namespace velto::dictation_stats
