/*
 * Checks the base64 encoder and decoder against known texts, then against each other. A helper
 * encodes into a buffer sized for the text and its NUL, and both the vector test and the round
 * trip go through it. The remaining cases call the functions directly with tight buffers, where
 * marker bytes show whether anything was written out of bounds.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
std::string Encode(const std::string& bytes) {
  // Integer division still leaves room for the NUL: 4 bytes give 16 / 3 + 4 = 9, exactly 8
  // characters and the terminator.
  std::vector<char> buffer(bytes.size() * 4 / 3 + 4);
  EXPECT_TRUE(base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()),
                            buffer.data(), static_cast<int64_t>(buffer.size())));
  return buffer.data();
}

// Lives at namespace scope because the error hook below is a lambda without captures.
std::string g_reported;
}  // namespace

TEST(Base64, EncodesStandardVectors) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"abc", "YWJj"},   {std::string(1, '\0'), "AA=="}, {"foobar", "Zm9vYmFy"},
               {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(Base64, TooSmallBufferIsReportedAndLeftUntouched) {
  Base64_SetErrorHook([](const char* text) { g_reported = text; });
  char buffer[5];
  std::memset(buffer, '#', sizeof buffer);
  const uint8_t bytes[] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(base64_encode(bytes, 4, buffer, sizeof buffer));
  EXPECT_EQ(g_reported,
            "base64_encode:: error too small a buffer passed in to base64_encode, encoded size 8, buffer size 5\n");
  for (char c : buffer) EXPECT_EQ(c, '#');
  // The exact size (8 characters and the NUL) is enough.
  char exact[9];
  EXPECT_TRUE(base64_encode(bytes, 4, exact, sizeof exact));
  EXPECT_STREQ(exact, "YWJjZA==");
  Base64_SetErrorHook(nullptr);
}

TEST(Base64, DecodedSize) {
  EXPECT_EQ(Base64_DecodedSize(""), 0);
  EXPECT_EQ(Base64_DecodedSize("QUI="), 2);
  EXPECT_EQ(Base64_DecodedSize("QUJD"), 3);
  EXPECT_EQ(Base64_DecodedSize("QQ=="), 1);
  EXPECT_EQ(Base64_DecodedSize("Zm9vYmFy"), 6);
  EXPECT_EQ(Base64_DecodedSize("Zm9vY"), 3);  // the last group counts its characters after the first
}

TEST(Base64, DecodeStopsAtFirstForeignCharacterAndStaysInsideTheBuffer) {
  uint8_t out[16] = {};
  // The space ends decoding after "YW", whose 12 bits hold one whole byte, 0x61.
  EXPECT_EQ(Base64_DecodeTo("YW Jj", out, sizeof out, false), 1);
  EXPECT_EQ(out[0], 0x61);

  EXPECT_EQ(Base64_DecodeTo("Zm9vYmFy", out, sizeof out, true), 6);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "foobar");

  uint8_t small[4];
  std::memset(small, 0xAA, sizeof small);
  EXPECT_EQ(Base64_DecodeTo("Zm9vYmFy", small, 3, true), 2);  // 2 bytes and the NUL
  EXPECT_EQ(small[2], 0);
  EXPECT_EQ(small[3], 0xAA);
  // Without the NUL all 3 bytes carry data; small[3] is the guard beyond the stated size.
  EXPECT_EQ(Base64_DecodeTo("Zm9vYmFy", small, 3, false), 3);
  EXPECT_EQ(small[3], 0xAA);
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    const std::string text = Encode(bytes);
    // The extra byte keeps data() usable when the decoded size is 0.
    std::vector<uint8_t> out(static_cast<size_t>(Base64_DecodedSize(text.c_str())) + 1);
    EXPECT_EQ(Base64_DecodedSize(text.c_str()), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(Base64_DecodeTo(text.c_str(), out.data(), static_cast<int64_t>(out.size()), false),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::memcmp(out.data(), bytes.data(), bytes.size()), 0);
    // Appended after the checks, so lengths 0 to 39 are covered; the values wrap past 255, as in
    // 200, 237, 18.
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}
