/*
 * Exercises the window layer at three levels: the free functions that pack points, map keys and
 * parse script lines, then the headless backend, then a real SDL window on a private X server. The
 * window tests act on a window, drain its queue and compare the messages, or read the cursor back
 * through the global mouse calls. The backend, the cursor and the desktop mouse hook are shared by
 * the whole process, so the headless fixture selects its backend before each test. The SDL test
 * selects the real one before it creates its window and goes back to headless at its end.
 */
#include "platform/window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/window/desktop_mouse.h"
#include "platform/private_x_server.h"
#include "support/host_process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Polls until PollMessage reports nothing left, so it empties the queue as well as copying it. A
// second call returns only what was queued since the first, which is why some tests call it just
// to discard earlier messages.
std::vector<WindowMessage> Drain(PlatformWindow& w) {
  std::vector<WindowMessage> out;
  WindowMessage m;
  while (w.PollMessage(&m)) out.push_back(m);
  return out;
}

TEST(WindowPoint, PacksSixteenBitWordsAndReadsThemSigned) {
  // y goes to the high word and x to the low one: 20 is 0x0014 and 10 is 0x000A.
  EXPECT_EQ(Window_PackPoint(10, 20), 0x0014000A);
  // -5 is stored as the word 0xFFFB; a reader that did not extend the sign would return 65531.
  int64_t p = Window_PackPoint(-5, -7);
  EXPECT_EQ(Window_PointX(p), -5);
  EXPECT_EQ(Window_PointY(p), -7);
  // Beyond 16 bits a coordinate saturates instead of wrapping to the other side.
  EXPECT_EQ(Window_PointX(Window_PackPoint(70000, 0)), 32767);
  EXPECT_EQ(Window_PointY(Window_PackPoint(0, -70000)), -32768);
  // Size words are unsigned, unlike point words, so 70000 stops at 65535 rather than 32767 and a
  // negative width becomes 0.
  EXPECT_EQ(Window_SizeW(Window_PackSize(70000, 5)), 65535);
  EXPECT_EQ(Window_SizeH(Window_PackSize(70000, 5)), 5);
  EXPECT_EQ(Window_SizeW(Window_PackSize(-3, 5)), 0);
}

TEST(WindowKeys, SdlKeysMapToVirtualKeys) {
  struct {
    int32_t key, scancode, vk;
    bool extended;
  } cases[] = {
      {'a', SDL_SCANCODE_A, 'A', false},
      {'7', SDL_SCANCODE_7, '7', false},
      {SDLK_F1, SDL_SCANCODE_F1, 0x70, false},
      {SDLK_F24, SDL_SCANCODE_F24, 0x87, false},
      {SDLK_RCTRL, SDL_SCANCODE_RCTRL, 0x11, true},
      {SDLK_LCTRL, SDL_SCANCODE_LCTRL, 0x11, false},
      {SDLK_RALT, SDL_SCANCODE_RALT, 0x12, true},
      {SDLK_LEFT, SDL_SCANCODE_LEFT, 0x25, true},
      {SDLK_KP_5, SDL_SCANCODE_KP_5, 0x65, false},
      {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0x0D, true},
      {SDLK_RETURN, SDL_SCANCODE_RETURN, 0x0D, false},
      {SDLK_SEMICOLON, SDL_SCANCODE_SEMICOLON, 0xBA, false},
      {SDLK_MUTE, SDL_SCANCODE_MUTE, 0, false},
  };
  // The left and right Ctrl rows share code 0x11 and differ only in the extended flag, so both
  // results are compared. A key without a virtual key, such as mute, gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Starts as the opposite of the expected value, so a call that left the flag unwritten would
    // fail.
    bool extended = !c.extended;
    EXPECT_EQ(Window_VirtualKeyOf(c.key, c.scancode, &extended), c.vk);
    EXPECT_EQ(extended, c.extended);
  }
}

