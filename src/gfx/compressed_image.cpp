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

// ---------------------------------------------------------------------------
// BC7: per 4 x 4 block one of eight modes, named by the lowest set bit of the
// first byte. A mode splits the block into 1-3 subsets (by a partition
// table), each with two end points; texels pick a weight between their
// subset's end points by 2-4 bit indices. Every bit pattern decodes to
// something: the block is always 128 bits and every field is read from it.
// ---------------------------------------------------------------------------

struct BC7Mode {
  uint8_t subsets;        // 1, 2 or 3 end-point pairs
  uint8_t partitionBits;  // width of the partition number
  uint8_t rotationBits;   // 2: alpha may trade places with a colour channel
  uint8_t selectorBits;   // 1: the index sets may trade colour and alpha
  uint8_t colourBits;     // per end-point channel, before the p-bit
  uint8_t alphaBits;      // 0: opaque
  uint8_t endpointPBits;  // 1: one p-bit per end point
  uint8_t sharedPBits;    // 1: one p-bit per subset, shared by its two end points
  uint8_t indexBits;      // first index set
  uint8_t index2Bits;     // second index set (0: none)
};

constexpr BC7Mode kBC7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Subset of each texel (row by row) for the 64 two-subset partitions.
constexpr const char* kBC7Partitions2[64] = {
    "0011001100110011", "0001000100010001", "0111011101110111", "0001001100110111", "0000000100010011",
    "0011011101111111", "0001001101111111", "0000000100110111", "0000000000010011", "0011011111111111",
    "0000000101111111", "0000000000010111", "0001011111111111", "0000000011111111", "0000111111111111",
    "0000000000001111", "0000100011101111", "0111000100000000", "0000000010001110", "0111001100010000",
    "0011000100000000", "0000100011001110", "0000000010001100", "0111001100110001", "0011000100010000",
    "0000100010001100", "0110011001100110", "0011011001101100", "0001011111101000", "0000111111110000",
    "0111000110001110", "0011100110011100", "0101010101010101", "0000111100001111", "0101101001011010",
    "0011001111001100", "0011110000111100", "0101010110101010", "0110100101101001", "0101101010100101",
    "0111001111001110", "0001001111001000", "0011001001001100", "0011101111011100", "0110100110010110",
    "0011110011000011", "0110011010011001", "0000011001100000", "0100111001000000", "0010011100100000",
    "0000001001110010", "0000010011100100", "0110110010010011", "0011011011001001", "0110001110011100",
    "0011100111000110", "0110110011001001", "0110001100111001", "0111111010000001", "0001100011100111",
    "0000111100110011", "0011001111110000", "0010001011101110", "0100010001110111",
};

// The same for the 64 three-subset partitions.
constexpr const char* kBC7Partitions3[64] = {
    "0011001102212222", "0001001122112221", "0000200122112211", "0222002200110111", "0000000011221122",
    "0011001100220022", "0022002211111111", "0011001122112211", "0000000011112222", "0000111111112222",
    "0000111122222222", "0012001200120012", "0112011201120112", "0122012201220122", "0011011211221222",
    "0011200122002220", "0001001101121122", "0111001120012200", "0000112211221122", "0022002200221111",
    "0111011102220222", "0001000122212221", "0000001101220122", "0000110022102210", "0122012200110000",
    "0012001211222222", "0110122112210110", "0000011012211221", "0022110211020022", "0110011020022222",
    "0011012201220011", "0000200022112221", "0000000211221222", "0222002200120011", "0011001200220222",
    "0120012001200120", "0000111122220000", "0120120120120120", "0120201212010120", "0011220011220011",
    "0011112222000011", "0101010122222222", "0000000021212121", "0022112200221122", "0022001100220011",
    "0220122102201221", "0101222222220101", "0000212121212121", "0101010101012222", "0222011102220111",
    "0002111200021112", "0000211221122112", "0222011101110222", "0002111211120002", "0110011001102222",
    "0000000021122112", "0110011022222222", "0022001100110022", "0022112211220022", "0000000000002112",
    "0002000100020001", "0222122202221222", "0101222222222222", "0111201122012220",
};

