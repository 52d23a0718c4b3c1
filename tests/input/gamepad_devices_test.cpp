// The backends over real SDL virtual pads (no display): a fixed-layout pad in
// slot 0, raw pads in slots 4 and up (raw, then through a mapping file), slots
// kept across device changes, a ninth raw pad that waits, and rumble.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/console.h"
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

// SDL's controller order of the fixed-layout virtual pad.
constexpr int32_t kSdlButtonA = 0;
constexpr int32_t kSdlButtonStart = 6;
constexpr int32_t kSdlButtonDpadUp = 11;
constexpr int32_t kSdlAxisLeftY = 1;
constexpr int32_t kSdlAxisLeftTrigger = 4;

class GamepadDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pReleaseConsole;
    g_pReleaseConsole = &log;
    iotest::InstallMapHooks();
    iotest::InstallRecordingDispatcher();
    Gamepad_ClearMappingDatabase();
    Gamepad_Configure({});
    DInput_CreatePads();
    XInput_Init();
    ASSERT_TRUE(XInput_IsLoaded()) << "SDL's joystick subsystem did not start";
  }
  void TearDown() override {
    Gamepad_Shutdown();
    iotest::DrainRequests();
    Async_SetMapHooks({});
    Gamepad_ClearMappingDatabase();
    g_pReleaseConsole = saved_;
  }
  int32_t AttachRaw(int32_t axes, int32_t buttons, int32_t hats, uint16_t vendor = 0x1234, uint16_t product = 0x5678) {
    PadVirtualDesc d;
    d.name = "Hat Pad";
    d.axes = axes;
    d.buttons = buttons;
    d.hats = hats;
    d.vendor = vendor;
    d.product = product;
    return PadVirtual_Attach(d);
  }
  static RValue Call(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args) {
    RValue result = Num(0.0);
    routine(result, nullptr, nullptr, int32_t(args.size()), args.data());
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  static double Real(void (*routine)(RValue&, CInstance*, CInstance*, int32_t, RValue*), std::vector<RValue> args) {
    return Call(routine, std::move(args)).real;
  }
  static std::vector<std::string> Events() {
    iotest::Fired().clear();
    Async_Pump();
    std::vector<std::string> out;
    for (const iotest::FiredEvent& e : iotest::Fired()) {
      out.push_back(iotest::Value(e, "event_type") + " " + iotest::Value(e, "pad_index"));
    }
    return out;
  }
  CaptureConsole log;

 private:
  tagIConsole* saved_ = nullptr;
};

TEST_F(GamepadDevicesTest, FixedLayoutPadReadsInSlotZero) {
  PadVirtualDesc d;
  d.fixedLayout = true;
  const int32_t id = PadVirtual_Attach(d);
  ASSERT_GE(id, 0);
  Gamepad_Poll();  // the list changed: the probe connects it
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 0"}));
  CGamepad* pad = Gamepad_Get(0);
  EXPECT_EQ(pad->GetDescription(), "XInput STANDARD GAMEPAD");
  EXPECT_EQ(pad->GetButtonCount(), kGamepadFixedButtons);
  EXPECT_FLOAT_EQ(pad->GetAxisValue(0), 1.0f / 65535.0f);  // a stick at rest, unchanged by dead zone 0

  ASSERT_TRUE(PadVirtual_SetAxis(id, kSdlAxisLeftY, -32768));  // the stick fully up
  ASSERT_TRUE(PadVirtual_SetAxis(id, kSdlAxisLeftTrigger, 32767));
  ASSERT_TRUE(PadVirtual_SetButton(id, kSdlButtonA, true));
  ASSERT_TRUE(PadVirtual_SetButton(id, kSdlButtonStart, true));
  ASSERT_TRUE(PadVirtual_SetButton(id, kSdlButtonDpadUp, true));
  Gamepad_Poll();
  EXPECT_FLOAT_EQ(Real(F_GamepadAxisValue, {Num(0), Num(32786)}), -1.0);
  EXPECT_FLOAT_EQ(pad->GetAxisValue(1), 1.0f);  // raw: up positive
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(0), Num(32769)}), 1.0);  // face button 1: A
  EXPECT_EQ(Real(F_GamepadButtonCheckPressed, {Num(0), Num(32778)}), 1.0);  // start
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(0), Num(32781)}), 1.0);  // d-pad up
  EXPECT_FLOAT_EQ(Real(F_GamepadButtonValue, {Num(0), Num(32775)}), 1.0);  // left trigger
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(0), Num(32799)}), 0.0);  // no guide on this layout
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(0), Num(32770)}), 0.0);

  Call(F_GamepadSetVibration, {Num(0), Num(0.5), Num(1.0)});
  Gamepad_Poll();
  uint16_t low = 0, high = 0;
  ASSERT_TRUE(PadVirtual_LastRumble(id, &low, &high));
  EXPECT_EQ(low, 32767);
  EXPECT_EQ(high, 65535);

  ASSERT_TRUE(PadVirtual_Detach(id));
  Gamepad_Poll();
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad lost 0"}));
  EXPECT_EQ(pad->GetDescription(), "");
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(0), Num(32769)}), 0.0);
}

