#include "corelib/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bit-at-a-time CRC-32 with the same start value and no final inversion; it
// shares nothing with the table code, so it checks both the table and the
// eight-byte folding.
uint32_t BitwiseCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::string Md5Hex(const void* bytes, int64_t length) {
  MD5Context ctx;
  Md5_Init(&ctx);
  Md5_Update(&ctx, bytes, length);
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  return hex;
}

std::string Sha1Hex(const void* bytes, int64_t length) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  Sha1_Update(&ctx, bytes, length);
  EXPECT_TRUE(Sha1_Final(&ctx));
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  return hex;
}

// Feeds `data` in pieces cut at random points (empty pieces included).
template <typename Feed>
void FeedInRandomPieces(const std::vector<uint8_t>& data, std::mt19937& rng, Feed feed) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t piece = std::uniform_int_distribution<size_t>(0, 150)(rng);
    piece = std::min(piece, data.size() - pos);
    feed(data.data() + pos, int64_t(piece));
    pos += piece;
  }
}

// Sizes around the 56-byte padding limit and the 64-byte block.
const size_t kAwkwardSizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4099};

// ---------------------------------------------------------------------------
// CRC-32
// ---------------------------------------------------------------------------

TEST(Crc32, KnownTextsGiveComplementOfStandardCrc) {
  struct Case {
    const char* text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"abc", 0xCADBBE3Du},        // standard CRC-32 0x352441C2
      {"123456789", 0x340BC6D9u},  // standard CRC-32 0xCBF43926
      {"12345678", 0x651F2550u},   // standard CRC-32 0x9AE0DAAF
      {"", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRC32_Calc(c.text, int64_t(std::strlen(c.text))), c.crc) << c.text;
    EXPECT_EQ(CRC32_CalcString(c.text), c.crc) << c.text;
    if (std::strlen(c.text) == 8) {
      EXPECT_EQ(CRC32_Calc8(c.text), c.crc) << c.text;
    }
  }
}

// The eight-byte form has a routine of its own (carry-less multiplication
// where the processor has it); the doubles map keys hash as, and random
// words, must give what the bitwise CRC gives.
TEST(Crc32, EightByteFormMatchesBitwiseCrc) {
  std::vector<uint64_t> words = {0, ~uint64_t{0}, 1, uint64_t{1} << 63, 0xFFFFFFFFull, 0xFFFFFFFF00000000ull};
  for (double d : {0.0, -0.0, 1.0, 2.5, -7.0, 1e300, 299999.0}) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    words.push_back(bits);
  }
  std::mt19937_64 random(11);
  for (int i = 0; i < 10000; ++i) words.push_back(random());
  for (uint64_t w : words) {
    uint8_t bytes[8];
    std::memcpy(bytes, &w, sizeof bytes);
    ASSERT_EQ(CRC32_Calc8(bytes), BitwiseCrc(bytes, sizeof bytes)) << std::hex << w;
  }
}

TEST(Crc32, NoBytesGiveStartValue) {
  const char text[] = "abc";
  EXPECT_EQ(CRC32_Calc(text, 0), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_Calc(text, -3), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_Calc(nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_CalcString(nullptr), 0xFFFFFFFFu);
}

TEST(Crc32, MatchesBitwiseCrcAtEveryLengthAndAlignment) {
  std::vector<uint8_t> data = RandomBytes(5000, 7);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; n <= 70; ++n) {
      ASSERT_EQ(CRC32_Calc(data.data() + start, int64_t(n)), BitwiseCrc(data.data() + start, n))
          << "start " << start << " length " << n;
    }
  }
  EXPECT_EQ(CRC32_Calc(data.data() + 3, 4997), BitwiseCrc(data.data() + 3, 4997));
  // Around the size where long inputs go to the library.
  for (size_t n = 500; n <= 530; ++n) {
    ASSERT_EQ(CRC32_Calc(data.data() + 1, int64_t(n)), BitwiseCrc(data.data() + 1, n)) << "length " << n;
  }
}

