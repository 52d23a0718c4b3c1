// Pad state and the gamepad built-ins, with the pad layer switched off: pads
// are driven directly. Dead zones, thresholds and input-code bits, constant
// translation per slot, connection events, and what the built-ins answer for
// bad slots, bad ranges and missing support.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/function_table.h"
#include "input/gamepad.h"
#include "input/gamepad_builtins.h"
#include "input/gamepad_devices.h"
#include "input/gamepad_mapping.h"
#include "io/io_fixture.h"
#include "platform/gamepad/pad_device.h"
#include "support/capture_console.h"
#include "support/test_values.h"

namespace {
using namespace testvalues;

// Pads, mapping database, event queue and console are all global state, so SetUp builds them
// afresh for each test and TearDown takes them down again. Tests feed pads through Update and
// SetConnected, call the built-in routines through Call, Real or Text, and collect posted events
// with Events.
class GamepadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &log;
    // The map hooks and the recording dispatcher come before the pads, so that any connection
    // event a pad posts can be built and caught.
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    Gamepad_ClearMappingDatabase();
    Gamepad_Configure({});
    StartWithoutSupport();
  }
  void TearDown() override {
    Gamepad_Shutdown();
    PadDevice_SetInitFailure("");
    // Requests still queued are drained while the map hooks are set; clearing the hooks first
    // would leave the drain to run without them.
    iotest::DrainRequests();
    Async_SetMapHooks({});
    Gamepad_ClearMappingDatabase();
    g_pReleaseConsole = saved_;
  }
  // The window's pads, then the start with the pad layer refusing to come up.
  void StartWithoutSupport() {
    DInput_CreatePads();
    // Has to precede XInput_Init, the call that tries to start the layer. The same words must
    // later appear in the missing-support warning.
    PadDevice_SetInitFailure("no joystick subsystem here");
    XInput_Init();
  }
  // Calls a built-in the way a script would, without instances. The arguments belong to this
  // helper and are freed once the routine returns; the result is the caller's, so a string result
  // has to be freed there, as Text does.
  static RValue Call(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args) {
    // A value no test expects, so a routine that never writes its result is not mistaken for one
    // that answers 0.
    RValue result = Num(12345.0);
    routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  static double Real(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args) {
    RValue r = Call(routine, std::move(args));
    // Some built-ins answer with a bool, which keeps its value in the same real field as a number.
    EXPECT_TRUE(r.kind == kValueNumber || r.kind == kValueBool);
    return r.real;
  }
  static std::string Text(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*),
                          std::vector<RValue> args) {
    RValue r = Call(routine, std::move(args));
    EXPECT_EQ(r.kind, kValueString);
    // The text is copied out before the value is freed below. A wrong kind or a null string reads
    // as "", so the failed expectation above is reported without following a bad pointer.
    std::string text = r.kind == kValueString && r.str != nullptr && r.str->text != nullptr ? r.str->text : "";
    RValue_Free(&r);
    return text;
  }
  // Pumps the posted events; each one's event_type and pad_index.
  static std::vector<std::string> Events() {
    // Forgetting earlier deliveries makes each call return just what was posted since the last
    // pump. A call whose result is ignored therefore serves to flush the queue.
    iotest::Fired().clear();
    Async_Pump();
    std::vector<std::string> out;
    for (const iotest::FiredEvent& e : iotest::Fired()) {
      out.push_back(std::to_string(e.subtype) + " " + iotest::Value(e, "event_type") + " " +
                    iotest::Value(e, "pad_index"));
    }
    return out;
  }
  CaptureConsole log;

 private:
  tagIConsole* saved_ = nullptr;
};

// The slots are made whether or not the pad layer starts: four with the fixed layout, then eight
// raw ones, so raw pad 0 sits in slot 4 and raw pad 7 in slot 11.
TEST_F(GamepadTest, SlotsExistWithoutSupport) {
  EXPECT_EQ(Gamepad_Count(), 12);
  EXPECT_EQ(Real(F_GamepadIsSupported, {}), 0.0);
  EXPECT_EQ(Real(F_GamepadGetDeviceCount, {}), 12.0);
  EXPECT_EQ(Gamepad_Get(4), DInput_Pad(0));
  EXPECT_EQ(Gamepad_Get(11), DInput_Pad(7));
  for (int32_t i = 0; i < 12; ++i) EXPECT_FALSE(Gamepad_Get(i)->IsConnected()) << i;

  Gamepad_Shutdown();
  EXPECT_EQ(Gamepad_Count(), 0);
  // The second flag leaves out the raw pads, so only the four fixed slots are counted after the
  // restart.
  Gamepad_Configure({true, true});
  StartWithoutSupport();
  EXPECT_EQ(Real(F_GamepadGetDeviceCount, {}), 4.0);
}

