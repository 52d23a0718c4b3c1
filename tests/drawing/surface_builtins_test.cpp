// The surface built-ins over the software device: creation and its checks,
// targets and pixels read back, freeing and resizing with their "in use"
// refusals, copies, drawing a surface, saving (through the PNG writer hook)
// and the errors of missing surfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/array.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "drawing/surface_builtins.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_state_builtins.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "platform/gpu/gpu_present.h"
#include "runner/error_report.h"
#include "support/capture_console.h"

namespace {

constexpr int kW = 16, kH = 16;
// Colours here hold alpha in the top byte and red in the lowest: 0xFF0000FF is opaque red, and its
// low three bytes alone read as 255.
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFF0000FFu;

// The error observer captures nothing, so it reaches the list through this function. Texts pile up
// until a test clears them, so a count covers everything since the last clear.
std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

RValue Num(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

RValue Undefined() {
  RValue v{};
  v.kind = kValueUndefined;
  return v;
}

RValue Str(const char* s) {
  RValue v{};
  RValue_CreateString(&v, s);
  return v;
}

// Runs a built-in with null self and other. The arguments are taken by value so that the built-in
// gets a writable array, and the result starts as undefined, so a number found in it was put there
// by the call.
RValue Call(void (*fn)(RValue&, CInstance*, CInstance*, int, RValue*), std::vector<RValue> args) {
  RValue r{};
  r.kind = kValueUndefined;
  fn(r, nullptr, nullptr, static_cast<int>(args.size()), args.data());
  return r;
}

// What the PNG writer hook last received. The pixels are copied, four bytes each, so the tests can
// look at them after the save has returned.
struct Saved {
  std::string path;
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
Saved g_saved;

// Gives each test its own device and a screen cleared to black, with errors and saves caught in
// memory. Device, hooks and surfaces are process-wide state, so whatever SetUp installs TearDown
// has to take out again.
class SurfaceBuiltinsTest : public ::testing::Test {
 protected:
  // The sink and display size are in place before the device starts. Texture filtering is off so
  // that drawn surfaces keep exact colours, and the black clear is what the screen tests later
  // expect wherever nothing was drawn.
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
    Raised().clear();
    GR_D3D_SetPresentSink(&sink);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{kW, kH};
    GR_D3D_SetResetCountdown(0);
    ASSERT_TRUE(GR_D3D_Init(nullptr, kW, kH, 0));
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    g_saved = Saved{};
    // A lambda without captures, hence the global it fills. Returning true reports success to the
    // built-in, though no file is written.
    SurfaceBuiltins_SetPngWriter([](const char* path, const uint8_t* px, int w, int h) {
      g_saved.path = path;
      g_saved.w = w, g_saved.h = h;
      g_saved.px.assign(px, px + size_t(w) * size_t(h) * 4);
      return true;
    });
  }
  // A test stopped by a failed ASSERT may leave a target set, and a surface in use refuses to be
  // freed, so the stack is emptied first. Surfaces and textures go before the device that holds
  // them.
  void TearDown() override {
    while (GR_Surface_StackCount() > 0) GR_Surface_ResetTarget();
    SurfaceBuiltins_SetPngWriter(nullptr);
    GR_D3D_EndFrame(false);
    GR_Surface_FreeAll();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_pDebugConsole = savedDebug;
  }
  // A surface made by surface_create and cleared to a colour.
  int32_t Filled(int w, int h, uint32_t colour, int format = 6) {
    // A created surface comes back as a reference: the upper 32 bits of i64 hold the kind, the
    // lower 32 the id. The cast to int32_t keeps just the id, which the built-ins accept as a
    // plain number too.
    RValue s = Call(F_SurfaceCreate, {Num(w), Num(h), Num(format)});
    EXPECT_EQ(RValue_GetKind(&s), int32_t(kValueRef));
    EXPECT_EQ(int32_t(s.i64 >> 32), kRefSurface);
    int32_t id = int32_t(s.i64);
    // The clear acts on the current target, so without this it would paint the screen. Resetting
    // afterwards leaves the stack as it was found.
    EXPECT_EQ(Call(F_SurfaceSetTarget, {Num(id)}).real, 1);
    GR_D3D_Clear(colour, 1.0f, 0, 1);
    EXPECT_EQ(Call(F_SurfaceResetTarget, {}).real, 1);
    return id;
  }
  GpuHeadlessSink sink{""};
  // Globals point at this member and at the sink while a test runs; TearDown drops both pointers
  // before the fixture is destroyed.
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

}  // namespace

TEST_F(SurfaceBuiltinsTest, CreateChecksSizeAndFormat) {
  struct Case {
    std::vector<RValue> args;
    const char* text;
  };
  const Case cases[] = {
      {{Num(0), Num(8)}, "Can't create a surface with either a width or height with a value less than or equal to zero"},
      {{Num(8), Num(-1)}, "Can't create a surface with either a width or height with a value less than or equal to zero"},
      {{Num(8), Num(8), Num(7)}, "Surface can't be created with format 7\n"},
  };
  for (const Case& c : cases) {
    Raised().clear();
    RValue r = Call(F_SurfaceCreate, c.args);
    // A refused creation answers with the plain number 0 instead of a reference, so the kind tells
    // failure from success even if an id were 0.
    EXPECT_EQ(RValue_GetKind(&r), int32_t(kValueNumber));
    EXPECT_EQ(r.real, 0);
    ASSERT_EQ(Raised().size(), 1u);
    EXPECT_EQ(Raised()[0], c.text);
  }
  Raised().clear();
  RValue ext = Call(F_SurfaceCreateExt, {Num(1), Num(2), Num(3)});
  EXPECT_EQ(ext.real, -1);
  EXPECT_EQ(Raised().at(0), "surface_create_ext() not supported");
}

TEST_F(SurfaceBuiltinsTest, ClearedSurfaceReadsBackItsPixels) {
  int32_t id = Filled(4, 4, kRed);
  // The plain form drops alpha: 0xFF0000FF becomes 0x0000FF, which is 255. The extended form keeps
  // it: 255 * 16777216 + 255 = 4278190335.
  EXPECT_EQ(Call(F_SurfaceGetpixel, {Num(id), Num(1), Num(1)}).real, 255);
  EXPECT_EQ(Call(F_SurfaceGetpixelExt, {Num(id), Num(1), Num(1)}).real, 4278190335.0);
  EXPECT_EQ(Call(F_SurfaceGetpixel, {Num(id), Num(9), Num(1)}).real, 0);  // outside
  EXPECT_EQ(Call(F_SurfaceGetWidth, {Num(id)}).real, 4);
  EXPECT_EQ(Call(F_SurfaceGetFormat, {Num(id)}).real, 6);
  EXPECT_TRUE(Raised().empty());
  // A float surface answers with an array of its channels, cut to three.
  int32_t f = Filled(2, 2, 0xFF0000FFu, 15);
  // The clear colour's bytes arrive as fractions, so red and alpha of 255 both read 1.0. The array
  // belongs to the caller and has to be freed here.
  RValue px = Call(F_SurfaceGetpixelExt, {Num(f), Num(0), Num(0)});
  ASSERT_EQ(RValue_GetKind(&px), int32_t(kValueArray));
  ASSERT_EQ(px.arr->length, 4);
  EXPECT_EQ(px.arr->items[0].real, 1.0);
  EXPECT_EQ(px.arr->items[3].real, 1.0);
  RValue_Free(&px);
  RValue three = Call(F_SurfaceGetpixel, {Num(f), Num(0), Num(0)});
  EXPECT_EQ(three.arr->length, 3);
  RValue_Free(&three);
}

TEST_F(SurfaceBuiltinsTest, FreeAndQueriesOfMissingSurfaces) {
  int32_t id = Filled(4, 4, kRed);
  EXPECT_EQ(Call(F_SurfaceExists, {Num(id)}).real, 1);
  Call(F_SurfaceFree, {Num(id)});
  EXPECT_EQ(Call(F_SurfaceExists, {Num(id)}).real, 0);
  // Queries on a freed surface raise nothing and answer with a marker instead: -1 for the width
  // and the texture, 0 for the format.
  EXPECT_EQ(Call(F_SurfaceGetWidth, {Num(id)}).real, -1);
  EXPECT_EQ(Call(F_SurfaceGetFormat, {Num(id)}).real, 0);
  RValue tex = Call(F_SurfaceGetTexture, {Num(id)});
  EXPECT_EQ(tex.i64, -1);
  Call(F_SurfaceFree, {Undefined()});
  EXPECT_EQ(Call(F_SurfaceExists, {Undefined()}).real, 0);
  EXPECT_TRUE(Raised().empty());
  // Errors of a missing surface.
  struct Case {
    void (*fn)(RValue&, CInstance*, CInstance*, int, RValue*);
    std::vector<RValue> args;
    const char* text;
  };
  // The freed id is used throughout, so these built-ins have to notice the missing surface
  // themselves.
  const Case cases[] = {
      {F_SurfaceGetpixel, {Num(id), Num(0), Num(0)}, "Trying to use non-existing surface."},
      {F_SurfaceSave, {Num(id), Str("a.png")}, "Trying to use non-existing surface."},
      {F_SurfaceHasDepth, {Num(id)}, "surface_has_depth() - surface does not exist!"},
      {F_SurfaceResize, {Num(id), Num(4), Num(4)}, "Surface does not exist"},
      {F_SurfaceSetTarget, {Num(id)}, "Trying to set a surface target that does not exist."},
      {F_SurfaceCopy, {Num(id), Num(0), Num(0), Num(id)}, "Trying to use non-existing surface."},
      {F_DrawSurface, {Num(id), Num(0), Num(0)}, "Trying to use non-existing surface."},
      {F_DrawSurfacePart, {Num(id), Num(0), Num(0), Num(1), Num(1), Num(0), Num(0)},
       "Trying to use non-existing surface."},
      {F_SurfaceResetTarget, {}, "Unbalanced surface stack. you are trying to pop a surface that has not been set."},
  };
  for (const Case& c : cases) {
    Raised().clear();
    RValue r = Call(c.fn, c.args);
    // The observer returns to the built-in, so exactly one entry also shows that it stopped after
    // its first error.
    ASSERT_EQ(Raised().size(), 1u) << c.text;
    EXPECT_EQ(Raised()[0], c.text);
    RValue_FreeIfCounted(&r);
  }
}

TEST_F(SurfaceBuiltinsTest, ATargetSurfaceCanBeNeitherFreedNorResized) {
  int32_t id = Filled(4, 4, kRed);
  ASSERT_EQ(Call(F_SurfaceSetTarget, {Num(id)}).real, 1);
  EXPECT_EQ(Call(F_SurfaceGetTarget, {}).real, id);
  // Both calls are refused while the surface is the target, and the width read below is still 4.
  // Once the target is reset, the same resize call works and the id stays valid.
  Call(F_SurfaceFree, {Num(id)});
  Call(F_SurfaceResize, {Num(id), Num(8), Num(8)});
  ASSERT_EQ(Raised().size(), 2u);
  EXPECT_EQ(Raised()[0],
            "Surface in use via surface_set_target(). It can not be freed until it has been removed from the surface "
            "stack.");
  EXPECT_EQ(Raised()[1],
            "Surface in use via surface_set_target(). It can not be resized until it has been removed from the "
            "surface stack.");
  EXPECT_EQ(Call(F_SurfaceGetWidth, {Num(id)}).real, 4);
  Call(F_SurfaceResetTarget, {});
  EXPECT_EQ(Call(F_SurfaceGetTarget, {}).real, -1);
  EXPECT_EQ(Call(F_SurfaceResize, {Num(id), Num(8), Num(2)}).real, 1);
  EXPECT_EQ(Call(F_SurfaceGetWidth, {Num(id)}).real, 8);
  EXPECT_EQ(Call(F_SurfaceGetHeight, {Num(id)}).real, 2);
  Raised().clear();
  // 8193 is too large and 0 too small; both give the same text.
  Call(F_SurfaceResize, {Num(id), Num(8193), Num(2)});
  Call(F_SurfaceResize, {Num(id), Num(8), Num(0)});
  EXPECT_EQ(Raised(), std::vector<std::string>({"Invalid surface dimensions", "Invalid surface dimensions"}));
}

TEST_F(SurfaceBuiltinsTest, CopyAndDrawPutTheSurfaceWhereAsked) {
  int32_t red = Filled(4, 4, kRed);
  int32_t dst = Filled(8, 8, kBlack);
  // A 2 x 2 block put at (2, 3) covers x 2 to 3 and y 3 to 4. So (3, 4) is its last pixel and (4,
  // 3) lies just outside.
  Call(F_SurfaceCopyPart, {Num(dst), Num(2), Num(3), Num(red), Num(0), Num(0), Num(2), Num(2)});
  EXPECT_EQ(Call(F_SurfaceGetpixelExt, {Num(dst), Num(2), Num(3)}).real, double(kRed));
  EXPECT_EQ(Call(F_SurfaceGetpixelExt, {Num(dst), Num(3), Num(4)}).real, double(kRed));
  EXPECT_EQ(Call(F_SurfaceGetpixelExt, {Num(dst), Num(4), Num(3)}).real, double(kBlack));
  // Copying must leave no target behind on the stack.
  EXPECT_EQ(GR_Surface_StackCount(), 0);
  // Corners at the int limits put the copy off the target, whatever its size.
  int32_t far = Filled(8, 8, kBlack);
  // Adding the width of 4 to this corner would overflow a 32-bit int; a wrapped result could land
  // on the target and turn it red.
  Call(F_SurfaceCopy, {Num(far), Num(2147483647.0), Num(0), Num(red)});
  Call(F_SurfaceCopy, {Num(far), Num(0), Num(2147483647.0), Num(red)});
  Call(F_SurfaceCopyPart, {Num(far), Num(2147483647.0), Num(0), Num(red), Num(0), Num(0), Num(4), Num(4)});
  for (int xy : {0, 3, 7}) EXPECT_EQ(Call(F_SurfaceGetpixelExt, {Num(far), Num(xy), Num(xy)}).real, double(kBlack));
  // Onto the screen: whole, and stretched to 2 x 1 of its size.
  GR_D3D_SetDefaultView(0, 0, kW, kH, 0);
  Call(F_DrawSurface, {Num(red), Num(0), Num(0)});
  // The 4 x 4 surface becomes 8 x 4 at (8, 8), filling x 8 to 15 and y 8 to 11, so (15, 11) is its
  // last pixel.
  Call(F_DrawSurfaceStretched, {Num(red), Num(8), Num(8), Num(8), Num(4)});
  Call(F_DrawSurfaceStretched, {Num(red), Num(0), Num(12), Num(0), Num(4)});  // no width: nothing
  // Draws are collected in a batch; without the flush the read-back could miss them.
  VertexBuilder_Flush();
  uint32_t c = 0;
  GR_D3D_GetScreenPixel(3, 3, &c);
  EXPECT_EQ(c, kRed);
  GR_D3D_GetScreenPixel(4, 4, &c);
  EXPECT_EQ(c, kBlack);
  GR_D3D_GetScreenPixel(15, 11, &c);
  EXPECT_EQ(c, kRed);
  GR_D3D_GetScreenPixel(1, 13, &c);
  EXPECT_EQ(c, kBlack);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(SurfaceBuiltinsTest, SaveWritesRgbaThroughTheWriterAndRefusesOtherFormats) {
  // Points the save area at the test's temporary directory. The folder caches are reset so that a
  // path worked out earlier is not reused.
  setenv("XDG_DATA_HOME", ::testing::TempDir().c_str(), 1);
  GameHeader_Values().projectName = "vdk_surface_save";
  Folder_ResetCaches();
  int32_t id = Filled(4, 2, kRed);
  // Starting at x 2, the four saved columns are 2 to 5, of which the surface has 2 and 3. The
  // buffer takes 4 * 2 * 4 = 32 bytes, and byte 8 begins column 4, the first one outside.
  Call(F_SurfaceSavePart, {Num(id), Str("part.png"), Num(2), Num(0), Num(4), Num(2)});
  EXPECT_EQ(g_saved.w, 4);
  EXPECT_EQ(g_saved.h, 2);
  ASSERT_EQ(g_saved.px.size(), 32u);
  EXPECT_EQ(g_saved.px[0], 255);  // red, opaque
  EXPECT_EQ(g_saved.px[3], 255);
  EXPECT_EQ(g_saved.px[8], 0);  // beyond the surface: transparent black
  EXPECT_EQ(g_saved.px[11], 0);
  EXPECT_NE(g_saved.path.find("vdk_surface_save"), std::string::npos) << g_saved.path;
  EXPECT_NE(g_saved.path.find("part.png"), std::string::npos);
  // A rectangle no surface could fill saves nothing rather than reading it.
  g_saved = Saved{};
  Call(F_SurfaceSavePart, {Num(id), Str("huge.png"), Num(-2147483647), Num(0), Num(2147483647), Num(2147483647)});
  EXPECT_TRUE(g_saved.px.empty());
  // A name that climbs out of the save area is not written there.
  g_saved = Saved{};
  Call(F_SurfaceSave, {Num(id), Str("../../escape.png")});
  EXPECT_EQ(g_saved.path.find("escape"), std::string::npos) << g_saved.path;
  int32_t f = Filled(2, 2, kRed, 14);
  Call(F_SurfaceSave, {Num(f), Str("f.png")});
  // Errors were not cleared since SetUp, so a count of one also shows that the earlier saves, the
  // huge and the climbing one included, raised nothing.
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "F_SurfaceSave: surface format is surface_rgba16float but must be surface_rgba8unorm");
  GameHeader_Values().projectName.clear();
  Folder_ResetCaches();
  unsetenv("XDG_DATA_HOME");
}

TEST_F(SurfaceBuiltinsTest, DepthSwitchAndFormatSupport) {
  Call(F_SurfaceDepthDisable, {Num(1)});
  EXPECT_EQ(Call(F_SurfaceGetDepthDisable, {}).real, 1);
  int32_t id = Filled(2, 2, kRed);
  EXPECT_FALSE(Call(F_SurfaceHasDepth, {Num(id)}).real);
  // The surface above was made with depth disabled and has none; the next one gets it. TearDown
  // does not touch this switch, so setting it back also matters to later tests.
  Call(F_SurfaceDepthDisable, {Num(0)});
  int32_t withDepth = Filled(2, 2, kRed);
  EXPECT_TRUE(Call(F_SurfaceHasDepth, {Num(withDepth)}).real);
  EXPECT_EQ(Call(F_SurfaceFormatIsSupported, {Num(6)}).real, 1);
  EXPECT_EQ(Call(F_SurfaceFormatIsSupported, {Num(7)}).real, 0);
}

namespace {
std::vector<std::pair<int32_t, std::string>> g_queued;
bool g_quiet = false;
}  // namespace

TEST_F(SurfaceBuiltinsTest, CreateResizeAndFreeAreQueuedForTheDebuggerUnlessTheGameIsQuiet) {
  g_queued.clear();
  g_quiet = false;
  // The first hook says whether the game is quiet, the second receives the messages. Neither
  // captures anything, so their state lives in the globals above.
  GpuState_SetDebugHooks({[] { return g_quiet; },
                          [](int32_t category, const char* text) { g_queued.emplace_back(category, text); }});
  RValue s = Call(F_SurfaceCreate, {Num(3), Num(5)});
  int32_t id = int32_t(s.i64);
  EXPECT_EQ(Call(F_SurfaceResize, {Num(id), Num(6), Num(2)}).real, 1);
  Call(F_SurfaceResize, {Num(id), Num(0), Num(2)});  // refused: nothing queued
  Call(F_SurfaceFree, {Num(id)});
  Call(F_SurfaceFree, {Num(id)});  // already gone: still told
  g_quiet = true;
  Call(F_SurfaceCreate, {Num(3), Num(5)});
  // TearDown leaves these hooks alone, so they are removed here, before it frees the remaining
  // surfaces.
  GpuState_SetDebugHooks({});
  const std::string idText = std::to_string(id);
  // The whole list is compared in order, so a message from the refused resize or from the creation
  // while quiet would show up as an extra entry.
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {4, "Create 3x5 surface (id " + idText + ")"},
      {4, "Resize surface to 6x2 (id " + idText + ")"},
      {4, "Free surface (id " + idText + ")"},
      {4, "Free surface (id " + idText + ")"},
  };
  EXPECT_EQ(g_queued, expected);
}
