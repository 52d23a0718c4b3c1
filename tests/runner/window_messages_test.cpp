// The game window's messages over the headless window: what each message does
// to the input layer and the window state (a table), close ending the pump,
// sizes reaching the graphics reset, mouse capture, touch pointers, and the
// window's creation from the header.
#include "runner/window_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "corelib/misc_builtins.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/game_window.h"
#include "io/json.h"
#include "io/wallpaper.h"
#include "platform/os/os.h"
#include "platform/os/os_time.h"
#include "platform/window/desktop_mouse.h"
#include "platform/window/window.h"
#include "runner/command_line.h"
#include "runner/extension_loader.h"
#include "runner/frame.h"
#include "runner/main_loop.h"
#include "runner/timing.h"
#include "runner/header_chunk.h"
#include "runner/options.h"
#include "runner/runner.h"
#include "support/capture_console.h"

namespace {

// The handlers append here in the order they run, so comparing the whole list checks the order of
// the calls and also that no extra call was made.
std::vector<std::string> g_calls;

void Note(const std::string& s) { g_calls.push_back(s); }

// Builds a handler set that does no work but writes its arguments as text, so a test can compare
// calls as strings. Key codes come out in decimal: 'A' is noted as "down 65".
WindowInputHandlers RecordingHandlers() {
  WindowInputHandlers h;
  h.keyDown = [](int32_t vk, bool repeat) { Note("down " + std::to_string(vk) + (repeat ? " repeat" : "")); };
  h.keyUp = [](int32_t vk) { Note("up " + std::to_string(vk)); };
  h.character = [](uint32_t c) { Note("char " + std::to_string(c)); };
  h.mouseMove = [](int32_t x, int32_t y) { Note("move " + std::to_string(x) + "," + std::to_string(y)); };
  // The cast to int drops a fraction, so the wheel tests send whole notches: a delta of 120 is
  // noted as 1 and -240 as -2.
  h.wheelDelta = [](float x, float y) { Note("wheel " + std::to_string(int(x)) + "," + std::to_string(int(y))); };
  h.wheelUp = [] { Note("wheel up"); };
  h.wheelDown = [] { Note("wheel down"); };
  h.mouseDown = [](int32_t b, int32_t x, int32_t y) {
    Note("mdown " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
  };
  h.mouseUp = [](int32_t b, int32_t x, int32_t y) {
    Note("mup " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
  };
  h.clearKeyboard = [] { Note("clear keyboard"); };
  h.clearMouseDevice = [](int32_t d) { Note("clear mouse " + std::to_string(d)); };
  h.pauseRequest = [] { Note("pause"); };
  h.deviceChange = [](bool all) { Note(all ? "devices all" : "devices"); };
  h.pointerDevice = [](int32_t d, int32_t x, int32_t y, bool down) {
    Note("pointer " + std::to_string(d) + " " + std::to_string(x) + "," + std::to_string(y) + (down ? " down" : " up"));
  };
  return h;
}

// Gives a test a headless window, recording handlers and captured consoles. Most of what it sets
// is global to the process, so what SetUp changes TearDown has to put back, or the next test
// starts from this one's state.
class WindowMessagesTest : public ::testing::Test {
 protected:
  // The handlers go in after both resets and g_calls is emptied last, so nothing noted while
  // setting up counts against a test.
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &release_;
    g_pDebugConsole = &debug_;
    Window_SelectBackend(true);
    WindowDesc d;
    // The touch tests depend on this position: they send desktop points and expect them less (100,
    // 50).
    d.x = 100;
    d.y = 50;
    window_ = Window_CreatePlatform(d);
    Window_SetMain(window_.get());
    Window_ResetModule();
    GameWindow_Reset();
    Window_SetInputHandlers(RecordingHandlers());
    // A known canvas size and a countdown of 0 mean that a countdown read later was started by the
    // message under test.
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{640, 480};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    Options_State().altEnterFullscreen = true;
    // Both flags start opposite to what a quit leaves behind, so the close tests see a real
    // change. The worker test also loops for as long as running stays true.
    Runner_State().running = true;
    Runner_State().quitReceived = false;
    g_calls.clear();
  }
  void TearDown() override {
    // The main pointer is cleared before window_ is reset, because the fixture owns the window and
    // the global would otherwise point at freed memory for a moment.
    Window_Destroy();
    Window_SetMain(nullptr);
    window_.reset();
    Window_ResetModule();
    GameWindow_Reset();
    Window_SetInputHandlers({});
    GR_D3D_DisplayBlock() = RunnerDisplayBlock{};
    GR_D3D_SetResetCountdown(0);
    GR_D3D_ClearRequestedWindowSize();
    GR_D3D_SetSavedWindowedSize(-1, -1);
    g_SwapChain.reset();
    Runner_State().running = false;
    Options_ResetAll();
    Misc_DebugOptions() = DebugOptions{};
    // The saved consoles return last: lines written during the steps above still reach the capture
    // objects, which die with the fixture and must not stay in the globals.
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // Owned here; Window_SetMain receives the raw pointer, which lets tests take the main window
  // away and set it back without destroying it.
  std::unique_ptr<PlatformWindow> window_;
  CaptureConsole release_, debug_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// The rows run in order against one window, so state carries over from row to row. The result is
// checked beside the calls because the two are independent: a mouse move reaches the input layer
// and still returns kWindowProcDefault.
TEST_F(WindowMessagesTest, MessagesReachTheInputLayer) {
  // The extended bit tells the right key from the left. Control (0x11) is first noted as 17 and
  // then as 163 with the bit or 162 without it; Alt (0x12) gives 18, then 165 or 164.
  const int64_t ext = kKeyExtendedBit, rep = kKeyRepeatBit;
  // Mouse data is packed in 16-bit words. The wheel delta sits in the high word of wParam, so -240
  // is cut to 16 bits before the shift, or its sign would fill the bits above. A move reads its
  // words signed (-5 stays -5), while a button reads them unsigned (-1 becomes 65535). Code 0xE5
  // is dropped on the way down, yet its release is still passed on as 229.
  struct Case {
    const char* name;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
    int64_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"key", kWmKeyDown, 'A', 1, 0, {"down 65"}},
      {"repeat", kWmKeyDown, 'A', rep, 0, {"down 65 repeat"}},
      {"right ctrl", kWmKeyDown, 0x11, ext, 0, {"down 17", "down 163"}},
      {"left ctrl up", kWmKeyUp, 0x11, 0, 0, {"up 17", "up 162"}},
      {"left alt", kWmSysKeyDown, 0x12, 0, 0, {"down 18", "down 164"}},
      {"right alt up", kWmSysKeyUp, 0x12, ext, 0, {"up 18", "up 165"}},
      {"composing", kWmKeyDown, 0xE5, 0, 0, {}},
      {"composing up", kWmKeyUp, 0xE5, 0, 0, {"up 229"}},
      {"char", kWmChar, 'x', 1, 0, {"char 120"}},
      {"move", kWmMouseMove, 0, Window_PackPoint(-5, 7), kWindowProcDefault, {"move -5,7"}},
      {"left down", kWmLButtonDown, 1, Window_PackPoint(10, 20), kWindowProcDefault, {"mdown 1 10,20"}},
      {"unsigned words", kWmRButtonDown, 2, Window_PackPoint(-1, 3), kWindowProcDefault, {"mdown 2 65535,3"}},
      {"x2 up", kWmXButtonUp, kXButton2 << 16, 0, kWindowProcDefault, {"mup 5 0,0"}},
      {"frame up", kWmNcMButtonUp, 0, 0, kWindowProcDefault, {"mup 3 0,0"}},
      {"wheel up", kWmMouseWheel, uint64_t(120) << 16, 0, 0, {"wheel 0,1", "wheel up"}},
      {"wheel down", kWmMouseWheel, uint64_t(uint16_t(-240)) << 16, 0, 0, {"wheel 0,-2", "wheel down"}},
      {"no wheel", kWmMouseWheel, 0, 0, 1, {}},
      {"deactivated", kWmActivate, 0, 0, kWindowProcDefault, {"pause"}},
      {"activated", kWmActivate, 1, 0, kWindowProcDefault, {}},
      {"app switch", kWmActivateApp, 0, 0, kWindowProcDefault, {"clear keyboard", "clear mouse 0"}},
      {"devices", kWmDeviceChange, 7, 0, kWindowProcDefault, {"devices all"}},
      {"background", kWmEraseBkgnd, 0, 0, 1, {}},
      {"menu char", kWmMenuChar, 0, 0, 0x10000, {}},
      {"sizing", kWmSizing, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so a row that expects no calls is not failed by the row before it.
    g_calls.clear();
    EXPECT_EQ(Window_Proc(c.message, c.wParam, c.lParam), c.result);
    EXPECT_EQ(g_calls, c.calls);
  }
  // Depends on the table above: the "app switch" row clears the focus and no row after it gives it
  // back.
  EXPECT_FALSE(GameWindow_State().hasFocus) << "the app switch took the focus";
  Window_Proc(kWmSetFocus, 0, 0);
  EXPECT_TRUE(GameWindow_State().hasFocus);
}

// The close sits between two keys in the queue. Handling it raises the quit, which ends the pump
// before the second key is taken, so one pump shows 'A' alone and the next shows 'B'.
TEST_F(WindowMessagesTest, CloseEndsThePumpAndTheRun) {
  window_->Inject({kWmKeyDown, 'A', 1});
  window_->Inject({kWmClose, 0, 0});
  window_->Inject({kWmKeyDown, 'B', 1});
  Window_ProcessMessages();
  EXPECT_FALSE(Runner_State().running);
  EXPECT_TRUE(Runner_State().quitReceived);
  EXPECT_TRUE(release_.Has("###game_end###254\n"));
  EXPECT_EQ(g_calls, std::vector<std::string>{"down 65"}) << "messages after the quit wait for the next pump";
  // The quit stops one pump but does not empty the queue, so the key left behind arrives now as
  // 66.
  Window_ProcessMessages();
  EXPECT_EQ(g_calls.back(), "down 66");
}

// Messages come from a second thread while this one pumps. The quit is posted last, so if order
// holds, all 200 characters are handled before running turns false and the loop ends.
TEST_F(WindowMessagesTest, AWorkerMayPostTheQuit) {
  std::thread worker([] {
    for (int i = 0; i < 200; ++i) Window_PostThreadMessage(kWmChar, 'a', 0);
    Window_PostQuit();
  });
  while (Runner_State().running) Window_ProcessMessages();
  // The loop may end before the worker has returned from its last post, and a thread object
  // destroyed while still joinable would end the process.
  worker.join();
  EXPECT_EQ(g_calls.size(), 200u) << "every message before the quit was handled, in order";
  EXPECT_TRUE(Runner_State().quitReceived);
}

// Checks three routes for keys held with Alt: the key message for F4 (0x73), the character for
// Enter (0x0D), and the system command that carries Enter in lParam.
TEST_F(WindowMessagesTest, AltF4ClosesAndAltEnterTogglesFullscreenWhenAllowed) {
  EXPECT_EQ(Window_Proc(kWmSysKeyDown, 0x73, 0), 0);
  // The running flag is read after a pump, since the key message's own answer of 0 does not show
  // that the run has ended.
  Window_ProcessMessages();
  EXPECT_FALSE(Runner_State().running);

  Window_Proc(kWmSysChar, 0x0D, 1);
  EXPECT_TRUE(Window_GetFullscreen());
  Window_Proc(kWmSysChar, 0x0D, 1);
  EXPECT_FALSE(Window_GetFullscreen());
  Options_State().altEnterFullscreen = false;
  // With the option off the command is still answered with 0, but the window stays as it was.
  EXPECT_EQ(Window_Proc(kWmSysCommand, 0xF100, 0x0D), 0);
  EXPECT_FALSE(Window_GetFullscreen());
}

// Follows the countdown to the graphics reset through a plain resize, a minimise, the end of a
// drag and a fullscreen window. It is set back to 0 where the next step could otherwise pass on an
// old value.
TEST_F(WindowMessagesTest, SizesReachTheGraphicsReset) {
  Window_Proc(kWmSize, 0, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0) << "nothing before the swap chain exists";

  // An empty swap chain is enough here: the size handler's behaviour changes once one exists.
  // TearDown releases it.
  g_SwapChain = std::make_shared<GpuSwapChain>();
  window_->SetClientSize(800, 600);
  Window_Proc(kWmSize, 0, Window_PackSize(800, 600));
  // A plain resize asks for the reset with a count of 1, whereas minimising and the end of a drag
  // below use kWindowResetCountdown.
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 1);
  EXPECT_TRUE(debug_.Has("VD_Size setting canvas width height to 800 by 600"));

  window_->SetClientSize(0, 0);  // minimised
  Window_Proc(kWmSize, 1, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);

  window_->SetClientSize(300, 200);
  GR_D3D_SetResetCountdown(0);
  Window_Proc(kWmExitSizeMove, 0, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0) << "no resize was under way";
  // The sizing message marks a resize as under way. Without it the end of a move or drag leaves
  // the countdown alone, as the check just above shows.
  Window_Proc(kWmSizing, 0, 0);
  Window_Proc(kWmExitSizeMove, 0, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), kWindowResetCountdown);

  GR_D3D_SetResetCountdown(0);
  // In fullscreen a size message starts no reset and leaves a debug line instead.
  GR_D3D_DisplayBlock().fullscreen = true;
  Window_Proc(kWmSize, 0, 0);
  EXPECT_EQ(GR_D3D_GetResetCountdown(), 0);
  EXPECT_TRUE(debug_.Has("VD_Size missed"));
}

// Presses raise a count and releases lower it, so the capture can last until the last held button
// is let go. The count stops at 0: two presses followed by three releases give 0, not -1.
TEST_F(WindowMessagesTest, MouseCaptureFollowsTheButtons) {
  Window_Proc(kWmLButtonDown, 1, 0);
  Window_Proc(kWmRButtonDown, 3, 0);
  EXPECT_EQ(Window_ModuleState().captureCount, 2);
  Window_Proc(kWmLButtonUp, 0, 0);
  Window_Proc(kWmRButtonUp, 0, 0);
  Window_Proc(kWmRButtonUp, 0, 0);  // more ups than downs
  EXPECT_EQ(Window_ModuleState().captureCount, 0);
  Window_Proc(kWmLButtonDown, 1, 0);
  // Losing the capture clears the count at once, although the left button's release has not
  // arrived.
  Window_Proc(kWmCaptureChanged, 0, 0);
  EXPECT_EQ(Window_ModuleState().captureCount, 0);
}

TEST_F(WindowMessagesTest, TouchPointersTakeSlotsAndDevices) {
  // Desktop points; the client area starts at (100, 50).
  EXPECT_EQ(Window_Proc(kWmPointerDown, 7, Window_PackPoint(110, 60)), 0);
  // The second finger takes the next slot and is noted relative to the client area: 130 - 100 = 30
  // and 70 - 50 = 20.
  EXPECT_EQ(Window_Proc(kWmPointerDown, 9, Window_PackPoint(130, 70)), 0);
  EXPECT_EQ(Window_Proc(kWmPointerUpdate, 7, Window_PackPoint(111, 61)), 0);
  // Pointer 4 never went down, so it holds no slot. The full list of calls below shows that
  // nothing was passed on for it.
  EXPECT_EQ(Window_Proc(kWmPointerUpdate, 4, 0), kWindowProcDefault) << "an unknown pointer";
  // This points at the live table, so the same pointer is used after later messages to see the
  // slots change.
  const WindowPointerSlot* slots = Window_PointerSlots();
  EXPECT_EQ(slots[0].state, kPointerMoved);
  EXPECT_EQ(slots[1].state, kPointerWentDown);
  EXPECT_EQ(slots[1].pointerId, 9);
  // Lifting a finger reports its last place, (12, 12), and then frees the slot: the id goes to -1
  // and the state to 0.
  EXPECT_EQ(Window_Proc(kWmPointerUp, 7, Window_PackPoint(112, 62)), 0);
  EXPECT_EQ(slots[0].pointerId, -1);
  EXPECT_EQ(slots[0].state, 0u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pointer 0 10,10 down", "pointer 1 30,20 down", "pointer 0 11,11 down",
                                               "pointer 0 12,12 up"}));
  // Losing the focus forgets pressed pointers.
  Window_Proc(kWmKillFocus, 0, 0);
  EXPECT_EQ(slots[1].pointerId, -1);
  EXPECT_EQ(slots[1].state, 0u);
}

