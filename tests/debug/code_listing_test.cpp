// Listing lines of bytecode, and source lines with "#line" directives.
#include "debug/code_listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/vm_buffer.h"
#include "support/capture_console.h"

namespace {

void Put32(std::vector<uint8_t>& code, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  code.insert(code.end(), p, p + 4);
}

// The listing line of the first instruction without its "[address] " head.
std::string ListOne(const std::vector<uint8_t>& code, uint32_t offset = 0, uint32_t* next = nullptr) {
  CaptureConsole console;
  const uint32_t end = VM_ListInstruction(code.data(), static_cast<uint32_t>(code.size()), offset, &console);
  if (next != nullptr) *next = end;
  EXPECT_EQ(console.lines.size(), 1u);
  const std::string& line = console.lines.at(0);
  return line.substr(line.find("] ") + 2);
}

TEST(CodeListing, LinesLayOutBytesMnemonicSuffixesAndImmediate) {
  struct Case {
    std::vector<uint32_t> words;
    std::string expected;
  } cases[] = {
      // 4-byte instruction: 8 hex digits then 17 spaces to column 36.
      {{0x0C220000u}, "00000000 : 0000220c                 add.i.i   \n"},
      // push.i keeps its value in the word.
      {{0x8402FFFEu}, "00000000 : feff0284                 push.i.i  -2\n"},
      // 12-byte instruction (push.d): 24 hex digits then 1 space.
      {{0xC0000000u, 0x00000000u, 0x3FF80000u},
       "00000000 : 000000c0000000000000f83f push.d    1.500000\n"},
      {{0xC0040000u, 1u}, "00000000 : 000004c001000000         push.b    true\n"},
      // 0xFF carries bit 30 with type 15: the low 16 bits list as its value.
      {{0xFFFF0000u}, "00000000 : 0000ffff                 break     0\n"},
      {{0xFFFFFFF5u}, "00000000 : f5ffffff                 pushref   -11\n"},
      {{0x9D000000u}, "00000000 : 0000009d                 exit.d    \n"},
      {{0x05520000u}, "00000000 : 00005205                 popv.i.v  \n"},
      {{0xC2020000u, 3u}, "00000000 : 000002c203000000         push.g.i  3\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> code;
    for (uint32_t w : c.words) Put32(code, w);
    uint32_t next = 0;
    EXPECT_EQ(ListOne(code, 0, &next), c.expected);
    EXPECT_EQ(next, code.size());
  }
}

TEST(CodeListing, BranchShowsItsTargetOffset) {
  std::vector<uint8_t> code(0x20, 0);
  Put32(code, 0xB6000000u | (0x7FFFFEu));  // b with offset -2 words at 0x20
  EXPECT_EQ(ListOne(code, 0x20), "00000020 : feff7fb6                 b         0x00000018\n");
}

TEST(CodeListing, TruncatedImmediateStopsAtTheEnd) {
  std::vector<uint8_t> code;
  Put32(code, 0xC0000000u);  // push.d wants 8 more bytes
  Put32(code, 0);
  uint32_t next = 0;
  ListOne(code, 0, &next);
  EXPECT_EQ(next, code.size());
  CaptureConsole console;
  VM_ListCode(code.data(), static_cast<uint32_t>(code.size()), &console);
  EXPECT_EQ(console.lines.size(), 1u);
}

TEST(CodeListing, InstructionBoundariesFollowImmediates) {
  std::vector<uint8_t> code;
  Put32(code, 0xC0000000u);  // 0: push.d, 12 bytes
  Put32(code, 0);
  Put32(code, 0);
  Put32(code, 0x0C220000u);  // 12: add
  const uint32_t size = static_cast<uint32_t>(code.size());
  struct Case {
    uint32_t offset;
    bool boundary;
  } cases[] = {{0, true}, {4, false}, {8, false}, {12, true}, {16, false}, {2, false}, {0xFFFFFFFFu, false}};
  for (const Case& c : cases) EXPECT_EQ(VM_IsInstructionBoundary(code.data(), size, c.offset), c.boundary) << c.offset;
}

// A line table over entries {offset, position}.
struct Table {
  std::vector<LineEntry> entries;
  VMBuffer buffer;
  explicit Table(std::vector<LineEntry> e) : entries(std::move(e)) {
    buffer.bytecode = reinterpret_cast<const uint8_t*>(entries.data());
    buffer.size = static_cast<int32_t>(entries.size() * sizeof(LineEntry));
  }
  ~Table() { buffer.bytecode = nullptr; }
};

TEST(SourceLines, LineEntryIsTheLastAtOrBeforeTheOffset) {
  Table t({{8, 0}, {20, 5}, {40, 9}});
  EXPECT_EQ(Debug_FindLineEntry(&t.buffer, 4), nullptr);
  EXPECT_EQ(Debug_FindLineEntry(&t.buffer, 8), &t.entries[0]);
  EXPECT_EQ(Debug_FindLineEntry(&t.buffer, 39), &t.entries[1]);
  EXPECT_EQ(Debug_FindLineEntry(&t.buffer, 1000), &t.entries[2]);
  EXPECT_EQ(Debug_FindLineEntry(nullptr, 8), nullptr);
}

TEST(SourceLines, DirectiveAtTheSecondCharacterRenumbersLines) {
  // Character positions: "a = 1;\n" is 0..6, the directive line starts at 7.
  static const char text[] = "a = 1;\n #line scr_player 40\nb = 2;\n#line scr_enemy 7\nc = é;\nd";
  struct Case {
    int32_t position;
    int32_t line;
    const char* file;
    const char* text;
  } cases[] = {
      {0, 1, "", "a = 1;"},
      {8, 40, "scr_player", " #line scr_player 40"},
      {28, 41, "scr_player", "b = 2;"},
      // A directive at the first character is an ordinary line.
      {36, 42, "scr_player", "#line scr_enemy 7"},
      {55, 43, "scr_player", "c = é;"},
      {60, 44, "scr_player", "d"},
      {999, -1, "", "d"},
  };
  for (const Case& c : cases) {
    const LineEntry e{0, c.position};
    std::string file;
    EXPECT_EQ(Debug_MapSourceLine(&e, text, &file), c.line) << c.position;
    EXPECT_EQ(file, c.file) << c.position;
    EXPECT_EQ(Debug_GetSourceLineText(&e, text), c.text) << c.position;
  }
  EXPECT_EQ(Debug_MapSourceLine(nullptr, text), -1);
  EXPECT_EQ(Debug_GetSourceLineText(nullptr, text), "<unknown source line>");
}

TEST(SourceLines, LongLineIsCutBeforeAPartialCharacter) {
  std::string text(254, 'x');
  text += "éé";  // bytes 254..257: the second character would straddle 255
  const LineEntry e{0, 0};
  EXPECT_EQ(Debug_GetSourceLineText(&e, text.c_str()), std::string(254, 'x'));
  Debug_ClearLineMaps();
}

}  // namespace
