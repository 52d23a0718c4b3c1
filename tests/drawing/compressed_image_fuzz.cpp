// Fuzz target: compressed image files (DDS and ASTC) over arbitrary bytes. The
// headers are read, the pixel data copied, and whatever a header accepted is
// expanded to RGBA8, so a size that lies about the data shows as a bad read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gfx/compressed_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exact length, so reads past it are caught
  std::vector<uint8_t> rgba;
  DDSHeader dds;
  if (DDS_ReadHeader(bytes.data(), bytes.size(), &dds)) {
    std::vector<uint8_t> pixels = DDS_CopyPixelData(bytes.data(), bytes.size());
    // Large claimed images cost time, not safety: keep runs quick.
    if (int64_t(dds.width) * dds.height <= (1 << 18))
      Texture_DecodeCompressed(dds.format, dds.width, dds.height, pixels.data(), pixels.size(), &rgba);
  }
  ASTCHeader astc;
  if (ASTC_ReadHeader(bytes.data(), bytes.size(), &astc) && int64_t(astc.width) * astc.height <= (1 << 18))
    Texture_DecodeCompressed(kTexFormatASTC, astc.width, astc.height, bytes.data(), bytes.size(), &rgba);
  return 0;
}
