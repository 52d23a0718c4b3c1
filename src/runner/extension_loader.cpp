// Extension library loading, export binding and the start/end functions.
#include "runner/extension_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/script.h"
#include "platform/os/dynlib.h"
#include "platform/os/os.h"
#include "runner/extension.h"
#include "runner/extension_call.h"
#include "runner/error_report.h"
#include "runner/extension_interface.h"

namespace {

// Records are appended and stay in place until Extension_ResetBindings, because the index of a
// record is what DLL_BindFunction hands out and what g_boundIndex stores. Each record sits behind
// its own unique_ptr, so a pointer from DLL_GetFunction survives growth of the vector but not a
// reset.
std::vector<std::unique_ptr<DLL_RFunction>> g_bound;
std::vector<int32_t> g_boundIndex;  // by record id
std::vector<int32_t> g_callKind;    // by record id
std::map<std::string, std::string> g_diagnoses;  // path -> stored diagnosis
bool g_wallpaper = false;
std::string g_libraryFolder;  // empty: the program's folder
// While no hook is installed, CallStartEnd passes a null self and other.
ExtensionHelperInstanceFn g_helperInstance = nullptr;

// Names a library may also go by on this platform, tried when the plain name
// does not load (a data file made for another system names "x.dll").
constexpr const char* kNameVariants[] = {"%s.so", "lib%s.so", "%s_x64.so", "lib%s_x64.so"};

// The initialise export: the C name, then g++'s names of the declaration with
// a 64-bit size as unsigned long long and as unsigned long.
constexpr const char* kInitialiseNames[] = {
    "QZExtensionInitialise",
    "_Z21QZExtensionInitialisePK17QZRunnerInterfacey",
    "_Z21QZExtensionInitialisePK17QZRunnerInterfacem",
};

// The runner's machine: x86-64 in the ELF numbering.
constexpr uint16_t kElfMachineSelf = 62;
// Has to agree with the text ElfMachineName gives for kElfMachineSelf, since the mismatch line
// prints both side by side.
constexpr const char* kElfMachineSelfName = "x64/AMD64";

// The numbers are the e_machine values of the ELF header. The name is used only in the text of
// DLL_Diagnose; the decision to accept a file compares the number.
const char* ElfMachineName(uint16_t machine) {
  switch (machine) {
    case 2: return "SPARC";
    case 3: return "x86/I386";
    case 8: return "MIPS";
    case 20: return "POWERPC";
    case 21: return "POWERPC64";
    case 22: return "S390";
    case 40: return "ARM";
    case 42: return "SH";
    case 43: return "SPARCV9";
    case 50: return "IA64";
    case 62: return "x64/AMD64";
    case 183: return "ARM64";
    case 243: return "RISCV";
    case 258: return "LOONGARCH";
    default: return "Unknown";
  }
}

// Only a regular file counts, so a folder that carries a library's name is passed over. The empty
// path, which is how DLL_ResolvePath refuses a name, counts as missing.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An error number for the failure line, from what the file looks like.
int FailureCode(const std::string& path) {
  // dlopen reports its failure as text and gives no error number, so the number is worked out from
  // the file. The folder test precedes fopen because opening a folder for reading can succeed on
  // Linux. A file that exists and opens but did not load ends as ENOEXEC.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ENOENT;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return EACCES;
  std::fclose(f);
  return ENOEXEC;
}

// Looks for a live module among the bound records before opening the file. Records cleared by
// DLL_Free have a null module and are skipped, so a freed library is opened anew. A library with
// no bound export has no record and is likewise opened again.
os::Library* LoadOrReuse(const std::string& path, std::string* error) {
  for (const auto& record : g_bound) {
    if (record->module != nullptr && record->path == path) return record->module;
  }
  if (path.empty()) {
    if (error) *error = "invalid library name";
    return nullptr;
  }
  return os::LibraryOpen(path.c_str(), error);
}

// Lists the raw kind numbers for the "Could not find function" line: a text followed by a number
// gives "1, 0". It stops at 16 because the caller's array has 16 entries while argCount comes from
// the declaration and may be larger.
std::string KindsText(int32_t argCount, const int32_t* kinds) {
  std::string text;
  for (int32_t i = 0; i < argCount && i < 16; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(kinds[i]);
  }
  return text;
}

// Ids are used directly as indexes and maxId itself is valid, hence the extra entry: a highest id
// of 7 gives 8 entries. Old contents are overwritten, so ids that no library function claims read
// as unbound.
void GrowIdTables(int32_t maxId) {
  g_boundIndex.assign(size_t(maxId) + 1, -1);
  g_callKind.assign(size_t(maxId) + 1, kExtCallNone);
}

// The name must contain a dot, which the caller tests first. Without one, rfind returns npos, dot
// + 1 wraps to 0 and the comparison would look at the start of the name.
bool HasScriptSuffix(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  return fileName.compare(dot + 1, 3, "vdk") == 0;
}

}  // namespace

