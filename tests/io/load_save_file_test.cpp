// Buffered files: modes, the byte-order mark, line ends, numbers and the
// write-back at the close.
#include "io/load_save_file.h"

#include <gtest/gtest.h>

#include "io_fixture.h"

namespace {

using iotest::SandboxTree;

// Each row gives the state right after opening. Read modes need an existing file, "w" starts
// empty, "a+" keeps the content and starts at its end, and "rw" keeps it and starts at 0.
TEST(LoadSaveFile, Modes) {
  SandboxTree tree;
  SandboxTree::Write(tree.Game() + "have.txt", "abc");
  struct Case {
    const char* name;
    const char* mode;
    bool opened;
    int64_t size, position;
    int32_t writable;
  } cases[] = {
      {"have.txt", "rt", true, 3, 0, 0}, {"have.txt", "rb", true, 3, 0, 0},
      {"none.txt", "rt", false, 0, 0, 0}, {"have.txt", "w", true, 0, 0, 1},
      {"have.txt", "a+", true, 3, 3, 1}, {"none.txt", "a+", true, 0, 0, 1},
      {"have.txt", "rw", true, 3, 0, 1},  {"none.txt", "rw", true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    LoadSaveFile* f = LoadSave_fopen(c.name, c.mode);
    ASSERT_EQ(f != nullptr, c.opened) << c.name << " " << c.mode;
    if (f == nullptr) continue;
    EXPECT_EQ(f->buffer->m_size, c.size) << c.mode;
    EXPECT_EQ(LoadSave_ftell(f), c.position) << c.mode;
    EXPECT_EQ(f->writable, c.writable) << c.mode;
    // Since nothing is written back, the "w" row does not empty have.txt and none.txt stays
    // missing, which the later rows rely on.
    delete f;  // dropped without writing back
  }
}

TEST(LoadSaveFile, ByteOrderMarkIsSkippedOnlyInTextMode) {
  SandboxTree tree;
  // The file holds nothing but the mark, so skipping it puts a text reader at position 3, which is
  // already the end.
  SandboxTree::Write(tree.Game() + "bom.txt", "\xEF\xBB\xBF");
  LoadSaveFile* text = LoadSave_fopen("bom.txt", "rt");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(LoadSave_ftell(text), 3);
  EXPECT_EQ(LoadSave_feof(text), 1);
  EXPECT_FALSE(LoadSave_fclose(text));  // read-only: nothing written
  LoadSaveFile* binary = LoadSave_fopen("bom.txt", "rb");
  EXPECT_EQ(LoadSave_ReadByte(binary), 0xEF);
  LoadSave_fclose(binary);
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "bom.txt"), "<missing>");
}

TEST(LoadSaveFile, WritesReachTheDiskOnlyAtTheClose) {
  SandboxTree tree;
  LoadSaveFile* f = LoadSave_fopen("sub/dir/out.txt", "a+");
  ASSERT_NE(f, nullptr);
  LoadSave_WriteText(f, "x\n");
  LoadSave_WriteText(f, "\ny");
  LoadSave_WriteText(f, "x\r");
  LoadSave_WriteText(f, "\ny");  // the check does not look back into the file
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "sub/dir/out.txt"), "<missing>");
  EXPECT_TRUE(LoadSave_fclose(f));
  // Each "\n" becomes "\r\n" within its own call. The third text ends in "\r" and the fourth
  // starts with "\n", so together they give "\r\r\n".
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "sub/dir/out.txt"), "x\r\n\r\nyx\r\r\ny");

  LoadSaveFile* empty = LoadSave_fopen("empty.txt", "w");
  EXPECT_TRUE(LoadSave_fclose(empty));
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "empty.txt"), "");

  LoadSaveFile* gap = LoadSave_fopen("gap.bin", "wb");
  // Seeking past the end of an empty file is allowed, and the four skipped bytes are filled with
  // zeros.
  LoadSave_fseek(gap, 4, 0);
  const uint8_t one = 7;
  LoadSave_fwrite(&one, 1, 1, gap);
  EXPECT_TRUE(LoadSave_fclose(gap));
  EXPECT_EQ(SandboxTree::Read(tree.Save() + "gap.bin"), std::string("\0\0\0\0\x07", 5));

  LoadSaveFile* refused = LoadSave_fopen("/etc/vdk_refused.txt", "w");
  LoadSave_WriteText(refused, "no");
  // The refusal of the path is reported by the close, which is when the content would reach the
  // disk.
  EXPECT_FALSE(LoadSave_fclose(refused));
}

TEST(LoadSaveFile, ReadingAtTheEndAndNumbers) {
  const char text[] = "  12.5e1abc";
  LoadSaveFile* f = LoadSave_fopenFromMemory(text, sizeof text - 1);
  double value = -1;
  // The result counts the six characters of "12.5e1" and not the two blanks before them. The next
  // byte read is the "a" at position 8.
  EXPECT_EQ(LoadSave_ReadReal(f, &value), 6);
  EXPECT_EQ(value, 125);
  EXPECT_EQ(LoadSave_ReadByte(f), 'a');
  EXPECT_EQ(LoadSave_ReadReal(f, &value), 0);  // a letter: nothing, no move
  EXPECT_EQ(value, 0);
  EXPECT_EQ(LoadSave_ftell(f), 9);
  LoadSave_fseek(f, 0, 2);
  // 0xFF is also a possible data byte, so LoadSave_feof is what tells the end apart.
  EXPECT_EQ(LoadSave_ReadByte(f), 0xFF);
  EXPECT_EQ(LoadSave_feof(f), 1);
  EXPECT_EQ(LoadSave_IsEndOfLine(f), 1);
  uint8_t bytes[4];
  EXPECT_EQ(LoadSave_fread(bytes, 1, 4, f), 0);
  // The text has 11 bytes, so 2 back from the end is 9. A move to before the start stops at 0.
  EXPECT_EQ(LoadSave_fseek(f, 2, 2), 9);  // counts back from the end
  EXPECT_EQ(LoadSave_fseek(f, -100, 1), 0);
  EXPECT_FALSE(LoadSave_fclose(f));
}

}  // namespace
