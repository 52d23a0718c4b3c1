// The shared runner block and game_change.
#include "input/game_change.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "platform/gpu/gpu_present.h"
#include "platform/window/window.h"
#include "runner/command_line.h"

// Replaces the running game by another while the two share a block of window settings and a
// counter. SharedRunnerBlock_Init maps the block named in the environment or creates a new one,
// and has to run first, since Runner_ChangeGame refuses to work without a shared block. The old
// process records its window, starts the new program with the descriptor inherited, runs the
// shutdown hook and waits. The new process applies the recorded settings to its window and raises
// the counter at its first frame, which tells the old one to exit.
extern char** environ;

namespace {

// How long the old process sleeps between looks at the counter: short beside a
// frame, long enough not to take a core from the new game.
constexpr long kHandOverPollNanos = 2'000'000;
// The seals that keep the block's size fixed for both processes.
constexpr int kBlockSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

SharedRunnerBlock DefaultBlock() {
  SharedRunnerBlock b{};
  b.initialWidth = b.clientWidth = 640;
  b.initialHeight = b.clientHeight = 480;
  b.restoreWidth = b.restoreHeight = -1;
  b.minWidth = b.maxWidth = b.minHeight = b.maxHeight = -1;
  b.hasFocus = 1;
  return b;
}

struct BlockState {
  SharedRunnerBlock local = DefaultBlock();
  // Points at the local copy until a mapping succeeds, so SharedRunnerBlock_Get has a block to
  // return even without shared memory.
  SharedRunnerBlock* block = &local;
  int fd = -1;
  bool shared = false;
  // False in a process that took the block over from an earlier game; just such a process applies
  // the window settings and counts its first frame.
  bool own = true;
  bool firstFrameDone = false;
  void (*shutdown)() = nullptr;
};
BlockState& State() {
  static BlockState state;
  return state;
}

// The two processes may use the counter at the same time, so reads and increments go through an
// atomic view of the plain field.
std::atomic_ref<uint32_t> Counter(SharedRunnerBlock* b) { return std::atomic_ref<uint32_t>(b->handOverCounter); }

// True for a sealed memfd of exactly the block's size.
bool IsBlockDescriptor(int fd) {
  struct stat st {};
  // Map uses kRunnerBlockBytes without asking the file, and touching mapped pages beyond a file's
  // end raises SIGBUS, so the size must match exactly.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kRunnerBlockBytes)) return false;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  // The kernel shows a memfd's link as "/memfd:" and its name, which tells it from an ordinary
  // file of the same size.
  return std::strncmp(target, "/memfd:", 7) == 0;
}

SharedRunnerBlock* Map(int fd) {
  // MAP_SHARED makes the writes of one process visible to the other; with a private mapping the
  // counter would not cross over.
  void* view = mmap(nullptr, kRunnerBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : static_cast<SharedRunnerBlock*>(view);
}

// Exiting also informs the old game: it is polling this process and stops waiting when it ends.
[[noreturn]] void FailInherited(unsigned error) {
  g_pReleaseConsole->Output("Unable to map inherited SharedRunnerBlock (error %u)!\n", error);
  std::exit(1);
}

void InheritBlock(const char* value) {
  BlockState& s = State();
  // At most 31 characters are read; anything but hexadecimal digits is refused.
  char text[32] = {};
  // Copied before unsetenv, because value points into the environment and must not be used once
  // the variable is removed.
  std::strncpy(text, value, sizeof text - 1);
  unsetenv(kRunnerBlockEnv);
  char* end = nullptr;
  errno = 0;
  const unsigned long long handle = std::strtoull(text, &end, 16);
  // The range is tested on the wide value, before the cast could turn a large number into some
  // other descriptor. "1A" parses to 26 and leaves end at the terminator.
  if (text[0] == '\0' || *end != '\0' || errno != 0 || handle > INT_MAX) FailInherited(EBADF);
  const int fd = static_cast<int>(handle);
  if (!IsBlockDescriptor(fd)) FailInherited(EBADF);
  SharedRunnerBlock* view = Map(fd);
  if (view == nullptr) FailInherited(static_cast<unsigned>(errno));
  // The descriptor had to arrive without this flag; setting it now keeps it from other programs
  // this game starts.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  s.block = view;
  s.fd = fd;
  s.shared = true;
  s.own = false;
}

void CreateBlock() {
  BlockState& s = State();
  const int fd = memfd_create("SharedRunnerBlock", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The size comes before the seals, since the grow seal would refuse ftruncate. The chain stops
  // at the first failure, so errno still belongs to that call when it is printed. The state then
  // stays on the local block and the game runs on.
  if (fd < 0 || ftruncate(fd, kRunnerBlockBytes) != 0 || fcntl(fd, F_ADD_SEALS, kBlockSeals) != 0) {
    g_pReleaseConsole->Output(
        "Unable to create file mapping for SharedRunnerBlock (error %u), game_change() will be unavailable\n",
        static_cast<unsigned>(errno));
    if (fd >= 0) close(fd);
    return;
  }
  SharedRunnerBlock* view = Map(fd);
  if (view == nullptr) {
    g_pReleaseConsole->Output("Unable to map SharedRunnerBlock (error %u), game_change() will be unavailable\n",
                              static_cast<unsigned>(errno));
    close(fd);
    return;
  }
  *view = DefaultBlock();
  s.block = view;
  s.fd = fd;
  s.shared = true;
  s.own = true;
}

// Records the game window in the block for the new process.
void RecordWindow(SharedRunnerBlock* b) {
  PlatformWindow* w = Window_Main();
  // Without a window the block keeps the values it had.
  if (w == nullptr) return;
  int32_t x = 0, y = 0, cw = 0, ch = 0;
  w->GetPosition(&x, &y);
  w->GetClientSize(&cw, &ch);
  b->windowX = x;
  b->windowY = y;
  b->clientWidth = cw;
  b->clientHeight = ch;
  b->fullscreen = w->IsFullscreen() ? 1 : 0;
  b->windowHandle = reinterpret_cast<uintptr_t>(Window_NativeHandle(w));
}

// The old game gives the display mode back before it shuts down: its window
// leaves fullscreen and covers the display borderless, so the new game's mode
// switch is the only one. The block keeps saying fullscreen, and the new game
// starts fullscreen.
void LeaveFullscreen(SharedRunnerBlock* b) {
  PlatformWindow* w = Window_Main();
  if (w == nullptr) return;
  w->SetFullscreen(false);
  w->SetBorderless(true);
  w->SetPosition(0, 0);
  const std::vector<GpuDisplay> displays = Window_GetDisplays();
  if (!displays.empty()) {
    w->SetClientSize(displays[0].right - displays[0].left, displays[0].bottom - displays[0].top);
  }
  b->fullscreen = 1;
}

}  // namespace

void SharedRunnerBlock_Init() {
  const char* value = std::getenv(kRunnerBlockEnv);
  if (value != nullptr) {
    InheritBlock(value);
  } else {
    CreateBlock();
  }
}

SharedRunnerBlock* SharedRunnerBlock_Get() { return State().block; }
bool SharedRunnerBlock_IsShared() { return State().shared; }
bool SharedRunnerBlock_IsOwn() { return State().own; }
int SharedRunnerBlock_Descriptor() { return State().shared ? State().fd : -1; }

void SharedRunnerBlock_ExportHandle() {
  if (!State().shared) return;
  char text[32];
  // Written in the hexadecimal form InheritBlock parses: descriptor 26 becomes "1A".
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(State().fd));
  setenv(kRunnerBlockEnv, text, 1);
}

void SharedRunnerBlock_ApplyToWindow(WindowDesc* desc) {
  const BlockState& s = State();
  // A game started on its own keeps the description it was given; only recorded settings from an
  // earlier game replace it.
  if (s.own || !s.shared) return;
  const SharedRunnerBlock* b = s.block;
  desc->x = b->windowX;
  desc->y = b->windowY;
  // The size is taken as a pair, so a width or height of zero or less leaves both at the caller's
  // values.
  if (b->clientWidth > 0 && b->clientHeight > 0) {
    desc->width = b->clientWidth;
    desc->height = b->clientHeight;
  }
  desc->fullscreen = b->fullscreen != 0;
}

void SharedRunnerBlock_ClearHandle() { unsetenv(kRunnerBlockEnv); }

void SharedRunnerBlock_FirstFrame() {
  BlockState& s = State();
  if (s.firstFrameDone) return;
  s.firstFrameDone = true;
  // One increment per process is enough, since the old game waits for any change from the value it
  // read before the start.
  if (s.shared && !s.own) Counter(s.block).fetch_add(1);
}

void SharedRunnerBlock_Reset() {
  BlockState& s = State();
  if (s.shared) {
    munmap(s.block, kRunnerBlockBytes);
    close(s.fd);
  }
  void (*shutdown)() = s.shutdown;
  s = BlockState{};
  // The assignment copied the temporary's pointer to its own local block, which no longer exists;
  // this aims it at the one that stays. The shutdown hook is put back too, so it outlives a reset.
  s.block = &s.local;
  s.shutdown = shutdown;
}

std::vector<std::string> GameChange_SplitParameters(const char* parameters) {
  return CommandLine_Split(parameters);
}

void GameChange_SetShutdownHook(void (*shutdown)()) { State().shutdown = shutdown; }

bool Runner_ChangeGame(const char* programPath, const char* parameters, const char* workingDirectory) {
  BlockState& s = State();
  if (!s.shared) return false;
  std::string program = programPath != nullptr ? programPath : "";
  std::string directory = workingDirectory != nullptr ? workingDirectory : "";
  // An empty program path restarts this executable. The directory is then appended to the current
  // one with no slash added: "/games" and "/two" give "/games/two".
  if (program.empty()) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    program = self;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    directory = std::string(cwd) + directory;
    // A directory cut to the limit would be some other folder: refused.
    if (directory.size() > kGameChangeMaxDirectory) {
      g_pReleaseConsole->Output("game_change: the working directory is too long (%zu bytes)\n", directory.size());
      return false;
    }
    g_pReleaseConsole->Output("Setting workingdir to %s\n", directory.c_str());
  }

