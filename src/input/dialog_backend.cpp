// Dialog answers from the dialog script, the window layer's modal box or the
// desktop's dialog helper run as a child process.
#include "input/dialog_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/console.h"
#include "platform/window/window.h"

// Turns a dialog request into an answer by one of three routes. DialogBackend_Run takes the next
// script line when the environment names a script, shows message and question boxes through the
// window layer, and runs the other kinds in a helper process whose output it reads to the end
// before reaping it. DialogSession shares the spawning, reading and parsing steps but spreads them
// over repeated Poll calls on a non-blocking pipe. The script and the position in it are kept
// between calls in one function-local static. A failed run comes back as Cancel, while a session
// that cannot start comes back as null.
extern char** environ;

namespace {

// The helper's answer is a line of text or a path: anything longer than this
// is not an answer, and the rest is dropped rather than held in memory.
constexpr size_t kMaxHelperOutput = 1 << 20;
// The helper exits 1 for Cancel (and the window's close box).
constexpr int kHelperCancelled = 1;

void Log(const char* format, const char* a = "", const char* b = "") { g_pReleaseConsole->Output(format, a, b); }

const char* KindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::kInput: return "input";
    case DialogKind::kQuestion: return "question";
    case DialogKind::kMessage: return "message";
    case DialogKind::kLogin: return "login";
    case DialogKind::kOpenFile: return "open file";
    case DialogKind::kSaveFile: return "save file";
  }
  // Reached only by a value cast from outside the enum, since the switch names each enumerator and
  // has no default.
  return "?";
}

// ---------------------------------------------------------------------------
// Dialog script
// ---------------------------------------------------------------------------

struct ScriptState {
  bool loaded = false;
  std::vector<std::string> lines;
  // Index of the line the next dialog takes; it equals lines.size() once the script is used up.
  size_t next = 0;
};
ScriptState& Script() {
  static ScriptState state;
  return state;
}

void LoadScript() {
  ScriptState& s = Script();
  if (s.loaded) return;
  // Marked before the read, so an unreadable file is tried and logged once; later dialogs find no
  // lines and answer Cancel.
  s.loaded = true;
  const char* path = std::getenv(kDialogScriptEnv);
  if (path == nullptr) return;
  std::ifstream in(path);
  if (!in) {
    Log("Dialogs: the dialog script %s cannot be read\n", path);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    // getline keeps the carriage return of CR LF line ends; left in place, "CANCEL\r" would match
    // no answer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are dropped too, so an OK with an empty text has to be written as a bare OK.
    if (line.empty() || line[0] == '#') continue;
    s.lines.push_back(line);
  }
}

// ---------------------------------------------------------------------------
// Helper process
// ---------------------------------------------------------------------------

// Starts the helper with its output on a pipe; -1 pid on failure.
pid_t SpawnHelper(const std::vector<std::string>& args, int* readFd) {
  int fds[2];
  // Close-on-exec keeps other child processes from holding the write end open, which would delay
  // the end of the output.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Actions run in the order they were added: closing from 3 upwards before the duplication would
  // take fds[1] away before it was copied to standard output.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or read would not report the end of the output
  // after the helper exits.
  close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    close(fds[0]);
    Log("Dialogs: %s cannot be started (%s)\n", argv[0], std::strerror(rc));
    return -1;
  }
  *readFd = fds[0];
  return pid;
}

// Reads what is there; false at the end of the output (or an error).
bool ReadSome(int fd, std::string* out) {
  char chunk[4096];
  // On a non-blocking pipe this drains what has arrived and returns true when nothing more is
  // waiting. On a blocking one read waits, so a single call runs to the end of the output and
  // returns false.
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // Past the limit bytes are still read but not stored, so the helper does not stall on a full
      // pipe. With 1048000 bytes held and 4096 read, room is 576 and 3520 bytes are dropped.
      const size_t room = kMaxHelperOutput - std::min(out->size(), kMaxHelperOutput);
      out->append(chunk, std::min(static_cast<size_t>(n), room));
      std::memset(chunk, 0, sizeof chunk);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A helper ended by a signal has no exit code; the -1 used instead makes the parser log the
// failure and answer Cancel.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

DialogAnswer Cancelled() { return DialogAnswer{}; }

// The filter's pairs as the helper's "--file-filter=NAME | PATTERNS" options;
// the engine separates patterns with ';', the helper with spaces.
void AddFileFilters(const std::string& filter, std::vector<std::string>* args) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at each bar and keeps empty parts, so descriptions stay at even and patterns at odd
  // positions. "Images|*.png;*.jpg|All|*.*" gives four parts and two options, the first being
  // "--file-filter=Images | *.png *.jpg".
  for (;;) {
    const size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // The bound leaves out a last description that has no pattern; an empty filter yields one empty
  // part and so no option.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string patterns = parts[i + 1];
    for (char& c : patterns) {
      if (c == ';') c = ' ';
    }
    if (patterns.find_first_not_of(' ') == std::string::npos) continue;
    const std::string name = parts[i].empty() ? patterns : parts[i];
    args->push_back("--file-filter=" + name + " | " + patterns);
  }
}

}  // namespace