// ================================================================ loading

void Extension_SetWallpaperMode(bool on) { g_wallpaper = on; }
bool Extension_IsWallpaperMode() { return g_wallpaper; }
void DLL_SetLibraryFolder(const std::string& folder) { g_libraryFolder = folder; }

// An empty result means the name was refused, and callers treat it as a file that does not exist.
// A name such as "sub/x.so" is accepted and appended to the folder; "/x.so", "sub/../x.so" and any
// name with a backslash are not.
std::string DLL_ResolvePath(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '/') return {};
  std::string text(name);
  // Every part must stay inside the folder.
  size_t start = 0;
  // The bound includes text.size() so that the part after the last slash is checked too; for that
  // part end is the size and start then moves past it, which ends the loop. Only a part that is
  // exactly ".." is refused, so "a..b" passes.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == ".." || part.find('\\') != std::string::npos) return {};
    start = end + 1;
  }
  std::string folder = g_libraryFolder.empty() ? os::ProgramFolder() : g_libraryFolder;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder + text;
}

// The tests run from the outside in: existence, folder, readability, size, signature, machine.
// Each one relies on those before it, and the first that fails supplies the text.
std::string DLL_Diagnose(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return "File doesn't exist.";
  if (S_ISDIR(st.st_mode)) return "Path points to a directory, not a file.";
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return "Couldn't open the file for inspection.";
  // Closes the file on each of the returns below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  int64_t size = st.st_size;
  if (size == 0) return "The file is empty.";
  if (size <= 64) return "The file is too small to be a valid library.";
  // Twenty bytes reach just past the two-byte machine field at offset 18, the last header field
  // needed here.
  uint8_t head[20];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) return "Couldn't check the ELF signature for the file.";
  // Assembled with the lowest byte first, so the ELF signature 7F 45 4C 46 becomes 0x464C457F. The
  // other formats' constants below are written for the same byte order: "MZ", bytes 4D 5A, reads
  // as 0x5A4D.
  uint32_t magic = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  if (magic != 0x464C457Fu) {
    char text[160];
    std::snprintf(text, sizeof text, "The file is not a valid library (expected a 0x464c457f signature, got 0x%08x).",
                  magic);
    std::string reason = text;
    uint16_t first = uint16_t(head[0] | head[1] << 8);
    if (first == 0x5A4D) {
      reason += " Looks like a Windows binary (PE).";
    } else if (magic == 0xFEEDFACEu || magic == 0xFEEDFACFu || magic == 0xBEBAFECAu || magic == 0xCEFAEDFEu ||
               magic == 0xCFFAEDFEu) {
      reason += " Looks like a Mac binary (DyLib).";
    }
    return reason;
  }
  // Also lowest byte first: bytes B7 00 give 183, ARM64.
  uint16_t machine = uint16_t(head[18] | head[19] << 8);
  // Byte 4 is the ELF class, 1 for 32-bit and 2 for 64-bit. Both class and machine must match, so
  // a 32-bit file is reported even if its machine number is 62.
  if (head[4] == 2 && machine == kElfMachineSelf) return {};
  // Only these machines are reported as a definite mismatch; another number gets the "Possible"
  // wording. A 32-bit x86 library reads "Machine type mismatch - library is type 3 (x86/I386,
  // 32-bit), game is type 62 (x64/AMD64)."
  bool known = machine == 3 || machine == 50 || machine == 62 || machine == 183;
  char text[200];
  std::snprintf(text, sizeof text, "%s mismatch - library is type %u (%s%s), game is type %u (%s).",
                known ? "Machine type" : "Possible machine type", machine, ElfMachineName(machine),
                head[4] == 1 ? ", 32-bit" : "", kElfMachineSelf, kElfMachineSelfName);
  return text;
}