struct AxisCase {
  float deadZone;
  float value;  // raw axis 1
  // An axis index with flag bits: 0x8000 negates the value, 0x1000 reads the button with that
  // index instead, and -1 stands for no input.
  int32_t code;
  float expected;
};

// Beyond the dead zone the rest of the travel is stretched back to the full range. With 0.25, a
// raw 0.625 gives (0.625 - 0.25) / (1 - 0.25) = 0.5, and -1 stays -1. A value exactly on the edge
// reads 0. At a dead zone of 1 that division would be 0 / 0 for a full deflection, so those rows
// pin 1 and -1 there and 0 just below.
TEST_F(GamepadTest, AxisReadsApplyDeadZoneAndInversion) {
  CGamepad* pad = Gamepad_Get(4);
  const AxisCase cases[] = {
      {0.25f, 0.2f, 1, 0.0f},   {0.25f, 0.25f, 1, 0.0f},   {0.25f, 0.625f, 1, 0.5f}, {0.25f, -1.0f, 1, -1.0f},
      {1.0f, 0.99f, 1, 0.0f},   {1.0f, 1.0f, 1, 1.0f},     {1.0f, -1.0f, 1, -1.0f},  {0.0f, 0.3f, 1, 0.3f},
      {0.0f, 0.3f, 0x8001, -0.3f}, {0.25f, 0.625f, 0x8001, -0.5f},
      {0.0f, 0.3f, -1, 0.0f},   {0.0f, 0.3f, 40, 0.0f},    // no input; beyond the axes
      {0.0f, 0.3f, 0x1000 | 2, 0.75f},                     // button 2 read as an axis (no dead zone)
      {0.9f, 0.3f, 0x1000 | 2, 0.75f},  {0.0f, 0.3f, 0x1000 | 200, 0.0f},
  };
  for (const AxisCase& c : cases) {
    // Update gets bare pointers without lengths, so the arrays must have the full size for the
    // kind of pad: the raw sizes here for slot 4, the fixed sizes for slot 0.
    std::vector<float> buttons(kGamepadRawButtons, 0.0f), axes(kGamepadRawAxes, 0.0f);
    buttons[2] = 0.75f;
    axes[1] = c.value;
    pad->Update(buttons.data(), axes.data());
    // Set after Update and still effective, because the dead zone is applied when an axis is read
    // and not when its value is stored.
    pad->SetAxisDeadZone(c.deadZone);
    EXPECT_FLOAT_EQ(pad->GetAxisValue(c.code), c.expected) << c.deadZone << " " << c.value << " " << c.code;
  }
}

