// A packed game run headless twice by the real program with a dialog script:
// it asks the player's name (blocking) and shows an asynchronous message,
// prints the answers, then prints the best high score and adds one. The
// second run must see the score the first one kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/dialog_backend.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventOther = 7;
constexpr int32_t kOtherAsyncDialog = 63;

std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
constexpr const char kPrint[] = "    call show_debug_message 1\n    popz.v\n";

std::string Source() {
  // Create: the name, the best score so far, a new score, then a message.
  std::string s = ".code vdk_Object_obj_ask_Create_0\n" + Text("name ") + Text("") + Text("Your name?") +
                  "    call get_string 2\n    add.v.v\n" + kPrint + Text("best ") + Int(1) +
                  "    call highscore_value 1\n    call string 1\n    add.v.v\n" + kPrint + Int(70) +
                  Text("Tessa") + "    call highscore_add 2\n    popz.v\n" + Text("Saved") +
                  "    call show_message_async 1\n    popz.v\n    exit\n";
  // The dialog event: print its status, then end the game.
  s += ".code vdk_Object_obj_ask_Other_63\n" + Text("dialog status ") + Text("status") +
       "    push.v builtin.async_load\n    call ds_map_find_value 2\n    call string 1\n    add.v.v\n" + kPrint +
       Int(0) + "    call game_end 1\n    popz.v\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(std::string* error) {
  OneInstanceGame game;
  game.name = "vdk_ask";
  packer::ObjectDesc& ask = game.objects.emplace_back();
  ask.name = "obj_ask";
  ask.visible = false;
  ask.events = {{kEventCreate, 0, 0}, {kEventOther, kOtherAsyncDialog, 1}};
  game.room.name = "rm_ask";
  game.room.caption = "rm_ask";
  game.room.speed = 60;
  return OneInstanceGame_Pack(Source(), game, error);
}

TEST(DialogGameRun, ScriptedAnswersReachTheGameAndAHighScoreIsKeptAcrossRuns) {
  std::string error;
  const std::vector<uint8_t> image = BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  char pattern[] = "/tmp/vdk_ask_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string script = root + "/answers.txt";
  std::vector<PackedGameRun> runs;
  for (const char* answers : {"OK Tessa\nOK\n", "OK Oren\nOK\n"}) {
    std::ofstream(script) << answers;
    runs.push_back(
        PackedGame_Run(image, "", kRunTimeoutSeconds, {{"XDG_DATA_HOME", root + "/data"}, {kDialogScriptEnv, script}}));
  }
  std::filesystem::remove_all(root);

  const std::vector<std::vector<std::string>> expected = {{"name Tessa", "best 0", "dialog status 1"},
                                                          {"name Oren", "best 70", "dialog status 1"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string printed;
    for (const std::string& line : runs[i].stdoutLines) printed += line + "\n";
    ASSERT_EQ(runs[i].exitCode, 0) << runs[i].stderrText << printed;
    EXPECT_EQ(PackedGame_LinesWith(runs[i], {"name ", "best ", "dialog status "}), expected[i]) << printed;
  }
}

}  // namespace
