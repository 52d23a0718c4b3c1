// Registration groups, seams, stage hooks and finalisers of the modules in the
// program.
#include "runner/module_wiring_debug.h"
#include "runner/module_wiring.h"
#include "drawing/room_builtins.h"
#include "particles/particles.h"
#include "rooms/room.h"
#include "runner/module_wiring_layers.h"
#include "runner/module_wiring_particles.h"
#include "runner/module_wiring_audio.h"
#include "runner/module_wiring_sequences.h"
#include "runner/module_wiring_resources.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/csv.h"
#include "base/mutex.h"
#include "core/call.h"
#include "core/code.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/internal_builtins.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "core/builtin_variables.h"
#include "corelib/array_builtins.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_map.h"
#include "corelib/ds_secure.h"
#include "corelib/ds_tables.h"
#include "corelib/math_builtins.h"
#include "corelib/method_builtins.h"
#include "corelib/misc_builtins.h"
#include "corelib/string_builtins.h"
#include "gfx/gpu_state_builtins.h"
#include "gfx/matrix_builtins.h"
#include "gfx/vertex_format.h"
#include "gfx/vertex_buffer.h"
#include "drawing/shader_builtins.h"
#include "drawing/sprite_builtins.h"
#include "drawing/font.h"
#include "drawing/sprite_table.h"
#include "input/platform_builtins.h"
#include "io/async_request.h"
#include "rooms/room.h"
#include "rooms/tilemap.h"
#include "objects/event_dispatch.h"
#include "objects/game_builtins.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "io/buffer_async.h"
#include "io/directory.h"
#include "io/file_builtins.h"
#include "io/file_module.h"
#include "io/http.h"
#include "io/http_builtins.h"
#include "io/zip.h"
#include "io/ini_file.h"
#include "io/json.h"
#include "io/load_save.h"
#include "io/network.h"
#include "platform/os/os_time.h"
#include "platform/window/window.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/command_line.h"
#include "runner/extension.h"
#include "runner/extension_call.h"
#include "runner/extension_interface.h"
#include "runner/extension_loader.h"
#include "runner/error_report.h"
#include "runner/event_names.h"
#include "runner/header_chunk.h"
#include "runner/job_manager.h"
#include "runner/options.h"
#include "runner/release_mode.h"
#include "runner/runner.h"
#include "runner/time_source.h"
#include "runner/timing.h"
#include "runner/wad.h"

