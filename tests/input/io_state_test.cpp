// Keyboard and mouse state: the window-side handlers and the carry-over into
// the frame copy at the start of each frame.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/runner_state.h"
#include "input/io_state.h"
#include "platform/window/window.h"

namespace {

// The window-side handlers write one copy of the input state, and IO_StartFrame carries it into
// the frame copy that the queries read, so the tests send messages, start a frame and then check.
// Input_State() holds the values shared with the core, which scripts can also write, and several
// tests compare both sides. All of this is process-wide state, so IO_Init and empty hooks are
// applied before and after each test. With no main window and no conversion hook, room positions
// equal window positions.
class IoStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Window_SetMain(nullptr);
    IO_SetHooks(IoHooks{});
    IO_Init();
  }
  void TearDown() override {
    IO_SetHooks(IoHooks{});
    IO_Init();
  }
};

constexpr int32_t kA = 'A', kB = 'B';

// One row of the table in HandlerEdgeCases. The loop starts a frame between the two functions, and
// either of them may start more frames when a case spans several.
struct HandlerCase {
  const char* name;
  std::function<void()> between;  // messages that arrive before the frame starts
  std::function<void()> check;    // expectations on the frame copy
};

TEST_F(IoStateTest, HandlerEdgeCases) {
  const std::vector<HandlerCase> cases = {
      {"key press and release between two frames",
       [] {
         IO_OnKeyDown(kA, false);
         IO_OnKeyUp(kA);
       },
       [] {
         // A tap shorter than a frame is not lost: both edges are reported although the key is not
         // down in the frame.
         EXPECT_EQ(IO_KeyPressed(kA), 1);
         EXPECT_EQ(IO_KeyReleased(kA), 1);
         EXPECT_EQ(IO_KeyDown(kA), 0);
       }},
      {"mouse press and release between two frames leave only the release",
       [] {
         IO_OnMouseDown(1, 5, 6);
         IO_OnMouseUp(1, 5, 6);
       },
       [] {
         EXPECT_EQ(IO_MouseButtonReleased(1, 0), 1);
         // Unlike a key, a mouse button that goes up again before the frame starts loses its
         // pending press.
         EXPECT_EQ(IO_MouseButtonPressed(1, 0), 0);
         EXPECT_EQ(IO_MouseButtonDown(1, 0), 0);
       }},
      {"auto-repeat never presses again but moves the keys",
       [] {
         IO_OnKeyDown(kA, false);
         // This extra frame uses up the first press, so a press seen later could come only from
         // the repeat.
         IO_StartFrame();
         IO_OnKeyDown(kA, true);
       },
       [] {
         EXPECT_EQ(IO_KeyPressed(kA), 0);
         EXPECT_EQ(IO_KeyDown(kA), 1);
         EXPECT_EQ(IO_GetKeyboardKey(), kA);
         EXPECT_EQ(IO_GetLastKey(), kA);
       }},
      {"releasing the newer of two held keys makes the older keyboard_key again",
       [] {
         IO_OnKeyDown(kA, false);
         IO_OnKeyDown(kB, false);
         IO_OnKeyUp(kB);
       },
       [] {
         // keyboard_key falls back to a key that is still held, while the last key remembers the
         // newest press and is not changed by a release.
         EXPECT_EQ(IO_GetKeyboardKey(), kA);
         EXPECT_EQ(IO_GetLastKey(), kB);
         IO_OnKeyUp(kA);
         IO_StartFrame();
         EXPECT_EQ(IO_GetKeyboardKey(), 0);
       }},
      {"backspace on an empty text changes nothing; control characters only set the last character",
       [] {
         IO_OnChar(8);
         // 8 is backspace and 9 is tab. Both reach the last character, so the later one, 9, is
         // what remains, and neither is added to the text.
         IO_OnChar(9);
       },
       [] {
         EXPECT_STREQ(IO_GetKeyboardString(), "");
         EXPECT_EQ(IO_GetLastChar(), 9u);
         EXPECT_EQ(Input_State().lastChar, 9);
       }},
      {"typing and backspace edit the text by characters",
       [] {
         // The four characters take 1, 2, 3 and 4 bytes in UTF-8. Backspace has to remove all 4
         // bytes of the last one, which leaves 6 bytes of valid text.
         for (uint32_t c : {0x68u, 0xE9u, 0x20ACu, 0x1F600u, 8u}) IO_OnChar(c);
       },
       [] {
         EXPECT_STREQ(IO_GetKeyboardString(), "h\xC3\xA9\xE2\x82\xAC");
         EXPECT_EQ(Input_State().typedText, "h\xC3\xA9\xE2\x82\xAC");
       }},
      {"the last character keeps characters beyond one byte",
       [] { IO_OnChar(0x20AC); },
       [] {
         // A second frame checks that copying to and from the shared state does not cut 0x20AC
         // down to its low byte, 0xAC.
         IO_StartFrame();
         EXPECT_EQ(IO_GetLastChar(), 0x20ACu);
         EXPECT_EQ(Input_State().lastChar, 0x20ACu);
       }},
      {"after the 1023rd character the next leaves the old last and the new one",
       [] {
         // 1022 times 'a' plus one 'b' makes 1023 characters. The 'c' no longer fits, so the text
         // restarts with the last character kept and the new one, "bc".
         for (int i = 0; i < 1022; ++i) IO_OnChar('a');
         IO_OnChar('b');
         IO_OnChar('c');
       },
       [] {
         EXPECT_STREQ(IO_GetKeyboardString(), "bc");
         EXPECT_EQ(IO_StringLength(), 2);
       }},
      {"wheel away from the user is wheel up for one frame, in notches",
       [] { IO_OnMouseWheel(240); },
       [] {
         EXPECT_EQ(IO_WheelUp(0), 1);
         EXPECT_EQ(IO_WheelDown(0), 0);
         // One notch is 120 units, so 240 gives 2.0.
         EXPECT_FLOAT_EQ(IO_GetWheelDeltaY(0), 2.0f);
         // Wheel movement belongs to a single frame. With no new message the next frame reads
         // zero.
         IO_StartFrame();
         EXPECT_EQ(IO_WheelUp(0), 0);
         EXPECT_FLOAT_EQ(IO_GetWheelDeltaY(0), 0.0f);
       }},
      {"wheel towards the user is wheel down",
       [] { IO_OnWindowMessage(kWmMouseWheel, static_cast<uint64_t>(static_cast<uint16_t>(-120)) << 16, 0); },
       [] {
         EXPECT_EQ(IO_WheelDown(0), 1);
         // The message carries the distance in the high 16 bits of wParam. There -120 is 0xFF88,
         // which must be read back as a signed number to give -1 notch and not a large positive
         // one.
         EXPECT_FLOAT_EQ(IO_GetWheelDeltaY(0), -1.0f);
       }},
      {"Shift messages show as the left Shift key 160",
       [] { IO_OnWindowKeyDown(kVkShift, 0); },
       [] {
         // The message names the general Shift key, and queries for the left Shift key see both
         // its press and its release.
         EXPECT_EQ(IO_KeyDown(kVkLShift), 1);
         EXPECT_EQ(IO_KeyPressed(kVkLShift), 1);
         IO_OnWindowKeyUp(kVkShift, 0);
         IO_StartFrame();
         EXPECT_EQ(IO_KeyDown(kVkLShift), 0);
         EXPECT_EQ(IO_KeyReleased(kVkLShift), 1);
       }},
      {"Control with the extended bit is also the right Control key",
       [] { IO_OnWindowMessage(kWmKeyDown, kVkControl, kKeyExtendedBit); },
       [] {
         // The extended bit marks the right-hand key. The general Control code goes down with it,
         // and the left one stays up.
         EXPECT_EQ(IO_KeyDown(kVkControl), 1);
         EXPECT_EQ(IO_KeyDown(kVkRControl), 1);
         EXPECT_EQ(IO_KeyDown(kVkLControl), 0);
       }},
      {"input-method keys are ignored and Alt+F4 is left to the window",
       [] {
         // False means the message was not consumed, so the window can still act on Alt+F4. The
         // key is not recorded either.
         EXPECT_FALSE(IO_OnWindowMessage(kWmSysKeyDown, kVkF4, 0));
         IO_OnWindowMessage(kWmKeyDown, kVkProcessKey, 0);
       },
       [] {
         EXPECT_EQ(IO_KeyDown(kVkF4), 0);
         EXPECT_EQ(IO_KeyDown(kVkProcessKey), 0);
         EXPECT_EQ(IO_GetLastKey(), 0);
       }},
      {"focus loss clears keys and mouse but keeps the typed text",
       [] {
         IO_OnChar('x');
         IO_OnKeyDown(kA, false);
         IO_OnMouseDown(2, 0, 0);
         // A wParam of 0 in this message means that the application is being deactivated.
         IO_OnWindowMessage(kWmActivateApp, 0, 0);
       },
       [] {
         // The press was still waiting for a frame when focus went, and it is dropped along with
         // the held state.
         EXPECT_EQ(IO_KeyPressed(kA), 0);
         EXPECT_EQ(IO_MouseButtonPressed(2, 0), 0);
         EXPECT_EQ(IO_GetMouseButton(0), 0);
         EXPECT_STREQ(IO_GetKeyboardString(), "x");
       }},
      {"the key map translates keys as they arrive",
       [] {
         // The translation happens in the handler, so the physical key kA leaves no trace under
         // its own code.
         IO_SetKeyMap(kA, kB);
         IO_OnKeyDown(kA, false);
       },
       [] {
         EXPECT_EQ(IO_KeyDown(kB), 1);
         EXPECT_EQ(IO_KeyDown(kA), 0);
         // A key beyond the table's range maps to itself.
         EXPECT_EQ(IO_GetKeyMap(300), 300);
       }},
      {"side buttons and the mouse position arrive through the window messages",
       [] {
         // A negative x occurs when the mouse is left of the client area, so each packed half has
         // to be unpacked as a signed 16-bit number.
         IO_OnWindowMessage(kWmMouseMove, 0, Window_PackPoint(-3, 40));
         // The high word of wParam tells which side button it is, and the second one becomes
         // button 5.
         IO_OnWindowMessage(kWmXButtonDown, kXButton2 << 16, Window_PackPoint(-3, 40));
       },
       [] {
         EXPECT_EQ(IO_MouseButtonPressed(5, 0), 1);
         EXPECT_EQ(IO_GetMouseButton(0), 5);
         EXPECT_EQ(IO_GetDeviceX(0), -3);
         // The same position must come out through the device query, the mouse query and the
         // window's own mouse state.
         EXPECT_EQ(IO_GetMouseX(), -3);
         EXPECT_EQ(IO_GetDeviceY(0), 40);
         EXPECT_FLOAT_EQ(Window_MouseState().roomX[0], -3.0f);
         EXPECT_FLOAT_EQ(Window_MouseState().rawY, 40.0f);
       }},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    IO_Init();
    // One empty frame after the reset keeps first-frame effects out of the case.
    IO_StartFrame();
    c.between();
    IO_StartFrame();
    c.check();
  }
}

