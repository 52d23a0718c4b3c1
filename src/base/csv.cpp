// The CSV text reader.
#include "base/csv.h"

#include <cstring>

bool CSV_Parse(const char* data, size_t size, CsvTable* table) {
  *table = CsvTable{};
  if (data == nullptr) return false;
  const void* nul = std::memchr(data, 0, size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - data);
  size_t i = 0;
  if (size > 2 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
      static_cast<unsigned char>(data[2]) == 0xBF) {
    i = 3;
  }

  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool lineHasData = false;  // something (even an empty field before a comma) was read on this line
  auto endRow = [&]() {
    if (!lineHasData) return;  // an empty line makes no row
    row.push_back(std::move(field));
    field.clear();
    table->rows.push_back(std::move(row));
    row.clear();
    lineHasData = false;
  };

  for (; i < size; ++i) {
    const char c = data[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < size && data[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        lineHasData = true;
        break;
      case ',':
        row.push_back(std::move(field));
        field.clear();
        lineHasData = true;
        break;
      case '\r':
      case '\n':
        endRow();
        break;
      default:
        field.push_back(c);
        lineHasData = true;
        break;
    }
  }
  endRow();
  if (table->rows.empty()) return false;
  table->columns = table->rows.front().size();
  return true;
}
