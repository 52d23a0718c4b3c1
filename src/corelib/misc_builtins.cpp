// Runtime, debug and extension built-ins and the miscellaneous registration.
#include "corelib/misc_builtins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/call.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "corelib/builtin_values.h"
#include "corelib/date_builtins.h"
#include "corelib/random.h"
#include "corelib/string_builtins.h"
#include "corelib/variable_builtins.h"

namespace {

// The statics from here to the debug hooks are shared by all the built-ins below. The options and
// overlay hold state that scripts change; the hook tables hold function pointers that other
// subsystems install through the setters. A hook pointer is tested before it is called, so a
// built-in whose subsystem installed nothing falls back to a default, a report or no action.
DebugOptions g_debugOptions;
DebugOverlayState g_debugOverlay;
MiscEventHooks g_eventHooks;
MiscExtensionHooks g_extensionHooks;
MiscWindowHooks g_windowHooks;
MiscClipboardHooks g_clipboardHooks;
MiscBuiltinHooks g_builtinHooks;
MiscDebugHooks g_debugHooks;

// Longest piece of debug text printed in one line: the console's printf
// buffer holds 1024 bytes with the terminator.
constexpr size_t kDebugPrintPiece = 1023;
constexpr size_t kDebugPrintWhole = 1024;
// Remote-debugger message category of script output.
constexpr int32_t kDebugMessageCategory = 1;
// The Other event type; user events are its numbers from 10 on.
constexpr int32_t kEventTypeOther = 7;
constexpr int32_t kEventUserBase = 10;
// Most arguments an external function takes, and most that may be texts.
constexpr int32_t kExternalMaxArguments = 16;
constexpr int32_t kExternalMaxStringArguments = 4;

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

// Self is typed CInstance* but may be null or a plain struct, so the object's kind is read through
// the base type. The alarm built-ins use this as their gate before they hand self to a hook.
bool IsInstance(CInstance* self) {
  const QZObjectBase* object = reinterpret_cast<QZObjectBase*>(self);
  return object != nullptr && object->kind == kObjKindInstance;
}

// Without the hook the game counts as not quiet, so messages still go to the debugger queue.
bool GameIsQuiet() { return g_debugHooks.gameIsQuiet != nullptr && g_debugHooks.gameIsQuiet(); }

// The hook receives only a pointer and no length, so text must end with a null byte.
void QueueForDebugger(const char* text) {
  if (!GameIsQuiet() && g_debugHooks.addMessage != nullptr) g_debugHooks.addMessage(kDebugMessageCategory, text);
}

// A new plain struct in result.
QZObjectBase* NewStruct(RValue& result) {
  // What result held is released before the struct takes its place. The returned pointer carries
  // no reference of its own: result holds the struct, and callers may fill it only while result
  // keeps it.
  RValue_Free(&result);
  RValue_NewStruct(&result);
  Struct_InitGeneric(&result);
  return result.obj;
}

}  // namespace

// Both accessors return the live object, so a caller can change the state in place.
// Misc_ResetState assigns into the same objects, which keeps such references valid across a reset.
DebugOptions& Misc_DebugOptions() { return g_debugOptions; }
DebugOverlayState& Misc_DebugOverlay() { return g_debugOverlay; }

// Only the options and the overlay go back to their defaults. The hook tables stay as installed,
// and so do settings held by other modules, such as the collector's threading or the
// error-on-warning switch.
void Misc_ResetState() {
  g_debugOptions = DebugOptions{};
  g_debugOverlay = DebugOverlayState{};
}

// Each setter replaces its whole table, so a pointer left null in the new table drops the hook
// that was there. The extension and built-in hooks must be in place before Misc_RegisterBuiltins
// runs, because registration itself asks externalCallsDisabled and calls registerFlexPanel.
void Misc_SetEventHooks(const MiscEventHooks& hooks) { g_eventHooks = hooks; }
void Misc_SetExtensionHooks(const MiscExtensionHooks& hooks) { g_extensionHooks = hooks; }
void Misc_SetWindowHooks(const MiscWindowHooks& hooks) { g_windowHooks = hooks; }
void Misc_SetClipboardHooks(const MiscClipboardHooks& hooks) { g_clipboardHooks = hooks; }
void Misc_SetBuiltinHooks(const MiscBuiltinHooks& hooks) { g_builtinHooks = hooks; }
const MiscBuiltinHooks& Misc_BuiltinHooks() { return g_builtinHooks; }
void Misc_SetDebugHooks(const MiscDebugHooks& hooks) { g_debugHooks = hooks; }

// ===========================================================================
// Debug output
// ===========================================================================

void Misc_PrintDebugMessage(const char* text, size_t length) {
  // The console output is bounded by length through the "%.*s" precision, but the debugger queue
  // at the end gets the bare pointer. The text must therefore be null-terminated even though its
  // length is passed.
  if (length <= kDebugPrintWhole) {
    g_pReleaseConsole->Output("%.*s\n", static_cast<int>(length), text);
  } else {
    size_t at = 0;
    // Only the last piece carries the newline, so the pieces read as one line. With 2500 bytes the
    // loop prints 1023 and 1023, and the call after it prints the remaining 454. Because the test
    // is "greater than", the last piece is never empty.
    while (length - at > kDebugPrintPiece) {
      g_pReleaseConsole->Output("%.*s", static_cast<int>(kDebugPrintPiece), text + at);
      at += kDebugPrintPiece;
    }
    g_pReleaseConsole->Output("%.*s\n", static_cast<int>(length - at), text + at);
  }
  QueueForDebugger(text);
}

