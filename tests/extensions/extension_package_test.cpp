// The EXTN chunk and the package lookups: round trip through the packer,
// empty slots, the maker's package, argument types past 16, options by type,
// and damaged chunks.
#include <gtest/gtest.h>

#include "core/array.h"
#include "extensions/extension_support.h"
#include "support/test_values.h"

namespace {

using namespace packer;
using testvalues::RaisedCapture;

// Builds four slots: the maker's package at 0, an empty slot at 1, and the same game package at 2
// and 3, so that lookups have a duplicate to choose from.
ExtensionChunkDesc TwoPackages() {
  ExtensionChunkDesc desc;
  ExtensionPackageDesc maker;
  maker.tag = "PellamGames";
  maker.name = "Maker";
  // A function is given as script name, export name, id, kind, result type and argument types, so
  // this one has id 9.
  maker.files.push_back({"maker.dll", 1, "", "", {{"maker_fn", "maker_fn", 9, 11, 2, {2}, {}}}});
  ExtensionPackageDesc game;
  game.name = "Tools";
  game.version = "2.5.1";
  ExtensionFunctionDesc wide{"wide", "wide_export", 4, 11, 2, {}, {}};
  // The one text type sits at index 17, past the 16 that are kept, so reading it back as 2 shows
  // that it was dropped.
  for (int i = 0; i < 20; ++i) wide.argTypes.push_back(i == 17 ? 1 : 2);
  game.files.push_back({"tools.so", 1, "tools_init", "tools_end",
                        {{"greet", "greet_export", 3, 12, 1, {1, 2}, {}}, wide}});
  game.files.push_back({"helpers.vdk", 2, "", "", {}});
  // Each option is a name, its text and a type: 0 a bool, 1 a number, 2 a text. Type 7 is unknown
  // and reads as undefined.
  game.options = {{"enabled", "True", 0}, {"lower", "true", 0}, {"ratio", "3.5abc", 1}, {"title", "Hello", 2},
                  {"odd", "x", 7}, {"enabled", "False", 0},
                  {"hex", "0x10", 1}, {"exp", " -2.5e2x", 1}, {"word", "inf", 1}};
  desc.packages = {maker, std::nullopt, game, game};
  return desc;
}

TEST_F(ExtensionWorld, ChunkRoundTripKeepsPackagesFilesFunctionsAndEmptySlots) {
  Load(TwoPackages());
  ASSERT_EQ(Extension_PackageCount(), 4);
  // An empty slot counts towards the total and keeps its index, so the packages behind it do not
  // move up.
  EXPECT_EQ(Extension_GetPackage(1), nullptr);
  CExtensionPackage* tools = Extension_GetPackage(2);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->name, "Tools");
  EXPECT_EQ(tools->version, "2.5.1");
  ASSERT_EQ(tools->FileCount(), 2);
  CExtensionFile* lib = tools->GetFile(0);
  EXPECT_EQ(lib->fileName, "tools.so");
  EXPECT_EQ(lib->initName, "tools_init");
  EXPECT_EQ(lib->finalName, "tools_end");
  CExtensionFunction* greet = lib->GetFunction(0);
  EXPECT_EQ(greet->externalName, "greet_export");
  EXPECT_EQ(greet->kind, 12);
  EXPECT_EQ(greet->returnType, 1);
  EXPECT_EQ(greet->GetArgType(0), 1);
  EXPECT_EQ(greet->GetArgType(1), 2);
  CExtensionFunction* wide = lib->GetFunction(1);
  // The count stays at 20 although only 16 types are stored, so a caller must not take it as the
  // number of known types.
  EXPECT_EQ(wide->argCount, 20);
  EXPECT_EQ(wide->GetArgType(15), 2);
  EXPECT_EQ(wide->GetArgType(17), 2) << "types past 16 are not kept";

  // Lookups: the maker's package counts for names, the first duplicate wins.
  EXPECT_EQ(Extension_FindPackage("Tools"), 2);
  EXPECT_EQ(Extension_FindPackage("Maker"), 0);
  // Package names are matched with their case.
  EXPECT_EQ(Extension_FindPackage("tools"), -1);
  EXPECT_EQ(Extension_FindFunction("greet_export"), 3);
  // A function is found by its script name as well as by its export name, and both lead to the
  // same id.
  EXPECT_EQ(Extension_FindFunction("greet"), 3);
  EXPECT_EQ(Extension_FindFunction("maker_fn"), 9);
  EXPECT_EQ(Extension_FindFunction("nothing"), -1);
  EXPECT_STREQ(Extension_GetFunctionName(4), "wide");
  // An unknown id gives a null name, where the lookups by name answer -1.
  EXPECT_EQ(Extension_GetFunctionName(77), nullptr);
}

