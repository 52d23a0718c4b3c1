// Asset lookup and asset tags: the lookup order over stand-in owners, the
// typed references and their printed names, and the tag built-ins' asset
// argument, list argument and store changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "core/value_text.h"
#include "drawing/asset_lookup.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "runner/language_tags.h"
#include "runner/module_wiring_resources.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Stand-in tables: sprites "hero" (0) and "shared" (1); sounds "shared" (0)
// and "beep" (1); rooms "rm_start" (0) and "5" (1).
struct Stub {
  // The position in the array is the asset's index.
  const char* names[2];
};
// "shared" is both sprite 1 and sound 0, so the index found for it tells which owner was asked
// first.
const Stub kSprites{{"hero", "shared"}};
const Stub kSounds{{"shared", "beep"}};
// The room called "5" has index 1, so looking up the number 5 as text cannot be confused with
// using it as an index.
const Stub kRooms{{"rm_start", "5"}};

// Taking the table as a template argument lets the lambdas below read S without capturing
// anything.
template <const Stub& S>
AssetOwner StubOwner() {
  AssetOwner o;
  o.find = [](const char* n) -> int32_t {
    for (int32_t i = 0; i < 2; i++)
      if (std::strcmp(S.names[i], n) == 0) return i;
    return -1;
  };
  o.exists = [](int32_t i) { return i == 0 || i == 1; };
  // Null for an index outside the table, which Asset_GetName passes on to its caller.
  o.name = [](int32_t i) -> const char* { return (i == 0 || i == 1) ? S.names[i] : nullptr; };
  o.list = [](std::vector<int32_t>* out) { *out = {0, 1}; };
  return o;
}

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t k = 0; k < kAssetKindCount; k++) Asset_SetOwner(k, AssetOwner{});
    Asset_SetOwner(kAssetSprite, StubOwner<kSprites>());
    Asset_SetOwner(kAssetSound, StubOwner<kSounds>());
    Asset_SetOwner(kAssetRoom, StubOwner<kRooms>());
    // The table is emptied before the two additions so that "draw_sprite" gets index 0, which the
    // lookup test relies on.
    Function_FreeTable();
    Function_Add("draw_sprite", Builtin_ReturnZero, 1, 1);
    Function_Add("@@internal", Builtin_ReturnZero, 1, 1);
    ModuleWiring_InstallAssetHooks();
    Tags_Clear();
  }
  void TearDown() override {
    Tags_Clear();
    Function_FreeTable();
    Asset_ResetOwners();
    g_AssetNameHook = nullptr;
  }
};

// A reference packs its kind in the upper 32 bits and its index in the lower 32: Ref(0x1000001, 1)
// is 0x0100000100000001. In an asset reference the low digits of the kind are the asset type, here
// 1 for a sprite.
int32_t RefKindOf(const RValue& v) { return int32_t(uint64_t(v.i64) >> 32); }
int32_t RefIndexOf(const RValue& v) { return int32_t(uint32_t(uint64_t(v.i64))); }

std::string Text(const RValue& v) {
  TextBuilder b;
  RValue_AppendText(&v, &b);
  // The builder may have no buffer, so null becomes an empty string; otherwise the length bounds
  // the copy.
  return b.data ? std::string(b.data, size_t(b.length)) : std::string();
}

// Runs a routine on the given arguments and returns its result.
RValue Call(BuiltinRoutine routine, std::vector<RValue> args) {
  RValue result = Undef();
  routine(result, nullptr, nullptr, int(args.size()), args.data());
  // Call takes over its arguments and frees them once the routine has returned, which lets tests
  // build them inline.
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// Reads `str` of each element without checking its kind, so it suits only arrays of strings. It
// also frees the array, which the caller must not use afterwards.
std::vector<std::string> Strings(RValue& array) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < RValue_GetArrayLength(&array); i++) {
    const RValue& e = array.arr->items[i];
    out.push_back(e.str && e.str->text ? e.str->text : "");
  }
  RValue_Free(&array);
  return out;
}

