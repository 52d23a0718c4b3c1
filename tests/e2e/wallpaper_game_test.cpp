// A packed game run headless by the real program as a live wallpaper, with the
// companion double (tools/hosts) on the link's fixed port. Both run inside a
// private network namespace, so parallel runs cannot meet on that port. The
// game sets a config at Create and logs each config event; the companion's
// update arrives through the link and its event ends the game.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/one_instance_game.h"
#include "vmasm/vmasm.h"
#include "support/build_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunTimeoutSeconds = 120;

// Create: a one-item config definition (speed 1). Other 79, the config
// event: log the config; when its speed is 5 the game ends.
constexpr char kSource[] = R"(
.code vdk_Object_obj_paper_Create_0
    push.s "[{\"type\": \"range\", \"name\": \"speed\", \"value\": 1}]"
    conv.s.v
    call json_parse 1
    call wallpaper_set_config 1
    popz.v
    exit
.code vdk_Object_obj_paper_Other_79
    push.s "config "
    conv.s.v
    push.v builtin.wallpaper_config
    call json_stringify 1
    add.v.v
    call show_debug_message 1
    popz.v
    push.s "speed"
    conv.s.v
    push.v builtin.wallpaper_config
    call variable_struct_get 2
    push.i 5
    conv.i.v
    set.v.v eq
    bf keep
    push.i 0
    conv.i.v
    call game_end 1
    popz.v
keep:
    exit
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(WallpaperGameRun, TheCompanionsConfigUpdateReachesTheGameAsItsConfigEvent) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user namespaces are unavailable: the link's fixed port needs a private network";
  }
  OneInstanceGame paper;
  paper.name = "vdk_paper";
  packer::ObjectDesc& object = paper.objects.emplace_back();
  object.name = "obj_paper";
  object.visible = false;
  object.events = {{0, 0, 0}, {7, 79, 1}};
  paper.room.name = "rm_paper";
  paper.room.speed = 60;
  std::string error;
  const std::vector<uint8_t> image = OneInstanceGame_Pack(kSource, paper, &error);
  ASSERT_FALSE(image.empty()) << error;

  char pattern[] = "/tmp/vdk_paper_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/game.win", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Inside the namespace: loopback up, the companion started and its
  // "listening" line read (so the game's first connect finds it), the game
  // run, then the rest of the companion's lines (it ends when the link closes).
  const std::string inner = "ip link set lo up && exec 3< <(timeout " + std::to_string(kRunTimeoutSeconds) +
                            " /usr/bin/python3 '" + testhosts::SourceDir() +
                            "/tools/hosts/wallpaper_companion.py') && read -r first <&3 && echo \"$first\" "
                            ">companion.txt && { env -u DISPLAY -u WAYLAND_DISPLAY timeout " +
                            std::to_string(kRunTimeoutSeconds) + " '" + VDK_LAUNCHER_PATH +
                            "' -game game.win -wallpaper >stdout.txt 2>stderr.txt; echo $? >rc.txt; "
                            "cat <&3 >>companion.txt; }";
  const std::string command = "cd '" + dir + "' && unshare -rn bash -c '" + [&] {
    std::string quoted;
    for (char ch : inner) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted;
  }() + "'";
  const int status = std::system(command.c_str());
  const std::string game = ReadFile(dir + "/stdout.txt");
  const std::string all = game + ReadFile(dir + "/stderr.txt") + ReadFile(dir + "/companion.txt");
  const std::string rc = ReadFile(dir + "/rc.txt");
  const std::vector<std::string> companion = LinesWith(ReadFile(dir + "/companion.txt"), "");
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
  EXPECT_EQ(rc, "0\n") << all;
  // The config event once for the game's own definition, once for the update.
  EXPECT_EQ(LinesWith(game, "config "),
            (std::vector<std::string>{"config {\"speed\":1.0}", "config {\"speed\":5.0}"}))
      << all;
  // The companion saw the definition and the config: from wallpaper_set_config
  // when the link was up, and again after "connected" (or only then).
  ASSERT_FALSE(companion.empty()) << all;
  EXPECT_EQ(companion.front(), "listening 38183");
  EXPECT_EQ(companion.back(), "closed") << all;
  bool definition = false, config = false;
  for (const std::string& line : companion) {
    definition = definition || line == "got config_definition";
    config = config || line == "got config";
    EXPECT_EQ(line.rfind("error", 0), std::string::npos) << all;
  }
  EXPECT_TRUE(definition && config) << all;
}

}  // namespace