// A string record's length bounds what may be read, but its text ends at
// the first NUL, which may lie before the length (a text holding a NUL) or
// after it (a record whose length falls short). Every case hashes the bytes up
// to the terminator, at every alignment, each text in a block of exactly its
// size so that the sanitizers see any read past it.
TEST(Crc32, TextWithinReadableBytesHashesUpToItsTerminator) {
  std::vector<uint8_t> data = RandomBytes(600, 11);
  for (uint8_t& b : data) b = b == 0 ? 1 : b;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n = 505; n <= 520; ++n) lengths.push_back(n);  // around the library's share
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n : lengths) {
      std::vector<uint8_t> block(start + n + 1);
      std::memcpy(block.data() + start, data.data(), n);
      block[start + n] = 0;
      const char* text = reinterpret_cast<const char*>(block.data() + start);
      const uint32_t whole = BitwiseCrc(block.data() + start, n);
      ASSERT_EQ(CRC32_CalcString(text), whole) << "start " << start << " length " << n;
      for (size_t readable : {n, n + 1, n / 2, size_t{0}}) {
        ASSERT_EQ(CRC32_CalcStringWithin(text, readable), whole)
            << "start " << start << " length " << n << " readable " << readable;
      }
      // A NUL inside: the text ends there, though the length counts on.
      for (size_t at : {size_t{0}, n / 3, n / 2 + 1, n - 1}) {
        if (at >= n) continue;
        block[start + at] = 0;
        ASSERT_EQ(CRC32_CalcStringWithin(text, n), BitwiseCrc(block.data() + start, at))
            << "start " << start << " length " << n << " NUL at " << at;
        block[start + at] = data[at];
      }
    }
  }
  EXPECT_EQ(CRC32_CalcStringWithin(nullptr, 8), 0xFFFFFFFFu);
}

TEST(Crc32, TableBuildIsSafeFromManyThreads) {
  // Each test runs in its own process under ctest, so the table starts unbuilt
  // here and the threads race to build it while others already read it.
  std::vector<uint8_t> data = RandomBytes(1000, 3);
  const uint32_t expected = BitwiseCrc(data.data(), data.size());
  constexpr int kThreads = 8;
  std::vector<uint32_t> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) CRC32_InitTable();
      results[i] = CRC32_Calc(data.data(), int64_t(data.size()));
      CRC32_InitTable();
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, expected);
}

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

TEST(Md5, RfcTestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Md5Hex(c.text, int64_t(std::strlen(c.text))), c.digest) << c.text;
}

TEST(Md5, PiecewiseInputEqualsOneCall) {
  std::mt19937 rng(11);
  for (size_t size : kAwkwardSizes) {
    std::vector<uint8_t> data = RandomBytes(size, uint32_t(size));
    const std::string whole = Md5Hex(data.data(), int64_t(data.size()));
    for (int round = 0; round < 5; ++round) {
      MD5Context ctx;
      Md5_Init(&ctx);
      FeedInRandomPieces(data, rng, [&](const uint8_t* p, int64_t n) { Md5_Update(&ctx, p, n); });
      Md5_Final(&ctx);
      char hex[kMd5HexChars + 1];
      Md5_DigestHex(&ctx, hex);
      ASSERT_EQ(hex, whole) << "size " << size;
    }
  }
}

TEST(Md5, NullOrNegativeInputFeedsNothing) {
  MD5Context ctx;
  Md5_Init(&ctx);
  Md5_Update(&ctx, nullptr, 100);
  Md5_Update(&ctx, "abc", -1);
  Md5_Update(&ctx, "abc", 0);
  Md5_Final(&ctx);
  char hex[kMd5HexChars + 1];
  Md5_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, BitCountWrapsModulo64Bits) {
  MD5Context ctx;
  Md5_Init(&ctx);
  ctx.count[0] = 0xFFFFFFF8u;  // 2^64 - 8 bits: one byte short of wrapping
  ctx.count[1] = 0xFFFFFFFFu;
  Md5_Update(&ctx, "xy", 2);
  EXPECT_EQ(ctx.count[0], 8u);
  EXPECT_EQ(ctx.count[1], 0u);
}

TEST(Md5, HexWritesBytesInOrderLowercase) {
  MD5Context ctx;
  Md5_Init(&ctx);
  const uint8_t digest[kMd5DigestBytes] = {0x00, 0x01, 0xAB, 0xFF, 0x10, 0x9C, 0x0E, 0xD0,
                                           0x7F, 0x80, 0x00, 0x00, 0xC3, 0x5A, 0xE1, 0x02};
  std::memcpy(ctx.digest, digest, sizeof digest);
  char hex[kMd5HexChars + 2];
  std::memset(hex, '#', sizeof hex);
  Md5_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "0001abff109c0ed07f800000c35ae102");
  EXPECT_EQ(hex[kMd5HexChars + 1], '#');
}

// ---------------------------------------------------------------------------
// SHA-1
// ---------------------------------------------------------------------------

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string text;
    const char* digest;
  };
  std::string tenTimes;
  for (int i = 0; i < 10; ++i)
    tenTimes += "0123456701234567012345670123456701234567012345670123456701234567";
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {tenTimes, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha1Hex(c.text.data(), int64_t(c.text.size())), c.digest) << c.text.substr(0, 20);
  }
}