namespace {

// A string followed by more arguments is a template filled with the texts of those arguments. In
// the other cases only argument 0 is printed and later arguments are ignored; a call with no
// arguments prints "undefined".
void ShowDebugMessage(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  std::string text;
  if (argc > 1 && args[0].kind == kValueString) {
    std::vector<std::string> texts;
    for (int32_t i = 1; i < argc; ++i) texts.push_back(Value_Text(&args[i]));
    // The views point into the strings of texts, so they are taken only after texts is complete: a
    // later push_back could move the strings and leave the views dangling.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    text = String_FormatTemplate(RValue_GetStringOrEmpty(&args[0]), views.data(), argc - 1, true);
  } else if (argc > 0) {
    text = Value_Text(&args[0]);
  } else {
    text = "undefined";
  }
  Misc_PrintDebugMessage(text.c_str(), text.size());
}

// Works as show_debug_message with a template, except that the values come from one array. Both
// argument kinds are checked first, and a wrong one raises an error and prints nothing.
void ShowDebugMessageExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc < 1 || args[0].kind != kValueString) {
    Error_Raise("show_debug_message_ext :: argument 0 is not a string");
    return;
  }
  if (argc < 2 || (args[1].kind & kKindWordMask) != kValueArray) {
    Error_Raise("show_debug_message_ext :: argument 1 is not an array");
    return;
  }
  const RefCountedArray* array = Value_Array(&args[1]);
  std::vector<std::string> texts;
  // An array value without storage counts as empty, so the template is still formatted and
  // printed, with no values to fill in.
  const int32_t n = array != nullptr ? array->length : 0;
  for (int32_t i = 0; i < n; ++i) texts.push_back(Value_Text(&array->items[i]));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::string text = String_FormatTemplate(RValue_GetStringOrEmpty(&args[0]), views.data(), n, true);
  Misc_PrintDebugMessage(text.c_str(), text.size());
}

// An explicit undefined counts as left out, so a script can skip one optional argument and still
// pass a later one.
bool Given(int32_t argc, RValue* args, int32_t i) { return i < argc && args[i].kind != kValueUndefined; }

void ShowDebugOverlay(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Opening also marks the overlay and its frame-rate window as minimised; argument 1 is handled
  // afterwards so that it can override this. Closing clears only the open bit, so the other window
  // bits survive until the overlay is opened again.
  DebugOverlayState& o = g_debugOverlay;
  if (argc > 0 && Arg_GetBool(args, 0)) {
    o.openWindows |= kOverlayOpen | kOverlayFrameRateWindow;
    o.minimised |= kOverlayOpen | kOverlayFrameRateWindow;
  } else {
    o.openWindows &= ~kOverlayOpen;
  }
  if (Given(argc, args, 1)) {
    if (Arg_GetBool(args, 1)) o.minimised |= kOverlayOpen | kOverlayFrameRateWindow;
    else o.minimised &= ~kOverlayFrameRateWindow;
  }
  // Scale and alpha keep their earlier values when left out, and given ones are cut to their
  // range: a scale of 10 becomes 4, an alpha of -1 becomes 0.
  if (Given(argc, args, 2)) o.scale = std::clamp(static_cast<float>(Arg_GetReal(args, 2)), 0.5f, 4.0f);
  if (Given(argc, args, 3)) o.alpha = std::clamp(static_cast<float>(Arg_GetReal(args, 3)), 0.0f, 1.0f);
  // Unlike scale and alpha, the gamepad settings do not persist: each call that leaves them out
  // puts them back to true and -1.
  o.gamepadInput = Given(argc, args, 4) ? Arg_GetBool(args, 4) : true;
  o.gamepadIndex = Given(argc, args, 5) ? Arg_GetInt32(args, 5) : -1;
}

void IsDebugOverlayOpen(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetBool(&result, (g_debugOverlay.openWindows & kOverlayOpen) != 0);
}

void ShowDebugLog(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The log is shown within the overlay, so opening it sets the overlay's open bit too. Closing
  // clears both bits, which also closes an overlay that show_debug_overlay had opened.
  if (argc > 0 && Arg_GetBool(args, 0)) g_debugOverlay.openWindows |= kOverlayOpen | kOverlayLogWindow;
  else g_debugOverlay.openWindows &= ~(kOverlayOpen | kOverlayLogWindow);
}

// ---------------------------------------------------------------- debug_event

struct DebugEventContext {
  QZObjectBase* result;
  bool silent;
};

// Callback for MemoryManager::ReportStats: each reported figure becomes a 64-bit integer member of
// the struct that debug_event returns. The context must point to a DebugEventContext, as
// DebugEvent passes it.
int AddMemoryFigure(void* context, const char* key, int64_t value) {
  static_cast<DebugEventContext*>(context)->result->AddInt64(key, value);
  return 0;
}

// The process's private memory in use: its anonymous resident pages.
int64_t PrivateBytesInUse() {
  // The status file is scanned line by line until the RssAnon line is found. The result is -1 when
  // the file cannot be opened or has no such line, so a caller can tell "unknown" from zero.
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  int64_t kilobytes = -1;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    long long value = 0;
    // The space in the format matches any run of blanks, including the tab that follows the label.
    // A line holding 2048 kB gives 2048 here and 2097152 bytes in the return value.
    if (std::sscanf(line, "RssAnon: %lld kB", &value) == 1) {
      kilobytes = value;
      break;
    }
  }
  std::fclose(file);
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

