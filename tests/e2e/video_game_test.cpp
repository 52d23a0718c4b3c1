// A packed game run headless by the real program plays a clip made at test
// time: each frame it draws the video through video_draw, reads the centre
// pixel of the frame surface and prints its colour with the player's
// position, and it prints the video events it receives. Each colour must be
// the picture the position names, in the clip's order, and the video must end
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/video_fixture.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventStep = 3, kEventOther = 7;
constexpr int32_t kOtherAsyncVideo = 70;
// The frame that opens the clip: after the loading of the game's first frames.
constexpr int kOpenFrame = 30;

std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }

std::string Source(const std::string& clip) {
  std::string s = ".code vdk_Object_obj_video_Create_0\n" + Int(0) + "    pop.v.v global.vdk_frame\n    exit\n";
  // Step: open the clip once the game's first frames are behind it; draw;
  // with a frame surface, print its centre colour and the player's position;
  // stop after 400 frames.
  s += ".code vdk_Object_obj_video_Step_0\n"
       "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n"
       "    push.v global.vdk_frame\n" + Int(kOpenFrame) + "    set.v.v eq\n    bf opened\n" + Text(clip) +
       "    call video_open 1\n    popz.v\n"
       "opened:\n"
       "    call video_draw 0\n    pop.v.v global.vdk_r\n" +
       Int(1) + "    push.v global.vdk_r\n    call array_get 2\n" + Int(0) + "    set.v.v ge\n    bf no_frame\n" +
       Text("colour ") + Int(24) + Int(32) + Int(1) + "    push.v global.vdk_r\n    call array_get 2\n" +
       "    call surface_getpixel 3\n    call string 1\n    add.v.v\n" + Text(" at ") +
       "    add.v.v\n    call video_get_position 0\n    call string 1\n    add.v.v\n"
       "    call show_debug_message 1\n    popz.v\n"
       "no_frame:\n"
       "    push.v global.vdk_frame\n" + Int(400) + "    set.v.v ge\n    bf keep_going\n" + Int(0) +
       "    call game_end 1\n    popz.v\n"
       "keep_going:\n    exit\n";
  // The video events: print the type; after the end, stop.
  s += ".code vdk_Object_obj_video_Other_70\n" + Text("event ") + Text("type") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    add.v.v\n    call show_debug_message 1\n"
       "    popz.v\n" + Text("video_end") + Text("type") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    set.v.v eq\n    bf not_end\n" + Int(0) +
       "    call game_end 1\n    popz.v\n"
       "not_end:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(const std::string& clip, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_video";
  packer::ObjectDesc& player = game.objects.emplace_back();
  player.name = "obj_video";
  player.visible = false;
  player.events = {{kEventCreate, 0, 0}, {kEventStep, 0, 1}, {kEventOther, kOtherAsyncVideo, 2}};
  game.room.name = "rm_video";
  game.room.caption = "rm_video";
  game.room.speed = 60;
  return OneInstanceGame_Pack(Source(clip), game, error);
}

// The frame index a printed colour (r + g * 256 + b * 65536) stands for; -1
// when it is near none.
int IndexOfColour(long colour) {
  const int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  for (int k = 0; k < 10; ++k) {
    const videotest::Rgb c = videotest::FrameColour(k);
    if (std::abs(r - c.r) <= 9 && std::abs(g - c.g) <= 9 && std::abs(b - c.b) <= 9) return k;
  }
  return -1;
}

TEST(VideoGameRun, EachPictureOnTheSurfaceIsTheOneThePositionNamesAndTheVideoEndsOnce) {
  videotest::Clips clips;
  const std::string clip = clips.Make("cut.mp4", "libx264", "aac");
  ASSERT_FALSE(clip.empty());
  std::string error;
  const std::vector<uint8_t> image = BuildGame(clip, &error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  std::string printed;
  for (const std::string& line : run.stdoutLines) printed += line + "\n";
  ASSERT_EQ(run.exitCode, 0) << run.stderrText << printed;

  EXPECT_EQ(PackedGame_LinesWith(run, {"event "}), (std::vector<std::string>{"event video_start", "event video_end"}))
      << printed;
  // The clock is real time, so a frame of the game that a loaded machine holds
  // up skips pictures. Whatever the pace, the picture on the surface is the one
  // the player's position says is showing (the position is the end of that
  // picture, a picture lasting 100 ms), and the pictures come in order.
  std::vector<int> shown;
  for (const std::string& line : PackedGame_LinesWith(run, {"colour "})) {
    const size_t at = line.find(" at ");
    ASSERT_NE(at, std::string::npos) << line;
    const int index = IndexOfColour(std::stol(line.substr(7, at - 7)));
    ASSERT_GE(index, 0) << line;
    EXPECT_EQ(index, std::stoi(line.substr(at + 4)) / 100 - 1) << line;
    if (shown.empty() || shown.back() != index) shown.push_back(index);
  }
  ASSERT_FALSE(shown.empty()) << printed;
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << printed;
}

}  // namespace
