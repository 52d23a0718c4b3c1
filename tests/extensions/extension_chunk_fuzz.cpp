// Fuzzes the EXTN chunk reader: the input is a whole image whose first four
// bytes give the body's offset, so offsets inside the body may point anywhere
// (and outside) the image.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runner/extension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t bodyAt;
  std::memcpy(&bodyAt, data, 4);
  bodyAt = size > 4 ? 4 + bodyAt % uint32_t(size - 4) : 4;
  Extension_LoadChunk(data + bodyAt, uint32_t(size - bodyAt), data, size);
  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    Extension_FindPackage("x");
    Extension_FindFunction("y");
    Extension_GetFunctionName(p);
  }
  Extension_Clear();
  return 0;
}