namespace {

// The header's information flag that keeps external calls out of the table.
constexpr uint32_t kInfoFlagNoExternalCalls = 0x1000;
// The header's information flag that extensions may ask about.
constexpr uint32_t kInfoFlagExtensionQuery = 0x10000;

// ---------------------------------------------------------------------------
// Chunk readers and pass hooks
// ---------------------------------------------------------------------------

// EXTN, first pass: the package table, then the libraries it names; a chunk
// whose function ids are damaged refuses the file.
bool ReadExtensions(const ChunkView& chunk) {
  Extension_LoadChunk(chunk.body, chunk.size, chunk.image, chunk.imageSize);
  return Extension_LoadLibraries();
}

// After the full pass the options chunk has been read: the switches that other
// modules keep a copy of follow it.
bool ReadRooms(const ChunkView& chunk) {
  // The header's version and game speed are looked up at the moment the chunk is read, so the
  // header must already be in place when the walk reaches the rooms. The speed is narrowed to
  // float for the loader.
  return Room_LoadChunk(chunk.body, chunk.size, chunk.image, chunk.imageSize, Header_State().version,
                        static_cast<float>(Header_State().gameSpeed));
}

bool ReadObjects(const ChunkView& chunk) {
  // The object loader also depends on the header: it is given the file's version as the header
  // state holds it now, so the header has to be read first.
  return Object_Load(chunk.body, chunk.size, chunk.image, chunk.imageSize, Header_State().version);
}

// Error reports name the event that was running. Between events (time source
// callbacks, the frame's own work) the event state says -1, which is also the
// report's shader-compilation context: that would title a script error as a
// shader failure, so no event leaves the plain context, naming no object.
void NoteEventContext(int32_t type, int32_t subtype, int32_t objectIndex) {
  if (type < 0) {
    // Assigning a fresh context first clears the subtype and whatever else the last event left; -1
    // is then put in the index to say that no object is involved.
    g_ErrorContext = ErrorContext{};
    g_ErrorContext.index = -1;
    return;
  }
  // For a real event these three fields are overwritten singly, whereas the branch above replaces
  // the whole context.
  g_ErrorContext.type = type;
  g_ErrorContext.subtype = subtype;
  g_ErrorContext.index = objectIndex;
}

// Runs as a finish hook of the chunk walk. Both switches are stored with the opposite sense:
// sandboxOn true turns "sandbox off" to false, and strictJson true makes the JSON reader refuse
// text after the value. Negate them again if either side changes its meaning.
void ApplyOptionSwitches() {
  const OptionsState& o = Options_State();
  LoadSave_SetSandboxOff(!o.sandboxOn);
  g_JsonAllowTrailingText = !o.strictJson;
}

// ---------------------------------------------------------------------------
// Async records: their maps are ds_maps
// ---------------------------------------------------------------------------

int32_t AsyncMapCreate(const AsyncMapPair* pairs, int32_t count) {
  // The triples borrow the text pointers of the pairs, so the pairs have to stay alive and
  // unchanged until DsMap_CreateWith returns. A null text marks a numeric entry; an empty text is
  // still a text, because isText decides and not the length.
  std::vector<DsMapTriple> triples;
  // A negative count is treated like zero: nothing is reserved, the loop does not run and a map
  // without entries is requested. Cast directly, -1 would become the largest size_t and reserve
  // would throw.
  triples.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (int32_t i = 0; i < count; ++i) {
    triples.push_back({pairs[i].key, pairs[i].number, pairs[i].isText ? pairs[i].text.c_str() : nullptr});
  }
  // The lock is taken after the list is built, which keeps the locked stretch short, and is held
  // until the map has been created.
  MutexGuard guard(Ds_Mutex());
  return DsMap_CreateWith(static_cast<int32_t>(triples.size()), triples.data());
}

void AsyncMapDestroy(int32_t index) { DestroyDsMap(index, true); }

// ---------------------------------------------------------------------------
// ds containers: save paths, buffers, handle tests, figures
// ---------------------------------------------------------------------------

// The file sandbox decides where a script's save name lands; an empty path when
// the name is refused.
std::string DsSavePath(const char* name) {
  // The resolver writes into this local buffer and reports success with 0. Returning the array
  // builds a std::string from it, so the caller receives its own copy and the buffer may go.
  char path[4096];
  if (name == nullptr || LoadSave_ResolveSavePath(path, sizeof path, name) != 0) return std::string();
  return path;
}

}  // namespace

// Each container kind has its own table, so an index says nothing without its type: 3 can be a
// live list and an unused map slot at once. A type that is not listed counts as not existing.
bool ModuleWiring_DsExists(int32_t index, int32_t dsType) {
  switch (dsType) {
    case kDsTypeMap: return g_DsMaps.Get(index) != nullptr;
    case kDsTypeList: return g_DsLists.Get(index) != nullptr;
    case kDsTypeStack: return g_DsStacks.Get(index) != nullptr;
    case kDsTypeQueue: return g_DsQueues.Get(index) != nullptr;
    case kDsTypeGrid: return g_DsGrids.Get(index) != nullptr;
    case kDsTypePriority: return g_DsPriorities.Get(index) != nullptr;
    default: return false;
  }
}

