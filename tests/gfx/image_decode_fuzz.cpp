// Fuzz target: every image decoder and header reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "gfx/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  g_pReleaseConsole = &quiet;
  Error_SetSuppressed(true);
  if (size > (1u << 20)) return 0;
  // The first byte picks a signature so every decoder sees deep input.
  static const char* const kMagic[] = {"\x89PNG\r\n\x1a\n", "fioq", "2zoq", "GIF89a", "\xFF\xD8\xFF"};
  std::vector<uint8_t> buf;
  if (size > 0) {
    const char* m = kMagic[data[0] % 5];
    buf.assign(m, m + std::strlen(m));
    buf.insert(buf.end(), data + 1, data + size);
  }
  int w, h;
  uint8_t* p = Image_DecodeAny(buf.data(), int32_t(buf.size()), &w, &h, true);
  Image_FreePixels(p);
  Image_GetAnySize(buf.data(), int32_t(buf.size()), &w, &h);
  p = Image_DecodeGIF(buf.data(), int32_t(buf.size()), &w, &h, true);
  Image_FreePixels(p);
  return 0;
}
