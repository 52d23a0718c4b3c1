// The rollback log and assertions: the saved-frame ring and the input records
// trace their work to a log that is off unless the environment asks for it
// (`ggpo_log`; `ggpo_log_file` sends it to "log-<pid>.log" instead of
// standard output), each entry behind the milliseconds since the first one.
// An internal assertion that fails is logged, shown (a message box, or
// standard error when headless) and ends the process with a failure status.
//
// Callers: the ring and the input records. The flags and the start time are
// settled once, at the first entry, even with several threads logging.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// True when the variable exists and its value (first 1023 bytes) either
// starts with a non-zero decimal number or is "true" in any case.
bool Env_IsTrue(const char* name);

// One log: the process has one (Rollback_Log); tests make their own with a
// clock and environment names of their choice.
class RollbackLog {
 public:
  // Milliseconds of a monotonic clock.
  using Clock = uint32_t (*)();
  RollbackLog(const char* enableVariable, const char* fileVariable, Clock clock);
  ~RollbackLog();
  RollbackLog(const RollbackLog&) = delete;
  RollbackLog& operator=(const RollbackLog&) = delete;

  void Write(const char* format, va_list args);
  bool Enabled();
  // The file the log writes to ("" while it writes to standard output).
  const std::string& FileName() const { return m_fileName; }

 private:
  void Settle();

  const char* m_enableVariable;
  const char* m_fileVariable;
  Clock m_clock;
  std::once_flag m_once;
  bool m_enabled = false;
  bool m_toFile = false;
  uint32_t m_start = 0;
  FILE* m_file = nullptr;
  std::string m_fileName;
};

// The process's log: writes one entry when `ggpo_log` is on.
void Rollback_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs "Assertion: <expression> @ <file>:<line> (pid:<pid>)", shows it, and
// ends the process with exit status 1.
[[noreturn]] void Rollback_AssertFailed(const char* expression, const char* file, int line);
// A warning box (standard error when headless or without a window layer).
void Rollback_ShowAssertBox(const char* text);
