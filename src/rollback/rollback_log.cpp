// The rollback log and assertions.
#include "rollback/rollback_log.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/game_state.h"
#include "runner/runner.h"

namespace {

// The environment value is read into a buffer of this size, as the log always
// has; longer values are cut.
constexpr size_t kEnvValueBytes = 1024;
constexpr size_t kAssertTextBytes = 1024;

uint32_t MonotonicMillis() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u);
}

RollbackLog& ProcessLog() {
  static RollbackLog log("ggpo_log", "ggpo_log_file", MonotonicMillis);
  return log;
}

}  // namespace

bool Env_IsTrue(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  char value[kEnvValueBytes];
  std::strncpy(value, raw, sizeof(value) - 1);
  value[sizeof(value) - 1] = '\0';
  return std::atoi(value) != 0 || strcasecmp(value, "true") == 0;
}

RollbackLog::RollbackLog(const char* enableVariable, const char* fileVariable, Clock clock)
    : m_enableVariable(enableVariable), m_fileVariable(fileVariable), m_clock(clock) {}

RollbackLog::~RollbackLog() {
  if (m_file != nullptr) std::fclose(m_file);
}

void RollbackLog::Settle() {
  std::call_once(m_once, [this] {
    m_enabled = Env_IsTrue(m_enableVariable);
    m_toFile = m_enabled && Env_IsTrue(m_fileVariable);
    m_start = m_clock();
  });
}

bool RollbackLog::Enabled() {
  Settle();
  return m_enabled;
}

void RollbackLog::Write(const char* format, va_list args) {
  if (!Enabled()) return;
  if (m_toFile && m_file == nullptr) {
    // Tried again at each entry until it opens; meanwhile entries go to
    // standard output.
    char name[128];
    std::snprintf(name, sizeof(name), "log-%d.log", static_cast<int>(getpid()));
    m_file = std::fopen(name, "w");
    if (m_file != nullptr) m_fileName = name;
  }
  const uint32_t elapsed = m_clock() - m_start;
  FILE* out = m_file != nullptr ? m_file : stdout;
  std::fprintf(out, "%u.%03u : ", elapsed / 1000u, elapsed % 1000u);
  std::vfprintf(out, format, args);
  std::fflush(out);
}

void Rollback_Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ProcessLog().Write(format, args);
  va_end(args);
}

void Rollback_ShowAssertBox(const char* text) {
  if (!g_RunnerHeadless && Runner_Hooks().showMessageBox != nullptr) {
    Runner_Hooks().showMessageBox(text);
    return;
  }
  std::fprintf(stderr, "GGPO Assertion Failed: %s\n", text);
}

void Rollback_AssertFailed(const char* expression, const char* file, int line) {
  char text[kAssertTextBytes];
  std::snprintf(text, sizeof(text), "Assertion: %s @ %s:%d (pid:%d)", expression, file, line,
                static_cast<int>(getpid()));
  Rollback_Log("%s\n\n\n\n", text);
  Rollback_ShowAssertBox(text);
  // A broken ring cannot go on; a failure status lets a harness see it.
  std::exit(EXIT_FAILURE);
}
