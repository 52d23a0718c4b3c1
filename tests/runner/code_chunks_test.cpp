// VARI and FUNC use chains, the old-opcode conversion, GLOB/VDEN/FEAT and the
// texture-page renumbering, over packer-built files.
#include "runner/code_chunks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/function_table.h"
#include "core/variable_names.h"
#include "packer/code_lists_chunk.h"
#include "packer/texture_chunk.h"
#include "runner/header_chunk.h"
#include "runner/runner_fixture.h"
#include "runner/texture_pages.h"

namespace {

using runnertest::LoaderTest;

// Instruction words: push.v self, pop.v.v self, call.i with one argument,
// pushref, exit, and a variable operand's kept top bits.
constexpr uint32_t kPushVarSelf = 0xC005FFFFu;
constexpr uint32_t kPopVarSelf = 0x4555FFFFu;
constexpr uint32_t kCallOne = 0xD9020001u;
constexpr uint32_t kPushRef = 0xFF02FFF5u;
constexpr uint32_t kExit = 0x9D000000u;
constexpr uint32_t kVarOperand = 0xB0000000u;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// Two records that use one variable twice and two built-ins, one of them by
// a function-reference push.
packer::DataFile ChainedGame(uint8_t version) {
  packer::DataFile file;
  file.Header().bytecodeVersion = version;
  packer::CodeEntry one;
  one.name = "vdk_code_one";
  one.bytecode = Words({kPushVarSelf, kVarOperand, kCallOne, 0, kPopVarSelf, kVarOperand, kExit});
  const int32_t score = file.AddVariable("vdk_hp", -1, -1);
  const int32_t builtin = file.AddFunction("vdk_test_builtin");
  one.variableUses = {{0, score}, {16, score}};
  one.functionUses = {{8, builtin}};
  file.AddCode(one);
  if (version >= 15) {
    packer::CodeEntry two;
    two.name = "vdk_code_two";
    two.bytecode = Words({kPushRef, 0, kPushVarSelf, kVarOperand, kExit});
    two.functionUses = {{0, file.AddFunction("vdk_test_other")}};
    two.variableUses = {{8, file.AddVariable("vdk_gold", -1, -1)}};
    file.AddCode(two);
  }
  for (const char* tag : {"GEN8", "CODE", "VARI", "FUNC", "STRG"}) file.AddChunk(tag);
  return file;
}

uint8_t ReadU8Version() { return Header_State().version; }

// The image offset of bytecode word `index` of code record `record`.
uint32_t CodeWordAt(int record, int index) {
  ChunkView code{};
  EXPECT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("CODE"), &code));
  const uint32_t recordAt = ReadU32(code.body + 4 + 4 * record);
  const uint8_t* at;
  if (ReadU8Version() >= 15) {
    at = Wad_Image() + recordAt + 12 + static_cast<int32_t>(ReadU32(Wad_Image() + recordAt + 12));
  } else {
    at = Wad_Image() + recordAt + 8;
  }
  return static_cast<uint32_t>(at + 4 * index - Wad_Image());
}

// The bytecode word itself.
uint32_t CodeWord(int record, int index) { return ReadU32(Wad_Image() + CodeWordAt(record, index)); }

class CodeChunks : public LoaderTest {};

TEST_F(CodeChunks, ModernChainsAreBoundInPlace) {
  ASSERT_TRUE(BothPasses(Pack(ChainedGame(17))));
  const int32_t score = Variable_FindSlot(0, "vdk_hp");
  const int32_t lives = Variable_FindSlot(0, "vdk_gold");
  ASSERT_GE(score, kVariableSlotBase);
  ASSERT_GE(lives, kVariableSlotBase);
  int32_t builtin = -1, other = -1;
  ASSERT_TRUE(Function_Find("vdk_test_builtin", &builtin));
  ASSERT_TRUE(Function_Find("vdk_test_other", &other));

  // Variable words keep their top 5 bits and take the slot in the low 27.
  EXPECT_EQ(CodeWord(0, 1), (kVarOperand & 0xF8000000u) | (static_cast<uint32_t>(score) & 0x07FFFFFFu));
  EXPECT_EQ(CodeWord(0, 5), (kVarOperand & 0xF8000000u) | (static_cast<uint32_t>(score) & 0x07FFFFFFu));
  EXPECT_EQ(CodeWord(1, 3), (kVarOperand & 0xF8000000u) | (static_cast<uint32_t>(lives) & 0x07FFFFFFu));
  // A call takes the id; a function-reference push is marked.
  EXPECT_EQ(CodeWord(0, 3), static_cast<uint32_t>(builtin));
  EXPECT_EQ(CodeWord(1, 1), static_cast<uint32_t>(other) | 0x05000000u);
  // Instruction words are untouched.
  EXPECT_EQ(CodeWord(0, 0), kPushVarSelf);
  EXPECT_EQ(CodeWord(1, 4), kExit);
}