// The threshold is never set here, so the default applies: 0.5 counts as down and 0.49 does not,
// which makes the bound inclusive.
TEST_F(GamepadTest, ButtonReadsUseTheThresholdAndAxisHalves) {
  CGamepad* pad = Gamepad_Get(0);
  float buttons[kGamepadFixedButtons] = {}, axes[kGamepadFixedAxes] = {};
  buttons[10] = 0.5f;
  buttons[11] = 0.49f;
  axes[1] = -0.8f;
  pad->Update(buttons, axes);
  pad->SetAxisDeadZone(0.2f);
  EXPECT_TRUE(pad->ButtonDown(10));
  EXPECT_FALSE(pad->ButtonDown(11));
  // In a button code 0x1000 means "read an axis", the reverse of its meaning in an axis code.
  // 0x2000 picks the negative half, and the low bits give axis 1.
  const int32_t negativeHalf = 0x1000 | 0x2000 | 1;
  EXPECT_TRUE(pad->ButtonDown(negativeHalf));
  // The half comes back as a positive amount and is not stretched past the dead zone: -0.8 with a
  // dead zone of 0.2 gives 0.8, where a rescaled read would give 0.75.
  EXPECT_FLOAT_EQ(pad->GetButtonValue(negativeHalf), 0.8f);
  EXPECT_TRUE(pad->ButtonDown(negativeHalf | 0x4000));  // bit 14 is ignored
  EXPECT_FLOAT_EQ(pad->GetButtonValue(0x1000 | 1), 0.0f);  // the positive half is at rest
  EXPECT_FALSE(pad->ButtonDown(-1));
  EXPECT_FALSE(pad->ButtonDown(16));
  EXPECT_FLOAT_EQ(pad->GetButtonValue(16), 0.0f);

  axes[1] = -0.1f;
  pad->Update(buttons, axes);
  EXPECT_FALSE(pad->ButtonDown(negativeHalf));
  // A release compares two polls: this half was down in the previous Update and is up in this one.
  EXPECT_TRUE(pad->ButtonReleased(negativeHalf));

  // Pressed for exactly one poll.
  buttons[12] = 1.0f;
  pad->Update(buttons, axes);
  EXPECT_TRUE(pad->ButtonPressed(12));
  // The same values again put button 12 down in both the current and the previous poll, so it is
  // held but no longer newly pressed.
  pad->Update(buttons, axes);
  EXPECT_FALSE(pad->ButtonPressed(12));
  EXPECT_TRUE(pad->ButtonDown(12));
}

struct ConstantCase {
  // The same code goes through both translations; button and axis are the results expected from
  // each.
  int32_t slot, code, button, axis;
};

// Raw slots number the buttons in order, but the four axis constants 32785 to 32788 and other
// codes lie between: 32784 gives 15 and 32799 gives 16. Fixed slots have their own order, so 32769
// becomes 12, and a constant without a counterpart gives -1 as a button and 0 as an axis. Raw
// slots hand such codes back unchanged, and small plain indices pass through in either kind of
// slot.
TEST_F(GamepadTest, ConstantsTranslatePerSlot) {
  // The vertical sticks of a fixed slot come out inverted: 32786 gives 32769, which is 0x8000 | 1,
  // and 32788 gives 0x8000 | 3. In a raw slot they are plain 1 and 3.
  const ConstantCase cases[] = {
      {0, 32769, 12, 0},   {4, 32769, 0, 32769},   {0, 32772, 15, 0}, {0, 32778, 4, 0},
      {0, 32784, 3, 0},    {4, 32784, 15, 32784},  {0, 32799, -1, 0}, {4, 32799, 16, 32799},
      {4, 32808, 25, 32808},   {4, 32810, 27, 32810},  {0, 32810, -1, 0}, {4, 32811, 32811, 32811},
      {0, 32785, -1, 0},       {0, 32786, -1, 32769},  {0, 32788, -1, 32771}, {4, 32786, 32786, 1},
      {4, 32788, 32788, 3},    {0, 40000, -1, 0},      {0, 5, 5, 5},          {4, 32767, 32767, 32767},
  };
  for (const ConstantCase& c : cases) {
    EXPECT_EQ(Gamepad_MapButtonConstant(c.slot, c.code), c.button) << c.slot << " " << c.code;
    EXPECT_EQ(Gamepad_MapAxisConstant(c.slot, c.code), c.axis) << c.slot << " " << c.code;
  }
}

TEST_F(GamepadTest, ConnectionChangesPostEventsAndClearValues) {
  CGamepad* pad = Gamepad_Get(5);
  pad->SetConnected(true);
  pad->SetConnected(true);  // no change: no second event
  EXPECT_EQ(Events(), (std::vector<std::string>{"75 gamepad discovered 5"}));

  std::vector<float> buttons(kGamepadRawButtons, 1.0f), axes(kGamepadRawAxes, 0.5f);
  pad->Update(buttons.data(), axes.data());
  // The second identical poll moves the held buttons into the previous values too. After a single
  // poll the release check below would pass even if those were not cleared.
  pad->Update(buttons.data(), axes.data());
  pad->SetConnected(false);
  EXPECT_EQ(Events(), (std::vector<std::string>{"75 gamepad lost 5"}));
  EXPECT_FALSE(pad->ButtonDown(0));
  EXPECT_FALSE(pad->ButtonReleased(0));  // the previous values went too
  EXPECT_EQ(pad->GetAxisValue(0), 0.0f);
  EXPECT_EQ(pad->GetButtonCount(), 0);

  Gamepad_Get(2)->SetConnected(true);
  Gamepad_Get(7)->SetConnected(true);
  // Throws away the two events the connections just posted, so the next check sees only the
  // repeated ones.
  Events();
  // Announces every connected pad again in slot order, without a real change of connection.
  Gamepad_PostDiscoveredForConnected();
  EXPECT_EQ(Events(), (std::vector<std::string>{"75 gamepad discovered 2", "75 gamepad discovered 7"}));
  EXPECT_TRUE(Gamepad_Get(2)->IsConnected());
}