// Tries the plain name, then the platform variants, and reports only when all of them fail. The
// failure line describes the plain name; the variants' own errors are dropped.
os::Library* DLL_Load(const char* name, std::string* pathOut) {
  if (g_wallpaper) {
    // Returns before pathOut is written, so the caller's path keeps its earlier value.
    // DLL_BindFunction then turns the null module into -1.
    g_pReleaseConsole->Output("Unable to load DLL %s in Live Wallpaper\n", name ? name : "");
    return nullptr;
  }
  std::string path = DLL_ResolvePath(name);
  // The path of the plain name is handed out even if a variant loads below. Records are stored
  // under it, so a later load of "x.dll" finds the module that came from "libx.so", and
  // DLL_Free("x.dll") finds its records.
  if (pathOut) *pathOut = path.substr(0, kDllPathBytes - 1);
  std::string error;
  os::Library* module = LoadOrReuse(path, &error);
  if (module != nullptr) return module;

  std::string text = name ? name : "";
  size_t dot = text.rfind('.');
  // Only a name with an extension has variants: "x.dll" gives the base "x" and the tries "x.so",
  // "libx.so", "x_x64.so" and "libx_x64.so", in that order.
  if (dot != std::string::npos) {
    std::string base = text.substr(0, dot);
    for (const char* variant : kNameVariants) {
      char variantName[kDllPathBytes];
      std::snprintf(variantName, sizeof variantName, variant, base.c_str());
      std::string variantError;
      module = LoadOrReuse(DLL_ResolvePath(variantName), &variantError);
      if (module != nullptr) return module;
    }
  }

  std::string diagnosis;
  // A path is inspected once and its text reused for later failures, until Extension_ResetBindings
  // clears the store. The error code in the line is worked out afresh each time.
  auto stored = g_diagnoses.find(path);
  if (stored != g_diagnoses.end()) {
    diagnosis = stored->second;
  } else {
    diagnosis = path.empty() ? std::string("File doesn't exist.") : DLL_Diagnose(path.c_str());
    g_diagnoses[path] = diagnosis;
  }
  g_pReleaseConsole->Output("dlopen(\"%s\") failed with error code %d (\"%s\")%s%s\n", path.c_str(),
                            path.empty() ? ENOENT : FailureCode(path), error.empty() ? "?" : error.c_str(),
                            diagnosis.empty() ? "" : ". ", diagnosis.c_str());
  return nullptr;
}

// ================================================================ binding

void* DLL_FindExport(os::Library* module, const char* name, int32_t* callingKind) {
  // callingKind is written only when an export is found; otherwise it keeps the caller's value.
  if (module == nullptr || name == nullptr) return nullptr;
  if (void* routine = os::LibrarySymbol(module, name)) {
    *callingKind = kDllCallPlain;
    return routine;
  }
  // Builds g++'s name from the length and text of the function name: "foo" becomes
  // "_Z3fooR6RValueP9CInstanceS2_iPS_". S2_ and S_ refer back to CInstance* and RValue, which is
  // how the repeated types are encoded.
  char native[kDllPathBytes];
  std::snprintf(native, sizeof native, "_Z%zu%sR6RValueP9CInstanceS2_iPS_", std::strlen(name), name);
  if (void* routine = os::LibrarySymbol(module, native)) {
    *callingKind = kDllCallNative;
    return routine;
  }
  return nullptr;
}

