// GUI size, maximise mode and the application-surface switches: the GUI size
// queries, the GUI transform and its inverse, and where the application
// surface lands in the window.
#include "core/array.h"
#include "view_fixture.h"

using namespace viewtest;

namespace {

RValue Num(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// The arguments stay with the caller, and the undefined starting kind shows up when a routine
// returns nothing.
RValue Call(void (*fn)(RValue&, CInstance*, CInstance*, int, RValue*), std::vector<RValue> args) {
  RValue r{};
  r.kind = kValueUndefined;
  fn(r, nullptr, nullptr, static_cast<int>(args.size()), args.data());
  return r;
}

// Window size, window hooks and GUI settings are globals, so the fixture saves or resets them
// around each test.
class GuiTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    savedW = g_WindowWidth, savedH = g_WindowHeight;
  }
  void TearDown() override {
    g_WindowWidth = savedW, g_WindowHeight = savedH;
    Room_SetWindowHooks(RoomWindowHooks{});
    GUI_ResetSettings();
    ViewTest::TearDown();
  }
  // Window and application surface sizes, as a frame would leave them.
  void Sizes(int w, int h, int sw, int sh) {
    g_WindowWidth = w, g_WindowHeight = h;
    // No surface is created here; the state merely says that one of this size is there, which is
    // enough for the size and transform calculations.
    AppSurface_State().id = 1;
    AppSurface_State().width = sw, AppSurface_State().height = sh;
  }
  int savedW = 0, savedH = 0;
};

}  // namespace

// A GUI size is either set outright or is the back buffer divided by the scale: 1280 / 2 = 640. A
// size of -1 takes the application surface's size. For maximise, -1 means "no scale" only when
// both are -1; alone it is an ordinary divisor, hence 640 / -1 = -640. A scale of 0 counts as 1,
// which avoids the division by zero.
TEST_F(GuiTest, GuiSizeQueries) {
  struct Case {
    const char* what;
    std::vector<RValue> maximise;  // empty: display_set_gui_size(size)
    int32_t setW, setH;
    int window, surface;
    double wantW, wantH;
  };
  const Case cases[] = {
      {"an explicit size", {}, 320, 240, 1280, 640, 320, 240},
      {"-1 follows the application surface", {}, -1, -1, 1280, 640, 640, 320},
      {"maximise at scale 2 on the back buffer", {Num(2), Num(2)}, 0, 0, 1280, 640, 640, 320},
      {"maximise with both -1 keeps scale 1", {Num(-1), Num(-1)}, 0, 0, 1280, 640, 1280, 640},
      {"one -1 of two is a scale", {Num(2), Num(-1)}, 0, 0, 1280, 640, 640, -640},
      {"a zero scale reads as 1", {Num(0), Num(0)}, 0, 0, 1280, 640, 1280, 640},
  };
  for (const Case& c : cases) {
    // Heights are half the widths, so swapping width and height shows. Settings carry over from
    // one case to the next, and each call has to replace what the last one left.
    Sizes(c.window, c.window / 2, c.surface, c.surface / 2);
    if (c.maximise.empty()) {
      EXPECT_EQ(Call(F_DisplaySetGuiSize, {Num(c.setW), Num(c.setH)}).real, 0.0) << c.what;
    } else {
      Call(F_DisplaySetGuiMaximise, c.maximise);
    }
    EXPECT_EQ(Call(F_DisplayGetGuiWidth, {}).real, c.wantW) << c.what;
    EXPECT_EQ(Call(F_DisplayGetGuiHeight, {}).real, c.wantH) << c.what;
  }
}

TEST_F(GuiTest, ExtremeScalesGiveRepresentableSizesAndNaNIsRefused) {
  Sizes(1280, 640, 640, 320);
  // 1280 / 1e-30 is about 1.3e33, far past a 32-bit integer, so the size stops at the largest one;
  // the negative height stops at the smallest.
  Call(F_DisplaySetGuiMaximise, {Num(1e-30), Num(-1e-30)});
  EXPECT_EQ(Call(F_DisplayGetGuiWidth, {}).real, 2147483647.0);
  EXPECT_EQ(Call(F_DisplayGetGuiHeight, {}).real, -2147483648.0);

  // Argument 0 is valid here. If it were stored before argument 1 was checked, the width read
  // below would be 1280 / 2 = 640.
  Raised().clear();
  Call(F_DisplaySetGuiMaximise, {Num(2), Num(std::nan(""))});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "display_set_gui_maximise() - argument 1 is not a number");
  // The refused call changed nothing.
  EXPECT_EQ(Call(F_DisplayGetGuiWidth, {}).real, 2147483647.0);
}

