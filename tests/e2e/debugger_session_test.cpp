// A debugging session over a packed bytecode game run by the real program with
// no display: the Python client attaches, stops on a source line from the
// game's debug side file, reads a local, a global and watches, steps over to
// the next line, resumes and disconnects; the game prints what it prints
// without a debugger. The side file maps the lines the client asks for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packer/debug_side_file.h"
#include "support/one_instance_game.h"
#include "vmasm/vmasm.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

// Waits, printing nothing, until go.txt exists; then each Step adds one to
// global.tally, keeps ten times it in a local and prints it; the third Step
// ends the game with exit code 3.
constexpr char kSource[] = R"(
.code vdk_Object_obj_probe_Create_0
    push.e 0
    conv.e.v
    pop.v.v global.tally
    exit
.code vdk_Object_obj_probe_Step_0 0 1
    push.s "go.txt"
    conv.s.v
    call file_exists 1
    conv.v.b
    bf idle
    push.v global.tally
    push.e 1
    add.e.v
    pop.v.v global.tally
    push.v global.tally
    push.e 10
    mul.e.v
    pop.v.v local.step
    push.s "probe "   ; stop here
    conv.s.v
    push.v local.step
    call string 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.v global.tally
    push.e 3
    set.e.v lt
    bt idle
    push.i 3
    conv.i.v
    call game_end 1
    popz.v
idle:
    exit
)";

class DebuggerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdk_dbgsession_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    packer::DataFile file;
    packer::DebugSideFile side;
    const VmAsmResult assembled = VmAsm_Assemble(kSource, file, &side);
    ASSERT_TRUE(assembled.ok) << assembled.error;
    OneInstanceGame game;
    packer::ObjectDesc& object = game.objects.emplace_back();
    object.name = "obj_probe";
    object.events = {{0, 0, 0}, {3, 0, 1}};
    game.room.name = "rm_probe";
    game.room.speed = 60;
    std::string error;
    const std::vector<uint8_t> image = OneInstanceGame_Finish(file, game, &error);
    ASSERT_FALSE(image.empty()) << error;
    Write("game.win", image);
    Write("game.qzdebug", side.Build());
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Probes() {
    std::istringstream in(Read("stdout.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("probe ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::string dir;
};

TEST_F(DebuggerSession, ClientStopsOnASourceLineReadsStepsAndLeavesTheGameAsItWas) {
  // Without a debugger: go.txt is there from the start.
  Write("go.txt", {});
  const std::string plain = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY timeout 120 '" + std::string(VDK_LAUNCHER_PATH) +
                            "' -game game.win >stdout.txt 2>stderr.txt";
  const int status = std::system(plain.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << Read("stderr.txt");
  const std::vector<std::string> expected = Probes();
  ASSERT_EQ(expected, (std::vector<std::string>{"probe 10", "probe 20", "probe 30"}));
  fs::remove(dir + "/go.txt");

  const std::string session = "python3 '" + std::string(ENGINE_SOURCE_DIR) + "/tests/e2e/debugger_session.py' '" + ENGINE_SOURCE_DIR +
                              "/tools/debugclient' '" + VDK_LAUNCHER_PATH + "' '" + dir + "' >'" + dir + "/session.json'";
  ASSERT_EQ(std::system(session.c_str()), 0) << Read("stdout.txt") << Read("stderr.txt");
  const std::string report = Read("session.json");
  // The stop: on the marked line (15 of the Step unit) of the first Step after
  // go.txt appeared, then the next line after stepping over.
  for (const char* part : {"\"line\": 15", "\"stopped_in\": true", "\"stopped_line\": 15", "\"stepped_line\": 16",
                           "\"locals\": {\"step\": 10.0}", "\"tally\": 1.0", "\"watches\": {\"1\": 1.0, \"2\": 10.0}",
                           "\"exit\": 3"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  EXPECT_EQ(Probes(), expected) << Read("stdout.txt");
}

}  // namespace
