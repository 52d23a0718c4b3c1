/*
 * Exercises single IBuffer objects directly, without the buffer table or the script built-ins.
 * Most tests run a list of cases: they build a buffer, set its cursor or phase by hand, call
 * Write, Read, Seek or Resize, and compare the result code, the state fields and the stored bytes.
 * A result of 0 means success, -1 an unknown type or a failed read, and -2 a write that found no
 * room. Expected bytes are listed in little-endian order. The last test covers the half-float
 * conversions, which need no buffer.
 */
#include "corelib/buffer.h"

#include "core/memory_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

RValue Num(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// Keeps the value as an int64 instead of a double, so a case can test the integer conversion path.
RValue Int64(int64_t i) {
  RValue v{};
  RValue_FromInt64(&v, i);
  return v;
}

// Copies the bytes from `from` up to but not including `to`. Nothing is checked here, so callers
// must stay within m_size.
std::vector<uint8_t> Bytes(const IBuffer& b, uint32_t from, uint32_t to) {
  return std::vector<uint8_t>(b.m_data + from, b.m_data + to);
}

// Alignments are rounded up to a power of two between 1 and 1024: 3 becomes 4, 100 becomes 128,
// and 5000 is cut to 1024.
TEST(Buffer, ConstructionRoundsTheAlignmentAndAlignsTheData) {
  struct Case {
    uint32_t asked, got;
  } cases[] = {{0, 1}, {1, 1}, {3, 4}, {16, 16}, {100, 128}, {5000, 1024}};
  for (const Case& c : cases) {
    IBuffer b(10, buffer_fixed, c.asked);
    EXPECT_EQ(b.m_alignment, c.got) << c.asked;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.m_data) % c.got, 0u);
    EXPECT_EQ(b.m_size, 10u);
    // One alignment's worth of extra bytes leaves room to move the start of the data up to an
    // aligned address, wherever the block begins.
    EXPECT_EQ(b.m_allocated, 10u + c.got);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(b.m_data[i], 0);
  }
  IBuffer empty(0, buffer_grow, 1);
  empty.InitEmpty();
  EXPECT_EQ(empty.m_kind, buffer_grow);
  EXPECT_EQ(empty.m_size, 0u);
  EXPECT_EQ(empty.m_data, nullptr);
}

// The position in the list is the type number. Texts and unknown numbers both give 0, so a size of
// 0 alone does not say which of the two was asked for.
TEST(Buffer, TypeSizesAreZeroForTextsAndUnknownTypes) {
  const int expected[] = {0, 1, 1, 2, 2, 4, 4, 2, 4, 8, 1, 0, 8, 0, 0};
  for (int type = 0; type <= 14; ++type) EXPECT_EQ(Buffer_TypeSize(type), expected[type]) << type;
  EXPECT_EQ(Buffer_TypeSize(-1), 0);
}

