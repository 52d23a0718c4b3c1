// Packed rollback games run headless by the real program. A controller
// creates the game; the session creates one managed runner per player, which
// keeps a struct, an array and a sprite reference and moves by its input and
// by seeded random numbers. As a single player game the runner follows the
// arrow key of the window's event script; as a two-player sync test every
// frame is simulated twice and must stay in sync; a variant that copies the
// clock into the runner must be caught, with the variable named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 120;

// Selects the text that BuildGame puts in for CREATE and CLOCK; the rest of the script is the same
// for all three modes. Both sync modes create the same two-player game and differ only in the
// clock lines.
enum class Mode { kSinglePlayer, kSyncTest, kSyncTestWithClock };

// Object 0 is the controller, object 1 the runner (managed, sprite 0).
constexpr const char kSource[] = R"(
.code vdk_Object_obj_ctrl_Create_0
    push.i 1
    conv.i.v
    call rollback_define_player 1
    popz.v
    CREATE
    popz.v
    exit
.code vdk_Object_obj_ctrl_Step_0
    push.v builtin.rollback_current_frame
    push.i LIMIT
    conv.i.v
    set.v.v ge
    bf keep_going
    push.s "end "
    conv.s.v
    push.v builtin.rollback_current_frame
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep_going:
    exit
.code vdk_Object_obj_runner_Create_0
    call @@NewVDKObject@@ 0
    pop.v.v self.stats
    push.i 3
    conv.i.v
    push.s "hp"
    conv.s.v
    push.v self.stats
    call struct_set 3
    popz.v
    push.i 0
    conv.i.v
    push.i 0
    conv.i.v
    call @@NewVDKArray@@ 2
    pop.v.v self.trail
    pushref 1 0
    pop.v.v self.look
    push.v self.player_id
    push.i 50
    conv.i.v
    mul.v.v
    push.i 100
    conv.i.v
    add.v.v
    pop.v.v self.x
    push.i 100
    conv.i.v
    pop.v.v self.y
    exit
.code vdk_Object_obj_runner_Step_0
    call rollback_get_input 0
    pop.v.v self.inp
    push.s "right"
    conv.s.v
    push.v self.inp
    call variable_struct_get 2
    conv.v.b
    bf no_right
    push.v self.x
    push.i 4
    conv.i.v
    add.v.v
    pop.v.v self.x
no_right:
    push.i 3
    conv.i.v
    call irandom 1
    push.v self.y
    add.v.v
    pop.v.v self.y
    push.v self.x
    push.s "hp"
    conv.s.v
    push.v self.stats
    call struct_set 3
    popz.v
    push.v self.y
    push.v self.x
    call @@NewVDKArray@@ 2
    pop.v.v self.trail
    CLOCK
    push.s "pos "
    conv.s.v
    push.v self.player_id
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v builtin.rollback_current_frame
    call string 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.v self.x
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    exit
.code vdk_Object_obj_runner_Draw_0
    call draw_self 0
    popz.v
    push.v builtin.rollback_current_frame
    push.i LAST
    conv.i.v
    set.v.v eq
    bf not_last
    push.s "drawn "
    conv.s.v
    push.v self.look
    call sprite_get_name 1
    add.v.v
    push.s " "
    conv.s.v
    add.v.v
    push.s "hp"
    conv.s.v
    push.v self.stats
    call variable_struct_get 2
    push.v self.x
    set.v.v eq
    conv.b.v
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
not_last:
    exit
)";

