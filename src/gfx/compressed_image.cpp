// Compressed texture images: DDS and ASTC headers and the RGBA8 expansion.
#include "gfx/compressed_image.h"

#include <astcenc.h>

#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"

namespace {

// Header words of a DDS file (offsets from the file start, magic included).
constexpr size_t kDDSHeaderSizeAt = 4;      // 124
constexpr size_t kDDSHeightAt = 12;
constexpr size_t kDDSWidthAt = 16;
constexpr size_t kDDSPixelFormatAt = 76;   // its size word: 32
constexpr size_t kDDSPixelFlagsAt = 80;
constexpr size_t kDDSFourCCAt = 84;
constexpr size_t kDDSDxgiFormatAt = 128;   // first word of the extended header
constexpr uint32_t kDDSFlagFourCC = 0x4;
constexpr uint32_t kDxgiFormatBC7 = 98;

constexpr uint32_t FourCC(const char* c) {
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

// Every block format here stores 4 x 4 texels in 16 bytes (ASTC: any block size, 16 bytes).
constexpr size_t kBlockBytes = 16;

size_t BlockBytes(int width, int height, int blockX, int blockY) {
  return size_t((width + blockX - 1) / blockX) * size_t((height + blockY - 1) / blockY) * kBlockBytes;
}

// The 2D block sizes ASTC has.
bool ASTCBlockSizeValid(int x, int y) {
  static constexpr int kSizes[][2] = {{4, 4},  {5, 4},  {5, 5},   {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                      {8, 8},  {10, 5}, {10, 6},  {10, 8},  {10, 10}, {12, 10}, {12, 12}};
  for (auto& s : kSizes)
    if (s[0] == x && s[1] == y) return true;
  return false;
}

uint32_t Read24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// ---------------------------------------------------------------------------
// BC3 (DXT5): per 4 x 4 block an alpha part (two end points and 3-bit
// indices) and a colour part (two RGB565 end points and 2-bit indices, always
// four colours).
// ---------------------------------------------------------------------------

void Expand565(uint16_t v, uint8_t out[3]) {
  const uint8_t r = uint8_t(v >> 11 & 31), g = uint8_t(v >> 5 & 63), b = uint8_t(v & 31);
  out[0] = uint8_t(r << 3 | r >> 2);
  out[1] = uint8_t(g << 2 | g >> 4);
  out[2] = uint8_t(b << 3 | b >> 2);
}

void DecodeBC3Block(const uint8_t* block, uint8_t texels[16][4]) {
  uint8_t alpha[8];
  alpha[0] = block[0];
  alpha[1] = block[1];
  if (alpha[0] > alpha[1]) {
    for (int i = 1; i < 7; i++) alpha[i + 1] = uint8_t(((7 - i) * alpha[0] + i * alpha[1]) / 7);
  } else {
    for (int i = 1; i < 5; i++) alpha[i + 1] = uint8_t(((5 - i) * alpha[0] + i * alpha[1]) / 5);
    alpha[6] = 0;
    alpha[7] = 255;
  }
  uint64_t alphaBits = 0;
  for (int i = 0; i < 6; i++) alphaBits |= uint64_t(block[2 + i]) << (8 * i);
  uint8_t colour[4][3];
  Expand565(ReadU16(block + 8), colour[0]);
  Expand565(ReadU16(block + 10), colour[1]);
  for (int c = 0; c < 3; c++) {
    colour[2][c] = uint8_t((2 * colour[0][c] + colour[1][c]) / 3);
    colour[3][c] = uint8_t((colour[0][c] + 2 * colour[1][c]) / 3);
  }
  const uint32_t colourBits = ReadU32(block + 12);
  for (int t = 0; t < 16; t++) {
    const uint8_t* c = colour[colourBits >> (2 * t) & 3];
    texels[t][0] = c[0];
    texels[t][1] = c[1];
    texels[t][2] = c[2];
    texels[t][3] = alpha[alphaBits >> (3 * t) & 7];
  }
}

bool DecodeBC3(int width, int height, const uint8_t* data, size_t size, std::vector<uint8_t>* rgba) {
  if (size < BlockBytes(width, height, 4, 4)) return false;
  rgba->assign(size_t(width) * size_t(height) * 4, 0);
  const int bw = (width + 3) / 4, bh = (height + 3) / 4;
  uint8_t texels[16][4];
  for (int by = 0; by < bh; by++)
    for (int bx = 0; bx < bw; bx++) {
      DecodeBC3Block(data + (size_t(by) * size_t(bw) + size_t(bx)) * kBlockBytes, texels);
      for (int t = 0; t < 16; t++) {
        const int x = bx * 4 + t % 4, y = by * 4 + t / 4;
        if (x < width && y < height) std::memcpy(&(*rgba)[(size_t(y) * size_t(width) + size_t(x)) * 4], texels[t], 4);
      }
    }
  return true;
}

// ---------------------------------------------------------------------------
// ASTC through the codec library, decompression only, one thread.
// ---------------------------------------------------------------------------

bool DecodeASTC(int width, int height, const uint8_t* data, size_t size, std::vector<uint8_t>* rgba) {
  ASTCHeader header;
  if (!ASTC_ReadHeader(data, size, &header) || header.width != width || header.height != height) return false;
  astcenc_config config;
  if (astcenc_config_init(ASTCENC_PRF_LDR, unsigned(header.blockX), unsigned(header.blockY), 1, ASTCENC_PRE_FASTEST,
                          ASTCENC_FLG_DECOMPRESS_ONLY, &config) != ASTCENC_SUCCESS)
    return false;
  astcenc_context* context = nullptr;
  if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) return false;
  rgba->assign(size_t(width) * size_t(height) * 4, 0);
  void* slice = rgba->data();
  astcenc_image image{unsigned(width), unsigned(height), 1, ASTCENC_TYPE_U8, &slice};
  const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
  constexpr size_t kASTCHeaderBytes = 16;
  const astcenc_error e = astcenc_decompress_image(context, data + kASTCHeaderBytes, size - kASTCHeaderBytes, &image,
                                                   &swizzle, 0);
  astcenc_context_free(context);
  return e == ASTCENC_SUCCESS;
}

}  // namespace

bool DDS_ReadHeader(const uint8_t* bytes, size_t size, DDSHeader* out) {
  if (!bytes || size < kDDSHeaderBytes || std::memcmp(bytes, "DDS ", 4) != 0) return false;
  if (ReadU32(bytes + kDDSHeaderSizeAt) != 124 || ReadU32(bytes + kDDSPixelFormatAt) != 32 ||
      !(ReadU32(bytes + kDDSPixelFlagsAt) & kDDSFlagFourCC))
    return false;
  DDSHeader h;
  const uint32_t width = ReadU32(bytes + kDDSWidthAt), height = ReadU32(bytes + kDDSHeightAt);
  if (width < 1 || height < 1 || width > uint32_t(kCompressedMaxSide) || height > uint32_t(kCompressedMaxSide))
    return false;
  h.width = int(width);
  h.height = int(height);
  const uint32_t code = ReadU32(bytes + kDDSFourCCAt);
  h.dataOffset = kDDSHeaderBytes;
  if (code == FourCC("DX10")) {
    if (size < kDDSExtendedHeaderBytes) return false;
    h.extended = true;
    h.dataOffset = kDDSExtendedHeaderBytes;
    h.format = ReadU32(bytes + kDDSDxgiFormatAt) == kDxgiFormatBC7 ? kTexFormatBC7 : kTexFormatUnknown;
  } else if (code == FourCC("DXT5")) {
    h.format = kTexFormatDXT5;
  } else if (code == 0xFFFFFFFFu) {
    h.format = kTexFormatASTC;
  } else {
    h.format = kTexFormatUnknown;
  }
  // The data must hold every block the image needs; formats without a known
  // block layout need at least one byte.
  const size_t data = size - h.dataOffset;
  const size_t need = h.format == kTexFormatDXT5 || h.format == kTexFormatBC7 ? BlockBytes(h.width, h.height, 4, 4) : 1;
  if (data < need) return false;
  *out = h;
  return true;
}

std::vector<uint8_t> DDS_CopyPixelData(const uint8_t* bytes, size_t size) {
  DDSHeader h;
  if (!DDS_ReadHeader(bytes, size, &h)) return {};
  return std::vector<uint8_t>(bytes + h.dataOffset, bytes + size);
}

bool ASTC_HasMagic(const uint8_t* bytes, size_t size) {
  return bytes && size >= 4 && bytes[0] == 0x13 && bytes[1] == 0xAB && bytes[2] == 0xA1 && bytes[3] == 0x5C;
}

bool ASTC_ReadHeader(const uint8_t* bytes, size_t size, ASTCHeader* out) {
  constexpr size_t kHeaderBytes = 16;
  if (!ASTC_HasMagic(bytes, size) || size < kHeaderBytes) return false;
  ASTCHeader h;
  h.blockX = bytes[4], h.blockY = bytes[5], h.blockZ = bytes[6];
  h.width = int(Read24(bytes + 7));
  h.height = int(Read24(bytes + 10));
  h.depth = int(Read24(bytes + 13));
  if (h.blockZ != 1 || h.depth != 1 || !ASTCBlockSizeValid(h.blockX, h.blockY)) return false;
  if (h.width < 1 || h.height < 1 || h.width > kCompressedMaxSide || h.height > kCompressedMaxSide) return false;
  if (size - kHeaderBytes < BlockBytes(h.width, h.height, h.blockX, h.blockY)) return false;
  *out = h;
  return true;
}

bool Texture_DecodeCompressed(int format, int width, int height, const uint8_t* data, size_t size,
                              std::vector<uint8_t>* rgba) {
  if (!data || !rgba || width < 1 || height < 1 || width > kCompressedMaxSide || height > kCompressedMaxSide)
    return false;
  switch (format) {
    case kTexFormatDXT5: return DecodeBC3(width, height, data, size, rgba);
    // ASTC frames from DDS files carry no block size; only data with the
    // file's own header can be expanded.
    case kTexFormatASTC: return DecodeASTC(width, height, data, size, rgba);
    default: return false;
  }
}
