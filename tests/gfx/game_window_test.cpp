// The game window's routines against a window with a frame (a fake whose
// window manager keeps the frame's corner when the border changes, as real ones
// do) and the headless window: sizes deferred in fullscreen, the border round
// trip, cursor kinds and the lock, the mouse, and the display list.
#include "gfx/game_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "platform/window/window.h"

namespace {

// A window whose frame is 4 pixels wide with a 24-pixel title bar while it has
// a border. Like a window manager, it keeps the frame's outer corner in place
// when the border is switched, so the client area moves unless the caller puts
// it back.
class FramedWindow final : public PlatformWindow {
 public:
  // The title bar height already includes the top edge, so a border adds 8 pixels to the width (4
  // + 4) and 28 to the height (24 + 4).
  static constexpr int32_t kEdge = 4, kTitle = 24;

  bool PollMessage(WindowMessage*) override { return false; }
  void SetCaption(const std::string& c) override { caption = c; }
  std::string Caption() const override { return caption; }
  // Takes the client area's corner but stores the frame's outer one. With a border, (100, 50) is
  // kept as (96, 26). Since SetBorderless leaves the stored corner alone, removing the border
  // makes GetPosition answer (96, 26) until someone sets the position again.
  void SetPosition(int32_t x, int32_t y) override {
    outerX = x - Left();
    outerY = y - Top();
  }
  void GetPosition(int32_t* x, int32_t* y) const override {
    *x = outerX + Left();
    *y = outerY + Top();
  }
  // Counts every call, even one with an unchanged size, so a test can tell that no resize was
  // asked for and not only that the size came out the same.
  void SetClientSize(int32_t w, int32_t h) override {
    width = w;
    height = h;
    ++resizes;
  }
  void GetClientSize(int32_t* w, int32_t* h) const override {
    *w = width;
    *h = height;
  }
  void GetFrameSize(int32_t* w, int32_t* h) const override {
    *w = 2 * Left();
    *h = Top() + Left();
  }
  // The bottom edge is as thick as the sides; only the top differs. The sums must agree with
  // GetFrameSize.
  void GetFrameEdges(int32_t* l, int32_t* t, int32_t* r, int32_t* b) const override {
    *l = *r = *b = Left();
    *t = Top();
  }
  void SetBorderless(bool b) override { borderless = b; }
  void SetResizable(bool r) override { resizable = r; }
  void SetFullscreen(bool f) override { fullscreen = f; }
  bool IsFullscreen() const override { return fullscreen; }
  // Keeps the four values in the order they are passed; the tests rely on the minimum width being
  // first.
  void SetMinMaxSize(int32_t a, int32_t b, int32_t c, int32_t d) override { limits = {a, b, c, d}; }
  void Show(bool) override {}
  bool IsVisible() const override { return true; }
  void Minimize() override { minimized = true; }
  void Restore() override { minimized = false; }
  bool IsMinimized() const override { return minimized; }
  void Raise() override {}
  bool HasFocus() const override { return true; }
  // Receives the entry of the cursor table, not the kind the game asked for: kind -3 arrives here
  // as 2.
  void SetCursorKind(int32_t kind) override { cursor = kind; }
  int32_t CursorKind() const override { return cursor; }
  void CaptureMouse(bool) override {}
  // Only records the request and moves no pointer, so a test can check both that a warp happened
  // and where it went.
  void WarpMouse(int32_t x, int32_t y) override { warps.push_back({x, y}); }
  GpuPresentSink* PresentSink() override { return nullptr; }
  int64_t PresentCount() const override { return 0; }
  bool IsHeadless() const override { return true; }

  // Both offsets follow the current border flag, so every conversion between client and outer
  // coordinates changes the moment the flag does.
  int32_t Left() const { return borderless ? 0 : kEdge; }
  int32_t Top() const { return borderless ? 0 : kTitle; }

