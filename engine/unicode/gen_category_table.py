#!/usr/bin/env python3
"""Builds the code-point category range table from UnicodeData.txt.

Usage: gen_category_table.py UnicodeData.txt output.cpp

Debian ships the 15.0 data; the characters assigned in 15.1 are added here so
the table matches the categories the tokenizers were trained against.
"""
import sys

UNASSIGNED, NUMBER, LETTER, SEPARATOR, MARK, PUNCT, SYMBOL, CONTROL = (
    0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080)

CATEGORY_BITS = {
    "Cn": UNASSIGNED,
    "Nd": NUMBER, "Nl": NUMBER, "No": NUMBER,
    "Lu": LETTER, "Ll": LETTER, "Lt": LETTER, "Lm": LETTER, "Lo": LETTER,
    "Zs": SEPARATOR, "Zl": SEPARATOR, "Zp": SEPARATOR,
    "Mn": MARK, "Mc": MARK, "Me": MARK,
    "Pc": PUNCT, "Pd": PUNCT, "Ps": PUNCT, "Pe": PUNCT, "Pi": PUNCT, "Pf": PUNCT, "Po": PUNCT,
    "Sm": SYMBOL, "Sc": SYMBOL, "Sk": SYMBOL, "So": SYMBOL,
    "Cc": CONTROL, "Cf": CONTROL, "Cs": CONTROL, "Co": CONTROL,
}

# Characters assigned in Unicode 15.1 (first, last, category).
ADDED_IN_15_1 = [
    (0x2FFC, 0x2FFF, "So"),    # ideographic description characters
    (0x31EF, 0x31EF, "So"),    # CJK stroke HXG
    (0x2EBF0, 0x2EE5D, "Lo"),  # CJK Unified Ideographs Extension I
]

MAX_CP = 0x10FFFF


def load(path):
    cats = [UNASSIGNED] * (MAX_CP + 1)
    pending_first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cp = int(fields[0], 16)
            name, gc = fields[1], fields[2]
            bits = CATEGORY_BITS[gc]
            if name.endswith(", First>"):
                pending_first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(pending_first, cp + 1):
                    cats[c] = bits
                pending_first = None
                continue
            cats[cp] = bits
    for first, last, gc in ADDED_IN_15_1:
        for c in range(first, last + 1):
            if cats[c] != UNASSIGNED:
                sys.exit(f"code point {c:04X} already assigned")
            cats[c] = CATEGORY_BITS[gc]
    return cats


def ranges(cats):
    out = []
    prev = None
    for cp, bits in enumerate(cats):
        if bits != prev:
            out.append((cp, bits))
            prev = bits
    out.append((MAX_CP + 1, 0))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_category_table.py UnicodeData.txt output.cpp")
    table = ranges(load(sys.argv[1]))
    lines = [
        "// Generated at build time from UnicodeData.txt; do not edit.",
        '#include "engine/unicode/category_ranges.h"',
        "",
        "namespace transcribe::unicode {",
        "",
        f"const CategoryRange kCategoryRanges[{len(table)}] = {{",
    ]
    for cp, bits in table:
        lines.append(f"    {{0x{cp:06X}u, 0x{bits:03X}u}},")
    lines += [
        "};",
        f"const std::size_t kCategoryRangeCount = {len(table)};",
        "",
        "}  // namespace transcribe::unicode",
        "",
    ]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
