// The CSV text reader behind load_csv: splits a text into rows of fields with
// the engine's quoting rules. The built-in wraps the result into a ds_grid.
//
// - A leading UTF-8 byte-order mark is skipped when the text is longer than 2
//   bytes; the text ends at its first NUL.
// - Outside a quoted section '"' opens one; inside, '""' is one literal quote
//   and any other '"' closes it. Commas, CR and LF inside quotes are data.
// - Outside quotes CR and LF end a line (CR LF is one line end); empty lines make
//   no row; a last line without a line end is a row.
// - The grid is as wide as the first row (one more than its unquoted commas).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CsvTable {
  size_t columns = 0;                          // from the first row
  std::vector<std::vector<std::string>> rows;  // fields of each row as read (may differ in count)
};

// False (and an empty table) when the text holds no row.
bool CSV_Parse(const char* data, size_t size, CsvTable* table);
