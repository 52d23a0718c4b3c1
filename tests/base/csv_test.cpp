#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>

namespace {
CsvTable Parse(const std::string& text, bool expectRows = true) {
  CsvTable table;
  EXPECT_EQ(CSV_Parse(text.data(), text.size(), &table), expectRows) << text;
  return table;
}
using Rows = std::vector<std::vector<std::string>>;
Rows RowsOf(const CsvTable& t) {
  Rows rows(t.RowCount());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t k = 0; k < t.FieldCount(r); ++k) rows[r].emplace_back(t.Field(r, k));
  }
  return rows;
}
}  // namespace

TEST(Csv, ByteOrderMarkAndCrLf) {
  const CsvTable t = Parse("\xEF\xBB\xBF" "a,b\r\nc");
  EXPECT_EQ(t.columns, 2u);
  EXPECT_EQ(RowsOf(t), (Rows{{"a", "b"}, {"c"}}));
}

TEST(Csv, QuotingRules) {
  const struct {
    std::string text;
    Rows rows;
  } cases[] = {
      {"\"x\"\"y\"", {{"x\"y"}}},
      {"\"line\nbreak\",2", {{"line\nbreak", "2"}}},
      {"\"a,b\", c ", {{"a,b", " c "}}},
      {"a,,b\n\n\r\nc,", {{"a", "", "b"}, {"c", ""}}},
      {"x\"y\"z", {{"xyz"}}},  // quotes in the middle only group
      {"a\0b,c", {{"a"}}},     // the text ends at its first NUL
  };
  for (const auto& c : cases) {
    const CsvTable t = Parse(std::string(c.text.data(), c.text.size()));
    EXPECT_EQ(RowsOf(t), c.rows) << c.text;
  }
  const std::string withNul("a\0b,c", 5);
  EXPECT_EQ(RowsOf(Parse(withNul)), (Rows{{"a"}}));
}

TEST(Csv, OnlyLineEndsOrShortMarkGiveNoRows) {
  Parse("\r\n\n\r", false);
  Parse("", false);
  Parse("\xEF\xBB\xBF", false);
  // A text of 2 bytes keeps them: no mark is skipped.
  EXPECT_EQ(RowsOf(Parse("\xEF\xBB")).size(), 1u);
}

// The table's memory stays a small multiple of the text's size whatever its
// shape (a string per field would take some 30 bytes per comma), and a text
// whose grid would dwarf it is refused.
TEST(Csv, MemoryStaysInProportionToTheText) {
  const std::string commas(1 << 20, ',');
  const CsvTable wide = Parse(commas);
  EXPECT_EQ(wide.columns, (1u << 20) + 1);
  const size_t bytes = wide.text.capacity() + wide.fieldEnds.capacity() * 4 + wide.rowEnds.capacity() * 4;
  EXPECT_LE(bytes, 5 * commas.size() + 64);

  std::string lines(1 << 20, '\n');
  for (size_t i = 0; i < lines.size(); i += 2) lines[i] = 'x';
  const CsvTable tall = Parse(lines);
  EXPECT_EQ(tall.RowCount(), 1u << 19);
  EXPECT_LE(tall.text.capacity() + tall.fieldEnds.capacity() * 4 + tall.rowEnds.capacity() * 4, 5 * lines.size() + 64);

  // A first row of 4096 fields over 4096 one-letter rows: 16M cells from 24 KB.
  const std::string header = std::string(4095, ',') + "\n";
  std::string ragged = header;
  for (int i = 0; i < 4096; ++i) ragged += "x\n";
  Parse(ragged, false);
  // The same header over 200 rows stays within the free allowance.
  std::string modest = header;
  for (int i = 0; i < 200; ++i) modest += "x\n";
  EXPECT_EQ(Parse(modest).RowCount(), 201u);
}
