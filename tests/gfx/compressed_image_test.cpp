// BC7 block expansion: blocks are written here field by field (mode,
// partition, rotation, index selection, end points, p-bits, indices) and the
// texels expected are worked from the format's rules on the fields, never by
// reading the bits back, so a wrong field width, order, table entry or anchor
// shows as texels that differ. Whole DDS files expand only when their blocks
// are of a format decoded here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <utility>
#include <vector>

#include "gfx/compressed_image.h"
#include "support/dds_file.h"

namespace {

using Block = std::array<uint8_t, 16>;
using testdds::DdsFile;
using testdds::FourCC;
using Texel = std::array<uint8_t, 4>;

// Field widths of each mode.
struct Layout {
  int subsets, partitionBits, rotationBits, selectorBits, colourBits, alphaBits;
  int pBits;  // 0 none, 1 one per end point, 2 one per subset
  int indexBits, index2Bits;
};
constexpr Layout kLayouts[8] = {
    {3, 4, 0, 0, 4, 0, 1, 3, 0}, {2, 6, 0, 0, 6, 0, 2, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 2, 0},
};

struct Fields {
  int mode = 0, partition = 0, rotation = 0, selector = 0;
  const char* subsets = "0000000000000000";  // subset of each texel, as the partition table gives it
  std::vector<int> anchors = {0};            // texels whose first-set index is stored a bit short
  uint32_t ends[3][2][4] = {};               // subset, end point, channel (before the p-bit)
  uint32_t pbit[3][2] = {};                  // per end point; both ends of a subset when shared
  uint32_t index[16] = {}, index2[16] = {};
};

// Appends fields from the block's lowest bit up.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; i++, m_at++)
      if (value >> i & 1) m_block[size_t(m_at / 8)] |= uint8_t(1 << (m_at % 8));
  }
  int Used() const { return m_at; }
  const Block& Bytes() const { return m_block; }

 private:
  Block m_block{};
  int m_at = 0;
};

bool IsAnchor(const Fields& f, int t) {
  for (int a : f.anchors)
    if (a == t) return true;
  return false;
}

Block Write(const Fields& f) {
  const Layout& l = kLayouts[f.mode];
  BitWriter w;
  w.Put(1u << f.mode, f.mode + 1);
  w.Put(uint32_t(f.partition), l.partitionBits);
  w.Put(uint32_t(f.rotation), l.rotationBits);
  w.Put(uint32_t(f.selector), l.selectorBits);
  for (int c = 0; c < 4; c++)
    for (int s = 0; s < l.subsets; s++)
      for (int e = 0; e < 2; e++) w.Put(f.ends[s][e][c], c < 3 ? l.colourBits : l.alphaBits);
  for (int s = 0; s < l.subsets; s++) {
    if (l.pBits == 2) w.Put(f.pbit[s][0], 1);
    if (l.pBits == 1) w.Put(f.pbit[s][0], 1), w.Put(f.pbit[s][1], 1);
  }
  for (int t = 0; t < 16; t++) w.Put(f.index[t], l.indexBits - (IsAnchor(f, t) ? 1 : 0));
  if (l.index2Bits)
    for (int t = 0; t < 16; t++) w.Put(f.index2[t], l.index2Bits - (t == 0 ? 1 : 0));
  EXPECT_EQ(w.Used(), 128) << "mode " << f.mode;
  return w.Bytes();
}

// n bits (5..8) to 8 by repeating the top bits in the low ones.
uint8_t Widen(uint32_t v, int n) { return uint8_t(v << (8 - n) | v >> (2 * n - 8)); }
uint8_t Mix(uint8_t e0, uint8_t e1, int w) { return uint8_t(((64 - w) * e0 + w * e1 + 32) >> 6); }
int Weight(int bits, uint32_t index) {
  static const int k2[] = {0, 21, 43, 64}, k3[] = {0, 9, 18, 27, 37, 46, 55, 64},
                   k4[] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
  return bits == 2 ? k2[index] : bits == 3 ? k3[index] : k4[index];
}

std::array<Texel, 16> Expected(const Fields& f) {
  const Layout& l = kLayouts[f.mode];
  std::array<Texel, 16> out;
  for (int t = 0; t < 16; t++) {
    const int s = f.subsets[t] - '0';
    uint8_t end[2][4];
    for (int e = 0; e < 2; e++)
      for (int c = 0; c < 4; c++) {
        const int bits = c < 3 ? l.colourBits : l.alphaBits;
        if (bits == 0) {
          end[e][c] = 255;
        } else if (l.pBits) {
          end[e][c] = Widen(f.ends[s][e][c] << 1 | f.pbit[s][e], bits + 1);
        } else {
          end[e][c] = Widen(f.ends[s][e][c], bits);
        }
      }
    int colourBits = l.indexBits, alphaBits = l.index2Bits ? l.index2Bits : l.indexBits;
    uint32_t colourIndex = f.index[t], alphaIndex = l.index2Bits ? f.index2[t] : f.index[t];
    if (f.selector) std::swap(colourBits, alphaBits), std::swap(colourIndex, alphaIndex);
    for (int c = 0; c < 3; c++) out[size_t(t)][size_t(c)] = Mix(end[0][c], end[1][c], Weight(colourBits, colourIndex));
    out[size_t(t)][3] = Mix(end[0][3], end[1][3], Weight(alphaBits, alphaIndex));
    if (f.rotation) std::swap(out[size_t(t)][size_t(f.rotation - 1)], out[size_t(t)][3]);
  }
  return out;
}