// Every slot's pointer reaches the input layer, not only those of the ten
// devices; losing the focus releases each of them there too, so none stays
// held with no finger on it.
TEST_F(WindowMessagesTest, EveryPointerSlotReachesTheInputLayer) {
  // Slot i gets the desktop point (100 + i, 50), which is (i, 0) in the client area, so the text
  // noted for a slot shows both its number and its own position.
  for (int32_t i = 0; i < kWindowPointerSlots; ++i) {
    // An assertion that stops the test, because the checks below index g_calls by slot number.
    ASSERT_EQ(Window_Proc(kWmPointerDown, uint64_t(1000 + i), Window_PackPoint(100 + i, 50)), 0) << i;
  }
  EXPECT_EQ(Window_Proc(kWmPointerDown, 5000, Window_PackPoint(100, 50)), kWindowProcDefault) << "all slots taken";
  // Moves the last slot's pointer to (1, 1), so the release at the end can show that a slot's
  // latest position is used and not the one where it went down.
  EXPECT_EQ(Window_Proc(kWmPointerUpdate, 1000 + 127, Window_PackPoint(101, 51)), 0);
  ASSERT_EQ(g_calls.size(), size_t(kWindowPointerSlots) + 1);
  EXPECT_EQ(g_calls[10], "pointer 10 10,0 down");
  EXPECT_EQ(g_calls[127], "pointer 127 127,0 down");
  EXPECT_EQ(g_calls[128], "pointer 127 1,1 down");
  g_calls.clear();
  Window_Proc(kWmKillFocus, 0, 0);
  // One release per slot and in slot order: the refused pointer 5000 adds none.
  ASSERT_EQ(g_calls.size(), size_t(kWindowPointerSlots));
  EXPECT_EQ(g_calls[0], "pointer 0 0,0 up");
  EXPECT_EQ(g_calls[127], "pointer 127 1,1 up");
}