// ResourceCounts picks rows by using the kind as an index, so the rows of kTableRows must stand in
// the order of MiscTableKind. The line text is a printf format that must take exactly three
// integers: count, highest index and allocated size, in that order.
struct TableRow {
  MiscTableKind kind;
  const char* countName;
  const char* maxName;
  const char* sizeName;
  const char* line;
};
constexpr TableRow kTableRows[] = {
    {kTableDsList, "listCount", "listMaxIndex", "listArrayAllocatedSize", "DS Lists: %d (Max Index %d Allocated Size %d)\n"},
    {kTableDsMap, "mapCount", "mapMaxIndex", "mapArrayAllocatedSize", "DS Maps: %d (Max Index %d Allocated Size %d)\n"},
    {kTableDsQueue, "queueCount", "queueMaxIndex", "queueArrayAllocatedSize",
     "DS Queues: %d (Max Index %d Allocated Size %d)\n"},
    {kTableDsGrid, "gridCount", "gridMaxIndex", "gridArrayAllocatedSize", "DS Grids: %d (Max Index %d Allocated Size %d)\n"},
    {kTableDsPriority, "priorityCount", "priorityMaxIndex", "priorityArrayAllocatedSize",
     "DS Priority: %d (Max Index %d Allocated Size %d)\n"},
    {kTableDsStack, "stackCount", "stackMaxIndex", "stackArrayAllocatedSize",
     "DS Stacks: %d (Max Index %d Allocated Size %d)\n"},
    {kTableMpGrid, "mpGridCount", "mpGridMaxIndex", "mpGridArrayAllocatedSize",
     "MPGrids : %d (Max Index %d Allocated Size %d)\n"},
    {kTableBuffer, "bufferCount", "bufferMaxIndex", "bufferArrayAllocatedSize",
     "Buffers : %d (Max Index %d Allocated Size %d)\n"},
    {kTableVertexBuffer, "vertexBufferCount", "vertexBufferMaxIndex", "vertexBufferArrayAllocatedSize",
     "VertexBuffers : %d (Max Index %d Allocated Size %d)\n"},
    {kTableAudioEmitter, "audioEmitterCount", "audioEmitterMaxIndex", "audioEmitterArrayAllocatedSize",
     "Audio Emitters : %d (Max Index %d Allocated Size %d)\n"},
    {kTableParticleSystem, "partSystemCount", "partSystemMaxIndex", "partSystemArrayAllocatedSize",
     "Particle Systems : %d (Max Index %d Allocated Size %d)\n"},
    {kTableParticleType, "partTypeCount", "partTypeMaxIndex", "partTypeArrayAllocatedSize",
     "Particle Types : %d (Max Index %d Allocated Size %d)\n"},
};

// As with the tables, a row's position in kCountRows must equal its kind, because the plain counts
// are named through kCountRows[i] and valued through counts[i]. The line text takes one integer.
struct CountRow {
  MiscCountKind kind;
  const char* name;
  const char* line;
};
constexpr CountRow kCountRows[] = {
    {kCountSurface, "surfaceCount", "Surfaces: %d\n"},
    {kCountParticleEmitter, "partEmitterCount", "Particle Emitters: %d\n"},
    {kCountTimeSource, "timeSourceCount", "Time Sources: %d\n"},
    {kCountSprite, "spriteCount", "Sprites: %d\n"},
    {kCountPath, "pathCount", "Paths: %d\n"},
    {kCountFont, "fontCount", "Fonts: %d\n"},
    {kCountRoom, "roomCount", "Rooms: %d\n"},
    {kCountTimeline, "timelineCount", "Timelines: %d\n"},
};

void ResourceCounts(QZObjectBase* result, bool silent) {
  if (!silent) g_pDebugConsole->Output("Resource Counts\n");
  // Members go in this order: the tables up to vertex buffers, the surface
  // count, audio emitters, particle systems, the emitter count, particle
  // types, then the plain counts.
  auto addTable = [&](const TableRow& row) {
    // A table whose subsystem installed no hook still gets its three members, filled from a
    // default MiscTableFigures, so the struct has the same table members whichever subsystems are
    // present.
    const MiscTableFigures figures =
        g_debugHooks.tableFigures[row.kind] != nullptr ? g_debugHooks.tableFigures[row.kind]() : MiscTableFigures{};
    result->AddReal(row.countName, figures.count);
    result->AddReal(row.maxName, figures.maxIndex);
    result->AddReal(row.sizeName, figures.allocated);
    if (!silent) g_pDebugConsole->Output(row.line, figures.count, figures.maxIndex, figures.allocated);
  };
  // The array starts uninitialised and is filled only for the kinds that have a row in kCountRows.
  // A new kind therefore needs a row of its own, or its entry would be read unset below.
  int32_t counts[kMiscCountKindCount];
  for (const CountRow& row : kCountRows) counts[row.kind] = g_debugHooks.count[row.kind] != nullptr ? g_debugHooks.count[row.kind]() : 0;
  // The loop relies on the kinds from lists to vertex buffers being consecutive. Audio emitters,
  // particle systems and particle types are left out here because other counts are placed between
  // them.
  for (int i = kTableDsList; i <= kTableVertexBuffer; ++i) addTable(kTableRows[i]);
  result->AddReal("surfaceCount", counts[kCountSurface]);
  addTable(kTableRows[kTableAudioEmitter]);
  addTable(kTableRows[kTableParticleSystem]);
  result->AddReal("partEmitterCount", counts[kCountParticleEmitter]);
  addTable(kTableRows[kTableParticleType]);
  // This starts at time sources because the surface and particle emitter counts were already added
  // at their own places above.
  for (int i = kCountTimeSource; i < kMiscCountKindCount; ++i) result->AddReal(kCountRows[i].name, counts[i]);
  int32_t instances = 0;
  // The hook calls the visitor once per instance, and the visitor counts through the void pointer
  // since it captures nothing. When the hook is absent or returns false, the instance figure is
  // left out altogether instead of being given as 0.
  const bool haveInstances =
      g_debugHooks.forEachInstance != nullptr &&
      g_debugHooks.forEachInstance([](const char*, void* c) { ++*static_cast<int32_t*>(c); }, &instances);
  if (haveInstances) result->AddReal("instanceCount", instances);
  if (!silent) {
    // The console order differs from the member order: the table lines were printed as each table
    // was added, and the plain counts follow here as one block, with the instances last.
    for (const CountRow& row : kCountRows) g_pDebugConsole->Output(row.line, counts[row.kind]);
    if (haveInstances) g_pDebugConsole->Output("Instances: %d\n", instances);
  }
}

// The listing goes to the debug console only: nothing is added to the result struct, and
// debug_event's silent argument has no effect on it. The printed number is the position in the
// visit, starting at 0, not an instance id.
void DumpInstances() {
  if (g_debugHooks.forEachInstance == nullptr) return;
  int32_t index = 0;
  g_debugHooks.forEachInstance(
      [](const char* objectName, void* c) {
        int32_t* n = static_cast<int32_t*>(c);
        if (objectName != nullptr) g_pDebugConsole->Output("Instance %d of type %s\n", *n, objectName);
        else g_pDebugConsole->Output("Instance %d of unknown type \n", *n);
        ++*n;
      },
      &index);
}

