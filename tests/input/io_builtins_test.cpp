// Keyboard, mouse and device built-ins over the frame copy, and the registration
// of the interaction rows around the dialog and gesture modules' own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/runner_state.h"
#include "input/device_builtins.h"
#include "input/io_builtins.h"
#include "input/io_state.h"
#include "platform/window/window.h"
#include "support/test_values.h"

namespace {
using namespace testvalues;

using Routine = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// The result starts as -99, so a routine that returns without setting it can be told from one that
// answers 0.
RValue Call(Routine routine, std::vector<RValue> args) {
  RValue result = Num(-99);
  routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  return result;
}
double Real(Routine routine, std::vector<RValue> args) { return Call(routine, std::move(args)).real; }

class IoBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Window_SetMain(nullptr);
    IO_SetHooks(IoHooks{});
    IO_SetImeHooks(IoImeHooks{});
    IO_ResetBuiltinState();
    IO_Init();
  }
  void TearDown() override {
    IO_SetHooks(IoHooks{});
    IO_SetImeHooks(IoImeHooks{});
    IO_ResetBuiltinState();
    // The mouse state is global and a test here changes its GUI transform, so it goes back to the
    // defaults for later tests.
    Window_MouseState() = WindowMouseState();
    IO_Init();
  }
};

// Key 0 asks for no key and key 1 for any key, so exactly one of the two holds. The three frames
// cover idle, pressed and released.
TEST_F(IoBuiltinsTest, KeyChecksOfNoKeyAndAnyKeyAreOpposites) {
  for (int frame = 0; frame < 3; ++frame) {
    if (frame == 1) IO_OnKeyDown('W', false);
    if (frame == 2) IO_OnKeyUp('W');
    IO_StartFrame();
    for (Routine r : {F_KeyboardCheck, F_KeyboardCheckPressed, F_KeyboardCheckReleased}) {
      EXPECT_EQ(Real(r, {Num(0)}) + Real(r, {Num(1)}), 1.0) << frame;
    }
  }
  EXPECT_EQ(Real(F_KeyboardCheckReleased, {Num('W')}), 1.0);
  // Codes outside 0..255 must answer 0 rather than index past the key arrays.
  for (double key : {-1.0, -5.0, 256.0, 1000.0}) EXPECT_EQ(Real(F_KeyboardCheckReleased, {Num(key)}), 0.0) << key;
}

TEST_F(IoBuiltinsTest, MouseButtonChecksOfAnyAndNoButton) {
  IO_OnMouseDown(4, 0, 0);
  IO_StartFrame();
  // For mouse buttons -1 means any and 0 means none, unlike the keyboard's 1 and 0.
  EXPECT_EQ(Real(F_MouseCheckButton, {Num(-1)}), 1.0);
  EXPECT_EQ(Real(F_MouseCheckButton, {Num(0)}), 0.0);
  EXPECT_EQ(Real(F_MouseCheckButton, {Num(4)}), 1.0);
  EXPECT_EQ(Real(F_MouseCheckButton, {Num(6)}), 0.0);
  EXPECT_EQ(Real(F_MouseCheckButtonPressed, {Num(4)}), 1.0);
  EXPECT_EQ(Real(F_MouseCheckButtonReleased, {Num(0)}), 1.0);
  // The device forms read the device given.
  EXPECT_EQ(Real(F_DeviceMouseCheckButton, {Num(0), Num(4)}), 1.0);
  // Device 3 has had no input: "any" is false and "none" is true, although device 0 holds a
  // button.
  EXPECT_EQ(Real(F_DeviceMouseCheckButton, {Num(3), Num(-1)}), 0.0);
  EXPECT_EQ(Real(F_DeviceMouseCheckButton, {Num(3), Num(0)}), 1.0);
  IO_OnMouseWheel(-120);
  IO_StartFrame();
  EXPECT_EQ(Real(F_MouseWheelDown, {}), 1.0);
  EXPECT_EQ(Real(F_MouseWheelUp, {}), 0.0);
}