namespace {

// The counting function is a template argument rather than a parameter, so each instantiation is
// an ordinary function without arguments. That is the shape the tableFigures entries filled in
// ModuleWiring_InstallHooks are given.
template <int32_t (*CountLive)(int32_t*, int32_t*)>
MiscTableFigures DsFigures() {
  MiscTableFigures figures;
  // One call fills all three figures: the live count is the return value, while the highest index
  // and the allocated size come back through the two pointers.
  figures.count = CountLive(&figures.maxIndex, &figures.allocated);
  return figures;
}

// ---------------------------------------------------------------------------
// CSV files into ds_grids
// ---------------------------------------------------------------------------

int32_t CsvLoadGrid(const char* path) {
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadWholeFile(path, &size);
  // An unreadable file gives -1, the same answer as a file without rows and a grid that could not
  // be made, so the caller cannot tell these cases apart.
  if (data == nullptr) return -1;
  CsvTable table;
  const bool any = CSV_Parse(reinterpret_cast<const char*>(data), static_cast<size_t>(size), &table);
  // The file's block belongs to this function. It is freed before the result is tested, so the
  // early return below needs no release of its own.
  MEM_FREE(data);
  // A file that holds no row (empty, blank lines only) makes no grid.
  if (!any || table.RowCount() == 0) return -1;
  const int32_t width = static_cast<int32_t>(table.columns);
  const int32_t height = static_cast<int32_t>(table.RowCount());
  RValue ref{};
  DsGrid_Create(&ref, width, height);
  // DsGrid_Create answers with a reference in a 64-bit value. The casts keep its low 32 bits,
  // which hold the grid index, and drop the upper half; a negative index means that no grid was
  // made.
  const int32_t grid = static_cast<int32_t>(static_cast<uint32_t>(ref.i64));
  if (grid < 0) return -1;
  for (int32_t y = 0; y < height; ++y) {
    const size_t count = table.FieldCount(static_cast<size_t>(y));
    // Rows may be shorter than the grid is wide. With a width of 4 and a row of 2 fields, cells 0
    // and 1 are written, and cells 2 and 3 keep what DsGrid_Create put there. A longer row is cut
    // at the width.
    const int32_t fields = count < static_cast<size_t>(width) ? static_cast<int32_t>(count) : width;
    for (int32_t x = 0; x < fields; ++x) {
      RValue cell{};
      // The field is copied into a string first because RValue_CreateString is given a C string,
      // and c_str() guarantees the terminating zero.
      const std::string text(table.Field(static_cast<size_t>(y), static_cast<size_t>(x)));
      RValue_CreateString(&cell, text.c_str());
      DsGrid_WriteCell(grid, x, y, &cell);
      // The temporary value is released after every write, once per field, so that a large file
      // does not pile up one string for each cell.
      RValue_Free(&cell);
    }
  }
  return grid;
}

// ---------------------------------------------------------------------------
// Jobs of the file layer
// ---------------------------------------------------------------------------

bool SubmitFileJob(void (*job)(void*), void* data) {
  // Reduces the job manager's answer to yes or no for the file and zip hooks. Zero counts as a
  // successful submission, hence the comparison with >= 0; a negative answer tells the caller that
  // the job was not taken.
  return JobManager_Submit(job, data, -1) >= 0;
}

// ---------------------------------------------------------------------------
// External libraries and packages behind the miscellaneous built-ins
// ---------------------------------------------------------------------------

bool ExternalCallsDisabled() {
  // Either condition is enough. Both are evaluated at each call instead of being stored when the
  // hook is installed, so the answer follows the settings and the header that are current when a
  // script asks.
  return Runner_Settings().steam || (Header_State().infoFlags & kInfoFlagNoExternalCalls) != 0;
}

int32_t DefineExternal(const char* library, const char* name, int32_t callType, int32_t argumentCount,
                       const bool* stringArguments, bool stringResult) {
  int32_t kinds[16] = {};
  // The argument count is forced into 0 to 16, the size of the kinds array: -1 becomes 0 and 20
  // becomes 16. The clamped number is also what DLL_Define receives, so the count and the array
  // agree.
  const int32_t n = argumentCount < 0 ? 0 : (argumentCount > 16 ? 16 : argumentCount);
  // Without a stringArguments array every argument is taken as a number. The null test binds
  // before the conditional operator, so the array is read only when there is one.
  for (int32_t i = 0; i < n; ++i) kinds[i] = stringArguments != nullptr && stringArguments[i] ? kDllArgText : kDllArgNumber;
  return DLL_Define(library, name, callType, n, kinds, stringResult);
}

void CallExternal(CInstance* self, CInstance* other, int32_t id, int32_t argc, RValue* args, RValue* result) {
  Extension_CallDllFunction(self, other, id, argc, args, result);
}

// The result points into the package's own string and is not a copy: it is good only while the
// package exists and its version is unchanged. An unknown package gives null.
const char* PackageVersion(int32_t package) {
  const CExtensionPackage* p = Extension_GetPackage(package);
  return p != nullptr ? p->version.c_str() : nullptr;
}

// An unknown package reports zero options, the same as a package that has none, so a loop over the
// options simply does not run.
int32_t PackageOptionCount(int32_t package) {
  const CExtensionPackage* p = Extension_GetPackage(package);
  return p != nullptr ? p->OptionCount() : 0;
}

const char* PackageOptionName(int32_t package, int32_t index) {
  const CExtensionPackage* p = Extension_GetPackage(package);
  // The two lookups are chained: a missing package leaves the option null as well, so the single
  // test below covers both an unknown package and an index without an option.
  const CExtensionOption* option = p != nullptr ? p->GetOption(index) : nullptr;
  return option != nullptr ? option->name.c_str() : nullptr;
}

bool PackageOptionValue(int32_t package, const char* name, RValue* out) {
  const CExtensionPackage* p = Extension_GetPackage(package);
  // The option is looked up by name before its value is fetched, so false means there is no such
  // option, and in that case *out is not written.
  if (p == nullptr || name == nullptr || p->FindOption(name) == nullptr) return false;
  Extension_GetOption(package, name, out);
  return true;
}

// The resource counts report font slots that hold a font, not the table's size.
int32_t FontCountLoaded() {
  int32_t loaded = 0;
  // Counts by probing every slot: a table of 5 slots of which 2 are empty gives 3.
  for (int32_t i = 0; i < Font_Count(); ++i) loaded += Font_Exists(i) ? 1 : 0;
  return loaded;
}

// vdk_release_mode asks for checked routines; release mode is the opposite.
void SetDebugChecks(bool checked) { Runner_SetReleaseMode(!checked); }

// ---------------------------------------------------------------------------
// Clipboard and message box of the window layer
// ---------------------------------------------------------------------------

void ClipboardSet(const char* text) { Clipboard_SetText(text != nullptr ? text : ""); }
bool ClipboardGet(std::string* out) {
  // When the clipboard holds no text, *out is left alone and false is returned; this lets the
  // caller tell "no text" from a text that is empty.
  if (!Clipboard_HasText()) return false;
  *out = Clipboard_GetText();
  return true;
}

// The title is taken from the header when the box is shown, so a message after the header is read
// carries the game's name. A null text is shown as an empty one.
void ShowMessage(const char* text) { Window_ShowMessageBox(Header_State().displayName, text != nullptr ? text : ""); }
int32_t ShowMessageForExtension(const char* text) {
  ShowMessage(text);
  return 1;  // the box's only button: OK
}

// The line is passed as an argument to "%s" and not as the format itself, so a percent sign in a
// log line is printed as it stands.
void WindowLog(const char* line) { g_pDebugConsole->Output("%s", line); }

// ---------------------------------------------------------------------------
// Extension services: ds containers, buffers, async events, file sandbox
// ---------------------------------------------------------------------------

// Slot 47's triples: key text, double, text or null.
int32_t ExtDsMapCreateWith(int32_t count, va_list triples) {
  // A va_list carries neither a length nor types, so count must match what the extension passed: a
  // count of 2 reads six arguments, in the order pointer, double, pointer. A number given as an
  // int instead of a double would be read wrongly, and so would everything after it.
  std::vector<DsMapTriple> list;
  for (int32_t i = 0; i < count; ++i) {
    DsMapTriple t{};
    t.key = va_arg(triples, const char*);
    t.number = va_arg(triples, double);
    t.text = va_arg(triples, const char*);
    list.push_back(t);
  }
  MutexGuard guard(Ds_Mutex());
  return DsMap_CreateWith(static_cast<int32_t>(list.size()), list.data());
}

bool ExtDsMapAddInt64(int32_t map, const char* key, int64_t value) { return DsMap_AddInt64(map, key, value); }

int32_t ExtDsListCreate() { return DsList_CreateIndex(); }
void ExtDsMapAddList(int32_t map, const char* key, int32_t list) { DsMap_AddList(map, key, list); }
void ExtDsMapAddBool(int32_t map, const char* key, bool value) { DsMap_TryAddBool(map, key, value); }

void ExtDsMapAddValue(int32_t map, const char* key, RValue* value) {
  if (key == nullptr || value == nullptr) return;
  {
    // The inner block limits the guard to the lookup, so the lock is released before
    // DsMap_AddNamed is called. A map that does not exist ends the call without an error.
    MutexGuard guard(Ds_Mutex());
    if (DsMap_Get(map) == nullptr) return;
  }
  DsMap_AddNamed(map, key, value);
}

// Passes false as the second argument of DestroyDsMap, where AsyncMapDestroy passes true; the two
// are not interchangeable.
void ExtDsMapDestroy(int32_t map) { DestroyDsMap(map, false); }

void ExtDsListAddInt64(int32_t list, int64_t value) {
  if (g_DsLists.Get(list) != nullptr) DsList_AddInt64(list, value);
}

void ExtPostAsyncEvent(int32_t map, int32_t event) { Async_PostEvent(map, event); }
void ExtPostAsyncEventWithBuffer(int32_t map, int32_t buffer, int32_t event) {
  Async_PostEventWithBuffer(map, buffer, event);
}

bool ExtBufferCopyOut(int32_t index, void** data, int32_t* size) {
  // The lock covers both the lookup and the copy, so the buffer found cannot be changed by another
  // holder of the lock halfway through. It is released by hand, so a new early return needs its
  // own Buffer_Unlock.
  Buffer_Lock();
  IBuffer* buffer = Buffer_Get(index);
  if (buffer == nullptr) {
    Buffer_Unlock();
    return false;
  }
  // The copy takes the bytes in use, not the space allocated. An empty buffer still succeeds: the
  // block stays null and the size is 0, so callers should judge success by the return value and
  // not by the pointer.
  const uint32_t used = buffer->m_usedSize;
  void* block = nullptr;
  if (used > 0) {
    block = MEM_ALLOC(used, false);
    std::memcpy(block, buffer->m_data, used);
  }
  Buffer_Unlock();
  if (data != nullptr) *data = block;
  if (size != nullptr) *size = static_cast<int32_t>(used);
  return true;
}

// The two flags after the size are the grow flag and the destination-wrap flag
// of the buffer copy.
int32_t ExtBufferCopyIn(int32_t index, int32_t offset, const void* data, int32_t size, int32_t grow, int32_t wrap) {
  Buffer_Lock();
  IBuffer* buffer = Buffer_Get(index);
  // The answer stays -1 for an unknown buffer, null data or a negative size. A size of 0 passes
  // the test and reaches the copy, whose own result is then returned.
  int32_t result = -1;
  if (buffer != nullptr && data != nullptr && size >= 0) {
    result = static_cast<int32_t>(buffer->CopyFromMemory(data, size, 0, size, offset, grow != 0, wrap != 0, false));
  }
  Buffer_Unlock();
  return result;
}

// Hands the extension the buffer object as an opaque pointer, which it gives back to
// ExtBufferPosition and ExtBufferBytes. Unlike the two copy services these take no lock, and the
// pointer is good only as long as the buffer itself exists.
void* ExtBufferLookup(int32_t index) { return Buffer_Get(index); }
int32_t ExtBufferPosition(void* buffer) {
  return buffer != nullptr ? static_cast<int32_t>(static_cast<IBuffer*>(buffer)->m_cursor) : 0;
}
void* ExtBufferBytes(void* buffer) { return buffer != nullptr ? static_cast<IBuffer*>(buffer)->m_data : nullptr; }

bool ExtReadPathExists(const char* name) { return name != nullptr && LoadSave_BundleFileExists(name); }
bool ExtWritePathExists(const char* name) { return name != nullptr && LoadSave_SaveFileExists(name); }
// Size must be shown to be positive before the cast, since a negative one would turn into a huge
// size_t. The resolver signals success with 0, which becomes true here. Read names go through the
// bundle resolver, write names through the save one.
bool ExtReadPathResolve(char* out, int32_t size, const char* name) {
  return out != nullptr && size > 0 && name != nullptr && LoadSave_ResolveBundlePath(out, size_t(size), name) == 0;
}
bool ExtWritePathResolve(char* out, int32_t size, const char* name) {
  return out != nullptr && size > 0 && name != nullptr && LoadSave_ResolveSavePath(out, size_t(size), name) == 0;
}

// The list is passed as a reference to its head pointer, so an addition can change the head that
// the read or write list really uses. A path that already matches by prefix adds no entry, yet
// still returns true: the result means "is on the list now", not "was added".
bool AllowDirectory(FileAllowEntry*& list, const char* path) {
  if (path == nullptr) return false;
  if (!FileAllowList_MatchPrefix(list, path)) FileAllowList_Add(list, path, true);
  return true;
}
// Differs from AllowDirectory in two points: the existing entry is looked up with Contains instead
// of by prefix, and the new one is marked as not being a directory.
bool AllowFile(FileAllowEntry*& list, const char* path) {
  if (path == nullptr) return false;
  if (!FileAllowList_Contains(list, path)) FileAllowList_Add(list, path, false);
  return true;
}
bool ExtAllowReadDirectory(const char* path) { return AllowDirectory(FileAllowList_Read(), path); }
bool ExtAllowReadFile(const char* path) { return AllowFile(FileAllowList_Read(), path); }
bool ExtAllowWriteDirectory(const char* path) { return AllowDirectory(FileAllowList_Write(), path); }
bool ExtAllowWriteFile(const char* path) { return AllowFile(FileAllowList_Write(), path); }
bool ExtIsReadDirectoryAllowed(const char* path) {
  return path != nullptr && FileAllowList_MatchPrefix(FileAllowList_Read(), path);
}
bool ExtIsWritePathAllowed(const char* path) {
  return path != nullptr && FileAllowList_Contains(FileAllowList_Write(), path);
}
// Adds without first looking for a matching entry, unlike AllowDirectory and AllowFile, and
// returns the pointer that FileAllowList_Add gives; null stands for a null path.
const char* ExtAllowRead(const char* path, bool isDirectory) {
  return path != nullptr ? FileAllowList_Add(FileAllowList_Read(), path, isDirectory) : nullptr;
}
bool ExtIsDirectory(const char* path) { return path != nullptr && LoadSave_DirectoryExists(path); }

bool ExtHeaderInfoFlag16() { return (Header_State().infoFlags & kInfoFlagExtensionQuery) != 0; }

void InstallExtensionServices() {
  ExtensionServices s;
  s.showMessageBox = ShowMessageForExtension;
  s.postAsyncEvent = ExtPostAsyncEvent;
  s.postAsyncEventWithBuffer = ExtPostAsyncEventWithBuffer;
  s.dsMapCreateWith = ExtDsMapCreateWith;
  s.dsMapAddReal = DsMap_AddReal;
  s.dsMapAddText = DsMap_AddString;
  s.dsMapAddInt64 = ExtDsMapAddInt64;
  s.bufferCopyOut = ExtBufferCopyOut;
  s.bufferCopyIn = ExtBufferCopyIn;
  s.bufferCreate = Buffer_Create;
  // Gives extensions the address of the request counter, not its present value, so ids drawn on
  // either side come from one running sequence and do not repeat each other.
  s.nextRequestId = reinterpret_cast<int32_t*>(AsyncRequest_IdCounter());
  s.dsListCreate = ExtDsListCreate;
  s.dsMapAddList = ExtDsMapAddList;
  s.dsListAddMap = DsList_AddMap;
  s.dsMapClear = DsMap_ClearIndex;
  s.dsListClear = DsList_ClearIndex;
  s.readPathExists = ExtReadPathExists;
  s.readPathResolve = ExtReadPathResolve;
  s.writePathExists = ExtWritePathExists;
  s.writePathResolve = ExtWritePathResolve;
  s.dsListAddInt64 = ExtDsListAddInt64;
  s.allowReadDirectory = ExtAllowReadDirectory;
  s.allowReadFile = ExtAllowReadFile;
  s.allowWriteDirectory = ExtAllowWriteDirectory;
  s.allowWriteFile = ExtAllowWriteFile;
  s.dsMapAddBool = ExtDsMapAddBool;
  s.dsMapAddValue = ExtDsMapAddValue;
  s.dsMapDestroy = ExtDsMapDestroy;
  s.isReadDirectoryAllowed = ExtIsReadDirectoryAllowed;
  s.isWritePathAllowed = ExtIsWritePathAllowed;
  s.allowRead = ExtAllowRead;
  s.isDirectory = ExtIsDirectory;
  s.bufferLookup = ExtBufferLookup;
  s.bufferPosition = ExtBufferPosition;
  s.bufferBytes = ExtBufferBytes;
  s.headerInfoFlag16 = ExtHeaderInfoFlag16;
  ExtensionInterface_SetServices(s);
}

// ---------------------------------------------------------------------------
// Stage hooks
// ---------------------------------------------------------------------------

void CreateJobManager() { JobManager_Create(); }
void SetSchedulerResolution() { Timing_SetSchedulerResolution(os::kSchedulerPeriodMinMs); }
void UnsetSchedulerResolution() {
  // Does nothing when no resolution is in force, so it can be called at shutdown even if the
  // start-up stage that sets it was not reached.
  if (Timing_GetSchedulerResolution() > 0) Timing_SetSchedulerResolution(0);
}

}  // namespace