TEST_F(CodeChunks, LegacyChainsBindAndOldOpcodesConvert) {
  packer::DataFile file = ChainedGame(14);
  packer::CodeEntry compare;
  compare.name = "vdk_code_compare";
  // Old compare 0x13 (with its type bits), an old push with an 8-byte operand
  // whose second word looks like an opcode, then old exit.
  compare.bytecode = Words({0x13550000u, 0xC0000000u, 0x13000000u, 0x13000000u, kExit});
  file.AddCode(compare);
  ASSERT_TRUE(BothPasses(Pack(file)));
  const int32_t score = Variable_BindNameLegacy("vdk_hp");
  // Before 15 the chain field is 29 bits: the packer kept the top 3 operand bits.
  EXPECT_EQ(CodeWord(0, 1), (kVarOperand & 0xE0000000u) | (static_cast<uint32_t>(score) & 0x07FFFFFFu));
  int32_t builtin = -1;
  ASSERT_TRUE(Function_Find("vdk_test_builtin", &builtin));
  EXPECT_EQ(CodeWord(0, 3), static_cast<uint32_t>(builtin));  // no reference mark before 15

  // 0x13 -> compare 0x15 with kind 3 in bits 8-15.
  EXPECT_EQ(CodeWord(1, 0), 0x15550300u);
  // The push (low bits 0 -> 0, high bits kept) and its operand words stay.
  EXPECT_EQ(CodeWord(1, 1), 0xC0000000u);
  EXPECT_EQ(CodeWord(1, 2), 0x13000000u);
  EXPECT_EQ(CodeWord(1, 3), 0x13000000u);
  EXPECT_EQ(CodeWord(1, 4), 0x9C000000u);  // old exit: low bits 29 -> 0x1C
  // The first record's call (old 0xD9: low bits 25 -> 0x18) was converted too.
  EXPECT_EQ(CodeWord(0, 2) >> 24, 0xD8u);
}

// An older-format file loaded after another in the same process binds its
// variables to the slots a fresh process gives them (saves record slots).
TEST_F(CodeChunks, SecondLegacyFileBindsFromItsOwnFirstRecord) {
  packer::DataFile earlier;
  earlier.Header().bytecodeVersion = 14;
  earlier.AddVariable("vdk_earlier_only", -1, -1);
  earlier.AddVariable("vdk_earlier_too", -1, -1);
  for (const char* tag : {"GEN8", "CODE", "VARI", "FUNC", "STRG"}) earlier.AddChunk(tag);
  ASSERT_TRUE(BothPasses(Pack(earlier)));
  Wad_Free();

  ASSERT_TRUE(BothPasses(Pack(ChainedGame(14))));
  const int32_t score = Variable_FindSlot(0, "vdk_hp");
  EXPECT_EQ(score, kVariableSlotBase);
  EXPECT_EQ(CodeWord(0, 1), (kVarOperand & 0xE0000000u) | (static_cast<uint32_t>(kVariableSlotBase) & 0x07FFFFFFu));
  EXPECT_EQ(Variable_FindSlot(0, "vdk_earlier_only"), -1);
}

TEST_F(CodeChunks, OpcodeTable) {
  const uint8_t expected[32] = {0x00, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x15, 0x15, 0x15, 0x15,
                                0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1F};
  for (uint8_t i = 0; i < 32; ++i) EXPECT_EQ(Bytecode_ConvertOpcode(i), expected[i]) << int(i);
  EXPECT_EQ(Bytecode_ImmediateSize(0x40000000u), 8u);
  EXPECT_EQ(Bytecode_ImmediateSize(0x40020000u), 4u);
  EXPECT_EQ(Bytecode_ImmediateSize(0x40070000u), 0u);
  EXPECT_EQ(Bytecode_ImmediateSize(0x00000000u), 0u);
}