TEST_F(IoBuiltinsTest, SyntheticKeyPressOnlyForKeysOneTo254) {
  for (double key : {0.0, 255.0, -3.0}) {
    Call(F_KeyboardKeyPress, {Num(key)});
    IO_StartFrame();
    // Key 1 is the any-key check, so this shows that the refused code pressed nothing at all.
    EXPECT_EQ(Real(F_KeyboardCheck, {Num(1)}), 0.0) << key;
  }
  Call(F_KeyboardKeyPress, {Num(13)});
  IO_StartFrame();
  EXPECT_EQ(Real(F_KeyboardCheckPressed, {Num(13)}), 1.0);
  Call(F_KeyboardKeyRelease, {Num(13)});
  IO_StartFrame();
  EXPECT_EQ(Real(F_KeyboardCheckReleased, {Num(13)}), 1.0);
}

TEST_F(IoBuiltinsTest, ClearsProcessWaitingMessagesFirst) {
  // Static because the hook's lambda captures nothing; it is therefore zeroed on each run of the
  // test.
  static int drained = 0;
  drained = 0;
  IoHooks hooks;
  // A release that was waiting in the queue is handled before the clear.
  hooks.processMessages = [] {
    ++drained;
    IO_OnMouseUp(1, 0, 0);
  };
  IO_SetHooks(hooks);
  IO_OnMouseDown(1, 0, 0);
  IO_OnKeyDown('Q', false);
  IO_StartFrame();
  // The clear first drains the queue, so the waiting release is handled and then wiped. Cleared
  // before draining, the release would appear in the next frame.
  Call(F_MouseClear, {Num(-1)});
  Call(F_KeyboardClear, {Num('Q')});
  IO_StartFrame();
  // Each of the two clears drains once. The second drain delivers another release after the mouse
  // was cleared, and that one is not reported either.
  EXPECT_EQ(drained, 2);
  EXPECT_EQ(Real(F_MouseCheckButtonReleased, {Num(1)}), 0.0);
  EXPECT_EQ(Real(F_KeyboardCheck, {Num('Q')}), 0.0);
  IO_OnChar('z');
  Call(F_IoClear, {});
  EXPECT_EQ(drained, 3);
  EXPECT_STREQ(IO_GetKeyboardString(), "");
}

TEST_F(IoBuiltinsTest, KeyMapBuiltins) {
  Call(F_KeyboardSetMap, {Num('A'), Num('D')});
  EXPECT_EQ(Real(F_KeyboardGetMap, {Num('A')}), 'D');
  // A code outside the key range has no mapping and comes back unchanged.
  EXPECT_EQ(Real(F_KeyboardGetMap, {Num(999)}), 999.0);
  Call(F_KeyboardUnsetMap, {});
  EXPECT_EQ(Real(F_KeyboardGetMap, {Num('A')}), 'A');
}

TEST_F(IoBuiltinsTest, OnScreenKeyboardIsTheInputMethod) {
  static std::vector<std::string> calls;
  calls.clear();
  IoImeHooks ime;
  ime.attach = [](bool on) { calls.push_back(on ? "attach" : "detach"); };
  ime.setPosition = [](int32_t x, int32_t y) { calls.push_back("at " + std::to_string(x) + "," + std::to_string(y)); };
  IO_SetImeHooks(ime);
  RValue status = Call(F_KeyboardVirtualStatus, {});
  EXPECT_EQ(RValue_GetKind(&status), kValueBool);
  EXPECT_EQ(status.real, 1.0);
  Call(F_KeyboardVirtualSetPosition, {Num(5), Num(6)});  // nothing remembered yet: no effect
  // The input method starts attached. The first hide detaches it and the second changes nothing,
  // so the log holds a single "detach".
  Call(F_KeyboardVirtualHide, {});
  Call(F_KeyboardVirtualHide, {});
  Call(F_KeyboardVirtualSetPosition, {Num(7), Num(8)});
  EXPECT_EQ(Call(F_KeyboardVirtualStatus, {}).real, 0.0);
  Call(F_KeyboardVirtualShow, {Num(0), Num(0), Num(0), Num(0)});
  // The call at 5,6 came before any hide and left no entry; the one at 7,8 came after and did.
  EXPECT_EQ(calls, (std::vector<std::string>{"detach", "at 7,8", "attach"}));
  EXPECT_EQ(Real(F_KeyboardVirtualHeight, {}), 0.0);
}

