// A packed game run headless by the real program saves itself into a buffer
// at step 5, queues a load of that buffer at step 8 and, once back, a load of
// a copy whose version word was damaged. The mover prints its position every
// step: after the first load the saved frame counter and position come back
// (and motion goes on from there); the damaged load changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;

std::string Int(int i) { return "    push.i " + std::to_string(i) + "\n    conv.i.v\n"; }
std::string Text(const std::string& s) { return "    push.s \"" + s + "\"\n    conv.s.v\n"; }
std::string Say(const std::string& label, const std::string& expression) {
  return Text(label + " ") + expression + "    call string 1\n    add.v.v\n    call show_debug_message 1\n    popz.v\n";
}
// buffer_peek(global.ctl, 0, buffer_u8) on the stack.
std::string Control() { return Int(1) + Int(0) + "    push.v global.ctl\n    call buffer_peek 3\n"; }
// buffer_poke(global.ctl, 0, buffer_u8, n).
std::string SetControl(int n) { return Int(n) + Int(1) + Int(0) + "    push.v global.ctl\n    call buffer_poke 4\n    popz.v\n"; }
// Jumps to `label` unless the top two values are equal.
std::string UnlessEqual(const std::string& label) { return "    set.v.v eq\n    bf " + label + "\n"; }

// The save and the load go through a buffer, or through a file in the save
// area; the file run asks for its load twice in one frame.
enum class Medium { kBuffer, kFile };

std::string Source(Medium medium) {
  std::string s = ".code vdk_Object_obj_mover_Create_0\n";
  s += Int(0) + "    pop.v.v global.f\n";
  s += Int(1) + Int(1) + Int(1024) + "    call buffer_create 3\n    pop.v.v global.b\n";
  s += Int(1) + Int(0) + Int(4) + "    call buffer_create 3\n    pop.v.v global.ctl\n";
  s += Int(2) + "    pop.v.v self.hspeed\n    exit\n";

  s += ".code vdk_Object_obj_mover_Step_0\n";
  s += "    push.v global.f\n" + Int(1) + "    add.v.v\n    pop.v.v global.f\n";
  s += Say("pos", "    push.v global.f\n    call string 1\n" + Text(" ") + "    add.v.v\n    push.v self.x\n" +
                      "    call string 1\n    add.v.v\n");
  // Step 5: the save.
  s += "    push.v global.f\n" + Int(5) + UnlessEqual("not_five");
  if (medium == Medium::kBuffer) {
    s += "    push.v global.b\n    call game_save_buffer 1\n    popz.v\n";
  } else {
    s += Text("slot.sav") + "    call game_save 1\n    popz.v\n";
  }
  s += Say("saved", Int(1));
  s += "not_five:\n";
  // Step 8, the first time only: the load.
  s += "    push.v global.f\n" + Int(8) + UnlessEqual("not_eight");
  s += Control() + Int(0) + UnlessEqual("not_eight");
  if (medium == Medium::kBuffer) {
    s += SetControl(1) + Say("load", "    push.v global.b\n    call game_load_buffer 1\n");
  } else {
    for (int twice = 0; twice < 2; ++twice) s += Text("slot.sav") + "    call game_load 1\n    popz.v\n";
    s += SetControl(1) + Say("load", Int(1));
  }
  s += "not_eight:\n";
  // Step 10 after the load: a damaged copy (version 853).
  s += "    push.v global.f\n" + Int(10) + UnlessEqual("not_ten");
  if (medium == Medium::kFile) s += "    b not_ten\n";
  s += Control() + Int(1) + UnlessEqual("not_ten");
  s += SetControl(2) + Int(853) + Int(6) + Int(0) + "    push.v global.b\n    call buffer_poke 4\n    popz.v\n";
  s += Say("bad", "    push.v global.b\n    call game_load_buffer 1\n");
  s += "not_ten:\n";
  s += "    push.v global.f\n" + Int(13) + "    set.v.v ge\n    bf keep_going\n";
  s += Int(0) + "    call game_end 1\n    popz.v\nkeep_going:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(Medium medium, std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_saves";

  packer::ObjectDesc mover;
  mover.name = "obj_mover";
  mover.sprite = -1;
  mover.visible = false;
  mover.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  game.room.name = "rm_saves";
  game.room.caption = "rm_saves";
  game.room.speed = 60;
  game.instances[0].x = 10;
  game.instances[0].y = 20;
  game.objects = {mover};
  return OneInstanceGame_Pack(Source(medium), game, error);
}

TEST(SaveGameRun, ALoadBringsBackTheSavedStepAndADamagedOneChangesNothing) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(Medium::kBuffer, &error);
  ASSERT_FALSE(image.empty()) << error;
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  // Motion follows the step events: step n sees x = 10 + 2 (n - 1).
  const std::vector<std::string> expected = {
      "pos 1 10", "pos 2 12", "pos 3 14", "pos 4 16", "pos 5 18", "saved 1", "pos 6 20", "pos 7 22", "pos 8 24",
      "load 1",
      // The load, at the start of the next frame: counter 5, x 18.
      "pos 6 18", "pos 7 20", "pos 8 22", "pos 9 24", "pos 10 26", "bad 1",
      // The damaged save changes nothing.
      "pos 11 28", "pos 12 30", "pos 13 32"};
  EXPECT_EQ(PackedGame_LinesWith(run, {"pos ", "saved ", "load ", "bad "}), expected);
  const std::string all = [&] {
    std::string s;
    for (const std::string& line : run.stdoutLines) s += line + "\n";
    return s + run.stderrText;
  }();
  EXPECT_NE(all.find("WARNING: Game load failed, not a save of this runner's version"), std::string::npos) << all;
}

TEST(SaveGameRun, AFileSaveComesBackOnceWhenItsLoadIsAskedForTwiceInAFrame) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(Medium::kFile, &error);
  ASSERT_FALSE(image.empty()) << error;
  // The save area lives under XDG_DATA_HOME: a scratch folder of the test's.
  char pattern[] = "/tmp/vdk_saves_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, {{"XDG_DATA_HOME", pattern}});
  const bool saved = std::filesystem::exists(std::string(pattern) + "/vdk_saves/slot.sav");
  std::filesystem::remove_all(pattern);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_TRUE(saved) << run.stderrText;
  const std::vector<std::string> expected = {
      "pos 1 10", "pos 2 12", "pos 3 14", "pos 4 16", "pos 5 18", "saved 1", "pos 6 20", "pos 7 22", "pos 8 24",
      "load 1",
      // The first load, once: counter 5, x 18, then motion goes on.
      "pos 6 18", "pos 7 20", "pos 8 22", "pos 9 24", "pos 10 26", "pos 11 28", "pos 12 30", "pos 13 32"};
  std::string all = run.stderrText;
  for (const std::string& line : run.stdoutLines) all += line + "\n";
  EXPECT_EQ(PackedGame_LinesWith(run, {"pos ", "saved ", "load ", "bad "}), expected) << all;
  EXPECT_NE(all.find("WARNING: Load game being ignored due to load game already queued"), std::string::npos) << all;
}

}  // namespace
