// Runtime, debug and extension built-ins, and the miscellaneous module's
// registration step. Misc_RegisterBuiltins enters 115 built-ins in one go: the
// flex-panel built-ins first, then event dispatch, external calls, window
// queries, debug output and commands, the debug overlay switches, the GIF
// writer, alarms, the variable and struct built-ins, the collector controls,
// the clipboard, the date built-ins, game speed and the extension queries.
//
// Many of them act on subsystems built above this library (objects and
// events, the extension system, the window, the clipboard, the GIF writer, the
// remote debugger, the resource tables). Each such owner reaches this module
// through one hook table of its own (MiscEventHooks, MiscExtensionHooks, ...),
// filled at start-up; while a table is empty its built-ins answer neutrally
// (false, undefined, an empty text) or raise a clear error, as noted per hook.
//
// Owns the debug option flags and the debug overlay's state (read by the
// interpreter, the consoles, the error dialog and the overlay), and the
// compiled code's forms of choose, max and min. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/function_table.h"
#include "core/rvalue.h"

class CInstance;

// Registers the built-ins in their documented order (once per game load).
void Misc_RegisterBuiltins();

// ---------------------------------------------------------------------------
// State owned here
// ---------------------------------------------------------------------------

// Debug option flags. Multithreaded freeing lives with the collector
// (GC_SetMultithreaded), errors-on-warning with the error path
// (Error_SetOnWarning) and system-debugger output with the consoles.
struct DebugOptions {
  bool vmTrace = false;           // the interpreter's trace ("-vmtrace", "VMTraceOn")
  bool badRefsIgnore = false;     // tolerate bad references ("VMBadRefsIgnore")
  bool breakOnError = false;      // break into an attached debugger on an error ("BreakOnError")
  bool debugActivation = false;   // log window activation ("DebugActivation")
};
DebugOptions& Misc_DebugOptions();

// Bits of the overlay's open-windows word.
constexpr uint32_t kOverlayOpen = 0x40000000;
constexpr uint32_t kOverlayFrameRateWindow = 0x2;
constexpr uint32_t kOverlayLogWindow = 0x4;

struct DebugOverlayState {
  uint32_t openWindows = 0;     // kOverlay* bits
  uint32_t minimised = 0;       // bit 1: the frame-rate window is minimised
  float scale = 1.0f;           // 0.5 .. 4
  float alpha = 0.8f;           // background alpha 0 .. 1
  bool gamepadInput = true;     // the overlay takes gamepad input
  int32_t gamepadIndex = -1;    // -1: any gamepad
};
DebugOverlayState& Misc_DebugOverlay();

// Puts the flags and the overlay back to their start values (tests, restart).
void Misc_ResetState();

// ---------------------------------------------------------------------------
// Hook tables of the owners built later
// ---------------------------------------------------------------------------

// Objects subsystem: event dispatch and alarms. Without it events run nothing
// (false), event_inherited raises its "non-instance" error, alarms read -1.
struct MiscEventHooks {
  // Runs (type, number) of the object (-1: self's own object) on self with
  // other; true when a handler ran.
  bool (*perform)(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t number) = nullptr;
  // Runs the parent object's handler of the current event; false when there is
  // no current event object.
  bool (*performInherited)(CInstance* self, CInstance* other) = nullptr;
  // Posts the ds_map as an asynchronous event of that type.
  void (*performAsync)(int32_t type, int32_t mapIndex) = nullptr;
  // The instance's alarm (-1 outside 0 .. 11) and its store.
  int32_t (*alarmGet)(CInstance* self, int32_t index) = nullptr;
  void (*alarmSet)(CInstance* self, int32_t index, int32_t steps) = nullptr;
};
void Misc_SetEventHooks(const MiscEventHooks& hooks);

// Runner host: external libraries and extension packages. Without it external
// calls are registered, definitions fail ("Error defining an external
// function.") and no package exists.
struct MiscExtensionHooks {
  // "-steam" or the header's info flag 0x1000: external calls are not registered.
  bool (*externalCallsDisabled)() = nullptr;
  // Running as a live wallpaper: the external built-ins raise and go on.
  bool (*isLiveWallpaper)() = nullptr;
  // Defines an external function; its id, or -1.
  int32_t (*defineExternal)(const char* library, const char* name, int32_t callType, int32_t argumentCount,
                            const bool* stringArguments, bool stringResult) = nullptr;
  void (*callExternal)(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args,
                       RValue* result) = nullptr;
  void (*freeExternal)(const char* library) = nullptr;
  // The loaded package with exactly that name, -1 when none.
  int32_t (*findPackage)(const char* name) = nullptr;
  const char* (*packageVersion)(int32_t package) = nullptr;
  int32_t (*optionCount)(int32_t package) = nullptr;
  const char* (*optionName)(int32_t package, int32_t index) = nullptr;
  // The option's decoded, typed value into *out (undefined beforehand); false
  // for an unknown option.
  bool (*optionValue)(int32_t package, const char* option, RValue* out) = nullptr;
};
void Misc_SetExtensionHooks(const MiscExtensionHooks& hooks);

