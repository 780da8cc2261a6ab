/*
 * Takes a greeting name from the account's passwd entry. user_first_name asks a process-wide
 * cache, which on first use reads the full name and reduces it to its first acceptable word.
 */
#include "managers/dictation_stats/first_name.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "managers/history/word_count.h"
#include "utils/utf8.h"

namespace velto::dictation_stats {

std::optional<std::string> first_name_from_full_name(std::string_view full_name) {
  // Decoded to code points so that the limit of 40 counts characters, not bytes.
  std::u32string text = utf8_decode_lossy(full_name);
  size_t begin = 0;
  while (begin < text.size() && history::is_unicode_white_space(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !history::is_unicode_white_space(text[end])) ++end;
  std::u32string word = text.substr(begin, end - begin);
  if (word.empty() || word.size() > 40) return std::nullopt;
  bool alphabetic = false;
  // One letter is enough: "R2-D2" passes, "42" does not.
  for (char32_t c : word) alphabetic = alphabetic || history::is_unicode_alphabetic(c);
  if (!alphabetic) return std::nullopt;
  return utf8_encode(word);
}

std::optional<std::string> account_full_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is reported as success with a null result, so both are checked.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_gecos == nullptr)
    return std::nullopt;
  // Copied because pw_gecos points into the local buffer.
  std::string gecos = found->pw_gecos;
  return gecos.substr(0, gecos.find(','));
}

std::optional<std::string> FirstNameCache::get() {
  std::call_once(once_, [this] {
    // If the source throws, call_once does not count as done and the next call tries again.
    auto full = source_ ? source_() : std::nullopt;
    if (full) name_ = first_name_from_full_name(*full);
  });
  return name_;
}

std::optional<std::string> user_first_name() {
  static FirstNameCache cache(account_full_name);
  return cache.get();
}

}  // namespace velto::dictation_stats
