/*
 * Exercises a bounds-checked reader over a small in-memory image. Reads advance a position inside
 * a window, while texts and sub-readers are located by offset in the whole image, which may be
 * larger than the window. A refused access yields zero, null or false and clears Ok(), and that
 * state persists, so a caller may read several values and check once.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Image() {
  // u32 7, u32 12 (offset of "ab"), then "ab\0", then a text with no terminator.
  return {7, 0, 0, 0, 12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 0, 'x', 'y'};
}

TEST(ByteReader, ReadsInsideTheWindowAndFailsStickilyOutside) {
  auto image = Image();
  ByteReader r(image.data(), 8);
  EXPECT_EQ(r.U32(), 7u);
  EXPECT_EQ(r.U32(), 12u);
  EXPECT_TRUE(r.Ok());
  // The byte after the window is 0xFF, so a zero here proves that it was not read.
  EXPECT_EQ(r.U8(), 0u);  // past the window
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Pos(), 8u);
  EXPECT_EQ(r.U32(), 0u);  // sticky: reads as zero afterwards
}

TEST(ByteReader, PartialWordAtTheEndIsRefusedWithoutMoving) {
  auto image = Image();
  ByteReader r(image.data(), 6);
  r.U32();
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Pos(), 4u);
}

TEST(ByteReader, CountsMustFitTheBytesLeft) {
  std::vector<uint8_t> body = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ByteReader ok(body.data(), body.size());
  // 12 bytes follow the count: 3 elements of 4 bytes just fit, while 3 of 5 would need 15.
  EXPECT_EQ(ok.Count(4), 3u);
  EXPECT_TRUE(ok.Ok());
  ByteReader tooMany(body.data(), body.size());
  EXPECT_EQ(tooMany.Count(5), 0u);
  EXPECT_FALSE(tooMany.Ok());
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF};
  ByteReader h(huge.data(), huge.size());
  EXPECT_EQ(h.Count(1), 0u);
  EXPECT_FALSE(h.Ok());
}

TEST(ByteReader, TextsNeedTheirTerminatorInsideTheImage) {
  auto image = Image();
  // The window holds only the offset 12; the text it points to lies outside the window but inside
  // the image.
  ByteReader r(image.data() + 4, 4, image.data(), image.size());
  EXPECT_STREQ(r.Text(), "ab");
  EXPECT_TRUE(r.Ok());
  // Offset 0 means no text: null comes back without marking the reader as failed.
  EXPECT_EQ(r.TextAt(0), nullptr);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.TextAt(15), nullptr);  // "xy" runs to the end without a NUL
  EXPECT_FALSE(r.Ok());
  ByteReader far(image.data(), 4, image.data(), image.size());
  EXPECT_EQ(far.TextAt(1000), nullptr);
  EXPECT_FALSE(far.Ok());
}

TEST(ByteReader, SubReadersStayInsideTheImage) {
  auto image = Image();
  ByteReader r(image.data(), image.size());
  ByteReader sub = r.At(12, 3);
  EXPECT_TRUE(sub.Ok());
  EXPECT_EQ(sub.U8(), 'a');
  // 16 + 2 passes the image's 17 bytes, and the failure marks the parent as well as the
  // sub-reader.
  ByteReader bad = r.At(16, 2);
  EXPECT_FALSE(bad.Ok());
  EXPECT_FALSE(r.Ok());
  ByteReader wrap(image.data(), image.size());
  // The sum of offset and length wraps to 1 here, so a plain check of that sum against the size
  // would accept it.
  wrap.At(UINT64_MAX, 2);
  EXPECT_FALSE(wrap.Ok());
}

TEST(ByteReader, SeekAndSkipStayInsideTheWindow) {
  auto image = Image();
  ByteReader r(image.data(), 8);
  // The end itself is a valid position; only moving beyond it fails.
  EXPECT_TRUE(r.Seek(8));
  EXPECT_FALSE(r.Skip(1));
  EXPECT_FALSE(r.Ok());
  ByteReader s(image.data(), 8);
  EXPECT_FALSE(s.Skip(UINT64_MAX));
  EXPECT_EQ(s.Pos(), 0u);
}

}  // namespace
