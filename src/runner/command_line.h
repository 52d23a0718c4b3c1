// The runner's command line: the tokenizer, the parameter table that
// parameter_count and parameter_string read, and the settings each option
// sets. Runner_ParseCommandLine runs once per pass of the program's outer loop,
// before early initialisation, on the command line as one UTF-8 text.
//
// Settings keep their values across passes except the per-pass ones, which
// every parse resets first (code execution, overlay flags, debug, extension
// calls, recording, playback, audio, "-inawindow").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The runner's four-part version, as the start-up banner prints it.
inline constexpr int kRunnerVersion[4] = {2024, 14, 3, 260};

// Longest token, terminator included; longer tokens are cut (with a log line).
constexpr int kCommandLineTokenBytes = 4096;
// Entries of the parameter table; tokens beyond it are still applied as
// options but not kept (with a log line).
constexpr int kCommandLineMaxParameters = 100;

// Debug-overlay flag words set by "-debug", the options file's "Debug" key and
// "-audiodebug".
constexpr uint32_t kOverlayFlagsDebug = 0x40000002u;
constexpr uint32_t kOverlayFlagsAudio = 0x40000010u;

// Monitor placement of the window ("-monitor").
constexpr int32_t kMonitorMain = 0;
constexpr int32_t kMonitorIndexed = 1;
constexpr int32_t kMonitorSpan = 2;

struct RunnerSettings {
  // Reset on every parse.
  bool codeExecution = true;       // off with "-oldexec": code units return without running
  uint32_t overlayFlags = 0;       // debug-overlay flags
  uint32_t overlayOwnFlags = 0;    // the overlay's own flag word ("-debug")
  bool debug = false;              // debug flag ("-debug", options file "Debug")
  bool extensionCallsOff = false;  // "-ext": kinds 0 and 1 return 0 without calling
  bool recording = false;          // "-record"
  bool playback = false;           // "-playback"
  bool audio = true;               // off with "-noaudio"
  bool inAWindow = false;          // "-inawindow": clears the fullscreen bit after the header

  // Kept across passes.
  bool trace = false;              // "-trace" (and options file "Trace")
  bool vmTrace = false;            // "-vmtrace"
  bool showErrors = true;          // off with "-noerrors"
  bool minidump = false;           // crash report on a fault
  bool fullMinidump = false;
  bool outputDebugString = false;  // every log line also to the system debugger
  std::optional<std::string> minidumpDir;
  std::optional<std::string> gameFile;  // the data file to run
  std::optional<std::string> exitFile;  // the data file to run after this game ends
  std::optional<std::string> inputFile;  // "-record" / "-playback" file
  bool steam = false;              // external_* built-ins not registered
  bool networkDebug = false;
  std::optional<std::string> outputFile;       // "-output"
  std::optional<std::string> debugOutputFile;  // "-debugoutput"
  bool headless = false;
  std::optional<std::string> profileDumpFile;
  int32_t profileDumpCount = 0;
  int32_t sleepMargin = 10;         // milliseconds
  bool sleepMarginGiven = false;    // options.ini's SleepMargin is then not read
  int32_t vertexBufferMethod = 0;   // 1 "-multivb", 2 "-novb"
  bool vertexBufferMethodGiven = false;
  bool manualVsync = false;         // alternate sync method set ("-manualvsync")
  bool manualVsyncGiven = false;
  bool noDirectInput = false;
  bool wallpaper = false;
  int32_t monitorMode = kMonitorMain;
  int32_t monitorIndex = -1;
};

RunnerSettings& Runner_Settings();
// Back to the static initial values (tests; a new process starts there).
void Runner_ResetSettings();

// Writes the banner, resets the per-pass settings and applies every option of
// the text. A null text does nothing after the reset.
void Runner_ParseCommandLine(const char* commandLine);

// Reads the next token from `position` into the token buffer and appends a
// copy to the parameter table; returns the position behind the token. At the
// end of the text the token is empty and nothing is appended.
const char* CommandLine_NextToken(const char* position);
// The current token.
const char* CommandLine_Token();
// The tokens of a text by the same rule, whole (no length cut, no table);
// nothing for a null text.
std::vector<std::string> CommandLine_Split(const char* text);

int32_t Parameter_Count();
// Entry n, or "" outside 0 .. count - 1.
const char* Parameter_String(int32_t n);

// Joins program arguments into one command line for the tokenizer: an argument
// with a space or control byte, or an empty one, is put in quotes. Quotes
// inside an argument cannot be expressed to this tokenizer (they only group),
// so such an argument reaches the parser without them.
std::string CommandLine_FromArguments(int argc, char** argv);
