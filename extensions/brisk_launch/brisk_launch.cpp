// brisk_launch_ext: starts a file, a program or a document for the game's
// scripts. An executable file is started directly — posix_spawn with an
// argument vector, never a shell command line — in a session of its own, with
// no descriptor of ours beyond standard input and output (which point at
// /dev/null). Anything else (documents, folders, URLs) is handed to xdg-open
// as one argument. Relative names are taken from the current directory.
//
// The one export, brisk_launch_raw, returns 1.0 when the start was accepted
// and 0.0 otherwise; nothing is printed. Texts longer than the library's
// 1023-unit limit are refused rather than cut and run. Not re-entrant: the
// runner calls extension functions from the main thread, one at a time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The longest text a call accepts, in UTF-16 code units with the terminator:
// the size of the text areas the scripts were written against.
constexpr size_t kTextUnits = 1023;

// UTF-16 code units of a UTF-8 text, terminator included.
size_t Utf16Units(const char* text) {
  size_t units = 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p & 0xC0) == 0x80) continue;   // continuation byte
    units += (*p >= 0xF0) ? 2 : 1;       // four-byte sequences need a surrogate pair
  }
  return units;
}

bool Fits(const char* text) { return text != nullptr && Utf16Units(text) <= kTextUnits; }

// Splits a parameter text as a program's command line is split: white space
// separates arguments; double quotes group; 2n backslashes before a quote
// give n backslashes and the quote opens or closes a group; 2n + 1 give n
// backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> SplitParameters(const char* text) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false;
  for (const char* p = text; *p;) {
    if (!quoted && (*p == ' ' || *p == '\t')) {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
      ++p;
      continue;
    }
    inArg = true;
    if (*p == '\\') {
      size_t slashes = 0;
      while (*p == '\\') {
        ++slashes;
        ++p;
      }
      if (*p == '"') {
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current.push_back('"');
          ++p;
        }
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (*p == '"') {
      // A doubled quote inside a group is a literal quote.
      if (quoted && p[1] == '"') {
        current.push_back('"');
        p += 2;
        continue;
      }
      quoted = !quoted;
      ++p;
      continue;
    }
    current.push_back(*p++);
  }
  if (inArg) args.push_back(current);
  return args;
}

bool LooksLikeUrl(const char* file) {
  const char* colon = std::strchr(file, ':');
  if (colon == nullptr || colon == file) return false;
  for (const char* p = file; p < colon; ++p) {
    char c = *p;
    bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
    if (!schemeChar) return false;
  }
  return true;
}

// Starts argv[0] (searched on PATH when searchPath) in its own session with
// standard streams on /dev/null and every other descriptor closed.
bool Spawn(const std::vector<std::string>& argv, bool searchPath) {
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = searchPath ? posix_spawnp(&pid, raw[0], &actions, &attr, raw.data(), environ)
                      : posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) double brisk_launch_raw(const char* file, const char* parameters,
                                                                          const char* verb, double show) {
  if (!Fits(file) || !Fits(parameters) || !Fits(verb) || file[0] == '\0') return 0.0;
  // The window show command has no meaning for a started program here; it is
  // read (truncated toward zero) and otherwise unused.
  (void)static_cast<int32_t>(show);
  // "open" (or no verb) starts the file; "explore" opens a folder; other verbs
  // have no counterpart on this platform.
  bool open = verb[0] == '\0' || std::strcmp(verb, "open") == 0;
  bool explore = std::strcmp(verb, "explore") == 0;
  if (!open && !explore) return 0.0;

  if (LooksLikeUrl(file)) return Spawn({"xdg-open", file}, true) ? 1.0 : 0.0;

  std::string path = file;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0.0;
    path = std::string(cwd) + "/" + path;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0.0;
  if (open && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
    std::vector<std::string> argv{path};
    for (std::string& a : SplitParameters(parameters)) argv.push_back(std::move(a));
    return Spawn(argv, false) ? 1.0 : 0.0;
  }
  return Spawn({"xdg-open", path}, true) ? 1.0 : 0.0;
}