// The end-of-storage disciplines and the alignment rule, one write sequence each.
TEST(Buffer, KindsAtTheEndOfTheStorage) {
  struct Write {
    int type;
    double value;
    int result;
  };
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t size, alignment, cursor;
    std::vector<Write> writes;
    // The phase carries the alignment over a ring's end. With size 6 and alignment 4, a u32
    // written at 4 ends at cursor 2 with phase 6 mod 4 = 2; together they make 4, which is
    // aligned, so the next value goes to position 2 without padding.
    uint32_t sizeAfter, cursorAfter, phaseAfter, usedAfter;
    uint32_t from;                  // bytes [from, from + bytes.size()) must equal:
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"grow from 1 byte at 0", buffer_grow, 1, 1, 0, {{buffer_u32, 0x04030201, 0}}, 4, 4, 0, 4, 0, {1, 2, 3, 4}},
      {"grow from 1 byte at 3", buffer_grow, 1, 1, 3, {{buffer_u32, 0x04030201, 0}}, 8, 7, 0, 7, 3, {1, 2, 3, 4}},
      {"grow from empty", buffer_grow, 0, 1, 0, {{buffer_u8, 9, 0}}, 4, 1, 0, 1, 0, {9}},
      {"grow past a far seek", buffer_grow, 10, 1, 100, {{buffer_u8, 5, 0}}, 160, 101, 0, 101, 99, {0, 5}},
      {"fixed aligns then refuses", buffer_fixed, 6, 4, 1,
       {{buffer_u16, 0x0201, 0}, {buffer_u8, 1, -2}}, 6, 8, 0, 6, 0, {0, 0, 0, 0, 1, 2}},
      {"fixed refuses a value that does not fit", buffer_fixed, 6, 1, 3,
       {{buffer_u32, 1, -2}, {buffer_u16, 0x0807, 0}}, 6, 5, 0, 5, 3, {7, 8, 0}},
      {"vbuffer behaves as fixed", buffer_vbuffer, 2, 1, 0, {{buffer_u16, 1, 0}, {buffer_u8, 1, -2}}, 2, 2, 0, 2, 0,
       {1, 0}},
      {"wrap splits across the end", buffer_wrap, 6, 4, 4,
       {{buffer_u32, 0x04030201, 0}, {buffer_u16, 0x0605, 0}}, 6, 4, 2, 6, 0, {3, 4, 5, 6, 1, 2}},
      {"wrap that ends exactly at the end", buffer_wrap, 4, 1, 2, {{buffer_u16, 0x0201, 0}}, 4, 0, 0, 4, 2, {1, 2}},
      {"bad type", buffer_grow, 4, 1, 0, {{0, 1, -1}, {14, 1, -1}}, 4, 0, 0, 0, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBuffer b(c.size, c.kind, c.alignment);
    // Set directly, so a case can start at a position without depending on Seek.
    b.m_cursor = c.cursor;
    for (const Write& w : c.writes) {
      RValue v = Num(w.value);
      EXPECT_EQ(b.Write(w.type, &v), w.result) << w.type;
    }
    EXPECT_EQ(b.m_size, c.sizeAfter);
    EXPECT_EQ(b.m_cursor, c.cursorAfter);
    EXPECT_EQ(b.m_wrapPhase, c.phaseAfter);
    EXPECT_EQ(b.m_usedSize, c.usedAfter);
    // Must hold before the next line, because Bytes would otherwise read outside the storage.
    ASSERT_LE(c.from + c.bytes.size(), b.m_size);
    EXPECT_EQ(Bytes(b, c.from, c.from + static_cast<uint32_t>(c.bytes.size())), c.bytes);
  }
}