TEST_F(IoStateTest, HeldClickIsPressedOnceDownEachFrameAndReleasedOnce) {
  IO_OnMouseDown(1, 10, 10);
  std::vector<std::vector<int32_t>> seen;
  for (int frame = 0; frame < 4; ++frame) {
    // The release arrives just before the fourth frame, so the button is held over frames 0 to 2.
    if (frame == 3) IO_OnMouseUp(1, 10, 10);
    IO_StartFrame();
    // Each row is pressed, down, released. Frame 0 gives {1, 1, 0}, the held frames {0, 1, 0} and
    // the release frame {0, 0, 1}.
    seen.push_back({IO_MouseButtonPressed(1, 0), IO_MouseButtonDown(1, 0), IO_MouseButtonReleased(1, 0)});
  }
  EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{1, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}}));
}

TEST_F(IoStateTest, MouseClearWhileHeldSuppressesTheLaterRelease) {
  IO_OnMouseDown(1, 0, 0);
  IO_StartFrame();
  // The button is still physically held here. Clearing has to reach the window copy too, or the
  // next frame would bring the button back as down.
  IO_ClearMouseButton(1, 0);
  IO_StartFrame();
  EXPECT_EQ(IO_MouseButtonDown(1, 0), 0);
  EXPECT_EQ(IO_MouseButtonReleased(1, 0), 0);
  // The real release comes after the clear, and a script that cleared the button must not see it.
  IO_OnMouseUp(1, 0, 0);
  IO_StartFrame();
  EXPECT_EQ(IO_MouseButtonReleased(1, 0), 0);
  // The next click is seen again.
  IO_OnMouseDown(1, 0, 0);
  IO_StartFrame();
  EXPECT_EQ(IO_MouseButtonPressed(1, 0), 1);
}