// Hands over one function per module. A group may receive several, and they are added in the
// intended order: kMath gets five here, kBuffers and kShaders two each. Keep new entries of a
// group in their proper place among the others.
void ModuleWiring_AddBuiltinRegistrars() {
  Builtins_AddRegistrar(BuiltinGroup::kGame, Game_RegisterBuiltins);
  // The math module: math and random, then the type tests and conversions
  // (string and @@string@@ among them), the other string built-ins, methods
  // and arrays.
  Builtins_AddRegistrar(BuiltinGroup::kMath, Math_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kMath, ModuleWiring_TypeRegistrar());
  Builtins_AddRegistrar(BuiltinGroup::kMath, String_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kMath, MethodBuiltins_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kMath, Array_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kGraphic, Matrix_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::k3D, GpuState_RegisterBuiltins);
  // The file module registers files, folders, INI, HTTP, zip and JSON in its
  // own documented order.
  Builtins_AddRegistrar(BuiltinGroup::kFile, FileModule_RegisterBuiltins);
  // Variables, dates and debug_get_callstack come with the miscellaneous ones.
  Builtins_AddRegistrar(BuiltinGroup::kMisc, Misc_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kTime, Time_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kDS, DS_RegisterBuiltins);
  // The asynchronous rows sit inside the buffer table's order.
  Buffer_SetAsyncRowsRegistrar(BufferAsync_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kBuffers, Buffer_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kBuffers, VertexBuffer_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kNetworking, Network_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kShaders, Shader_RegisterBuiltins);
  Builtins_AddRegistrar(BuiltinGroup::kShaders, VertexFormat_RegisterBuiltins);
  ModuleWiring_AddGameRegistrars();
}

