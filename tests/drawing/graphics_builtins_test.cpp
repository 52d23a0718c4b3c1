// The graphics built-in table and the draw_* front ends: the registration
// golden list (index, name, registered count) for all 332 entries and the
// shared colour/color routines; the clears' argument rules, the pixel
// read-backs, screen_save_part's clipping into a real PNG, the sprite
// built-ins' sub-image and refusal rules, the texture entries, the value
// helpers, the neutral answers of owners still to come, and the direct entry
// points of compiled code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "drawing/draw_builtins.h"
#include "drawing/draw_direct.h"
#include "drawing/draw_primitives.h"
#include "drawing/draw_state.h"
#include "drawing/text_layout.h"
#include "drawing/graphics_builtins.h"
#include "drawing/graphics_texture_builtins.h"
#include "drawing/graphics_values.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/image_decode.h"
#include "gfx/present.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "gfx/window_coords.h"
#include "io/load_save.h"
#include "support/capture_console.h"
#include "support/test_values.h"
#include "support/headless_gpu.h"
#include "support/build_paths.h"

using namespace testvalues;

namespace {

TEST(GraphicsTableTest, RegistersAll332EntriesInTheDocumentedOrder) {
  std::ifstream in(std::string(DRAWING_GOLDEN_DIR) + "/graphics_builtins.txt");
  std::vector<std::pair<std::string, int>> golden;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    int index = 0, count = 0;
    char name[128];
    // The width 127 leaves room for the terminator in name, and a line with a missing field stops
    // the test with its text.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %127s %d", &index, name, &count), 3) << line;
    // The index must equal the number of entries read so far, so a gap, a repeat or a swapped line
    // in the list fails where it occurs.
    ASSERT_EQ(index, int(golden.size()));
    golden.emplace_back(name, count);
  }
  ASSERT_EQ(golden.size(), 332u);
  // An entry's index is its position in the table, so leftovers from another test would shift all
  // the numbers compared below.
  Function_FreeTable();
  Graphics_RegisterBuiltins();
  ASSERT_EQ(g_BuiltinFunctionCount, 332);
  for (int32_t i = 0; i < 332; i++) {
    EXPECT_EQ(golden[size_t(i)].first, g_BuiltinFunctions[i].name) << i;
    EXPECT_EQ(golden[size_t(i)].second, g_BuiltinFunctions[i].argumentCount) << g_BuiltinFunctions[i].name;
    EXPECT_NE(g_BuiltinFunctions[i].routine, nullptr);
    int32_t id = -1;
    // Looking the name up again must lead back to the same index. A name registered twice would
    // fail here, since one lookup cannot answer two indices.
    EXPECT_TRUE(Function_Find(g_BuiltinFunctions[i].name, &id));
    EXPECT_EQ(id, i);
  }
  // Spelling pairs share one routine; different built-ins never do.
  auto routine = [](const char* name) {
    int32_t id = -1;
    Function_Find(name, &id);
    return id >= 0 ? g_BuiltinFunctions[id].routine : nullptr;
  };
  EXPECT_EQ(routine("draw_set_color"), routine("draw_set_colour"));
  EXPECT_EQ(routine("merge_color"), routine("merge_colour"));
  EXPECT_EQ(routine("window_minimize"), routine("window_minimise"));
  EXPECT_EQ(routine("skeleton_attachment_replace_color"), routine("skeleton_attachment_replace_colour"));
  EXPECT_NE(routine("draw_rectangle"), routine("draw_rectangle_colour"));
  Function_FreeTable();
}

