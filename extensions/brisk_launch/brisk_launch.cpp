// brisk_launch_ext: starts a file, a program or a document for the game's
// scripts. An executable file is started directly — an argument vector, never
// a shell command line — in a session of its own, with no descriptor of ours
// beyond standard input and output (which point at /dev/null). Anything else
// (documents, folders, URLs) is handed to xdg-open as one argument; the verb
// "explore" takes folders only. A program
// image that may not be executed is refused rather than handed to a document
// opener. Relative names are taken from the current directory.
//
// Starts go through a short-lived intermediate child that the call reaps, so
// the started program belongs to the system and leaves no zombie behind in
// the game; the call learns through a pipe whether the program's image was
// started.
//
// The one export, brisk_launch_raw, returns 1.0 when the start succeeded and
// 0.0 otherwise; nothing is printed. Texts longer than the library's
// 1023-unit limit are refused rather than cut and run. The library uses the C
// library only (no C++ run-time library, no heap). Not re-entrant: the runner
// calls extension functions from the main thread, one at a time.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The longest text a call accepts, in UTF-16 code units with the terminator:
// the size of the text areas the scripts were written against.
constexpr size_t kTextUnits = 1023;
// Bytes of the longest accepted text in UTF-8 (at most three bytes a unit),
// with room for the terminator.
constexpr size_t kTextBytes = kTextUnits * 3 + 1;
// Arguments a parameter text can split into: one per two characters at most.
constexpr size_t kMaxArguments = kTextUnits / 2 + 2;

// UTF-16 code units of a UTF-8 text, terminator included. A well-formed
// sequence takes one unit (two for a four-byte one); every byte that starts
// no well-formed sequence is a replacement character of one unit, so a text
// of stray continuation bytes is as long as it has bytes.
size_t Utf16Units(const char* text) {
  size_t units = 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong form
      if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    bool whole = length > 0 && p[1] >= low && p[1] <= high;
    for (size_t i = 2; whole && i < length; ++i) whole = (p[i] & 0xC0) == 0x80;
    if (!whole) {
      ++units;
      ++p;
      continue;
    }
    units += length == 4 ? 2 : 1;
    p += length;
  }
  return units;
}

bool Fits(const char* text) { return text != nullptr && Utf16Units(text) <= kTextUnits; }

// The argument vector of a start: the program, then the split parameters,
// all kept in one buffer.
struct Arguments {
  // The program's path (a folder and a file name), the parameters and one
  // terminator per argument.
  char buffer[PATH_MAX + 2 * kTextBytes + kMaxArguments + 4];
  size_t used = 0;
  char* argv[kMaxArguments + 2];
  size_t count = 0;

  // Starts a new argument; false when there is no room.
  bool Begin() {
    if (count >= kMaxArguments + 1 || used >= sizeof buffer) return false;
    argv[count++] = buffer + used;
    argv[count] = nullptr;
    buffer[used] = '\0';
    return true;
  }
  bool Put(char c) {
    if (used + 1 >= sizeof buffer) return false;
    buffer[used++] = c;
    buffer[used] = '\0';
    return true;
  }
  bool End() {
    if (used + 1 > sizeof buffer) return false;
    ++used;  // keeps the terminator
    return true;
  }
  bool Add(const char* text) {
    if (!Begin()) return false;
    for (const char* p = text; *p; ++p) {
      if (!Put(*p)) return false;
    }
    return End();
  }
};

// Splits a parameter text as a program's command line is split: white space
// separates arguments; double quotes group; 2n backslashes before a quote
// give n backslashes and the quote opens or closes a group; 2n + 1 give n
// backslashes and a literal quote; other backslashes are literal.
bool SplitParameters(const char* text, Arguments* out) {
  bool inArg = false, quoted = false;
  for (const char* p = text; *p;) {
    if (!quoted && (*p == ' ' || *p == '\t')) {
      if (inArg && !out->End()) return false;
      inArg = false;
      ++p;
      continue;
    }
    if (!inArg) {
      if (!out->Begin()) return false;
      inArg = true;
    }
    if (*p == '\\') {
      size_t slashes = 0;
      while (*p == '\\') {
        ++slashes;
        ++p;
      }
      const size_t kept = *p == '"' ? slashes / 2 : slashes;
      for (size_t i = 0; i < kept; ++i) {
        if (!out->Put('\\')) return false;
      }
      if (*p == '"' && slashes % 2 == 1) {
        if (!out->Put('"')) return false;
        ++p;
      }
      continue;
    }
    if (*p == '"') {
      // A doubled quote inside a group is a literal quote.
      if (quoted && p[1] == '"') {
        if (!out->Put('"')) return false;
        p += 2;
        continue;
      }
      quoted = !quoted;
      ++p;
      continue;
    }
    if (!out->Put(*p++)) return false;
  }
  return !inArg || out->End();
}

// A scheme starts with a letter: a name like "-x:y" is no URL, and handed to
// xdg-open it would read as an option.
bool LooksLikeUrl(const char* file) {
  const char* colon = strchr(file, ':');
  if (colon == nullptr || colon == file) return false;
  if (!((file[0] >= 'a' && file[0] <= 'z') || (file[0] >= 'A' && file[0] <= 'Z'))) return false;
  for (const char* p = file; p < colon; ++p) {
    char c = *p;
    bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
    if (!schemeChar) return false;
  }
  return true;
}