TEST_F(IoStateTest, ClearedKeyStaysUpUntilItsNextKeyDown) {
  IO_OnKeyDown(kA, false);
  IO_StartFrame();
  IO_ClearKey(kA);
  IO_StartFrame();
  EXPECT_EQ(IO_KeyDown(kA), 0);
  // The key was cleared while held, so its key-up has nothing to end and gives no release.
  IO_OnKeyUp(kA);
  IO_StartFrame();
  EXPECT_EQ(IO_KeyReleased(kA), 0);
  IO_OnKeyDown(kA, false);
  IO_StartFrame();
  EXPECT_EQ(IO_KeyDown(kA), 1);
}

TEST_F(IoStateTest, ScriptWritesOfTheTextAndLastKeyReachTheWindowCopy) {
  IO_OnChar('q');
  IO_StartFrame();
  // What the core's keyboard_string and keyboard_lastkey setters do.
  Input_State().typedText = "hi";
  Input_State().lastKey = 77;
  Input_State().resetLastKeyState();
  // The character must be added to the text the script wrote, not to the "q" typed earlier, so the
  // handler has to pick up the shared text before it appends.
  IO_OnChar('!');
  IO_StartFrame();
  EXPECT_STREQ(IO_GetKeyboardString(), "hi!");
  EXPECT_EQ(Input_State().typedText, "hi!");
  // The value survives the frame start, which would overwrite it if the window copy still held the
  // old key.
  EXPECT_EQ(IO_GetLastKey(), 77);
  EXPECT_EQ(IO_GetKeyboardKey(), 0);
  // keyboard_lastchar's setter stores one byte in both copies.
  Input_State().lastChar = 'z';
  IO_StartFrame();
  EXPECT_EQ(IO_GetLastChar(), static_cast<uint32_t>('z'));
}