enum DebugCommand {
  kCmdDumpMemory,
  kCmdCrashNow,
  kCmdGgCallback,
  kCmdGlDebug,
  kCmdVMTraceOn,
  kCmdVMTraceOff,
  kCmdBadRefsIgnore,
  kCmdBadRefsCrash,
  kCmdMultithreadGCOn,
  kCmdMultithreadGCOff,
  kCmdOutputDebugOn,
  kCmdOutputDebugOff,
  kCmdBreakOnError,
  kCmdErrorOnWarning,
  kCmdDebugActivation,
  kCmdResourceCounts,
  kCmdDumpInstances,
  kCmdGetUsedMem,
};

// The compared length must not exceed the length of text, and it must reach far enough to tell
// similar commands apart. "VMTraceOn" and "VMTraceOff" share eight bytes and differ at the ninth,
// so comparing 9 and 10 bytes keeps them distinct.
struct CommandRow {
  const char* text;
  size_t compared;  // leading bytes that decide a match
  DebugCommand command;
};
// In matching order; only the leading bytes are compared, so "DumpMe" acts as
// "DumpMemory" and "VMTraceOnce" as "VMTraceOn".
constexpr CommandRow kCommands[] = {
    {"DumpMemory", 6, kCmdDumpMemory},
    {"CrashNow", 8, kCmdCrashNow},
    {"gg_callback", 11, kCmdGgCallback},
    {"glDebug", 7, kCmdGlDebug},
    {"VMTraceOn", 9, kCmdVMTraceOn},
    {"VMTraceOff", 10, kCmdVMTraceOff},
    {"VMBadRefsIgnore", 15, kCmdBadRefsIgnore},
    {"VMBadRefsCrash", 14, kCmdBadRefsCrash},
    {"MultithreadGCOn", 15, kCmdMultithreadGCOn},
    {"MultithreadGCOff", 15, kCmdMultithreadGCOff},
    {"OutputDebugOn", 13, kCmdOutputDebugOn},
    {"OutputDebugOff", 14, kCmdOutputDebugOff},
    {"BreakOnError", 12, kCmdBreakOnError},
    {"ErrorOnWarning", 12, kCmdErrorOnWarning},
    {"DebugActivation", 15, kCmdDebugActivation},
    {"ResourceCounts", 14, kCmdResourceCounts},
    {"DumpInstances", 10, kCmdDumpInstances},
    {"GetUsedMem", 10, kCmdGetUsedMem},
};

void DebugEvent(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The struct is made before the command is looked at, so the caller gets a struct in every case,
  // an empty one when the command is unknown or adds no members.
  QZObjectBase* out = NewStruct(result);
  // The silent flag is read only when there are exactly two arguments; with any other count the
  // output is shown.
  const bool silent = argc == 2 && Arg_GetBool(args, 1);
  const char* command = argc > 0 ? Arg_GetString(args, 0) : "";
  const size_t length = std::strlen(command);
  for (const CommandRow& row : kCommands) {
    // The length test comes first so that memcmp never reads past the end of a short command:
    // "Dump" has 4 bytes and is passed over by the row that compares 6. The first row that matches
    // is the only one carried out, as the break after the switch ends the search.
    if (length < row.compared || std::memcmp(command, row.text, row.compared) != 0) continue;
    DebugEventContext context{out, silent};
    switch (row.command) {
      case kCmdDumpMemory:
        MemoryManager::ReportStats(AddMemoryFigure, &context, silent);
        break;
      case kCmdCrashNow:
        // No crash on request: a script must not be able to stop the process
        // abnormally; the crash path is tested natively.
        g_pDebugConsole->Output("CrashNow is not available in this build\n");
        break;
      case kCmdGgCallback:
      case kCmdGlDebug:
        break;
      case kCmdVMTraceOn:
      case kCmdVMTraceOff:
        // The On and Off commands share one case, and comparing with the On value turns the
        // command into the flag. The paired cases below work the same way.
        g_debugOptions.vmTrace = row.command == kCmdVMTraceOn;
        break;
      case kCmdBadRefsIgnore:
      case kCmdBadRefsCrash:
        g_debugOptions.badRefsIgnore = row.command == kCmdBadRefsIgnore;
        break;
      case kCmdMultithreadGCOn:
      case kCmdMultithreadGCOff:
        GC_SetMultithreaded(row.command == kCmdMultithreadGCOn);
        break;
      case kCmdOutputDebugOn:
      case kCmdOutputDebugOff:
        Console_SetSystemDebuggerOutput(row.command == kCmdOutputDebugOn);
        break;
      case kCmdBreakOnError:
        // This switch, error-on-warning and debug activation have no command here that turns them
        // off. Misc_ResetState puts back the two kept in g_debugOptions; the warning switch lives
        // in the error module and is not touched by it.
        g_debugOptions.breakOnError = true;
        break;
      case kCmdErrorOnWarning:
        Error_SetOnWarning(true);
        break;
      case kCmdDebugActivation:
        g_debugOptions.debugActivation = true;
        break;
      case kCmdResourceCounts:
        ResourceCounts(out, silent);
        break;
      case kCmdDumpInstances:
        DumpInstances();
        break;
      case kCmdGetUsedMem:
        out->AddInt64("usedMem", PrivateBytesInUse());
        break;
    }
    break;
  }
  // The command text goes to the debugger queue whether or not a row matched.
  QueueForDebugger(command);
}

// ===========================================================================
// Events, alarms, window, clipboard, speed
// ===========================================================================

void EventInherited(RValue&, CInstance* self, CInstance* other, int32_t, RValue*) {
  // A missing hook and a hook that returns false give the same error, so the hook's return value
  // must mean that the dispatch was possible.
  if (g_eventHooks.performInherited == nullptr || !g_eventHooks.performInherited(self, other)) {
    Error_Raise("Attempt to dispatch event on non-instance object");
  }
}