  std::string caption;
  int32_t outerX = 0, outerY = 0, width = 640, height = 480;
  bool borderless = false, resizable = false, fullscreen = false, minimized = false;
  int32_t cursor = 0;
  int resizes = 0;
  // Empty until the first SetMinMaxSize, so index it only after a limit has been set.
  std::vector<int32_t> limits;
  std::vector<std::pair<int32_t, int32_t>> warps;
};

// Global because the display provider is a plain function without access to the fixture. The list
// is copied out on each call, so a test can replace it halfway through.
std::vector<GpuDisplay> g_displays;
std::vector<GpuDisplay> FakeDisplays() { return g_displays; }

class GameWindowTest : public ::testing::Test {
 protected:
  // The window, graphics and display settings are process-wide, so each one the tests depend on is
  // given a known value here instead of relying on what the test before left.
  void SetUp() override {
    Window_SelectBackend(true);
    Window_WarpGlobalMouse(0, 0);  // the headless pointer outlives a test: start each at the origin
    GameWindow_Reset();
    GameWindow_SetWindowOverride(&window_);
    GR_D3D_SetWindowHooks(GameWindow_GraphicsHooks());
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GR_D3D_DisplayBlock().width = 640;
    GR_D3D_DisplayBlock().height = 480;
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    GR_D3D_SetSavedWindowedSize(-1, -1);
    GR_D3D_SetInitialWindowedSize(640, 480);
    g_WindowWidth = 640;
    g_WindowHeight = 480;
    g_ActualDisplayWidth = 1920;
    g_ActualDisplayHeight = 1080;
    GameWindowState& s = GameWindow_State();
    s.borderedStyle = s.currentStyle = kWindowStyleFixed;
    window_.SetPosition(100, 50);
    g_displays = {{"main", 0, 0, 1920, 1080}};
    // Must come after Window_SelectBackend, which puts the window layer's own display list back in
    // place.
    Gpu_SetDisplayProvider(FakeDisplays);
  }
  // The override and the hooks go first: window_ dies with the fixture, and the process-wide
  // override would otherwise keep pointing at it.
  void TearDown() override {
    GameWindow_SetWindowOverride(nullptr);
    GR_D3D_SetWindowHooks(GraphicsWindowHooks{});
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    GR_D3D_SetSavedWindowedSize(-1, -1);
    Window_SelectBackend(true);  // the window layer's display list again
    GameWindow_Reset();
  }

  FramedWindow window_;
};

TEST_F(GameWindowTest, SetSizeIgnoresEmptySizesAndOnlyRecordsTheCurrentOne) {
  // One empty or negative dimension is enough to have the whole request ignored, even when the
  // other is valid.
  Window_SetSize(0, 480);
  Window_SetSize(300, -1);
  EXPECT_EQ(window_.resizes, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0);

  Window_SetSize(640, 480);  // the current client size
  EXPECT_EQ(window_.resizes, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0);

  Window_SetSize(800, 600);
  EXPECT_EQ(window_.width, 800);
  EXPECT_EQ(window_.height, 600);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);
  EXPECT_EQ(Window_GetX(), 100) << "the client area keeps its place";
  EXPECT_EQ(Window_GetY(), 50);
}

TEST_F(GameWindowTest, SetSizeLeavesAResetDueNextFrameOrLaterAlone) {
  // A countdown of 1 and one of 25 are both left as they are, while the 3 further down is replaced
  // by kWindowResetCountdown.
  for (int countdown : {1, 25}) {
    GR_D3D_SetResetCountdown(countdown);
    // Gives widths of 701 and 725, so each pass asks for a size that differs from the current one
    // and is not ignored for being equal.
    Window_SetSize(700 + countdown, 500);
    EXPECT_EQ(GR_D3D_GetResetCountdown(), countdown);
  }
  GR_D3D_SetResetCountdown(3);
  Window_SetSize(300, 200);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);
}

TEST_F(GameWindowTest, SizeAskedInFullscreenIsAppliedOnTheWayBack) {
  // Switching only changes the window's mode and starts the countdown. The new size is applied by
  // the graphics reset, which the test runs by hand with GraphicsResetM instead of letting frames
  // count down.
  Window_SetFullscreen(true);
  EXPECT_TRUE(Window_GetFullscreen());
  EXPECT_TRUE(window_.fullscreen);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);
  GraphicsResetM();
  GR_D3D_DisplayBlock().exclusiveActive = true;  // as the device reports once it holds the display
  EXPECT_EQ(g_WindowWidth, 1920);
  Window_SetFullscreen(true);  // again: nothing, the saved size stays 640 x 480

  Window_SetSize(800, 600);
  EXPECT_EQ(window_.resizes, 0) << "nothing moves while fullscreen";
  GraphicsResetM();

  Window_SetFullscreen(false);
  // Checked before and after the reset: the window leaves fullscreen at once, and the reset must
  // not put it back.
  EXPECT_FALSE(window_.fullscreen);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);
  GraphicsResetM();
  EXPECT_FALSE(window_.fullscreen);
  EXPECT_EQ(window_.width, 800) << "the request wins over the saved windowed size";
  EXPECT_EQ(window_.height, 600);
}

