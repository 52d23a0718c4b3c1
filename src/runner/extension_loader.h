// Extension library loading and function binding. Right after the EXTN chunk
// is read, Extension_LoadLibraries loads every library file of every package
// (except the maker's), binds each declared function to an export of its
// library, and offers the library the runner's interface table
// (extension_interface.h) through its initialise export. The same loader
// serves external_define and external_free, the pre-graphics initialisation
// hook of the options file, and the extensions' initialisation and
// finalisation functions at game start and end.
//
// Libraries are loaded only from the program's own folder, by absolute path:
// never from the writable save area or the system's search path, where a
// planted library would run unchecked. A file that does not load is diagnosed
// (missing, folder, empty, not ELF, wrong machine) on the release console.
//
// Exports are bound by these names: the plain name (calling kind 0); the
// name g++ gives `void name(RValue&, CInstance*, CInstance*, int, RValue*)`
// (calling kind 2, the native form that receives the runner's own arguments);
// the initialise export as the C name "QZExtensionInitialise" or g++'s names of
// `QZExtensionInitialise(const QZRunnerInterface*, uint64)` (its result type is
// not part of those names). The stdcall-decorated form (kind 1) cannot occur in
// ELF and is not looked up.
//
// Main thread only; the libraries' own threads use only the routines handed
// to them.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class CInstance;
namespace os {
struct Library;
}

// Calling kinds of a bound export.
constexpr int32_t kDllCallPlain = 0;
constexpr int32_t kDllCallDecorated = 1;
constexpr int32_t kDllCallNative = 2;
// Argument kinds of a bound export.
constexpr int32_t kDllArgNumber = 0;
constexpr int32_t kDllArgText = 1;
// Call kinds of the id table.
constexpr int32_t kExtCallNone = -1;
constexpr int32_t kExtCallLibrary = 0;
constexpr int32_t kExtCallNever = 5;  // functions of a kind-5 file
// Most arguments a plain or decorated export takes (the call shapes).
constexpr int32_t kDllMaxArgs = 16;
// Longest resolved library path, terminator included.
constexpr int32_t kDllPathBytes = 1024;

// One bound export.
struct DLL_RFunction {
  std::string path;                 // where the library was loaded from
  os::Library* module = nullptr;    // null after DLL_Free: calls do nothing
  std::string symbol;               // the export name as requested
  void* routine = nullptr;
  int32_t callingKind = kDllCallPlain;
  int32_t argCount = 0;
  int32_t argKinds[kDllMaxArgs] = {};  // kDllArgText or kDllArgNumber
  int32_t resultKind = kDllArgNumber;
};

// Loads and binds every package's libraries (see above). False, with nothing
// bound and a line on the release console, when a function's record id is
// negative or larger than the chunk's number of function records: the data
// file is damaged and is refused.
bool Extension_LoadLibraries();
// Forgets the bound list and the id tables, unloading nothing (tests; a
// relaunch reads the chunk again and reuses records).
void Extension_ResetBindings();
// Live-wallpaper mode: nothing is loaded ("-wallpaper").
void Extension_SetWallpaperMode(bool on);
bool Extension_IsWallpaperMode();

// ---- loading ----
// The absolute path a library name resolves to: the program's folder plus the
// name, for a relative name without ".." parts; otherwise empty.
std::string DLL_ResolvePath(const char* name);
// Overrides the folder libraries are loaded from (tests; empty restores the
// program's folder).
void DLL_SetLibraryFolder(const std::string& folder);
// Loads a library file (or one of its platform name variants), reusing a
// module already bound under the same path. pathOut receives the resolved
// path of the plain name. Null after the failure line.
os::Library* DLL_Load(const char* name, std::string* pathOut);
// Why the file at an absolute path would not load; empty when it looks like a
// loadable library for this machine.
std::string DLL_Diagnose(const char* path);

// ---- binding ----
void* DLL_FindExport(os::Library* module, const char* name, int32_t* callingKind);
// Binds (or reuses) an export; the bound index or -1. argKinds may be null
// (the initialise lookups: a missing export is then silent). Every declaration
// is held to the argument limits; a declaration that differs from the one an
// export was bound with is refused with a line and gets -1, and the bound
// record keeps its own kinds. A symbol holding "RegisterCallbacks" receives
// the runner's four callback routines on every bind.
int32_t DLL_BindFunction(os::Library* module, const std::string& path, const char* symbol, int32_t hint,
                         int32_t argCount, const int32_t* argKinds, bool resultIsText);
DLL_RFunction* DLL_GetFunction(int32_t index);
int32_t DLL_BoundCount();
// external_define: load and bind.
int32_t DLL_Define(const char* fileName, const char* symbol, int32_t hint, int32_t argCount, const int32_t* argKinds,
                   bool resultIsText);
// external_free: unloads the library once and clears every record of it.
void DLL_Free(const char* fileName);
// Calls export(text) of a library file; 0 called, -1 not.
int32_t DLL_CallExport(const char* fileName, const char* exportName, const char* argument);
// The first existing file of a '|'-separated list gets DLL_CallExport.
void DLL_CallExportFromList(const char* fileList, const char* exportName, const char* argument);

// ---- id tables ----
// Bound index of record id n, -1 none.
int32_t Extension_BoundIndex(int32_t id);
// Call kind of record id n (kExtCall*).
int32_t Extension_CallKind(int32_t id);

// ---- start and end ----
// The instance the initialisation and finalisation calls run on (the runner's
// internal object); null until the objects subsystem installs it.
using ExtensionHelperInstanceFn = CInstance* (*)();
void Extension_SetHelperInstanceHook(ExtensionHelperInstanceFn fn);
bool Extension_CallInitFunctions();
bool Extension_CallFinalFunctions();
