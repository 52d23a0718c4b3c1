// The game's option settings: the OPTN chunk of the data file (option flags,
// the window colour and a list of named constants) and the keys of
// "options.ini" that the runner reads itself. The full pass resets the options
// to their defaults before its walk (Options_SetDefaults) and hands the OPTN
// body to Options_LoadChunk; the loader runs the options-file readers after
// opening "options.ini".
//
// The INI file is read through the IniSource interface; the file layer's INI
// parser (io/ini_file.h) stands behind it, so the runner and the ini_*
// built-ins read INI text alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/chunk_registry.h"

// Sections and keys of an INI file.
class IniSource {
 public:
  virtual ~IniSource() = default;
  // The value of a key in a section, or nothing.
  virtual std::optional<std::string> GetKeyValue(const std::string& section, const std::string& key) const = 0;
  // The section names in file order.
  virtual std::vector<std::string> Sections() const = 0;
};

class IniFile;

// An INI text held in memory, read by the file layer's parser.
class IniFileSource : public IniSource {
 public:
  explicit IniFileSource(const std::string& text);
  ~IniFileSource() override;
  std::optional<std::string> GetKeyValue(const std::string& section, const std::string& key) const override;
  std::vector<std::string> Sections() const override;

 private:
  std::unique_ptr<IniFile> m_file;
};

// Option flag bits of OPTN.
enum OptionBit : int {
  kOptFullscreen = 0,
  kOptShowCursor = 4,
  kOptAltEnterFullscreen = 9,
  kOptFreezeInactive = 15,
  kOptAllErrorsFatal = 21,
  kOptCollisionCompat = 27,
  kOptSandboxOff = 28,
  kOptCopyOnWrite = 29,
  kOptLenientJson = 30,
  kOptLenientNumbers = 31,
  kOptMethodKeepsOther = 32,
  kOptAudioErrorsPrinted = 33,
  kOptInstanceChange = 34,
  kOptDrawOffsets = 35,
};

struct OptionsState {
  // Reset on every full pass.
  bool fullscreen = false;
  bool bit1 = false, bit3 = false, bit5 = false;  // stored; nothing on this platform acts on them
  bool showCursor = true;
  bool altEnterFullscreen = true;
  bool freezeInactive = false;
  bool bit20 = false, bit22 = false;  // stored
  bool allErrorsFatal = false;
  uint32_t windowColour = 0xFFFFFF;  // 0xBBGGRR
  std::vector<const char*> constantNames;   // into the image
  std::vector<const char*> constantValues;
  // Kept when no OPTN chunk is read (their start values).
  bool collisionCompat = false;   // whole-pixel inclusive boxes
  bool sandboxOn = true;
  bool copyOnWrite = true;
  bool strictJson = true;
  bool strictNumbers = true;
  bool methodSelfAsOther = true;  // a method called from script gets the caller's self as other
  bool audioErrorsRaised = true;
  bool instanceChangeAllowed = true;
  bool drawOffsets = true;
  // Constants and options-file keys.
  int32_t sleepMargin = 10;           // milliseconds
  bool sleepMarginFromData = false;   // "@@SleepMargin" wins over everything
  uint32_t drawColour = 0xFFFFFFFF;   // restored by game preparation
  int32_t versionMajor = 0, versionMinor = 0, versionBuild = 0, versionRevision = 0;
  int32_t vertexBufferMethod = 0;
  bool alternateSync = false;
};

OptionsState& Options_State();
// Back to the process start values (tests).
void Options_ResetAll();

// The defaults set at the start of every full pass.
void Options_SetDefaults();
// OPTN: false (defaults kept) for a negative marker with a version other than
// 2 and for a damaged chunk, which also sets *damaged; an older layout (first
// word >= 0) reads nothing.
bool Options_LoadChunk(const ChunkView& chunk, bool* damaged = nullptr);

// The option layer's "options.ini" keys; nothing without a file.
void OptionsIni_ReadOptionKeys(const IniSource* ini);
// The runner's own keys of section "DEFAULT", after the option layer's.
void OptionsIni_ReadRunnerKeys(const IniSource* ini);

// The library named by a "PreGraphicsInitFile" list ('|'-separated): the first
// piece that exists as a plain file in `programFolder` (absolute, with its
// trailing '/'). Pieces are taken by their file name only, so a list can never
// reach outside the program's own folder (not the save area, not the system
// search path). Nothing when no piece exists.
std::optional<std::string> PreGraphics_ResolveLibrary(const std::string& list, const std::string& programFolder);
