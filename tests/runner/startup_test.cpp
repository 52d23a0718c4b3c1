// The program as a whole: MorvathLauncher started headless in a scratch
// folder, with no data file and with a packer-built minimal game, checked by
// the start-up log that "-debugoutput" writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdk_startup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directory(dir + "/tmp");
  }
  void TearDown() override {
    // Every run, a start that fails included, takes its temporary folder away.
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    fs::remove_all(dir);
  }

  // Runs a command in the scratch folder; returns its exit status.
  int Run(const std::string& arguments, const std::string& program = VDK_LAUNCHER_PATH) {
    const std::string command =
        "cd '" + dir + "' && TMPDIR='" + dir + "/tmp' '" + program + "' " + arguments + " >stdout.txt 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Pack(const std::string& description) {
    std::ofstream(dir + "/game.txt") << description;
    const std::string command = "cd '" + dir + "' && '" + VDK_PACKER_PATH + "' game.txt data.win";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The lines of a file, without the priority lines (their outcome depends on
  // the privileges the test runs with).
  std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Priority: ", 0) == 0) continue;
      lines.push_back(line);
    }
    return lines;
  }
  // True when `expected` appear in `lines` in this order (others may come between).
  static bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                      std::string* missing) {
    size_t at = 0;
    for (const std::string& want : expected) {
      while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
      if (at == lines.size()) {
        *missing = want;
        return false;
      }
      ++at;
    }
    return true;
  }

  std::string dir;
};

TEST_F(Startup, HeadlessWithoutDataFileEndsWithStatusOne) {
  // A copy of the program, since the build puts the launcher's data file beside
  // the original.
  const std::string program = dir + "/bin/MorvathLauncher";
  fs::create_directory(dir + "/bin");
  fs::copy_file(VDK_LAUNCHER_PATH, program);
  EXPECT_EQ(Run("-headless -debugoutput log.txt", program), 1);
  std::string missing;
  EXPECT_TRUE(InOrder(Lines("log.txt"), {"Setting scheduler resolution to 1", "Create Error Form", "RunnerLoadGame: "},
                      &missing))
      << "missing " << missing;
  // The program says why it stops.
  EXPECT_TRUE(InOrder(Lines("stdout.txt"),
                      {"No game to run: there is no data.win beside the program and no -game FILE was given"},
                      &missing))
      << "missing " << missing;
}

// The start-up's scheduling lines say what the program did on this system,
// in its own terms.
TEST_F(Startup, PriorityLinesSpeakOfThisSystem) {
  ASSERT_EQ(Pack("gamename vdk_minimal\nchunk GEN8\nchunk OPTN\nchunk STRG\n"), 0);
  ASSERT_EQ(Run("-headless -game data.win"), 0);
  std::ifstream in(dir + "/stdout.txt");
  int priorityLines = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* foreign : {"PRIORITY_CLASS", "MMCSS", "AvSetMm", "HIGHEST"}) {
      EXPECT_EQ(line.find(foreign), std::string::npos) << line;
    }
    if (line.rfind("Priority: ", 0) == 0) ++priorityLines;
  }
  EXPECT_EQ(priorityLines, 3);  // the process, the main thread, the scheduling class
}

