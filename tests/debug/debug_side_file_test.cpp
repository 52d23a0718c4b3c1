// The debug side file from the assembler and the packer, read back by the
// runner's reader: each unit's source text and line table, and damaged files
// that must give no record rather than a read outside the image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/code.h"
#include "core/vm_buffer.h"
#include "debug/code_listing.h"
#include "debug/debug_side_file.h"
#include "packer/debug_side_file.h"
#include "vmasm/vmasm.h"

namespace {

// Unit 1 has a label line, a blank line, an instruction with an 8-byte
// immediate and a comment with two-byte characters before the last line.
constexpr char kProgram[] = R"(
.script first 0 0
    push.e 1
    conv.e.v
    ret.v
.script second 0 1

    push.d 2.5     ; ü and é count one each
again:
    conv.d.v
    pop.v.v local.k
    exit
)";

constexpr char kSecondSource[] =
    ".script second 0 1\n\n    push.d 2.5     ; ü and é count one each\nagain:\n    conv.d.v\n"
    "    pop.v.v local.k\n    exit\n";

std::vector<uint8_t> SideImage() {
  packer::DataFile file;
  packer::DebugSideFile side;
  const VmAsmResult result = VmAsm_Assemble(kProgram, file, &side);
  EXPECT_TRUE(result.ok) << result.error;
  return side.Build();
}

// The body offset of a chunk of the image.
size_t ChunkBody(const std::vector<uint8_t>& image, const char* tag) {
  size_t at = 8;
  while (at + 8 <= image.size()) {
    uint32_t size = 0;
    std::memcpy(&size, image.data() + at + 4, 4);
    if (std::memcmp(image.data() + at, tag, 4) == 0) return at + 8;
    at += 8 + size;
  }
  ADD_FAILURE() << "no chunk " << tag;
  return 0;
}
uint32_t Word(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}
void SetWord(std::vector<uint8_t>& image, size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); }

std::vector<uint32_t> Table(int32_t index) {
  const uint32_t* t = DebugSide_LineTable(index);
  return t == nullptr ? std::vector<uint32_t>{} : std::vector<uint32_t>(t + 1, t + 1 + t[0]);
}

class DebugSideFileTest : public ::testing::Test {
 protected:
  void TearDown() override { DebugSide_Uninstall(); }
};

TEST_F(DebugSideFileTest, UnitsGetTheirSourceAndOneLineEntryPerCodeLine) {
  // Line maps are cached by text address for the whole run, as the runner's
  // side file lives for the whole run: so does this one.
  static const std::vector<uint8_t> image = SideImage();
  ASSERT_TRUE(DebugSide_Install(image.data(), image.size()));
  ASSERT_NE(DebugSide_SourceText(0), nullptr);
  EXPECT_STREQ(DebugSide_SourceText(0), ".script first 0 0\n    push.e 1\n    conv.e.v\n    ret.v\n");
  EXPECT_EQ(Table(0), (std::vector<uint32_t>{0, 18, 4, 31, 8, 44}));
  ASSERT_NE(DebugSide_SourceText(1), nullptr);
  EXPECT_STREQ(DebugSide_SourceText(1), kSecondSource);
  // push.d takes 12 bytes; "again:" and the blank line emit nothing; the
  // comment's two-byte characters count once each (line 3 has 43 of them).
  EXPECT_EQ(Table(1), (std::vector<uint32_t>{0, 20, 12, 71, 16, 84, 24, 104}));
  EXPECT_EQ(DebugSide_SourceText(2), nullptr);
  EXPECT_EQ(DebugSide_LineTable(2), nullptr);
  EXPECT_EQ(DebugSide_LineTable(-1), nullptr);

  // The line map reads the lines of the source back from the entries.
  const uint32_t* t = DebugSide_LineTable(1);
  VMBuffer lines;
  lines.bytecode = reinterpret_cast<const uint8_t*>(t + 1);
  lines.size = static_cast<int32_t>(t[0] * 4);
  std::vector<int32_t> mapped;
  for (int32_t pc : {0, 12, 16, 24}) {
    mapped.push_back(Debug_MapSourceLine(Debug_FindLineEntry(&lines, pc), DebugSide_SourceText(1)));
  }
  EXPECT_EQ(mapped, (std::vector<int32_t>{3, 5, 6, 7}));
}

TEST_F(DebugSideFileTest, DamagedRecordsGiveNothing) {
  const std::vector<uint8_t> good = SideImage();
  const size_t dbgi = ChunkBody(good, "DBGI");
  const size_t scpt = ChunkBody(good, "SCPT");
  // DBGI: count 2, entries, count 2, offsets; unit 1's table follows unit 0's.
  const size_t offsetOfUnit1 = dbgi + 4 + 8 + 4 + 4;
  const uint32_t table1 = Word(good, offsetOfUnit1);
  const uint32_t text1 = Word(good, scpt + 4 + 4);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool tableGone;
    bool textGone;
  } cases[] = {
      {"table offset past the end", offsetOfUnit1, static_cast<uint32_t>(good.size()), true, false},
      {"table offset misaligned", offsetOfUnit1, table1 + 2, true, false},
      {"odd word count", table1, 7, true, false},
      {"word count past the end", table1, 0x40000000u, true, false},
      {"offsets out of order", table1 + 4 + 8, 40, true, false},
      {"entry outside the offset table", dbgi + 4 + 4, 9, true, false},
      {"text offset past the end", scpt + 8, static_cast<uint32_t>(good.size()), false, true},
      {"text offset before any length", scpt + 8, 2, false, true},
      {"text length past the end", text1 - 4, 0x7FFFFFFFu, false, true},
      {"text without its NUL", text1 - 4, 5, false, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    SetWord(image, c.at, c.value);
    ASSERT_TRUE(DebugSide_Install(image.data(), image.size())) << c.what;
    EXPECT_EQ(DebugSide_LineTable(1) == nullptr, c.tableGone) << c.what;
    EXPECT_EQ(DebugSide_SourceText(1) == nullptr, c.textGone) << c.what;
    // Unit 0 is untouched by every case.
    EXPECT_NE(DebugSide_LineTable(0), nullptr) << c.what;
    EXPECT_NE(DebugSide_SourceText(0), nullptr) << c.what;
  }

  // Framing: a wrong FORM size, a chunk running past the end, a table count
  // past its chunk: no side file at all.
  struct Frame {
    const char* what;
    size_t at;
    uint32_t value;
  } frames[] = {{"FORM size", 4, 1}, {"chunk size", dbgi - 4, 0x10000000u}, {"DBGI count", dbgi, 0x10000000u}};
  for (const Frame& f : frames) {
    std::vector<uint8_t> image = good;
    SetWord(image, f.at, f.value);
    EXPECT_FALSE(DebugSide_Install(image.data(), image.size())) << f.what;
    EXPECT_EQ(DebugSide_SourceText(0), nullptr) << f.what;
  }
}

}  // namespace
