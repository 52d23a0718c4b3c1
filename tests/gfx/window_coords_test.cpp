// Window and room coordinates: the letterbox and application-surface rectangle
// as a table, and window points mapped through overlapping views, surface
// views, cameras, and rooms without views.
#include "gfx/window_coords.h"

#include <gtest/gtest.h>

#include "core/runner_state.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "support/capture_console.h"

namespace {

// Start-up flag that keeps the application surface's aspect ratio.
constexpr uint32_t kKeepAspectFlag = 16;

class WindowCoordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = g_pDebugConsole;
    g_pDebugConsole = &console_;
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{640, 480};
    Init(0);
    ViewPorts_Reset();
    WindowCoords_SetAppSurface(true, 640, 480);
    WindowCoords_SetPortScale(1.0f, 1.0f);
    WindowCoords_SetCameraHooks({});
    GameWindow_Reset();
  }
  void TearDown() override {
    GR_D3D_Shutdown();
    Room_Table().current = nullptr;
    ViewPorts_Reset();
    WindowCoords_SetCameraHooks({});
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GameWindow_Reset();
    g_pDebugConsole = savedDebug_;
  }
  // Starts the device with the start-up flags (they carry keep-aspect).
  void Init(uint32_t flags) {
    GR_D3D_Shutdown();
    ASSERT_TRUE(GR_D3D_Init(nullptr, 640, 480, flags));
  }
  void Window(int w, int h) {
    g_WindowWidth = w;
    g_WindowHeight = h;
    GR_D3D_DisplayBlock().width = w;
    GR_D3D_DisplayBlock().height = h;
  }
  // A room of 1280 x 960 with two visible screen views whose ports overlap.
  void TwoViews() {
    room_ = RoomState{};
    room_.width = 1280;
    room_.height = 960;
    room_.viewsEnabled = true;
    room_.views[0].visible = room_.views[1].visible = true;
    Room_Table().current = &room_;
    ViewPorts_Register(0, 0, 0, 320, 240, 0, 0, 320, 240, 0, -1, 7);
    ViewPorts_Register(1, 160, 120, 320, 240, 500, 500, 320, 240, 0, -1, 8);
  }

  CaptureConsole console_;
  tagIConsole* savedDebug_ = nullptr;
  RoomState room_;
};

TEST_F(WindowCoordsTest, LetterboxAndSurfaceRectangle) {
  struct Case {
    bool keepAspect, surfaceInUse;
    int w, h;
    float offX, offY;
    int32_t rect[4];
  } cases[] = {
      {true, true, 1000, 500, 167, 0, {167, 0, 834, 500}},    // wider window: bars left and right
      {true, true, 1001, 480, 180, 0, {180, 0, 820, 480}},    // 180.5 rounds to even
      {true, true, 640, 800, 0, 160, {0, 160, 640, 640}},     // taller window: bars above and below
      {true, true, 640, 480, 0, 0, {0, 0, 640, 480}},         // the surface's own shape
      {false, true, 1000, 500, 0, 0, {0, 0, 1000, 500}},      // aspect not kept
      {true, false, 1000, 500, 0, 0, {0, 0, 1000, 500}},      // no application surface
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " keep " << c.keepAspect << " surface " << c.surfaceInUse);
    Init(c.keepAspect ? kKeepAspectFlag : 0);
    Window(c.w, c.h);
    WindowCoords_SetAppSurface(c.surfaceInUse, 640, 480);
    float ox = -1, oy = -1;
    Window_GetLetterbox(&ox, &oy);
    EXPECT_EQ(ox, c.offX);
    EXPECT_EQ(oy, c.offY);
    int32_t r[4];
    Window_GetAppSurfaceRect(&r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(std::vector<int32_t>(r, r + 4), std::vector<int32_t>(c.rect, c.rect + 4));
  }
}

TEST_F(WindowCoordsTest, PointsGoThroughTheTopmostScreenView) {
  Window(640, 480);
  TwoViews();
  struct Case {
    int32_t x, y;
    int32_t outX, outY;
    int32_t view;
  } cases[] = {
      {200, 150, 40, 30, 1},    // in both ports: the higher-numbered view
      {10, 10, 10, 10, 0},      // only in view 0
      {600, 400, 600, 400, -1},  // in no port: through the lowest screen view
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    int32_t ox = 0, oy = 0;
    Window_ToRoomCoords(c.x, c.y, &ox, &oy, true);
    EXPECT_EQ(ox, c.outX);
    EXPECT_EQ(oy, c.outY);
    EXPECT_EQ(Window_GetViewIndexAt(c.x, c.y), c.view);
    RoomViewState* v = Window_GetViewAt(c.x, c.y, &ox, &oy, true);
    EXPECT_EQ(v, c.view < 0 ? nullptr : &room_.views[c.view]);
  }

  // A view that draws into a surface never takes the mouse.
  room_.views[1].surfaceId = 3;
  int32_t ox = 0, oy = 0;
  Window_ToRoomCoords(200, 150, &ox, &oy, true);
  EXPECT_EQ(ox, 200);
  EXPECT_EQ(Window_GetViewIndexAt(200, 150), 0);
}

