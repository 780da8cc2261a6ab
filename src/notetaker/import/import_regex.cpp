/*
 * Wraps ICU regular expressions behind UTF-8 strings. The constructor compiles a pattern once;
 * each search builds its own matcher from it and copies the matched groups out as UTF-8. Captures
 * hold those copies plus a plain pointer to their ImportRegex, which named() needs for turning a
 * name into a group number, so the ImportRegex must outlive them.
 */
#include "notetaker/import/import_regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>

namespace velto::notes_import {
namespace {

// Match-engine steps (roughly milliseconds) one search may take before it counts as no match.
constexpr int32_t kRegexStepLimit = 300;

std::string regex_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

struct ImportRegex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

ImportRegex::ImportRegex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  // The lines matched hold no line feed, so "." may match every other character, as it does
  // in the patterns' own dialect.
  impl_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(),
                                                                                              static_cast<int32_t>(pattern.size()))),
                                                  UREGEX_DOTALL, parse_error, status));
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "import pattern does not compile (%s): %.*s\n", u_errorName(status),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
}

// Defined here because Impl is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
ImportRegex::~ImportRegex() = default;

std::optional<std::string> ImportRegex::Captures::named(const char* name) const {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = regex->impl_->pattern->groupNumberFromName(icu::UnicodeString(name), status);
  // A name the pattern does not contain makes ICU report a failure, which gives the same empty
  // result as a group that took no part.
  if (U_FAILURE(status) || n < 0 || static_cast<size_t>(n) >= groups.size()) return std::nullopt;
  return groups[static_cast<size_t>(n)];
}

std::optional<ImportRegex::Captures> ImportRegex::search(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so input has to stay alive until the
  // last group has been read.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  m->setTimeLimit(kRegexStepLimit, status);
  // Running out of time shows up as a failed status, so it ends here just like a plain miss.
  if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
  Captures out;
  out.regex = this;
  // groupCount leaves out group 0, the whole match, hence the <=.
  for (int32_t g = 0; g <= m->groupCount(); ++g) {
    const int32_t start = m->start(g, status);
    if (U_FAILURE(status) || start < 0) {
      // An unmatched group still gets an empty entry, so that positions in groups stay equal to
      // group numbers. The status is cleared because ICU calls do nothing once it holds a failure.
      status = U_ZERO_ERROR;
      out.groups.emplace_back();
      continue;
    }
    out.groups.emplace_back(regex_utf8(m->group(g, status)));
  }
  return out;
}

}  // namespace velto::notes_import
