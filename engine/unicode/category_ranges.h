// The generated general-category range table (see gen_category_table.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace transcribe::unicode {

struct CategoryRange {
  uint32_t first;  // first code point of the range
  uint16_t flags;  // category bit that holds up to the next range's first code point
};

// Sorted by first code point; starts at U+0000 and ends with a U+110000 entry of value 0.
extern const CategoryRange kCategoryRanges[];
extern const std::size_t kCategoryRangeCount;

}  // namespace transcribe::unicode
