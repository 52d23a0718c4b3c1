// The PNG writer: pixels survive a round trip through the decoder (alpha
// included), missing folders are made, names the sandbox refuses and sizes
// that cannot be images write nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "gfx/image_decode.h"
#include "gfx/png_writer.h"
#include "io/load_save.h"

namespace {

// Writes PNG files into a temporary folder and reads them back through the decoder, or checks that
// nothing was written. The folder is made and put on the write allow list before a test, and
// TearDown removes the files listed in made, then the folders, then the allow list entries. A test
// that creates a file must therefore add its path to made, or the folders cannot be removed.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in dir, which is why dir is a writable array and why
    // its name is unique for each test.
    ASSERT_NE(mkdtemp(dir), nullptr);
    FileAllowList_Add(FileAllowList_Write(), dir, true);
  }
  void TearDown() override {
    for (const std::string& f : made) std::remove(f.c_str());
    // rmdir takes only empty folders, so the deepest goes first. Where a test never made them, the
    // call just fails.
    rmdir((std::string(dir) + "/a/b").c_str());
    rmdir((std::string(dir) + "/a").c_str());
    rmdir(dir);
    FileAllowList_Clear();
  }
  char dir[32] = "/tmp/vdk_png_writerXXXXXX";
  std::vector<std::string> made;
};

TEST_F(PngWriterTest, PixelsRoundTripIntoANewFolder) {
  // Unequal sides would expose swapped dimensions, and the blue pixel with alpha 0 would lose its
  // colour if the writer multiplied by alpha.
  const uint8_t px[3 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                 1,   2, 3, 4,   250, 251, 252, 253, 9, 8, 7, 6};
  const std::string file = std::string(dir) + "/a/b/out.png";
  made.push_back(file);
  ASSERT_TRUE(write_png_file(file.c_str(), px, 3, 2));
  std::vector<uint8_t> bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 8u);
  int w = 0, h = 0;
  uint8_t* back = Image_DecodeAny(bytes.data(), int32_t(bytes.size()), &w, &h, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<uint8_t>(back, back + sizeof px), std::vector<uint8_t>(px, px + sizeof px));
  Image_FreePixels(back);
}

TEST_F(PngWriterTest, RefusedNamesAndEmptyImagesWriteNothing) {
  const uint8_t px[4] = {1, 2, 3, 4};
  EXPECT_FALSE(write_png_file("/proc/vdk_not_allowed.png", px, 1, 1));
  // This name lies in the allowed folder, so the refusals below can come from the size or the null
  // pixels alone.
  const std::string file = std::string(dir) + "/empty.png";
  EXPECT_FALSE(write_png_file(file.c_str(), px, 0, 1));
  EXPECT_FALSE(write_png_file(file.c_str(), px, 1, -3));
  EXPECT_FALSE(write_png_file(file.c_str(), nullptr, 1, 1));
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  std::vector<uint8_t> out{1, 2, 3};
  // 0x40000000 pixels at 4 bytes each is 2 to the power 32, which wraps to 0 in 32 bits. The call
  // must fail without reading past the four bytes of px, and must also empty the output.
  EXPECT_FALSE(Png_Encode(px, 0x40000000, 1, &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