// The slot is judged before anything else: a dead zone of 5 raises no error, and the option calls
// log nothing, although they would for a valid slot. 12 is the first index past the last slot.
TEST_F(GamepadTest, OutOfRangeSlotsGiveNeutralAnswers) {
  for (int32_t slot : {-1, 12, 1 << 30}) {
    EXPECT_EQ(Real(F_GamepadIsConnected, {Num(slot)}), 0.0) << slot;
    EXPECT_EQ(Text(F_GamepadGetDescription, {Num(slot)}), "") << slot;
    EXPECT_EQ(Real(F_GamepadGetButtonThreshold, {Num(slot)}), 0.0) << slot;
    EXPECT_EQ(Real(F_GamepadSetAxisDeadzone, {Num(slot), Num(5.0)}), 0.0) << slot;  // no range error either
    EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(slot), Num(32769)}), 0.0) << slot;
    EXPECT_EQ(Real(F_GamepadAxisValue, {Num(slot), Num(32785)}), 0.0) << slot;
    EXPECT_EQ(Text(F_GamepadGetGuid, {Num(slot)}), "device index out of range") << slot;
    EXPECT_EQ(Text(F_GamepadGetMapping, {Num(slot)}), "device index out of range") << slot;
    EXPECT_EQ(Call(F_GamepadSetOption, {Num(slot), Str("x"), Num(1)}).kind, uint32_t(kValueBool)) << slot;
    EXPECT_EQ(Call(F_GamepadGetOption, {Num(slot), Str("x")}).kind, uint32_t(kValueUndefined)) << slot;
  }
  EXPECT_FALSE(log.Has("option"));
}

// NaN fails every comparison, so a check for "below 0 or above 1" would let it through; it has to
// be refused like 1.0001. Negative zero equals zero and is accepted.
TEST_F(GamepadTest, ThresholdAndDeadZoneRefuseValuesOutsideTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double value;
    bool accepted;
  } rows[] = {{1.0, true}, {0.0, true}, {-0.0, true}, {0.3, true}, {1.0001, false}, {-0.01, false}, {nan, false}};
  for (const Row& row : rows) {
    // Made anew for each row, so that messages raised by one value are not counted against the
    // next.
    RaisedCapture raised;
    // A known value goes in first, so a refused one can be seen to leave it in place.
    Call(F_GamepadSetAxisDeadzone, {Num(0), Num(0.75)});
    Call(F_GamepadSetAxisDeadzone, {Num(0), Num(row.value)});
    Call(F_GamepadSetButtonThreshold, {Num(4), Num(0.75)});
    Call(F_GamepadSetButtonThreshold, {Num(4), Num(row.value)});
    const double dz = Real(F_GamepadGetAxisDeadzone, {Num(0)});
    const double th = Real(F_GamepadGetButtonThreshold, {Num(4)});
    if (row.accepted) {
      EXPECT_TRUE(raised.messages.empty()) << row.value;
      EXPECT_FLOAT_EQ(dz, row.value);
      EXPECT_FLOAT_EQ(th, row.value);
    } else {
      EXPECT_EQ(raised.messages, (std::vector<std::string>{"Axis dead zone is outside the accepted range",
                                                            "Button threshold is outside the accepted range"}))
          << row.value;
      EXPECT_FLOAT_EQ(dz, 0.75);  // unchanged
      EXPECT_FLOAT_EQ(th, 0.75);
    }
  }
}