TEST_F(IoStateTest, SettingTheTextKeepsAtMostTheLimitOfCharacters) {
  // Setting a text that is too long cuts it at the limit, whereas typing past the limit restarts
  // it.
  IO_SetKeyboardString(std::string(1500, 'k').c_str());
  EXPECT_EQ(IO_StringLength(), kIoStringMax);
  // The shortened text must also come through the carry-over at the same length.
  IO_StartFrame();
  EXPECT_EQ(std::string(IO_GetKeyboardString()).size(), static_cast<size_t>(kIoStringMax));
  // Null acts as an empty text, and the change is visible without waiting for a frame.
  IO_SetKeyboardString(nullptr);
  EXPECT_STREQ(IO_GetKeyboardString(), "");
}

TEST_F(IoStateTest, LockedMouseReportsZeroDeltasForTheFirstFrames) {
  IO_StartFrame();
  IO_SetMouseLocked(true);
  for (int frame = 0; frame < kMouseLockSkipFrames; ++frame) {
    // The mouse is well away from the centre in these frames, so zero comes from the skip and not
    // from a mouse that stands still.
    IO_OnMouseMove(100 + frame, 50);
    IO_StartFrame();
    EXPECT_EQ(IO_GetMouseDeltaX(), 0) << frame;
  }
  // Without a window the centre is (0, 0).
  IO_OnMouseMove(7, 9);
  IO_StartFrame();
  // While locked, the delta is the distance from the centre: 7 - 0 and 9 - 0.
  EXPECT_EQ(IO_GetMouseDeltaX(), 7);
  EXPECT_EQ(IO_GetMouseDeltaY(), 9);
  IO_SetMouseLocked(false);
  IO_OnMouseMove(10, 9);
  IO_StartFrame();
  // Once unlocked, the delta is taken from the previous position again: 10 - 7 = 3.
  EXPECT_EQ(IO_GetMouseDeltaX(), 3);
}