namespace {

// The plain and decorated forms are called through fixed shapes: at most 16
// arguments, and only the shapes of up to four arguments take texts. Every
// declaration is held to them, also one that finds its export bound already.
bool WithinArgumentLimits(const char* symbol, int32_t argCount, const int32_t* argKinds) {
  // The count is tested before the kinds are read, because callers pass arrays of kDllMaxArgs
  // entries and a larger count would run past the end. A negative count passes, and no kind is
  // read for it.
  if (argCount > kDllMaxArgs) {
    g_pDebugConsole->Output("ERROR :: Extension function %s has too many parameters (limit 16) - has %d\n", symbol,
                            argCount);
    return false;
  }
  bool anyText = false;
  for (int32_t i = 0; argKinds != nullptr && i < argCount; ++i) anyText |= argKinds[i] == kDllArgText;
  // Five numbers are accepted, five arguments with one text are not, and four texts are.
  if (argCount > 4 && anyText) {
    g_pDebugConsole->Output("ERROR :: Extension function %s has more than 4 parameters and they are not all numbers\n",
                            symbol);
    return false;
  }
  return true;
}

// A declaration as the clash line shows it: "(number, text) -> number".
std::string DeclarationText(int32_t argCount, const int32_t* argKinds, bool resultIsText) {
  // A negative count enters no loop turn and is shown as "(undeclared)".
  std::string text = "(";
  for (int32_t i = 0; i < argCount && i < kDllMaxArgs; ++i) {
    if (i > 0) text += ", ";
    text += argKinds != nullptr && argKinds[i] == kDllArgText ? "text" : "number";
  }
  if (argCount < 0) text += "undeclared";
  return text + ") -> " + (resultIsText ? "text" : "number");
}

// Kinds are compared only up to the argument count. argKinds must not be null; DLL_BindFunction
// checks that before calling.
bool SameDeclaration(const DLL_RFunction& record, int32_t argCount, const int32_t* argKinds, bool resultIsText) {
  if (record.argCount != argCount || record.resultKind != (resultIsText ? kDllArgText : kDllArgNumber)) return false;
  for (int32_t i = 0; i < argCount && i < kDllMaxArgs; ++i) {
    if (record.argKinds[i] != argKinds[i]) return false;
  }
  return true;
}

}  // namespace

// Finds the record for this path and symbol or creates one, and returns its index. All refusals
// return -1 and leave the existing records as they were.
int32_t DLL_BindFunction(os::Library* module, const std::string& path, const char* symbol, int32_t hint,
                         int32_t argCount, const int32_t* argKinds, bool resultIsText) {
  if (module == nullptr || symbol == nullptr) return -1;
  int32_t index = -1;
  for (size_t i = 0; i < g_bound.size(); ++i) {
    // Path and symbol together identify an export, so two libraries may each provide the same
    // name.
    if (g_bound[i]->path == path && g_bound[i]->symbol == symbol) {
      index = static_cast<int32_t>(i);
      break;
    }
  }
  if (index >= 0) {
    // Another declaration of a bound export. Its calls go through the one
    // record, so it must agree with the record's declaration: rewriting the
    // record would make the earlier declaration's calls pass texts where the
    // export reads numbers. The initialise lookups (no kinds) only need the
    // routine; the native form receives the runner's own arguments.
    const DLL_RFunction& record = *g_bound[size_t(index)];
    if (argKinds != nullptr && record.callingKind != kDllCallNative) {
      if (!WithinArgumentLimits(symbol, argCount, argKinds)) return -1;
      if (!SameDeclaration(record, argCount, argKinds, resultIsText)) {
        g_pReleaseConsole->Output(
            "ERROR :: Extension function %s in \"%s\" is declared as %s and again as %s; the second declaration "
            "is not bound\n",
            symbol, path.c_str(), DeclarationText(record.argCount, record.argKinds, record.resultKind == kDllArgText).c_str(),
            DeclarationText(argCount, argKinds, resultIsText).c_str());
        return -1;
      }
    }
  } else {
    // DLL_FindExport overwrites the hint on success, so a stored record is plain or native
    // whatever the hint was.
    int32_t callingKind = hint;
    void* routine = DLL_FindExport(module, symbol, &callingKind);
    // A native export takes the runner's own argument list, so the fixed call shapes do not limit
    // it. A missing export is held to the limits as well, so a declaration with 17 arguments gets
    // the limit line rather than the "Could not find" line.
    if (routine == nullptr || callingKind != kDllCallNative) {
      if (!WithinArgumentLimits(symbol, argCount, argKinds)) return -1;
    }
    if (routine == nullptr) {
      if (argKinds == nullptr) return -1;
      g_pReleaseConsole->Output("Could not find function \"%s\" in \"%s\" with argument types [%s].\n", symbol,
                                path.c_str(), KindsText(argCount, argKinds).c_str());
      return -1;
    }
    auto record = std::make_unique<DLL_RFunction>();
    record->path = path;
    record->module = module;
    record->symbol = symbol;
    record->routine = routine;
    record->callingKind = callingKind;
    record->argCount = argCount;
    // Slots past the declared count become 0, which is kDllArgNumber. The loop is bounded by the
    // record's array, not by argCount, because a native export may declare more than 16.
    for (int32_t i = 0; i < kDllMaxArgs; ++i) record->argKinds[i] = argKinds != nullptr && i < argCount ? argKinds[i] : 0;
    record->resultKind = resultIsText ? kDllArgText : kDllArgNumber;
    // Taken before the push, the size is the index the new record will have.
    index = static_cast<int32_t>(g_bound.size());
    g_bound.push_back(std::move(record));
  }
  // A library's callback registration may carry a prefix or suffix of its
  // own ("MyLib_RegisterCallbacks"): any name holding the word is one.
  if (std::strstr(symbol, "RegisterCallbacks") != nullptr) {
    using Register = void (*)(void*, void*, void*, void*);
    // Every failure has returned by this point, so index names a record, either new or reused.
    void* routines[4];
    ExtensionInterface_CallbackRoutines(routines);
    reinterpret_cast<Register>(g_bound[size_t(index)]->routine)(routines[0], routines[1], routines[2], routines[3]);
  }
  return index;
}