TEST(WindowEventScript, ParsesLinesAndRefusesMalformedOnes) {
  int64_t at;
  WindowMessage m;
  ASSERT_TRUE(Window_ParseEventLine("3 keydown 65 0", &at, &m));
  EXPECT_EQ(at, 3);
  EXPECT_EQ(m.message, uint32_t(kWmKeyDown));
  EXPECT_EQ(m.wParam, 65u);
  ASSERT_TRUE(Window_ParseEventLine("0 mousemove 0 12,34", &at, &m));
  EXPECT_EQ(m.lParam, Window_PackPoint(12, 34));
  // The message can be given as a number instead of a name. The high word of this wParam, 0xFF88,
  // is -120 as a signed word, yet the full value must come back unsigned.
  ASSERT_TRUE(Window_ParseEventLine("5 0x020A 0xFF880000 0", &at, &m));
  EXPECT_EQ(m.message, uint32_t(kWmMouseWheel));
  EXPECT_EQ(m.wParam, 0xFF880000u);
  // In order: an empty line, a comment, a present that is not a number, an unknown name, a missing
  // last field, a negative present and a number with trailing text.
  for (const char* bad : {"", "# 1 keydown 1 1", "x keydown 1 1", "1 nosuch 1 1", "1 keydown 1", "-1 keydown 1 1",
                          "1 keydown 1x 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Window_ParseEventLine(bad, &at, &m));
  }
}

// Global because the hook's four arguments leave no room for a context pointer; a test clears it
// before hooking RecordDesktop.
std::vector<std::string> g_desktop;
// "message x,y", then " data" when the event carries mouse data.
void RecordDesktop(uint32_t message, int32_t data, int32_t x, int32_t y) {
  g_desktop.push_back(std::to_string(message) + " " + std::to_string(x) + "," + std::to_string(y) +
                      (data != 0 ? " " + std::to_string(data) : ""));
}

class HeadlessWindowTest : public ::testing::Test {
 protected:
  // The result tells whether a real display is in use, so asking for headless must give false. The
  // SDL test waits for true from the same call.
  void SetUp() override { ASSERT_FALSE(Window_SelectBackend(true)); }
};

TEST_F(HeadlessWindowTest, KeepsGeometryAndReportsSizeChanges) {
  WindowDesc d;
  d.x = 10;
  d.y = 20;
  d.width = 300;
  d.height = 200;
  d.caption = "Morvath";
  auto w = Window_CreatePlatform(d);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->IsHeadless());
  int32_t a, b;
  w->GetClientSize(&a, &b);
  EXPECT_EQ(a, 300);
  EXPECT_EQ(b, 200);
  EXPECT_EQ(w->Caption(), "Morvath");
  // The maximum height of 0 sets no limit: the 500x50 asked for next becomes 400x100, the width
  // cut to its maximum and the height raised to its minimum.
  w->SetMinMaxSize(100, 100, 400, 0);
  w->SetClientSize(500, 50);
  w->GetClientSize(&a, &b);
  EXPECT_EQ(a, 400);
  EXPECT_EQ(b, 100);
  // Fullscreen takes 1920x1080 in spite of the 400 maximum, and leaving it brings back the 400x100
  // from before.
  w->SetFullscreen(true);
  w->SetFullscreen(false);
  w->GetClientSize(&a, &b);
  EXPECT_EQ(a, 400);
  EXPECT_EQ(b, 100);
  // This is the first drain, so the three messages also show that creating the window and setting
  // limits queued nothing.
  auto messages = Drain(*w);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message, uint32_t(kWmSize));
  EXPECT_EQ(messages[0].lParam, Window_PackSize(400, 100));
  EXPECT_EQ(messages[1].lParam, Window_PackSize(1920, 1080));
  EXPECT_EQ(messages[2].lParam, Window_PackSize(400, 100));
}