TEST(GraphicsValuesTest, PixelsOfEveryFormatBecomeTheirValues) {
  RValue v = Undef();
  const uint8_t rgba[4] = {0x10, 0x20, 0x30, 0x40};
  // Byte 0 is the lowest: 10 20 30 40 in memory reads as 0x40302010, with alpha on top.
  EXPECT_EQ(Pixel_ToValue(&v, rgba, 6), 1);
  EXPECT_EQ(v.real, double(0x40302010u));
  const uint8_t rgba4[2] = {0x4F, 0x8A};  // 0x8A4F: alpha 8, red 10, green 4, blue 15
  EXPECT_EQ(Pixel_ToValue(&v, rgba4, 11), 1);
  // Each 4-bit channel is widened by 17 so that 15 reaches 255: red 10 gives 170, green 4 gives
  // 68, blue 15 gives 255 and alpha 8 gives 136.
  EXPECT_EQ(v.real, double(170u | 68u << 8 | 255u << 16 | 136u << 24));
  // Format 12 uses only the first byte, 0x10 = 16; format 13 below uses two, low byte first, so
  // 0x2010.
  EXPECT_EQ(Pixel_ToValue(&v, rgba, 12), 1);
  EXPECT_EQ(v.real, 16.0);
  EXPECT_EQ(Pixel_ToValue(&v, rgba, 13), 1);
  EXPECT_EQ(v.real, double(0x2010));
  const uint16_t half[4] = {0x3C00, 0xC000, 0x3800, 0x0001};  // 1, -2, 0.5, smallest subnormal
  // A half-float pixel becomes an array of four reals. The last input, 0x0001, is 2 to the power
  // -24, which checks that subnormals are not flushed to zero.
  EXPECT_EQ(Pixel_ToValue(&v, reinterpret_cast<const uint8_t*>(half), 14), 1);
  ASSERT_EQ(RValue_GetArrayLength(&v), 4);
  EXPECT_EQ(v.arr->items[0].real, 1.0);
  EXPECT_EQ(v.arr->items[1].real, -2.0);
  EXPECT_EQ(v.arr->items[2].real, 0.5);
  EXPECT_FLOAT_EQ(float(v.arr->items[3].real), 5.9604645e-8f);
  const float r32 = 0.25f;
  // One float still gives a four-item array: the value comes first, and the last item reads 0.
  EXPECT_EQ(Pixel_ToValue(&v, reinterpret_cast<const uint8_t*>(&r32), 10), 1);
  EXPECT_EQ(v.arr->items[0].real, 0.25);
  EXPECT_EQ(v.arr->items[3].real, 0.0);
  // An unknown format answers -1 and replaces the array left in v with 0, while a null pixel
  // pointer answers 0.
  EXPECT_EQ(Pixel_ToValue(&v, rgba, 99), -1);
  EXPECT_EQ(v.real, 0.0);
  EXPECT_EQ(Pixel_ToValue(&v, nullptr, 6), 0);
  RValue_Free(&v);
}

TEST(GraphicsValuesTest, PushAppendsToArraysOnly) {
  RValue a = Undef();
  Array_CreateReals(&a, {1, 2});
  RValue s = Str("three");
  Array_PushValue(&a, &s);
  ASSERT_EQ(RValue_GetArrayLength(&a), 3);
  // The mask drops the top byte of the kind, leaving the part that names the type.
  EXPECT_EQ((a.arr->items[2].kind & 0xFFFFFF), uint32_t(kValueString));
  RValue n = Num(4);
  Array_PushValue(&n, &s);  // not an array: nothing happens
  EXPECT_EQ(RValue_GetArrayLength(&n), -1);
  // A null string marks an entry as a real; otherwise the string is used and the number is
  // ignored, so the second entry becomes "x".
  std::pair<double, const char*> mixed[2] = {{7, nullptr}, {0, "x"}};
  RValue m = Undef();
  Array_CreateMixed(&m, 2, mixed);
  EXPECT_EQ(m.arr->items[0].real, 7.0);
  EXPECT_EQ((m.arr->items[1].kind & 0xFFFFFF), uint32_t(kValueString));
  RValue_Free(&a);
  RValue_Free(&m);
  RValue_Free(&s);
}

TEST(GraphicsDirectTest, ColourEntriesAreUnmasked) {
  // 256 << 16 is 16777216: channels are shifted and combined without being cut to a byte, so a red
  // of 300 likewise spills into the green bits.
  EXPECT_EQ(Direct_MakeColourRGB(0, 0, 256), 16777216);
  EXPECT_EQ(Direct_MakeColourRGB(300, 0, 0), 300);
  EXPECT_EQ(Direct_ColourGetRed(0x123456), 0x56);
  EXPECT_EQ(Direct_ColourGetGreen(0x123456), 0x34);
  EXPECT_EQ(Direct_ColourGetBlue(0x123456), 0x12);
  // 7 is not an alignment, and the setting reads 0 afterwards; 2 is accepted for the vertical one.
  Direct_DrawSetHAlign(7);
  EXPECT_EQ(GR_Text_GetHAlign(), 0);
  Direct_DrawSetVAlign(2);
  EXPECT_EQ(GR_Text_GetVAlign(), 2);
  // Text alignment is global and would otherwise carry over into later tests.
  GR_Text_SetVAlign(0);
}