TEST_F(GameWindowTest, LeavingFullscreenWithoutARequestRestoresTheSavedSize) {
  Window_SetFullscreen(true);
  GraphicsResetM();
  EXPECT_EQ(g_WindowWidth, 1920);
  // No size was requested in between, so the reset falls back to the 640 x 480 the window had
  // before it went fullscreen.
  Window_SetFullscreen(false);
  GraphicsResetM();
  EXPECT_EQ(window_.width, 640);
  EXPECT_EQ(window_.height, 480);
}

TEST_F(GameWindowTest, BorderRoundTripKeepsTheClientArea) {
  window_.SetClientSize(320, 240);
  window_.resizes = 0;
  GameWindow_State().borderlessStyle = kWindowStyleBorderless;

  Window_SetShowBorder(false);
  EXPECT_FALSE(Window_GetShowBorder());
  EXPECT_TRUE(window_.borderless);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);
  // The fake alone would now report (96, 26), so reading (100, 50) shows that the routine put the
  // client area back.
  EXPECT_EQ(Window_GetX(), 100);
  EXPECT_EQ(Window_GetY(), 50);

  Window_SetShowBorder(true);
  EXPECT_TRUE(Window_GetShowBorder());
  EXPECT_FALSE(window_.borderless);
  // The same in the other direction: the outer corner stood at (100, 50) without a border, so the
  // returning frame would push the client area to (104, 74) if it were not corrected.
  EXPECT_EQ(Window_GetX(), 100);
  EXPECT_EQ(Window_GetY(), 50);
  EXPECT_EQ(Window_GetWidth(), 320);
  EXPECT_EQ(Window_GetHeight(), 240);
}

TEST_F(GameWindowTest, BorderChosenInFullscreenWaitsForWindowedMode) {
  // Sets the flag directly, so no mode switch starts a countdown and the zero expected at the end
  // speaks for the border call alone.
  GR_D3D_DisplayBlock().fullscreen = true;
  Window_SetShowBorder(false);
  EXPECT_FALSE(Window_GetShowBorder()) << "the style is recorded";
  EXPECT_FALSE(window_.borderless) << "but not shown";
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0);
}

TEST_F(GameWindowTest, BorderlessFullscreenRestylesAtOnceAndKeepsTheWindowedStyle) {
  Window_EnableBorderlessFullscreen(true);
  EXPECT_TRUE(Window_GetBorderlessFullscreen());
  Window_SetFullscreen(true);
  // The border goes before any reset; the size and place of the display are checked only after
  // GraphicsResetM.
  EXPECT_TRUE(window_.borderless);
  EXPECT_TRUE(Window_GetShowBorder()) << "the windowed style is not changed";
  GraphicsResetM();
  EXPECT_FALSE(window_.fullscreen) << "borderless fullscreen is a plain window";
  EXPECT_EQ(window_.width, 1920);
  EXPECT_EQ(Window_GetX(), 0);
  Window_SetFullscreen(false);
  // The border is back without waiting for another reset.
  EXPECT_FALSE(window_.borderless);
}

// The launcher drags its borderless window: each frame it moves the window by
// the mouse's movement from window_get_x/window_get_y, so a position set must
// read back exactly, with and without a border.
TEST_F(GameWindowTest, PositionReadsBackExactlyAndIsFrozenInFullscreen) {
  for (bool borderless : {false, true}) {
    // Flips the fake's flag without touching the recorded style, so the position has to be worked
    // out from the frame the window really has.
    window_.borderless = borderless;
    Window_SetPosition(333, -20);
    EXPECT_EQ(Window_GetX(), 333);
    EXPECT_EQ(Window_GetY(), -20);
    Window_SetPosition(Window_GetX() + 7, Window_GetY() - 3);
    EXPECT_EQ(Window_GetX(), 340);
    EXPECT_EQ(Window_GetY(), -23);
  }
  GR_D3D_DisplayBlock().fullscreen = true;
  Window_SetPosition(0, 0);
  Window_Center();
  // Still the 333 + 7 from the loop: neither the set position nor the centring moved the window.
  EXPECT_EQ(Window_GetX(), 340);
}