void EventPerform(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t type = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  const int32_t number = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  // The -1 stands where event_perform_object passes its object index. The result is the hook's
  // answer, or false when no hook is installed.
  RValue_SetBool(&result, g_eventHooks.perform != nullptr && g_eventHooks.perform(self, other, -1, type, number));
}

void EventPerformObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t object = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  const int32_t type = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  const int32_t number = argc > 2 ? Arg_GetInt32(args, 2) : 0;
  RValue_SetBool(&result, g_eventHooks.perform != nullptr && g_eventHooks.perform(self, other, object, type, number));
}

void EventUser(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  const int32_t n = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  // User events are offsets into the Other type: event_user(3) performs event number 13 of type 7.
  if (g_eventHooks.perform != nullptr) g_eventHooks.perform(self, other, -1, kEventTypeOther, kEventUserBase + n);
}

void EventPerformAsync(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t type = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  const int32_t map = argc > 1 ? Arg_GetInt32(args, 1) : -1;
  if (g_eventHooks.performAsync != nullptr) g_eventHooks.performAsync(type, map);
}

void AlarmGet(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  // The check comes before the hook call because the hook takes self as an instance. On failure
  // the error is raised and result is left as it was.
  if (!IsInstance(self)) {
    Error_Raise("alarm_get() can only be called from an instance\n");
    return;
  }
  const int32_t index = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  // Without a hook the alarm reads as -1.
  SetReal(result, g_eventHooks.alarmGet != nullptr ? g_eventHooks.alarmGet(self, index) : -1);
}

void AlarmSet(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args) {
  if (!IsInstance(self)) {
    Error_Raise("alarm_set() can only be called from an instance\n");
    return;
  }
  const int32_t index = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  const int32_t steps = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  if (g_eventHooks.alarmSet != nullptr) g_eventHooks.alarmSet(self, index, steps);
}

// The old value is released before its fields are overwritten, otherwise its reference would be
// lost. A null pointer is stored as a pointer value too, so window_handle and window_device give a
// null pointer, not undefined, when no window hook answers.
void SetPtr(RValue& result, void* p) {
  RValue_Free(&result);
  result.ptr = p;
  result.flags = 0;
  result.kind = kValuePtr;
}

void WindowHandle(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetPtr(result, g_windowHooks.windowHandle != nullptr ? g_windowHooks.windowHandle() : nullptr);
}

void WindowDevice(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetPtr(result, g_windowHooks.windowDevice != nullptr ? g_windowHooks.windowDevice() : nullptr);
}

void WindowPostMessage(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

void ClipboardHasText(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetBool(&result, g_clipboardHooks.hasText != nullptr && g_clipboardHooks.hasText());
}

void ClipboardSetText(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  if (argc > 0 && g_clipboardHooks.setText != nullptr) g_clipboardHooks.setText(Arg_GetString(args, 0));
}

void ClipboardGetText(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  std::string text;
  // The text is cleared when the hook reports failure, in case it had already written part of it;
  // the script then gets an empty string.
  if (g_clipboardHooks.getText == nullptr || !g_clipboardHooks.getText(&text)) text.clear();
  Result_SetText(result, text);
}

void GameGetSpeed(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t unit = argc > 0 ? Arg_GetInt32(args, 0) : 0;
  const double fps = FrameRateTimer::GetFramesPerSecond();
  // Unit 0 gives frames per second; any other unit gives microseconds per frame, so 60 frames per
  // second reads as about 16666.67.
  SetReal(result, unit == 0 ? fps : 1000000.0 / fps);
}

void GameSetSpeed(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const double speed = argc > 0 ? Arg_GetReal(args, 0) : 0;
  const int32_t unit = argc > 1 ? Arg_GetInt32(args, 1) : 0;
  if (speed < 0) {
    Error_Raise("game_set_speed() - game time can't run backwards");
    return;
  }
  // Zero is handled before the units because the microsecond form divides by speed. With unit 1 a
  // speed of 20000 microseconds sets 50 frames per second. A unit other than 0 or 1 leaves the
  // rate unchanged unless the speed is 0.
  if (speed == 0) FrameRateTimer::SetFramesPerSecond(0);
  else if (unit == 0) FrameRateTimer::SetFramesPerSecond(speed);
  else if (unit == 1) FrameRateTimer::SetFramesPerSecond(1000000.0 / speed);
}

// ===========================================================================
// Collector controls
// ===========================================================================

void GcCollect(RValue&, CInstance*, CInstance*, int32_t, RValue*) { GC_RequestCollect(); }

void GcEnable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // A call without arguments counts as false and turns the collector off.
  GC_SetEnabled(argc > 0 && Arg_GetBool(args, 0));
}

void GcIsEnabled(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetReal(result, GC_IsEnabled() ? 1 : 0); }

void GcGetStats(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  GCStats stats{};
  GC_GetStats(&stats);
  // Counted before the struct and array exist, so they are not counted.
  int32_t perGeneration[kGCGenerationCount] = {};
  // The count walks every slot of the collector's object table. Slots can be empty, and an
  // object's generation is range-checked before it is used as an index into perGeneration.
  for (int32_t slot = 0; slot < g_GCObjectTable.Capacity(); ++slot) {
    const QZObjectBase* object = g_GCObjectTable.At(slot);
    if (object != nullptr && object->generation >= 0 && object->generation < kGCGenerationCount) {
      ++perGeneration[object->generation];
    }
  }
  QZObjectBase* out = NewStruct(result);
  // When the collector has no valid figures, or names a generation outside the range, the touched,
  // collected and traversal members are given as 0. Collection time, frame number and generation
  // are passed on as they are, so a script can still see which generation was reported.
  const bool valid = stats.valid && stats.generationCollected >= 0 && stats.generationCollected < kGCGenerationCount;
  out->AddReal("objects_touched", valid ? stats.objectsTouched : 0);
  out->AddReal("objects_collected", valid ? stats.objectsCollected : 0);
  out->AddReal("traversal_time", valid ? static_cast<double>(stats.traversalTime) : 0);
  out->AddReal("collection_time", static_cast<double>(stats.collectionTime));
  out->AddReal("gc_frame", stats.gcFrame);
  out->AddReal("generation_collected", stats.generationCollected);
  out->AddReal("num_generations", kGCGenerationCount);
  ScopedValue counts;
  RefCountedArray* array = Result_NewArray(counts.v, kGCGenerationCount);
  // The elements are written only if the array got its storage; without it the member is still
  // added, so the struct keeps its full set of names.
  if (array->items != nullptr) {
    for (int32_t g = 0; g < kGCGenerationCount; ++g) RValue_FromReal(&array->items[g], perGeneration[g]);
  }
  out->AddRValue("num_objects_in_generation", &counts.v);
}