// Returns null for -1, so a failed bind's result can be passed straight in. The record stays owned
// by g_bound.
DLL_RFunction* DLL_GetFunction(int32_t index) {
  return index >= 0 && index < static_cast<int32_t>(g_bound.size()) ? g_bound[size_t(index)].get() : nullptr;
}

int32_t DLL_BoundCount() { return static_cast<int32_t>(g_bound.size()); }

// The path filled in by DLL_Load becomes the record's key, which lets DLL_Free find the record
// from the same file name.
int32_t DLL_Define(const char* fileName, const char* symbol, int32_t hint, int32_t argCount, const int32_t* argKinds,
                   bool resultIsText) {
  std::string path;
  os::Library* module = DLL_Load(fileName, &path);
  return DLL_BindFunction(module, path, symbol, hint, argCount, argKinds, resultIsText);
}

// Records of one path share a module through LoadOrReuse, so the first live one closes it and the
// rest are only cleared. The records themselves stay, since removing one would shift the indexes
// already handed out.
void DLL_Free(const char* fileName) {
  std::string path = DLL_ResolvePath(fileName);
  bool unloaded = false;
  for (const auto& record : g_bound) {
    if (record->module == nullptr || record->path != path) continue;
    if (!unloaded) {
      os::LibraryClose(record->module);
      unloaded = true;
    }
    record->module = nullptr;
  }
}

// Makes a one-off call without adding a record. The library is not closed afterwards.
int32_t DLL_CallExport(const char* fileName, const char* exportName, const char* argument) {
  std::string path;
  os::Library* module = DLL_Load(fileName, &path);
  if (module == nullptr) return -1;
  int32_t kind = kDllCallPlain;
  void* routine = DLL_FindExport(module, exportName, &kind);
  // The native form expects the runner's five arguments, so calling it with a single text would
  // not match its signature; it is reported as not found. The "1" in the line is kDllArgText, the
  // one kind passed.
  if (routine == nullptr || kind == kDllCallNative) {
    g_pReleaseConsole->Output("Could not find function \"%s\" in \"%s\" with argument types [%s].\n", exportName,
                              path.c_str(), "1");
    return -1;
  }
  reinterpret_cast<void (*)(const char*)>(routine)(argument);
  return 0;
}