TEST_F(IoBuiltinsTest, DevicePositions) {
  IoHooks hooks;
  hooks.windowToRoom = [](int32_t x, int32_t y, float* rx, float* ry) {
    *rx = x + 0.75f;
    *ry = y - 0.25f;
  };
  IO_SetHooks(hooks);
  // The mouse's click takes device 0, so the touch pointer gets device 1.
  IO_OnMouseMove(11, 22);
  IO_OnMouseDown(1, 11, 22);
  IO_OnPointerDown(77, 30, 31);
  IO_StartFrame();
  EXPECT_EQ(Real(F_DeviceMouseRawX, {Num(0)}), 11.0);
  EXPECT_EQ(Real(F_DeviceMouseRawY, {Num(1)}), 31.0);
  for (double d : {-1.0, 10.0, 11.0}) EXPECT_EQ(Real(F_DeviceMouseRawX, {Num(d)}), 0.0) << d;
  // The hook gives 11.75 for x, cut to 11. For device 1 it gives 31 - 0.25 = 30.75, cut to 30.
  EXPECT_EQ(Real(F_DeviceMouseX, {Num(0)}), 11.0);  // whole numbers
  EXPECT_EQ(Real(F_DeviceMouseY, {Num(1)}), 30.0);
  WindowMouseState& m = Window_MouseState();
  // Half scale on both axes and an x offset of -1: x is 11 * 0.5 - 1 = 4.5, floored to 4, and y is
  // 22 * 0.5 = 11.
  m.uiA = 0.5f;
  m.uiD = 0.5f;
  m.uiTx = -1.0f;
  EXPECT_EQ(Real(F_DeviceMouseXToGui, {Num(0)}), 4.0);  // floor(5.5 - 1)
  EXPECT_EQ(Real(F_DeviceMouseYToGui, {Num(0)}), 11.0);
  EXPECT_EQ(Real(F_DeviceMouseXToGui, {Num(12)}), -99.0);  // out of range: the result stands
}

// Registers into an empty table (in a child process: the table is shared by
// the whole test program) and exits 0 when the order is right.
[[noreturn]] void RegisterInteraction() {
  // Starts from an empty table so that row indexes are exact: the dialog row is 0, the module's
  // own 26 rows are 1 to 26, and the gesture row is 27, making 28.
  Function_FreeTable();
  InteractionRegistrars registrars;
  registrars.dialogs = [] { Function_Add("show_message", nullptr, 1, 1); };
  registrars.gestures = [] { Function_Add("gesture_drag_time", nullptr, 1, 1); };
  Interaction_SetRegistrars(registrars);
  Interaction_RegisterBuiltins();
  const bool ok = g_BuiltinFunctionCount == 28 && std::string(g_BuiltinFunctions[0].name) == "show_message" &&
                  std::string(g_BuiltinFunctions[1].name) == "keyboard_get_numlock" &&
                  std::string(g_BuiltinFunctions[26].name) == "browser_input_capture" &&
                  std::string(g_BuiltinFunctions[27].name) == "gesture_drag_time";
  // The exit code is how the result reaches the parent process. _Exit leaves at once, without
  // running static destructors or exit handlers.
  std::_Exit(ok ? 0 : 1);
}

TEST(InteractionRegistrationTest, ModulesRowsComeBeforeAndAfterItsOwn) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // plain fork, and the emptied table never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterInteraction(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
