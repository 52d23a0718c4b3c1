// The options chunk and the options file.
#include "runner/options.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/console.h"
#include "io/ini_file.h"
#include "platform/os/os.h"
#include "platform/os/process.h"
#include "runner/command_line.h"

namespace {

// Holds the process's one set of option settings and fills it from the binary options chunk and
// from INI text. The order decides who wins: defaults first, then the chunk, then the INI readers,
// which leave alone what the command line or the chunk has already fixed. Reading the INI keys can
// also load a native library and call into it, before the plain keys are looked at.
OptionsState g_options;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Parsing stops at the first character that is not a digit: "12ms" gives 12, and text without a
// leading number gives 0, so callers cannot tell such text from a real 0.
int32_t Decimal(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// Works on the full 64 bits, since option bits go up to 35.
bool Bit(uint64_t flags, int bit) { return ((flags >> bit) & 1) != 0; }

// The export a pre-graphics library offers: called with the argument text.
using PreGraphicsInit = void (*)(const char* argument);

// Each failure is logged and ends the call; the caller is not told, so start-up goes on without
// the library.
void CallPreGraphicsInit(const std::string& list, const std::string& argument) {
  const std::optional<std::string> library = PreGraphics_ResolveLibrary(list, os::ProgramFolder());
  if (!library) {
    g_pDebugConsole->Output("Failed to initialized extension, tried files: %s.\n", list.c_str());
    return;
  }
  // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load and not a
  // later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  void* handle = dlopen(library->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    g_pDebugConsole->Output("Failed to initialized extension, tried files: %s.\n", list.c_str());
    return;
  }
  // The library stays loaded: what it set up must outlive this call.
  auto init = reinterpret_cast<PreGraphicsInit>(dlsym(handle, "PreGraphicsInitialisation"));
  if (init == nullptr) {
    g_pDebugConsole->Output("Unable to find function PreGraphicsInitialisation in %s\n", library->c_str());
    return;
  }
  init(argument.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// INI text
// ---------------------------------------------------------------------------

IniFileSource::IniFileSource(const std::string& text) : m_file(std::make_unique<IniFile>()) {
  m_file->LoadFromString(text.c_str());
}

IniFileSource::~IniFileSource() = default;

std::optional<std::string> IniFileSource::GetKeyValue(const std::string& section, const std::string& key) const {
  const IniEntry* entry = m_file->GetKeyValue(section.c_str(), key.c_str());
  if (entry == nullptr) return std::nullopt;
  return entry->value;
}

// Sorts by section id, because walking the parser's map need not give file order. The order
// matters to OptionsIni_ReadOptionKeys, which starts the pre-graphics libraries section by
// section.
std::vector<std::string> IniFileSource::Sections() const {
  std::vector<const IniSection*> sections;
  for (const auto& [name, section] : m_file->Sections()) sections.push_back(section.get());
  std::sort(sections.begin(), sections.end(), [](const IniSection* a, const IniSection* b) { return a->id < b->id; });
  std::vector<std::string> names;
  for (const IniSection* section : sections) names.push_back(section->name);
  return names;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

OptionsState& Options_State() { return g_options; }
// Unlike Options_SetDefaults, this also resets the fields that outlive a full pass, such as
// sleepMarginFromData.
void Options_ResetAll() { g_options = OptionsState{}; }

// Touches just the fields listed here. The others, such as sandboxOn or sleepMargin, keep their
// value, so a pass that reads no chunk leaves them as they were.
void Options_SetDefaults() {
  OptionsState& o = g_options;
  o.fullscreen = false;
  o.bit1 = o.bit3 = o.bit5 = false;
  o.freezeInactive = false;
  o.bit20 = o.bit22 = false;
  o.allErrorsFatal = false;
  o.showCursor = true;
  o.altEnterFullscreen = true;
  o.windowColour = 0xFFFFFF;
  o.constantNames.clear();
  o.constantValues.clear();
}

// Reads and checks the whole chunk before the first write to the state, so a false return leaves
// the options untouched. The skipped bytes must still be stepped over, as the fields are found by
// position alone.
bool Options_LoadChunk(const ChunkView& chunk, bool* damaged) {
  bool ignored = false;
  if (damaged == nullptr) damaged = &ignored;
  *damaged = false;
  ByteReader r = chunk.Reader();
  const int32_t marker = r.S32();
  *damaged = !r.Ok();
  // One return serves two cases: a chunk too short for its first word gives false, an older layout
  // gives true with nothing read.
  if (!r.Ok() || marker >= 0) return r.Ok();  // an older layout: nothing is read
  const int32_t version = r.S32();
  if (version != 2) return false;
  const uint64_t flags = r.U64();
  r.Skip(4);
  const uint32_t colour = r.U32();
  r.Skip(36);
  const int32_t count = r.S32();
  // Counts 8 bytes for each constant: with 20 bytes left at most 2 fit (20 / 8), so a count of 3
  // is refused before the loop runs.
  if (!r.Ok() || count < 0 || static_cast<uint64_t>(count) > r.Left() / 8) {
    *damaged = true;
    return false;
  }
  // Resolve every constant before anything changes, so a damaged list leaves
  // the defaults.
  std::vector<std::pair<const char*, const char*>> constants;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = r.Text();
    const char* value = r.Text();
    constants.emplace_back(name, value);
  }
  if (!r.Ok()) {
    *damaged = true;
    return false;
  }

  OptionsState& o = g_options;
  const RunnerSettings& settings = Runner_Settings();
  // A window asked for in the runner settings beats the flag in the data.
  o.fullscreen = Bit(flags, kOptFullscreen) && !settings.inAWindow;
  o.bit1 = Bit(flags, 1);
  o.bit3 = Bit(flags, 3);
  o.showCursor = Bit(flags, kOptShowCursor);
  o.bit5 = Bit(flags, 5);
  o.windowColour = colour;
  o.altEnterFullscreen = Bit(flags, kOptAltEnterFullscreen);
  // The next four bits are stored inverted: a set bit turns the strict behaviour off. Flags of
  // 0x40000000 have bit 30 set and make strictJson false; flags of 0 leave all four true.
  o.strictJson = !Bit(flags, kOptLenientJson);
  o.methodSelfAsOther = !Bit(flags, kOptMethodKeepsOther);
  o.strictNumbers = !Bit(flags, kOptLenientNumbers);
  o.audioErrorsRaised = !Bit(flags, kOptAudioErrorsPrinted);
  o.freezeInactive = Bit(flags, kOptFreezeInactive);
  o.bit20 = Bit(flags, 20);
  o.allErrorsFatal = Bit(flags, kOptAllErrorsFatal);
  o.bit22 = Bit(flags, 22);
  // Wallpaper mode overrides the bit: the sandbox goes off just when bit 28 is set and the runner
  // is not in that mode.
  o.sandboxOn = !(Bit(flags, kOptSandboxOff) && !settings.wallpaper);
  o.collisionCompat = Bit(flags, kOptCollisionCompat);
  o.copyOnWrite = Bit(flags, kOptCopyOnWrite);
  o.instanceChangeAllowed = Bit(flags, kOptInstanceChange);
  o.drawOffsets = Bit(flags, kOptDrawOffsets);

  // Names and values are parallel arrays, so each branch below that stores a name stores a value
  // too. Names starting with "@@" that match a branch become settings and stay out of the list.
  o.constantNames.clear();
  o.constantValues.clear();
  for (const auto& [name, value] : constants) {
    // The number parsers need a non-null pointer, so they read v; the list itself keeps the null.
    const char* v = value ? value : "";
    // Handled first, since strcmp must not get a null name. The entry is kept, so later constants
    // hold their positions.
    if (name == nullptr) {
      o.constantNames.push_back(nullptr);
      o.constantValues.push_back(value);
    } else if (std::strcmp(name, "@@SleepMargin") == 0) {
      o.sleepMargin = static_cast<int32_t>(std::strtol(v, nullptr, 10));
      // Tells OptionsIni_ReadOptionKeys to ignore the file's SleepMargin.
      o.sleepMarginFromData = true;
    } else if (std::strcmp(name, "@@DrawColour") == 0) {
      // Base 0 lets the prefix choose: "0xFF" gives 255, "010" is octal and gives 8.
      o.drawColour = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));  // C base prefixes
    } else if (std::strcmp(name, "@@VersionMajor") == 0) {
      o.versionMajor = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    } else if (std::strcmp(name, "@@VersionMinor") == 0) {
      o.versionMinor = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    } else if (std::strcmp(name, "@@VersionBuild") == 0) {
      o.versionBuild = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    } else if (std::strcmp(name, "@@VersionRevision") == 0) {
      o.versionRevision = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    } else {
      o.constantNames.push_back(name);
      o.constantValues.push_back(value);
    }
  }
  return true;
}

void OptionsIni_ReadOptionKeys(const IniSource* ini) {
  if (ini == nullptr) return;
  for (const std::string& section : ini->Sections()) {
    // Looked up in all sections, not in one fixed section; the argument comes from the section
    // that names the library.
    if (std::optional<std::string> list = ini->GetKeyValue(section, "PreGraphicsInitFile")) {
      CallPreGraphicsInit(*list, ini->GetKeyValue(section, "PreGraphicsInitArg").value_or(""));
    }
  }
  RunnerSettings& settings = Runner_Settings();
  OptionsState& o = g_options;
  if (!settings.vertexBufferMethodGiven) {
    if (std::optional<std::string> v = ini->GetKeyValue("Windows", "VertexBufferMethod")) {
      const int32_t method = Decimal(*v);
      // A number outside 0 to 2 is ignored and the earlier method stays.
      if (method >= 0 && method <= 2) o.vertexBufferMethod = method;
    }
  }
  if (!settings.manualVsyncGiven) {
    if (std::optional<std::string> v = ini->GetKeyValue("Windows", "AlternateSyncMethod")) {
      // The key can switch this on but not off: a value of 0 changes nothing.
      if (Decimal(*v) != 0) o.alternateSync = true;
    }
  }
  // The command line comes first, then the chunk's "@@SleepMargin", then this key, where "-5"
  // becomes 0.
  if (!settings.sleepMarginGiven && !o.sleepMarginFromData) {
    if (std::optional<std::string> v = ini->GetKeyValue("Windows", "SleepMargin")) {
      const int32_t margin = Decimal(*v);
      o.sleepMargin = margin < 0 ? 0 : margin;
    }
  }
}

void OptionsIni_ReadRunnerKeys(const IniSource* ini) {
  // Called before the null test, as it makes that test itself.
  OptionsIni_ReadOptionKeys(ini);
  if (ini == nullptr) return;
  // Orientation keys: "True", or a short decimal text that is not 0. Nothing on
  // this platform rotates the display, so they are read and dropped.
  for (const char* key : {"OrientLandscape", "OrientLandscapeFlipped", "OrientPortrait", "OrientPortraitFlipped"}) {
    (void)ini->GetKeyValue("DEFAULT", key);
  }
  RunnerSettings& settings = Runner_Settings();
  if (std::optional<std::string> v = ini->GetKeyValue("DEFAULT", "Debug")) {
    const int32_t debug = Decimal(*v);
    settings.debug = debug != 0;
    // A value of 0 clears settings.debug but leaves the overlay flags as they are.
    if (debug != 0) settings.overlayFlags = kOverlayFlagsDebug;
  }
  if (std::optional<std::string> v = ini->GetKeyValue("DEFAULT", "Trace")) settings.trace = Decimal(*v) != 0;
}

// With the folder "/g/", the list "a/x.so | y.so" tries "/g/x.so" and then "/g/y.so". Pieces are
// trimmed first, so blanks around '|' do no harm.
std::optional<std::string> PreGraphics_ResolveLibrary(const std::string& list, const std::string& programFolder) {
  std::string piece;
  std::istringstream pieces(list);
  while (std::getline(pieces, piece, '|')) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    // Both slash kinds count, so a Windows path is cut down to its file name as well.
    const size_t slash = piece.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? piece : piece.substr(slash + 1);
    // A piece that ends in a slash leaves no name, and "." or ".." would name a folder.
    if (name.empty() || name == "." || name == "..") continue;
    const std::string path = programFolder + name;
    if (os::FileReadable(path)) return path;
  }
  return std::nullopt;
}
