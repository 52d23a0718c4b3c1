// Virtual keys: the hit test over touches (edges, overlap, frames), what a key
// drives, handles and room ends, the game-save block and its damaged forms,
// and the drawing of shown keys.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <tuple>
#include <vector>

#include "core/runner_state.h"
#include "corelib/buffer.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/matrix.h"
#include "gfx/vertex_batch.h"
#include "input/io_state.h"
#include "input/virtual_key.h"
#include "platform/gpu/gpu_recording.h"
#include "platform/window/window.h"
#include "rooms/gui_settings.h"

namespace {

constexpr int32_t kVkSpace = 32, kVkA = 65, kVkB = 66;
constexpr int32_t kTouch = 50;  // a finger's pointer id

class VirtualKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Window_SetMain(nullptr);
    IoHooks hooks;
    hooks.virtualKeysUpdate = VirtualKey_Update;
    IO_SetHooks(hooks);
    IO_Init();
    VirtualKey_Init();
    Window_MouseState() = WindowMouseState{};
  }
  void TearDown() override {
    VirtualKey_Shutdown();
    IO_SetHooks(IoHooks{});
    IO_Init();
    Window_MouseState() = WindowMouseState{};
  }
};

// One frame with a finger at (x, y), then lifted before the next frame.
void TapFrame(int32_t x, int32_t y) {
  IO_OnPointerDown(kTouch, x, y);
  IO_StartFrame();
  IO_OnPointerUp(kTouch, x, y);
}

TEST_F(VirtualKeyTest, TouchInsideTheHalfOpenRectangleHolds) {
  ASSERT_EQ(VirtualKey_Add(10, 20, 30, 40, kVkA), 0);  // x 10..39, y 20..59
  const std::tuple<int32_t, int32_t, bool> kCases[] = {
      {10, 20, true}, {39, 59, true}, {40, 30, false}, {20, 60, false}, {9, 30, false}, {20, 19, false},
  };
  for (const auto& [x, y, inside] : kCases) {
    TapFrame(x, y);
    EXPECT_EQ(IO_KeyDown(kVkA), inside ? 1 : 0) << x << "," << y;
    IO_StartFrame();  // the finger has gone: a held key lets go here
  }
}

TEST_F(VirtualKeyTest, OverlappingKeysAreBothHitAndTheGuiTransformApplies) {
  VirtualKey_Add(0, 0, 50, 50, kVkA);
  VirtualKey_Add(25, 25, 50, 50, kVkB);
  // The window is scaled twice into GUI space: window (15, 15) is GUI (30, 30).
  Window_MouseState().uiA = Window_MouseState().uiD = 2.0f;
  IO_OnPointerDown(kTouch, 15, 15);
  IO_StartFrame();
  EXPECT_EQ(IO_KeyDown(kVkA), 1);
  EXPECT_EQ(IO_KeyDown(kVkB), 1);
}