void DLL_CallExportFromList(const char* fileList, const char* exportName, const char* argument) {
  std::string list = fileList ? fileList : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find('|', start);
    if (end == std::string::npos) end = list.size();
    std::string piece = list.substr(start, end - start);
    // Existence under the exact name decides, not whether the call works: with "a.so|b.so" and
    // both files present, a failure in a.so does not lead on to b.so. Empty pieces, as in
    // "a.so||b.so", are skipped.
    if (!piece.empty() && FileExists(DLL_ResolvePath(piece.c_str()))) {
      DLL_CallExport(piece.c_str(), exportName, argument);
      return;
    }
    start = end + 1;
  }
  g_pDebugConsole->Output("Failed to initialized extension, tried files: %s.\n", list.c_str());
}

// ================================================================ load and bind

void Extension_ResetBindings() {
  g_bound.clear();
  g_boundIndex.clear();
  g_callKind.clear();
  g_diagnoses.clear();
}

// Gives -1 for ids outside the table, including all ids before loading or after a refused chunk.
int32_t Extension_BoundIndex(int32_t id) {
  return id >= 0 && id < static_cast<int32_t>(g_boundIndex.size()) ? g_boundIndex[size_t(id)] : -1;
}

int32_t Extension_CallKind(int32_t id) {
  return id >= 0 && id < static_cast<int32_t>(g_callKind.size()) ? g_callKind[size_t(id)] : kExtCallNone;
}

// Works in two passes: the first checks the ids of all packages to be loaded, the second loads and
// binds. A damaged id is thus found before any library code has run, and the second pass can index
// the tables without checking again.
bool Extension_LoadLibraries() {
  ExtensionCall_Install();
  // Record ids index the id tables. A chunk numbers its functions from 0 or 1
  // upwards, so no id can pass the number of function records it holds; a
  // larger one is damage (a flipped byte, a moved record offset) and would
  // size the tables by the damage.
  int32_t records = 0;
  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    CExtensionPackage* package = Extension_GetPackage(p);
    if (package == nullptr) continue;
    // Counts the maker's packages too, although their ids are not checked below.
    for (int32_t f = 0; f < package->FileCount(); ++f) records += package->GetFile(f)->FunctionCount();
  }
  int32_t maxId = 0;
  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    CExtensionPackage* package = Extension_GetPackage(p);
    if (package == nullptr || package->IsMakerPackage()) continue;
    for (int32_t f = 0; f < package->FileCount(); ++f) {
      CExtensionFile* file = package->GetFile(f);
      for (int32_t n = 0; n < file->FunctionCount(); ++n) {
        const CExtensionFunction* function = file->GetFunction(n);
        // With 3 records, ids 0 to 3 are accepted, which covers numbering from 0 and from 1; 4 is
        // refused.
        if (function->id < 0 || function->id > records) {
          g_pReleaseConsole->Output(
              "Extension function \"%s\" has the id %d, outside 0 to %d (the extension chunk holds %d function "
              "records): the data file is damaged\n",
              function->name.c_str(), function->id, records, records);
          // Tables left from an earlier load would still answer lookups, so they are emptied along
          // with the refusal.
          g_boundIndex.clear();
          g_callKind.clear();
          return false;
        }
        if (function->id > maxId) maxId = function->id;
      }
    }
  }
  GrowIdTables(maxId);

  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    CExtensionPackage* package = Extension_GetPackage(p);
    if (package == nullptr || package->IsMakerPackage()) continue;
    for (int32_t f = 0; f < package->FileCount(); ++f) {
      CExtensionFile* file = package->GetFile(f);
      if (file->fileName.find('.') == std::string::npos || HasScriptSuffix(file->fileName)) continue;
      std::string path;
      os::Library* module = DLL_Load(file->fileName.c_str(), &path);
      // Runs even when the library did not load: each function still gets its package, and its id
      // is entered as a library call with bound index -1.
      for (int32_t n = 0; n < file->FunctionCount(); ++n) {
        CExtensionFunction* function = file->GetFunction(n);
        function->package = package;
        int32_t kinds[16];
        for (int32_t a = 0; a < 16; ++a) {
          kinds[a] = function->GetArgType(a) == kExtensionTypeText ? kDllArgText : kDllArgNumber;
        }
        int32_t hint = function->kind == 12 ? kDllCallPlain : kDllCallDecorated;
        int32_t bound = DLL_BindFunction(module, path, function->externalName.c_str(), hint, function->argCount,
                                         kinds, function->returnType == kExtensionTypeText);
        g_boundIndex[size_t(function->id)] = bound;
        // Functions of a kind-5 file are bound like the others, but this mark makes CallStartEnd
        // pass them over.
        g_callKind[size_t(function->id)] = file->kind == 5 ? kExtCallNever : kExtCallLibrary;
      }
      if (module == nullptr) continue;
      // The g++ spellings are looked up as literal symbol names. The first one found is called and
      // ends the search, so one pass over a file initialises its library at most once, after its
      // declared functions are bound.
      for (const char* name : kInitialiseNames) {
        int32_t index = DLL_BindFunction(module, path, name, kDllCallPlain, 0, nullptr, false);
        if (index < 0) continue;
        // The table is a temporary of this call: a library that keeps using
        // the routines copies it.
        QZRunnerInterface table;
        ExtensionInterface_Fill(&table);
        using Initialise = void (*)(const QZRunnerInterface*, uint64_t);
        // Errors it raises wait until it has returned (see ErrorReport_BeginForeignCall).
        ErrorReport_BeginForeignCall();
        reinterpret_cast<Initialise>(DLL_GetFunction(index)->routine)(&table, sizeof table);
        ErrorReport_EndForeignCall();
        break;
      }
    }
  }
  return true;
}