// ---------------------------------------------------------------------------
// Built-ins over the software device
// ---------------------------------------------------------------------------
constexpr int kW = 32, kH = 16;

class GraphicsBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug = g_pDebugConsole;
    g_pDebugConsole = &debug;
    ASSERT_TRUE(HeadlessGpu_Start(&sink, kW, kH));
    GR_D3D_BeginFrame();
    // Later checks rely on an opaque white drawing colour: the untextured primitive and the filled
    // round rectangle both read back as 0xFFFFFFFF.
    GR_Draw_SetStartColour(0xFFFFFFFF);
    GR_Draw_ResetState();
    GR_Draw_InitCircleTable();
    // Opaque black is the background the tests take as "nothing was drawn here".
    GR_Draw_Clear(0xFF000000);
  }
  void TearDown() override {
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    // The sink is a member of this fixture, so the device must let go of it before it is
    // destroyed.
    GR_D3D_SetPresentSink(nullptr);
    // Some tests install their own position mapping; empty hooks keep it from reaching the next
    // test.
    Graphics_SetHooks(GraphicsHooks{});
    g_pDebugConsole = savedDebug;
  }
  // Calls a built-in the way the runner does. With self left null it runs outside an instance,
  // which several refusals depend on.
  template <typename R>
  RValue Call(R routine, std::vector<RValue> args, CInstance* self = nullptr) {
    RValue result = Undef();
    routine(result, self, nullptr, int(args.size()), args.data());
    return result;
  }
  uint32_t Screen(int x, int y) {
    // Draws are batched, so the pending vertices must reach the target before a pixel is read. If
    // the read fails, the answer stays 0, which differs from the opaque black background.
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  // A run-time sprite of solid frames, each w x h, in the given colours (0xAABBGGRR).
  int32_t Solid(int w, int h, std::vector<uint32_t> colours) {
    int n = int(colours.size());
    std::vector<uint8_t> px;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w * n; x++) {
        // The frames lie side by side in one strip of w * n columns, so x / w is the frame: with w
        // = 2, column 3 belongs to frame 1. LoadFromPixels is given n to cut the strip up again.
        uint32_t c = colours[size_t(x / w)];
        px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
      }
    int index = Sprite_CreateNew(nullptr);
    Sprite_Get(index)->LoadFromPixels(px.data(), w * n, h, n, COLLISION_PRECISE, false, false, 0, 0, true);
    return index;
  }
  GpuHeadlessSink sink{""};
  CaptureConsole debug;
  tagIConsole* savedDebug = nullptr;
};

