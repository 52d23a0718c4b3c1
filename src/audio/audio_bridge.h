// The audio bridge's state and its two reporting paths: the library state
// (not started, up, quit), the no-audio switch, the raise flag of the audio
// error mode, the guard every bridge function passes, and the reporters that
// turn library result codes into warnings or runtime errors. Main thread only.
#pragma once

#include <cstdint>

#include "audio/qzal_hooks.h"

enum AudioLibraryState : int32_t {
  kAudioNotStarted = 0,
  kAudioUp = 1,
  kAudioQuit = 2,
};

int32_t Audio_LibraryState();
void Audio_SetLibraryState(int32_t state);
bool Audio_NoAudio();
void Audio_SetNoAudio(bool off);
bool Audio_ThrowOnError();
void Audio_SetThrowOnError(bool raise);

// True when the call may reach the library. With no audio: false, silently.
// Otherwise outside state 1 prints "Warning: Prevented call into an
// uninitialised qzal from <name>" and gives false.
bool Audio_Guard(const char* name);

// Reports a library result code and returns it unchanged: Ok and NoData pass;
// 1, 2, 3 and 6 warn with the library's last-error text; 4, 5 and 7 go to
// Audio_ReportError; any other value is reported as unknown.
AudioResult Audio_CheckResult(AudioResult code);

// Formats into 1024 bytes; raises a runtime error with the text when the raise
// flag is set, else warns "Error: <text>".
void Audio_ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a finished text (never read as a format).
void Audio_ReportErrorText(const char* text);

// ---- Start-up, shutdown, the frame and its events --------------------------
// Installs the runner's platform services as the library's hook tables.
// Idempotent; done before the chunk readers run (they allocate through the
// library) and again by Audio_Init.
void Audio_InstallHooks();
// Start-up: hooks, QZAL_Init, state up (whatever Init answered), main bus struct.
void Audio_Init();
// Shutdown: QZAL_Quit and state quit; silent when already quit.
void Audio_Quit();
// Once per frame: the library tick, then ended voices (80), queue buffers
// given back (74), finished group loads (72) and recorded data (73).
void Audio_Tick();
// After each Update stage.
void Audio_SubTick();
void Audio_SoundStopAll(bool immediately);
// Event 75 with "available" or "unavailable"; posted in every state.
void Audio_PostSystemStatus();
void Audio_GenerateQueueEvents();

// One pair of an event map: a number, or a text when `text` is set.
struct AudioEventPair {
  const char* key;
  double number = 0;
  const char* text = nullptr;
};
// Where the audio events go: the asynchronous event queue by default. The
// buffer (-1 for none) is deleted once the event has been dispatched.
using AudioEventPoster = void (*)(int32_t event, const AudioEventPair* pairs, int32_t count, int32_t buffer);
void Audio_SetEventPoster(AudioEventPoster poster);

// The common shape of a bridge function: the guard under `name`, the library
// call writing into its out-value, its result checked; the fallback when the
// call is refused or fails.
template <typename T, typename Call>
T Audio_Bridged(const char* name, T fallback, Call call) {
  if (!Audio_Guard(name)) return fallback;
  T out = fallback;
  if (Audio_CheckResult(call(&out)) != AudioResult_Ok) return fallback;
  return out;
}
// The same for a call that gives nothing back.
template <typename Call>
void Audio_BridgedVoid(const char* name, Call call) {
  if (Audio_Guard(name)) Audio_CheckResult(call());
}