void GcTargetFrameTime(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  GC_SetTargetFrameTime(argc > 0 ? Arg_GetInt64(args, 0) : 0);
}

void GcGetTargetFrameTime(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  RValue_SetInt64(&result, GC_GetTargetFrameTime());
}

// ===========================================================================
// External calls
// ===========================================================================

bool RefuseInLiveWallpaper(const char* name) {
  if (g_extensionHooks.isLiveWallpaper != nullptr && g_extensionHooks.isLiveWallpaper()) {
    Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
  }
  return false;  // the built-in goes on after the report
}

void ExternalDefine(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RefuseInLiveWallpaper("external_define");
  // The arguments are library, function name, call type, result type, argument count n, then n
  // argument types. The result is set to -1 before any check, so every early return below leaves
  // the failure id that external_call recognises.
  SetReal(result, -1);
  const int32_t n = argc > 4 ? Arg_GetInt32(args, 4) : -1;
  // Five fixed arguments plus n types must add up, so a function with 2 arguments needs argc 7.
  // The argc <= 4 test is needed by itself: with 4 arguments n is -1, and -1 + 5 would match. A
  // negative n given by the script cannot match, since argc is then at least 5.
  if (argc <= 4 || argc != n + 5) {
    Error_Raise("Wrong number of arguments to external_define()");
    return;
  }
  // This limit must be checked before the loop, as n indexes the fixed-size stringArguments array.
  if (n > kExternalMaxArguments) {
    Error_Raise("DLL functions can have at most 16 arguments");
    return;
  }
  bool stringArguments[kExternalMaxArguments] = {};
  for (int32_t i = 0; i < n; ++i) {
    const int32_t type = Arg_GetInt32(args, 5 + i);
    // With more than 4 arguments only type 0 is accepted, so one nonzero type anywhere rejects the
    // definition. With 4 or fewer, type 1 marks a text argument and other types leave the flag
    // false.
    if (n > kExternalMaxStringArguments && type != 0) {
      Error_Raise("DLL functions with more than 4 arguments cannot have string arguments");
      return;
    }
    stringArguments[i] = type == 1;
  }
  const std::string library = Arg_GetString(args, 0);
  const std::string name = Arg_GetString(args, 1);
  const int32_t callType = Arg_GetInt32(args, 2);
  const bool stringResult = Arg_GetInt32(args, 3) == 1;
  const int32_t id = g_extensionHooks.defineExternal != nullptr
                         ? g_extensionHooks.defineExternal(library.c_str(), name.c_str(), callType, n,
                                                           stringArguments, stringResult)
                         : -1;
  SetReal(result, id);
  // The hook's own failure and a missing hook both end here with -1, and the script sees the error
  // as well as the id.
  if (id == -1) Error_Raise("Error defining an external function.");
}

void ExternalCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  RefuseInLiveWallpaper("external_call");
  const int32_t id = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  // A negative id is what external_define gives on failure, so the call is answered with -1 and
  // never reaches the hook. Otherwise the id is stripped off: the hook gets argc - 1 arguments
  // starting at the second one.
  if (id < 0) {
    SetReal(result, -1);
    return;
  }
  if (g_extensionHooks.callExternal != nullptr) g_extensionHooks.callExternal(self, other, id, argc - 1, args + 1, &result);
}

void ExternalFree(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RefuseInLiveWallpaper("external_free");
  if (argc > 0 && g_extensionHooks.freeExternal != nullptr) g_extensionHooks.freeExternal(Arg_GetString(args, 0));
}

// ===========================================================================
// Extension packages
// ===========================================================================

int32_t FindPackage(const char* name) {
  return g_extensionHooks.findPackage != nullptr ? g_extensionHooks.findPackage(name) : -1;
}

// The package named by argument 0 after the count check; -1 when unknown or
// the count was wrong.
int32_t PackageArg(int32_t argc, RValue* args, int32_t wanted, const char* countError) {
  // A wrong count and an unknown package both come back as -1, but only the wrong count raises an
  // error. The callers return at once on a negative index and leave result untouched.
  if (argc != wanted) {
    Error_RaiseText(countError);
    return -1;
  }
  return FindPackage(Arg_GetString(args, 0));
}

void ExtensionExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // This built-in counts its arguments itself instead of using PackageArg, because it must answer
  // 0 for an unknown package but give no answer for a wrong count.
  if (argc != 1) {
    Error_Raise("extension_exists() - requires one argument to be passed in");
    return;
  }
  SetReal(result, FindPackage(Arg_GetString(args, 0)) >= 0 ? 1 : 0);
}

void ExtensionGetVersion(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t package = PackageArg(argc, args, 1, "extension_get_version() - requires one argument to be passed in");
  if (package < 0 || g_extensionHooks.packageVersion == nullptr) return;
  const char* version = g_extensionHooks.packageVersion(package);
  Result_SetText(result, version != nullptr ? version : "", version != nullptr ? std::strlen(version) : 0);
}

void OptionValue(int32_t package, const char* option, RValue* out) {
  // A hook that returns false may have written to out already, so out is released and made
  // undefined. Callers can therefore rely on either a real option value or undefined.
  if (g_extensionHooks.optionValue == nullptr || !g_extensionHooks.optionValue(package, option, out)) {
    RValue_Free(out);
    out->kind = kValueUndefined;
  }
}

