// Crash reports from a signal handler.
#include "runner/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/compiled_module.h"
#include "core/runner_state.h"
#include "platform/os/process.h"
#include "runner/command_line.h"

namespace {

// Paths are prepared into fixed buffers: the handler must not allocate.
constexpr size_t kPathBytes = 4096;
char g_folder[kPathBytes];
char g_path[kPathBytes];
bool g_installed = false;

// The alternate signal stack: large enough for the handler's small frames
// even when the fault was a stack overflow.
constexpr size_t kAltStackBytes = 64 * 1024;

// Script frames the report lists at most (a damaged list could loop).
constexpr int kMaxReportedFrames = 64;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe output helpers.
void Put(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void PutHex(int fd, uint64_t value, int minDigits) {
  char digits[17];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0 || n < minDigits);
  char text[19];
  int k = 0;
  while (n > 0) text[k++] = digits[--n];
  text[k] = '\0';
  Put(fd, text);
}

void PutDecimal(int fd, uint64_t value) {
  char digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char text[22];
  int k = 0;
  while (n > 0) text[k++] = digits[--n];
  text[k] = '\0';
  Put(fd, text);
}

void PutStack(int fd) {
  const CallStackEntry* entry = CallStack_Head();
  for (int i = 0; entry != nullptr && i < kMaxReportedFrames; ++i, entry = entry->previous) {
    Put(fd, entry->name ? entry->name : "<unknown>");
    Put(fd, "\n");
  }
}

void Report(int fd, int signal, const void* address) {
  Put(fd, "Exception happened code=");
  PutHex(fd, static_cast<uint64_t>(signal), 8);
  Put(fd, " address=0x");
  PutHex(fd, reinterpret_cast<uintptr_t>(address), 16);
  Put(fd, "\n");
}

void OnFault(int signal, siginfo_t* info, void*) {
  Put(STDOUT_FILENO, "\nException detected during headless!\nVDK stack frame is!\n");
  PutStack(STDOUT_FILENO);
  Report(STDOUT_FILENO, signal, info ? info->si_addr : nullptr);

  if (g_path[0] != '\0') {
    Put(STDOUT_FILENO, "CreateMiniDump called...\n");
    if (g_folder[0] != '\0') mkdir(g_folder, 0700);  // an existing folder is fine
    const int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Put(STDOUT_FILENO, "CreateFile ");
      Put(STDOUT_FILENO, g_path);
      Put(STDOUT_FILENO, " failed. Error: ");
      PutDecimal(STDOUT_FILENO, static_cast<uint64_t>(errno));
      Put(STDOUT_FILENO, " \n");
    } else {
      Put(fd, "Crash report\nsignal ");
      PutDecimal(fd, static_cast<uint64_t>(signal));
      Put(fd, "\n");
      Report(fd, signal, info ? info->si_addr : nullptr);
      Put(fd, "Script call stack:\n");
      PutStack(fd);
      close(fd);
      Put(STDOUT_FILENO, "Minidump created.\nMinidump filepath is ");
      Put(STDOUT_FILENO, g_path);
      Put(STDOUT_FILENO, ".\n");
    }
  }
  _exit(1);
}

bool CopyInto(char* buffer, const std::string& text) {
  if (text.size() + 1 > kPathBytes) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

void CrashReport_Prepare() {
  const RunnerSettings& settings = Runner_Settings();
  std::string folder = settings.minidumpDir.value_or("");
  if (folder.empty()) folder = GetSavePrePend();
  // A folder given with or without its trailing separator names the same file.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  const std::string file = os::NewUuidText() + ".dmp";
  const std::string path = folder.empty() ? file : folder + "/" + file;
  if (!CopyInto(g_folder, folder) || !CopyInto(g_path, path)) g_path[0] = '\0';
}

std::string CrashReport_Path() { return g_path; }

bool CrashReport_Installed() { return g_installed; }

void CrashReport_Install() {
  // An alternate stack that is already there (a sanitizer's) is kept: its
  // owner frees it when the thread ends. Ours lives for the whole process.
  stack_t current{};
  const bool haveOne = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
  static void* altStack = haveOne ? nullptr : std::malloc(kAltStackBytes);
  if (!haveOne && altStack != nullptr) {
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = kAltStackBytes;
    sigaltstack(&stack, nullptr);
  }
  struct sigaction action{};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  g_installed = true;
  CrashReport_Prepare();
}