TEST_F(WindowMessagesTest, ActivationLinesOnlyWhileDebuggingActivation) {
  Window_Proc(kWmActivateApp, 1, 0);
  EXPECT_FALSE(debug_.Has("WM_ACTIVATEAPP"));
  Misc_DebugOptions().debugActivation = true;
  // The focus must be lost first: the activation line expected below is the one for a window
  // without focus.
  Window_Proc(kWmKillFocus, 0, 0);
  Window_Proc(kWmActivateApp, 1, 0);
  Window_Proc(kWmActivate, 0, 0);
  EXPECT_TRUE(debug_.Has("WM_KILLFOCUS setting focus to false\n"));
  EXPECT_TRUE(debug_.Has("WM_ACTIVATEAPP when we don't have focus, setting it to 1\n"));
  EXPECT_TRUE(debug_.Has("WM_ACTIVATE called with wParam 0 raising pause event\n"));
}

// Plain arithmetic on two integers, so it needs no fixture and no window.
TEST(WindowFit, RequestedSizeFitsTheScreen) {
  // With the aspect kept, the side that overflows sets the scale: 1080 * 1280 / 1920 = 720. A
  // bordered window leaves 31 rows for its title bar, so 1200 is cut to 1080 - 31 = 1049 and the
  // width to 800 * 1049 / 1200 = 699, rounded down. Without a border the full 1080 is open, which
  // gives 720 by 1080.
  struct Case {
    int32_t w, h, sw, sh;
    bool keepAspect, borderless;
    int32_t outW, outH;
  } cases[] = {
      {1920, 1080, 1280, 1024, true, false, 1280, 720},   // narrower screen, aspect kept
      {1920, 1080, 1280, 1024, false, false, 1280, 1024 - 31},  // each side cut alone
      {800, 1200, 1920, 1080, true, false, 800 * 1049 / 1200, 1049},  // taller than the screen less the title bar
      {800, 1200, 1920, 1080, true, true, 720, 1080},    // borderless: no allowance
      {640, 480, 1920, 1080, true, false, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.sw << "x" << c.sh);
    // The function writes its answer over its arguments, so it works on copies and the row stays
    // as it was for the trace.
    int32_t w = c.w, h = c.h;
    Window_FitRequestedSize(&w, &h, c.sw, c.sh, c.keepAspect, c.borderless);
    EXPECT_EQ(w, c.outW);
    EXPECT_EQ(h, c.outH);
  }
}