void ExtensionGetOptions(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t package = PackageArg(argc, args, 1, "extension_get_options() - requires one argument to be passed in");
  if (package < 0) return;
  QZObjectBase* out = NewStruct(result);
  const int32_t count = g_extensionHooks.optionCount != nullptr ? g_extensionHooks.optionCount(package) : 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* name = g_extensionHooks.optionName != nullptr ? g_extensionHooks.optionName(package, i) : nullptr;
    // Options without a name cannot become struct members and are passed over, so the struct can
    // hold fewer members than extension_get_option_count reports.
    if (name == nullptr || *name == '\0') continue;
    // The value is declared inside the loop so that it is released after each option and the next
    // one starts from a fresh value.
    ScopedValue value;
    OptionValue(package, name, &value.v);
    out->AddRValue(name, &value.v);
  }
}

void ExtensionGetOptionCount(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t package =
      PackageArg(argc, args, 1, "extension_get_option_count() - requires one argument to be passed in");
  if (package < 0) return;
  SetReal(result, g_extensionHooks.optionCount != nullptr ? g_extensionHooks.optionCount(package) : 0);
}

void ExtensionGetOptionNames(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t package =
      PackageArg(argc, args, 1, "extension_get_option_names() - requires one argument to be passed in");
  if (package < 0) return;
  const int32_t count = g_extensionHooks.optionCount != nullptr ? g_extensionHooks.optionCount(package) : 0;
  RefCountedArray* array = Result_NewArray(result, count);
  for (int32_t i = 0; i < count && array->items != nullptr; ++i) {
    const char* name = g_extensionHooks.optionName != nullptr ? g_extensionHooks.optionName(package, i) : nullptr;
    // A nameless option keeps its place as an empty string, so the array's length matches
    // extension_get_option_count and its positions match the option indexes.
    const char* text = name != nullptr ? name : "";
    // The element takes over the newly made string directly, with no extra reference added. The
    // kind is set after the pointer, so the element is not marked as a string before it has one.
    array->items[i].str = RefCountedString::NewCopy(text, std::strlen(text));
    array->items[i].kind = kValueString;
  }
}

void ExtensionGetOptionValue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  const int32_t package =
      PackageArg(argc, args, 2, "extension_get_option_value() - requires two arguments to be passed in");
  if (package < 0) return;
  OptionValue(package, Arg_GetString(args, 1), &result);
}

void GifUnavailable(const char* name) { Error_Raise("%s :: the GIF writer is not available", name); }

void GifOpen(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  // The GIF routines pass their arguments through unchanged, and checking them is up to the hook.
  // With no writer installed the script gets an error and result stays as it was.
  if (g_builtinHooks.gifOpen != nullptr) g_builtinHooks.gifOpen(result, self, other, argc, args);
  else GifUnavailable("gif_open");
}
void GifAddSurface(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (g_builtinHooks.gifAddSurface != nullptr) g_builtinHooks.gifAddSurface(result, self, other, argc, args);
  else GifUnavailable("gif_add_surface");
}
void GifSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (g_builtinHooks.gifSave != nullptr) g_builtinHooks.gifSave(result, self, other, argc, args);
  else GifUnavailable("gif_save");
}
void GifSaveBuffer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args) {
  if (g_builtinHooks.gifSaveBuffer != nullptr) g_builtinHooks.gifSaveBuffer(result, self, other, argc, args);
  else GifUnavailable("gif_save_buffer");
}

}  // namespace

// ===========================================================================
// Routines for extensions and compiled code
// ===========================================================================

void Extension_GetOptionValue(const char* package, const char* option, RValue* out) {
  const int32_t index = FindPackage(package);
  // An unknown package is reported as an undefined value, the same as an unknown option, without
  // raising an error.
  if (index < 0) {
    RValue_Free(out);
    out->kind = kValueUndefined;
    return;
  }
  OptionValue(index, option, out);
}

double Extension_GetOptionReal(const char* package, const char* option) {
  ScopedValue value;
  Extension_GetOptionValue(package, option, &value.v);
  // Numbers and booleans both keep their value in the real field. A string is parsed, so "2.5"
  // gives 2.5 and text that is not a number gives 0. Other kinds, undefined included, give 0, so a
  // caller cannot tell a missing option from one set to 0.
  switch (value.v.kind) {
    case kValueNumber:
    case kValueBool:
      return value.v.real;
    case kValueString: {
      double d = 0;
      return String_ParseNumber(RValue_GetStringOrEmpty(&value.v), &d) ? d : 0.0;
    }
    default:
      return 0.0;
  }
}

