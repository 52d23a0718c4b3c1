// The window and display built-ins as scripts call them, over the headless
// window: the launcher's drag of its borderless window, sizes and limits,
// fullscreen freezing the position, the display list as an array, the pacing
// settings and the device reset.
#include "drawing/window_builtins.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/array.h"
#include "core/rvalue.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "platform/window/window.h"
#include "support/capture_console.h"
#include "support/test_values.h"

using namespace testvalues;

namespace {

using Routine = void (*)(RValue&, CInstance*, CInstance*, int, RValue*);

// Calls a built-in with null instance pointers. The result starts as undefined, so a routine that
// writes nothing is seen to return undefined. The arguments are released here after the call, so
// callers hand over their values and must not use them again; a string or array in the result is
// the caller's to free.
RValue Call(Routine routine, std::vector<RValue> args = {}) {
  RValue result{};
  result.kind = kValueUndefined;
  routine(result, nullptr, nullptr, static_cast<int>(args.size()), args.data());
  for (RValue& a : args) RValue_Free(&a);
  return result;
}

// For built-ins that answer with a number. A wrong kind is recorded as a failure but does not stop
// the test.
double Real(Routine routine, std::vector<RValue> args = {}) {
  RValue r = Call(routine, std::move(args));
  EXPECT_EQ(r.kind, uint32_t(kValueNumber));
  return r.real;
}

// At namespace scope because the pacing hooks in SetUp are lambdas that capture nothing; SetUp
// restores these values for each test.
int32_t g_margin = 10, g_method = 1;
bool g_pacing = true;

// Installs a 200 by 150 borderless window at 400, 300 as the main window, with the process-wide
// state around it. That state outlives a test, so TearDown has to put it back.
class WindowBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &console_;
    Window_SelectBackend(true);
    WindowDesc d;
    d.x = 400;
    d.y = 300;
    d.width = 200;
    d.height = 150;
    d.borderless = true;
    window_ = Window_CreatePlatform(d);
    Window_SetMain(window_.get());
    GameWindow_Reset();
    // Set after the reset so that the recorded style agrees with the borderless window created
    // above.
    GameWindow_State().currentStyle = GameWindow_State().borderlessStyle;
    GR_D3D_SetWindowHooks(GameWindow_GraphicsHooks());
    // Matches the window's client size, so 200 by 150 counts as the current size in the tests.
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{200, 150};
    // Starts at zero so that a test can tell whether a call scheduled a reset.
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    g_margin = 10;
    g_method = 1;
    g_pacing = true;
    DisplayPacingHooks hooks;
    hooks.getSleepMargin = [] { return g_margin; };
    hooks.setSleepMargin = [](int32_t ms) { g_margin = ms; };
    hooks.getTimingMethod = [] { return g_method; };
    hooks.setTimingMethod = [](int32_t m) { g_method = m; };
    hooks.setSleepPacing = [](bool on) { g_pacing = on; };
    WindowBuiltins_SetPacingHooks(hooks);
  }
  void TearDown() override {
    WindowBuiltins_SetPacingHooks({});
    GR_D3D_SetWindowHooks(GraphicsWindowHooks{});
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    // The main window is a bare pointer into window_, which is destroyed only after TearDown, so
    // it is dropped here first.
    Window_SetMain(nullptr);
    GameWindow_Reset();
    g_pReleaseConsole = saved_;
  }

  std::unique_ptr<PlatformWindow> window_;
  CaptureConsole console_;
  tagIConsole* saved_ = nullptr;
};