// Integers keep their low bytes, so 257 stored as u8 is 1. A bool is true from somewhere between
// 0.4 and 0.6, NaN becomes 0, and infinity stored as u64 becomes the largest int64.
TEST(Buffer, WrittenValuesConvertLikeTheArgumentGetters) {
  struct Case {
    int type;
    RValue value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {buffer_u8, Num(257), {1}},
      {buffer_s8, Num(-1), {0xFF}},
      {buffer_s16, Num(-2), {0xFE, 0xFF}},
      {buffer_f64, Num(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {buffer_u16, Num(-1), {0xFF, 0xFF}},
      {buffer_s32, Num(3000000000.0), {0x00, 0x5E, 0xD0, 0xB2}},  // low 32 bits
      {buffer_s32, Num(1e30), {0, 0, 0, 0}},                       // out of range: lowest int64, low word 0
      {buffer_u32, Num(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
      {buffer_u32, Num(-3e9), {0, 0, 0, 0x80}},                    // negative out of range: lowest int32
      {buffer_s32, Int64(0x100000002), {2, 0, 0, 0}},
      {buffer_bool, Num(0.6), {1}},
      {buffer_bool, Num(0.4), {0}},
      {buffer_f32, Num(1.5), {0, 0, 0xC0, 0x3F}},
      {buffer_f32, Num(1e300), {0, 0, 0x80, 0x7F}},  // infinity
      {buffer_f16, Num(1), {0x00, 0x3C}},
      {buffer_u64, Num(NAN), {0, 0, 0, 0, 0, 0, 0, 0}},
      {buffer_u64, Num(INFINITY), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {buffer_u64, Int64(-2), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    IBuffer b(16, buffer_fixed, 1);
    EXPECT_EQ(b.Write(c.type, &c.value), 0);
    EXPECT_EQ(b.m_cursor, c.bytes.size());
    EXPECT_EQ(Bytes(b, 0, static_cast<uint32_t>(c.bytes.size())), c.bytes) << c.type;
  }
}

// The kind of the result depends on the type read. A u32 comes back as int64 because 4294967295
// does not fit an int32; a u64 does too, so its top bit reads as a sign. A bool returns the raw
// byte, here 7, not 0 or 1.
TEST(Buffer, ReadsProduceTheDocumentedKinds) {
  struct Case {
    int type;
    std::vector<uint8_t> bytes;
    uint32_t kind;
    double number;  // compared as the value read, whatever its kind
  } cases[] = {
      {buffer_u8, {0xFF}, kValueInt32, 255},
      {buffer_s8, {0xFF}, kValueInt32, -1},
      {buffer_u16, {0xFF, 0xFF}, kValueInt32, 65535},
      {buffer_s16, {0xFE, 0xFF}, kValueInt32, -2},
      {buffer_u32, {0xFF, 0xFF, 0xFF, 0xFF}, kValueInt64, 4294967295.0},
      {buffer_s32, {0xFF, 0xFF, 0xFF, 0xFF}, kValueInt32, -1},
      {buffer_bool, {7}, kValueInt32, 7},
      {buffer_f16, {0x01, 0x00}, kValueNumber, std::ldexp(1.0, -24)},
      {buffer_f32, {0, 0, 0xC0, 0x3F}, kValueNumber, 1.5},
      {buffer_f64, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, kValueNumber, 1.0},
      {buffer_u64, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kValueInt64, -2},
  };
  for (const Case& c : cases) {
    IBuffer b(static_cast<uint32_t>(c.bytes.size()), buffer_fixed, 1);
    std::memcpy(b.m_data, c.bytes.data(), c.bytes.size());
    RValue out{};
    ASSERT_EQ(b.Read(c.type, &out), 0) << c.type;
    EXPECT_EQ(out.kind, c.kind) << c.type;
    // The kind decides which member holds the value; reading another one would compare unrelated
    // bits.
    const double got = out.kind == kValueInt32 ? out.i32 : out.kind == kValueInt64 ? out.i64 : out.real;
    EXPECT_EQ(got, c.number) << c.type;
    EXPECT_EQ(b.m_cursor, c.bytes.size());
  }
}

// A failed read still fills the output: -3 when the bytes run out, 0 when the type is unknown. The
// result code is -1 in both cases, so only the output tells them apart.
TEST(Buffer, ReadsPastTheEndFail) {
  IBuffer b(3, buffer_fixed, 1);
  RValue out{};
  EXPECT_EQ(b.Read(buffer_u32, &out), -1);
  EXPECT_EQ(out.kind, kValueNumber);
  EXPECT_EQ(out.real, -3.0);
  b.Seek(0, 3);
  EXPECT_EQ(b.Read(buffer_u8, &out), -1);
  EXPECT_EQ(out.real, -3.0);
  b.Seek(0, 0);
  EXPECT_EQ(b.Read(99, &out), -1);
  EXPECT_EQ(out.real, 0.0);
  IBuffer grow(2, buffer_grow, 1);
  EXPECT_EQ(grow.Read(buffer_u32, &out), -1);
  EXPECT_EQ(grow.m_size, 2u);  // reads never grow
}

// buffer_text writes no terminator and buffer_string does, so the two writes of "ab" store "abab"
// and one zero byte. Reading a string takes the bytes up to that zero and leaves the cursor after
// it, at 5.
TEST(Buffer, TextsWithAndWithoutTerminator) {
  IBuffer b(16, buffer_fixed, 1);
  RValue ab{};
  RValue_CreateString(&ab, "ab");
  ASSERT_EQ(b.Write(buffer_text, &ab), 0);
  EXPECT_EQ(b.m_cursor, 2u);
  ASSERT_EQ(b.Write(buffer_string, &ab), 0);
  EXPECT_EQ(b.m_cursor, 5u);
  RValue_Free(&ab);
  b.Seek(0, 0);
  RValue out{};
  ASSERT_EQ(b.Read(buffer_string, &out), 0);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&out), "abab");
  EXPECT_EQ(b.m_cursor, 5u);
  RValue_Free(&out);

  RValue number = Num(1);
  EXPECT_EQ(b.Write(buffer_string, &number), 0);  // a number is written as its text
  EXPECT_EQ(b.WriteString(nullptr), 0);           // missing text becomes "\x04"
  b.Seek(0, 5);
  // Reading as buffer_text also stops at a zero byte and steps over it. That is why the ReadString
  // below starts at the next text and not on the terminator.
  ASSERT_EQ(b.Read(buffer_text, &out), 0);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&out), "1");
  RValue_Free(&out);
  char* missing = b.ReadString();
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(missing, "\x04");
  // ReadString returns a block that belongs to the caller.
  MEM_FREE(missing);
  b.Seek(2, 0);
  EXPECT_EQ(b.ReadString(), nullptr);  // at the end of a fixed buffer
}

// The text starts at 2 and has no terminator before the storage ends. The read stops there and
// does not go on to position 0, but the cursor still counts a terminator: 2 + 4 + 1 = 7. The next
// read takes 7 - 6 = 1 as its position.
TEST(Buffer, TextAtTheEndOfARingStopsThereAndTheNextReadWraps) {
  IBuffer b(6, buffer_wrap, 1);
  std::memcpy(b.m_data, "\x07\x00xyzw", 6);
  b.Seek(0, 2);
  RValue out{};
  ASSERT_EQ(b.Read(buffer_string, &out), 0);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&out), "xyzw");
  RValue_Free(&out);
  EXPECT_EQ(b.m_cursor, 7u);  // one past the end
  ASSERT_EQ(b.Read(buffer_u8, &out), 0);
  EXPECT_EQ(out.i32, 0);  // position 1
  EXPECT_EQ(b.m_cursor, 2u);
}

