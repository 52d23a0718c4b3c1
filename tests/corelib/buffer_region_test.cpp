// Peeks and pokes, raw and byte transfers, region copies, fills and fast
// buffers, and a ring buffer checked against a model ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "corelib/buffer.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

std::vector<uint8_t> Bytes(const IBuffer& b) { return std::vector<uint8_t>(b.m_data, b.m_data + b.m_size); }

TEST(BufferRegion, PeekAndPokeNeverMoveTheCursorAndRefuseOutsidePositions) {
  IBuffer fixed(8, buffer_fixed, 4);
  fixed.m_cursor = 3;
  RValue v = Num(0x1234);
  fixed.Poke(6, buffer_u16, &v);  // fits exactly: no alignment applies
  fixed.Poke(7, buffer_u16, &v);  // would pass the end
  fixed.Poke(-1, buffer_u8, &v);  // before the start
  EXPECT_EQ(Bytes(fixed), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x34, 0x12}));
  EXPECT_EQ(fixed.m_cursor, 3u);
  EXPECT_EQ(fixed.m_usedSize, 8u);

  RValue out = Num(99);
  fixed.Peek(7, buffer_u16, &out);
  EXPECT_EQ(out.real, 99.0);  // refused: left as the caller set it
  fixed.Peek(INT64_MIN, buffer_u8, &out);
  EXPECT_EQ(out.real, 99.0);
  fixed.Peek(6, buffer_u16, &out);
  EXPECT_EQ(out.kind, kValueInt32);
  EXPECT_EQ(out.i32, 0x1234);

  IBuffer grow(2, buffer_grow, 1);
  grow.Poke(1, buffer_u32, &v);  // a grow buffer never grows through a poke
  EXPECT_EQ(grow.m_size, 2u);

  IBuffer ring(6, buffer_wrap, 1);
  RValue big = Num(0x04030201);
  ring.Poke(10, buffer_u32, &big);  // 10 mod 6 = 4: bytes 4, 5, 0, 1
  EXPECT_EQ(Bytes(ring), (std::vector<uint8_t>{3, 4, 0, 0, 1, 2}));
  EXPECT_EQ(ring.m_usedSize, 6u);
  ring.Peek(4, buffer_u32, &out);
  EXPECT_EQ(out.kind, kValueInt64);
  EXPECT_EQ(out.i64, 0x04030201);
}

TEST(BufferRegion, WriteBytesGrowsByDoublingOrRefuses) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  IBuffer grow(4, buffer_grow, 1);
  grow.m_cursor = 2;
  EXPECT_EQ(grow.WriteBytes(buffer_u8, data, 3), 0);
  EXPECT_EQ(grow.m_size, 8u);  // max(2 x 4, 5)
  EXPECT_EQ(grow.WriteBytes(buffer_u8, data, 5), 0);
  EXPECT_EQ(grow.m_size, 16u);  // max(2 x 8, 10)
  EXPECT_EQ(grow.m_cursor, 10u);
  EXPECT_EQ(grow.m_usedSize, 10u);

  IBuffer ring(4, buffer_wrap, 1);
  EXPECT_EQ(ring.WriteBytes(buffer_u8, data, 5), -2);  // no wrap for byte writes
  EXPECT_EQ(ring.WriteBytes(buffer_s8, data, 1), -4);
  EXPECT_EQ(ring.m_cursor, 0u);
}

