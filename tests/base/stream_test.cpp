/*
 * Exercises the byte stream: typed writes and reads, reads at the end, hex text, and zlib
 * inflation. Writes and reads share one position, so a test that reads back its own data seeks to
 * the start first. Size() here is the buffer's size, which can exceed what was written.
 */
#include "base/stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/console.h"

TEST(Stream, TypedWritesGrowByDoublingAndReadBack) {
  CStream s(0);
  s.WriteInteger(7);
  EXPECT_EQ(s.Size(), 4);
  s.WriteInteger(-2);
  EXPECT_EQ(s.Size(), 8);
  s.WriteInt64(INT64_C(0x1122334455667788));
  s.WriteDouble(2.5);
  s.WriteString("hello");
  s.WriteString("");
  s.WriteString(nullptr);
  s.Seek(0, 0);
  EXPECT_EQ(s.ReadInteger(), 7);
  EXPECT_EQ(s.ReadInteger(), -2);
  EXPECT_EQ(s.ReadInt64(), INT64_C(0x1122334455667788));
  EXPECT_EQ(s.ReadDouble(), 2.5);
  // The caller owns the text ReadString returns; the array form of unique_ptr frees it with
  // delete[].
  std::unique_ptr<char[]> text(s.ReadString());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "hello");
  // The empty and the null text both read back as null, so a reader cannot tell them apart.
  EXPECT_EQ(s.ReadString(), nullptr);
  EXPECT_EQ(s.ReadString(), nullptr);
}

TEST(Stream, ReadsPastTheEndGiveZeroAndStay) {
  CStream s(0);
  s.WriteInteger(1);
  // Origin 2 counts from the end: the position becomes 4, and the reads below find nothing left.
  s.Seek(0, 2);
  EXPECT_EQ(s.ReadInteger(), 0);
  EXPECT_EQ(s.ReadInt64(), 0);
  EXPECT_EQ(s.Position(), s.Size());
  char dest[4];
  EXPECT_EQ(s.ReadBytes(dest, 4), 0);
  EXPECT_EQ(s.ReadBytes(nullptr, 4), 0);
  s.Seek(2, 0);
  EXPECT_EQ(s.ReadBytes(dest, 4), 2);  // only what is left
  EXPECT_EQ(s.Seek(5, 7), 4);          // unknown origin leaves the position
}

TEST(Stream, StringLengthWithFewerThanFourBytesLeft) {
  CStream s(0);
  const uint8_t bytes[] = {2, 0};  // a length cut short: its low bytes are 2, 0
  s.WriteBytes(bytes, 2);
  s.Seek(0, 0);
  // The length 2 is read, but no bytes follow it.
  std::unique_ptr<char[]> text(s.ReadString());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "");
}

TEST(Stream, HexTextForms) {
  CStream s(64);
  EXPECT_EQ(s.ToHex(), nullptr);  // position 0, whatever the size
  const uint8_t bytes[] = {0x0A, 0x1B, 0xFF};
  s.WriteBytes(bytes, 3);
  std::unique_ptr<char[]> hex(s.ToHex());
  EXPECT_STREQ(hex.get(), "0A1BFF");

  CStream r(0);
  // The pairs 0a and 1B give one byte each, in either case; zZ is not hex and adds none.
  r.FromHex("0a1BzZ");
  EXPECT_EQ(r.Size(), 2);
  EXPECT_EQ(r.Position(), 0);
  EXPECT_EQ(r.Data()[0], 0x0A);
  EXPECT_EQ(r.Data()[1], 0x1B);
  // The odd digit C has no partner and is dropped, leaving the single byte AB.
  r.FromHex("ABC");
  EXPECT_EQ(r.Size(), 1);
  EXPECT_EQ(r.Data()[0], 0xAB);
  r.FromHex("");
  EXPECT_EQ(r.Size(), 1);  // unchanged
}

namespace {
// The buffer must have the worst-case size before compress runs; compress then stores the real
// length in size, and the vector is cut to it.
std::vector<uint8_t> Compress(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  out.resize(size);
  return out;
}
}  // namespace

TEST(Stream, DecompressWithLengthPrefixAndWhole) {
  DummyConsole quiet;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &quiet;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + ";";  // several 16 KB chunks
  const std::vector<uint8_t> z = Compress(text);

  CStream prefixed(0);
  // The length word bounds the compressed data, so the stream must stop right after it, where the
  // 99 is read below.
  prefixed.WriteInteger(static_cast<int32_t>(z.size()));
  prefixed.WriteBytes(z.data(), static_cast<int64_t>(z.size()));
  prefixed.WriteInteger(99);  // what follows the compressed data stays readable
  prefixed.Seek(0, 0);
  std::unique_ptr<CStream> out(ZDecompressStream(&prefixed));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Position(), 0);
  ASSERT_GE(out->Size(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->Data()), text.size()), text);
  // The output buffer may be larger than the text; the surplus must be zeros.
  for (int64_t i = static_cast<int64_t>(text.size()); i < out->Size(); ++i) EXPECT_EQ(out->Data()[i], 0);
  EXPECT_EQ(prefixed.ReadInteger(), 99);

  CStream whole(0);
  whole.WriteInteger(0);
  whole.Seek(0, 0);
  // Length 0: the whole input from its start is the compressed data, here the
  // zero word itself, which is not zlib data.
  EXPECT_EQ(ZDecompressStream(&whole), nullptr);
  g_pDebugConsole = saved;
}

TEST(Stream, DamagedOrTruncatedDataIsAnError) {
  const std::vector<uint8_t> z = Compress(std::string(100000, 'q'));
  CStream truncated(0);
  // Half the data holds no wrong byte but never reaches the end of the zlib stream, which must not
  // pass for success.
  truncated.WriteBytes(z.data(), static_cast<int64_t>(z.size() / 2));
  truncated.Seek(0, 0);
  CStream out(0);
  EXPECT_EQ(truncated.Inflate(&out), Z_DATA_ERROR);

  std::vector<uint8_t> bad = z;
  // Inverting the first byte breaks the zlib header, so inflation fails at the very start.
  bad[0] ^= 0xFF;
  CStream damaged(0);
  damaged.WriteBytes(bad.data(), static_cast<int64_t>(bad.size()));
  damaged.Seek(0, 0);
  CStream out2(0);
  EXPECT_EQ(damaged.Inflate(&out2), Z_DATA_ERROR);
}
