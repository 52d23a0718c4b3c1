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
//
// The text is outside input: the table keeps every field's text in one block
// with a 4-byte end offset per field and per row, so it never takes more than
// about five bytes per input byte, and a text whose grid (first row's width
// times the row count) would hold more than kCsvMaxCellsPerByte cells per input
// byte is refused rather than turned into a grid out of all proportion to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Grid cells a text may ask for per byte of it, beyond kCsvFreeCells. A row
// full of fields takes at least one byte per cell (a comma or a line end), so
// this leaves room for rows far shorter than the first while keeping the
// grid's memory linear in the file's size.
constexpr uint64_t kCsvMaxCellsPerByte = 16;
// Cells any text may ask for, however short (a wide header over a few rows).
constexpr uint64_t kCsvFreeCells = uint64_t{1} << 20;

struct CsvTable {
  size_t columns = 0;               // from the first row
  std::string text;                 // the text of every field, one after another
  std::vector<uint32_t> fieldEnds;  // end of each field in `text`, row after row
  std::vector<uint32_t> rowEnds;    // one past each row's last field in `fieldEnds`

  size_t RowCount() const { return rowEnds.size(); }
  // Fields of the row as read (rows may differ in count).
  size_t FieldCount(size_t row) const { return rowEnds[row] - RowStart(row); }
  std::string_view Field(size_t row, size_t k) const {
    const size_t f = RowStart(row) + k;
    const size_t begin = f == 0 ? 0 : fieldEnds[f - 1];
    return std::string_view(text).substr(begin, fieldEnds[f] - begin);
  }

 private:
  size_t RowStart(size_t row) const { return row == 0 ? 0 : rowEnds[row - 1]; }
};

// False (and an empty table) when the text holds no row, or when its grid
// would be out of proportion to it (see above).
bool CSV_Parse(const char* data, size_t size, CsvTable* table);