// Graphics device layer: the native window and device handles (null without).
struct MiscWindowHooks {
  void* (*windowHandle)() = nullptr;
  void* (*windowDevice)() = nullptr;
};
void Misc_SetWindowHooks(const MiscWindowHooks& hooks);

// Input and platform services: the clipboard (empty without).
struct MiscClipboardHooks {
  bool (*hasText)() = nullptr;
  void (*setText)(const char* text) = nullptr;
  bool (*getText)(std::string* out) = nullptr;
};
void Misc_SetClipboardHooks(const MiscClipboardHooks& hooks);

// Routines registered in place for owners that bring whole built-ins: the GIF
// writer's four and the flex-panel module's registration step. A GIF built-in
// without its routine raises "<name> :: the GIF writer is not available".
struct MiscBuiltinHooks {
  BuiltinRoutine gifOpen = nullptr;
  BuiltinRoutine gifAddSurface = nullptr;
  BuiltinRoutine gifSave = nullptr;
  BuiltinRoutine gifSaveBuffer = nullptr;
  // FlexPanel_RegisterBuiltins: registers the flexpanel_ built-ins first.
  void (*registerFlexPanel)() = nullptr;
};
void Misc_SetBuiltinHooks(const MiscBuiltinHooks& hooks);
const MiscBuiltinHooks& Misc_BuiltinHooks();

// Handle tables whose figures "ResourceCounts" reports with count, highest
// index and allocated size.
enum MiscTableKind : int32_t {
  kTableDsList,
  kTableDsMap,
  kTableDsQueue,
  kTableDsGrid,
  kTableDsPriority,
  kTableDsStack,
  kTableMpGrid,
  kTableBuffer,
  kTableVertexBuffer,
  kTableAudioEmitter,
  kTableParticleSystem,
  kTableParticleType,
  kMiscTableKindCount
};
// Resources whose count alone it reports.
enum MiscCountKind : int32_t {
  kCountSurface,
  kCountParticleEmitter,
  kCountTimeSource,
  kCountSprite,
  kCountPath,
  kCountFont,
  kCountRoom,
  kCountTimeline,
  kMiscCountKindCount
};
struct MiscTableFigures {
  int32_t count = 0;
  int32_t maxIndex = 0;
  int32_t allocated = 0;
};

// Remote debugger, header and resource tables: what the debug built-ins report.
// Without a hook a figure is 0, the game is not quiet and nothing is queued.
struct MiscDebugHooks {
  // The header marks the game as quiet: nothing is queued for the debugger.
  bool (*gameIsQuiet)() = nullptr;
  // Debug_AddMessage: queues text for the remote debugger.
  void (*addMessage)(int32_t category, const char* text) = nullptr;
  MiscTableFigures (*tableFigures[kMiscTableKindCount])() = {};
  int32_t (*count[kMiscCountKindCount])() = {};
  // The instance list: false when it does not exist; otherwise visits each
  // instance's object name (null for an instance without object).
  bool (*forEachInstance)(void (*visit)(const char* objectName, void* context), void* context) = nullptr;
};
void Misc_SetDebugHooks(const MiscDebugHooks& hooks);

// ---------------------------------------------------------------------------
// Routines for extensions and compiled code
// ---------------------------------------------------------------------------

// The option's typed value into *out (undefined when unknown).
void Extension_GetOptionValue(const char* package, const char* option, RValue* out);
// The value as a real: 1 or 0 for a bool, a number as it is, a text read as a
// number (0 when it does not read), 0 for an unknown option.
double Extension_GetOptionReal(const char* package, const char* option);
// The value's text form ("undefined" for an unknown option); valid until the
// end of the frame.
const char* Extension_GetOptionString(const char* package, const char* option);
// The package's version text, "undefined" for an unknown package.
const char* Extension_GetVersionByName(const char* package);

// The compiled forms of choose, max and min: the number 0 without arguments.
void Compiled_Choose(RValue* result, int32_t argc, RValue** args);
void Compiled_Max(RValue* result, int32_t argc, RValue** args);
void Compiled_Min(RValue* result, int32_t argc, RValue** args);

// Prints a text as show_debug_message does: to the release console in pieces
// of at most 1023 bytes with a line break after the last, then (unless the
// game is quiet) queued for the remote debugger.
void Misc_PrintDebugMessage(const char* text, size_t length);