TEST_F(GamepadDevicesTest, RawPadReadsRawThenThroughAMappingFile) {
  const int32_t id = AttachRaw(2, 12, 1);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(PadVirtual_SetHat(id, 0, 2 | 4));
  ASSERT_TRUE(PadVirtual_SetAxis(id, 0, -32768));
  ASSERT_TRUE(PadVirtual_SetButton(id, 2, true));
  Gamepad_Poll();
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 4"}));
  CGamepad* pad = Gamepad_Get(4);
  EXPECT_EQ(pad->GetButtonCount(), 12);
  EXPECT_EQ(pad->GetAxisCount(), 2);
  EXPECT_EQ(pad->GetHatCount(), 1);
  EXPECT_EQ(pad->GetHatValue(0), 6);  // down-right
  EXPECT_FLOAT_EQ(pad->GetAxisValue(0), -1.0f);  // v / 32767, held to -1
  EXPECT_TRUE(pad->ButtonDown(2));
  EXPECT_EQ(Real(F_GamepadButtonCheck, {Num(4), Num(32771)}), 1.0);  // face button 3: raw button 2
  EXPECT_STREQ(pad->GetGUIDText(), "03000000341200007856000000000000");
  EXPECT_TRUE(log.Has("No gamepad mapping found for GUID 03000000341200007856000000000000"));
  EXPECT_EQ(pad->GetDescription(), "Hat Pad");

  // A file maps the model; a second pad of it is read in the standard layout.
  iotest::SandboxTree tree;
  std::ofstream(tree.root + "/save/pads.txt")
      << "# test pads\r\n03000000341200007856000000000000,Mapped Pad,a:b0,b:b1,dpdown:h0.4,dpright:h0.2,"
         "leftx:a0,lefty:a1~,platform:Windows\r\n";
  EXPECT_EQ(Real(F_GamepadAddHardwareMappingFromFile, {Str("pads.txt")}), 1.0);
  const int32_t second = AttachRaw(2, 12, 1);
  ASSERT_TRUE(PadVirtual_SetHat(second, 0, 2 | 4));
  ASSERT_TRUE(PadVirtual_SetAxis(second, 1, 32767));
  ASSERT_TRUE(PadVirtual_SetButton(second, 2, true));
  Gamepad_Poll();
  CGamepad* mapped = Gamepad_Get(5);
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 5"}));
  EXPECT_EQ(mapped->GetDescription(), "Mapped Pad");
  EXPECT_EQ(mapped->GetButtonCount(), 28 + 10);  // raw buttons 2..11 follow the standard 28
  EXPECT_EQ(mapped->GetAxisCount(), 4);
  EXPECT_EQ(mapped->GetHatCount(), 0);
  EXPECT_EQ(Real(F_GamepadHatValue, {Num(5), Num(0)}), 0.0);
  EXPECT_TRUE(mapped->ButtonDown(13));   // d-pad down from the hat
  EXPECT_TRUE(mapped->ButtonDown(15));   // d-pad right
  EXPECT_FALSE(mapped->ButtonDown(12));
  EXPECT_TRUE(mapped->ButtonDown(28));   // raw button 2, the first extra
  EXPECT_FALSE(mapped->ButtonDown(29));
  EXPECT_FLOAT_EQ(Real(F_GamepadAxisValue, {Num(5), Num(32786)}), -1.0);  // lefty inverted by '~'
}

