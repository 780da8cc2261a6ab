#pragma once
// The importers' regular expressions over ICU: Unicode \w, \d and \s, named groups, lazy
// repetition, and a match-time limit so that one pathological line cannot stall an import.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::notes_import {

class ImportRegex {
 public:
  // A pattern that fails to compile is a programming error: it aborts with the pattern named.
  explicit ImportRegex(std::string_view pattern);
  ~ImportRegex();
  ImportRegex(const ImportRegex&) = delete;
  ImportRegex& operator=(const ImportRegex&) = delete;

  struct Captures {
    std::vector<std::optional<std::string>> groups;  // [0] the whole match
    const ImportRegex* regex = nullptr;
    // A named group's text; nothing when the group did not take part.
    std::optional<std::string> named(const char* name) const;
  };
  // The first match anywhere in text (as a regex search does); nothing when none is found or
  // the time limit ran out.
  std::optional<Captures> search(std::string_view text) const;
  bool found_in(std::string_view text) const { return search(text).has_value(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::notes_import
