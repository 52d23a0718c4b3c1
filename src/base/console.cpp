// Console objects and the path of one log line.
#include "base/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Constant-initialised: no static initialiser of another file can run before them.
constinit TConsole g_release(false);
constinit TConsole g_debug(true);
constinit DummyConsole g_startupDummy;
constinit TConsole g_startupWriting(true);

// Paths of the log files; fixed-size so that a line needs no heap allocation.
constinit char g_releaseLogFile[4096] = {};
constinit char g_debugLogFile[4096] = {};
constinit std::atomic<bool> g_systemDebugger{false};
constinit std::atomic<ConsoleSink> g_debuggerSink{nullptr};
constinit std::atomic<ConsoleSink> g_logWindowHook{nullptr};

void SetPath(char* dst, const char* path) {
  if (!path) path = "";
  std::snprintf(dst, 4096, "%s", path);
}

void AppendToFile(const char* path, const char* text) {
  if (!path[0]) return;
  FILE* f = std::fopen(path, "a+");
  if (!f) return;
  std::fprintf(f, "%s", text);
  std::fclose(f);
}

// Folds every CR LF and LF CR pair into one LF; a lone CR or LF stays.
void WriteNormalised(const char* text) {
  char out[kConsoleLineBytes];
  size_t n = 0;
  for (size_t i = 0; text[i]; ++i) {
    char c = text[i];
    char next = text[i + 1];
    if ((c == '\r' && next == '\n') || (c == '\n' && next == '\r')) {
      out[n++] = '\n';
      ++i;
    } else {
      out[n++] = c;
    }
  }
  std::fwrite(out, 1, n, stdout);
  std::fflush(stdout);
}

}  // namespace

constinit tagIConsole* g_pReleaseConsole = &g_release;
constinit tagIConsole* g_pDebugConsole = &g_debug;
constinit tagIConsole* g_pStartupConsole = &g_startupDummy;

void TConsole::Output(const char* format, ...) {
  if (!format) return;
  char text[kConsoleLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  if (ConsoleSink sink = g_debuggerSink.load()) sink(text);
  if (ConsoleSink hook = g_logWindowHook.load()) hook(text);
  if (g_systemDebugger.load()) std::fputs(text, stderr);
  AppendToFile(m_debugConsole ? g_debugLogFile : g_releaseLogFile, text);
  WriteNormalised(text);
}

void Console_SetReleaseLogFile(const char* path) { SetPath(g_releaseLogFile, path); }

void Console_SetDebugLogFile(const char* path) {
  SetPath(g_debugLogFile, path);
  g_pStartupConsole = g_debugLogFile[0] ? static_cast<tagIConsole*>(&g_startupWriting)
                                        : static_cast<tagIConsole*>(&g_startupDummy);
}

void Console_SetSystemDebuggerOutput(bool on) { g_systemDebugger.store(on); }
bool Console_SystemDebuggerOutput() { return g_systemDebugger.load(); }
void Console_SetDebuggerSink(ConsoleSink sink) { g_debuggerSink.store(sink); }
void Console_SetLogWindowHook(ConsoleSink hook) { g_logWindowHook.store(hook); }