// The four bytes come from positions 4, 5, 0 and 1, and the cursor ends at 4 + 4 - 6 = 2.
TEST(Buffer, WrapReadsAcrossTheEnd) {
  IBuffer b(6, buffer_wrap, 1);
  const uint8_t bytes[6] = {3, 4, 0, 0, 1, 2};
  std::memcpy(b.m_data, bytes, 6);
  b.Seek(0, 4);
  RValue out{};
  ASSERT_EQ(b.Read(buffer_u32, &out), 0);
  EXPECT_EQ(out.i64, 0x04030201);
  EXPECT_EQ(b.m_cursor, 2u);
}

// Base 0 counts from the start, 1 from the cursor, and 2 backwards from the end, so offset 3 of 10
// gives 7. Only rings wrap: 20 steps round a ring of 6 are three laps and 2, and the phase becomes
// 18 mod 4 = 2. Other kinds stop at 0 but may go past the size.
TEST(Buffer, SeekClampsOrWrapsByKind) {
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t size, alignment, cursor, phase;
    int base, offset;
    uint32_t cursorAfter, phaseAfter;
  } cases[] = {
      {"relative below 0 clamps", buffer_fixed, 10, 1, 0, 0, 1, -1, 0, 0},
      {"relative may pass the size", buffer_grow, 10, 1, 8, 0, 1, 5, 13, 0},
      {"start is not limited", buffer_grow, 10, 1, 3, 0, 0, 100, 100, 0},
      {"start below 0 clamps", buffer_fixed, 10, 1, 3, 0, 0, -4, 0, 0},
      {"end", buffer_fixed, 10, 1, 0, 0, 2, 3, 7, 0},
      {"end beyond the start clamps", buffer_fixed, 10, 1, 0, 0, 2, 30, 0, 0},
      {"start resets the phase", buffer_wrap, 6, 4, 2, 2, 0, 1, 1, 0},
      {"ring forward past the end", buffer_wrap, 6, 4, 4, 0, 1, 4, 2, 2},
      {"ring back past the start", buffer_wrap, 6, 4, 1, 2, 1, -3, 4, 0},
      {"ring several laps", buffer_wrap, 6, 4, 0, 0, 1, 20, 2, 2},
      {"unknown base", buffer_fixed, 10, 1, 4, 0, 7, 2, 4, 0},
      {"empty ring", buffer_wrap, 0, 1, 0, 0, 1, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBuffer b(c.size, c.kind, c.alignment);
    b.m_cursor = c.cursor;
    b.m_wrapPhase = c.phase;
    EXPECT_EQ(b.Seek(c.base, c.offset), static_cast<int>(c.cursorAfter));
    EXPECT_EQ(b.m_cursor, c.cursorAfter);
    EXPECT_EQ(b.m_wrapPhase, c.phaseAfter);
  }
}