// The launcher's title-bar drag: each step it adds the mouse's movement inside
// the window since the press to the window's position. The mouse's position
// inside the window is what the last messages reported, taken relative to where
// the window then was, so the grabbed point stays under the cursor.
TEST_F(WindowBuiltinsTest, LauncherDragFollowsTheMouse) {
  int32_t desktopMouseX = 410, desktopMouseY = 305;  // grabbed 10, 5 inside the client area
  Window_SetDeviceMouse(0, desktopMouseX - 400, desktopMouseY - 300);
  double mx = Real(F_WindowMouseGetX), my = Real(F_WindowMouseGetY);
  EXPECT_EQ(mx, 10);
  EXPECT_EQ(my, 5);
  double posx = 0, posy = 0;
  for (int step = 1; step <= 5; ++step) {
    desktopMouseX += 7 * step;  // the user drags right and up
    desktopMouseY -= 3;
    // Measured from where the window stands before this step's move, as a real mouse message would
    // be.
    Window_SetDeviceMouse(0, desktopMouseX - int32_t(Real(F_WindowGetX)), desktopMouseY - int32_t(Real(F_WindowGetY)));
    // The offsets are never cleared, yet each ends up as this step's desktop movement. Step 1
    // reads 17 against 10, giving 7 and a move to 407; step 2 reads 431 - 407 = 24 against 17,
    // giving 14 and a move to 421, again 10 left of the cursor.
    posx -= mx - Real(F_WindowMouseGetX);
    posy -= my - Real(F_WindowMouseGetY);
    Call(F_WindowSetPosition, {Num(Real(F_WindowGetX) + posx), Num(Real(F_WindowGetY) + posy)});
    // Still the value last reported, although the window has moved since; the next step's
    // difference relies on that.
    mx = Real(F_WindowMouseGetX);
    my = Real(F_WindowMouseGetY);
  }
  EXPECT_EQ(Real(F_WindowGetX), desktopMouseX - 10);
  EXPECT_EQ(Real(F_WindowGetY), desktopMouseY - 5);

  // The desktop cursor reads back where it was put.
  Call(F_DisplayMouseSet, {Num(1234), Num(567)});
  EXPECT_EQ(Real(F_DisplayMouseGetX), 1234);
  EXPECT_EQ(Real(F_DisplayMouseGetY), 567);
}

TEST_F(WindowBuiltinsTest, SizesAndLimits) {
  // A zero width leaves the width as it was.
  Call(F_WindowSetSize, {Num(0), Num(480)});
  EXPECT_EQ(Real(F_WindowGetWidth), 200);
  Call(F_WindowSetSize, {Num(200), Num(150)});
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0) << "the current size schedules nothing";
  Call(F_WindowSetSize, {Num(320), Num(240)});
  EXPECT_EQ(Real(F_WindowGetWidth), 320);
  EXPECT_EQ(Real(F_WindowGetHeight), 240);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);

  Call(F_WindowSetSize, {Num(200), Num(150)});
  Call(F_WindowSetMinWidth, {Num(300)});
  EXPECT_EQ(Real(F_WindowGetWidth), 200) << "a limit does not resize";
  // Resizes the window directly instead of through the built-in, and the minimum raises 250 to
  // 300.
  window_->SetClientSize(250, 150);  // the user drags the edge
  EXPECT_EQ(Real(F_WindowGetWidth), 300);
  // Zero lifts the limit, so the same resize now stays at 250.
  Call(F_WindowSetMinWidth, {Num(0)});
  window_->SetClientSize(250, 150);
  EXPECT_EQ(Real(F_WindowGetWidth), 250);
}

TEST_F(WindowBuiltinsTest, FullscreenFreezesThePosition) {
  Call(F_WindowSetFullscreen, {Bool(1)});
  RValue fs = Call(F_WindowGetFullscreen);
  EXPECT_EQ(fs.kind, uint32_t(kValueNumber)) << "a number, not a bool";
  EXPECT_EQ(fs.real, 1.0);
  const double x = Real(F_WindowGetX);
  Call(F_WindowSetPosition, {Num(5), Num(5)});
  Call(F_WindowCenter);
  EXPECT_EQ(Real(F_WindowGetX), x);
  Call(F_WindowSetFullscreen, {Bool(0)});
  // Once fullscreen is left, positions are accepted again.
  Call(F_WindowSetPosition, {Num(5), Num(6)});
  EXPECT_EQ(Real(F_WindowGetX), 5);
}

TEST_F(WindowBuiltinsTest, ValuesKindsAndFixedAnswers) {
  Call(F_WindowSetCaption, {Str("Morvath")});
  RValue caption = Call(F_WindowGetCaption);
  ASSERT_EQ(caption.kind, uint32_t(kValueString));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&caption), "Morvath");
  // Call releases only the arguments, so the returned string is freed here.
  RValue_Free(&caption);
  EXPECT_EQ(window_->Caption(), "Morvath");

  RValue locked = Call(F_WindowMouseGetLocked);
  EXPECT_EQ(locked.kind, uint32_t(kValueBool));
  Call(F_WindowSetColour, {Num(0x123456)});
  EXPECT_EQ(Real(F_WindowGetColour), 0x123456);
  // The visibility getter still answers 1 after this request to hide.
  Call(F_WindowSetVisible, {Bool(0)});
  EXPECT_EQ(Real(F_WindowGetVisible), 1);
  EXPECT_EQ(Real(F_WindowGetStayontop), 0);
  Call(F_WindowSetShowborder, {Bool(1)});
  EXPECT_EQ(Real(F_WindowGetShowborder), 1);
  Call(F_WindowSetCursor, {Num(-20)});
  EXPECT_EQ(Real(F_WindowGetCursor), -20);
  RValue untouched = Call(F_WindowDefault);
  EXPECT_EQ(untouched.kind, uint32_t(kValueUndefined));
}