TEST_F(Startup, MinimalGameStartsHeadlessAndLogsItsStages) {
  ASSERT_EQ(Pack("gamename vdk_minimal\n"
                 "displayname \"Vdk Minimal\"\n"
                 "constant @@SleepMargin 3\n"
                 "chunk GEN8\n"
                 "chunk OPTN\n"
                 "chunk STRG\n"),
            0);
  std::ofstream(dir + "/options.ini") << "[DEFAULT]\nTrace=0\n";
  ASSERT_EQ(Run("-headless -debugoutput log.txt -output out.txt -game data.win"), 0);
  const std::vector<std::string> log = Lines("log.txt");
  std::string missing;
  EXPECT_TRUE(InOrder(log,
                      {"Create Error Form", "RunnerLoadGame: " + dir + "/data.win", "RunnerLoadGame() - ",
                       "QZG Game launching. Game file: ", "Checking if INIFile exists at " + dir + "/options.ini",
                       "INIFile " + dir + "/options.ini Exists, loading....", "Loaded File ", "Get Resolution",
                       "Get Header Information", "InitVDKFunctions", "Game..Math..", "ID_STRG", "Create Window",
                       "Init Graphics", "IO Init", "Process Messages", "Splash!", "Start Frame",
                       "Part Create Textures", "Debug Init Remote Interface", "VM Init", "Create Load Form",
                       "Do The Work", "LoadGameData()", "initialise everything! ", "Process Chunk: GEN8",
                       "Process Chunk: OPTN", "Process Chunk: STRG", "PrepareGame()", "Run_Start"},
                      &missing))
      << "missing " << missing;
  const std::vector<std::string> out = Lines("out.txt");
  EXPECT_TRUE(InOrder(out,
                      {"Reading File ", "Variable_Global_Init()", "Audio_Init()", "Game_Prepare()",
                       "Script_Prepare() ", "TimeLine_Prepare() ", "Object_Prepare() ", "Room_Prepare() ",
                       "Finished PrepareGame() "},
                      &missing))
      << "missing " << missing;
  for (const std::string& line : out) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  // The pacing period is asked for before start-up and given back at the end.
  EXPECT_EQ(log.front(), "Setting scheduler resolution to 1");
  EXPECT_EQ(log.back(), "Unsetting previous scheduler resolution of 1");
  for (const std::string& line : Lines("stdout.txt")) {
    EXPECT_EQ(line.find("Function_Add being called twice"), std::string::npos) << line;
  }
}

// A room order naming a room the file does not hold cannot start the game.
TEST_F(Startup, MissingFirstRoomEndsWithStatusOne) {
  ASSERT_EQ(Pack("gamename vdk_no_room\nroom 3\nchunk GEN8\nchunk OPTN\nchunk STRG\n"), 0);
  EXPECT_EQ(Run("-headless -game data.win"), 1);
  bool said = false;
  for (const std::string& line : Lines("stdout.txt")) said |= line.find("Unexisting room number: 3") != std::string::npos;
  EXPECT_TRUE(said);
}

// "-exit": after the first game ends the second one runs in the same process,
// with every module shut down and registered again in between.
TEST_F(Startup, ExitFileRelaunchesWithTheSecondGame) {
  ASSERT_EQ(Pack("gamename vdk_first\nchunk GEN8\nchunk OPTN\nchunk STRG\n"), 0);
  fs::rename(dir + "/data.win", dir + "/first.win");
  ASSERT_EQ(Pack("gamename vdk_second\nchunk GEN8\nchunk OPTN\nchunk STRG\n"), 0);
  fs::rename(dir + "/data.win", dir + "/second.win");
  ASSERT_EQ(Run("-headless -debugoutput log.txt -game first.win -exit second.win"), 0);
  const std::vector<std::string> log = Lines("log.txt");
  std::string missing;
  EXPECT_TRUE(InOrder(log,
                      {"Setting scheduler resolution to 1", "RunnerLoadGame: " + dir + "/first.win", "InitVDKFunctions",
                       "Game..Math..", "LoadGameData()", "Run_Start", "Setting scheduler resolution to 1",
                       "RunnerLoadGame: " + dir + "/second.win", "InitVDKFunctions", "Game..Math..",
                       "LoadGameData()", "Run_Start", "Unsetting previous scheduler resolution of 1"},
                      &missing))
      << "missing " << missing;
  for (const std::string& line : Lines("stdout.txt")) {
    EXPECT_EQ(line.find("Function_Add being called twice"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

// Extension libraries load from the program's own folder only.
TEST(StartupLayout, TheExtensionLibraryIsBuiltBesideTheProgram) {
  EXPECT_TRUE(fs::is_regular_file(fs::path(VDK_LAUNCHER_PATH).parent_path() / "brisk_launch_ext.so"));
}

TEST_F(Startup, DamagedDataFileStopsBeforeTheGameLoads) {
  ASSERT_EQ(Pack("chunk GEN8\nchunk STRG\n"), 0);
  {
    std::fstream file(dir + "/data.win", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4);
    const char wrong[4] = {1, 0, 0, 0};
    file.write(wrong, 4);
  }
  // The failure shows in the exit status.
  EXPECT_EQ(Run("-headless -debugoutput log.txt -game data.win"), 1);
  const std::vector<std::string> log = Lines("log.txt");
  std::string missing;
  EXPECT_TRUE(InOrder(log, {"Get Resolution"}, &missing));
  for (const std::string& line : log) EXPECT_NE(line, "LoadGameData()");
}

}  // namespace