// Texel whose index is stored one bit short (its high bit is 0) in the second
// subset of two, and in the second and third subsets of three; the first
// subset's is always texel 0.
constexpr uint8_t kBC7Anchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};
constexpr uint8_t kBC7Anchor3Second[64] = {
    3,  3, 15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3, 3, 3,  8,  15, 3,  3,
    6,  10, 5, 8,  8,  6,  8,  5,  15, 15, 8,  15, 3,  5,  6,  10, 8, 15, 15, 3,  15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
constexpr uint8_t kBC7Anchor3Third[64] = {
    15, 8,  8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Every anchor must lie in the subset it anchors: a slip in the tables above
// would shift every later index of the block.
constexpr bool BC7AnchorsLieInTheirSubsets() {
  for (int p = 0; p < 64; p++) {
    if (kBC7Partitions2[p][0] != '0' || kBC7Partitions2[p][kBC7Anchor2[p]] != '1') return false;
    if (kBC7Partitions3[p][0] != '0' || kBC7Partitions3[p][kBC7Anchor3Second[p]] != '1' ||
        kBC7Partitions3[p][kBC7Anchor3Third[p]] != '2')
      return false;
  }
  return true;
}
static_assert(BC7AnchorsLieInTheirSubsets());

// Interpolation weights out of 64 for 2-, 3- and 4-bit indices.
constexpr uint8_t kBC7Weights2[4] = {0, 21, 43, 64};
constexpr uint8_t kBC7Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kBC7Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* BC7Weights(int bits) { return bits == 2 ? kBC7Weights2 : bits == 3 ? kBC7Weights3 : kBC7Weights4; }

// Reads a 128-bit block from its lowest bit up. The field widths of every
// mode add up to exactly 128, so no read runs past the block.
class BC7Bits {
 public:
  explicit BC7Bits(const uint8_t* block) {
    for (int i = 15; i >= 0; i--) m_bits = m_bits << 8 | block[i];
  }
  uint32_t Take(int n) {
    if (n == 0) return 0;
    const uint32_t v = uint32_t(m_bits >> m_at) & ((1u << n) - 1);
    m_at += n;
    return v;
  }

 private:
  unsigned __int128 m_bits = 0;
  int m_at = 0;
};

// An end-point channel of n bits (5..8) widened to 8 by repeating its top bits.
uint8_t BC7Expand(uint32_t v, int n) {
  v <<= 8 - n;
  return uint8_t(v | v >> n);
}

uint8_t BC7Interpolate(uint8_t e0, uint8_t e1, int weight) {
  return uint8_t(((64 - weight) * e0 + weight * e1 + 32) >> 6);
}

void DecodeBC7Block(const uint8_t* block, uint8_t texels[16][4]) {
  if (block[0] == 0) {  // no mode bit set: the reserved mode
    std::memset(texels, 0, 16 * 4);
    return;
  }
  const int mode = __builtin_ctz(block[0]);
  const BC7Mode& m = kBC7Modes[mode];
  BC7Bits bits(block);
  bits.Take(mode + 1);
  const int partition = int(bits.Take(m.partitionBits));
  const int rotation = int(bits.Take(m.rotationBits));
  const bool swapIndexSets = bits.Take(m.selectorBits) != 0;

  uint32_t ends[3][2][4] = {};  // subset, end point, channel
  for (int c = 0; c < 3; c++)
    for (int s = 0; s < m.subsets; s++)
      for (int e = 0; e < 2; e++) ends[s][e][c] = bits.Take(m.colourBits);
  if (m.alphaBits)
    for (int s = 0; s < m.subsets; s++)
      for (int e = 0; e < 2; e++) ends[s][e][3] = bits.Take(m.alphaBits);
  const bool hasPBits = m.endpointPBits || m.sharedPBits;
  if (hasPBits) {
    for (int s = 0; s < m.subsets; s++) {
      const uint32_t shared = m.sharedPBits ? bits.Take(1) : 0;
      for (int e = 0; e < 2; e++) {
        const uint32_t p = m.sharedPBits ? shared : bits.Take(1);
        for (int c = 0; c < 4; c++) ends[s][e][c] = ends[s][e][c] << 1 | p;
      }
    }
  }
  uint8_t endpoints[3][2][4];
  const int colourWidth = m.colourBits + (hasPBits ? 1 : 0), alphaWidth = m.alphaBits + (hasPBits ? 1 : 0);
  for (int s = 0; s < m.subsets; s++)
    for (int e = 0; e < 2; e++) {
      for (int c = 0; c < 3; c++) endpoints[s][e][c] = BC7Expand(ends[s][e][c], colourWidth);
      endpoints[s][e][3] = m.alphaBits ? BC7Expand(ends[s][e][3], alphaWidth) : 255;
    }

  uint8_t subsetOf[16];
  for (int t = 0; t < 16; t++)
    subsetOf[t] = m.subsets == 1   ? 0
                  : m.subsets == 2 ? uint8_t(kBC7Partitions2[partition][t] - '0')
                                   : uint8_t(kBC7Partitions3[partition][t] - '0');
  const int anchors[3] = {0, m.subsets == 2 ? kBC7Anchor2[partition] : kBC7Anchor3Second[partition],
                          kBC7Anchor3Third[partition]};
  uint8_t index[16], index2[16] = {};
  for (int t = 0; t < 16; t++) index[t] = uint8_t(bits.Take(m.indexBits - (t == anchors[subsetOf[t]] ? 1 : 0)));
  if (m.index2Bits)
    for (int t = 0; t < 16; t++) index2[t] = uint8_t(bits.Take(m.index2Bits - (t == 0 ? 1 : 0)));

  // With two index sets the first weighs colour and the second alpha, unless
  // the selector bit trades them.
  const uint8_t* colourIndex = index;
  const uint8_t* alphaIndex = m.index2Bits ? index2 : index;
  int colourIndexBits = m.indexBits, alphaIndexBits = m.index2Bits ? m.index2Bits : m.indexBits;
  if (swapIndexSets) {
    std::swap(colourIndex, alphaIndex);
    std::swap(colourIndexBits, alphaIndexBits);
  }
  const uint8_t* colourWeights = BC7Weights(colourIndexBits);
  const uint8_t* alphaWeights = BC7Weights(alphaIndexBits);
  for (int t = 0; t < 16; t++) {
    const uint8_t(*ep)[4] = endpoints[subsetOf[t]];
    for (int c = 0; c < 3; c++) texels[t][c] = BC7Interpolate(ep[0][c], ep[1][c], colourWeights[colourIndex[t]]);
    texels[t][3] = BC7Interpolate(ep[0][3], ep[1][3], alphaWeights[alphaIndex[t]]);
    // Rotation 1..3 stored red, green or blue in the alpha place.
    if (rotation) std::swap(texels[t][rotation - 1], texels[t][3]);
  }
}

// ---------------------------------------------------------------------------
// Whole images of 4 x 4 blocks of 16 bytes, row by row; the blocks of the
// last row and column may reach past the image.
// ---------------------------------------------------------------------------

using BlockDecoder = void (*)(const uint8_t* block, uint8_t texels[16][4]);

bool DecodeBlocks(int width, int height, const uint8_t* data, size_t size, BlockDecoder decodeBlock,
                  std::vector<uint8_t>* rgba) {
  if (size < BlockBytes(width, height, 4, 4)) return false;
  rgba->assign(size_t(width) * size_t(height) * 4, 0);
  const int bw = (width + 3) / 4, bh = (height + 3) / 4;
  uint8_t texels[16][4];
  for (int by = 0; by < bh; by++)
    for (int bx = 0; bx < bw; bx++) {
      decodeBlock(data + (size_t(by) * size_t(bw) + size_t(bx)) * kBlockBytes, texels);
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

bool DDS_DecodeImage(const uint8_t* bytes, size_t size, int* width, int* height, std::vector<uint8_t>* rgba) {
  DDSHeader h;
  if (!DDS_ReadHeader(bytes, size, &h) || (h.format != kTexFormatDXT5 && h.format != kTexFormatBC7)) return false;
  if (rgba && !Texture_DecodeCompressed(h.format, h.width, h.height, bytes + h.dataOffset, size - h.dataOffset, rgba))
    return false;
  if (width) *width = h.width;
  if (height) *height = h.height;
  return true;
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
    case kTexFormatDXT5: return DecodeBlocks(width, height, data, size, DecodeBC3Block, rgba);
    case kTexFormatBC7: return DecodeBlocks(width, height, data, size, DecodeBC7Block, rgba);
    // ASTC frames from DDS files carry no block size; only data with the
    // file's own header can be expanded.
    case kTexFormatASTC: return DecodeASTC(width, height, data, size, rgba);
    default: return false;
  }
}
