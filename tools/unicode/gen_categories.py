#!/usr/bin/env python3
"""Writes the two-stage Unicode general-category table as a C++ source.

Usage: gen_categories.py UnicodeData.txt OUTPUT.cpp

The first stage has one entry per high byte of a code point (0x1100 entries, up
to U+10FFFF) naming a block; each block holds the category of its 256 code
points. Identical blocks are stored once, so the many unassigned and private-use
planes share a block each. Categories are numbered as unicode_categories.h lists
them; a code point that the data file does not list is Cn.
"""
import sys

# Order gives the number: Lu is 1, ..., Cn is 30.
CATEGORIES = [
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
]
CATEGORY_NUMBER = {name: i + 1 for i, name in enumerate(CATEGORIES)}
CN = CATEGORY_NUMBER["Cn"]

MAX_CODE_POINT = 0x10FFFF
BLOCK_BITS = 8
BLOCK_SIZE = 1 << BLOCK_BITS
STAGE1_SIZE = (MAX_CODE_POINT + 1) >> BLOCK_BITS


def fail(path, line_number, message):
    sys.exit(f"{path}:{line_number}: {message}")


def read_categories(path):
    """Returns a list with the category number of every code point."""
    table = [CN] * (MAX_CODE_POINT + 1)
    range_start = None  # (code point, category, name) of an open "<..., First>"
    previous = -1
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                fail(path, line_number, "fewer than three fields")
            try:
                code = int(fields[0], 16)
            except ValueError:
                fail(path, line_number, f"bad code point {fields[0]!r}")
            name, category = fields[1], fields[2]
            if category not in CATEGORY_NUMBER:
                fail(path, line_number, f"unknown category {category!r}")
            if code > MAX_CODE_POINT or code <= previous:
                fail(path, line_number, f"code point {code:04X} out of order or range")
            previous = code
            number = CATEGORY_NUMBER[category]
            if name.endswith(", First>"):
                if range_start is not None:
                    fail(path, line_number, "range opened twice")
                range_start = (code, number, name[: -len(", First>")])
                continue
            if name.endswith(", Last>"):
                if range_start is None:
                    fail(path, line_number, "range closed before it was opened")
                start, start_number, start_name = range_start
                if start_name != name[: -len(", Last>")] or start_number != number:
                    fail(path, line_number, "range ends do not match")
                for cp in range(start, code + 1):
                    table[cp] = number
                range_start = None
                continue
            if range_start is not None:
                fail(path, line_number, "range left open")
            table[code] = number
    if range_start is not None:
        fail(path, "end", "range left open")
    if previous < 0:
        sys.exit(f"{path}: no code points")
    return table


def build_stages(table):
    blocks = []
    block_index = {}
    stage1 = []
    for high in range(STAGE1_SIZE):
        block = tuple(table[high << BLOCK_BITS:(high + 1) << BLOCK_BITS])
        if block not in block_index:
            block_index[block] = len(blocks)
            blocks.append(block)
        stage1.append(block_index[block])
    return stage1, blocks


def rows(values, per_row):
    for i in range(0, len(values), per_row):
        yield "    " + ", ".join(str(v) for v in values[i:i + per_row]) + ","


def write_source(path, source_name, stage1, blocks):
    out = []
    out.append("// Unicode general categories, two-stage table. Generated at build time by")
    out.append(f"// tools/unicode/gen_categories.py from {source_name}; do not edit.")
    out.append('#include "core/unicode_categories.h"')
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("namespace {")
    out.append("")
    out.append(f"// Block number for each high byte of a code point ({STAGE1_SIZE} entries).")
    out.append(f"constexpr uint16_t kCategoryStage1[{STAGE1_SIZE}] = {{")
    out.extend(rows(stage1, 16))
    out.append("};")
    out.append("")
    out.append("// Category of each code point of a block, by low byte.")
    out.append(f"constexpr uint8_t kCategoryBlocks[{len(blocks)}][{BLOCK_SIZE}] = {{")
    for block in blocks:
        out.append("  {")
        out.extend(rows(block, 32))
        out.append("  },")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("int Unicode_GetCategory(uint32_t codePoint) {")
    out.append(f"  if (codePoint > 0x{MAX_CODE_POINT:X}) return kUnicodeCategoryCn;")
    out.append(f"  return kCategoryBlocks[kCategoryStage1[codePoint >> {BLOCK_BITS}]]"
               f"[codePoint & 0x{BLOCK_SIZE - 1:X}];")
    out.append("}")
    out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: gen_categories.py UnicodeData.txt OUTPUT.cpp")
    data_path, output_path = argv[1], argv[2]
    table = read_categories(data_path)
    stage1, blocks = build_stages(table)
    if len(blocks) > 0xFFFF:
        sys.exit("too many distinct blocks for a 16-bit first stage")
    write_source(output_path, "UnicodeData.txt", stage1, blocks)


if __name__ == "__main__":
    main(sys.argv)
