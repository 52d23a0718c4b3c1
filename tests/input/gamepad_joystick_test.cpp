// Joystick events over a source the test drives: direction bounds, held
// buttons raising every frame, probing only on the first dispatch and on
// device changes, and no device access at all when no object listens.
#include <gtest/gtest.h>

#include <vector>

#include "input/gamepad.h"
#include "input/gamepad_joystick.h"

namespace {

struct FakeJoysticks {
  bool present[2] = {true, true};
  JoystickReading reading[2];
  int probes = 0, reads = 0;
  int32_t listenedSubtype = -1;  // the one subtype with a holder; -1: every one
  std::vector<int32_t> fired;
};
FakeJoysticks* g_fake = nullptr;

class GamepadJoystickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    JoystickSource s;
    s.probe = [](int32_t id) {
      ++g_fake->probes;
      return g_fake->present[id];
    };
    s.read = [](int32_t id, JoystickReading* out) {
      ++g_fake->reads;
      *out = g_fake->reading[id];
      return true;
    };
    s.holders = [](int32_t subtype) {
      return g_fake->listenedSubtype < 0 || g_fake->listenedSubtype == subtype ? 1 : 0;
    };
    s.fire = [](int32_t subtype) { g_fake->fired.push_back(subtype); };
    Joystick_SetSource(s);
    Joystick_Reset();
    Gamepad_Configure({});
  }
  void TearDown() override {
    Joystick_SetSource({});
    Joystick_Reset();
    g_fake = nullptr;
  }
  std::vector<int32_t> Frame() {
    fake.fired.clear();
    Joystick_DispatchEvents();
    return fake.fired;
  }
  FakeJoysticks fake;
};

TEST_F(GamepadJoystickTest, DirectionsBeyondTheBoundsRaiseTheirSubtypes) {
  struct Row {
    int32_t x, y;
    std::vector<int32_t> expected;
  } rows[] = {
      {19999, 32768, {16}},  {20000, 32768, {}},    {44000, 32768, {}}, {44001, 32768, {17}},
      {32768, 19999, {18}},  {32768, 44001, {19}},  {0, 65535, {16, 19}},
  };
  fake.present[1] = false;
  for (const Row& row : rows) {
    fake.reading[0] = {row.x, row.y, 0};
    EXPECT_EQ(Frame(), row.expected) << row.x << "," << row.y;
  }
}

TEST_F(GamepadJoystickTest, HeldButtonsOfTheSecondJoystickRaiseEveryFrame) {
  fake.reading[1] = {32768, 32768, 0x1u | 0x4u};  // buttons 1 and 3
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(Frame(), (std::vector<int32_t>{36, 38})) << frame;
  fake.reading[0] = {10, 32768, 0x80u};  // joystick 1: left and button 8, before joystick 2
  EXPECT_EQ(Frame(), (std::vector<int32_t>{16, 28, 36, 38}));
  EXPECT_EQ(fake.probes, 2);  // probed once, on the first dispatch
}

TEST_F(GamepadJoystickTest, PresenceChangesOnlyWithADeviceChange) {
  fake.present[0] = false;
  fake.reading[0] = {0, 32768, 0};
  EXPECT_EQ(Frame(), std::vector<int32_t>{});
  fake.present[0] = true;
  EXPECT_EQ(Frame(), std::vector<int32_t>{});  // plugged in after the first dispatch: unseen
  Joystick_Probe();
  EXPECT_EQ(Frame(), (std::vector<int32_t>{16}));
}

TEST_F(GamepadJoystickTest, NoListenerMeansNoDeviceAccess) {
  fake.listenedSubtype = 60;  // a wheel event: not a joystick one
  fake.reading[0] = {0, 0, 0xFF};
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(Frame(), std::vector<int32_t>{});
  Joystick_Probe();
  EXPECT_EQ(fake.probes, 0);
  EXPECT_EQ(fake.reads, 0);

  // One listener anywhere in the set is enough; -nodirectinput silences all.
  Joystick_Reset();
  fake.listenedSubtype = 43;
  EXPECT_EQ(Frame().size(), 10u);  // left, up and eight buttons of joystick 1
  Gamepad_Configure({true, true});
  EXPECT_EQ(Frame(), std::vector<int32_t>{});
}

}  // namespace
