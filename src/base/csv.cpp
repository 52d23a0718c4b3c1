// The CSV text reader.
#include "base/csv.h"

#include <cstring>

namespace {

// Walks the text once, calling field(c) for each data character of the
// current field, endField() at each field's end and endRow() at each row's end.
template <typename Char, typename EndField, typename EndRow>
void Scan(const char* data, size_t i, size_t size, Char character, EndField endField, EndRow endRow) {
  bool quoted = false;
  bool lineHasData = false;  // something (even an empty field before a comma) was read on this line
  auto lineEnd = [&]() {
    if (!lineHasData) return;  // an empty line makes no row
    endField();
    endRow();
    lineHasData = false;
  };
  for (; i < size; ++i) {
    const char c = data[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < size && data[i + 1] == '"') {
          character('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        character(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        lineHasData = true;
        break;
      case ',':
        endField();
        lineHasData = true;
        break;
      case '\r':
      case '\n':
        lineEnd();
        break;
      default:
        character(c);
        lineHasData = true;
        break;
    }
  }
  lineEnd();
}

}  // namespace

bool CSV_Parse(const char* data, size_t size, CsvTable* table) {
  *table = CsvTable{};
  if (data == nullptr || size > UINT32_MAX) return false;
  const void* nul = std::memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - data);
  size_t start = 0;
  if (size > 2 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
      static_cast<unsigned char>(data[2]) == 0xBF) {
    start = 3;
  }

  // First pass: the sizes, so that the second fills blocks of exactly that size.
  uint64_t chars = 0, fields = 0, rows = 0, firstRowFields = 0;
  Scan(
      data, start, size, [&](char) { ++chars; }, [&]() { ++fields; },
      [&]() {
        if (rows++ == 0) firstRowFields = fields;
      });
  if (rows == 0) return false;
  if (firstRowFields * rows > kCsvFreeCells + kCsvMaxCellsPerByte * size) return false;

  table->text.reserve(chars);
  table->fieldEnds.reserve(fields);
  table->rowEnds.reserve(rows);
  Scan(
      data, start, size, [&](char c) { table->text.push_back(c); },
      [&]() { table->fieldEnds.push_back(static_cast<uint32_t>(table->text.size())); },
      [&]() { table->rowEnds.push_back(static_cast<uint32_t>(table->fieldEnds.size())); });
  table->columns = table->FieldCount(0);
  return true;
}