// For tests in which Window_Create makes the window. The base fixture's window still exists but is
// not the main one.
class WindowCreateTest : public WindowMessagesTest {
 protected:
  // The base runs first because it makes its own window the main one, which is then taken away so
  // that Window_Create starts with none.
  void SetUp() override {
    WindowMessagesTest::SetUp();
    Window_SetMain(nullptr);
    Runner_ResetSettings();
    Runner_Settings().headless = true;
    Header_Reset();
  }
  // Header and settings are put back first; the base's tear-down then destroys whatever window the
  // test created.
  void TearDown() override {
    Header_Reset();
    Runner_ResetSettings();
    WindowMessagesTest::TearDown();
  }
};

TEST_F(WindowCreateTest, HeaderDecidesSizeStylesCaptionAndCursor) {
  // These two flags show that border and style are kept apart: the window has no border, yet
  // borderedStyle still holds the resizable style.
  Header_State().infoFlags = kWindowFlagBorderless | kWindowFlagResizable;
  Header_State().displayName = "Morvath Launcher";
  ASSERT_TRUE(Window_Create(800, 480));
  PlatformWindow* w = Window_Main();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Caption(), "Morvath Launcher");
  EXPECT_EQ(Window_GetCaption(), "Morvath Launcher");
  EXPECT_EQ(Window_GetWidth(), 800);
  EXPECT_EQ(Window_GetX(), (1920 - 800) / 2) << "centred on the headless display";
  EXPECT_EQ(GR_D3D_DisplayBlock().width, 800);
  EXPECT_FALSE(Window_GetShowBorder());
  EXPECT_EQ(GameWindow_State().borderedStyle, kWindowStyleOverlapped);
  EXPECT_EQ(Window_GetCursor(), -1) << "the header does not show the cursor";
  EXPECT_EQ(w->CursorKind(), kCursorNone);
  // The first window has to go before the header is changed, as its flags are read when a window
  // is created.
  Window_Destroy();
  EXPECT_EQ(Window_Main(), nullptr);

  // Assigned, not added, so the borderless flag is gone and the second window has a border again.
  Header_State().infoFlags = kWindowFlagShowCursor;
  // Larger than the 1920 by 1080 display both ways. The keep-aspect flag is absent, so each side
  // is cut alone; with the aspect kept, the width would have ended below 1920.
  ASSERT_TRUE(Window_Create(3000, 2000));
  EXPECT_TRUE(Window_GetShowBorder());
  EXPECT_EQ(Window_GetWidth(), 1920);
  EXPECT_EQ(Window_GetHeight(), 1080 - kWindowCaptionAllowance);
  EXPECT_EQ(Window_GetCursor(), 0);

  // Options read later may hide the cursor and colour the window.
  Options_State().showCursor = false;
  Options_State().windowColour = 0x00FF00;
  Window_ApplyGameOptions();
  EXPECT_EQ(Window_GetCursor(), -1);
  EXPECT_EQ(Window_Main()->CursorKind(), kCursorNone);
  EXPECT_EQ(Window_GetColour(), 0x00FF00u);
}