void ModuleWiring_InstallHooks() {
  // Extensions are read in the first pass, while the objects, rooms and sprites below are
  // registered for the full pass.
  Chunk_RegisterReader(ChunkPass::kFirst, Chunk_Tag("EXTN"), ReadExtensions);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("OBJT"), ReadObjects);
  // The walk reads the header after the reset hooks, so the room order survives.
  Chunk_AddResetHook(RoomTable_Clear);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("ROOM"), ReadRooms);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SPRT"), Sprite_Load);
  // The sprites of an earlier load are dropped by a reset hook, like the rooms above, so the
  // reader starts from an empty table.
  Chunk_AddResetHook(Sprite_Reset);
  Sprite_Install();
  Report_SetAssetNameLookup(ReportAsset::Object, Objects_NameOrNull);
  Event_SetContextObserver(NoteEventContext);
  Chunk_AddFinishHook(ApplyOptionSwitches);

  Async_SetMapHooks({AsyncMapCreate, AsyncMapDestroy});
  Ds_SetSavePathHook(DsSavePath);
  Ds_SetBufferLookupHook(Buffer_Get);
  File_SetCsvLoadGrid(CsvLoadGrid);
  LoadSave_SetJobHook(SubmitFileJob);
  Zip_SetJobHook(SubmitFileJob);
  // The query function is passed, not its current answer. ModuleWiring_ApplySettings sets the
  // wallpaper mode separately, and a stored value would miss that change.
  Http_SetWallpaperHook(Extension_IsWallpaperMode);
  Network_SetLiveWallpaperQuery(Extension_IsWallpaperMode);

  ModuleWiring_InstallHandleHooks();
  ModuleWiring_InstallResources();

  MiscExtensionHooks ext;
  ext.externalCallsDisabled = ExternalCallsDisabled;
  ext.isLiveWallpaper = Extension_IsWallpaperMode;
  ext.defineExternal = DefineExternal;
  ext.callExternal = CallExternal;
  ext.freeExternal = DLL_Free;
  ext.findPackage = Extension_FindPackage;
  ext.packageVersion = PackageVersion;
  ext.optionCount = PackageOptionCount;
  ext.optionName = PackageOptionName;
  ext.optionValue = PackageOptionValue;
  Misc_SetExtensionHooks(ext);

  MiscClipboardHooks clipboard;
  clipboard.hasText = Clipboard_HasText;
  clipboard.setText = ClipboardSet;
  clipboard.getText = ClipboardGet;
  Misc_SetClipboardHooks(clipboard);

  MiscDebugHooks debug;
  debug.tableFigures[kTableDsList] = DsFigures<DsList_CountLive>;
  debug.tableFigures[kTableDsMap] = DsFigures<DsMap_CountLive>;
  debug.tableFigures[kTableDsQueue] = DsFigures<DsQueue_CountLive>;
  debug.tableFigures[kTableDsGrid] = DsFigures<DsGrid_CountLive>;
  debug.tableFigures[kTableDsPriority] = DsFigures<DsPriority_CountLive>;
  debug.tableFigures[kTableDsStack] = DsFigures<DsStack_CountLive>;
  debug.tableFigures[kTableVertexBuffer] = DsFigures<VertexBuffer_Count>;
  debug.count[kCountTimeSource] = TimeSource_Count;
  debug.count[kCountFont] = FontCountLoaded;
  debug.count[kCountRoom] = Room_CountLive;
  // The helpers from here on fill further entries of the same table, so they have to run before it
  // is handed to Misc_SetDebugHooks. The graphics hooks further down reuse gameIsQuiet and
  // addMessage from it, which are not assigned in this function.
  ModuleWiring_ParticleDebugHooks(debug);
  ModuleWiring_AudioDebugHooks(debug);
  ModuleWiring_DebugMiscHooks(debug);
  ModuleWiring_AudioReportHooks();
  Misc_SetDebugHooks(debug);
  // Graphics notices (surfaces, texture flushes) go to the same debugger queue.
  GpuState_SetDebugHooks({debug.gameIsQuiet, debug.addMessage});

  // Release mode: the grids keep their own checked flag and swap their two
  // routines themselves.
  ReleaseMode_AddSelector(DsGrid_SelectChecked);
  VertexBuffer_AddReleaseModePairs();
  // Starts from the hooks already set and changes two of them. Beginning with an empty
  // PlatformHooks would wipe the entries that other modules have installed.
  PlatformHooks platform = Platform_GetHooks();
  platform.setDebugChecks = SetDebugChecks;
  platform.isLiveWallpaper = Extension_IsWallpaperMode;
  Platform_SetHooks(platform);

  Window_SetLogSink(WindowLog);
  InstallExtensionServices();
  ModuleWiring_InstallGameHooks();
  ModuleWiring_Particles();
  ModuleWiring_Layers();
  Tilemap_InstallHooks();
  // Particles and sequences each add their part to one table, which is then installed in a single
  // call; installing it between the two would leave the sequence entries out.
  LayerRuntimeHooks layers;
  ModuleWiring_ParticleRuntimeHooks(layers);
  ModuleWiring_SequenceRuntimeHooks(layers);
  Layer_SetRuntimeHooks(layers);
}

