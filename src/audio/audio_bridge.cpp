// Bridge state, guard and error reporting.
#include "audio/audio_bridge.h"

#include <cstdarg>
#include <cstdio>

#include "core/error.h"

namespace {
// Starts outside kAudioUp, so Audio_Guard refuses calls until Audio_Init moves it on.
int32_t g_state = kAudioNotStarted;
bool g_noAudio = false;
bool g_raise = true;
constexpr size_t kReportBytes = 1024;
}  // namespace

int32_t Audio_LibraryState() { return g_state; }
void Audio_SetLibraryState(int32_t state) { g_state = state; }
bool Audio_NoAudio() { return g_noAudio; }
void Audio_SetNoAudio(bool off) { g_noAudio = off; }
bool Audio_ThrowOnError() { return g_raise; }
void Audio_SetThrowOnError(bool raise) { g_raise = raise; }

bool Audio_Guard(const char* name) {
  // The no-audio switch is tested before the state, so a run without sound does not print a
  // warning for each refused call.
  if (g_noAudio) return false;
  if (g_state != kAudioUp) {
    Error_Warn("Warning: Prevented call into an uninitialised qzal from %s\n", name);
    return false;
  }
  return true;
}

void Audio_ReportErrorText(const char* text) {
  if (g_raise) {
    Error_RaiseText(text);
  } else {
    // The text is an argument of %s, so a percent sign in it is printed and not read as a
    // conversion.
    Error_Warn("Error: %s", text);
  }
}

void Audio_ReportError(const char* format, ...) {
  char text[kReportBytes];
  va_list args;
  va_start(args, format);
  // vsnprintf writes at most 1023 characters and the terminator, so a longer message is cut.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Audio_ReportErrorText(text);
}

AudioResult Audio_CheckResult(AudioResult code) {
  switch (code) {
    case AudioResult_Ok:
    case AudioResult_NoData: break;
    // These four warn whatever the raise flag says; the next group goes through
    // Audio_ReportErrorText and so can raise.
    case AudioResult_Failed:
    case AudioResult_NotInitialised:
    case AudioResult_InvalidArgument:
    case AudioResult_InvalidInstance: Error_Warn("Error: %s", QZAL_GetErrorString()); break;
    case AudioResult_InvalidOperation:
    case AudioResult_InvalidHandle:
    case AudioResult_InvalidValue: Audio_ReportErrorText(QZAL_GetErrorString()); break;
    default: Audio_ReportErrorText("Unknown qzal error - please report this as a bug!\n"); break;
  }
  return code;
}
