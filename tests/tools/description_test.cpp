// The packer command's description file, read back through the chunk layout.
#include "packer/description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Reads four bytes in the machine's own order, which matches the file's only on a little-endian
// host. Nothing checks the range, so the caller must keep at + 4 within the image.
uint32_t U32(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v;
  std::memcpy(&v, &image[at], 4);
  return v;
}

// Tags of the chunks in file order.
std::vector<std::string> Tags(const std::vector<uint8_t>& image) {
  std::vector<std::string> tags;
  // The walk starts after the 8-byte FORM header and steps over a tag, a size word and the body. A
  // 12-byte body at 8 puts the next tag at 28. The condition runs before the size is read, so a
  // tail shorter than 8 bytes ends the walk.
  for (size_t at = 8; at + 8 <= image.size(); at += 8 + U32(image, at + 4)) {
    tags.emplace_back(reinterpret_cast<const char*>(&image[at]), 4);
  }
  return tags;
}

TEST(PackerDescription, BuildsTheChunksInTheirLineOrder) {
  char folder[] = "/tmp/vdk_desc_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // mkdtemp fills in the X's in place, so the path may be copied only after it has succeeded. The
  // trailing slash lets file names be appended directly.
  const std::string dir = std::string(folder) + "/";
  std::ofstream(dir + "page.png", std::ios::binary) << "PNGDATA!";
  std::ofstream(dir + "blob.bin", std::ios::binary) << "raw!";
  const std::string text =
      "# a small game\n"
      "version 16\n"
      "gamename \"vdk game\"\n"
      "window 320 200\n"
      "room 3\n"
      "room 1\n"
      "option flags 0x10\n"
      "constant @@SleepMargin 2\n"
      "keys k1\n"
      "language en GB v1\n"
      "tags t\n"
      "tag 1 0 t\n"
      "page page.png 8 8\n"
      "item 0 0 0 8 8\n"
      "feature f\n"
      "gameend 4\n"
      "chunk GEN8\n"
      "chunk OPTN\n"
      "chunk LANG\n"
      "chunk TAGS\n"
      "chunk TPAG\n"
      "chunk TXTR\n"
      "chunk FEAT\n"
      "chunk VDEN\n"
      "raw DAFL blob.bin\n"
      "chunk STRG\n";
  packer::DataFile file;
  std::string error;
  ASSERT_TRUE(packer::Description_Parse(text, dir, &file, &error)) << error;
  EXPECT_EQ(file.Header().bytecodeVersion, 16);
  EXPECT_EQ(file.Header().gameName, "vdk game");
  EXPECT_EQ(file.Header().windowWidth, 320u);
  EXPECT_EQ(file.Header().roomOrder, (std::vector<uint32_t>{3, 1}));
  const packer::PackResult result = file.Build();
  ASSERT_TRUE(result.Ok()) << result.error;
  EXPECT_EQ(Tags(result.image), (std::vector<std::string>{"GEN8", "OPTN", "LANG", "TAGS", "TPAG", "TXTR", "FEAT",
                                                          "VDEN", "DAFL", "STRG"}));
  // A string built from iterators keeps the zero bytes, so find can search the whole binary image.
  const std::string bytes(result.image.begin(), result.image.end());
  EXPECT_NE(bytes.find("PNGDATA!"), std::string::npos);
  EXPECT_NE(bytes.find("raw!"), std::string::npos);
  std::filesystem::remove_all(folder);
}

TEST(PackerDescription, BadLinesNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"version 17\nwindow 320\n", "line 2: "},
      {"bogus\n", "line 1: "},
      {"\n# fine\nroom x\n", "line 3: "},
      {"page missing.png 1 1\n", "line 1: cannot read missing.png"},
      {"raw DAFL missing.bin\n", "cannot read missing.bin"},
      {"chunk TOOLONG\n", "chunk TOOLONG is refused"},
  };
  for (const auto& c : cases) {
    packer::DataFile file;
    std::string error;
    EXPECT_FALSE(packer::Description_Parse(c.text, "/nonexistent/", &file, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