void ModuleWiring_InstallStageHooks() {
  // This is a reference to the runner's live table, so the assignments take effect at once and the
  // stages not named here keep their present hooks.
  RunnerStageHooks& hooks = Runner_Hooks();
  hooks.createJobManager = CreateJobManager;
  hooks.setSchedulerResolution = SetSchedulerResolution;
  hooks.unsetSchedulerResolution = UnsetSchedulerResolution;
  hooks.showMessageBox = ShowMessage;
}

// Copies the settings into the modules that keep their own switch. It has to run once the settings
// are final, because a later change to them does not reach these copies.
void ModuleWiring_ApplySettings() {
  const RunnerSettings& settings = Runner_Settings();
  std::vector<std::string> parameters;
  // Each parameter becomes a string of its own before the list is moved on, so the receiver holds
  // no pointers into the command line.
  for (int32_t i = 0; i < Parameter_Count(); ++i) parameters.emplace_back(Parameter_String(i));
  Parameter_SetList(std::move(parameters));
  Extension_SetCallsDisabled(settings.extensionCallsOff);
  Extension_SetWallpaperMode(settings.wallpaper);
  // The wallpaper setting drives two things: the mode that extensions, HTTP and networking ask
  // about, and the wiping of buffers on release.
  Buffer_SetWipeOnRelease(settings.wallpaper);
  Network_SetDebugLogging(settings.networkDebug);
}