TEST_F(IoStateTest, RoomPositionComesThroughTheWindowToRoomHook) {
  IoHooks hooks;
  // The axes use different formulas, so swapped coordinates would show: x gives 10 * 2 + 100 = 120
  // and y gives 20 * 0.5 = 10.
  hooks.windowToRoom = [](int32_t x, int32_t y, float* rx, float* ry) {
    *rx = x * 2.0f + 100.0f;
    *ry = y * 0.5f;
  };
  IO_SetHooks(hooks);
  IO_OnMouseMove(10, 20);
  IO_StartFrame();
  EXPECT_FLOAT_EQ(Window_ViewsMouseGetX(0), 120.0f);
  EXPECT_FLOAT_EQ(Window_ViewsMouseGetY(0), 10.0f);
}

TEST_F(IoStateTest, TouchPointersTakeDevicesAndTheMouseMovesToTheNextFreeSlot) {
  // 501 is the system's pointer id, not a device number. The pointer takes the first free slot,
  // device 0, and the mouse then goes to device 1.
  IO_OnPointerDown(501, 30, 40);
  IO_OnMouseDown(1, 5, 5);
  IO_OnMouseMove(5, 5);
  IO_StartFrame();
  EXPECT_EQ(IO_MouseButtonPressed(1, 0), 1);  // the touch pointer on device 0
  EXPECT_EQ(IO_GetDeviceX(0), 30);
  EXPECT_EQ(IO_MouseButtonPressed(1, 1), 1);  // the mouse on device 1
  EXPECT_EQ(IO_GetDeviceX(1), 5);
  IO_OnPointerUp(501, 31, 41);
  IO_StartFrame();
  EXPECT_EQ(IO_MouseButtonReleased(1, 0), 1);
  // The lifted pointer keeps its slot for this frame with the state "up", so its release can be
  // read. The mouse's slot is not affected.
  EXPECT_EQ(IO_PointerSlotsFrame()[0].state, kPointerStateUp);
  EXPECT_EQ(IO_PointerSlotsFrame()[1].state, kPointerStateMoved);
}

TEST_F(IoStateTest, OutOfRangeQueriesAnswerZero) {
  // 256 is the first value past the key range, and device 10 below is the first past the device
  // range.
  for (int32_t key : {-1, 256, 100000}) EXPECT_EQ(IO_KeyDown(key), 0);
  for (int32_t device : {-1, 10}) {
    EXPECT_EQ(IO_MouseButtonDown(1, device), 0);
    EXPECT_EQ(IO_WheelUp(device), 0);
    EXPECT_EQ(IO_GetDeviceX(device), 0);
  }
  for (int32_t button : {0, 6, -1}) EXPECT_EQ(IO_MouseButtonPressed(button, 0), 0);
  // Writes with an unknown key or button have to be dropped as well, without leaving a last key or
  // a current button behind.
  IO_OnKeyDown(400, false);
  IO_OnMouseDown(9, 0, 0);
  IO_ClearMouseButton(7, 3);
  IO_StartFrame();
  EXPECT_EQ(IO_GetLastKey(), 0);
  EXPECT_EQ(IO_GetMouseButton(0), 0);
}

