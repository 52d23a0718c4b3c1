// The game of two rooms run by the real program with the profiler dumping its
// report and with the debug server listening: the report names the game's
// code units and stages, and the server changes nothing the game prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/two_room_game.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

// Limit in seconds handed to the timeout command, which exits with 124 when it has to stop a game
// that hangs.
constexpr int kRunTimeoutSeconds = 60;

class DebuggerGame : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vdk_dbg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string error;
    ASSERT_TRUE(e2e::WriteGame(dir + "/game.win", &error)) << error;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Works inside dir, so game.win and relative paths in arguments resolve there. Each run
  // truncates stdout.txt and stderr.txt, so read them before the next run.
  int Run(const std::string& arguments) {
    const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY timeout " +
                                std::to_string(kRunTimeoutSeconds) + " '" + VDK_LAUNCHER_PATH + "' -game game.win " +
                                arguments + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code; -1 stands for a shell that did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Printed() {
    std::istringstream in(Read("stdout.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 is a prefix test; it drops other output, such as the server's
      // listening line.
      if (line.rfind("first ", 0) == 0 || line.rfind("second ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::string dir;
};

TEST_F(DebuggerGame, ProfileDumpNamesTheGamesCodeAndStages) {
  ASSERT_EQ(Run("-profiledump ./profile.txt 0"), e2e::kGameEndCode) << Read("stderr.txt");
  const std::string report = Read("profile.txt");
  EXPECT_NE(report.find("game.win (Win32)\n\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Frame Count:"), std::string::npos) << report;
  // The heading was found above, so the absence of this row means a count other than zero.
  EXPECT_EQ(report.find("Frame Count:                   0\n"), std::string::npos) << report;
  for (const char* row : {"vdk_Object_obj_first_Step_0 ", "vdk_Object_obj_second_Step_0 ", "[DoAStep] "}) {
    // The newline and trailing space make the whole name match at the start of a row.
    EXPECT_NE(report.find(std::string("\n") + row), std::string::npos) << row << "\n" << report;
  }
}

TEST_F(DebuggerGame, DebugServerListensOnAFreePortAndLeavesTheGameAsItWas) {
  ASSERT_EQ(Run(""), e2e::kGameEndCode);
  const std::vector<std::string> plain = Printed();
  // Two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(plain.empty());
  ASSERT_EQ(Run("-debugserver 0"), e2e::kGameEndCode) << Read("stderr.txt");
  EXPECT_EQ(Printed(), plain);
  // Port 0 leaves the choice to the system, so the expected text stops before the number.
  EXPECT_NE(Read("stdout.txt").find("Debug server listening on 127.0.0.1 port "), std::string::npos)
      << Read("stdout.txt");
}

}  // namespace
