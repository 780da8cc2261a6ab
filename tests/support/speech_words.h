#pragma once
// Words of ordinary speech for generated notes and dictations in benchmarks: "a" is a prefix of a
// quarter of them, so "a" and "a*" match a good share of every line, and "aaaa" is a word of its
// own. Text drawn from them makes every trigram common, the hard case for a trigram index.

namespace velto::testing_support {

inline constexpr const char* kSpeechWords[] = {
    "a",      "and",      "about",  "after", "aaaa",   "all",     "also",   "an",    "any",  "are",
    "as",     "at",       "hello",  "the",   "to",     "of",      "we",     "it",    "is",   "that",
    "this",   "for",      "on",     "with",  "budget", "plan",    "team",   "next",  "week", "launch",
    "number", "customer", "really", "think", "maybe",  "should",  "could",  "would", "yes",  "right",
    "okay",   "so",       "then",   "there", "here",   "because", "people", "time"};

}  // namespace velto::testing_support