// Fields of a mode filled with arbitrary in-range values (a small generator,
// so every row differs and no value is special).
Fields Arbitrary(int mode, int partition, const char* subsets, std::vector<int> anchors, uint32_t seed) {
  const Layout& l = kLayouts[mode];
  Fields f;
  f.mode = mode;
  f.partition = partition;
  f.subsets = subsets;
  f.anchors = std::move(anchors);
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&x](int bits) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) & ((1u << bits) - 1);
  };
  for (int s = 0; s < l.subsets; s++)
    for (int e = 0; e < 2; e++) {
      for (int c = 0; c < 4; c++) f.ends[s][e][c] = next(c < 3 ? l.colourBits : l.alphaBits);
      f.pbit[s][e] = l.pBits == 2 && e == 1 ? f.pbit[s][0] : next(1);
    }
  for (int t = 0; t < 16; t++) {
    f.index[t] = next(l.indexBits - (IsAnchor(f, t) ? 1 : 0));
    f.index2[t] = l.index2Bits ? next(l.index2Bits - (t == 0 ? 1 : 0)) : 0;
  }
  return f;
}

std::array<Texel, 16> Decode(const Block& b) {
  std::vector<uint8_t> rgba;
  EXPECT_TRUE(Texture_DecodeCompressed(kTexFormatBC7, 4, 4, b.data(), b.size(), &rgba));
  std::array<Texel, 16> out{};
  for (size_t t = 0; t < 16 && rgba.size() == 64; t++)
    for (size_t c = 0; c < 4; c++) out[t][c] = rgba[t * 4 + c];
  return out;
}

std::string Show(const std::array<Texel, 16>& texels) {
  std::string s;
  for (const Texel& t : texels) s += std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) +
                                     "," + std::to_string(t[3]) + " ";
  return s;
}

TEST(Bc7Test, EveryModeDecodesItsFields) {
  struct Row {
    const char* what;
    int mode, partition;
    const char* subsets;
    std::vector<int> anchors;
    int rotation, selector;
  };
  // Partitions chosen so the second and third subsets' anchors are not
  // texel 15, and texels of one row fall in different subsets.
  const Row rows[] = {
      {"mode 0, three subsets, anchors 5 and 15", 0, 13, "0122012201220122", {0, 5, 15}, 0, 0},
      {"mode 0, anchors 3 and 15", 0, 0, "0011001102212222", {0, 3, 15}, 0, 0},
      {"mode 1, shared p-bits, anchor 8", 1, 35, "0011001111001100", {0, 8}, 0, 0},
      {"mode 2, three subsets, anchors 8 and 9", 2, 38, "0120201212010120", {0, 8, 9}, 0, 0},
      {"mode 2, anchors 10 and 8", 2, 37, "0120120120120120", {0, 10, 8}, 0, 0},
      {"mode 3, anchor 2", 3, 17, "0111000100000000", {0, 2}, 0, 0},
      {"mode 4", 4, 0, "0000000000000000", {0}, 0, 0},
      {"mode 4, green in the alpha place, index sets traded", 4, 0, "0000000000000000", {0}, 2, 1},
      {"mode 4, red in the alpha place", 4, 0, "0000000000000000", {0}, 1, 0},
      {"mode 5", 5, 0, "0000000000000000", {0}, 0, 0},
      {"mode 5, blue in the alpha place", 5, 0, "0000000000000000", {0}, 3, 0},
      {"mode 6", 6, 0, "0000000000000000", {0}, 0, 0},
      {"mode 7, alpha in two subsets, anchor 8", 7, 21, "0000100011001110", {0, 8}, 0, 0},
      {"mode 7, anchor 6", 7, 47, "0000011001100000", {0, 6}, 0, 0},
  };
  uint32_t seed = 1;
  for (const Row& r : rows) {
    for (int round = 0; round < 4; round++) {
      Fields f = Arbitrary(r.mode, r.partition, r.subsets, r.anchors, seed++);
      f.rotation = r.rotation;
      f.selector = r.selector;
      const auto expected = Expected(f);
      const auto decoded = Decode(Write(f));
      EXPECT_EQ(decoded, expected) << r.what << " (round " << round << ")\n  got  " << Show(decoded)
                                   << "\n  want " << Show(expected);
    }
  }
}