// Turns kSource into a packed game by replacing its placeholder words and describing the objects
// and sprite the script refers to by index. An empty result means failure, with the reason in
// `error`.
std::vector<uint8_t> BuildGame(Mode mode, int frames, std::string* error) {
  std::string source = kSource;
  // The controller ends the game once the current frame reaches LIMIT, while the runner's Draw
  // reports on frame LAST, one earlier. With 90 frames the report comes at frame 89 and "end 90"
  // follows.
  source = OneInstanceGame_Fill(source, "LIMIT", std::to_string(frames));
  source = OneInstanceGame_Fill(source, "LAST", std::to_string(frames - 1));
  // Arguments are pushed last first, so single player calls rollback_create_game(1, 0) and the
  // sync modes call rollback_create_game(2). The number after the call must equal the count of
  // pushed arguments. The result stays on the stack for the popz.v that follows CREATE in the
  // script.
  source = OneInstanceGame_Fill(source, "CREATE",
                   mode == Mode::kSinglePlayer
                       ? "push.i 0\n    conv.i.v\n    push.i 1\n    conv.i.v\n    call rollback_create_game 2"
                       : "push.i 2\n    conv.i.v\n    call rollback_create_game 1");
  // The inserted lines pop their own result into self.clock, so the stack is level with or without
  // them. The variable's name matters: the last test looks for "clock" in the report.
  source = OneInstanceGame_Fill(source, "CLOCK",
                   mode == Mode::kSyncTestWithClock ? "call get_timer 0\n    pop.v.v self.clock" : "");
  OneInstanceGame game;
  game.name = "vdk_rollback";
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::TexturePageItemDesc item;
  item.width = item.height = item.targetWidth = item.targetHeight = item.boundWidth = item.boundHeight = 16;
  pages->items.push_back(item);
  packer::SpriteDesc sprite;
  sprite.name = "spr_runner";
  sprite.width = sprite.height = 16;
  // The box edges are inclusive, so a sprite 16 pixels wide ends at 15.
  sprite.bboxRight = sprite.bboxBottom = 15;
  // Index into pages->items, which holds just the one item added above.
  sprite.frames = {0};
  packer::ObjectDesc ctrl;
  ctrl.name = "obj_ctrl";
  ctrl.visible = false;
  // The third number of an event is the position of its .code block in kSource: 0 and 1 for the
  // controller, 2 to 4 for the runner's Create, Step and Draw. A block inserted or moved there
  // shifts these numbers.
  ctrl.events = {{0, 0, 0, false}, {3, 0, 1, false}};
  packer::ObjectDesc runner;
  runner.name = "obj_runner";
  runner.sprite = 0;
  runner.managed = true;
  runner.events = {{0, 0, 2, false}, {3, 0, 3, false}, {8, 0, 4, false}};
  game.room.name = "rm_race";
  game.room.caption = "rm_race";
  game.room.speed = 60;
  game.objects = {ctrl, runner};
  // Captures `sprite` and `pages` by reference, so it must not be called after BuildGame returns.
  game.assets = [&](packer::DataFile& file) {
    return packer::Chunk_AddSprites(file, {sprite}, pages) && packer::Chunk_AddSpritePageItems(file, pages);
  };
  return OneInstanceGame_Pack(source, game, error);
}

// Builds and runs one game. Without `events` no script is written and VDK_WINDOW_EVENTS is not set
// by this call.
PackedGameRun Play(Mode mode, int frames, const std::string& events = "") {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(mode, frames, &error);
  // An ASSERT cannot be used here because it returns void from the enclosing function; the failure
  // is recorded and an empty run returned instead.
  EXPECT_FALSE(image.empty()) << error;
  if (image.empty()) return {};
  std::string script;
  if (!events.empty()) {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/vdk_rollback_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    script = std::string(pattern) + "/events.txt";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the game starts.
    std::ofstream(script) << events;
  }
  std::vector<PackedGameEnv> env;
  if (!events.empty()) env.push_back({"VDK_WINDOW_EVENTS", script});
  PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds, env);
  // The folder can go only after the run, since the game reads its script from there.
  if (!events.empty()) std::filesystem::remove_all(std::filesystem::path(script).parent_path());
  return run;
}

std::string Printed(const PackedGameRun& run) {
  std::string printed;
  for (const std::string& line : run.stdoutLines) printed += line + "\n";
  return printed;
}

// The runner's x after each frame, from its "pos <player> <frame> <x>" lines.
std::vector<double> Positions(const PackedGameRun& run, int player) {
  std::vector<double> xs;
  // The trailing space ends the player number, so player 1 would not also match a player 10.
  const std::string prefix = "pos " + std::to_string(player) + " ";
  for (const std::string& line : PackedGame_LinesWith(run, {prefix.c_str()})) {
    // Takes what follows the last space: "pos 0 57 104" gives 104. In a sync test a frame
    // simulated twice contributes two entries.
    xs.push_back(std::atof(line.substr(line.rfind(' ') + 1).c_str()));
  }
  return xs;
}

