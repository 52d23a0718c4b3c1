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
}  // namespace

TEST(Csv, ByteOrderMarkAndCrLf) {
  const CsvTable t = Parse("\xEF\xBB\xBF" "a,b\r\nc");
  EXPECT_EQ(t.columns, 2u);
  EXPECT_EQ(t.rows, (Rows{{"a", "b"}, {"c"}}));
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
    EXPECT_EQ(t.rows, c.rows) << c.text;
  }
  const std::string withNul("a\0b,c", 5);
  EXPECT_EQ(Parse(withNul).rows, (Rows{{"a"}}));
}

TEST(Csv, OnlyLineEndsOrShortMarkGiveNoRows) {
  Parse("\r\n\n\r", false);
  Parse("", false);
  Parse("\xEF\xBB\xBF", false);
  // A text of 2 bytes keeps them: no mark is skipped.
  EXPECT_EQ(Parse("\xEF\xBB").rows.size(), 1u);
}