TEST(BufferRegion, RawTransfersCutFixedBuffersAndWrapRings) {
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  IBuffer fixed(4, buffer_fixed, 8);
  fixed.m_cursor = 1;
  EXPECT_EQ(fixed.WriteRaw(data, 2, 3), 3);  // partial: 3 of 6 bytes fit
  EXPECT_EQ(Bytes(fixed), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(fixed.WriteRaw(data, 1, 1), 0);
  EXPECT_EQ(fixed.WriteRaw(data, 1, -1), 0);

  IBuffer grow(0, buffer_grow, 1);
  EXPECT_EQ(grow.WriteRaw(data, 3, 2), 6);
  EXPECT_EQ(grow.m_size, 6u);  // exactly what is needed

  IBuffer ring(4, buffer_wrap, 1);
  ring.m_cursor = 3;
  EXPECT_EQ(ring.WriteRaw(data, 1, 6), 6);
  EXPECT_EQ(Bytes(ring), (std::vector<uint8_t>{6, 3, 4, 5}));
  EXPECT_EQ(ring.m_cursor, 1u);
  uint8_t back[6] = {};
  EXPECT_EQ(ring.ReadRaw(back, 1, 6), 6);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 6), (std::vector<uint8_t>{3, 4, 5, 6, 3, 4}));

  fixed.m_cursor = 2;
  EXPECT_EQ(fixed.ReadRaw(back, 1, 6), 2);
  EXPECT_EQ(fixed.ReadRaw(back, 1, 1), 0);
  IBuffer emptyRing(0, buffer_wrap, 1);
  EXPECT_EQ(emptyRing.ReadRaw(back, 1, 6), 0);
  EXPECT_EQ(emptyRing.WriteRaw(data, 1, 6), 0);
}

TEST(BufferRegion, CopyFromMemoryRules) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    int32_t kind;
    uint32_t size;
    int64_t srcOffset, count, dstOffset;
    bool grow, dstWrap, srcWrap;
    int64_t result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {buffer_fixed, 4, 0, -1, 0, false, false, false, 4, {1, 2, 3, 4}},
      {buffer_fixed, 4, 4, 10, 1, false, false, false, 3, {0, 5, 6, 0}},
      {buffer_fixed, 4, -3, 2, -2, false, false, false, 2, {1, 2, 0, 0}},
      {buffer_fixed, 4, 0, 2, 4, false, false, false, -1, {0, 0, 0, 0}},
      {buffer_fixed, 4, 6, 2, 0, false, false, false, -1, {0, 0, 0, 0}},
      {buffer_grow, 2, 1, -1, 1, true, false, false, 6, {0, 2, 3, 4, 5, 6}},
      {buffer_wrap, 4, 0, 3, 3, false, true, false, 2, {2, 3, 0, 1}},
      {buffer_wrap, 4, 4, 4, -1, false, true, true, 3, {6, 1, 2, 5}},
  };
  for (const Case& c : cases) {
    IBuffer b(c.size, c.kind, 1);
    EXPECT_EQ(b.CopyFromMemory(src, 6, c.srcOffset, c.count, c.dstOffset, c.grow, c.dstWrap, c.srcWrap), c.result)
        << c.srcOffset << " " << c.dstOffset;
    EXPECT_EQ(Bytes(b), c.bytes) << c.srcOffset << " " << c.dstOffset;
    EXPECT_EQ(b.m_cursor, 0u);
  }
  uint8_t plain[3] = {};
  EXPECT_EQ(CopyMemoryRegion(plain, 3, src, 6, 2, 5, -7, false, false), 3);
  EXPECT_EQ(std::vector<uint8_t>(plain, plain + 3), (std::vector<uint8_t>{3, 4, 5}));
}