TEST_F(HeadlessWindowTest, InjectedMessagesComeFirstInOrder) {
  auto w = Window_CreatePlatform(WindowDesc{});
  // The move is made before the two injections but is expected after them, so injected messages go
  // ahead of ones already due.
  w->SetPosition(5, 6);
  w->Inject({kWmKeyDown, 65, 1});
  w->Inject({kWmKeyUp, 65, 1});
  auto messages = Drain(*w);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message, uint32_t(kWmKeyDown));
  EXPECT_EQ(messages[1].message, uint32_t(kWmKeyUp));
  EXPECT_EQ(messages[2].message, uint32_t(kWmMove));
}

TEST_F(HeadlessWindowTest, EventScriptWaitsForItsPresent) {
  char path[] = "/tmp/morvath-events-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before the window is created.
  std::ofstream(path) << "# scripted input\n0 mousemove 0 1,2\n2 lbuttondown 1 3,4\nbroken line\n2 close 0 0\n";
  setenv(kWindowEventScriptEnv, path, 1);
  // The variable and the file are both gone before the first poll, so the script has to be read
  // during creation.
  auto w = Window_CreatePlatform(WindowDesc{});
  unsetenv(kWindowEventScriptEnv);
  std::remove(path);
  auto first = Drain(*w);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].lParam, Window_PackPoint(1, 2));
  uint8_t pixel[4] = {};
  w->PresentSink()->PresentFrame(pixel, 1, 1, 4);
  // One present has been made and the remaining lines wait for the second, so nothing is due yet.
  EXPECT_TRUE(Drain(*w).empty());
  w->PresentSink()->PresentFrame(pixel, 1, 1, 4);
  EXPECT_EQ(w->PresentCount(), 2);
  auto later = Drain(*w);
  // Both lines marked 2 arrive together; the broken line between them is skipped without ending
  // the script.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].message, uint32_t(kWmLButtonDown));
  EXPECT_EQ(later[1].message, uint32_t(kWmClose));
}

TEST_F(HeadlessWindowTest, CursorFollowsMouseMessagesAndWarps) {
  WindowDesc d;
  d.x = 100;
  d.y = 200;
  auto w = Window_CreatePlatform(d);
  // Message coordinates are relative to the client area, so the cursor lands at the window's
  // origin plus the point: 100+5 and 200+6.
  w->Inject({kWmMouseMove, 0, Window_PackPoint(5, 6)});
  Drain(*w);
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, 105);
  EXPECT_EQ(y, 206);
  w->WarpMouse(1, 2);
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, 101);
  Window_WarpGlobalMouse(-7, 9);
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, -7);
  EXPECT_EQ(y, 9);
  EXPECT_EQ(Window_RunModalDialog("Code Error", "text", {{3, "Abort", true, true}}), -1) << "no dialog headless";
  // A window far off screen and a far point stop at the ends of the range.
  w->SetPosition(-2147483000, 2147483000);
  // -2147483000 - 50000 lies below INT32_MIN, so the sum has to be limited rather than computed in
  // 32 bits.
  w->WarpMouse(-50000, 50000);
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, INT32_MIN);
  EXPECT_EQ(y, INT32_MAX);
  w->Minimize();
  EXPECT_TRUE(w->IsMinimized());
  w->Restore();
  EXPECT_FALSE(w->IsMinimized());
}