TEST_F(WindowCreateTest, WallpaperWindowCoversItsMonitorWithoutAHost) {
  Runner_Settings().wallpaper = true;
  // The requested 640 by 480 is overruled by the monitor's full size, with no rows held back for a
  // title bar.
  ASSERT_TRUE(Window_Create(640, 480));
  EXPECT_EQ(Window_GetWidth(), 1920);
  EXPECT_EQ(Window_GetHeight(), 1080);
  EXPECT_EQ(Window_GetX(), 0);
  EXPECT_FALSE(Window_GetShowBorder());
  Window_SetPosition(10, 10);
  EXPECT_EQ(Window_GetX(), 0) << "a wallpaper window is never moved";
}

// ---------------------------------------------------------------------------
// The wallpaper's desktop mouse hook and frame timer
// ---------------------------------------------------------------------------

std::atomic<int64_t> g_now{0};
// A plain function, because os::SetFakeClock takes one. The time is in microseconds: 20000 is one
// frame at 50 frames per second.
int64_t FakeNow() { return g_now.load(); }
std::vector<int64_t> g_sleeps;
// Sleeping moves the fake clock on by exactly the time asked for.
void FakeSleep(int64_t micros) {
  g_sleeps.push_back(micros);
  g_now += micros;
}
// When each frame tick ran, by the fake clock.
std::vector<int64_t> g_frames;