// ================================================================ start and end

void Extension_SetHelperInstanceHook(ExtensionHelperInstanceFn fn) { g_helperInstance = fn; }

namespace {

// Runs the start or end function of each file in package order and stops at the first failure,
// leaving later files uncalled. A script is looked for first, then a function of the package with
// that name.
bool CallStartEnd(bool initialise) {
  for (int32_t p = 0; p < Extension_PackageCount(); ++p) {
    CExtensionPackage* package = Extension_GetPackage(p);
    if (package == nullptr) continue;
    for (int32_t f = 0; f < package->FileCount(); ++f) {
      CExtensionFile* file = package->GetFile(f);
      const std::string& name = initialise ? file->initName : file->finalName;
      if (name.empty()) continue;
      CInstance* self = g_helperInstance ? g_helperInstance() : nullptr;
      RValue result{};
      result.kind = kValueUndefined;
      int32_t script = Script_LookupName(("vdk_Script_" + name).c_str());
      if (script >= 0) {
        bool ok = Script_CallById(kFunctionIdScriptBase + script, self, self, 0, &result, nullptr);
        // Released before ok is tested, so a failed call frees its result too.
        RValue_Free(&result);
        if (!ok) {
          Error_Raise("%s function %s failed", initialise ? "Initialization" : "Finalization", name.c_str());
          return false;
        }
        // A script of that name replaces the library function, which is then not called.
        continue;
      }
      CExtensionFunction* function = package->FindFunctionByName(name.c_str());
      if (function == nullptr) {
        Error_Raise(initialise ? "Could not locate initialization function %s"
                               : "Could not locate finalization function %s",
                    name.c_str());
        return false;
      }
      // Functions with another call kind are skipped without an error: those of kind-5 files, and
      // those whose ids were never entered in the table.
      if (Extension_CallKind(function->id) == kExtCallLibrary) {
        Extension_CallDllFunction(self, self, Extension_BoundIndex(function->id), 0, nullptr, &result);
        RValue_Free(&result);
      }
    }
  }
  return true;
}

}  // namespace

// Start and end walk the packages in the same order; the end functions do not run in reverse.
bool Extension_CallInitFunctions() { return CallStartEnd(true); }
bool Extension_CallFinalFunctions() { return CallStartEnd(false); }