// True when the file starts like a program image (a native executable or a
// script naming its interpreter).
bool IsProgramImage(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char head[4] = {0, 0, 0, 0};
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

// The full path of a program on PATH, into out; false when none is executable.
// Only absolute folders are searched: an empty or relative entry would name
// whatever folder the game is in, and whatever lies there would run.
bool FindOnPath(const char* name, char* out, size_t size) {
  const char* path = getenv("PATH");
  if (path == nullptr || *path == '\0') path = "/usr/local/bin:/usr/bin:/bin";
  const size_t nameLength = strlen(name);
  for (const char* dir = path;;) {
    const char* end = strchr(dir, ':');
    const size_t length = end != nullptr ? size_t(end - dir) : strlen(dir);
    const char* folder = dir;
    const size_t folderLength = length;
    if (length > 0 && dir[0] == '/' && folderLength + 1 + nameLength + 1 <= size) {
      memcpy(out, folder, folderLength);
      out[folderLength] = '/';
      memcpy(out + folderLength + 1, name, nameLength + 1);
      struct stat st;
      if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return true;
    }
    if (end == nullptr) return false;
    dir = end + 1;
  }
}

// Puts /dev/null on the standard streams and marks every other descriptor to
// close when the program image replaces this one.
void PrepareDescriptors() {
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC (4): the status pipe must stay open until the exec.
  if (syscall(SYS_close_range, 3u, ~0u, 4u) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Starts argv[0] (a full path) in a session of its own through an
// intermediate child, which is reaped before this returns. True when the
// program image was started.
// Moves a descriptor to 3 or above (close-on-exec): with the caller's
// standard streams closed, a new pipe takes their numbers, and the started
// side puts /dev/null there. False (closed) when it cannot be moved.
bool AboveStandardStreams(int* fd) {
  if (*fd > 2) return true;
  const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  close(*fd);
  *fd = moved;
  return moved >= 0;
}

bool Start(char* const* argv) {
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;
  const bool movedRead = AboveStandardStreams(&status[0]);
  const bool movedWrite = AboveStandardStreams(&status[1]);
  if (!movedRead || !movedWrite) {
    if (movedRead) close(status[0]);
    if (movedWrite) close(status[1]);
    return false;
  }
  const pid_t intermediate = fork();
  if (intermediate < 0) {
    close(status[0]);
    close(status[1]);
    return false;
  }
  if (intermediate == 0) {
    // Only calls that are safe after a fork from here on.
    const pid_t program = fork();
    if (program == 0) {
      setsid();
      PrepareDescriptors();
      execve(argv[0], argv, environ);
      const int error = errno;
      ssize_t ignored = write(status[1], &error, sizeof error);
      (void)ignored;
      _exit(127);
    }
    _exit(program > 0 ? 0 : 1);
  }
  close(status[1]);
  int intermediateStatus = 0;
  while (waitpid(intermediate, &intermediateStatus, 0) < 0 && errno == EINTR) {
  }
  // The write end closes when the program's image starts (or its child ends):
  // nothing to read means it started.
  int error = 0;
  ssize_t n;
  while ((n = read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  const bool forked = WIFEXITED(intermediateStatus) && WEXITSTATUS(intermediateStatus) == 0;
  return forked && n == 0;
}

// Hands one target to xdg-open.
bool OpenWithDesktop(const char* target) {
  static char opener[PATH_MAX];
  if (!FindOnPath("xdg-open", opener, sizeof opener)) return false;
  char* argv[3] = {opener, const_cast<char*>(target), nullptr};
  return Start(argv);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) double brisk_launch_raw(const char* file, const char* parameters,
                                                                          const char* verb, double show) {
  if (!Fits(file) || !Fits(parameters) || !Fits(verb) || file[0] == '\0') return 0.0;
  // The window show command has no meaning for a started program here; it is
  // read (truncated toward zero; NaN or a value beyond 32 bits reads as 0,
  // where a plain conversion would be undefined) and otherwise unused.
  const int showCommand = show > -2147483649.0 && show < 2147483648.0 ? static_cast<int>(show) : 0;
  (void)showCommand;
  // "open" (or no verb) starts the file; "explore" opens a folder; other verbs
  // have no counterpart on this platform.
  const bool open = verb[0] == '\0' || strcmp(verb, "open") == 0;
  const bool explore = strcmp(verb, "explore") == 0;
  if (!open && !explore) return 0.0;

  // Exploring shows a folder: anything else handed to the opener under that
  // verb could start what the call never asked to start.
  if (LooksLikeUrl(file)) return open && OpenWithDesktop(file) ? 1.0 : 0.0;

  static char path[PATH_MAX + kTextBytes + 2];
  if (file[0] == '/') {
    if (strlen(file) + 1 > sizeof path) return 0.0;
    strcpy(path, file);
  } else {
    if (getcwd(path, PATH_MAX) == nullptr) return 0.0;
    const size_t length = strlen(path);
    if (length + 1 + strlen(file) + 1 > sizeof path) return 0.0;
    path[length] = '/';
    strcpy(path + length + 1, file);
  }
  struct stat st;
  if (stat(path, &st) != 0) return 0.0;
  if (explore && !S_ISDIR(st.st_mode)) return 0.0;
  if (open && S_ISREG(st.st_mode)) {
    if (access(path, X_OK) == 0) {
      static Arguments args;
      args = Arguments();
      if (!args.Add(path) || !SplitParameters(parameters, &args)) return 0.0;
      return Start(args.argv) ? 1.0 : 0.0;
    }
    // A program that may not run is not a document to open.
    if (IsProgramImage(path)) return 0.0;
  }
  return OpenWithDesktop(path) ? 1.0 : 0.0;
}
