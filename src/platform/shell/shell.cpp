// Starting the opener with posix_spawn, never through a shell.
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace shell {

namespace {

ShellLogSink g_logSink = nullptr;
bool g_reaperStartFails = false;  // tests: starting the waiting thread fails

void Log(const std::string& line) {
  if (g_logSink != nullptr) g_logSink(line.c_str());
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the thread that will wait for the child before the child exists: a
// system out of threads then refuses the launch, instead of leaving a child
// that nobody reaps (or throwing out of the layer). The thread learns the
// child's id, or -1 when the spawn failed, through `child`.
bool StartReaper(std::promise<pid_t>& child) {
  try {
    if (g_reaperStartFails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([future = child.get_future()]() mutable {
      pid_t pid = -1;
      try {
        pid = future.get();
      } catch (const std::future_error&) {
        // The launch gave up before spawning: nothing to wait for.
      }
      if (pid > 0) Reap(pid);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The program's full path: itself when it names a folder, else the first
// executable of that name in an absolute folder of PATH. An empty or relative
// entry would name whatever folder the game is in, and whatever lies there
// would run, so those are skipped. Empty when none is found.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(at, end - at);
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + program;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    at = end + 1;
  }
  return std::string();
}

}  // namespace

void SetLogSink(ShellLogSink sink) { g_logSink = sink; }

void SetReaperStartFailsForTest(bool fails) { g_reaperStartFails = fails; }

bool SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string found = FindProgram(program);
  if (found.empty()) {
    Log("shell: cannot start " + program + ": not found\n");
    return false;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::promise<pid_t> child;
  if (!StartReaper(child)) {
    Log("shell: cannot start " + program + ": no thread is left to wait for it\n");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing of ours; descriptors 3 and up are closed in it
  // (close_range is applied by the library after the fork, before the exec).
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, found.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  child.set_value(rc == 0 ? pid : -1);
  if (rc != 0) {
    Log("shell: cannot start " + program + ": " + std::strerror(rc) + "\n");
    return false;
  }
  return true;
}

bool OpenUrl(const std::string& url) { return SpawnDetached(kOpenerProgram, {url}); }

}  // namespace shell