// Slot 1 is not connected, yet the pad keeps the strengths. Each is held to 0..1 on its own: 7
// becomes 1, -3 becomes 0, and 0.25 passes unchanged.
TEST_F(GamepadTest, VibrationIsClampedAndNaNIsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Real(F_GamepadSetVibration, {Num(1), Num(nan), Num(7.0)}), 0.0);
  EXPECT_EQ(Gamepad_Get(1)->VibrationLeft(), 0.0f);
  EXPECT_EQ(Gamepad_Get(1)->VibrationRight(), 1.0f);
  Call(F_GamepadSetVibration, {Num(1), Num(-3.0), Num(0.25)});
  EXPECT_EQ(Gamepad_Get(1)->VibrationLeft(), 0.0f);
  EXPECT_EQ(Gamepad_Get(1)->VibrationRight(), 0.25f);
}

TEST_F(GamepadTest, MissingSupportWarnsOnceWithTheReason) {
  Call(F_GamepadButtonCheck, {Num(0), Num(32769)});
  Call(F_GamepadAxisValue, {Num(0), Num(32785)});
  Call(F_GamepadGetOption, {Num(0), Str("light")});
  int warnings = 0;
  for (const std::string& line : log.lines) {
    // Only lines that begin with the marker are counted, because the failed option read logs a
    // line of its own that is not a support warning.
    if (line.find("!!!!! ") == 0) {
      ++warnings;
      EXPECT_NE(line.find("no joystick subsystem here"), std::string::npos) << line;
      EXPECT_NE(line.find("not found. Gamepad support disabled"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log.Has("Could not get option 'light' for gamepad 0."));
  // Reads that do not take input never warn.
  log.lines.clear();
  XInput_Init();
  Call(F_GamepadIsConnected, {Num(0)});
  Call(F_GamepadGetDescription, {Num(0)});
  EXPECT_FALSE(log.Has("!!!!!"));
}

// Records given by script go into the database, whereas a tested mapping is put on one pad, even
// an unconnected one, and replaces what that pad had.
TEST_F(GamepadTest, MappingBuiltinsAddListTestAndRemove) {
  Call(F_GamepadAddHardwareMappingFromString, {Str("g1,First,a:b0")});
  Call(F_GamepadAddHardwareMappingFromString, {Str("g2,Second,b:b1,platform:linux")});
  Call(F_GamepadAddHardwareMappingFromString, {Str("nothing here")});
  EXPECT_TRUE(log.Has("Unable to parse mapping string - nothing here"));
  // Newest first, one record a line. The first record named no platform and is written with the
  // running one.
  EXPECT_EQ(Text(F_GamepadGetHardwareMappings, {}),
            "g2,Second,platform:linux,b:b1,\ng1,First,platform:Windows,a:b0,\n");

  EXPECT_EQ(Text(F_GamepadGetMapping, {Num(4)}), "no mapping");
  EXPECT_EQ(Text(F_GamepadGetGuid, {Num(0)}), "none");
  Call(F_GamepadTestMapping, {Num(4), Str("g,Test,a:b3,leftx:a1~")});
  const std::string text = Text(F_GamepadGetMapping, {Num(4)});
  EXPECT_EQ(text, "g,Test,platform:Windows,a:b3,leftx:a1~,");
  // The written form, trailing comma included, must be accepted as input and give the same text
  // again.
  Call(F_GamepadTestMapping, {Num(4), Str(text.c_str())});
  EXPECT_EQ(Text(F_GamepadGetMapping, {Num(4)}), text);
  // Text that does not parse takes the pad's mapping away instead of leaving the old one in force.
  Call(F_GamepadTestMapping, {Num(4), Str("unparsable")});
  EXPECT_EQ(Text(F_GamepadGetMapping, {Num(4)}), "no mapping");
  Call(F_GamepadTestMapping, {Num(4), Str(text.c_str())});
  Call(F_GamepadRemoveMapping, {Num(4)});
  EXPECT_EQ(Text(F_GamepadGetMapping, {Num(4)}), "no mapping");

  // A pad's GUID finds the newest database record; without one it logs.
  const uint8_t guid[16] = {0x03, 0, 0, 0, 0x34, 0x12, 0, 0, 0x78, 0x56};
  Gamepad_Get(5)->SetGUID(guid);
  EXPECT_TRUE(log.Has("No gamepad mapping found for GUID 03000000341200007856000000000000"));
  Call(F_GamepadAddHardwareMappingFromString, {Str("03000000341200007856000000000000,Found,a:b2")});
  // The lookup happens inside SetGUID, so the GUID is set once more now that a record for it
  // exists.
  Gamepad_Get(5)->SetGUID(guid);
  EXPECT_EQ(Text(F_GamepadGetGuid, {Num(5)}), "03000000341200007856000000000000");
  EXPECT_EQ(Text(F_GamepadGetMapping, {Num(5)}), "03000000341200007856000000000000,Found,platform:Windows,a:b2,");
}

// Registers into an empty table in a child process; exits 0 when the table's
// order and counts are right and the database holds the file's record under
// the environment's.
[[noreturn]] void RegisterIntoAnEmptyTable() {
  iotest::SandboxTree tree;
  // The file and the environment variable must both be in place before Gamepad_RegisterBuiltins,
  // which reads them as part of registering.
  std::ofstream(tree.root + "/game/gamecontrollerdb.txt") << "g1,From File,a:b0\n";
  setenv("SDL_GAMECONTROLLERCONFIG", "g2,From Environment,a:b1", 1);
  // The table is emptied so that index 0 is the first gamepad function and the whole table can be
  // compared.
  Function_FreeTable();
  Gamepad_RegisterBuiltins();
  // Each entry is a name and its argument count, in the order of registration.
  const std::vector<std::string> expected = {
      "gamepad_is_supported 0", "gamepad_get_device_count 0", "gamepad_is_connected 1",
      "gamepad_get_description 1", "gamepad_get_button_threshold 1", "gamepad_set_button_threshold 2",
      "gamepad_get_axis_deadzone 1", "gamepad_set_axis_deadzone 2", "gamepad_button_count 1",
      "gamepad_button_check 2", "gamepad_button_check_pressed 2", "gamepad_button_check_released 2",
      "gamepad_button_value 2", "gamepad_axis_count 1", "gamepad_axis_value 2", "gamepad_hat_value 2",
      "gamepad_hat_count 1", "gamepad_remove_mapping 1", "gamepad_test_mapping 2", "gamepad_get_mapping 1",
      "gamepad_get_guid 1", "gamepad_set_vibration 3", "gamepad_enumerate 0",
      "gamepad_add_hardware_mapping_from_string 1", "gamepad_add_hardware_mapping_from_file 1",
      "gamepad_get_hardware_mappings 0", "gamepad_set_color 2", "gamepad_set_colour 2", "gamepad_set_option 3",
      "gamepad_get_option 2"};
  std::vector<std::string> got;
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    got.push_back(std::string(g_BuiltinFunctions[i].name) + " " + std::to_string(g_BuiltinFunctions[i].argumentCount));
  }
  // The environment is read after the file and new records go to the front, so its record is the
  // head and would win a lookup against the file's.
  const GamepadMapping* head = Gamepad_MappingDatabase();
  const bool ok = got == expected && head != nullptr && head->name == "From Environment" && head->next != nullptr &&
                  head->next->name == "From File" && head->next->next == nullptr;
  // The exit code is all the parent test looks at. _Exit ends the child at once, without
  // destructors or exit handlers that could change the outcome.
  std::_Exit(ok ? 0 : 1);
}

TEST(GamepadRegistration, TableOrderThenFileThenEnvironment) {
  // This style runs the test program anew for the child instead of continuing from a plain fork.
  // The emptied table and the changed environment stay in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterIntoAnEmptyTable(), ::testing::ExitedWithCode(0), "");
}

// Slot 3 is valid, so here the failed option is logged, and the answer is still a false bool.
TEST_F(GamepadTest, OptionsAndColourChangeNothing) {
  RValue set = Call(F_GamepadSetOption, {Num(3), Str("led"), Num(1)});
  EXPECT_EQ(set.kind, uint32_t(kValueBool));
  EXPECT_EQ(set.real, 0.0);
  EXPECT_TRUE(log.Has("Failed to set option 'led' for gamepad 3."));
  EXPECT_EQ(Real(F_GamepadSetColour, {Num(3), Num(255)}), 0.0);
}

}  // namespace
