// Packed games run headless by the real program with touch and mouse input
// from the window's event script: the gesture events a touch script makes
// (with values that follow from the script), a virtual key on space, and two
// recorded runs played back to the same printed lines: one through the input
// recorder (with its random draws), one through the -record / -playback file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "platform/window/window.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 90;
constexpr int32_t kEventCreate = 0, kEventStep = 3, kEventOther = 7, kEventGesture = 13;
constexpr int32_t kOtherAsyncSystem = 75;
constexpr int32_t kGlobalGesture = 64;
constexpr int32_t kVkSpace = 32;

// ---- assembly pieces ----
std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
constexpr const char kAdd[] = "    add.v.v\n";
constexpr const char kPrint[] = "    call show_debug_message 1\n    popz.v\n";
// event_data[? key] as text.
std::string DataText(const char* key) {
  return Text(key) + "    push.v builtin.event_data\n    call ds_map_find_value 2\n    call string 1\n";
}
// Appends " " and a value already pushed as text.
std::string Then(const std::string& pushText) { return Text(" ") + kAdd + pushText + kAdd; }
std::string Call1(const char* f, int a) { return Int(a) + "    call " + f + " 1\n"; }
std::string Call2(const char* f, int a, int b) { return Int(b) + Int(a) + "    call " + f + " 2\n"; }
std::string AsText(const std::string& push) { return push + "    call string 1\n"; }

// Frame counter and the end of the game at frame `last` (0: never).
std::string CountFrames(int last) {
  std::string s = "    push.v global.vdk_frame\n" + Int(1) + kAdd + "    pop.v.v global.vdk_frame\n";
  if (last > 0) {
    s += "    push.v global.vdk_frame\n" + Int(last) + "    set.v.v ge\n    bf vdk_running\n" + Int(0) +
         "    call game_end 1\n    popz.v\nvdk_running:\n";
  }
  return s;
}

struct Game {
  std::string source;
  std::vector<packer::ObjectEventDesc> events;
};

// ---- the touch game ----
struct GestureLine {
  int32_t kind;
  const char* name;
  std::vector<const char*> keys;
};
const GestureLine kGestureLines[] = {
    {0, "tap", {"rawposX", "rawposY"}},
    {2, "dragstart", {"rawposX", "rawposY"}},
    {3, "dragging", {"rawposX", "rawposY", "rawdiffX"}},
    {4, "dragend", {"isflick"}},
    {5, "flick", {}},
    {8, "pinchout", {"rawmidpointX", "rawmidpointY"}},
    {11, "rotating", {"relativeangle"}},
};

Game TouchGame() {
  Game g;
  // Create: timing settings that a loaded machine's long frames cannot cross
  // (a still finger never becomes a drag; a turn is looked for over 50 ms,
  // which always takes in the last step of 10 degrees); a virtual key on
  // space over the window's top-left corner.
  g.source = ".code vdk_touch_Create\n" + Int(0) + "    pop.v.v global.vdk_frame\n" + Int(10) +
             "    call gesture_drag_time 1\n    popz.v\n" + "    push.d 0.05\n    conv.d.v\n" +
             "    call gesture_rotate_time 1\n    popz.v\n" +
             Int(kVkSpace) + Int(50) + Int(50) + Int(0) + Int(0) + "    call virtual_key_add 5\n    popz.v\n    exit\n";
  g.events.push_back({kEventCreate, 0, 0});
  g.source += ".code vdk_touch_Step\n" + CountFrames(100) + Call1("keyboard_check_pressed", kVkSpace) +
              "    conv.v.b\n    bf vdk_no_space\n" + Text("space pressed") +
              Then(AsText(Call2("device_mouse_check_button_pressed", 0, 1))) + kPrint + "vdk_no_space:\n    exit\n";
  g.events.push_back({kEventStep, 0, 1});
  int32_t code = 2;
  for (const GestureLine& line : kGestureLines) {
    g.source += ".code vdk_touch_Gesture_" + std::to_string(line.kind) + "\n" + Text(line.name);
    for (const char* key : line.keys) g.source += Then(DataText(key));
    g.source += std::string(kPrint) + "    exit\n";
    g.events.push_back({kEventGesture, kGlobalGesture + line.kind, code++});
  }
  return g;
}