DialogAnswer::~DialogAnswer() { Dialog_Wipe(&password); }

void Dialog_Wipe(std::string* text) {
  if (text == nullptr || text->empty()) return;
  // explicit_bzero is not optimised away as a plain memset before a release may be. It must come
  // before clear(), which sets the size to 0.
  explicit_bzero(text->data(), text->size());
  text->clear();
}

// In "Text|*.txt;*.md" the bar is at 4, the dot at 6 and the end at 10, so the three characters
// from 7 give "txt".
std::string DialogBackend_DefaultExtension(const std::string& filter) {
  const size_t bar = filter.find('|');
  if (bar == std::string::npos) return "";
  const size_t dot = filter.find('.', bar + 1);
  if (dot == std::string::npos) return "";
  const size_t end = filter.find_first_of("|;", dot + 1);
  // A dot beyond the first pattern belongs to another one.
  const size_t patternEnd = filter.find_first_of("|", bar + 1);
  if (patternEnd != std::string::npos && dot > patternEnd) return "";
  std::string ext = filter.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  // A wildcard is no usable ending: "*.*" leaves "*", which must not be appended to a file name.
  if (ext.find_first_of("*? ") != std::string::npos) return "";
  return ext;
}

std::vector<std::string> DialogBackend_HelperArguments(const DialogRequest& r) {
  // Each text is joined to its option in one argument, so a prompt that begins with dashes or
  // holds spaces is not taken for further options.
  std::vector<std::string> args = {kDialogHelperProgram};
  switch (r.kind) {
    case DialogKind::kInput:
      args.insert(args.end(), {"--entry", "--title=" + r.caption, "--text=" + r.prompt, "--entry-text=" + r.defaultText});
      break;
    case DialogKind::kQuestion:
      args.insert(args.end(), {"--question", "--no-markup", "--title=" + r.caption, "--text=" + r.prompt,
                               "--ok-label=Yes", "--cancel-label=No"});
      break;
    case DialogKind::kMessage:
      args.insert(args.end(), {"--info", "--no-markup", "--title=" + r.caption, "--text=" + r.prompt});
      break;
    case DialogKind::kLogin:
      // The values come back one per line: an entry field cannot hold a line
      // feed, so the first one separates the user name from the password.
      args.insert(args.end(), {"--forms", "--title=Login", "--text=", "--add-entry=Username",
                               "--add-password=Password", "--separator=\n"});
      break;
    case DialogKind::kOpenFile:
    case DialogKind::kSaveFile: {
      args.push_back("--file-selection");
      if (r.kind == DialogKind::kSaveFile) {
        args.push_back("--save");
        args.push_back("--confirm-overwrite");
      }
      if (!r.caption.empty()) args.push_back("--title=" + r.caption);
      std::string start = r.directory;
      // "/home/u" and "a.txt" become "/home/u/a.txt"; without a file name the value ends in the
      // slash and so names the folder.
      if (!start.empty() && start.back() != '/') start += '/';
      start += r.fileName;
      if (!start.empty()) args.push_back("--filename=" + start);
      AddFileFilters(r.filter, &args);
      break;
    }
  }
  return args;
}

DialogAnswer DialogBackend_ParseHelperOutput(const DialogRequest& r, int exitCode, const std::string& output) {
  DialogAnswer answer;
  if (exitCode != 0) {
    if (exitCode != kHelperCancelled) Log("Dialogs: the %s dialog could not be shown; answered Cancel\n", KindName(r.kind));
    return answer;
  }
  answer.ok = true;
  std::string text = output;
  // Just one line feed is removed, so a login with an empty password still splits: "u\n\n" becomes
  // "u\n", which gives "u" and an empty password.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (r.kind == DialogKind::kLogin) {
    const size_t split = text.find('\n');
    answer.text = text.substr(0, split);
    if (split != std::string::npos) answer.password = text.substr(split + 1);
  } else if (r.kind == DialogKind::kOpenFile || r.kind == DialogKind::kSaveFile) {
    answer.text = text;
    if (answer.text.empty()) answer.ok = false;
    if (r.kind == DialogKind::kSaveFile && answer.ok && !r.defaultExtension.empty()) {
      // The dot is looked for in the last path component alone. "/home/a.b/save" has one in a
      // folder name but none in "save", so with the extension "txt" it becomes
      // "/home/a.b/save.txt".
      const size_t slash = answer.text.rfind('/');
      const std::string leaf = answer.text.substr(slash == std::string::npos ? 0 : slash + 1);
      if (leaf.find('.') == std::string::npos) answer.text += "." + r.defaultExtension;
    }
  } else if (r.kind == DialogKind::kInput) {
    answer.text = text;
  }
  Dialog_Wipe(&text);
  return answer;
}

bool DialogBackend_Scripted() { return std::getenv(kDialogScriptEnv) != nullptr; }