TEST_F(VirtualKeyTest, HeldFingerPressesOnceHoldsAndReleasesAfterLeaving) {
  VirtualKey_Add(0, 0, 10, 10, kVkSpace);
  IO_OnPointerDown(kTouch, 5, 5);
  // Frame by frame: pressed, down, released.
  std::vector<std::tuple<int, int, int>> seen;
  for (int frame = 0; frame < 3; ++frame) {
    IO_StartFrame();
    seen.emplace_back(IO_KeyPressed(kVkSpace), IO_KeyDown(kVkSpace), IO_KeyReleased(kVkSpace));
    IO_OnPointerUpdate(kTouch, 6, 6);
  }
  IO_OnPointerUpdate(kTouch, 50, 50);  // slides off the key
  IO_StartFrame();
  seen.emplace_back(IO_KeyPressed(kVkSpace), IO_KeyDown(kVkSpace), IO_KeyReleased(kVkSpace));
  IO_StartFrame();
  seen.emplace_back(IO_KeyPressed(kVkSpace), IO_KeyDown(kVkSpace), IO_KeyReleased(kVkSpace));
  const std::vector<std::tuple<int, int, int>> want = {{1, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(seen, want);
}

TEST_F(VirtualKeyTest, KeyZeroAndOutOfRangeCodesDriveNothing) {
  VirtualKey_Add(0, 0, 10, 10, 0);
  VirtualKey_Add(0, 0, 10, 10, 300);
  VirtualKey_Add(0, 0, 10, 10, -5);
  TapFrame(5, 5);
  for (int32_t k = 0; k < kIoKeyCount; ++k) EXPECT_EQ(IO_KeyDown(k), 0) << k;
  // Button 1 of device 0 is the finger's own; the others stay untouched.
  for (int32_t b = 2; b <= kIoButtonCount; ++b) EXPECT_EQ(IO_MouseButtonPressed(b, 0), 0) << b;
}

TEST_F(VirtualKeyTest, CornersNearTheIntegerLimitsStayOnTheirSide) {
  ASSERT_EQ(VirtualKey_Add(INT32_MAX - 5, 0, 100, 10, kVkA), 0);
  EXPECT_EQ(VirtualKey_Get(0)->x2, INT32_MAX);
  // A touch at the window's left edge is far outside a key at the far right.
  TapFrame(0, 5);
  EXPECT_EQ(IO_KeyDown(kVkA), 0);
}

TEST_F(VirtualKeyTest, TableFillsAndRoomEndFreesEveryHandle) {
  for (int32_t i = 0; i < kVirtualKeyCount; ++i) ASSERT_EQ(VirtualKey_Add(0, 0, 1, 1, kVkA), i);
  EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, kVkA), -1);
  VirtualKey_Delete(7);
  EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, kVkB), 7);
  VirtualKey_ResetAll();
  EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, kVkA), 0);
  TapFrame(0, 0);
  EXPECT_EQ(IO_KeyDown(kVkB), 0);  // the deleted keys drive nothing
}

// ---- game save block ----

class VirtualKeySaveTest : public VirtualKeyTest {
 protected:
  // A save of a table with two keys, one shown, as a fixed buffer of its bytes.
  std::vector<uint8_t> SavedBytes() {
    VirtualKey_Add(1, 2, 3, 4, kVkA);
    const int32_t shown = VirtualKey_Add(5, 6, 7, 8, kVkB);
    VirtualKey_Show(shown, true);
    Buffer_Standard out(64, buffer_grow, 1);
    IO_SaveVirtualKeys(&out);
    return std::vector<uint8_t>(out.m_data, out.m_data + out.m_usedSize);
  }
  static bool Load(std::vector<uint8_t> bytes) {
    Buffer_Standard in(uint32_t(bytes.size()), buffer_fixed, 1);
    if (!bytes.empty()) std::memcpy(in.m_data, bytes.data(), bytes.size());
    return IO_LoadVirtualKeys(&in);
  }
  static void PutS32(std::vector<uint8_t>& bytes, size_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }
};

TEST_F(VirtualKeySaveTest, RoundTripRestoresKeysAndCount) {
  const std::vector<uint8_t> bytes = SavedBytes();
  // version, count, then 2 + 40 bytes per entry.
  EXPECT_EQ(bytes.size(), 8u + size_t(kVirtualKeyCount) * 44u);
  VirtualKey_ResetAll();
  ASSERT_TRUE(Load(bytes));
  const VirtualKey* b = VirtualKey_Get(1);
  EXPECT_EQ(b->flags, kVirtualKeyInUse | kVirtualKeyShown);
  EXPECT_EQ(std::tie(b->x1, b->y1, b->x2, b->y2, b->key), std::make_tuple(5, 6, 12, 14, kVkB));
  EXPECT_EQ(VirtualKey_Usable(), kVirtualKeyCount);
  TapFrame(2, 3);
  EXPECT_EQ(IO_KeyDown(kVkA), 1);
}

TEST_F(VirtualKeySaveTest, DamagedBlocksAreRefusedAndChangeNothing) {
  const std::vector<uint8_t> good = SavedBytes();
  std::vector<uint8_t> wrongVersion = good, tooMany = good, negative = good;
  PutS32(wrongVersion, 0, 853);
  PutS32(tooMany, 4, kVirtualKeyCount + 1);
  PutS32(negative, 4, -1);
  const std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  const std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 6);
  VirtualKey_ResetAll();
  const int32_t mine = VirtualKey_Add(100, 100, 5, 5, kVkSpace);
  for (const auto& bytes : {wrongVersion, tooMany, negative, cut, headerOnly, std::vector<uint8_t>{}}) {
    EXPECT_FALSE(Load(bytes)) << bytes.size();
    EXPECT_EQ(VirtualKey_Get(mine)->key, kVkSpace);
    EXPECT_EQ(VirtualKey_Usable(), kVirtualKeyCount);
  }
}