void ModuleWiring_EarlyInit() {
  LoadSave_InstallBufferHooks();
  // The cache folder is made on first use, once the header has named the game.
  TempDirectory_Create();
  TimeSource_InitBuiltins();
  Particle_ResetAll();
}

// Entries of the checked tables that stay empty in this program.
#define VDK_UNSET(Table, field, why) UnsetHook{#Table, offsetof(Table, field), why}
// Each entry names the table as text, the field by its byte offset within the struct, and the
// reason. The list is built on the first call and lives until exit, so the returned reference
// stays valid. When one of these hooks gains an implementation, its entry belongs out of the list.
const std::vector<UnsetHook>& ModuleWiring_UnsetOnPurpose() {
  static const std::vector<UnsetHook> list = {
      // The platform hooks are the points where a port to a handheld or a
      // store platform does its own work; this desktop system has none.
      VDK_UNSET(PlatformHooks, startUp, "no platform start-up work on this system"),
      VDK_UNSET(PlatformHooks, shutdown, "no platform shutdown work on this system"),
      VDK_UNSET(PlatformHooks, pause, "no system pause requests on this system"),
      VDK_UNSET(PlatformHooks, registration, "no platform built-ins beyond the table"),
      VDK_UNSET(PlatformHooks, powersave, "no power-saving switch on this system"),
      VDK_UNSET(PlatformHooks, lockOrientation, "a desktop window has no orientation"),
      VDK_UNSET(PlatformHooks, leaveRating, "no store rating dialog on this system"),
      VDK_UNSET(ErrorReportHooks, debuggerTakeError, "set only when -debugserver makes a debug server"),
  };
  return list;
}
#undef VDK_UNSET