// ---- the recording games ----
// Each frame prints its number, a random draw, device 0's raw position and
// button 1, the typed text and whether A is held.
std::string FrameLine() {
  return Text("f") + AsText("    push.v global.vdk_frame\n") + kAdd + Then(AsText(Call1("irandom", 999))) +
         Then(AsText(Call1("device_mouse_raw_x", 0))) + Then(AsText(Call1("device_mouse_raw_y", 0))) +
         Then(AsText(Call1("mouse_check_button", 1))) + Then("    push.v builtin.keyboard_string\n") +
         Then(AsText(Call1("keyboard_check", 'A'))) + kPrint;
}

enum class Mode { kRecord, kPlayback, kRaw };

Game RecordGame(Mode mode) {
  Game g;
  g.source = ".code vdk_rec_Create\n" + Int(0) + "    pop.v.v global.vdk_frame\n";
  if (mode == Mode::kRecord) g.source += Int(7) + "    call debug_input_record 1\n    popz.v\n";
  if (mode == Mode::kPlayback) g.source += Text("session.rec") + "    call debug_input_playback 1\n    popz.v\n";
  if (mode == Mode::kRaw) g.source += Int(5) + "    call random_set_seed 1\n    popz.v\n";
  g.source += "    exit\n";
  g.events.push_back({kEventCreate, 0, 0});
  g.source += ".code vdk_rec_Step\n" + CountFrames(mode == Mode::kPlayback ? 200 : 40) + FrameLine();
  if (mode == Mode::kRecord) {
    g.source += "    push.v global.vdk_frame\n" + Int(40) + "    set.v.v eq\n    bf vdk_later\n" + Text("session.rec") +
                "    call debug_input_save 1\n    popz.v\nvdk_later:\n";
  }
  g.source += "    exit\n";
  g.events.push_back({kEventStep, 0, 1});
  g.source += ".code vdk_rec_System\n" + Text("system") + Then(Text("event_type") +
              "    push.v builtin.async_load\n    call ds_map_find_value 2\n") + kPrint;
  if (mode == Mode::kPlayback) {
    // Other system events (the audio status) come too: only the end of playback ends the game.
    g.source += Text("event_type") + "    push.v builtin.async_load\n    call ds_map_find_value 2\n" +
                Text("debug_input_playback_stopped") + "    set.v.v eq\n    bf vdk_not_stopped\n" + Int(0) +
                "    call game_end 1\n    popz.v\nvdk_not_stopped:\n";
  }
  g.source += "    exit\n";
  g.events.push_back({kEventOther, kOtherAsyncSystem, 2});
  return g;
}

std::vector<uint8_t> Pack(const Game& touch, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_touch";
  packer::ObjectDesc& object = game.objects.emplace_back();
  object.name = "obj_touch";
  object.visible = false;
  object.events = touch.events;
  game.room.name = "rm_touch";
  game.room.caption = "rm_touch";
  game.room.width = 640;
  game.room.height = 480;
  game.room.speed = 60;
  return OneInstanceGame_Pack(touch.source, game, error);
}

// A scratch folder for the save area and the event script, removed at the end.
class GestureGameRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdk_touch_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  PackedGameRun Run(const Game& game, const std::string& script, const std::string& args = "") {
    std::string error;
    const std::vector<uint8_t> image = Pack(game, &error);
    EXPECT_FALSE(image.empty()) << error;
    // The runs' save area lies in the scratch folder.
    std::vector<PackedGameEnv> env{{"XDG_DATA_HOME", dir}};
    if (!script.empty()) {
      std::ofstream(dir + "/events.txt") << script;
      env.push_back({kWindowEventScriptEnv, dir + "/events.txt"});
    }
    PackedGameRun run = PackedGame_Run(image, args, kRunTimeoutSeconds, env);
    std::string printed;
    for (const std::string& line : run.stdoutLines) printed += line + "\n";
    EXPECT_EQ(run.exitCode, 0) << run.stderrText << printed;
    return run;
  }
  std::string dir;
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool EndsWith(const std::vector<std::string>& lines, const std::string& tail) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
}

// The point of the rotating finger, 100 pixels from the pivot at `degrees`.
std::string Orbit(int degrees) {
  const double r = degrees * M_PI / 180.0;
  return std::to_string(400 + int(std::lround(100 * std::sin(r)))) + "," +
         std::to_string(300 + int(std::lround(100 * std::cos(r))));
}