TEST_F(HeadlessWindowTest, DesktopPointerIsQueuedOnlyWhileHookedAndReportedOnce) {
  g_desktop.clear();
  Window_InjectDesktopMouseMove(7, 8);  // not hooked: only the cursor moves
  Window_HookDesktopMouse(RecordDesktop);
  EXPECT_FALSE(Window_DesktopMousePending());
  // Desktop coordinates reach the hook as full 32-bit values, so -70000 is not cut to a 16-bit
  // word as a packed point would be.
  Window_InjectDesktopMouseMove(-70000, 9);
  Window_InjectDesktopMouseButton(1, true);
  Window_InjectDesktopMouseButton(1, true);  // already held: nothing
  Window_InjectDesktopMouseButton(3, true);
  Window_InjectDesktopMouseButton(3, false);
  Window_InjectDesktopMouseButton(5, true);
  Window_InjectDesktopMouseButton(6, true);  // no such button
  Window_InjectDesktopMouseButton(2, false);  // not held
  Window_InjectDesktopMouseWheel(-2, false);
  Window_InjectDesktopMouseWheel(1, true);
  EXPECT_TRUE(Window_DesktopMousePending());
  Window_PollDesktopMouse();
  // The first poll emptied the queue; a second delivery would double the list compared below.
  Window_PollDesktopMouse();
  // Button 3 gives the middle button's 519 and 520, and button 5 gives 523 with data 2, the second
  // X button. A wheel step of -2 is split into two events of -120, while the horizontal wheel uses
  // 526.
  EXPECT_EQ(g_desktop, (std::vector<std::string>{"512 -70000,9", "513 -70000,9", "519 -70000,9", "520 -70000,9",
                                                 "523 -70000,9 2", "522 -70000,9 -120", "522 -70000,9 -120",
                                                 "526 -70000,9 120"}));
  int32_t x = 0, y = 0;
  Window_GetGlobalMouse(&x, &y);
  EXPECT_EQ(x, -70000);

  // A procedure that unhooks itself ends the delivery; the rest is dropped.
  static int calls;
  // The counter is static so that the lambda can reach it without a capture, and must be reset in
  // case the test is repeated in one process.
  calls = 0;
  Window_HookDesktopMouse([](uint32_t, int32_t, int32_t, int32_t) {
    ++calls;
    Window_UnhookDesktopMouse();
  });
  Window_InjectDesktopMouseMove(1, 1);
  // Button 1 is still held from above, so this release counts as a second queued event, the one
  // that must not be delivered.
  Window_InjectDesktopMouseButton(1, false);
  Window_PollDesktopMouse();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Window_DesktopMouseHooked());
  EXPECT_FALSE(Window_DesktopMousePending());
  Window_InjectDesktopMouseButton(1, false);
  Window_InjectDesktopMouseButton(5, false);
}

TEST_F(HeadlessWindowTest, ClipboardAndDisplaysWithoutADisplay) {
  EXPECT_TRUE(Clipboard_SetText("copied"));
  EXPECT_TRUE(Clipboard_HasText());
  EXPECT_EQ(Clipboard_GetText(), "copied");
  auto displays = Window_GetDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].right - displays[0].left, 1920);
  EXPECT_FLOAT_EQ(displays[0].refreshHz, 60.0f);
}