TEST_F(VirtualKeySaveTest, ASmallerStoredCountLimitsHandlesAndKeepsPositions) {
  std::vector<uint8_t> bytes = SavedBytes();
  PutS32(bytes, 4, 2);
  bytes.resize(8 + 2 * 44);
  // The stored index of the second entry is damaged; the entry stays at 1.
  bytes[8 + 44 + 2] = 99;
  VirtualKey_ResetAll();
  for (int32_t i = 0; i < 10; ++i) VirtualKey_Add(0, 0, 1, 1, kVkSpace);
  ASSERT_TRUE(Load(bytes));
  EXPECT_EQ(VirtualKey_Usable(), 2);
  EXPECT_EQ(VirtualKey_Get(1)->index, 1);
  EXPECT_EQ(VirtualKey_Add(0, 0, 1, 1, kVkA), -1);
  TapFrame(0, 0);
  EXPECT_EQ(IO_KeyDown(kVkSpace), 0);  // the keys past the count are gone
}

// ---- drawing ----

TEST(VirtualKeyRect, GuiRectanglesScaleIntoTheWindowBetweenItsMargins) {
  VirtualKey k;
  k.x1 = 10, k.y1 = 20, k.x2 = 30, k.y2 = 40;
  VirtualKeyRect r{};
  // GUI 100 x 100 into a 220 x 120 window with margins 10 and 10: x scale 2, y scale 1.
  ASSERT_TRUE(VirtualKey_WindowRect(k, 100, 100, 220, 120, 10, 10, &r));
  EXPECT_FLOAT_EQ(r.left, 30);
  EXPECT_FLOAT_EQ(r.right, 70);
  EXPECT_FLOAT_EQ(r.top, 30);
  EXPECT_FLOAT_EQ(r.bottom, 50);
  EXPECT_FALSE(VirtualKey_WindowRect(k, 0, 100, 220, 120, 0, 0, &r));
  EXPECT_FALSE(VirtualKey_WindowRect(k, 100, -1, 220, 120, 0, 0, &r));
}

GpuRecordingDevice* g_recording = nullptr;

class VirtualKeyDrawTest : public VirtualKeyTest {
 protected:
  void SetUp() override {
    VirtualKeyTest::SetUp();
    GR_D3D_SetDeviceFactory([]() -> std::unique_ptr<GpuDevice> {
      auto d = std::make_unique<GpuRecordingDevice>(Gpu_CreateSoftwareDevice());
      g_recording = d.get();
      return d;
    });
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{64, 32};
    ASSERT_TRUE(GR_D3D_Init(nullptr, 64, 32, 0));
  }
  void TearDown() override {
    GR_D3D_Shutdown();
    GR_D3D_SetDeviceFactory(nullptr);
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GUI_ResetSettings();
    VirtualKeyTest::TearDown();
  }
};

TEST_F(VirtualKeyDrawTest, ShownKeysDrawTwoTrianglesEachAndRestoreTheMatrices) {
  VirtualKey_Show(VirtualKey_Add(0, 0, 8, 8, kVkA), true);
  VirtualKey_Add(10, 0, 8, 8, kVkB);  // not shown
  VirtualKey_Show(VirtualKey_Add(20, 0, 8, 8, kVkSpace), true);
  VertexBuilder_Flush();
  Matrix4 before;
  GR_GetMatrix(MATRIX_PROJECTION, &before);
  g_recording->drawCounts.clear();
  VirtualKey_DrawAll();
  EXPECT_EQ(g_recording->drawCounts, std::vector<uint32_t>{12});
  Matrix4 after;
  GR_GetMatrix(MATRIX_PROJECTION, &after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  // A GUI of size 0 has nowhere to put a key.
  GUI_Settings().guiWidth = 0;
  GUI_Settings().guiHeight = 0;
  g_recording->drawCounts.clear();
  VirtualKey_DrawAll();
  EXPECT_TRUE(g_recording->drawCounts.empty());
}

}  // namespace
