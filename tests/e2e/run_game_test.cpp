// The game of two rooms run by the real program and by the mixed runner: the
// lines the events print, in order, and the exit status game_end gives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/two_room_game.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

// A run that has not ended by then has hung.
constexpr int kRunTimeoutSeconds = 60;

class TwoRoomGame : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdk_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string error;
    ASSERT_TRUE(e2e::WriteGame(dir + "/game.win", &error)) << error;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the program in the scratch folder with the given prefix (environment
  // or wrapper) and arguments; returns its exit status, -1 when it did not end
  // normally.
  int Run(const std::string& prefix, const std::string& program, const std::string& arguments) {
    const std::string command = "cd '" + dir + "' && " + prefix + " timeout " + std::to_string(kRunTimeoutSeconds) +
                                " '" + program + "' " + arguments + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The lines the game's events printed, in order.
  std::vector<std::string> Printed() {
    std::ifstream in(dir + "/stdout.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("first ", 0) == 0 || line.rfind("second ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  bool StdoutHasPart(const std::string& text) {
    std::ifstream in(dir + "/stdout.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool StdoutHas(const std::string& text) {
    std::ifstream in(dir + "/stdout.txt");
    for (std::string line; std::getline(in, line);) {
      if (line == text) return true;
    }
    return false;
  }

  std::string dir;
};

// No display: the window layer runs its headless backend and the main loop
// runs the game to its end.
const char kNoDisplay[] = "env -u DISPLAY -u WAYLAND_DISPLAY";

const std::vector<std::string> kBytecodeLines = {"first create", "first step",  "first room end",
                                                 "second create", "second step", "second room end"};

TEST(TwoRoomGameFile, PacksWithItsObjectsAndRooms) {
  std::string error;
  const std::vector<uint8_t> image = e2e::BuildGame(&error);
  ASSERT_FALSE(image.empty()) << error;
  for (const char* tag : {"GEN8", "CODE", "VARI", "FUNC", "OBJT", "ROOM", "STRG"}) {
    EXPECT_NE(std::search(image.begin(), image.end(), tag, tag + 4), image.end()) << tag;
  }
}

TEST_F(TwoRoomGame, LauncherRunsTheBytecodeGameToItsEnd) {
  EXPECT_EQ(Run(kNoDisplay, VDK_LAUNCHER_PATH, "-game game.win"), e2e::kGameEndCode);
  EXPECT_EQ(Printed(), kBytecodeLines);
  EXPECT_TRUE(StdoutHas("###game_end###3"));
}

// Headless: the game loads and its first room starts, then the program ends
// without entering the main loop (no Step, no Room End).
TEST_F(TwoRoomGame, HeadlessRunStartsTheFirstRoomAndEnds) {
  EXPECT_EQ(Run(kNoDisplay, VDK_LAUNCHER_PATH, "-headless -game game.win"), 0);
  EXPECT_EQ(Printed(), (std::vector<std::string>{"first create"}));
}

TEST_F(TwoRoomGame, MixedRunnerRunsTheFirstRoomCompiledAndTheSecondFromBytecode) {
  EXPECT_EQ(Run(kNoDisplay, VDK_MIXED_RUNNER_PATH, "-game game.win"), e2e::kGameEndCode);
  EXPECT_EQ(Printed(), (std::vector<std::string>{"first create compiled", "first step compiled",
                                                 "first room end compiled", "second create", "second step",
                                                 "second room end"}));
}

// A real window on a virtual display, drawn by the hardware (OpenGL) device
// that a display leaves the default choice.
TEST_F(TwoRoomGame, RunsInARealWindowUnderXvfb) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  EXPECT_EQ(Run("env -u VDK_GPU xvfb-run -a", VDK_LAUNCHER_PATH, "-game game.win"), e2e::kGameEndCode);
  EXPECT_EQ(Printed(), kBytecodeLines);
  if (std::getenv("VDK_TEST_NO_OPENGL") == nullptr) {
    EXPECT_TRUE(StdoutHasPart("Graphics: using the hardware device (OpenGL"));
  }
}

}  // namespace