TEST_F(GuiTest, GuiSizeStretchesOverTheSurfaceRectangle) {
  Sizes(640, 480, 640, 480);
  Call(F_DisplaySetGuiSize, {Num(320), Num(240)});
  Matrix4 view, inverse;
  float sx = 0, sy = 0, ox = 0, oy = 0;
  // The scale is 640 / 320 = 2. The view's x counts from the middle of the window, which is why
  // half the window width is added back in the check below.
  GUI_BuildMatrices(&view, &inverse, &sx, &sy, &ox, &oy);
  EXPECT_FLOAT_EQ(sx, 2);
  EXPECT_FLOAT_EQ(sy, 2);
  VisibleRect r;
  GUI_GetVisibleRect(&r);
  EXPECT_FLOAT_EQ(r.left, 0);
  EXPECT_FLOAT_EQ(r.top, 0);
  EXPECT_FLOAT_EQ(r.right, 320);
  EXPECT_FLOAT_EQ(r.bottom, 240);
  // GUI (10, 10) lands at window (20, 20), and back.
  EXPECT_FLOAT_EQ(10 * view.m[0] + view.m[12] + 640 / 2, 20);
  // WindowToGui works from the inverse stored by the last applied transform, so the transform has
  // to be applied before it is asked.
  GUI_ApplyTransform();
  float gx = 0, gy = 0;
  GUI_WindowToGui(20, 20, &gx, &gy);
  EXPECT_FLOAT_EQ(gx, 10);
  EXPECT_FLOAT_EQ(gy, 10);
}