// With size 0 there is no position to wrap to, so reads and writes must give up before any loop
// that steps round the ring.
TEST(Buffer, EmptyRingRefusesWithoutLooping) {
  IBuffer b(0, buffer_wrap, 4);
  RValue v = Num(1);
  EXPECT_EQ(b.Write(buffer_u32, &v), -2);
  RValue out{};
  EXPECT_EQ(b.Read(buffer_u32, &out), -1);
  EXPECT_EQ(b.Read(buffer_string, &out), -1);
}

TEST(Buffer, ResizeKeepsZeroFillsAndResetsACursorBeyondTheEnd) {
  IBuffer b(4, buffer_wrap, 4);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  std::memcpy(b.m_data, bytes, 4);
  b.m_usedSize = 4;
  b.m_cursor = 3;
  b.m_wrapPhase = 1;
  b.Resize(8);
  EXPECT_EQ(b.m_size, 8u);
  EXPECT_EQ(Bytes(b, 0, 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.m_data) % 4, 0u);
  EXPECT_EQ(b.m_cursor, 3u);
  // Shrinking below the cursor sends it to 0 and clears the phase along with it, and cuts the used
  // size to the new size. The earlier growth left the cursor at 3, and the negative size below
  // changes nothing.
  b.Resize(2);
  EXPECT_EQ(Bytes(b, 0, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(b.m_cursor, 0u);
  EXPECT_EQ(b.m_wrapPhase, 0u);
  EXPECT_EQ(b.m_usedSize, 2u);
  b.Resize(-1);
  EXPECT_EQ(b.m_size, 2u);
}

TEST(Buffer, BorrowedMemoryIsNotFreed) {
  uint8_t memory[8] = {};
  {
    // The last argument says that the buffer does not own the memory. The inner braces run the
    // destructor before the byte is checked.
    IBuffer b(memory, 8, buffer_fixed, 1, false);
    RValue v = Num(0x11);
    ASSERT_EQ(b.Write(buffer_u8, &v), 0);
  }
  EXPECT_EQ(memory[0], 0x11);  // freeing stack memory would have crashed
}

// 65504 is the largest finite half. 65520 lies midway between it and 65536 and already rounds to
// infinity. Numbers too small for the format become a zero that keeps its sign, so -1e-20 gives
// 0x8000.
TEST(Buffer, HalfFloatsRoundToNearestAndOverflowToInfinity) {
  struct Case {
    double number;
    uint16_t half;
  } cases[] = {
      {1, 0x3C00},      {-2, 0xC000},      {65504, 0x7BFF},         {65520, 0x7C00},
      {70000, 0x7C00},  {INFINITY, 0x7C00}, {-INFINITY, 0xFC00},    {std::ldexp(1.0, -24), 0x0001},
      {1e-20, 0x0000},  {-1e-20, 0x8000},  {0.5, 0x3800},           {std::ldexp(1.0, -14), 0x0400},
      {1.0009765625, 0x3C01},  // one ulp above 1
  };
  for (const Case& c : cases) EXPECT_EQ(Half_FromNumber(c.number), c.half) << c.number;
  EXPECT_EQ(Half_FromNumber(NAN), 0x7E00);
  EXPECT_EQ(Half_ToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(Half_ToFloat(0x3C00), 1.0f);
  EXPECT_EQ(Half_ToFloat(0xC000), -2.0f);
  EXPECT_EQ(Half_ToFloat(0x7BFF), 65504.0f);
  EXPECT_EQ(Half_ToFloat(0x7C00), std::numeric_limits<float>::infinity());
  // NaN compares unequal to itself, so this check needs isnan and not an equality.
  EXPECT_TRUE(std::isnan(Half_ToFloat(0x7E00)));
  EXPECT_EQ(Half_ToFloat(0x03FF), std::ldexp(1023.0f, -24));  // largest subnormal
}

}  // namespace