TEST_F(IoStateTest, SyntheticKeysComeBackThroughTheWindowQueueAndAreReleasedAtShutdown) {
  // The test polls the queue itself and compares its exact content, which needs a window that
  // receives no messages from a real desktop.
  std::unique_ptr<PlatformWindow> window = Window_CreatePlatform(WindowDesc{});
  if (window == nullptr || !window->IsHeadless()) GTEST_SKIP() << "needs the headless window";
  // Synthetic keys are posted to the main window, so it has to be set before the first press.
  Window_SetMain(window.get());
  IO_SyntheticKeyPress(kA);
  IO_SyntheticKeyPress(255);  // outside 1..254: nothing
  WindowMessage m;
  std::vector<uint32_t> seen;
  while (window->PollMessage(&m)) {
    seen.push_back(m.message);
    IO_OnWindowMessage(m.message, m.wParam, m.lParam);
  }
  // One message shows that the press went through the queue and that key 255 posted nothing.
  EXPECT_EQ(seen, (std::vector<uint32_t>{kWmKeyDown}));
  IO_StartFrame();
  EXPECT_EQ(IO_KeyPressed(kA), 1);
  // Shutdown posts a key-up for a synthetic key that is still held. The queue must be drained once
  // more before the release can show in a frame.
  IO_Shutdown();
  while (window->PollMessage(&m)) IO_OnWindowMessage(m.message, m.wParam, m.lParam);
  IO_StartFrame();
  EXPECT_EQ(IO_KeyReleased(kA), 1);
  EXPECT_FALSE(IO_SyntheticKeyHeld(kA));
  // The main window pointer is cleared before the unique_ptr destroys the window, so it does not
  // dangle.
  Window_SetMain(nullptr);
}

}  // namespace

namespace {

// The same messages as a headless end-to-end run reads them from its event
// script, delivered through the window and routed to the handlers.
TEST_F(IoStateTest, EventScriptMessagesReachTheStateThroughTheHeadlessWindow) {
  std::unique_ptr<PlatformWindow> window = Window_CreatePlatform(WindowDesc{});
  if (window == nullptr || !window->IsHeadless()) GTEST_SKIP() << "needs the headless window";
  // The message name is followed by wParam and lParam, and a point can be written as "x,y". The
  // wheel value 7864320 is 120 * 65536, one notch in the high word.
  const char* lines[] = {"0 mousemove 0 12,34", "0 lbuttondown 1 12,34", "0 keydown 65 0",
                         "0 char 104 0",        "0 char 105 0",         "0 mousewheel 7864320 12,34"};
  for (const char* line : lines) {
    int64_t present = 0;
    WindowMessage m;
    ASSERT_TRUE(Window_ParseEventLine(line, &present, &m)) << line;
    // All the messages are queued before any is read, so they fall into one frame in the order of
    // the lines.
    window->Inject(m);
  }
  WindowMessage m;
  while (window->PollMessage(&m)) IO_OnWindowMessage(m.message, m.wParam, m.lParam);
  IO_StartFrame();
  EXPECT_EQ(IO_GetDeviceX(0), 12);
  EXPECT_EQ(IO_GetDeviceY(0), 34);
  EXPECT_EQ(IO_MouseButtonPressed(1, 0), 1);
  EXPECT_EQ(IO_KeyPressed('A'), 1);
  EXPECT_STREQ(IO_GetKeyboardString(), "hi");
  EXPECT_EQ(IO_WheelUp(0), 1);
}

}  // namespace
