// Fuzzes the high-score file reader: any bytes must read without touching
// memory outside them, and a table read from them must write an image that
// reads back to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/highscore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy of exactly the input, so reads past it are caught.
  std::vector<uint8_t> bytes(data, data + size);
  Highscore_Reset();
  Highscore_ReadImage(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  const std::vector<uint8_t> image = Highscore_WriteImage();
  std::vector<std::string> names;
  std::vector<int32_t> scores;
  for (int32_t rank = 1; rank <= kHighscoreEntries; ++rank) {
    names.push_back(Highscore_Name(rank));
    scores.push_back(Highscore_Value(rank));
  }
  if (!Highscore_ReadImage(image.data(), image.size())) std::abort();
  for (int32_t rank = 1; rank <= kHighscoreEntries; ++rank) {
    if (Highscore_Name(rank) != names[rank - 1] || Highscore_Value(rank) != scores[rank - 1]) std::abort();
  }
  return 0;
}