TEST_F(GamepadDevicesTest, DevicesKeepTheirSlotsAndANinthWaitsForAFreedPad) {
  std::vector<int32_t> ids;
  for (int k = 0; k < 9; ++k) ids.push_back(AttachRaw(1, 2, 0, uint16_t(0x100 + k), 0x0001));
  ASSERT_TRUE(PadVirtual_SetButton(ids[0], 1, true));
  Gamepad_Poll();
  std::vector<std::string> expected;
  for (int slot = 4; slot < 12; ++slot) expected.push_back("gamepad discovered " + std::to_string(slot));
  EXPECT_EQ(Events(), expected);  // the ninth reaches no slot
  EXPECT_TRUE(Gamepad_Get(4)->ButtonDown(1));

  // Another device comes and goes: the plugged ones keep slots and values.
  const int32_t passing = AttachRaw(1, 1, 0, 0x0999, 0x0002);
  Gamepad_Poll();
  PadVirtual_Detach(passing);
  Gamepad_Poll();
  EXPECT_EQ(Events(), std::vector<std::string>{});
  EXPECT_TRUE(Gamepad_Get(4)->ButtonDown(1));
  EXPECT_FALSE(Gamepad_Get(4)->ButtonPressed(1));

  // Unplugging the third frees slot 6; the waiting ninth takes it.
  ASSERT_TRUE(PadVirtual_SetButton(ids[8], 0, true));
  ASSERT_TRUE(PadVirtual_Detach(ids[2]));
  Gamepad_Poll();
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad lost 6", "gamepad discovered 6"}));
  EXPECT_TRUE(Gamepad_Get(6)->ButtonDown(0));
  EXPECT_STREQ(Gamepad_Get(6)->GetGUIDText(), "03000000080100000100000000000000");
}

TEST_F(GamepadDevicesTest, FeatureBitAndNoDirectInputSwitchEachBackendOff) {
  PadVirtualDesc fixed;
  fixed.fixedLayout = true;
  // The data file's feature bit clear: the fixed slots exist and never connect.
  Gamepad_Shutdown();
  Gamepad_Configure({false, false});
  DInput_CreatePads();
  XInput_Init();
  ASSERT_GE(PadVirtual_Attach(fixed), 0);
  ASSERT_GE(AttachRaw(2, 4, 0), 0);
  for (int frame = 0; frame < 3; ++frame) Gamepad_Poll();
  Gamepad_DeviceChange(true);
  Gamepad_Poll();
  EXPECT_FALSE(Gamepad_Get(0)->IsConnected());
  EXPECT_TRUE(Gamepad_Get(4)->IsConnected());

  // "-nodirectinput": four slots; the raw pad is neither read nor reported.
  Gamepad_Shutdown();
  Gamepad_Configure({true, true});
  DInput_CreatePads();
  XInput_Init();
  ASSERT_GE(PadVirtual_Attach(fixed), 0);
  ASSERT_GE(AttachRaw(2, 4, 0), 0);
  Events();
  Gamepad_Poll();
  EXPECT_EQ(Gamepad_Count(), 4);
  EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 0"}));
}

}  // namespace
