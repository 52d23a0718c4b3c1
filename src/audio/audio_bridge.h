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
