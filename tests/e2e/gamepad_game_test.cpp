// A packed game run headless by the real program with a pad script: a
// fixed-layout pad and a raw hat pad are attached, driven and one is pulled
// out again. The game prints the system events it receives, the values it
// reads through the engine's gamepad constants, and its joystick events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "platform/gamepad/pad_device.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventStep = 3, kEventMouse = 6, kEventOther = 7;
constexpr int32_t kOtherAsyncSystem = 75;
// Joystick 2 (the hat pad, SDL's second device): left, buttons 1, 2 and 3.
constexpr int32_t kJoystickEvents[] = {31, 36, 37, 38};

// The pad script: updates are the game's frames.
constexpr const char kPadScript[] =
    "# a fixed-layout pad (SDL device 0) and a raw hat pad (device 1)\n"
    "1 attach fixedpad fixed\n"
    "1 attach hatpad raw 2 12 1 Hat Pad\n"
    "3 axis fixedpad 1 -32768\n"
    "3 button fixedpad 0 1\n"
    "3 hat hatpad 0 2\n"
    "3 button hatpad 0 1\n"
    "3 button hatpad 2 1\n"
    "3 axis hatpad 0 -32768\n"
    "20 detach fixedpad\n";

// Pushes f(slot, code) with f a two-argument built-in, then its text form.
std::string CallText(const char* f, int slot, int code) {
  return "    push.i " + std::to_string(code) + "\n    conv.i.v\n    push.i " + std::to_string(slot) +
         "\n    conv.i.v\n    call " + f + " 2\n    call string 1\n";
}
std::string Text(const char* text) { return std::string("    push.s \"") + text + "\"\n    conv.s.v\n"; }
constexpr const char kAdd[] = "    add.v.v\n";

std::string Source() {
  std::string s = ".code vdk_Object_obj_pads_Create_0\n    push.i 0\n    conv.i.v\n    pop.v.v global.vdk_frame\n"
                  "    exit\n";
  // Step: count frames; print the values at frame 15; end at frame 30.
  s += ".code vdk_Object_obj_pads_Step_0\n"
       "    push.v global.vdk_frame\n    push.i 1\n    conv.i.v\n    add.v.v\n    pop.v.v global.vdk_frame\n"
       "    push.v global.vdk_frame\n    push.i 15\n    conv.i.v\n    set.v.v eq\n    bf not_yet\n";
  s += Text("values ");
  const struct {
    const char* f;
    int slot, code;
  } reads[] = {{"gamepad_axis_value", 0, 32786}, {"gamepad_button_check", 0, 32769}, {"gamepad_hat_value", 4, 0},
               {"gamepad_button_check", 4, 32769}, {"gamepad_axis_value", 4, 32785}};
  for (const auto& r : reads) s += CallText(r.f, r.slot, r.code) + kAdd + Text(" ") + kAdd;
  s += "    push.i 0\n    conv.i.v\n    call gamepad_get_description 1\n" + std::string(kAdd);
  s += Text(" / ") + kAdd;
  s += "    push.i 4\n    conv.i.v\n    call gamepad_get_description 1\n" + std::string(kAdd);
  s += "    call show_debug_message 1\n    popz.v\n"
       "not_yet:\n"
       "    push.v global.vdk_frame\n    push.i 30\n    conv.i.v\n    set.v.v ge\n    bf keep_going\n"
       "    push.i 0\n    conv.i.v\n    call game_end 1\n    popz.v\n"
       "keep_going:\n    exit\n";
  // The system event: its type and slot.
  s += ".code vdk_Object_obj_pads_Other_75\n" + Text("pad event ") + Text("event_type") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n" + kAdd + Text(" ") + kAdd + Text("pad_index") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    call string 1\n" + kAdd +
       "    call show_debug_message 1\n    popz.v\n    exit\n";
  for (int32_t subtype : kJoystickEvents) {
    const std::string n = std::to_string(subtype);
    s += ".code vdk_Object_obj_pads_Mouse_" + n + "\n" + Text(("joystick " + n).c_str()) +
         "    call show_debug_message 1\n    popz.v\n    exit\n";
  }
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_pads";
  packer::ObjectDesc& pads = game.objects.emplace_back();
  pads.name = "obj_pads";
  pads.visible = false;
  pads.events = {{kEventCreate, 0, 0}, {kEventStep, 0, 1}, {kEventOther, kOtherAsyncSystem, 2}};
  int32_t code = 3;
  for (int32_t subtype : kJoystickEvents) pads.events.push_back({kEventMouse, subtype, code++});
  game.room.name = "rm_pads";
  game.room.caption = "rm_pads";
  game.room.speed = 60;
  return OneInstanceGame_Pack(Source(), game, error);
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(GamepadGameRun, ScriptedPadsReachTheGame) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  char pattern[] = "/tmp/vdk_pads_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string script = std::string(pattern) + "/pads.txt";
  std::ofstream(script) << kPadScript;
  // The child inherits the script through the environment.
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{kPadScriptEnv, script}});
  std::filesystem::remove_all(pattern);
  std::string printed;
  for (const std::string& line : run.stdoutLines) printed += line + "\n";
  ASSERT_EQ(run.exitCode, 0) << run.stderrText << printed;

  const std::vector<std::string> events = PackedGame_LinesWith(run, {"pad event gamepad"});
  EXPECT_EQ(events, (std::vector<std::string>{"pad event gamepad discovered 0", "pad event gamepad discovered 4",
                                              "pad event gamepad lost 0"}));
  const std::vector<std::string> values = PackedGame_LinesWith(run, {"values "});
  // Slot 0: the stick up reads -1 through the left-vertical constant, face
  // button 1 is down. Slot 4 (raw): hat right, raw button 0, axis 0 at -1.
  EXPECT_EQ(values, (std::vector<std::string>{"values -1 1 2 1 -1 XInput STANDARD GAMEPAD / Hat Pad"}));
  const std::vector<std::string> joystick = PackedGame_LinesWith(run, {"joystick "});
  EXPECT_TRUE(Has(joystick, "joystick 31"));
  EXPECT_TRUE(Has(joystick, "joystick 36"));
  EXPECT_TRUE(Has(joystick, "joystick 38"));
  EXPECT_FALSE(Has(joystick, "joystick 37"));
  // Held, they are raised every frame.
  EXPECT_GT(std::count(joystick.begin(), joystick.end(), "joystick 36"), 5);
}

}  // namespace
