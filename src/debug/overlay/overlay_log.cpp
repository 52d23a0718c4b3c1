// The overlay's log buffer.
#include "debug/overlay/overlay_log.h"

#include <imgui.h>

#include "base/console.h"
#include "base/mutex.h"

namespace {

// Collects console text in one string under one mutex, which is taken to append, copy, clear and
// draw. Trimming takes no lock itself and runs inside the append's hold.
Mutex& LogLock() {
  static Mutex lock("g_ImGuiTextMutex");
  return lock;
}
std::string g_log;

}  // namespace

void DebugOverlay_TrimLog(std::string* text, size_t limit) {
  if (text->size() <= limit) return;
  const size_t cut = text->size() - limit;
  // Searches from the cut onward: "ab\ncd\nef" with limit 4 is cut at index 4, finds the break at
  // 5 and keeps "ef".
  for (size_t i = cut; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '\n' && c != '\r') continue;
    size_t start = i + 1;
    // A two-character break ("\r\n" or "\n\r") counts once.
    if (start < text->size()) {
      const char d = (*text)[start];
      if ((d == '\n' || d == '\r') && d != c) ++start;
    }
    text->erase(0, start);
    return;
  }
}

void DebugOverlay_LogAppend(const char* text) {
  if (text == nullptr) return;
  MutexGuard guard(&LogLock());
  g_log.append(text);
  DebugOverlay_TrimLog(&g_log, kOverlayLogLimit);
}

std::string DebugOverlay_LogText() {
  MutexGuard guard(&LogLock());
  return g_log;
}

void DebugOverlay_LogClear() {
  MutexGuard guard(&LogLock());
  g_log.clear();
}

void DebugOverlay_LogInstall() { Console_SetLogWindowHook(DebugOverlay_LogAppend); }
void DebugOverlay_LogUninstall() {
  // The hook goes first, so later console lines do not refill the cleared log.
  Console_SetLogWindowHook(nullptr);
  DebugOverlay_LogClear();
}

void DebugOverlay_DrawLogText() {
  // ImGui reads the string in place, so no append may move it meanwhile.
  MutexGuard guard(&LogLock());
  ImGui::TextUnformatted(g_log.data(), g_log.data() + g_log.size());
}