TEST_F(GameWindowTest, CenterPutsTheOuterRectangleInTheDisplayMiddle) {
  window_.SetClientSize(400, 300);
  // The frame counts: 400 + 2 * 4 = 408 and 300 + 24 + 4 = 328, so the outer corner lands on (756,
  // 376) and the client area on (760, 400).
  Window_Center();
  // Outer 408 x 328 on 1920 x 1080.
  EXPECT_EQ(window_.outerX, (1920 - 408) / 2);
  EXPECT_EQ(window_.outerY, (1080 - 328) / 2);
}

TEST_F(GameWindowTest, CursorKindsMapOntoTheCursorTable) {
  // Several kinds share one entry: 0 and -2 both show 0, -12 and -21 show 10, -13 and -18 show 11.
  // Window_GetCursor must still return the kind that was asked for.
  struct {
    int32_t kind, shown;
  } cases[] = {{0, 0},   {-2, 0},   {-1, -1},  {-5, -1},  {-3, 2},   {-4, 3},   {-6, 4},   {-7, 5},
               {-8, 6},  {-9, 7},   {-10, 8},  {-11, 9},  {-12, 10}, {-21, 10}, {-13, 11}, {-18, 11},
               {-19, 12}, {-22, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // 99 is no expected entry, so a call that failed to reach the window would show up, even for
    // the kinds that map to 0.
    window_.cursor = 99;
    Window_SetCursor(c.kind);
    EXPECT_EQ(window_.cursor, c.shown);
    EXPECT_EQ(Window_GetCursor(), c.kind);
  }
  for (int32_t kind : {-20, -23, 1, 5}) {
    SCOPED_TRACE(kind);
    // Puts entry 2 in place before every unknown kind, so the value that has to survive is known.
    Window_SetCursor(-3);
    Window_SetCursor(kind);
    EXPECT_EQ(window_.cursor, 2) << "an unknown kind keeps the cursor";
    EXPECT_EQ(Window_GetCursor(), kind);
  }
}

TEST_F(GameWindowTest, LockHidesTheCursorAndUnlockBringsTheKindBack) {
  Window_SetCursor(-4);
  Window_MouseSetLocked(true);
  EXPECT_TRUE(Window_MouseGetLocked());
  EXPECT_EQ(window_.cursor, kCursorNone);
  // Asking is what counts the settling down: each true answer uses up one step, so a second caller
  // in the same frame would shorten it.
  int settling = 0;
  while (Window_MouseLockSettling()) ++settling;
  EXPECT_EQ(settling, kMouseLockSettleFrames);
  Window_MouseSetLocked(false);
  EXPECT_EQ(window_.cursor, 3);

  GameWindow_State().showCursorOption = false;
  // 77 is a marker that no kind maps to; finding it unchanged proves that nothing was sent to the
  // window.
  window_.cursor = 77;
  Window_SetCursor(-3);
  EXPECT_EQ(window_.cursor, 77) << "the options keep the cursor hidden";
}

TEST_F(GameWindowTest, MouseMovesOnlyWithFocus) {
  GameWindow_State().hasFocus = false;
  Window_SetMousePosition(5, 6);
  Display_SetMouse(700, 800);
  EXPECT_TRUE(window_.warps.empty());
  // Holds because SetUp moved the global pointer to the origin; a position left by an earlier test
  // could otherwise already be 700.
  EXPECT_NE(Display_GetMouseX(), 700);

  GameWindow_State().hasFocus = true;
  Window_SetMousePosition(5, 6);
  ASSERT_EQ(window_.warps.size(), 1u);
  EXPECT_EQ(window_.warps[0], std::make_pair(5, 6));
  Display_SetMouse(700, 800);
  EXPECT_EQ(Display_GetMouseX(), 700);
  EXPECT_EQ(Display_GetMouseY(), 800);

  // Window_GetMouseX and Window_GetMouseY read device 0. Negative positions are kept, and the
  // out-of-range device 10 must not disturb them.
  Window_SetDeviceMouse(0, 12, -4);
  Window_SetDeviceMouse(10, 99, 99);  // no such device
  EXPECT_EQ(Window_GetMouseX(), 12);
  EXPECT_EQ(Window_GetMouseY(), -4);
}

TEST_F(GameWindowTest, CaptionColourAndLimitsAreStored) {
  Window_SetCaption("Morvath Launcher");
  EXPECT_EQ(window_.caption, "Morvath Launcher");
  // A null caption is accepted and reads back as an empty string.
  Window_SetCaption(nullptr);
  EXPECT_EQ(Window_GetCaption(), "");
  Window_SetColour(0x123456);
  // The stored colour gets a full alpha byte, which Window_GetColour strips again.
  EXPECT_EQ(GameWindow_State().colour, 0xFF123456u);
  EXPECT_EQ(Window_GetColour(), 0x123456u);
  Window_SetMinWidth(300);
  EXPECT_EQ(window_.width, 640) << "a limit does not resize";
  EXPECT_EQ(window_.limits, (std::vector<int32_t>{300, 0, 0, 0}));
  Window_SetMinWidth(0);
  EXPECT_EQ(window_.limits[0], 0);
}

TEST_F(GameWindowTest, VisibleRectsClipToEachDisplay) {
  g_displays = {{"a", 0, 0, 1920, 1080}, {"b", 1920, 100, 3200, 1124}};
  std::vector<double> r = Window_GetVisibleRects(1800, 50, 2000, 200);
  // Eight numbers per display: the clipped rectangle as left, top, right, bottom, then the
  // display's own. Here the part on "b" starts at y = 100, where that display begins.
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(std::vector<double>(r.begin(), r.begin() + 8),
            (std::vector<double>{1800, 50, 1920, 200, 0, 0, 1920, 1080}));
  EXPECT_EQ(std::vector<double>(r.begin() + 8, r.end()),
            (std::vector<double>{1920, 100, 2000, 200, 1920, 100, 3200, 1124}));
  // Touching an edge is no overlap.
  r = Window_GetVisibleRects(1920, 0, 1930, 100);
  // The rectangle starts at the right edge of "a" and ends at the top edge of "b". Both displays
  // keep their eight numbers, with the clipped part zeroed, so the offsets of later displays do
  // not shift.
  EXPECT_EQ(std::vector<double>(r.begin(), r.begin() + 4), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<double>(r.begin() + 8, r.begin() + 12), (std::vector<double>{0, 0, 0, 0}));
  g_displays.clear();
  EXPECT_TRUE(Window_GetVisibleRects(0, 0, 10, 10).empty());
}

TEST_F(GameWindowTest, NearestDisplayAndFitBringAWindowBack) {
  g_displays = {{"a", 0, 0, 1000, 800}, {"b", 1000, 0, 2000, 800}};
  // The window spans 900 to 1200: 100 pixels lie on "a" and 200 on "b". Starting at 850 it has 150
  // on each.
  EXPECT_EQ(Window_NearestDisplay(900, 10, 300, 100, g_displays, false), 1) << "larger overlap";
  EXPECT_EQ(Window_NearestDisplay(850, 10, 300, 100, g_displays, false), 0) << "tie goes to the first";
  // Without any overlap the last argument decides: false gives -1, true gives the closest display.
  EXPECT_EQ(Window_NearestDisplay(2500, 900, 10, 10, g_displays, false), -1);
  EXPECT_EQ(Window_NearestDisplay(2500, 900, 10, 10, g_displays, true), 1);
  EXPECT_EQ(Window_NearestDisplay(-500, 100, 10, 10, g_displays, true), 0);

  Window_SetPosition(2500, 900);  // wholly off both displays, below right
  Window_FitToDisplays();
  // The client area is pushed back until its far corner meets that of "b", giving (1360, 320). The
  // frame is not counted, although the window has a border here.
  EXPECT_EQ(Window_GetX(), 2000 - 640);
  EXPECT_EQ(Window_GetY(), 800 - 480);
}

TEST(ColourConversions, MultiplyAndByteOrder) {
  EXPECT_EQ(Colour_Multiply(0xFFFFFF, 0x804020), 0x804020u);
  // Each channel is multiplied on its own and scaled by 255, so white leaves the other colour
  // unchanged and colours without a common channel give black.
  EXPECT_EQ(Colour_Multiply(0x808080, 0x808080), 0x404040u);  // 128 x 128 / 255 = 64.25
  EXPECT_EQ(Colour_Multiply(0x0000FF, 0xFF0000), 0u);
  uint8_t b[3];
  // The highest byte of the number comes first in the array, and Colour_FromBytes reads it back in
  // the same order.
  Colour_ToBytes(0x112233, b);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[1], 0x22);
  EXPECT_EQ(b[2], 0x33);
  EXPECT_EQ(Colour_FromBytes(b), 0x112233u);
}

}  // namespace