const char* Extension_GetOptionString(const char* package, const char* option) {
  ScopedValue value;
  Extension_GetOptionValue(package, option, &value.v);
  // The value dies here: its text is copied to the frame's scratch memory.
  const std::string text = Value_Text(&value.v);
  // One byte more than the text is allocated, for the terminator that memcpy copies along with it.
  // As the memory is the frame's scratch memory, the caller must not free the pointer or keep it
  // beyond the frame. A failed allocation yields an empty string.
  char* copy = static_cast<char*>(Nursery_Alloc(static_cast<uint32_t>(text.size() + 1)));
  if (copy == nullptr) return "";
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

const char* Extension_GetVersionByName(const char* package) {
  const int32_t index = FindPackage(package);
  const char* version =
      index >= 0 && g_extensionHooks.packageVersion != nullptr ? g_extensionHooks.packageVersion(index) : nullptr;
  // The pointer is the hook's own, not a copy. An unknown package or missing version gives the
  // text "undefined", whereas extension_get_version gives an empty string for a missing version
  // and no answer for an unknown package.
  return version != nullptr ? version : "undefined";
}

void Compiled_Choose(RValue* result, int32_t argc, RValue** args) {
  // With nothing to choose from the result is the number 0, and no random number is drawn.
  if (argc <= 0) {
    RValue_SetReal(result, 0);
    return;
  }
  const int32_t index = Random_Int(argc);
  // The clamp keeps the index inside args whatever the generator returns, so a stray value picks
  // the first or last argument instead of reading outside the list.
  RValue_Assign(result, args[std::clamp(index, 0, argc - 1)]);
}

namespace {

template <typename Better>
void CompiledSelect(RValue* result, int32_t argc, RValue** args, Better better) {
  // An empty list gives the number 0 and is handled first, since the code below reads element 0
  // without a check.
  if (argc <= 0) {
    RValue_SetReal(result, 0);
    return;
  }
  // Arg_GetReal takes one contiguous array and an index, while compiled code passes an array of
  // pointers, so the values are laid out side by side first. They are plain copies that add no
  // references: the originals must stay alive during the call.
  std::vector<RValue> values(static_cast<size_t>(argc));
  for (int32_t i = 0; i < argc; ++i) values[i] = *args[i];
  int32_t best = 0;
  double bestValue = Arg_GetReal(values.data(), 0);
  for (int32_t i = 1; i < argc; ++i) {
    const double v = Arg_GetReal(values.data(), i);
    // The comparison is strict, so the earliest of equal values wins: for the maximum of 3, 7, 7
    // the second argument is chosen and the third does not replace it. A NaN in first place is
    // never beaten, and a later NaN is never chosen.
    if (better(v, bestValue)) {
      best = i;
      bestValue = v;
    }
  }
  // The winning argument itself is copied, not the number read from it, so the result keeps that
  // argument's own kind.
  RValue_Assign(result, args[best]);
}

}  // namespace

void Compiled_Max(RValue* result, int32_t argc, RValue** args) {
  CompiledSelect(result, argc, args, [](double a, double b) { return a > b; });
}

void Compiled_Min(RValue* result, int32_t argc, RValue** args) {
  CompiledSelect(result, argc, args, [](double a, double b) { return a < b; });
}

// ===========================================================================
// Registration
// ===========================================================================

namespace {

// An argument count of -1 is used for built-ins that take a varying number, such as
// external_define, which has to check argc itself.
struct MiscRow {
  const char* name;
  BuiltinRoutine routine;
  int32_t argumentCount;
};

void AddRows(const MiscRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) Function_Add(rows[i].name, rows[i].routine, rows[i].argumentCount, 0);
}

// N is deduced from the braced list, so a row can be added without keeping a count in step. The
// list is a temporary that ends with the call; its fields are therefore handed to Function_Add one
// by one, and the names are string literals that outlive it.
template <size_t N>
void AddRows(const MiscRow (&rows)[N]) {
  AddRows(rows, N);
}

}  // namespace

void Misc_RegisterBuiltins() {
  // The order of the blocks below is the order in which names are handed to the built-in table.
  // Method_GetFunctionIndex uses a position in that table as a function id, so take care when
  // moving blocks or the calls between them.
  if (g_builtinHooks.registerFlexPanel != nullptr) g_builtinHooks.registerFlexPanel();
  AddRows({
      {"event_inherited", EventInherited, 0},
      {"event_perform", EventPerform, 2},
      {"event_perform_async", EventPerformAsync, 2},
      {"event_user", EventUser, 1},
      {"event_perform_object", EventPerformObject, 3},
  });
  // The hook is asked once, during registration. When it disables external calls the three names
  // are not entered at all, and a later change of the hook's answer has no effect; without a hook
  // they are allowed.
  const bool externalAllowed =
      g_extensionHooks.externalCallsDisabled == nullptr || !g_extensionHooks.externalCallsDisabled();
  if (externalAllowed) {
    AddRows({
        {"external_define", ExternalDefine, -1},
        {"external_call", ExternalCall, -1},
        {"external_free", ExternalFree, 1},
    });
  }
  AddRows({
      {"window_handle", WindowHandle, 0},
      {"window_device", WindowDevice, 0},
      {"window_post_message", WindowPostMessage, 1},
      {"show_debug_message", ShowDebugMessage, -1},
      {"show_debug_message_ext", ShowDebugMessageExt, 2},
      {"show_debug_overlay", ShowDebugOverlay, -1},
      {"is_debug_overlay_open", IsDebugOverlayOpen, 0},
      {"show_debug_log", ShowDebugLog, 1},
      {"debug_event", DebugEvent, -1},
      {"debug_get_callstack", F_DebugGetCallstack, 0},
      {"gif_open", GifOpen, -1},
      {"gif_add_surface", GifAddSurface, 3},
      {"gif_save", GifSave, 2},
      {"gif_save_buffer", GifSaveBuffer, 1},
      {"alarm_set", AlarmSet, 2},
      {"alarm_get", AlarmGet, 1},
  });
  // The variable built-ins are entered here, between the debug and alarm names and the
  // collector's, and the date built-ins follow the clipboard in the same way. Calling this
  // function is thus enough to register both modules.
  Variable_RegisterBuiltins();
  AddRows({
      {"gc_collect", GcCollect, 0},
      {"gc_enable", GcEnable, 1},
      {"gc_is_enabled", GcIsEnabled, 0},
      {"gc_get_stats", GcGetStats, 0},
      {"gc_target_frame_time", GcTargetFrameTime, 1},
      {"gc_get_target_frame_time", GcGetTargetFrameTime, 1},
      {"clipboard_has_text", ClipboardHasText, 0},
      {"clipboard_set_text", ClipboardSetText, 1},
      {"clipboard_get_text", ClipboardGetText, 0},
  });
  Date_RegisterBuiltins();
  AddRows({
      {"game_set_speed", GameSetSpeed, 2},
      {"game_get_speed", GameGetSpeed, 2},
      {"extension_exists", ExtensionExists, 1},
      {"extension_get_version", ExtensionGetVersion, 1},
      {"extension_get_options", ExtensionGetOptions, 1},
      {"extension_get_option_count", ExtensionGetOptionCount, 1},
      {"extension_get_option_names", ExtensionGetOptionNames, 1},
      {"extension_get_option_value", ExtensionGetOptionValue, 2},
  });
}
