// A game packed from assembler text, run by the real program: its object's
// create event calls a script by name, and that script calls another one by
// name. The program binds every called name when it loads the file, so this
// fails to load when the assembler lists the scripts after the names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/one_instance_game.h"
#include "support/packed_game.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;

constexpr const char kSource[] = R"(
.code vdk_Object_obj_caller_Create_0
    push.s "called "
    conv.s.v
    push.e 20
    conv.e.v
    call fib 1
    call twice 1
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
    exit

.script twice 1 0
    push.v args.argument0
    push.e 2
    mul.e.v
    ret.v

.script fib 1 0
    push.v args.argument0
    push.e 2
    set.e.v lt
    bf recurse
    push.v args.argument0
    ret.v
recurse:
    push.v args.argument0
    push.e 1
    sub.e.v
    call fib 1
    push.v args.argument0
    push.e 2
    sub.e.v
    call fib 1
    add.v.v
    ret.v
)";

TEST(VmAsmGame, ScriptsCalledByNameRunInThePackedGame) {
  const OneInstanceGame game = OneInstanceGame_CreateOnly("vdk_called_scripts", "rm_called", "obj_caller");

  std::string error;
  const std::vector<uint8_t> image = OneInstanceGame_Pack(kSource, game, &error);
  ASSERT_FALSE(image.empty()) << error;

  const PackedGameRun run = PackedGame_Run(image, "", kRunTimeoutSeconds);
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(PackedGame_LinesWith(run, {"called "}), std::vector<std::string>{"called 13530"})
      << testing::PrintToString(run.stdoutLines) << run.stderrText;
}

}  // namespace