// Runs the desktop mouse hook and the frame timer on a fake clock that moves on when something
// sleeps, so frame times can be compared exactly.
class WindowHookTest : public WindowMessagesTest {
 protected:
  // The fake clock is set to 0 and installed before Timing_Init, so any time read there is already
  // the fake one. The tick step writes down when it ran instead of running a frame.
  void SetUp() override {
    WindowMessagesTest::SetUp();
    g_now = 0;
    g_sleeps.clear();
    g_frames.clear();
    os::SetFakeClock(FakeNow);
    os::SetFakeSleep(FakeSleep);
    Timing_Init();
    Timing_SetPacingEnabled(true);
    FrameRateTimer::SetFramesPerSecond(50);
    Frame_Reset();
    FrameSteps steps;
    steps.timerTick = [] { g_frames.push_back(Timing_Time()); };
    Frame_SetSteps(steps);
    // A wallpaper on a second monitor to the right of and above the first.
    GameWindow_State().liveWallpaper = true;
    // Desktop points lose this origin on their way to the game: (2000, -1000) becomes (2000 -
    // 1920, -1000 + 1080) = (80, 80).
    Window_ModuleState().originX = 1920;
    Window_ModuleState().originY = -1080;
  }
  // Unhooking comes first because it puts back the pacing it found, which a test may have left
  // off; the explicit switch to true below then has the last word.
  void TearDown() override {
    Window_HookMouse(false);
    Window_SetHeadlessCovered(false);
    Frame_SetSteps(Frame_DefaultSteps());
    Frame_Reset();
    Timing_SetPacingEnabled(true);
    FrameRateTimer::SetFramesPerSecond(0);
    os::SetFakeSleep(nullptr);
    os::SetFakeClock(nullptr);
    WindowMessagesTest::TearDown();
  }

  // Moves and presses the desktop pointer, then pumps the messages.
  static void Desktop(std::initializer_list<std::function<void()>> steps) {
    // The steps run before a single pump, so their events wait in the queue together and a test
    // sees whether their order is kept.
    for (const auto& step : steps) step();
    Window_ProcessMessages();
  }
  // Returns the action without doing it; Desktop runs it later. The values are captured by copy
  // because the parameters are gone by then.
  static std::function<void()> Move(int32_t x, int32_t y) {
    return [=] { Window_InjectDesktopMouseMove(x, y); };
  }
  static std::function<void()> Button(int32_t b, bool down) {
    return [=] { Window_InjectDesktopMouseButton(b, down); };
  }
  static std::function<void()> Wheel(int32_t notches) {
    return [=] { Window_InjectDesktopMouseWheel(notches, false); };
  }
};

