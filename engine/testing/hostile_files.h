#pragma once
// Damaged variants of a family's valid test file, derived from what the file holds: every float
// setting made NaN or infinite (every epsilon also 0 and negative), every unsigned setting past
// the 32-bit signed range, at the largest int32 and 0, the settings a front end, rotary embedding
// or window is built from at values none can run (a sample rate of 1 Hz or 2^20 Hz, a window or
// hop of one sample, a hop past the FFT, a million-point FFT, a rotary base of 0 or below, a
// rotary width of no dimension, an encoder position limit of one frame, a pre-emphasis or band
// edge of 1e30), the vocabulary cut short or made of one piece or of empty ones, special ids past
// the vocabulary, and every tensor stored as I32, one element short, and holding a NaN or an
// infinity. Then what a file can hold that its settings do not describe or that a reader would
// take for something else: every count of numbered parts (layers, blocks) one short of the parts
// the file holds, a NUL byte inside the architecture, every string setting, every key, a piece
// and a tensor name, a piece that is not UTF-8 or of a megabyte, a vocabulary longer than any
// tensor has rows and a language list longer than any model knows, a language that is no
// language code, and one mel bin fewer than the weights were made for. A loader must refuse each one
// (expect_load_refusals) with an error line that names the key or tensor: the engine would
// otherwise die in a graph, allocate what the file says, answer from garbage or from part of its
// network.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/family_checks.h"

namespace velto::engine_testing {

struct HostileSweep {
  // Unsigned settings for which 0 is a valid value (a blank id, an optional part left out).
  std::set<std::string> zero_allowed;
  // The special ids checked against the vocabulary (unsigned or signed scalar keys); they get no
  // range cases of their own, since a UINT32 id keeps its bit pattern (0xFFFFFFFF is no id).
  std::vector<std::string> id_keys;
  // Arrays of token ids checked against the vocabulary.
  std::vector<std::string> id_array_keys;
  // The rows the ids index, when they are not the vocabulary's pieces (0: the vocabulary).
  int32_t id_rows = 0;
  // The vocabulary, cut to three pieces and to half with the arrays that run beside it.
  std::string vocab_key = "tokenizer.ggml.tokens";
  // What the refusal of a cut vocabulary names (the count check may be the family's own).
  std::string vocab_names = "vocabulary";
  // Keys and tensors the sweep leaves alone, for a damage the file format itself allows.
  std::set<std::string> untouched;
  // Settings the family reads without computing with them (a band the file's own filterbank
  // replaces, a shift the memory block does not take) or whose every value runs (a marker period
  // longer than any clip puts none in): they get none of the value cases of settings no front end,
  // rotary embedding or window can run, only the type and range cases every setting gets.
  std::set<std::string> unbounded;
};

// One damaged file. `names` is the part of the error line that shows what was wrong.
struct HostileFile {
  std::string what;
  std::function<void(GgufBuilder&)> change;
  std::string names;
  // A change to the written bytes (LoadRefusal::patch); null: none.
  std::function<void(std::string&)> patch = nullptr;
};

// The damaged variants of the file `fill` writes.
std::vector<HostileFile> hostile_files(const FillModel& fill, const HostileSweep& sweep);

// Every count of numbered parts (layers, blocks) the valid file holds, set to 2^24 − 1: a value
// every setting may hold, for parts the file does not have. Each is refused naming the setting,
// before anything the count would size is allocated.
std::vector<HostileFile> hostile_part_counts(const FillModel& fill, const HostileSweep& sweep);

// Loads the valid file (which must load) and then every damaged one in-process, expecting each
// refused with the load status, no model, and an error line naming what was damaged (through
// expect_load_refusals). With a `headroom`, the damaged files are written and loaded while the
// process may map at most that many bytes more than before them (where that can be bounded: not
// under the address sanitizer), so a refusal that first allocates what the file claims fails.
void expect_hostile_refusals(const FillModel& fill, const std::vector<HostileFile>& files, uint64_t headroom = 0);

}  // namespace velto::engine_testing
