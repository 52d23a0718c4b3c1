// Log consoles. Every log line of the runner goes through one of three console
// objects with a printf-style Output: the release console (runtime errors, most
// subsystem messages), the debug console (diagnostics) and the start-up log
// console (stage names; silent unless "-debugoutput" is given). A line reaches
// the remote debugger link and the log-window hook when installed, stderr when
// system-debugger output is on, the console's log file when named, and stdout.
#pragma once

#include <string>

struct tagIConsole {
  constexpr tagIConsole() = default;
  virtual ~tagIConsole() = default;
  virtual bool Query() { return true; }
  virtual void Output(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class TConsole : public tagIConsole {
 public:
  constexpr explicit TConsole(bool debugConsole) : m_debugConsole(debugConsole) {}
  void Output(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  bool IsDebugConsole() const { return m_debugConsole; }

 private:
  bool m_debugConsole;  // false: release console (release log file); true: debug log file
};

class DummyConsole : public tagIConsole {
 public:
  constexpr DummyConsole() = default;
  void Output(const char*, ...) override {}
};

// Longest line, terminator included; longer text is cut.
constexpr int kConsoleLineBytes = 4096;

// The three consoles, alive from program start to exit. They are built at
// compile time, so a line written from any static initialiser finds them.
extern tagIConsole* g_pReleaseConsole;
extern tagIConsole* g_pDebugConsole;
extern tagIConsole* g_pStartupConsole;

// Output settings, set by the command line (and debug_event at run time).
void Console_SetReleaseLogFile(const char* path);  // "-output"; null or "" clears
void Console_SetDebugLogFile(const char* path);    // "-debugoutput"; also makes the start-up console write
void Console_SetSystemDebuggerOutput(bool on);     // "-outputdebugstring": lines also go to stderr
bool Console_SystemDebuggerOutput();

// Hooks installed by the remote debugger link and the overlay's log window.
using ConsoleSink = void (*)(const char* text);
void Console_SetDebuggerSink(ConsoleSink sink);   // null while no debugger is connected
void Console_SetLogWindowHook(ConsoleSink hook);