  RecordWindow(s.block);
  SharedRunnerBlock_ExportHandle();
  // Read before the child exists; afterwards a quick first frame might already be counted, and the
  // loop below would miss it.
  const uint32_t before = Counter(s.block).load();

  std::vector<std::string> args = {program};
  for (std::string& a : GameChange_SplitParameters(parameters)) args.push_back(std::move(a));
  std::vector<char*> argv;
  // Collected once args is complete: growing the vector moves the strings, and pointers taken
  // earlier could dangle.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating the block's descriptor onto itself lets the child inherit it.
  posix_spawn_file_actions_adddup2(&actions, s.fd, s.fd);
  // The change of directory happens before the exec, so a relative program path is resolved from
  // the new directory.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = -1;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    g_pReleaseConsole->Output("CreateProcess() failed with error code: 0x%x\n", static_cast<unsigned>(error));
    SharedRunnerBlock_ClearHandle();
    return false;
  }
  // The child has its own copy of the environment by now; removing the variable here keeps later
  // children from taking the handle.
  SharedRunnerBlock_ClearHandle();
  s.block->childThreadId = static_cast<uint32_t>(child);
  if (s.block->fullscreen != 0 && s.block->borderlessFullscreen == 0) {
    g_pReleaseConsole->Output(
        "WARNING: game_change() called while in full-screen mode! This will not transition cleanly due to mode "
        "switching. Use of windowed/borderless full-screen is suggested instead.");
    LeaveFullscreen(s.block);
  }
  // The hook must leave the block mapped, because the loop below still reads its counter.
  if (s.shutdown != nullptr) s.shutdown();

  const timespec pause{0, kHandOverPollNanos};
  // Once the child has started, the function does not return: it exits with 0 when the counter has
  // moved and with 1 when the child ended first. Testing for inequality also covers a wrap from
  // 4294967295 to 0.
  for (;;) {
    if (Counter(s.block).load() != before) std::exit(0);
    int status = 0;
    const pid_t gone = waitpid(child, &status, WNOHANG);
    if (gone == child) {
      // One last look: the child may have shown its frame and ended since.
      if (Counter(s.block).load() != before) std::exit(0);
      g_pReleaseConsole->Output("game_change: the new game ended before its first frame\n");
      std::exit(1);
    }
    nanosleep(&pause, nullptr);
  }
}