TEST_F(WindowHookTest, DesktopPointerReachesTheGameLessTheOriginIn16Bits) {
  Window_HookMouse(true);
  EXPECT_TRUE(release_.Has("#######!!!!!####### Hooking Mouse Input\n"));
  EXPECT_TRUE(Window_ModuleState().mouseHooked);
  EXPECT_TRUE(Frame_State().waitForMessages);
  EXPECT_FALSE(Timing_IsPacingEnabled()) << "the frame timer paces the frames";

  // A button carries no position of its own in these steps, so it is reported where the pointer
  // last moved.
  Desktop({Move(2000, -1000), Button(1, true), Move(2010, -990), Button(1, false)});
  EXPECT_EQ(g_calls, (std::vector<std::string>{"move 80,80", "mdown 1 80,80", "move 90,90", "mup 1 90,90"}));
  EXPECT_EQ(Window_ModuleState().captureCount, 0) << "a wallpaper never captures the mouse";

  // Left of the origin: the move reads the words signed, the buttons unsigned.
  // Beyond 16 bits the difference wraps (70000 - 65536 = 4464).
  g_calls.clear();
  // 100 - 1920 = -1820 and 50 + 1080 = 1130. Read as an unsigned 16-bit word, -1820 is 65536 -
  // 1820 = 63716.
  Desktop({Move(100, 50), Button(2, true), Button(2, false), Move(1920 + 70000, -1080)});
  EXPECT_EQ(g_calls, (std::vector<std::string>{"move -1820,1130", "mdown 2 63716,1130", "mup 2 63716,1130",
                                               "move 4464,0"}));

  // The wheel's delta and the second extra button reach the game.
  g_calls.clear();
  // The pointer has not moved since the wrapped position, which is why the buttons report (4464,
  // 0).
  Desktop({Wheel(-1), Button(5, true), Button(5, false)});
  EXPECT_EQ(g_calls, (std::vector<std::string>{"wheel 0,-1", "wheel down", "mdown 5 4464,0", "mup 5 4464,0"}));

  // Each event is delivered once; a second hook request changes nothing.
  g_calls.clear();
  Window_HookMouse(true);
  Window_ProcessMessages();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(std::count(release_.lines.begin(), release_.lines.end(), "#######!!!!!####### Hooking Mouse Input\n"), 1);
}

// Events that cannot be delivered are dropped, not kept: the list stays empty through the later
// pumps, even once the window is visible or the main window is back.
TEST_F(WindowHookTest, NothingIsDeliveredToACoveredOrMissingWindowOrAfterUnhooking) {
  Window_HookMouse(true);
  Frame_State().occluded = true;
  Desktop({Move(2000, -1000), Button(1, true), Button(1, false)});
  EXPECT_TRUE(g_calls.empty());
  Frame_State().occluded = false;

  Window_SetMain(nullptr);
  Desktop({Move(2001, -1000)});
  EXPECT_TRUE(g_calls.empty());
  Window_SetMain(window_.get());

  Window_HookMouse(false);
  EXPECT_FALSE(Frame_State().waitForMessages);
  EXPECT_TRUE(Timing_IsPacingEnabled()) << "pacing returns with the hook gone";
  // Button 1 is left held on purpose; the release after hooking again needs it.
  Desktop({Move(2002, -1000), Button(1, true)});
  EXPECT_TRUE(g_calls.empty());
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, 2002) << "the desktop pointer still moves";

  // Hooked again, a button held meanwhile is not reported as a new press.
  Window_HookMouse(true);
  // The release arrives without a press before it, at 2002 - 1920 = 82 and -1000 + 1080 = 80, the
  // place reached while unhooked.
  Desktop({Button(1, false)});
  EXPECT_EQ(g_calls, std::vector<std::string>{"mup 1 82,80"});

  // Pacing switched off by someone else before the hook stays off after it.
  Window_HookMouse(false);
  // Hooking remembers the pacing it finds. Had unhooking just turned pacing on, the caller's own
  // choice would be lost here.
  Timing_SetPacingEnabled(false);
  Window_HookMouse(true);
  Window_HookMouse(false);
  EXPECT_FALSE(Timing_IsPacingEnabled());
}