DialogAnswer DialogBackend_TakeScriptAnswer(const DialogRequest& request) {
  LoadScript();
  ScriptState& s = Script();
  if (s.next >= s.lines.size()) {
    Log("Dialogs: the dialog script has no answer for the %s dialog; answered Cancel\n", KindName(request.kind));
    return Cancelled();
  }
  // The line is consumed before it is checked, so an unknown line costs one dialog and the later
  // answers stay in step.
  const std::string& line = s.lines[s.next++];
  DialogAnswer answer;
  if (line == "CANCEL") return answer;
  // OK must stand alone or be followed by a space: "OKAY" has an 'A' at index 2 and is refused.
  if (line.compare(0, 2, "OK") != 0 || (line.size() > 2 && line[2] != ' ')) {
    Log("Dialogs: unknown dialog script line \"%s\"; answered Cancel\n", line.c_str());
    return answer;
  }
  answer.ok = true;
  const std::string text = line.size() > 3 ? line.substr(3) : "";
  if (request.kind == DialogKind::kLogin) {
    const size_t tab = text.find('\t');
    answer.text = text.substr(0, tab);
    if (tab != std::string::npos) answer.password = text.substr(tab + 1);
  } else {
    answer.text = text;
  }
  // Keeps the rule of the helper's parser: a file answer with ok set has a path.
  if ((request.kind == DialogKind::kOpenFile || request.kind == DialogKind::kSaveFile) && answer.text.empty()) {
    answer.ok = false;
  }
  return answer;
}

void DialogBackend_ResetScript() { Script() = ScriptState{}; }

DialogAnswer DialogBackend_Run(const DialogRequest& request) {
  // Tested first, so a scripted run reaches neither the window layer nor the helper.
  if (DialogBackend_Scripted()) return DialogBackend_TakeScriptAnswer(request);
  if (request.kind == DialogKind::kMessage || request.kind == DialogKind::kQuestion) {
    std::vector<ModalButton> buttons;
    if (request.kind == DialogKind::kMessage) {
      buttons.push_back(ModalButton{1, "OK", true, true});
    } else {
      buttons.push_back(ModalButton{1, "Yes", true, false});
      buttons.push_back(ModalButton{0, "No", false, true});
    }
    const int32_t chosen = Window_RunModalDialog(request.caption, request.prompt, buttons);
    DialogAnswer answer;
    // The buttons carry the ids 1 and 0, so a negative result is told apart from No, which is an
    // ordinary answer and not logged.
    if (chosen < 0) {
      Log("Dialogs: the %s dialog could not be shown; answered Cancel\n", KindName(request.kind));
      return answer;
    }
    answer.ok = chosen == 1;
    return answer;
  }
  int fd = -1;
  const pid_t pid = SpawnHelper(DialogBackend_HelperArguments(request), &fd);
  if (pid < 0) {
    Log("Dialogs: the %s dialog could not be shown; answered Cancel\n", KindName(request.kind));
    return Cancelled();
  }
  std::string output;
  // Reading comes before waiting: a helper blocked on a full pipe cannot exit, and waitpid would
  // then not return.
  while (ReadSome(fd, &output)) {
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  DialogAnswer answer = DialogBackend_ParseHelperOutput(request, ExitCodeOf(status), output);
  Dialog_Wipe(&output);
  return answer;
}

// ---------------------------------------------------------------------------
// Modeless sessions
// ---------------------------------------------------------------------------

std::unique_ptr<DialogSession> DialogSession::Start(const DialogRequest& request) {
  int fd = -1;
  const pid_t pid = SpawnHelper(DialogBackend_HelperArguments(request), &fd);
  if (pid < 0) return nullptr;
  // Lets Poll return at once while the dialog is still open; the existing flags are read first so
  // they are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<DialogSession> session(new DialogSession());
  session->m_request = request;
  session->m_pid = pid;
  session->m_fd = fd;
  return session;
}

// After a completed Poll both handles are -1 and nothing is left to stop. Otherwise the helper is
// terminated and then reaped so that no zombie stays behind; the wait blocks until it has gone.
DialogSession::~DialogSession() {
  if (m_fd >= 0) close(m_fd);
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Dialog_Wipe(&m_output);
}

bool DialogSession::Poll(DialogAnswer* answer) {
  // A session hands out its answer once; later calls return false and leave *answer untouched.
  if (m_pid <= 0) return false;
  if (!m_eof && !ReadSome(m_fd, &m_output)) m_eof = true;
  int status = 0;
  const pid_t done = waitpid(m_pid, &status, WNOHANG);
  if (done == 0) return false;
  if (done < 0 && errno == EINTR) return false;
  // The id has been reaped and the system may reuse it; forgetting it keeps the destructor from
  // signalling another process.
  m_pid = -1;
  // What the helper wrote just before it ended.
  if (!m_eof) {
    // Back to blocking reads: ReadSome returns true for an empty non-blocking pipe, so the loop
    // would spin if another process still held the write end.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    while (ReadSome(m_fd, &m_output)) {
    }
  }
  close(m_fd);
  m_fd = -1;
  *answer = DialogBackend_ParseHelperOutput(m_request, done < 0 ? -1 : ExitCodeOf(status), m_output);
  Dialog_Wipe(&m_output);
  return true;
}