TEST(BufferRegion, CopyToIsGatedByTheUsedSizeButBoundedByTheSize) {
  IBuffer src(8, buffer_fixed, 1);
  for (int i = 0; i < 8; ++i) src.m_data[i] = static_cast<uint8_t>(i + 1);
  IBuffer dst(8, buffer_fixed, 1);
  src.CopyTo(0, 4, &dst, 0, true);  // nothing used yet
  EXPECT_EQ(dst.m_data[0], 0);
  src.m_usedSize = 2;
  src.CopyTo(0, 6, &dst, 0, true);  // used size only gates: all 6 bytes go
  EXPECT_EQ(Bytes(dst), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(dst.m_usedSize, 6u);
}

TEST(BufferRegion, FillPlacesValuesAtAlignedPositionsAndZeroesGaps) {
  IBuffer b(8, buffer_fixed, 4);
  std::fill(b.m_data, b.m_data + 8, 0xEE);
  RValue v = Num(0x0201);
  b.Fill(0, 7, buffer_u16, &v, -1, true);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 2, 0, 0, 1, 2, 0xEE, 0xEE}));
  EXPECT_EQ(b.m_cursor, 0u);

  IBuffer odd(8, buffer_fixed, 4);
  odd.Fill(1, 1, buffer_u8, &v, -1, true);  // shorter than gap + value: untouched
  odd.Fill(1, 7, buffer_u8, &v, 3, false);   // a stride places values from the offset
  EXPECT_EQ(Bytes(odd), (std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 1}));
  odd.Fill(8, 1, buffer_u8, &v, -1, true);   // offset past the end
  odd.Fill(0, 1, 99, &v, -1, true);          // bad type

  IBuffer ring(4, buffer_wrap, 1);
  RValue s = Num(-1);
  ring.Fill(-1, 2, buffer_u16, &s, -1, true);  // u16 takes the signed getter: 0xFFFF, across the end
  EXPECT_EQ(Bytes(ring), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));
  RValue empty = Str("");
  ring.Fill(0, 4, buffer_text, &empty, -1, true);  // an empty text covers nothing
  RValue_Free(&empty);
}

TEST(BufferRegion, FastBuffersTakeOnlyBytesAndReadNumbers) {
  Buffer_Fast b(2, buffer_fast, 1);
  RValue v = Num(300);
  EXPECT_EQ(b.Write(buffer_s16, &v), -4);
  EXPECT_EQ(b.Write(buffer_u8, &v), 0);
  EXPECT_EQ(b.m_usedSize, 1u);
  b.Seek(0, 0);
  RValue out{};
  EXPECT_EQ(b.Read(buffer_u8, &out), 0);
  EXPECT_EQ(out.kind, kValueNumber);
  EXPECT_EQ(out.real, 44.0);  // 300 & 0xFF
  EXPECT_EQ(b.Read(buffer_s16, &out), -4);
  EXPECT_EQ(out.real, 0.0);
  b.m_cursor = 2;
  EXPECT_EQ(b.Read(buffer_u8, &out), -2);
  EXPECT_EQ(b.Write(buffer_u8, &v), -2);
  b.Poke(1, buffer_u8, &v);
  b.Peek(1, buffer_u8, &out);
  EXPECT_EQ(out.real, 44.0);
  b.Peek(2, buffer_u8, &out);
  EXPECT_EQ(out.real, 0.0);
}

// A ring repeats what a huge count writes: the call ends at once and leaves
// what a count one period longer than the ring leaves.
TEST(BufferRegion, HugeCountsOnRingsFinishWithTheSameBytes) {
  RValue v = Num(0x0201);
  for (int64_t huge : {INT64_MAX, INT64_MAX - 5, int64_t{1} << 40}) {
    IBuffer a(6, buffer_wrap, 4);
    IBuffer b(6, buffer_wrap, 4);
    a.Fill(3, huge, buffer_u16, &v, -1, true);
    // The same count less a whole number of periods (lcm(6, 4) = 12).
    const int64_t small = 3 * 12 + huge % 12;
    b.Fill(3, small, buffer_u16, &v, -1, true);
    EXPECT_EQ(Bytes(a), Bytes(b)) << huge;
    EXPECT_EQ(a.m_usedSize, b.m_usedSize);

    IBuffer c(5, buffer_wrap, 1);
    IBuffer d(5, buffer_wrap, 1);
    const uint8_t src[3] = {1, 2, 3};
    EXPECT_EQ(c.CopyFromMemory(src, 3, 1, huge, 2, false, true, true),
              d.CopyFromMemory(src, 3, 1, 2 * 15 + huge % 15, 2, false, true, true));
    EXPECT_EQ(Bytes(c), Bytes(d));
  }
  IBuffer fixed(4, buffer_fixed, 1);
  RValue out = Num(5);
  fixed.Peek(INT64_MAX, buffer_u32, &out);  // no overflow: refused
  EXPECT_EQ(out.real, 5.0);
}

