// game_change end to end: a packed game run headless by the real program moves
// its window and changes to a second packed game beside it, with parameters.
// The second game prints what its command line gave it and where its window
// opened; the first must exit 0 once the second has shown its first frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "packer/room_chunk.h"
#include "support/one_instance_game.h"
#include "support/packed_game.h"
#include "vmasm/vmasm.h"
#include "support/build_paths.h"

namespace {

constexpr int kRunTimeoutSeconds = 60;
constexpr int32_t kEventCreate = 0, kEventStep = 3;

std::string Text(const std::string& text) { return "    push.s \"" + text + "\"\n    conv.s.v\n"; }
std::string Int(int v) { return "    push.i " + std::to_string(v) + "\n    conv.i.v\n"; }
std::string Print(const std::string& label, const std::string& value) {
  return Text(label) + value + "    call string 1\n    add.v.v\n    call show_debug_message 1\n    popz.v\n";
}

// Counts frames; on frame 5 moves the window, on frame 10 changes game.
std::string FirstSource(const std::string& parameters) {
  return ".code vdk_Object_obj_hand_Create_0\n" + Int(0) + "    pop.v.v global.vdk_frame\n    exit\n" +
         ".code vdk_Object_obj_hand_Step_0\n"
         "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n"
         "    push.v global.vdk_frame\n" + Int(5) + "    set.v.v eq\n    bf not_five\n" + Int(70) + Int(130) +
         "    call window_set_position 2\n    popz.v\n"
         "not_five:\n"
         "    push.v global.vdk_frame\n" + Int(10) + "    set.v.v eq\n    bf not_ten\n" +
         Print("first x=", "    call window_get_x 0\n") + Text(parameters) + Text("") +
         "    call game_change 2\n    popz.v\n" + Print("first still running ", Int(1)) +
         "not_ten:\n"
         "    push.v global.vdk_frame\n" + Int(300) + "    set.v.v ge\n    bf keep_going\n" + Int(0) +
         "    call game_end 1\n    popz.v\n"
         "keep_going:\n    exit\n";
}

// Prints its parameters and window position, then ends after a few frames.
std::string SecondSource() {
  std::string s = ".code vdk_Object_obj_hand_Create_0\n" + Int(0) + "    pop.v.v global.vdk_frame\n" +
                  Print("second count ", "    call parameter_count 0\n");
  for (int i = 1; i <= 4; ++i) s += Print("second param " + std::to_string(i) + " ", Int(i) + "    call parameter_string 1\n");
  s += Print("second x ", "    call window_get_x 0\n") + Print("second y ", "    call window_get_y 0\n") + "    exit\n";
  s += ".code vdk_Object_obj_hand_Step_0\n"
       "    push.v global.vdk_frame\n" + Int(1) + "    add.v.v\n    pop.v.v global.vdk_frame\n"
       "    push.v global.vdk_frame\n" + Int(5) + "    set.v.v ge\n    bf keep_going\n" +
       Print("second done ", Int(1)) + Int(0) + "    call game_end 1\n    popz.v\n"
       "keep_going:\n    exit\n";
  return s;
}

std::vector<uint8_t> BuildGame(const std::string& source, const std::string& name, std::string* error) {
  OneInstanceGame game;
  game.name = name;
  packer::ObjectDesc& hand = game.objects.emplace_back();
  hand.name = "obj_hand";
  hand.visible = false;
  hand.events = {{kEventCreate, 0, 0}, {kEventStep, 0, 1}};
  game.room.name = "rm_hand";
  game.room.caption = name;
  game.room.speed = 60;
  return OneInstanceGame_Pack(source, game, error);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(GameChangeGameRun, TheSecondGameRunsWithItsParametersWhereTheFirstWindowWas) {
  std::string error;
  const std::vector<uint8_t> first = BuildGame(FirstSource("-game second.win \\\"two words\\\" 42"), "vdk_first", &error);
  ASSERT_FALSE(first.empty()) << error;
  const std::vector<uint8_t> second = BuildGame(SecondSource(), "vdk_second", &error);
  ASSERT_FALSE(second.empty()) << error;

  char pattern[] = "/tmp/vdk_game_change_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  write("game.win", first);
  write("second.win", second);
  std::filesystem::create_directories(dir + "/tmp");
  const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + dir + "/tmp' timeout " +
                              std::to_string(kRunTimeoutSeconds) + " '" + VDK_LAUNCHER_PATH +
                              "' -game game.win >stdout.txt 2>stderr.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The first game exits 0 only once the second has shown its first frame.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The second game goes on after the first has gone; it shares the output
  // file and says when it is done. Wait for that, as long as a run may take.
  std::vector<std::string> lines;
  for (int waited = 0; waited < kRunTimeoutSeconds * 10; ++waited) {
    lines = ReadLines(dir + "/stdout.txt");
    if (HasLine(lines, "second done")) break;
    usleep(100000);
  }
  // Each game takes its own temporary folder with it: the first as it hands
  // over, the second as it ends, which may come a moment after its last line.
  bool tempFoldersGone = false;
  for (int waited = 0; waited < kRunTimeoutSeconds * 10 && !tempFoldersGone; ++waited) {
    tempFoldersGone = std::filesystem::is_empty(dir + "/tmp");
    if (!tempFoldersGone) usleep(100000);
  }
  EXPECT_TRUE(tempFoldersGone);
  std::ifstream errFile(dir + "/stderr.txt");
  const std::string stderrText((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  std::string printed;
  for (const std::string& line : lines) printed += line + "\n";

  PackedGameRun run;
  run.stdoutLines = lines;
  EXPECT_EQ(PackedGame_LinesWith(run, {"first ", "second "}),
            (std::vector<std::string>{"first x=130", "second count 5", "second param 1 -game",
                                      "second param 2 second.win", "second param 3 two words", "second param 4 42",
                                      "second x 130", "second y 70", "second done 1"}))
      << printed << stderrText;
}

}  // namespace