TEST(RollbackGameRun, SinglePlayerRunnerFollowsTheArrowKey) {
  // Right arrow (virtual key 39) held from present 20 to present 40.
  const PackedGameRun run = Play(Mode::kSinglePlayer, 90, "20 keydown 39 0\n40 keyup 39 0\n");
  const std::string printed = Printed(run);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText << printed;
  EXPECT_NE(printed.find("Starting in single player mode."), std::string::npos);
  EXPECT_NE(printed.find("end 90"), std::string::npos) << printed;
  const std::vector<double> xs = Positions(run, 0);
  // Must stop the test on failure: front() and back() below are undefined on an empty vector.
  ASSERT_GE(xs.size(), 80u) << printed;
  // Create places a runner at player_id * 50 + 100, so player 0 starts at 100, and the key is not
  // yet down in the first frame.
  EXPECT_EQ(xs.front(), 100);
  // The key moves the runner 4 a frame while it is held, else not at all.
  int moves = 0;
  for (size_t k = 1; k < xs.size(); ++k) {
    const double step = xs[k] - xs[k - 1];
    // A line missing while the key is held would show as a step of 8.
    EXPECT_TRUE(step == 0 || step == 4) << "frame " << k << ": " << step;
    moves += step == 4 ? 1 : 0;
  }
  // The key is down for 20 presents, so about 20 moves are due; the margin of 5 either way spares
  // the test from needing presents and frames to line up exactly.
  EXPECT_GE(moves, 15);
  EXPECT_LE(moves, 25);
  EXPECT_EQ(xs.back(), 100 + 4 * moves);
  // The final 1 says that "hp" in the struct equals x. Create sets them to 3 and 100, so they
  // agree only through the struct_set in Step.
  EXPECT_EQ(PackedGame_LinesWith(run, {"drawn "}), (std::vector<std::string>{"drawn spr_runner 1"}));
}

TEST(RollbackGameRun, TwoPlayerSyncTestStaysInSync) {
  const PackedGameRun run = Play(Mode::kSyncTest, 300);
  const std::string printed = Printed(run);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText << printed.substr(0, 4000);
  EXPECT_NE(printed.find("Starting in local synctest mode, all events will fire twice."), std::string::npos);
  EXPECT_NE(printed.find("end 300"), std::string::npos);
  EXPECT_EQ(run.stderrText.find("does not match"), std::string::npos) << run.stderrText.substr(0, 2000);
  EXPECT_EQ(printed.find("Diff"), std::string::npos);
  // Both runners ran every frame (each frame twice), and drew their sprite
  // from a reference that survived every load.
  EXPECT_GE(Positions(run, 0).size(), 2u * 299);
  // That is 598 lines per player; simulating each frame only once would give about half.
  EXPECT_GE(Positions(run, 1).size(), 2u * 299);
  // One line per runner: Step output doubles in a sync test, but the Draw report is expected once
  // each.
  EXPECT_EQ(PackedGame_LinesWith(run, {"drawn "}),
            (std::vector<std::string>{"drawn spr_runner 1", "drawn spr_runner 1"}));
}

TEST(RollbackGameRun, ClockInAnInstanceIsCaughtAndNamed) {
  const PackedGameRun run = Play(Mode::kSyncTestWithClock, 40);
  const std::string printed = Printed(run);
  // A mismatch is reported without ending the game, so the exit code is still 0 and "end 40" is
  // still printed.
  ASSERT_EQ(run.exitCode, 0) << run.stderrText << printed.substr(0, 4000);
  EXPECT_NE(run.stderrText.find("Checksum for frame"), std::string::npos) << run.stderrText.substr(0, 2000);
  EXPECT_NE(printed.find("============= Diff ============="), std::string::npos);
  // Every difference the report finds is the clock.
  int diffs = 0;
  for (const std::string& line : run.stdoutLines) {
    if (line.find(" diff in ") == std::string::npos) continue;
    // The runner's x, random y, struct and array change every frame or can do so; a difference in
    // one of them would fail here.
    EXPECT_NE(line.find("clock"), std::string::npos) << line;
    ++diffs;
  }
  // Without this the loop would pass on a report that lists no differences.
  EXPECT_GT(diffs, 0) << printed.substr(0, 4000);
  EXPECT_NE(printed.find("end 40"), std::string::npos);
}

}  // namespace
