/*
 * Checks the string hash against fixed Murmur3 results, string equality on contents, and rounding
 * up to a power of two, each with its null, empty or overflowing inputs.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Hash, StringHashIsMurmurOfTheTextWithSeedZero) {
  EXPECT_EQ(Hash_String("The quick brown fox jumps over the lazy dog"), 0x2E4FF723u);
  EXPECT_EQ(Hash_String(""), 0u);
  EXPECT_EQ(Hash_String(nullptr), 0u);
  // Tail bytes above 0x7F are read unsigned (a signed read flips the high bits).
  const char high[] = "\xFF\x80";
  EXPECT_EQ(Hash_String(high), Hash_Murmur3("\xFF\x80", 2, 0));
  EXPECT_EQ(Hash_Murmur3("\x21\x43\x65", 3, 0), 0x7E4A8634u);
}

TEST(Hash, StringEqualComparesTextsNotPointers) {
  char a[] = "tag";
  char b[] = "tag";
  EXPECT_TRUE(String_Equal(a, b));
  EXPECT_FALSE(String_Equal(a, "tags"));
  EXPECT_FALSE(String_Equal(a, nullptr));
  EXPECT_TRUE(String_Equal(nullptr, nullptr));
}

// A power of two maps to itself and 65 goes up to 128. Above 2^31 the next power needs 33 bits, so
// 0 is expected.
TEST(Hash, NextPowerOfTwo) {
  const struct {
    uint32_t n, expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {64, 64}, {65, 128}, {0x80000000u, 0x80000000u},
               {0x80000001u, 0}};
  for (const auto& c : cases) EXPECT_EQ(Support_NextPow2(c.n), c.expected) << c.n;
}
