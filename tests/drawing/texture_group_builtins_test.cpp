// The texture and texture-group built-ins over groups in the group table:
// names and lists, loading and unloading answers, status, the readiness trio
// over a group's textures, the load-manager modes, deleting a run-time group
// and the tileset rows' missing-tileset error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/rvalue.h"
#include "corelib/misc_builtins.h"
#include "drawing/graphics_texture_builtins.h"
#include "drawing/resource_builtins.h"
#include "gfx/d3d_device.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_group.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

// Fills the group table by hand with groups of tiny textures on a headless device, then calls the
// texture built-ins and checks their answers, console lines and raised errors. Group makes a table
// entry and its textures, Call runs one routine with an argument list, and Reals turns an array
// answer into plain numbers. The device has to run before Group makes textures, and TearDown frees
// groups and textures before shutting it down. The load settings and the console pointer outlive a
// test, so both are saved and restored.
class TextureGroupBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = g_pDebugConsole;
    g_pDebugConsole = &console;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, 8, 8));
    settings = TextureLoadManager::Settings();
  }
  void TearDown() override {
    TextureLoadManager::Settings() = settings;
    TextureGroup_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    // The sink is a member of the fixture and dies with it, so the device code must not keep a
    // pointer to it.
    GR_D3D_SetPresentSink(nullptr);
    g_pDebugConsole = saved;
  }
  template <typename R>
  RValue Call(R routine, std::vector<RValue> args) {
    // The answer starts as undefined, so a routine that never writes one is not mistaken for one
    // that answered 0.
    RValue result = Undef();
    routine(result, nullptr, nullptr, int(args.size()), args.data());
    return result;
  }
  // A group of `type` with `count` 1 x 1 textures of its own, sprites 5 and 6.
  int32_t Group(const char* name, int32_t type, int count) {
    int32_t id = -1;
    TextureGroupInfo* g = TextureGroup_Alloc(&id);
    TextureGroup_SetName(g, name);
    g->loadType = type;
    // No sprites are created for these indices; they only give the list getters something to
    // return.
    g->sprites = {5, 6};
    for (int i = 0; i < count; i++) {
      const uint8_t pixel[4] = {255, 0, 0, 255};
      const int t = GR_Texture_CreateFromPixels(1, 1, pixel, 4, 6, 0);
      // The link runs both ways: the texture stores its group's id, and the group lists the
      // texture.
      GR_Texture_Exists(t)->group = id;
      TextureGroup_Get(id)->textures.push_back(t);
    }
    // This comes last, when the group's texture list is complete.
    TextureGroup_UpdateLoadedFlags(id);
    return id;
  }
  static std::vector<double> Reals(const RValue& v) {
    std::vector<double> out;
    // A lone -999 marks an answer that is not an array, which keeps it apart from the empty array
    // an unknown group gives.
    if (RValue_GetKind(&v) != kValueArray) return {-999};
    for (int32_t i = 0; i < Array_GetLength(v.arr); i++) out.push_back(Array_GetItem(v.arr, i)->real);
    return out;
  }
  CaptureConsole console;
  tagIConsole* saved = nullptr;
  GpuHeadlessSink sink{""};
  TextureLoadSettings settings;
};

TEST_F(TextureGroupBuiltinsTest, NamesListsAndExistence) {
  RValue none = Call(F_TexturegroupGetNames, {});
  // With no groups at all the answer is undefined, not an empty array.
  EXPECT_EQ(RValue_GetKind(&none), kValueUndefined);
  Group("Scenery", kTextureGroupDefault, 2);
  Group("people", kTextureGroupRunTime, 1);
  RValue names = Call(F_TexturegroupGetNames, {});
  ASSERT_EQ(RValue_GetKind(&names), kValueArray);
  ASSERT_EQ(Array_GetLength(names.arr), 2);
  // Names come in the order the groups were made, and the string is read before the array is
  // freed.
  EXPECT_STREQ(RValue_GetStringOrEmpty(Array_GetItem(names.arr, 1)), "people");
  RValue_Free(&names);

  EXPECT_TRUE(Call(F_TexturegroupExists, {Str("SCENERY")}).real != 0);
  EXPECT_FALSE(Call(F_TexturegroupExists, {Str("sky")}).real != 0);
  EXPECT_FALSE(Call(F_TexturegroupExists, {Num(0)}).real != 0);  // not a name

  RValue sprites = Call(F_TexturegroupGetSprites, {Str("scenery")});
  EXPECT_EQ(Reals(sprites), (std::vector<double>{5, 6}));
  RValue_Free(&sprites);
  RValue textures = Call(F_TexturegroupGetTextures, {Str("scenery")});
  EXPECT_EQ(Reals(textures).size(), 2u);
  RValue_Free(&textures);
  RValue unknown = Call(F_TexturegroupGetFonts, {Str("sky")});
  EXPECT_EQ(Reals(unknown), std::vector<double>{});
  RValue_Free(&unknown);

  const struct {
    void (*routine)(RValue&, CInstance*, CInstance*, int, RValue*);
    const char* error;
  } getters[] = {
      {F_TexturegroupGetTextures, "texturegroup_get_textures() - needs the name of the texture group"},
      {F_TexturegroupGetSprites, "texturegroup_get_sprites() - needs the name of the texture group"},
      {F_TexturegroupGetFonts, "texturegroup_get_fonts() - needs the name of the texture group"},
      {F_TexturegroupGetTilesets, "texturegroup_get_tilesets() - needs the name of the texture group"},
  };
  for (const auto& g : getters) {
    RValue result = Undef();
    // The name is a good one; it is the extra second argument that makes the getter raise and
    // answer -1.
    auto raised = RaisedDuring([&] { result = Call(g.routine, {Str("scenery"), Num(1)}); });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], g.error);
    EXPECT_EQ(result.real, -1.0);
  }
}