TEST_F(CodeChunks, ChainsLeavingTheCodeRefuseTheFile) {
  std::vector<uint8_t> image = Pack(ChainedGame(17));
  ASSERT_TRUE(FirstPass(image));  // the header tells the layout that the offsets below use
  const uint32_t variableRef = CodeWordAt(0, 1);  // first use of the variable
  const uint32_t functionRef = CodeWordAt(1, 1);  // the only use of vdk_test_other
  ChunkView vari{}, func{}, strg{};
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("VARI"), &vari));
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("FUNC"), &func));
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("STRG"), &strg));
  const uint32_t variFirstUse = vari.Offset() + 12 + 16;  // record 0's first-use field
  const uint32_t funcFirstUse = func.Offset() + 4 + 8;
  const uint32_t strgAt = strg.Offset();
  Wad_Free();

  struct Case {
    const char* what;
    uint32_t at;
    uint32_t value;
    bool firstPassFails;
    uint32_t alsoAt = 0;  // a second edit, when not 0
    uint32_t alsoValue = 0;
  } cases[] = {
      {"variable chain starts in the strings", variFirstUse, strgAt, true},
      {"variable chain starts past the file", variFirstUse, 0x7FFFFF00u, true},
      {"variable distance leads out of the code", variableRef, 0x0000F000u, true},
      {"variable distance leads backwards out of the file", variableRef, 0x0FFF0000u, true},
      {"function chain starts in the strings", funcFirstUse, strgAt, false},
      // vdk_test_other (record 1 of FUNC) gets a second use far beyond the code.
      {"function distance leads out of the code", functionRef, 0x7FFF0000u, false, funcFirstUse + 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> broken = image;
    std::memcpy(&broken[c.at], &c.value, 4);
    if (c.alsoAt != 0) std::memcpy(&broken[c.alsoAt], &c.alsoValue, 4);
    const std::vector<uint8_t> before = broken;
    const bool first = FirstPass(broken);
    EXPECT_EQ(first, !c.firstPassFails);
    if (first) {
      EXPECT_FALSE(LoadGameData());
    }
    // Nothing was written outside the code: the strings are as they were.
    EXPECT_EQ(std::memcmp(Wad_Image() + strgAt, before.data() + strgAt, 64), 0);
    Wad_Free();
  }
}

TEST_F(CodeChunks, LegacyVariableNameOutsideTheFileIsRefusedNotLoopedOn) {
  packer::DataFile file;
  file.Header().bytecodeVersion = 14;
  file.AddChunk("GEN8");
  // One 12-byte record whose name offset lies past the end of the file.
  file.AddRawChunk("VARI", {0xF0, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0});
  file.AddChunk("STRG");
  EXPECT_FALSE(FirstPass(Pack(file)));
}

TEST_F(CodeChunks, SmallModernVariableChunkDefinesNone) {
  packer::DataFile file;
  file.AddChunk("GEN8");
  file.AddRawChunk("VARI", std::vector<uint8_t>(24, 0));
  file.AddChunk("STRG");
  ASSERT_TRUE(FirstPass(Pack(file)));
  EXPECT_EQ(Variable_NameCount(), 0);  // the tables restarted empty
  EXPECT_TRUE(LoadGameData());
}

TEST_F(CodeChunks, ListsAreKept) {
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::Chunk_AddGameEndCode(file, {3, 1});
  packer::Chunk_AddFeatures(file, {"vdk_feature_a", "vdk_feature_b"});
  file.AddChunk("STRG");
  ASSERT_TRUE(BothPasses(Pack(file)));
  EXPECT_EQ(Code_GameEndList(), (std::vector<int32_t>{3, 1}));
  ASSERT_EQ(Code_FeatureList().size(), 2u);
  EXPECT_STREQ(Code_FeatureList()[1], "vdk_feature_b");
}

using CodeChunksDeathTest = CodeChunks;

TEST_F(CodeChunksDeathTest, UnknownFunctionEndsTheProcessWithStatusOne) {
  packer::DataFile file = ChainedGame(17);
  file.AddFunction("vdk_no_such_function");
  const std::vector<uint8_t> image = Pack(file);
  EXPECT_EXIT(
      {
        g_pReleaseConsole = g_pDebugConsole = g_pStartupConsole = new DummyConsole;
        BothPasses(image);
      },
      ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Texture pages
// ---------------------------------------------------------------------------

class TexturePages : public LoaderTest {
 protected:
  // The loader keeps pages in its own table unless a texture layer is wired
  // (the wiring tests wire one for the process).
  void SetUp() override {
    LoaderTest::SetUp();
    TexturePages_SetTextureHook(nullptr);
  }
  void TearDown() override {
    TexturePages_SetTextureHook(nullptr);
    LoaderTest::TearDown();
  }
};

int16_t ItemPage(int item) {
  ChunkView tpag{};
  EXPECT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("TPAG"), &tpag));
  const uint32_t at = ReadU32(tpag.body + 4 + 4 * item);
  int16_t page;
  std::memcpy(&page, Wad_Image() + at + 20, 2);
  return page;
}