TEST(Bc7Test, WorkedTexels) {
  // Mode 6, one subset: red end points 0x7F with p-bit 1 (255) and 0 with
  // p-bit 0 (0); index 8 weighs 34/64 towards the second: (30 * 255 + 32) >> 6.
  Fields f;
  f.mode = 6;
  f.ends[0][0][0] = 0x7F;
  f.ends[0][0][3] = 0x7F;
  f.ends[0][1][3] = 0x7F;
  f.pbit[0][0] = 1;
  f.index[1] = 8;
  f.index[15] = 15;
  auto t = Decode(Write(f));
  EXPECT_EQ(t[0], (Texel{255, 1, 1, 255}));  // p-bit 1 in every channel of the first end
  EXPECT_EQ(t[1], (Texel{120, 0, 0, 254}));  // alpha: 255 and 254 mixed
  EXPECT_EQ(t[15], (Texel{0, 0, 0, 254}));

  // Mode 4 (5-bit colour, 6-bit alpha): red 31 -> 255, 16 -> 132; alpha 63 ->
  // 255, 0 -> 0. Rotation 1 puts the red result in alpha and alpha in red;
  // with the index sets traded colour takes the 3-bit set.
  Fields g;
  g.mode = 4;
  g.rotation = 1;
  g.selector = 1;
  g.ends[0][0][0] = 31;
  g.ends[0][1][0] = 16;
  g.ends[0][0][3] = 63;
  g.index[5] = 2;   // 2-bit set, now alpha: 43/64
  g.index2[5] = 7;  // 3-bit set, now colour: the second end
  t = Decode(Write(g));
  EXPECT_EQ(t[5], (Texel{uint8_t((21 * 255 + 32) >> 6), 0, 0, 132}));
  EXPECT_EQ(t[0], (Texel{255, 0, 0, 255}));
}

TEST(Bc7Test, ReservedModeIsTransparentBlack) {
  Block b;
  b.fill(0xFF);
  b[0] = 0;
  for (const Texel& t : Decode(b)) EXPECT_EQ(t, (Texel{0, 0, 0, 0}));
}

TEST(Bc7Test, ImagesCutThroughBlocksKeepTheirTopLeftTexels) {
  // Two mode 6 blocks side by side, each one colour (every index 0); a 5 x 3
  // image takes 4 columns of the first and one of the second, 3 rows of each.
  Fields red, blue;
  red.mode = blue.mode = 6;
  red.ends[0][0][0] = 0x7F, red.ends[0][0][3] = 0x7F, red.pbit[0][0] = 1;
  blue.ends[0][0][2] = 0x7F, blue.ends[0][0][3] = 0x40;
  const Block a = Write(red), b = Write(blue);
  std::vector<uint8_t> data(a.begin(), a.end());
  data.insert(data.end(), b.begin(), b.end());
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(Texture_DecodeCompressed(kTexFormatBC7, 5, 3, data.data(), data.size(), &rgba));
  ASSERT_EQ(rgba.size(), size_t(5 * 3 * 4));
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++) {
      const uint8_t* p = &rgba[size_t(y * 5 + x) * 4];
      const Texel got{p[0], p[1], p[2], p[3]};
      EXPECT_EQ(got, (x < 4 ? Texel{255, 1, 1, 255} : Texel{0, 0, 254, 128})) << x << "," << y;
    }
  // One byte short of the second block: refused, nothing read past the data.
  EXPECT_FALSE(Texture_DecodeCompressed(kTexFormatBC7, 5, 3, data.data(), data.size() - 1, &rgba));
}


TEST(Bc7Test, WholeDdsFilesExpandOnlyWhenTheirBlocksCanBe) {
  Fields f = Arbitrary(3, 17, "0111000100000000", {0, 2}, 99);
  const Block a = Write(f);
  std::vector<uint8_t> blocks(a.begin(), a.end());
  blocks.insert(blocks.end(), a.begin(), a.end());
  const std::vector<uint8_t> file = DdsFile(6, 2, FourCC("DX10"), 98, blocks);
  int w = 0, h = 0;
  std::vector<uint8_t> rgba, want;
  ASSERT_TRUE(DDS_DecodeImage(file.data(), file.size(), &w, &h, &rgba));
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 2);
  ASSERT_TRUE(Texture_DecodeCompressed(kTexFormatBC7, 6, 2, blocks.data(), blocks.size(), &want));
  EXPECT_EQ(rgba, want);
  w = h = 0;
  EXPECT_TRUE(DDS_DecodeImage(file.data(), file.size(), &w, &h, nullptr));  // the size alone
  EXPECT_EQ(w, 6);

  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  };
  const Case refused[] = {
      {"a DX10 format with no decoder here", DdsFile(6, 2, FourCC("DX10"), 28, blocks)},
      {"ASTC blocks without their block size", DdsFile(4, 4, FourCC("\xFF\xFF\xFF\xFF"), -1, blocks)},
      {"one block short", DdsFile(12, 2, FourCC("DX10"), 98, blocks)},
      {"not a DDS file", std::vector<uint8_t>(200, 0)},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(DDS_DecodeImage(c.file.data(), c.file.size(), &w, &h, &rgba)) << c.what;
    EXPECT_FALSE(DDS_DecodeImage(c.file.data(), c.file.size(), &w, &h, nullptr)) << c.what;
  }
}

}  // namespace
