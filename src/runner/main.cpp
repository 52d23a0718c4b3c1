// MorvathLauncher: installs the game linked into the program, starts the game
// thread with the stack that deep script recursion needs and returns the
// runner's exit code.
#include <cstdio>

#include "core/call.h"
#include "platform/gpu/gpu_device.h"
#include "platform/os/process.h"
#include "runner/runner.h"

// Defined by the game linked into the program (the launcher, or a test's
// game): registers its compiled module and the services it adds to the runner.
void Program_InstallGame();

namespace {
struct Start {
  int argc;
  char** argv;
  int exitCode;
};
void RunGame(void* p) {
  auto* start = static_cast<Start*>(p);
  start->exitCode = Runner_Main(start->argc, start->argv);
}
}  // namespace

int main(int argc, char** argv) {
  // The program never reads texels behind the device's back, so frames that
  // repeat the previous one need not be rasterised again.
  Gpu_SetFrameReuse(true);
  Program_InstallGame();
  Start start{argc, argv, 1};
  if (!os::RunOnThreadWithStack(kMainThreadStackBytes, RunGame, &start)) {
    std::fputs("MorvathLauncher: cannot start the game thread\n", stderr);
    return 1;
  }
  return start.exitCode;
}