TEST(Sha1, MillionAsOneByteAtATime) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  for (int i = 0; i < 1000000; ++i) Sha1_Update(&ctx, "a", 1);
  ASSERT_TRUE(Sha1_Final(&ctx));
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PiecewiseInputEqualsOneCall) {
  std::mt19937 rng(5);
  for (size_t size : kAwkwardSizes) {
    std::vector<uint8_t> data = RandomBytes(size, uint32_t(size) + 99);
    const std::string whole = Sha1Hex(data.data(), int64_t(data.size()));
    for (int round = 0; round < 5; ++round) {
      SHA1Context ctx;
      Sha1_Init(&ctx);
      FeedInRandomPieces(data, rng, [&](const uint8_t* p, int64_t n) { Sha1_Update(&ctx, p, n); });
      ASSERT_TRUE(Sha1_Final(&ctx));
      char hex[kSha1HexChars + 1];
      Sha1_DigestHex(&ctx, hex);
      ASSERT_EQ(hex, whole) << "size " << size;
    }
  }
}

TEST(Sha1, NullOrNegativeInputFeedsNothing) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  Sha1_Update(&ctx, nullptr, 100);
  Sha1_Update(&ctx, "abc", -1);
  EXPECT_FALSE(ctx.corrupted);
  ASSERT_TRUE(Sha1_Final(&ctx));
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, InputAfterResultCorrupts) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  Sha1_Update(&ctx, "abc", 3);
  ASSERT_TRUE(Sha1_Final(&ctx));
  // A second Final keeps the result; empty input changes nothing.
  EXPECT_TRUE(Sha1_Final(&ctx));
  Sha1_Update(&ctx, "abc", 0);
  EXPECT_TRUE(Sha1_Final(&ctx));
  char hex[kSha1HexChars + 1];
  Sha1_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha1_Update(&ctx, "d", 1);
  EXPECT_TRUE(ctx.corrupted);
  EXPECT_FALSE(Sha1_Final(&ctx));
  EXPECT_FALSE(Sha1_Final(&ctx));
}

TEST(Sha1, LengthPast64BitsCorrupts) {
  struct Case {
    uint32_t lengthLow;  // with the high word all ones
    int64_t bytes;
    bool corrupted;
  };
  const Case cases[] = {
      {0xFFFFFFF0u, 1, false},  // ends at 2^64 - 8 bits
      {0xFFFFFFF0u, 2, true},   // the second byte wraps
      {0xFFFFFFF8u, 1, true},   // no byte fits
      {0xFFFFFF00u, 100, true},
  };
  for (const Case& c : cases) {
    SHA1Context ctx;
    Sha1_Init(&ctx);
    ctx.lengthLow = c.lengthLow;
    ctx.lengthHigh = 0xFFFFFFFFu;
    std::vector<uint8_t> data(size_t(c.bytes), 0x61);
    Sha1_Update(&ctx, data.data(), c.bytes);
    EXPECT_EQ(ctx.corrupted, c.corrupted) << std::hex << c.lengthLow << " + " << c.bytes;
    EXPECT_EQ(Sha1_Final(&ctx), !c.corrupted);
    if (c.corrupted) {
      // Once corrupted, further input is refused.
      Sha1_Update(&ctx, "a", 1);
      EXPECT_FALSE(Sha1_Final(&ctx));
    }
  }
}

TEST(Sha1, DigestFormsTakeWordsMostSignificantFirst) {
  SHA1Context ctx;
  Sha1_Init(&ctx);
  const uint32_t words[5] = {0x01234567u, 0x89ABCDEFu, 0x0000000Au, 0xF0000000u, 0x00FF00FFu};
  std::memcpy(ctx.hash, words, sizeof words);
  char hex[kSha1HexChars + 2];
  std::memset(hex, '#', sizeof hex);
  Sha1_DigestHex(&ctx, hex);
  EXPECT_STREQ(hex, "0123456789abcdef0000000af000000000ff00ff");
  EXPECT_EQ(hex[kSha1HexChars + 1], '#');

  uint8_t bytes[kSha1DigestBytes];
  Sha1_DigestBytes(&ctx, bytes);
  const uint8_t expected[kSha1DigestBytes] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                              0xEF, 0x00, 0x00, 0x00, 0x0A, 0xF0, 0x00,
                                              0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

}  // namespace
