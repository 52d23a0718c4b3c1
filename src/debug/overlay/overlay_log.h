// The overlay's log: one text buffer that every console line is appended to
// (from any thread, under its own lock), trimmed to its last 10 KB at line
// boundaries, and the Log window that shows it with a command line.
#pragma once

#include <cstddef>
#include <string>

// Longest log text kept, in bytes.
constexpr size_t kOverlayLogLimit = 10240;

// The console hook: appends one printed text and trims the buffer.
void DebugOverlay_LogAppend(const char* text);
// A copy of the log text (any thread).
std::string DebugOverlay_LogText();
void DebugOverlay_LogClear();
// Installs / removes the console hook.
void DebugOverlay_LogInstall();
void DebugOverlay_LogUninstall();

// Trims `text` in place as the log does: when longer than `limit`, drops
// everything before the first line start beyond the cut point (length -
// limit); "\r\n", "\n\r", "\n" and "\r" each count as one line break. With no
// such line start nothing is removed.
void DebugOverlay_TrimLog(std::string* text, size_t limit);

// Draws the log text unformatted under the log lock (the Log window).
void DebugOverlay_DrawLogText();