// A window counts as covered by the headless switch or by being minimised. The switch is turned
// off again before Minimize, so the second check rests on the minimised state alone.
TEST_F(WindowHookTest, CoveredWindowIsSeenByTheFrameTick) {
  EXPECT_FALSE(Window_IsCovered());
  Window_SetHeadlessCovered(true);
  EXPECT_TRUE(Window_IsCovered());
  Window_SetHeadlessCovered(false);
  window_->Minimize();
  EXPECT_TRUE(Window_IsCovered());
  Window_SetMain(nullptr);
  EXPECT_FALSE(Window_IsCovered()) << "no window, nothing to cover";
}

TEST_F(WindowHookTest, FrameTimerRunsTheFramesFromTheMainLoopsWait) {
  // 50 frames per second: the timer is due every 20 ms, within the 33 ms wait.
  Window_HookMouse(true);
  // Changed in place, so the recording tick from SetUp stays. The loop runs this step as it goes
  // round, which lets it end the run once three ticks are noted.
  Frame_Steps().applyRoomChange = [] {
    if (g_frames.size() == 3) Runner_State().running = false;
    return false;
  };
  // The loop has no real clock to wait on: its wait sleeps until the timer is due, and that sleep
  // moves the fake time to 20000, 40000 and 60000.
  Run_MainLoop();
  EXPECT_EQ(g_frames, (std::vector<int64_t>{20000, 40000, 60000}));
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{20000, 20000, 20000}));
  Runner_State().running = true;

  // 10 frames per second: the wait ends after 33 ms without a frame, the next
  // one reaches the timer.
  FrameRateTimer::SetFramesPerSecond(10);
  // Arms the timer again at the new rate. The clock stands at 60000, so the next frame is due 100
  // ms later, at 160000.
  Window_ArmFrameTimer();
  g_frames.clear();
  g_sleeps.clear();
  Window_WaitForMessages(kMessageWaitMillis);
  EXPECT_TRUE(g_frames.empty());
  Window_WaitForMessages(kMessageWaitMillis);
  Window_WaitForMessages(kMessageWaitMillis);
  Window_WaitForMessages(kMessageWaitMillis);
  // Three waits run out at 93000, 126000 and 159000 with no frame. The fourth sleeps just the 1000
  // that remain and then ticks.
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{33000, 33000, 33000, 1000}));
  EXPECT_EQ(g_frames, std::vector<int64_t>{160000});

  // A desktop event waiting ends the wait at once; unhooked, the loop runs its
  // own frames again.
  g_sleeps.clear();
  Window_InjectDesktopMouseMove(5, 5);
  Window_WaitForMessages(kMessageWaitMillis);
  EXPECT_TRUE(g_sleeps.empty());
  Window_HookMouse(false);
  Window_WaitForMessages(kMessageWaitMillis);
  // The one frame is the earlier entry at 160000; the wait adds a sleep but no tick.
  EXPECT_TRUE(g_frames.size() == 1 && g_sleeps.size() == 1) << "no timer: a plain wait, no frame";
}

// The built-in's list is a JSON array, and "desktop_mouse" in it turns the hook on. A new list
// replaces the old one, so leaving the name out turns the hook off.
TEST_F(WindowHookTest, WallpaperSubscriptionsSwitchTheHook) {
  Extension_SetWallpaperMode(true);
  WallpaperHooks hooks;
  hooks.isWallpaperMode = Extension_IsWallpaperMode;
  hooks.hookDesktopMouse = Window_HookMouse;
  Wallpaper_SetHooks(hooks);
  // The rows build on each other: the hook goes on, off, on and off, so each row has to change
  // what the one before it left.
  struct Case {
    const char* list;
    bool hooked;
  } cases[] = {
      {R"(["weather","desktop_mouse"])", true},
      {R"(["weather"])", false},
      {R"(["desktop_mouse"])", true},
      {"[]", false},
  };
  for (const Case& c : cases) {
    RValue list{};
    std::string error;
    ASSERT_TRUE(Json_TextToRValue(&list, c.list, &error)) << error;
    RValue result{};
    F_WallpaperSetSubscriptions(result, nullptr, nullptr, 1, &list);
    // The built-in leaves its argument with the caller, so the parsed list is released here.
    RValue_FreeIfCounted(&list);
    EXPECT_EQ(Window_ModuleState().mouseHooked, c.hooked) << c.list;
    EXPECT_EQ(Frame_State().waitForMessages, c.hooked) << c.list;
  }
  // The hooks and the subscriptions outlast a test, so they are cleared for those that follow.
  Wallpaper_SetHooks(WallpaperHooks{});
  Wallpaper_Reset();
  Extension_SetWallpaperMode(false);
}

}  // namespace