float g_inverse[16];
bool FakeInverse(int32_t camera, float out[16]) {
  if (camera != 7) return false;
  for (int i = 0; i < 16; ++i) out[i] = g_inverse[i];
  return true;
}
bool FakeViewProjection(int32_t camera, float out[16]) {
  if (camera != 7) return false;
  // Room (256 .. 512, 256 .. 512) onto clip space -1 .. 1 (exact in floats).
  float m[16] = {2.0f / 256, 0, 0, 0, 0, 2.0f / 256, 0, 0, 0, 0, 1, 0, -3.0f, -3.0f, 0, 1};
  for (int i = 0; i < 16; ++i) out[i] = m[i];
  return true;
}

TEST_F(WindowCoordsTest, CamerasTurnPortPositionsIntoRoomPositions) {
  Window(640, 480);
  TwoViews();
  // Clip space onto room (100 .. 740, 200 .. 680): x = 320 u + 420, y = 240 v + 440.
  float m[16] = {320, 0, 0, 0, 0, 240, 0, 0, 0, 0, 1, 0, 420, 440, 0, 1};
  for (int i = 0; i < 16; ++i) g_inverse[i] = m[i];
  WindowCoords_SetCameraHooks({FakeInverse, FakeViewProjection});
  int32_t ox = 0, oy = 0;
  Window_ToRoomCoords(80, 60, &ox, &oy, true);  // view 0's port at a quarter
  EXPECT_EQ(ox, 420 - 160);
  EXPECT_EQ(oy, 440 - 120);
  Window_ToRoomCoords(80, 60, &ox, &oy, false);  // not through the camera: port pixels
  EXPECT_EQ(ox, 80);
  EXPECT_EQ(oy, 60);
  Window_ToRoomCoords(200, 150, &ox, &oy, true);  // view 1 has no camera 8
  EXPECT_EQ(ox, 40);

  GameWindow_State().mouseX[0] = 80;
  GameWindow_State().mouseY[0] = 60;
  EXPECT_EQ(Window_ViewMouseGetX(0), 260);
  EXPECT_EQ(Window_ViewMouseGetY(0), 320);
  EXPECT_EQ(Window_ViewMouseGetX(5), 0) << "an unregistered view converts nothing";
  EXPECT_EQ(WindowCoords_ViewsMouseGetX(0), 260);
  EXPECT_EQ(WindowCoords_ViewsMouseGetX(10), 0);

  // Back again: the room position onto view 0's port.
  Room_ToScreenPixel(0, 384, 384, &ox, &oy);
  EXPECT_EQ(ox, 160);
  EXPECT_EQ(oy, 120);
  Room_ToScreenPixel(0, 448, 320, &ox, &oy);  // clip (0.5, -0.5)
  EXPECT_EQ(ox, 240);
  EXPECT_EQ(oy, 60);
  Room_ToScreenPixel(1, 2.5f, 3.5f, &ox, &oy);  // no camera: rounded, ties to even
  EXPECT_EQ(ox, 2);
  EXPECT_EQ(oy, 4);
  ViewPorts_Unregister(0);
  Room_ToScreenPixel(0, 420.5f, 440, &ox, &oy);
  EXPECT_EQ(ox, 420);
}

TEST_F(WindowCoordsTest, WithoutViewsPointsScaleByRoomOverTheLetterboxedWindow) {
  Init(kKeepAspectFlag);
  Window(1000, 500);  // letterbox 167 on each side
  room_ = RoomState{};
  room_.width = 1332;
  room_.height = 1000;
  Room_Table().current = &room_;
  int32_t ox = 0, oy = 0;
  Window_ToRoomCoords(167 + 333, 250, &ox, &oy, true);
  EXPECT_EQ(ox, 666);  // 333 x 1332 / 666
  EXPECT_EQ(oy, 500);
  EXPECT_EQ(Window_GetViewIndexAt(500, 250), -1);

  Room_Table().current = nullptr;
  Window_ToRoomCoords(200, 100, &ox, &oy, true);
  EXPECT_EQ(ox, 200 - 167);
  GameWindow_State().mouseX[3] = 44;
  EXPECT_EQ(WindowCoords_ViewsMouseGetX(3), 44) << "without a room the window position";
}

TEST_F(WindowCoordsTest, RegistryCountsSlotsAndIgnoresOnesOutOfRange) {
  ViewPorts_Register(2, 0, 0, 10, 10, 0, 0, 10, 10, 0, -1, -1);
  ViewPorts_Register(2, 0, 0, 20, 10, 0, 0, 10, 10, 0, -1, -1);
  ViewPorts_Register(32, 0, 0, 10, 10, 0, 0, 10, 10, 0, -1, -1);
  ViewPorts_Register(-1, 0, 0, 10, 10, 0, 0, 10, 10, 0, -1, -1);
  EXPECT_EQ(ViewPorts_Count(), 1);
  EXPECT_EQ(ViewPorts_Slot(2)->portW, 20);
  int32_t ox = 9, oy = 9;
  ViewPorts_Register(3, 0, 0, 0, 10, 0, 0, 10, 10, 0, -1, -1);  // an empty port
  EXPECT_FALSE(Window_ToViewCoords(3, 1, 1, &ox, &oy, false));
  EXPECT_EQ(ox, 9);
  ViewPorts_Unregister(2);
  ViewPorts_Unregister(2);
  EXPECT_EQ(ViewPorts_Count(), 1);
  ViewPorts_Reset();
  EXPECT_EQ(ViewPorts_Count(), 0);
}

}  // namespace
