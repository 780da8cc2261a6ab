/*
 * Checks the word rule with a table of full names and the cache with counting sources, so a second
 * query of the source would show.
 */
#include "managers/dictation_stats/first_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velto::dictation_stats {
namespace {

TEST(FirstName, TakesTheFirstWordWhenItLooksLikeAName) {
  // Only the first word is judged, so "42 Ada" gives none instead of moving on to "Ada". The pair
  // of 40 and 41 letters pins the length limit from both sides.
  struct Case {
    std::string full;
    std::optional<std::string> name;
  } cases[] = {
      {"Ada Lovelace", "Ada"},
      {"  \u00c9mile Zola\n", "\u00c9mile"},
      {"12345", std::nullopt},
      {"42 Ada", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {std::string(41, 'a') + " b", std::nullopt},
      {std::string(40, 'a'), std::string(40, 'a')},
      {"R2-D2 unit", "R2-D2"},
      {"\u674e\u5c0f\u9f99", "\u674e\u5c0f\u9f99"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_name_from_full_name(c.full), c.name) << c.full;
}

TEST(FirstName, CacheAsksTheSystemOnceEvenUnderConcurrentCalls) {
  std::atomic<int> calls{0};
  FirstNameCache cache([&] {
    ++calls;
    return std::optional<std::string>("Grace Hopper");
  });
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> results(8);
  // Each thread writes its own slot, so the results need no lock and are read after the joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = cache.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, std::optional<std::string>("Grace"));

  // A missing name is remembered too: the second get must not ask again.
  int none_calls = 0;
  FirstNameCache missing([&] {
    ++none_calls;
    return std::optional<std::string>();
  });
  EXPECT_EQ(missing.get(), std::nullopt);
  EXPECT_EQ(missing.get(), std::nullopt);
  EXPECT_EQ(none_calls, 1);
}

}  // namespace
}  // namespace velto::dictation_stats