// A real SDL window on a private X server: SDL's events reach the engine as
// its messages.
TEST(SdlWindow, TranslatesEventsIntoEngineMessages) {
  if (!PrivateXServer_Installed()) GTEST_SKIP() << "Xvfb is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // The X libraries SDL loads keep allocations until exit; they are not ours.
  __lsan_disable();
#endif
  ASSERT_TRUE(PrivateXServer_Start()) << "Xvfb did not start";
  bool up = false;
  // The server may need time before it accepts connections, so selection is tried up to 50 times,
  // 100 ms apart, before the test is skipped.
  for (int i = 0; i < 50 && !up; ++i) {
    usleep(100000);
    up = Window_SelectBackend(false);
  }
  if (!up) GTEST_SKIP() << "no X server came up";
  {
    WindowDesc d;
    d.width = 64;
    d.height = 48;
    d.caption = "sdl";
    auto w = Window_CreatePlatform(d);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->IsHeadless());
    // Discards what creating the window queued, so the checks below start from an empty queue.
    Drain(*w);

    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_RCTRL;
    e.key.keysym.scancode = SDL_SCANCODE_RCTRL;
    e.key.repeat = 1;
    SDL_PushEvent(&e);
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    std::strcpy(t.text.text, "a\xF0\x9F\x98\x80");  // 'a' then U+1F600
    SDL_PushEvent(&t);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -1;
    SDL_PushEvent(&wheel);

    std::vector<WindowMessage> got;
    // A live window can queue other messages of its own, so only the three kinds under test are
    // kept. Five are expected: one key, three characters and one wheel step.
    for (const WindowMessage& m : Drain(*w)) {
      if (m.message == kWmKeyDown || m.message == kWmChar || m.message == kWmMouseWheel) got.push_back(m);
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].wParam, 0x11u);
    EXPECT_TRUE(got[0].lParam & kKeyExtendedBit);
    EXPECT_TRUE(got[0].lParam & kKeyRepeatBit);
    EXPECT_EQ(got[1].wParam, uint64_t('a'));
    // U+1F600 does not fit in 16 bits and arrives as a surrogate pair: 0xF600 remains after taking
    // off 0x10000, giving 0xD800 + 0x3D and 0xDC00 + 0x200.
    EXPECT_EQ(got[2].wParam, 0xD83Du);
    EXPECT_EQ(got[3].wParam, 0xDE00u);
    EXPECT_EQ(static_cast<int16_t>(got[4].wParam >> 16), -120);

    // Alt+Enter is a system character (the keyboard menu's fullscreen switch).
    SDL_Event enter{};
    enter.type = SDL_KEYDOWN;
    enter.key.keysym.sym = SDLK_RETURN;
    enter.key.keysym.scancode = SDL_SCANCODE_RETURN;
    enter.key.keysym.mod = KMOD_LALT;
    SDL_PushEvent(&enter);
    bool sysChar = false;
    for (const WindowMessage& m : Drain(*w)) sysChar |= m.message == kWmSysChar && m.wParam == 0x0D;
    EXPECT_TRUE(sysChar);

    // Limits hold for later size changes but do not resize the window now.
    w->SetMinMaxSize(100, 0, 0, 0);
    int32_t cw = 0, ch = 0;
    w->GetClientSize(&cw, &ch);
    EXPECT_EQ(cw, 64);
    // 80 is below the minimum of 100 set above, so the width becomes 100.
    w->SetClientSize(80, 48);
    w->GetClientSize(&cw, &ch);
    EXPECT_EQ(cw, 100);

    Window_WarpGlobalMouse(30, 40);
    SDL_PumpEvents();
    int32_t gx = 0, gy = 0;
    Window_GetGlobalMouse(&gx, &gy);
    EXPECT_EQ(gx, 30);
    EXPECT_EQ(gy, 40);

    // The desktop pointer is sampled: a poll reports where it went, once, and
    // the window's own pointer events are dropped meanwhile.
    g_desktop.clear();
    Window_HookDesktopMouse(RecordDesktop);
    Window_PollDesktopMouse();
    EXPECT_TRUE(g_desktop.empty()) << "the pointer's state when hooked is the starting point";
    Window_WarpGlobalMouse(50, 60);
    SDL_PumpEvents();
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    // Pushed by hand so that the window surely has a motion event to drop; the drain below must
    // not show it.
    SDL_PushEvent(&motion);
    Window_PollDesktopMouse();
    Window_PollDesktopMouse();
    EXPECT_EQ(g_desktop, std::vector<std::string>{"512 50,60"});
    for (const WindowMessage& m : Drain(*w)) EXPECT_NE(m.message, uint32_t(kWmMouseMove));
    Window_UnhookDesktopMouse();

    std::vector<uint8_t> frame(64 * 48 * 4, 0x80);
    EXPECT_TRUE(w->PresentSink()->PresentFrame(frame.data(), 64, 48, 64 * 4));
    EXPECT_EQ(w->PresentCount(), 1);
  }
  // The window went out of scope with the block above, so it is destroyed before the backend
  // changes.
  Window_SelectBackend(true);
}

}  // namespace