// Scales and offsets that put the visible edges past the integers saturate
// them; edges that come out NaN (an infinite offset over an infinite scale)
// are 0.
TEST_F(GuiTest, VisibleEdgesPastTheIntegersSaturate) {
  // A float cannot hold 2147483647; the literal becomes 2147483648, the same value a saturated
  // edge has once it is stored as a float.
  constexpr float kMax = 2147483647.0f;
  struct Case {
    const char* what;
    std::vector<double> maximise;
    VisibleRect want;
  };
  const Case cases[] = {
      {"tiny scales", {1e-30, 1e-30}, {0, 0, kMax, kMax}},
      {"huge offsets over tiny scales", {1e-30, 1e-30, -1e30, -1e30}, {kMax, kMax, kMax, kMax}},
      {"infinite scales and offsets", {1e300, 1e300, 1e300, 1e300}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The right edge is (640 - offset) / scale. With 1e-30 it is about 6.4e32 and saturates. 1e300
    // becomes infinity in single precision, and infinity over infinity is NaN.
    Sizes(640, 480, 640, 480);
    std::vector<RValue> args;
    for (double d : c.maximise) args.push_back(Num(d));
    Call(F_DisplaySetGuiMaximise, args);
    VisibleRect r;
    GUI_GetVisibleRect(&r);
    EXPECT_EQ(r.left, c.want.left) << c.what;
    EXPECT_EQ(r.top, c.want.top) << c.what;
    EXPECT_EQ(r.right, c.want.right) << c.what;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.what;
  }
}

// An offset moves the GUI origin into the window, so window point (5, 7) reads as GUI (0, 0) with
// offsets 5 and 7.
TEST_F(GuiTest, MaximiseWithoutScalesPutsGuiOriginAtTheWindowCorner) {
  Sizes(640, 480, 320, 240);
  Call(F_DisplaySetGuiMaximise, {Num(-1), Num(-1)});
  GUI_ApplyTransform();
  EXPECT_FLOAT_EQ(GUI_WindowToGuiX(0, 0), 0);
  EXPECT_FLOAT_EQ(GUI_WindowToGuiY(0, 0), 0);
  // Offsets shift the GUI origin.
  Call(F_DisplaySetGuiMaximise, {Num(1), Num(1), Num(5), Num(7)});
  GUI_ApplyTransform();
  EXPECT_FLOAT_EQ(GUI_WindowToGuiX(5, 7), 0);
  EXPECT_FLOAT_EQ(GUI_WindowToGuiY(5, 7), 0);
}

// Window x 20 is GUI 20 at scale 1 and GUI 10 at scale 2. Outside the pass the new size is stored
// but the applied transform stays, so the first reading is still 20.
TEST_F(GuiTest, SettingTheSizeDuringTheGuiPassChangesTheTransformAtOnce) {
  Sizes(640, 480, 640, 480);
  Call(F_DisplaySetGuiSize, {Num(640), Num(480)});
  GUI_ApplyTransform();
  g_InGuiPass = false;
  Call(F_DisplaySetGuiSize, {Num(320), Num(240)});
  EXPECT_FLOAT_EQ(GUI_WindowToGuiX(20, 0), 20);  // outside the pass: next pass
  g_InGuiPass = true;
  Call(F_DisplaySetGuiSize, {Num(320), Num(240)});
  // The flag is a global, so it is lowered before the checks.
  g_InGuiPass = false;
  EXPECT_FLOAT_EQ(GUI_WindowToGuiX(20, 0), 10);
}

TEST_F(GuiTest, ApplicationSurfaceSwitches) {
  Sizes(640, 480, 320, 200);
  // 0.5 counts as off and 0.6 as on. Turning the surface off remembers its current width of 320;
  // turning it on leaves that alone, even though the width has become 640 meanwhile.
  Call(F_ApplicationSurfaceEnable, {Num(0.5)});
  EXPECT_EQ(Call(F_ApplicationSurfaceIsEnabled, {}).real, 0);
  EXPECT_EQ(AppSurface_State().wantedWidth, 320);  // remembered while it was on
  AppSurface_State().width = 640;
  Call(F_ApplicationSurfaceEnable, {Num(0.6)});
  EXPECT_EQ(AppSurface_State().wantedWidth, 320);  // off: nothing remembered
  EXPECT_EQ(Call(F_ApplicationSurfaceIsEnabled, {}).real, 1);
  Call(F_ApplicationSurfaceDrawEnable, {Num(0)});
  EXPECT_EQ(Call(F_ApplicationSurfaceIsDrawEnabled, {}).real, 0);
}

// Without a hook the position is the whole window. With one, its four numbers are passed through:
// 640 x 480 fitted into 1000 x 500 is about 667 wide, leaving 167 at the left and ending at 834.
TEST_F(GuiTest, ApplicationPositionComesFromTheWindowLayer) {
  Sizes(1000, 500, 640, 480);
  RValue r = Call(F_ApplicationGetPosition, {});
  ASSERT_EQ(RValue_GetKind(&r), int32_t(kValueArray));
  ASSERT_EQ(r.arr->length, 4);
  EXPECT_EQ(r.arr->items[2].real, 1000);
  EXPECT_EQ(r.arr->items[3].real, 500);
  RValue_Free(&r);
  RoomWindowHooks hooks;
  hooks.appSurfaceRect = [](float* l, float* t, float* rr, float* b) { *l = 167, *t = 0, *rr = 834, *b = 500; };
  Room_SetWindowHooks(hooks);
  r = Call(F_ApplicationGetPosition, {});
  EXPECT_EQ(r.arr->items[0].real, 167);
  EXPECT_EQ(r.arr->items[2].real, 834);
  RValue_Free(&r);
}

TEST_F(GuiTest, KeepAspectLetterboxesTheCopyIntoTheWindow) {
  // Surface 32 x 16 (red) into the 64 x 32 window made 64 x 16 tall: wider
  // window, so the image is 32 wide and centred.
  int32_t id = GR_Surface_Create(32, 16, -1, 6);
  ASSERT_TRUE(GR_Surface_SetTarget(0, id, -1));
  GR_D3D_Clear(kRed, 1, 0, 1);
  GR_Surface_ResetTarget();
  GR_D3D_SetViewport(0, 0, kW, kH);
  GR_D3D_SetDefaultView(0, 0, kW, kH, 0);
  GR_D3D_Clear(kBlack, 1, 0, 7);
  // The image is 16 high and, at 2:1, 32 wide, so it starts at (64 - 32) / 2 = 16. The text
  // checked below begins at column 14: two black columns, 32 red ones, two black ones.
  AppSurface_DrawToWindow(id, 0, 0, kW, 16, true, true);
  std::vector<std::string> s = Screen();
  EXPECT_EQ(s[0].substr(14, 36), "..RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR..");
  // Row 20 is below the 16 rows drawn, so it keeps the clear colour.
  EXPECT_EQ(s[20][30], '.');
}
