// The command-line tokenizer, the parameter table and the option settings.
#include "runner/command_line.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "gfx/d3d_device.h"

namespace {

// Turns one command-line text into option settings and a numbered parameter table. The parser
// pulls tokens one at a time; each passes through a shared token buffer and is added to the table
// while there is room, and options that take a value pull further tokens the same way. Settings,
// table and token buffer are file-wide state without a lock. Splitting a text into a list uses the
// same token rule but leaves that state alone.
RunnerSettings g_settings;
char g_token[kCommandLineTokenBytes];
std::vector<std::string> g_parameters;

// Zero is excluded, so the skipping loops stop at the terminator. The unsigned parameter keeps
// UTF-8 bytes from 128 up out of the range, so they count as token text.
bool IsSpace(unsigned char c) { return c >= 1 && c <= 32; }

// Integer conversion as the C library does it: leading digits, 0 without.
int32_t Decimal(const char* text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

}  // namespace

RunnerSettings& Runner_Settings() { return g_settings; }

void Runner_ResetSettings() {
  g_settings = RunnerSettings{};
  g_parameters.clear();
}

int32_t Parameter_Count() { return static_cast<int32_t>(g_parameters.size()); }

// The pointer refers to the table's own string, so it is good only until the table is next changed
// by a parse or a reset.
const char* Parameter_String(int32_t n) {
  if (n < 0 || n >= Parameter_Count()) return "";
  return g_parameters[static_cast<size_t>(n)].c_str();
}

const char* CommandLine_Token() { return g_token; }

namespace {

// The one token rule: spaces and control bytes separate tokens, double quotes
// group and are dropped. Reads the token at p (spaces before it skipped) into
// out, at most `limit` bytes (the rest read and dropped); the position behind
// it, at the text's end when none is left (out then empty).
const unsigned char* ReadToken(const unsigned char* p, std::string* out, size_t limit, bool* cut) {
  out->clear();
  *cut = false;
  while (IsSpace(*p)) ++p;
  bool quoted = false;
  for (; *p != '\0'; ++p) {
    // Quotes may open and close inside a token: a"b c"d reads as ab cd. An unclosed quote runs to
    // the end of the text.
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsSpace(*p)) break;
    // The limit counts bytes, so a cut can fall inside a multi-byte character. Reading goes on
    // past it so that the remainder does not become a token of its own.
    if (out->size() < limit) {
      out->push_back(static_cast<char>(*p));
    } else {
      *cut = true;
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> CommandLine_Split(const char* text) {
  std::vector<std::string> tokens;
  if (text == nullptr) return tokens;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::string token;
  bool cut = false;
  for (;;) {
    while (IsSpace(*p)) ++p;
    // Tested after the spaces are skipped, so trailing blanks add no token, while an explicit ""
    // still adds an empty one.
    if (*p == '\0') break;
    p = ReadToken(p, &token, std::string::npos, &cut);
    tokens.push_back(token);
  }
  return tokens;
}

const char* CommandLine_NextToken(const char* position) {
  g_token[0] = '\0';
  const auto* p = reinterpret_cast<const unsigned char*>(position);
  while (IsSpace(*p)) ++p;
  if (*p == '\0') return reinterpret_cast<const char*>(p);
  std::string token;
  bool cut = false;
  // One byte less than the buffer, which leaves room for the terminator written at
  // g_token[length].
  p = ReadToken(p, &token, kCommandLineTokenBytes - 1, &cut);
  const size_t length = token.size();
  std::memcpy(g_token, token.data(), length);
  g_token[length] = '\0';
  if (cut) g_pDebugConsole->Output("Command line token longer than %d bytes was cut\n", kCommandLineTokenBytes - 1);
  // Option values arrive through here too, so they take table entries just as the options do.
  if (Parameter_Count() < kCommandLineMaxParameters) {
    g_parameters.emplace_back(g_token, length);
  } else {
    g_pDebugConsole->Output("Command line has more than %d parameters; \"%s\" is not kept\n",
                            kCommandLineMaxParameters, g_token);
  }
  return reinterpret_cast<const char*>(p);
}

void Runner_ParseCommandLine(const char* commandLine) {
  g_pReleaseConsole->Output(
      "\n***************************************\n *     Vandrel v%d.%d.%d.%d    *\n"
      "***************************************\n",
      kRunnerVersion[0], kRunnerVersion[1], kRunnerVersion[2], kRunnerVersion[3]);

  RunnerSettings& s = g_settings;
  s.codeExecution = true;
  s.overlayFlags = 0;
  s.debug = false;
  s.extensionCallsOff = false;
  s.recording = false;
  s.playback = false;
  s.audio = true;
  s.inAWindow = false;
  // A null text returns before the table is cleared, so the parameters of an earlier parse remain.
  if (commandLine == nullptr) return;
  g_parameters.clear();

  const char* position = commandLine;
  // The argument of an option: the next token as it is, "" at the end.
  auto argument = [&position]() -> std::string {
    // The next token is taken whatever it looks like: after "-game -debug" the game file is
    // "-debug" and debug stays unset.
    position = CommandLine_NextToken(position);
    return g_token;
  };

  for (;;) {
    position = CommandLine_NextToken(position);
    // An empty token alone does not mean the end: a quoted "" in mid-line leaves position on the
    // separator behind it, and the loop goes on.
    if (g_token[0] == '\0' && *position == '\0') break;
    // Copied because argument() overwrites g_token.
    const std::string token = g_token;
    if (token == "-debug") {
      // Order matters: "-debug" counts only while no game file is set, and the game file is kept
      // from earlier passes.
      if (!s.gameFile.has_value()) {
        s.overlayFlags = kOverlayFlagsDebug;
        s.overlayOwnFlags = kOverlayFlagsDebug;
        s.debug = true;
      }
    } else if (token == "-trace") {
      s.trace = true;
    } else if (token == "-vmtrace") {
      s.vmTrace = true;
    } else if (token == "-ext") {
      s.extensionCallsOff = true;
    } else if (token == "-noerrors") {
      s.showErrors = false;
    } else if (token == "-oldexec") {
      s.codeExecution = false;
    } else if (token == "-noaudio") {
      s.audio = false;
    } else if (token == "-inawindow") {
      s.inAWindow = true;
    } else if (token == "-minidump") {
      s.minidump = true;
      // The last dump option wins, since each one writes both flags.
      s.fullMinidump = false;
    } else if (token == "-fullminidump") {
      s.minidump = true;
      s.fullMinidump = true;
    } else if (token == "-outputdebugstring") {
      s.outputDebugString = true;
    } else if (token == "-minidumpdir") {
      s.minidumpDir = argument();
    } else if (token == "-game") {
      s.gameFile = argument();
    } else if (token == "-exit") {
      s.exitFile = argument();
    } else if (token == "-dir" || token == "-qzdebugpath") {
      // The value is read and dropped, so that it is not taken for an option itself.
      argument();
    } else if (token == "-record") {
      // Shares inputFile with "-playback"; the later of the two options decides the name.
      s.inputFile = argument();
      s.recording = true;
    } else if (token == "-steam") {
      s.steam = true;
    } else if (token == "-software") {
      // The software device instead of the hardware one.
      GR_D3D_SetDeviceChoice(GpuDeviceChoice::Software);
    } else if (token == "-intel" || token == "-vanillaGFX" ||
               token == "-compresstextures" || token == "-runTest") {
      // Recognised; nothing on this platform depends on them.
    } else if (token == "-audiodebug") {
      // Added to the bits already there: after "-debug" the word becomes 0x40000012.
      s.overlayFlags |= kOverlayFlagsAudio;
    } else if (token == "-networkdebug") {
      s.networkDebug = true;
    } else if (token == "-playback") {
      s.inputFile = argument();
      s.playback = true;
    } else if (token == "-output") {
      s.outputFile = argument();
    } else if (token == "-debugoutput") {
      s.debugOutputFile = argument();
    } else if (token == "-headless") {
      s.headless = true;
      s.minidump = true;
      s.fullMinidump = false;
    } else if (token == "-profiledump") {
      s.profileDumpFile = argument();
      // Takes a second token, so the file must come before the count. Text without leading digits
      // gives 0.
      s.profileDumpCount = Decimal(argument().c_str());
    } else if (token == "-sleepmargin") {
      s.sleepMargin = Decimal(argument().c_str());
      s.sleepMarginGiven = true;
    } else if (token == "-multivb") {
      s.vertexBufferMethod = 1;
      s.vertexBufferMethodGiven = true;
    } else if (token == "-novb") {
      s.vertexBufferMethod = 2;
      s.vertexBufferMethodGiven = true;
    } else if (token == "-manualvsync") {
      s.manualVsync = true;
      s.manualVsyncGiven = true;
    } else if (token == "-nodirectinput") {
      s.noDirectInput = true;
    } else if (token == "-wallpaper") {
      s.wallpaper = true;
    } else if (token == "-monitor") {
      const std::string which = argument();
      if (which == "span") {
        s.monitorMode = kMonitorSpan;
      } else if (which == "main") {
        s.monitorMode = kMonitorMain;
      } else {
        s.monitorMode = kMonitorIndexed;
        // "-monitor 2" selects index 2; any other word, or a missing value, gives index 0.
        s.monitorIndex = Decimal(which.c_str());
      }
    }
  }
}

std::string CommandLine_FromArguments(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line.push_back(' ');
    const char* arg = argv[i] ? argv[i] : "";
    // Without quotes an empty argument would vanish between the separators and shift the later
    // parameters down. The arguments run, a b and an empty one become: run "a b" "".
    bool needsQuotes = arg[0] == '\0';
    for (const char* p = arg; *p != '\0'; ++p) {
      if (IsSpace(static_cast<unsigned char>(*p))) needsQuotes = true;
    }
    if (needsQuotes) line.push_back('"');
    line += arg;
    if (needsQuotes) line.push_back('"');
  }
  return line;
}