TEST_F(WindowBuiltinsTest, VisibleRectsAsAnArray) {
  // The first four numbers are the rectangle clipped to the display, so 1900, -10, 2000, 10
  // becomes 1900, 0, 1920, 10; the last four are the display's own bounds.
  RValue r = Call(F_WindowGetVisibleRects, {Num(1900), Num(-10), Num(2000), Num(10)});
  ASSERT_EQ(r.kind, uint32_t(kValueArray));
  ASSERT_EQ(r.arr->length, 8);  // the headless display
  std::vector<double> values;
  for (int i = 0; i < 8; ++i) values.push_back(r.arr->items[i].real);
  EXPECT_EQ(values, (std::vector<double>{1900, 0, 1920, 10, 0, 0, 1920, 1080}));
  RValue_Free(&r);
  // The left edge equals the display's right edge, so the overlap has no width and reads as zeros.
  r = Call(F_WindowGetVisibleRects, {Num(1920), Num(0), Num(2000), Num(10)});  // touching the edge
  EXPECT_EQ(r.arr->items[0].real, 0);
  EXPECT_EQ(r.arr->items[2].real, 0);
  RValue_Free(&r);
}

TEST_F(WindowBuiltinsTest, TimingMethodsAndSleepMargin) {
  // The rows depend on their order: 5 and -1 are refused and leave what was set before, 1 from
  // SetUp and 2 from the row above. Of the accepted methods, only 2 turns sleep pacing off.
  struct {
    int32_t method;
    int32_t expectMethod;
    bool expectPacing;
  } cases[] = {{5, 1, true}, {2, 2, false}, {-1, 2, false}, {0, 0, true}, {3, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Call(F_DisplaySetTimingMethod, {Num(c.method)});
    EXPECT_EQ(g_method, c.expectMethod);
    EXPECT_EQ(g_pacing, c.expectPacing);
    EXPECT_EQ(Real(F_DisplayGetTimingMethod), c.expectMethod);
  }
  Call(F_DisplaySetSleepMargin, {Num(-5)});
  // The hook holds -5 as a signed value; read as unsigned 32-bit it is 4294967296 - 5.
  EXPECT_EQ(Real(F_DisplayGetSleepMargin), 4294967291.0) << "read back as unsigned";
  // Without hooks the margin reads 0, even though g_margin still holds -5.
  WindowBuiltins_SetPacingHooks({});
  EXPECT_EQ(Real(F_DisplayGetSleepMargin), 0);
}

TEST_F(WindowBuiltinsTest, DisplayResetKeepsOnlyOfferedLevels) {
  CaptureConsole debug;
  tagIConsole* savedDebug = g_pDebugConsole;
  g_pDebugConsole = &debug;
  ASSERT_TRUE(GR_D3D_Init(nullptr, 200, 150, 2));
  // A bit mask in which the bit's value is the sample count, so the expectations follow what the
  // device offers.
  const int offered = GR_D3D_GetMSAASupport();
  // A request is itself a mask: 3 contains 2 and gives 2 if offered, the bit for 1 alone gives 0,
  // and 0x104 gives 4 because the bit above the low byte does not count.
  struct {
    int32_t level;
    int expected;
  } cases[] = {{3, (2 & offered) != 0 ? 2 : 0},
               {1, 0},
               {0x104, (4 & offered) != 0 ? 4 : 0},
               {0, 0},
               {255, (16 & offered) != 0 ? 16 : (8 & offered) != 0 ? 8 : (4 & offered) != 0 ? 4 : 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Cleared for each row so that the countdown of 1 can only come from this call.
    GR_D3D_SetResetCountdown(0);
    Call(F_DisplayReset, {Num(c.level), Bool(0)});
    EXPECT_EQ(GR_D3D_GetAALevel(), c.expected);
    EXPECT_FALSE(g_Sync);
    EXPECT_EQ(GR_D3D_GetResetCountdown(), 1);
  }
  // The loop left the vertical sync off, so it is turned on first to show that the shorter call
  // keeps it.
  Call(F_DisplayReset, {Num(0), Bool(1)});
  Call(F_DisplayReset, {Num(0)});  // one argument: the vertical sync stays
  EXPECT_TRUE(g_Sync);
  // The device is shut down while the local console is still installed; the saved one returns
  // before the local one goes out of scope.
  GR_D3D_Shutdown();
  g_pDebugConsole = savedDebug;
}

}  // namespace
