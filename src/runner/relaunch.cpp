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

// The options whose settings last from one run to the next (the parser does
// not set them afresh for each run), with the number of arguments each takes.
// Everything else stays behind: "-game" and "-exit", the options every run
// sets afresh (-debug, -audiodebug, -ext, -oldexec, -noaudio, -inawindow,
// -record, -playback), the ones without effect and stray words.
struct LastingOption {
  const char* name;
  int arguments;
};
constexpr LastingOption kLastingOptions[] = {
    {"-trace", 0},        {"-vmtrace", 0},           {"-noerrors", 0},     {"-minidump", 0},
    {"-fullminidump", 0}, {"-outputdebugstring", 0}, {"-minidumpdir", 1},  {"-steam", 0},
    {"-networkdebug", 0}, {"-output", 1},            {"-debugoutput", 1},  {"-headless", 0},
    {"-profiledump", 2},  {"-sleepmargin", 1},       {"-multivb", 0},      {"-novb", 0},
    {"-manualvsync", 0},  {"-nodirectinput", 0},     {"-wallpaper", 0},    {"-monitor", 1},
};

const LastingOption* FindLasting(const std::string& token) {
  for (const LastingOption& option : kLastingOptions) {
    if (token == option.name) return &option;
  }
  return nullptr;
}

// Arguments the parser consumes after an option that is not passed on.
int ArgumentsOfOther(const std::string& token) {
  return token == "-game" || token == "-exit" || token == "-record" || token == "-playback" || token == "-dir" ||
                 token == "-qzdebugpath"
             ? 1
             : 0;
}

}  // namespace

std::vector<std::string> Relaunch_BuildArguments(const std::string& program, const std::vector<std::string>& options,
                                                 const std::string& gameFile) {
  std::vector<std::string> arguments{program};
  for (size_t i = 0; i < options.size(); ++i) {
    const LastingOption* lasting = FindLasting(options[i]);
    const size_t taken = static_cast<size_t>(lasting != nullptr ? lasting->arguments : ArgumentsOfOther(options[i]));
    // An option cut short by the end of the line is not passed on: it would
    // take the "-game" that follows as its argument.
    if (lasting != nullptr && i + taken < options.size()) {
      for (size_t k = 0; k <= taken; ++k) arguments.push_back(options[i + k]);
    }
    i += taken;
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