RValue StrArray(std::vector<RValue> elements) {
  RValue a{};
  // Zero values from a null pointer make an empty array for the pushes below.
  Array_SetReals(&a, 0, static_cast<const double*>(nullptr));
  for (RValue& e : elements) {
    Array_PushValue(&a, &e);
    // The array keeps its own hold on a pushed value, so the local one is released here. Elements
    // need not be strings; several tests mix in numbers.
    RValue_Free(&e);
  }
  return a;
}

TEST_F(AssetTest, LookupOrderAndBuiltinNames) {
  const struct {
    const char* name;
    int32_t index, kind;
  } cases[] = {
      {"shared", 1, kAssetSprite},       // sprite beats sound
      {"beep", 1, kAssetSound},          // sounds before rooms
      {"rm_start", 0, kAssetRoom},
      {"draw_sprite", 0, kAssetScript},  // a built-in's table index
      {"@@internal", -1, -1},            // never reaches the built-in table
      {"nothing", -1, -1},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a kind left over from an earlier hit cannot hide a miss.
    int32_t kind = -1;
    EXPECT_EQ(Asset_FindByName(c.name, &kind), c.index) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  EXPECT_STREQ(Asset_GetName(0, kAssetScript), "draw_sprite");
  EXPECT_EQ(Asset_GetName(2, kAssetSprite), nullptr);
  EXPECT_EQ(Asset_GetName(-1, kAssetSprite), nullptr);
  // Kind 12 is a gap in the names: it reads "unknown" like an out-of-range kind, although 13 is
  // valid.
  EXPECT_STREQ(AssetKind_GetName(12), "unknown");
  EXPECT_STREQ(AssetKind_GetName(-1), "unknown");
  EXPECT_STREQ(AssetKind_GetName(13), "tile set");
}

TEST_F(AssetTest, GetIndexAndTypeOverNamesNumbersAndReferences) {
  RValue r = Call(F_AssetGetIndex, {Str("shared")});
  EXPECT_EQ(r.kind, uint32_t(kValueRef));
  EXPECT_EQ(RefKindOf(r), 0x1000001);
  EXPECT_EQ(RefIndexOf(r), 1);
  // Printed by name once the hooks are in.
  EXPECT_EQ(Text(r), "ref sprite shared");
  // A number is looked up as its text: room "5".
  r = Call(F_AssetGetIndex, {Num(5)});
  EXPECT_EQ(RefKindOf(r), 0x1000003);
  EXPECT_EQ(RefIndexOf(r), 1);
  // An asset reference gives its plain index.
  r = Call(F_AssetGetIndex, {Ref(0x1000001, 1)});
  EXPECT_EQ(r.kind, uint32_t(kValueNumber));
  EXPECT_EQ(r.real, 1.0);
  // A miss is the plain number -1, not a reference.
  r = Call(F_AssetGetIndex, {Str("nothing")});
  EXPECT_EQ(r.real, -1.0);

  // Names and asset references give the type number. The references of kind 0x4000001 and
  // 0x2000002 end in 1 and 2 like a sprite and a sound, but they are not asset references, so they
  // give -1.
  const struct {
    RValue arg;
    double type;
  } types[] = {{Str("shared"), 1}, {Str("draw_sprite"), 5}, {Ref(0x1000003, 0), 3},
               {Ref(0x4000001, 100001), -1}, {Ref(0x2000002, 0), -1}, {Str("nothing"), -1}};
  for (const auto& t : types) {
    RValue result = Call(F_AssetGetType, {t.arg});
    EXPECT_EQ(result.real, t.type) << Text(t.arg);
  }
}

TEST_F(AssetTest, GetIdsListsTheOwnerAndNothingForUnknownTypes) {
  RValue ids = Call(F_AssetGetIds, {Num(1)});
  ASSERT_EQ(RValue_GetArrayLength(&ids), 2);
  EXPECT_EQ(RefKindOf(ids.arr->items[1]), 0x1000001);
  EXPECT_EQ(RefIndexOf(ids.arr->items[1]), 1);
  RValue_Free(&ids);
  for (double type : {4.0, 12.0, 99.0, -1.0}) {
    RValue none = Call(F_AssetGetIds, {Num(type)});
    EXPECT_EQ(RValue_GetArrayLength(&none), 0) << type;
    RValue_Free(&none);
  }
}

TEST_F(AssetTest, AddTagsDedupesAndRemovalMovesTheLastTagIntoTheGap) {
  // The number is skipped and the second "a" is a duplicate, so one tag is stored. The result is 1
  // when the call changed something, hence 0 when the same list is added again.
  EXPECT_EQ(Call(F_AssetAddTags, {Str("hero"), StrArray({Str("a"), Num(3), Str("a")})}).real, 1.0);
  EXPECT_EQ(Call(F_AssetAddTags, {Str("hero"), StrArray({Str("a"), Num(3), Str("a")})}).real, 0.0);
  EXPECT_EQ(Call(F_AssetAddTags, {Str("hero"), StrArray({Str("b"), Str("c"), Str("")})}).real, 1.0);
  RValue tags = Call(F_AssetGetTags, {Str("hero")});
  EXPECT_EQ(Strings(tags), (std::vector<std::string>{"a", "b", "c"}));
  // From a, b, c, removing "a" moves "c" into slot 0 and leaves c, b. A second removal finds
  // nothing and gives 0.
  EXPECT_EQ(Call(F_AssetRemoveTags, {Str("hero"), Str("a")}).real, 1.0);
  EXPECT_EQ(Call(F_AssetRemoveTags, {Str("hero"), Str("a")}).real, 0.0);
  // A reference to sprite 0 reaches the same tag entry as the name "hero".
  tags = Call(F_AssetGetTags, {Ref(0x1000001, 0)});
  EXPECT_EQ(Strings(tags), (std::vector<std::string>{"c", "b"}));
  // A number with its type tags that index whether or not the asset exists.
  EXPECT_EQ(Call(F_AssetAddTags, {Num(7), Str("c"), Num(3)}).real, 1.0);
  RValue names = Call(F_TagGetAssets, {Str("c")});
  EXPECT_EQ(Strings(names), (std::vector<std::string>{"hero"}));  // room 7 has no name
}

TEST_F(AssetTest, HasTagsOverListsWithoutStrings) {
  // Adding and then clearing leaves "hero" with an entry that holds no tags, unlike "shared",
  // which has no entry at all.
  Call(F_AssetAddTags, {Str("hero"), Str("a")});
  Call(F_AssetClearTags, {Str("hero")});
  const struct {
    BuiltinRoutine routine;
    const char* asset;
    RValue tags;
    double expected;
  } cases[] = {
      {F_AssetHasTags, "hero", StrArray({Num(3)}), 1},      // emptied entry still counts
      {F_AssetHasTags, "shared", StrArray({Num(3)}), 0},    // never tagged
      {F_AssetHasAnyTag, "hero", StrArray({Num(3)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.routine, {Str(c.asset), c.tags}).real, c.expected) << c.asset;
  Call(F_AssetAddTags, {Str("hero"), Str("a")});
  // One tag of the two is present: too few for the all-tags test, enough for the any-tag test.
  EXPECT_EQ(Call(F_AssetHasTags, {Str("hero"), StrArray({Str("a"), Str("never")})}).real, 0.0);
  EXPECT_EQ(Call(F_AssetHasAnyTag, {Str("hero"), StrArray({Str("a"), Str("never")})}).real, 1.0);

  CaptureConsole console;
  tagIConsole* saved = g_pDebugConsole;
  g_pDebugConsole = &console;
  // An array without elements and a value that is neither string nor array both give 0, but each
  // logs its own message.
  RValue emptyArray{};
  RValue_Free(&emptyArray);
  emptyArray.kind = kValueArray;
  emptyArray.arr = Array_Create();
  EXPECT_EQ(Call(F_AssetHasTags, {Str("hero"), emptyArray}).real, 0.0);
  EXPECT_EQ(Call(F_AssetHasTags, {Str("hero"), Num(5)}).real, 0.0);
  // The capturing console is a local object, so the global pointer must be restored before the
  // test returns.
  g_pDebugConsole = saved;
  EXPECT_TRUE(console.Has("asset_has_tags: array parameter 2 invalid\n"));
  EXPECT_TRUE(console.Has("asset_has_tags: parameter 2 should be string or array of strings\n"));
}

TEST_F(AssetTest, AssetArgumentErrorsAndKeyRefusals) {
  // A bare index does not say which kind of asset it means, so the call raises an error unless a
  // type follows.
  auto raised = RaisedDuring([] { Call(F_AssetAddTags, {Num(7), Str("a")}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "asset_add_tags() - asset type argument is required for numeric asset indexes");
  // The name already fixes the type, so an explicit type has to agree with it.
  raised = RaisedDuring([] { Call(F_AssetAddTags, {Str("hero"), Str("a"), Num(2)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "asset_add_tags() - asset 'hero' is a sprite, but optional asset type argument specified a sound");
  raised = RaisedDuring([] { Call(F_AssetGetTags, {Str("hero"), Num(1), Num(1)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "asset_get_tags() - wrong number of arguments");
  raised = RaisedDuring([] { Call(F_TagGetAssetIds, {Str("a")}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "tag_get_asset_ids() - wrong number of arguments");

  // Indices past 24 bits or types outside 0..13 would alias other assets.
  EXPECT_EQ(Call(F_AssetAddTags, {Num(16777221), Str("a"), Num(1)}).real, 0.0);
  EXPECT_EQ(Call(F_AssetAddTags, {Num(5), Str("a"), Num(14)}).real, 0.0);
  EXPECT_EQ(Call(F_AssetAddTags, {Num(-1), Str("a"), Num(1)}).real, 0.0);
  // 16777221 is 2^24 + 5: cut to 24 bits it would become 5, so a missing range check would show up
  // as a tag on sprite 5.
  EXPECT_EQ(Tags_GetAssetList(5, 1), nullptr);
}

TEST_F(AssetTest, TagGetAssetIdsKeepsEachAssetsOwnTypeForMinusOne) {
  Call(F_AssetAddTags, {Str("hero"), Str("t")});
  Call(F_AssetAddTags, {Str("beep"), Str("t")});
  // Type -1 means no filter, and each reference carries the type its asset was tagged under, so
  // sprites and sounds can share one result.
  RValue ids = Call(F_TagGetAssetIds, {Str("t"), Num(-1)});
  ASSERT_EQ(RValue_GetArrayLength(&ids), 2);
  EXPECT_EQ(Text(ids.arr->items[0]), "ref sprite hero");
  EXPECT_EQ(Text(ids.arr->items[1]), "ref sound beep");
  RValue_Free(&ids);
  // Type 2 keeps only sounds, which leaves "beep" at index 1.
  ids = Call(F_TagGetAssetIds, {Str("t"), Num(2)});
  ASSERT_EQ(RValue_GetArrayLength(&ids), 1);
  EXPECT_EQ(RefIndexOf(ids.arr->items[0]), 1);
  RValue_Free(&ids);
  // A tag that was never used gives an empty list, not an error.
  ids = Call(F_TagGetAssetIds, {Str("never"), Num(1)});
  EXPECT_EQ(RValue_GetArrayLength(&ids), 0);
  RValue_Free(&ids);
}

}  // namespace
