// Fuzzes the debug side file's reader: any bytes are read as a side file and
// every unit's text and line table it hands out is read whole, so a record
// reaching past the image shows as a read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "debug/debug_side_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy the size of the input exactly, aligned as the runner's is.
  std::vector<uint8_t> image(data, data + size);
  if (DebugSide_Install(image.data(), image.size())) {
    volatile uint32_t sum = 0;
    for (int32_t index = -1; index < 64; ++index) {
      if (const char* text = DebugSide_SourceText(index)) sum = sum + static_cast<uint32_t>(std::strlen(text));
      if (const uint32_t* table = DebugSide_LineTable(index)) {
        for (uint32_t i = 0; i <= table[0]; ++i) sum = sum + table[i];
      }
    }
  }
  DebugSide_Uninstall();
  return 0;
}