TEST_F(ExtensionWorld, OptionsAreDecodedAndTypedByKind) {
  Load(TwoPackages());
  // Only the exact text "True" counts as true, so "true" gives 0. Numbers are read as a plain
  // decimal from the front, stopping at the first character that does not fit: "3.5abc" gives 3.5,
  // " -2.5e2x" gives -250, "0x10" stops at the x and gives 0, and "inf" gives 0.
  struct Case {
    const char* option;
    uint32_t kind;
    double number;
    const char* text;
  } cases[] = {
      {"enabled", kValueBool, 1, nullptr},  // the first of two options with one name
      {"lower", kValueBool, 0, nullptr},
      {"ratio", kValueNumber, 3.5, nullptr},
      {"title", kValueString, 0, "Hello"},
      {"odd", kValueUndefined, 0, nullptr},
      {"hex", kValueNumber, 0, nullptr},
      {"exp", kValueNumber, -250, nullptr},
      {"word", kValueNumber, 0, nullptr},
      {"missing", kValueUndefined, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RValue v{};
    Extension_GetOption(2, c.option, &v);
    EXPECT_EQ(v.kind, c.kind);
    // Text and undefined values carry no number, so the number column is ignored for them.
    if (c.kind == kValueBool || c.kind == kValueNumber) {
      EXPECT_EQ(v.real, c.number);
    }
    if (c.text) {
      EXPECT_STREQ(RValue_GetStringOrEmpty(&v), c.text);
    }
    RValue_Free(&v);
  }
  RValue v{};
  // The count is of entries, not of different names: both options called "enabled" are in the 9.
  Extension_GetOptionCount(2, &v);
  EXPECT_EQ(v.real, 9);
  Extension_GetOptionCount(1, &v);  // empty slot
  EXPECT_EQ(v.kind, static_cast<uint32_t>(kValueUndefined));
  Extension_GetVersion(2, &v);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&v), "2.5.1");
  RValue_Free(&v);
  Extension_GetOptionNames(2, &v);
  ASSERT_EQ(v.kind, static_cast<uint32_t>(kValueArray));
  ASSERT_EQ(v.arr->length, 9);
  // The names keep the order of the declaration, so the fourth is "title".
  EXPECT_STREQ(RValue_GetStringOrEmpty(&v.arr->items[3]), "title");
  RValue_Free(&v);
  Extension_GetOptions(2, &v);
  ASSERT_EQ(v.kind, static_cast<uint32_t>(kValueStruct));
  RValue* ratio = v.obj->FindMember("ratio");
  ASSERT_NE(ratio, nullptr);
  EXPECT_EQ(ratio->real, 3.5);
  // A struct holds one member per name, and the first "enabled" supplies it, as in the single
  // lookup.
  EXPECT_EQ(v.obj->FindMember("enabled")->real, 1.0);
}

TEST_F(ExtensionWorld, EmptyChunkAndDamagedChunksGiveEmptyAnswers) {
  Load(ExtensionChunkDesc{});
  EXPECT_EQ(Extension_PackageCount(), 0);
  EXPECT_EQ(Extension_FindPackage("Tools"), -1);
  // Index 0 is already out of range in an empty table, and the answer is undefined, not an error.
  RValue v{};
  Extension_GetVersion(0, &v);
  EXPECT_EQ(v.kind, static_cast<uint32_t>(kValueUndefined));

  // A count larger than the chunk, and offsets past the image: read nothing.
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0};
  // The count reads as 0x7FFFFFFF in a chunk of 8 bytes, so the table stays empty. The same bytes
  // serve as chunk and as image.
  Extension_LoadChunk(huge, sizeof huge, huge, sizeof huge);
  EXPECT_EQ(Extension_PackageCount(), 0);
  // One package at offset 0xFFFFFFF0, so close to the 32-bit limit that adding 16 would wrap round
  // to 0.
  const uint8_t wild[] = {1, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  Extension_LoadChunk(wild, sizeof wild, wild, sizeof wild);
  // The slot exists and holds a package without files, unlike an empty slot, which gives null.
  ASSERT_EQ(Extension_PackageCount(), 1);
  EXPECT_EQ(Extension_GetPackage(0)->FileCount(), 0);
}

TEST(ExtensionBase64, DecodesAndStopsAtPadding) {
  // One padding sign leaves two bytes in the last group, giving 5 in all; two signs leave one
  // byte, giving 4.
  EXPECT_EQ(Extension_DecodeBase64("SGVsbG8="), "Hello");
  EXPECT_EQ(Extension_DecodeBase64("VHJ1ZQ=="), "True");
  EXPECT_EQ(Extension_DecodeBase64(""), "");
  // Six bytes fill two whole groups, so the packer writes eight characters and no padding.
  EXPECT_EQ(packer::Base64Encode("3.5abc"), "My41YWJj");
}

}  // namespace
