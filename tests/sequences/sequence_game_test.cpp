// A packed game run headless by the real program: its room lists a sequence
// whose instance track makes and drives an actor along a position curve, with
// a moment at frame 10 and a broadcast message at frame 20. The actor prints
// its position every step; a listener prints the message; the moment's
// script prints a line. Positions follow the linear curve worked out below,
// and the moment and message lines come in the frames the crossing gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sequence_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int kLastFrame = 45;

// Object 0 (actor): made by the sequence; counts its steps and prints
// "pos <step> <x> <y>", ending the game at step 45. Object 1 (listener): prints
// each broadcast message. Script seq_moment: the moment's function.
constexpr const char kSource[] = R"(
.code vdk_Object_obj_actor_Create_0
    push.i 0
    conv.i.v
    pop.v.v global.vdk_frame
    exit
.code vdk_Object_obj_actor_Step_0
    push.v global.vdk_frame
    push.i 1
    conv.i.v
    add.v.v
    pop.v.v global.vdk_frame
    push.s "pos "
    conv.s.v
    push.v global.vdk_frame
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v self.x
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v self.y
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.v global.vdk_frame
    push.i 45
    conv.i.v
    set.v.v ge
    bf keep_going
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_listener_Other_76
    push.s "message "
    conv.s.v
    push.s "message"
    conv.s.v
    push.v builtin.async_load
    call ds_map_find_value 2
    add.v.v
    call show_debug_message 1
    popz.v
    exit
.script seq_moment
    push.s "moment"
    conv.s.v
    call show_debug_message 1
    popz.v
    exit
)";

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_sequence";

  packer::ObjectDesc actor;
  actor.name = "obj_actor";
  actor.visible = false;
  actor.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  packer::ObjectDesc listener;
  listener.name = "obj_listener";
  listener.visible = false;
  listener.events = {{7, 76, 2, false}};

  // One frame per step (60 per second at room speed 60); position from
  // (10, 20) at frame 0 to (74, 52) at frame 32, linear (a power-of-two span
  // keeps every sampled value exact).
  packer::SequenceDesc seq;
  seq.name = "seq_walk";
  seq.length = 60;
  seq.playbackSpeed = 60;
  packer::TrackDesc track;
  track.model = "InstanceTrack";
  packer::KeyframeDesc key;
  key.frame = 0;
  key.length = 60;
  packer::KeyDesc object;
  object.i0 = 0;  // obj_actor
  key.keys = {object};
  track.keyframes = {key};
  packer::TrackDesc position;
  position.model = "RealTrack";
  position.name = "position";
  position.subType = 14;
  position.interpolation = 1;
  for (auto [frame, x, y] : {std::tuple{0.0f, 10.0f, 20.0f}, std::tuple{32.0f, 74.0f, 52.0f}}) {
    packer::KeyframeDesc k;
    k.frame = frame;
    k.length = 1;
    packer::KeyDesc cx, cy;
    cx.channel = 0;
    cx.value = x;
    cy.channel = 1;
    cy.value = y;
    k.keys = {cx, cy};
    position.keyframes.push_back(k);
  }
  track.subTracks = {position};
  seq.tracks = {track};
  seq.moments = {{10, 0, 0, 0, {{0, 1, "seq_moment"}}}};
  seq.messages = {{20, 0, 0, 0, {{0, {"ping"}}}}};

  game.room.name = "rm_stage";
  game.room.caption = "rm_stage";
  game.room.speed = 60;
  game.instances[0].object = 1;
  game.room.sequences = {0};
  game.objects = {actor, listener};
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSequences(file, {seq});
  };
  return OneInstanceGame_Pack(kSource, game, error);
}

std::string Number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Step n sees the head at frame n: x = 10 + 2n, y = 20 + n up to frame 32,
// then (74, 52). A key fires in the update whose step leaves its frame (the
// crossed range holds the start of the move, not its end): the moment (frame
// 10) and the message (frame 20) come after the steps of their own frames,
// before the next ones.
std::vector<std::string> Expected() {
  std::vector<std::string> lines;
  for (int n = 1; n <= kLastFrame; ++n) {
    if (n == 11) lines.push_back("moment");
    if (n == 21) lines.push_back("message ping");
    const float h = static_cast<float>(std::min(n, 32));
    lines.push_back("pos " + std::to_string(n) + " " + Number(10 + 2 * h) + " " + Number(20 + h));
  }
  return lines;
}

TEST(SequenceGameRun, TheDrivenInstanceFollowsTheCurveAndEventsComeInTheirFrames) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(run, {"pos ", "moment", "message "}), Expected());
}

}  // namespace