TEST_F(GraphicsBuiltinsTest, ClearExtNeedsColourAndAlphaTogether) {
  GR_Draw_Clear(0xFF0000FF);
  auto raised = RaisedDuring([&] { Call(F_DrawClearExt, {Num(0x00FF00)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_clear_ext() - argument alpha must be specified if argument col is not undefined");
  raised = RaisedDuring([&] { Call(F_DrawClearExt, {Undef(), Num(1)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_clear_ext() - argument col must be specified if argument alpha is not undefined");
  // Depth only: the colour plane keeps its red.
  EXPECT_TRUE(RaisedDuring([&] { Call(F_DrawClearExt, {Undef(), Undef(), Num(1)}); }).empty());
  // The plane was cleared to red before the refused calls, so this also shows that neither of them
  // touched the colour.
  EXPECT_EQ(Screen(3, 3), 0xFF0000FFu);
  Call(F_DrawClearExt, {Num(0x00FF00), Num(0.5)});
  // An alpha of 0.5 is 127.5 of 255 and is cut down, not rounded up, to 0x7F.
  EXPECT_EQ(Screen(3, 3), 0x7F00FF00u);
  raised = RaisedDuring([&] { Call(F_DrawClearDepth, {Num(1), Num(2)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_clear_depth() - should be passed a single parameter");
  raised = RaisedDuring([&] { Call(F_DrawClearStencil, {}); });
  EXPECT_EQ(raised[0], "draw_clear_stencil() - should be passed a single parameter");
  Call(F_DrawClear, {Num(0x0000FF)});
  // draw_clear takes no alpha and writes a fully opaque one.
  EXPECT_EQ(Screen(0, 0), 0xFF0000FFu);
}

TEST_F(GraphicsBuiltinsTest, GetpixelDropsTheAlphaAndTheExtFormKeepsIt) {
  // The whole target gets one colour, so the reads below test only the form of the value, not
  // which pixel is picked.
  Call(F_DrawClearAlpha, {Num(0x102030), Num(0.5)});
  RValue plain = Call(F_DrawGetpixel, {Num(2.4), Num(2.6)});
  RValue ext = Call(F_DrawGetpixelExt, {Num(2), Num(3)});
  EXPECT_EQ(plain.real, double(0x102030));
  EXPECT_EQ(ext.real, double(0x7F102030u));
  // Outside the target nothing can be read: 0.
  EXPECT_EQ(Call(F_DrawGetpixelExt, {Num(500), Num(500)}).real, 0.0);
  // Positions go through the view's mapping when one is installed.
  GraphicsHooks hooks;
  // Sends all positions to pixel (0, 0), the only one coloured below; reading red at (20, 10) is
  // then possible only through the hook.
  hooks.roomToScreenPixel = [](float, float, int* px, int* py) { *px = 0, *py = 0; };
  Graphics_SetHooks(hooks);
  GR_Draw_Point_Colour(0, 0, 0x0000FF);
  VertexBuilder_Flush();
  EXPECT_EQ(Call(F_DrawGetpixel, {Num(20), Num(10)}).real, double(0x0000FF));
}

TEST_F(GraphicsBuiltinsTest, GetpixelOfNoPixelAnswersZero) {
  // Pixel (0, 0) is coloured: a position that wraps round onto it must not read it.
  GR_Draw_Point_Colour(0, 0, 0x0000FF);
  VertexBuilder_Flush();
  // Shows first that the pixel can be read, so the zeros below mean the position was refused.
  ASSERT_EQ(Call(F_DrawGetpixel, {Num(0), Num(0)}).real, double(0x0000FF));
  const double nan = std::nan("");
  // 4294967296 is 2 to the power 32, which becomes 0 when cut to 32 bits; NaN, infinity and 1e30
  // have no integer value to convert to.
  const double cases[][2] = {{nan, 0}, {0, nan}, {1e30, 0}, {0, -4294967296.0}, {-4294967296.0, -4294967296.0},
                             {4294967296.0, 0}, {-1, 0}, {INFINITY, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Call(F_DrawGetpixel, {Num(c[0]), Num(c[1])}).real, 0.0) << c[0] << "," << c[1];
    // The stricter of the two checks: an untouched pixel would read 0xFF000000 here, while the
    // plain form gives 0 for black as well.
    EXPECT_EQ(Call(F_DrawGetpixelExt, {Num(c[0]), Num(c[1])}).real, 0.0) << c[0] << "," << c[1];
  }
}

TEST_F(GraphicsBuiltinsTest, GetpixelReadsThroughTheViewBeingDrawn) {
  // A room whose view 1 shows room (100, 50)-(116, 66) (its camera an ortho
  // projection) in a port at (4, 2) of 16 x 16 pixels on the 32 x 32 target.
  RoomState room;
  // The global table now points at a local room, so the pointer has to be cleared before the test
  // returns.
  Room_Table().current = &room;
  Room_Table().viewCurrent = 1;
  WindowCoordsCameraHooks cameras;
  cameras.viewProjection = [](int32_t, float m[16]) {
    // Room x -> clip x: (x - 108) / 8; room y -> clip y: (y - 58) / 8 (y down in
    // the port's rows, as the mapping reads it).
    const float p[16] = {1.0f / 8, 0, 0, 0, 0, 1.0f / 8, 0, 0, 0, 0, 1, 0, -108.0f / 8, -58.0f / 8, 0, 1};
    std::copy(p, p + 16, m);
    return true;
  };
  WindowCoords_SetCameraHooks(cameras);
  ViewPorts_Register(1, 4, 2, 16, 16, 100, 50, 16, 16, 0, -1, 7);
  GraphicsHooks hooks;
  hooks.roomToScreenPixel = Graphics_RoomToScreenPixel;
  Graphics_SetHooks(hooks);
  GR_Draw_Point_Colour(4 + 3, 2 + 5, 0x00FF00);  // the pixel that room (103, 55) lands on
  VertexBuilder_Flush();
  EXPECT_EQ(Call(F_DrawGetpixel, {Num(103), Num(55)}).real, double(0x00FF00));
  // Room (3, 5) lies far left of and above the view, so it maps off the target. Reading the green
  // point here would mean the port position had been taken for a room position.
  EXPECT_EQ(Call(F_DrawGetpixel, {Num(3), Num(5)}).real, 0.0);
  EXPECT_EQ(Call(F_DrawGetpixel, {Num(1e30), Num(55)}).real, 0.0);
  // No room running: the position is only rounded.
  Room_Table().current = nullptr;
  // The same green pixel, now addressed directly as (7, 7) because no view mapping applies.
  EXPECT_EQ(Call(F_DrawGetpixel, {Num(7), Num(7)}).real, double(0x00FF00));
  // View ports, camera hooks and the current view are global and are put back by hand; the
  // fixture's TearDown resets only the graphics hooks.
  ViewPorts_Reset();
  WindowCoords_SetCameraHooks(WindowCoordsCameraHooks{});
  Room_Table().viewCurrent = 0;
}

TEST_F(GraphicsBuiltinsTest, ScreenSavePartClipsToTheWindowAndWritesAnOpaquePng) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vdk_screen_saveXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  FileAllowList_Add(FileAllowList_Write(), dir, true);
  // The low alpha makes the opaque check on the decoded file meaningful.
  Call(F_DrawClearAlpha, {Num(0x0000FF), Num(0.25)});
  // A green point in row 0, above the saved part: if the crop began at the wrong row, the first
  // decoded pixel would have no red.
  GR_Draw_Point_Colour(0, 0, 0x00FF00);
  // The shots directory does not exist yet, so the save has to create it.
  const std::string file = std::string(dir) + "/shots/part.png";
  // Columns -10 to 40 are cut to 0 to 32, and rows 2 to 102 are cut to 2 to 16, which leaves 14
  // rows.
  Call(F_ScreenSavePart, {Str(file.c_str()), Num(-10), Num(2), Num(50), Num(100)});
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  int w = 0, h = 0;
  uint8_t* px = Image_DecodeAny(bytes.data(), int32_t(bytes.size()), &w, &h, true);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, kW);      // 50 - 10 = 40, cut to the window's 32 columns
  EXPECT_EQ(h, kH - 2);  // from row 2 to the bottom
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[3], 255);  // alpha made opaque
  Image_FreePixels(px);
  // Nothing left to save: no file.
  const std::string none = std::string(dir) + "/none.png";
  // Column 40 is already right of the 32-column window, so the clipped width is empty.
  Call(F_ScreenSavePart, {Str(none.c_str()), Num(40), Num(0), Num(10), Num(10)});
  EXPECT_NE(access(none.c_str(), F_OK), 0);
  Call(F_ScreenSave, {Str((std::string(dir) + "/whole.png").c_str())});
  EXPECT_EQ(access((std::string(dir) + "/whole.png").c_str(), F_OK), 0);
  // The files go first, then shots, then its parent, because rmdir removes only empty directories.
  std::remove(file.c_str());
  std::remove((std::string(dir) + "/whole.png").c_str());
  rmdir((std::string(dir) + "/shots").c_str());
  rmdir(dir);
  FileAllowList_Clear();
}

TEST_F(GraphicsBuiltinsTest, NegativeSubImageMeansTheInstancesImageOnlyFromAnInstance) {
  const uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;
  int32_t s = Solid(2, 2, {kRed, kGreen, kBlue});
  CInstance* inst = new CInstance(0, 0, 100001, -1, false);
  InstanceMap_Add(inst);
  inst->image_index = 1;
  // With a self, -1 is replaced by its image_index, 1, so the green frame is drawn.
  Call(F_DrawSprite, {Num(s), Num(-1), Num(0), Num(0)}, inst);
  Call(F_DrawSprite, {Num(s), Num(-1), Num(4), Num(0)});  // -1 passed on: the last frame
  // Without an instance, -1 wraps round the three frames to index 2, the blue one.
  EXPECT_EQ(Screen(0, 0), kGreen);
  EXPECT_EQ(Screen(4, 0), kBlue);
  // The compiled entry refuses a negative sub-image outside an instance.
  auto raised = RaisedDuring([&] { Direct_DrawSprite(nullptr, s, -1, 8, 0); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_sprite() can only be called with a negative index from an instance\n");
  // Still the background: the refused call raised its message and drew nothing.
  EXPECT_EQ(Screen(8, 0), 0xFF000000u);
  Direct_DrawSprite(inst, s, -1, 8, 0);
  EXPECT_EQ(Screen(8, 0), kGreen);
  // draw_sprite_ext marks the drawn instance only for the instance's own sprite.
  inst->sprite_index = s;
  Call(F_DrawSpriteExt, {Num(s), Num(2), Num(12), Num(0), Num(1), Num(1), Num(0), Num(0xFFFFFF), Num(1)}, inst);
  EXPECT_EQ(Screen(12, 0), kBlue);
  EXPECT_EQ(Graphics_GetDrawnInstance(), nullptr);
  // draw_self draws the instance's own image.
  inst->x = 16;
  inst->image_index = 0;
  Call(F_DrawSelf, {}, inst);
  EXPECT_EQ(Screen(16, 0), kRed);
  raised = RaisedDuring([&] { Call(F_DrawSelf, {}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_self() can only be called from an instance\n");
  Instance_DeleteAll();
}

TEST_F(GraphicsBuiltinsTest, SpriteBuiltinsCheckTheReferenceAndRefuseOtherSpriteKinds) {
  int32_t s = Solid(2, 2, {0xFF0000FF});
  // Only one sprite was made, so s + 5 names none.
  auto raised = RaisedDuring([&] { Call(F_DrawSprite, {Num(s + 5), Num(0), Num(0), Num(0)}); });
  ASSERT_GE(raised.size(), 1u);
  EXPECT_NE(raised[0].find("invalid reference to (sprite)"), std::string::npos) << raised[0];
  // Only the kind is changed, on a sprite that otherwise draws normally, so the refusal can come
  // from nothing but the type check.
  Sprite_Get(s)->m_type = SPRITE_SVG;
  raised = RaisedDuring([&] {
    Call(F_DrawSpritePart, {Num(s), Num(0), Num(0), Num(0), Num(1), Num(1), Num(0), Num(0)});
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "draw_sprite_part: not supported for vector sprites");
  Sprite_Get(s)->m_type = SPRITE_SKELETAL;
  raised = RaisedDuring([&] {
    Call(F_DrawSpritePos, {Num(s), Num(0), Num(0), Num(0), Num(1), Num(0), Num(1), Num(1), Num(0), Num(1), Num(1)});
  });
  EXPECT_EQ(raised[0], "draw_sprite_pos: not supported for skeleton based sprites");
  raised = RaisedDuring([&] { Call(F_DrawSpriteStretched, {Num(s), Num(0), Num(0), Num(0), Num(4), Num(4)}); });
  EXPECT_EQ(raised[0], "draw_sprite_stretched: not supported for skeleton based sprites");
  // Put back so that the sprite is freed in TearDown as the kind it was loaded as.
  Sprite_Get(s)->m_type = SPRITE_BITMAP;
  // No room: the tiled draws return before reading any argument.
  ASSERT_EQ(Room_Current(), nullptr);
  // The string and undefined arguments would raise type errors if they were read, so an empty list
  // shows that the room is checked first.
  EXPECT_TRUE(RaisedDuring([&] { Call(F_DrawSpriteTiled, {Str("not a sprite"), Undef(), Undef(), Undef()}); })
                  .empty());
  EXPECT_EQ(Screen(0, 0), 0xFF000000u);
}

TEST_F(GraphicsBuiltinsTest, TextureEntriesReadPageEntriesAndIndices) {
  int32_t s = Solid(4, 2, {0xFF0000FF, 0xFF00FF00});
  RValue tex = Undef();
  Direct_SpriteGetTexture(&tex, s, 1);
  // A sprite frame's texture is passed around as a pointer to its page entry, not as a texture
  // index.
  ASSERT_EQ(tex.kind, uint32_t(kValuePtr));
  RValue uvs = Call(F_TextureGetUvs, {tex});
  ASSERT_EQ(RValue_GetArrayLength(&uvs), 8);
  TPE* e = Sprite_Get(s)->FrameTPE(1);
  ASSERT_NE(e, nullptr);
  TextureEntry* t = GR_Texture_Exists(e->tp);
  ASSERT_NE(t, nullptr);
  // The entry's pixel rectangle is scaled by the reciprocal of the page width, so the left edge is
  // x / width and the right edge (x + w) / width.
  EXPECT_FLOAT_EQ(float(uvs.arr->items[0].real), float(e->x) * t->recipWidth);
  EXPECT_FLOAT_EQ(float(uvs.arr->items[2].real), float(e->x + e->w) * t->recipWidth);
  EXPECT_EQ(uvs.arr->items[6].real, 1.0);
  RValue_Free(&uvs);
  // A plain number is a texture index; it has no page entry, so the coordinates cover the whole
  // texture.
  uvs = Call(F_TextureGetUvs, {Num(0)});
  const double whole[8] = {0, 0, 1, 1, 0, 0, 1, 1};
  for (int i = 0; i < 8; i++) EXPECT_EQ(uvs.arr->items[i].real, whole[i]);
  RValue_Free(&uvs);
  // A stray pointer value is not a page entry: treated as no texture.
  uvs = Call(F_TextureGetUvs, {Ptr(uintptr_t(&whole))});
  EXPECT_EQ(uvs.arr->items[2].real, 1.0);
  RValue_Free(&uvs);
  EXPECT_EQ(Call(F_TextureGetWidth, {Num(-1)}).real, 1.0);
  // The sprite frame's page entry is a texture draw_primitive_begin_texture takes.
  EXPECT_TRUE(RaisedDuring([&] { Call(F_DrawPrimitiveBeginTexture, {Num(PR_TRIANGLELIST), tex}); }).empty());
  auto raised = RaisedDuring([&] { Call(F_TextureGlobalScale, {Num(3)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)");
  // Zero needs refusing as well as 3, because a simple single-bit test would let it through.
  EXPECT_EQ(RaisedDuring([&] { Call(F_TextureGlobalScale, {Num(0)}); }).size(), 1u);
  Call(F_TextureGlobalScale, {Num(4)});
  EXPECT_EQ(Image_GetTextureScale(), 4);
  // The scale is global, so it goes back to 1 for the tests that follow.
  Call(F_TextureGlobalScale, {Num(1)});
  RValue deleted = Call(F_TexturegroupDelete, {Str("Default")});
  EXPECT_EQ(deleted.kind, uint32_t(kValueBool));
  EXPECT_EQ(deleted.real, 0.0);
}

TEST_F(GraphicsBuiltinsTest, TexturedPrimitiveOutlivesTheSpriteItBeganWith) {
  // Begun with a sprite frame's page entry, the sprite deleted, then the
  // vertices: the entry's memory is gone, and nothing may read it; the
  // texture it named is gone too, so the primitive draws untextured.
  int32_t s = Solid(4, 2, {0xFF0000FF});
  RValue tex = Undef();
  Direct_SpriteGetTexture(&tex, s, 0);
  ASSERT_EQ(tex.kind, uint32_t(kValuePtr));
  Call(F_DrawPrimitiveBeginTexture, {Num(PR_TRIANGLELIST), tex});
  // The order is the point of the test: the primitive has begun with the entry, and no vertex has
  // been given yet.
  ASSERT_TRUE(Sprite_Delete(s));
  Call(F_DrawVertexTexture, {Num(0), Num(0), Num(0), Num(0)});
  Call(F_DrawVertexTexture, {Num(8), Num(0), Num(1), Num(0)});
  Call(F_DrawVertexTexture, {Num(0), Num(8), Num(0), Num(1)});
  // The vertices are still collected after the deletion; only the texture is lost.
  EXPECT_EQ(GR_Draw_Primitive_Count(), 3);
  Call(F_DrawPrimitiveEnd, {});
  // (1, 1) lies inside the triangle (0, 0), (8, 0), (0, 8). White is the plain drawing colour; red
  // would mean the deleted sprite's texture was still in use.
  EXPECT_EQ(Screen(1, 1), 0xFFFFFFFFu);
}

TEST_F(GraphicsBuiltinsTest, SwitchesAndOwnersStillToComeAnswerNeutrally) {
  RValue r = Call(F_IsMouseOverDebugOverlay, {Num(1), Num(2), Num(3)});
  EXPECT_EQ(r.kind, uint32_t(kValueBool));
  EXPECT_EQ(r.real, 0.0);
  EXPECT_EQ(Call(F_DisplaySetWindowsAlternateSync, {Num(1)}).real, 0.0);
  // The levels are held between 0 and 1 here: 3 reads back as 1, and -2 below reads back as 0.
  Call(F_DrawSetSwfAaLevel, {Num(3)});
  EXPECT_EQ(Call(F_DrawGetSwfAaLevel, {}).real, 1.0);
  Call(F_DrawSetSvgAaLevel, {Num(-2)});
  EXPECT_EQ(Call(F_DrawGetSvgAaLevel, {}).real, 0.0);
  Call(F_DrawEnableDrawevent, {Num(0)});
  EXPECT_FALSE(Graphics_DrawEventEnabled());
  // The switch is global, so it is turned on again for later tests.
  Call(F_DrawEnableDrawevent, {Num(1)});
  EXPECT_EQ(Call(F_DrawGetEnableSkeletonBlendOverride, {}).real, 1.0);
  EXPECT_EQ(Call(F_DbgViewExists, {Num(0)}).real, 0.0);
  EXPECT_EQ(Call(F_VectorSpriteCacheGetUsed, {}).real, 0.0);
  auto raised = RaisedDuring([&] { Call(F_DrawPath, {Num(0), Num(0), Num(0), Num(0)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Trying to drawn non-existing path.");
}

TEST_F(GraphicsBuiltinsTest, DirectSurfaceTargetTakesItsOwnDepthForMinusOne) {
  int32_t a = GR_Surface_Create(8, 8, -1, 6), b = GR_Surface_Create(8, 8, -1, 6);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // With -1 as the depth surface, the target also supplies the depth; the second call names
  // another surface and must keep the two apart.
  ASSERT_TRUE(Direct_SurfaceSetTarget(a, -1));
  EXPECT_EQ(GR_Surface_GetTarget(), a);
  EXPECT_EQ(GR_Surface_GetDepthTarget(), a);
  GR_Surface_ResetTarget();
  ASSERT_TRUE(Direct_SurfaceSetTarget(a, b));
  EXPECT_EQ(GR_Surface_GetDepthTarget(), b);
  GR_Surface_ResetTarget();
  // Done only after the target has been reset, so no freed surface is still bound.
  GR_Surface_FreeAll();
  // A missing sprite leaves the result as it was.
  RValue r = Num(42);
  EXPECT_EQ(RaisedDuring([&] { Direct_SpriteGetTexture(&r, 999, 0); }).size(), 1u);
  EXPECT_EQ(r.real, 42.0);
}

TEST_F(GraphicsBuiltinsTest, RoundrectExtReadsItsOutlineAsARealPastItsRegisteredCount) {
  // The seventh argument is the outline flag, and 0.5 already counts as true.
  Call(F_DrawRoundrectExt, {Num(2), Num(2), Num(20), Num(12), Num(4), Num(4), Num(0.5)});
  EXPECT_EQ(Screen(11, 7), 0xFF000000u);  // outline: the middle stays clear
  // -1 counts as false although it is not zero, so the shape is filled; (11, 7) is the centre of
  // the rectangle from (2, 2) to (20, 12).
  Call(F_DrawRoundrectExt, {Num(2), Num(2), Num(20), Num(12), Num(4), Num(4), Num(-1)});
  EXPECT_EQ(Screen(11, 7), 0xFFFFFFFFu);
  // Called with only the registered five, the missing radii are type errors,
  // never reads past the arguments.
  EXPECT_FALSE(RaisedDuring([&] { Call(F_DrawRoundrectExt, {Num(2), Num(2), Num(20), Num(12), Num(1)}); })
                   .empty());
}

}  // namespace