TEST_F(TexturePages, ItemsAreRenumberedToTextureIndices) {
  TexturePages_SetTextureHook([](const TexturePage& page) { return page.txtrIndex + 10; });
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::Chunk_AddTexturePageItems(file, {{0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 0},
                                           {8, 0, 8, 8, 0, 0, 8, 8, 8, 8, 1},
                                           {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, -1},
                                           {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 2}});
  packer::TexturePageDesc withImage;
  withImage.width = 16;
  withImage.height = 8;
  withImage.image = {0x89, 'P', 'N', 'G', 1, 2, 3};
  packer::TexturePageDesc without;
  without.width = 4;
  without.height = 2;
  packer::Chunk_AddTexturePages(file, {withImage, without});
  file.AddChunk("STRG");
  ASSERT_TRUE(BothPasses(Pack(file)));
  EXPECT_EQ(ItemPage(0), 10);
  EXPECT_EQ(ItemPage(1), 11);
  EXPECT_EQ(ItemPage(2), -1);  // reported, unchanged
  EXPECT_EQ(ItemPage(3), 2);
  int reported = 0;
  for (const std::string& line : debug.lines) reported += line == "what!!!!\n";
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(TexturePages_Map(), (std::vector<int32_t>{10, 11}));
}

// Two TPAG entries naming the same item must renumber its page once: a second
// pass would map the texture index again, as if it were a page number.
TEST_F(TexturePages, ItemListedTwiceIsRenumberedOnce) {
  TexturePages_SetTextureHook([](const TexturePage& page) { return page.txtrIndex + 1; });
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::Chunk_AddTexturePageItems(file, {{0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 0}, {0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 1}});
  packer::Chunk_AddTexturePages(file, {packer::TexturePageDesc{}, packer::TexturePageDesc{}});
  file.AddChunk("STRG");
  std::vector<uint8_t> image = Pack(file);
  Wad_AdoptImage(image);
  ChunkView tpag{};
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("TPAG"), &tpag));
  const size_t listAt = size_t(tpag.body - Wad_Image()) + 4;
  Wad_Free();
  std::memcpy(&image[listAt + 4], &image[listAt], 4);  // the second entry names the first item
  ASSERT_TRUE(BothPasses(image));
  EXPECT_EQ(ItemPage(0), 1);
  EXPECT_EQ(ItemPage(1), 1);
}

TEST_F(TexturePages, PagesKeptAsBlobsWithoutATextureLayer) {
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::TexturePageDesc page;
  page.width = 16;
  page.height = 8;
  page.flags = 1;
  page.image = {0x89, 'P', 'N', 'G'};
  packer::Chunk_AddTexturePages(file, {page, packer::TexturePageDesc{}});
  file.AddChunk("STRG");
  ASSERT_TRUE(BothPasses(Pack(file)));
  ASSERT_EQ(TexturePages_Table().size(), 2u);
  const TexturePage& first = TexturePages_Table()[0];
  EXPECT_TRUE(Wad_ContainsPointer(first.blob));
  EXPECT_EQ(first.blobSize, 4u);
  EXPECT_EQ(std::memcmp(first.blob, "\x89PNG", 4), 0);
  EXPECT_EQ(first.width, 16);
  EXPECT_FLOAT_EQ(first.inverseHeight, 1.0f / 8.0f);
  EXPECT_EQ(TexturePages_Table()[1].blob, nullptr);
  EXPECT_TRUE(debug.Has("TXTR before TPAG"));
}

TEST_F(TexturePages, PageImageOutsideTheFileIsRefused) {
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::TexturePageDesc page;
  page.image = {1, 2, 3, 4};
  packer::Chunk_AddTexturePages(file, {page});
  file.AddChunk("STRG");
  std::vector<uint8_t> image = Pack(file);
  Wad_AdoptImage(image);
  ChunkView txtr{};
  ASSERT_TRUE(Wad_FindChunk(Wad_Image(), Wad_ImageSize(), Chunk_Tag("TXTR"), &txtr));
  const uint32_t lengthAt = ReadU32(txtr.body + 4) + 8;
  Wad_Free();
  const uint32_t huge = 0x7FFFFFFF;
  std::memcpy(&image[lengthAt], &huge, 4);
  EXPECT_TRUE(FirstPass(image));
  EXPECT_FALSE(LoadGameData());
}

}  // namespace
