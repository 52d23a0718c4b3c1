// Relaunch through posix_spawn.
#include "runner/relaunch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"

extern char** environ;

namespace {

// Exit status of a child that a signal ended: the shells' convention.
constexpr int kSignalStatusBase = 128;

bool IsOption(const std::string& token, const char* name) { return token == name; }

}  // namespace

std::vector<std::string> Relaunch_BuildArguments(const std::string& program, const std::vector<std::string>& options,
                                                 const std::string& gameFile) {
  std::vector<std::string> arguments{program};
  for (size_t i = 0; i < options.size(); ++i) {
    if (IsOption(options[i], "-game") || IsOption(options[i], "-exit")) {
      ++i;  // the option's argument goes with it
      continue;
    }
    arguments.push_back(options[i]);
  }
  arguments.push_back("-game");
  arguments.push_back(gameFile);
  return arguments;
}

int Relaunch_Spawn(const std::string& path, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    g_pReleaseConsole->Output("Relaunch of %s failed: %s\n", path.c_str(), std::strerror(error));
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      g_pReleaseConsole->Output("Relaunch: lost the relaunched program: %s\n", std::strerror(errno));
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kSignalStatusBase + WTERMSIG(status);
  return -1;
}