TEST_F(TextureGroupBuiltinsTest, LoadUnloadAndStatusAnswerByKind) {
  Group("scenery", kTextureGroupDefault, 1);
  const int32_t lazy = Group("lazy", kTextureGroupDynamic, 1);
  struct Case {
    const char* what;
    void (*routine)(RValue&, CInstance*, CInstance*, int, RValue*);
    std::vector<RValue> args;
    double result;
    const char* line;  // a debug-console line it writes, or null
  };
  // The order matters for the last two cases: the status is unloaded only because the case before
  // it unloaded the group.
  const Case cases[] = {
      {"load a Default group", F_TexturegroupLoad, {Str("scenery")}, 0,
       "Only dynamic groups can be loaded with texturegroup_load() - \"scenery\" is of type Default"},
      {"load an unknown group", F_TexturegroupLoad, {Str("sky")}, -1, "texturegroup_load(): Texture group \"sky\""},
      {"load by number", F_TexturegroupLoad, {Num(0)}, -1, nullptr},
      {"unload a Default group", F_TexturegroupUnload, {Str("scenery")}, -1,
       "Texture group scenery is in WAD and can't be unloaded"},
      {"unload an unknown group", F_TexturegroupUnload, {Str("sky")}, -1, "\"sky\""},
      {"status of a Default group", F_TexturegroupGetStatus, {Str("scenery")}, kGroupStatusLoaded, nullptr},
      {"status of an unknown group", F_TexturegroupGetStatus, {Str("sky")}, -1, "\"sky\""},
      {"unload a dynamic group", F_TexturegroupUnload, {Str("lazy")}, 0, nullptr},
      {"status once unloaded", F_TexturegroupGetStatus, {Str("lazy")}, kGroupStatusUnloaded, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that a null line can demand complete silence, not just the absence
    // of one text.
    console.lines.clear();
    EXPECT_EQ(Call(c.routine, c.args).real, c.result);
    if (c.line) { EXPECT_TRUE(console.Has(c.line)); }
    else EXPECT_TRUE(console.lines.empty());
  }
  EXPECT_FALSE(TextureGroup_Get(lazy)->loaded);
}

TEST_F(TextureGroupBuiltinsTest, ReadinessFollowsPrefetchAndFlush) {
  Group("scenery", kTextureGroupDefault, 2);
  // The table was empty, so the group just made is number 0.
  const int32_t single = TextureGroup_Get(0)->textures[1];
  // Not ready yet, although a Default group already reports the loaded status: readiness needs the
  // textures to be fetched as well.
  EXPECT_EQ(Call(F_TextureIsReady, {Str("scenery")}).real, 0.0);
  // Prefetch and flush answer -1 here and for an unknown group alike, so the result does not tell
  // success from failure; readiness and the console do.
  EXPECT_EQ(Call(F_TexturePrefetch, {Str("scenery")}).real, -1.0);
  EXPECT_EQ(Call(F_TextureIsReady, {Str("scenery")}).real, 1.0);
  EXPECT_EQ(Call(F_TextureIsReady, {Num(single)}).real, 1.0);
  EXPECT_EQ(TextureGroup_GetStatus(0), kGroupStatusFetched);
  // Flushing one texture makes the group not ready, and the other stays.
  EXPECT_EQ(Call(F_TextureFlush, {Num(single)}).real, -1.0);
  EXPECT_EQ(Call(F_TextureIsReady, {Num(single)}).real, 0.0);
  EXPECT_EQ(Call(F_TextureIsReady, {Num(TextureGroup_Get(0)->textures[0])}).real, 1.0);
  EXPECT_EQ(Call(F_TextureIsReady, {Str("scenery")}).real, 0.0);
  // Fetching the one flushed texture is enough to make the whole group ready, since the other was
  // never dropped.
  Call(F_TexturePrefetch, {Num(single)});
  EXPECT_EQ(Call(F_TextureIsReady, {Str("scenery")}).real, 1.0);
  Call(F_TextureFlush, {Str("scenery")});
  EXPECT_EQ(Call(F_TextureIsReady, {Num(TextureGroup_Get(0)->textures[0])}).real, 0.0);

  const struct {
    void (*routine)(RValue&, CInstance*, CInstance*, int, RValue*);
    const char* line;
    double result;
  } unknown[] = {
      {F_TextureIsReady, "texture_is_ready(): Texture group sky not found", 0},
      {F_TexturePrefetch, "texture_prefetch(): Texture group sky not found", -1},
      {F_TextureFlush, "texture_flush(): Texture group sky not found", -1},
  };
  for (const auto& c : unknown) {
    console.lines.clear();
    EXPECT_EQ(Call(c.routine, {Str("sky")}).real, c.result);
    // Exactly one line: an unknown group is reported once, not once for each texture or step.
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_TRUE(console.Has(c.line));
  }
  // Indices outside the table are no texture: not ready, nothing touched.
  EXPECT_EQ(Call(F_TextureIsReady, {Num(-1)}).real, 0.0);
  EXPECT_EQ(Call(F_TextureFlush, {Num(99999)}).real, -1.0);
  EXPECT_EQ(Call(F_TexturePrefetch, {Num(99999)}).real, -1.0);
}

TEST_F(TextureGroupBuiltinsTest, SetModeSetsEachSwitchFromItsArgument) {
  DebugOverlayState& overlay = Misc_DebugOverlay();
  // TearDown does not restore the overlay, so this test keeps the window bits and puts them back
  // at its end.
  const uint32_t windows = overlay.openWindows;
  TextureLoadSettings& s = TextureLoadManager::Settings();
  // The first argument is the opposite of the switch it sets: true turns autoload off, and false
  // below turns it on.
  EXPECT_EQ(Call(F_TexturegroupSetMode, {Bool(1)}).real, -1.0);
  EXPECT_FALSE(s.autoload);
  EXPECT_FALSE(s.debug);  // untouched with one argument
  Call(F_TexturegroupSetMode, {Bool(0), Bool(1)});
  EXPECT_TRUE(s.autoload);
  EXPECT_TRUE(s.debug);
  // Turning debug on sets both 0x40000000 and 0x80 in the window bits. For turning it off, only
  // the clearing of 0x80 is checked.
  EXPECT_EQ(overlay.openWindows & 0x40000080u, 0x40000080u);
  Call(F_TexturegroupSetMode, {Bool(0), Bool(0), Num(4321)});
  EXPECT_EQ(overlay.openWindows & 0x80u, 0u);
  // A sprite index that does not exist is not stored; the fallback goes to -1 and a console line
  // says so.
  EXPECT_EQ(s.fallbackSprite, -1);
  EXPECT_TRUE(console.Has("texturegroup_mode: Specified sprite 4321 does not exist, switching back to default"));
  overlay.openWindows = windows;
}

TEST_F(TextureGroupBuiltinsTest, DeleteRemovesOnlyRunTimeGroups) {
  Group("scenery", kTextureGroupDefault, 1);
  const int32_t added = Group("added", kTextureGroupRunTime, 2);
  // A copy, because the group's own list is gone once the group is deleted.
  const std::vector<int32_t> textures = TextureGroup_Get(added)->textures;
  EXPECT_FALSE(Call(F_TexturegroupDelete, {Str("scenery")}).real != 0);
  EXPECT_TRUE(Call(F_TexturegroupExists, {Str("scenery")}).real != 0);
  EXPECT_TRUE(Call(F_TexturegroupDelete, {Str("ADDED")}).real != 0);
  EXPECT_FALSE(Call(F_TexturegroupExists, {Str("added")}).real != 0);
  // A freed texture may have no record left or a record marked as not in use, and both count.
  for (int32_t t : textures) EXPECT_TRUE(GR_Texture_Exists(t) == nullptr || !GR_Texture_Exists(t)->inUse);
  EXPECT_FALSE(Call(F_TexturegroupDelete, {Str("added")}).real != 0);
  // Only a name selects a group; a number is refused even though group ids are numbers.
  EXPECT_FALSE(Call(F_TexturegroupDelete, {Num(1)}).real != 0);
}

TEST_F(TextureGroupBuiltinsTest, TilesetRowsRaiseForAMissingTileset) {
  for (auto routine : {F_TilesetGetUvs, F_TilesetGetTexture}) {
    // Both routines raise the same text, including the one that is asked for UVs and not for a
    // texture.
    auto raised = RaisedDuring([&] { Call(routine, {Num(12345)}); });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], "Trying to get texture from non-existing tileset.");
  }
}

}  // namespace