TEST_F(GestureGameRun, TouchScriptMakesGesturesAndPressesTheVirtualKey) {
  std::string script =
      "# a tap on the virtual key\n"
      "5 pointerdown 1 20,20\n7 pointerup 1 20,20\n"
      "# a drag ending in a fast throw\n"
      "20 pointerdown 1 300,200\n22 pointerupdate 1 340,200\n24 pointerupdate 1 600,200\n25 pointerup 1 600,200\n"
      "# two fingers moving apart about (250, 300)\n"
      "40 pointerdown 1 200,300\n40 pointerdown 2 300,300\n";
  for (int step = 1; step <= 4; ++step) {
    const std::string p = std::to_string(40 + 2 * step);
    script += p + " pointerupdate 1 " + std::to_string(200 - 20 * step) + ",300\n";
    script += p + " pointerupdate 2 " + std::to_string(300 + 20 * step) + ",300\n";
  }
  script += "50 pointerup 1 120,300\n50 pointerup 2 380,300\n"
            "# one finger held at (400, 300), the other turning about it by 10 degrees a step\n"
            "60 pointerdown 1 400,300\n60 pointerdown 2 " + Orbit(0) + "\n";
  for (int step = 1; step <= 6; ++step) script += std::to_string(60 + 2 * step) + " pointerupdate 2 " + Orbit(10 * step) + "\n";
  script += "74 pointerup 2 " + Orbit(60) + "\n74 pointerup 1 400,300\n";

  const PackedGameRun run = Run(TouchGame(), script);
  const std::vector<std::string> lines =
      PackedGame_LinesWith(run, {"tap", "drag", "flick", "pinch", "rotat", "space"});
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  // The tap on the key presses space in the frame the finger lands.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "space pressed 1"), 1) << all;
  EXPECT_TRUE(Has(lines, "tap 20 20")) << all;
  EXPECT_TRUE(Has(lines, "dragstart 300 200")) << all;
  EXPECT_TRUE(Has(lines, "dragging 600 200 260")) << all;
  EXPECT_TRUE(Has(lines, "dragend 1")) << all;
  EXPECT_TRUE(Has(lines, "flick")) << all;
  EXPECT_TRUE(Has(lines, "pinchout 250 300")) << all;
  // Each step turns the pair by 10 degrees (the sign is the engine's sense of
  // turning); a frame without a step turns it by nothing.
  int turning = 0;
  for (const std::string& l : lines) {
    if (l.rfind("rotating ", 0) != 0) continue;
    const double angle = std::fabs(std::stod(l.substr(9)));
    if (std::fabs(angle - 10.0) < 0.6) {
      ++turning;
    } else {
      EXPECT_LT(angle, 0.6) << l;
    }
  }
  EXPECT_GE(turning, 1) << all;
}

// Mouse and keyboard input of a short session.
constexpr const char kSessionScript[] =
    "3 mousemove 0 30,40\n5 lbuttondown 1 30,40\n7 mousemove 1 50,60\n9 lbuttonup 0 50,60\n"
    "11 keydown 65 1\n11 char 104 1\n12 char 105 1\n14 keyup 65 1\n16 char 8 1\n18 mousemove 0 70,80\n";

std::vector<std::string> FrameLines(const PackedGameRun& run) { return PackedGame_LinesWith(run, {"f"}); }

TEST_F(GestureGameRun, RecorderPlaybackPrintsTheRecordedFrames) {
  const PackedGameRun recorded = Run(RecordGame(Mode::kRecord), kSessionScript);
  const PackedGameRun played = Run(RecordGame(Mode::kPlayback), "");
  const std::vector<std::string> want = FrameLines(recorded);
  ASSERT_EQ(want.size(), 40u);
  std::vector<std::string> got = FrameLines(played);
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
  // The session's input reached the recorded frames.
  EXPECT_TRUE(EndsWith(want, " 50 60 0 hi 1"));
  EXPECT_TRUE(want.back().ends_with(" 70 80 0 h 0")) << want.back();
  const std::vector<std::string> system = PackedGame_LinesWith(played, {"system"});
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back(), "system debug_input_playback_stopped");
}

TEST_F(GestureGameRun, RawFileRecordThenPlaybackPrintsTheSameFrames) {
  const std::string file = dir + "/input.raw";
  const PackedGameRun recorded = Run(RecordGame(Mode::kRaw), kSessionScript, "-record " + file);
  EXPECT_EQ(std::filesystem::file_size(file) % 5138, 0u);
  const PackedGameRun played = Run(RecordGame(Mode::kRaw), "", "-playback " + file);
  const std::vector<std::string> want = FrameLines(recorded);
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(FrameLines(played), want);
  EXPECT_TRUE(EndsWith(want, " 50 60 0 hi 1"));
  EXPECT_TRUE(want.back().ends_with(" 70 80 0 h 0")) << want.back();
}

}  // namespace