// Typed writes and reads of random sizes on a ring (alignment 1) against a plain
// model ring: the bytes, the cursor and the used size must agree after each step.
TEST(BufferRegion, RingMatchesAModelRing) {
  const int types[] = {buffer_u8, buffer_u16, buffer_u32, buffer_f64, buffer_u64};
  std::mt19937 rng(1234);
  for (uint32_t size : {1u, 3u, 7u, 16u}) {
    IBuffer ring(size, buffer_wrap, 1);
    std::vector<uint8_t> model(size, 0);
    uint32_t cursor = 0;
    uint32_t used = 0;
    for (int step = 0; step < 400; ++step) {
      const int type = types[rng() % 5];
      const int n = Buffer_TypeSize(type);
      if (rng() % 3 != 0) {
        uint8_t bytes[8];
        for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(rng());
        uint64_t raw = 0;
        for (int i = n - 1; i >= 0; --i) raw = (raw << 8) | bytes[i];
        RValue v = type == buffer_f64 ? Num(0.0) : I64(static_cast<int64_t>(raw));
        if (type == buffer_f64) std::memcpy(&v.real, bytes, 8);
        ASSERT_EQ(ring.Write(type, &v), 0);
        for (int i = 0; i < n; ++i) model[(cursor + i) % size] = bytes[i];
        used = (cursor + n > size) ? size : std::max(used, cursor + n);
      } else {
        RValue out{};
        ASSERT_EQ(ring.Read(type, &out), 0);
      }
      cursor = (cursor + n) % size;
      ASSERT_EQ(Bytes(ring), model) << "size " << size << " step " << step;
      ASSERT_EQ(ring.m_cursor, cursor);
      ASSERT_EQ(ring.m_usedSize, used);
    }
  }
}

// Strided copies with random shapes against a byte-by-byte model: the cuts
// that keep huge counts cheap must leave exactly the bytes and used size that
// every item written in turn leaves.
TEST(BufferRegion, StrideCopyMatchesAModel) {
  std::mt19937 rng(99);
  const int kinds[] = {buffer_wrap, buffer_fixed};
  for (int round = 0; round < 3000; ++round) {
    const int64_t ssize = 1 + rng() % 7, dsize = 1 + rng() % 7;
    const int skind = kinds[rng() % 2], dkind = kinds[rng() % 2];
    IBuffer source(static_cast<int>(ssize), skind, 1);
    IBuffer target(static_cast<int>(dsize), dkind, 1);
    for (int64_t i = 0; i < ssize; ++i) source.m_data[i] = static_cast<uint8_t>(i + 1);
    const int64_t so = rng() % (ssize + 2), doff = rng() % (dsize + 2);
    const int64_t size = 1 + rng() % 12, count = 1 + rng() % 60;
    const int64_t ss = static_cast<int64_t>(rng() % 9) - 4, ds = static_cast<int64_t>(rng() % 9) - 4;
    std::vector<uint8_t> model(static_cast<size_t>(dsize), 0);
    int64_t used = 0;
    [&] {
      for (int64_t k = 0; k < count; ++k) {
        for (int64_t j = 0; j < size; ++j) {
          int64_t sp = so + ss * k + j, dp = doff + ds * k + j;
          if (skind == buffer_wrap) sp = ((sp % ssize) + ssize) % ssize;
          if (dkind == buffer_wrap) dp = ((dp % dsize) + dsize) % dsize;
          if (sp < 0 || sp >= ssize || dp < 0 || dp >= dsize) return;
          model[static_cast<size_t>(dp)] = source.m_data[sp];
          used = std::max(used, dp + 1);
        }
      }
    }();
    source.CopyStrideTo(so, size, ss, count, &target, doff, ds);
    ASSERT_EQ(Bytes(target), model) << "round " << round;
    ASSERT_EQ(target.m_usedSize, static_cast<uint32_t>(used)) << "round " << round;
  }
}

}  // namespace
