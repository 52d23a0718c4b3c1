// Runs a packed game with the real program, headless, in a scratch folder,
// and hands back what it printed. The test binary defines VDK_LAUNCHER_PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/build_paths.h"

struct PackedGameRun {
  int exitCode = -1;                // -1 when the program did not exit by itself
  std::vector<std::string> stdoutLines;
  std::string stderrText;
};

// An environment variable the program is run with (a save area, a frame
// folder, an event script); the test's own environment stays as it was.
struct PackedGameEnv {
  std::string name;
  std::string value;  // a path or a flag: no single quote
};

// Writes `image` as game.win into a new scratch folder, runs the program on
// it with no display, `env` set (and `extraArgs` after "-game game.win"),
// stopping it after timeoutSeconds, and removes the folder again.
inline PackedGameRun PackedGame_Run(const std::vector<uint8_t>& image, const std::string& extraArgs = "",
                                    int timeoutSeconds = 60, const std::vector<PackedGameEnv>& env = {}) {
  PackedGameRun run;
  char pattern[] = "/tmp/vdk_game_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "no scratch folder";
    return run;
  }
  const std::string dir = pattern;
  std::ofstream(dir + "/game.win", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  std::string settings;
  for (const PackedGameEnv& e : env) settings += e.name + "='" + e.value + "' ";
  const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY " + settings + "timeout " +
                              std::to_string(timeoutSeconds) + " '" + VDK_LAUNCHER_PATH + "' -game game.win " +
                              extraArgs + " >stdout.txt 2>stderr.txt";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  std::ifstream out(dir + "/stdout.txt");
  for (std::string line; std::getline(out, line);) run.stdoutLines.push_back(line);
  std::ifstream err(dir + "/stderr.txt");
  run.stderrText.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return run;
}

// The printed lines that begin with one of `prefixes`, in order.
inline std::vector<std::string> PackedGame_LinesWith(const PackedGameRun& run,
                                                     std::initializer_list<const char*> prefixes) {
  std::vector<std::string> lines;
  for (const std::string& line : run.stdoutLines)
    for (const char* prefix : prefixes)
      if (line.rfind(prefix, 0) == 0) {
        lines.push_back(line);
        break;
      }
  return lines;
}
