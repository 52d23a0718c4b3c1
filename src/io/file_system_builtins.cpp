// File-system built-ins: tests, copies, renames, deletes, folders, the file
// search, name splitting, the command line, the environment and load_csv.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "io/directory.h"
#include "io/file_builtins.h"
#include "base/csv.h"
#include "io/load_save.h"
#include "platform/os/atomic_file.h"
#include "platform/os/os.h"

namespace {

// Attribute bits as scripts pass them.
constexpr int32_t kAttrReadOnly = 1;
constexpr int32_t kAttrDirectory = 16;
constexpr int32_t kAttrArchive = 32;
// In binary this is 110111, so bits 1, 2, 4, 16 and 32 pass and bit 8 is dropped, whatever a
// script asks for.
constexpr int32_t kAttrMask = 0x37;
constexpr size_t kCopyPiece = 4096;

std::vector<std::string> g_parameters;
CsvLoadGridHook g_csvLoadGrid = nullptr;

// The one file search of the program.
struct FileSearch {
  // Save-area matches come first, then bundle matches, each group sorted on its own.
  std::vector<std::string> names;
  std::unordered_set<std::string> listed;  // a name in both places is listed once
  // Position of the name handed out last. file_find_first gives out names[0], so file_find_next
  // steps forward before it reads.
  int32_t index = 0;
  // Set only once a search has found at least one name. While it is false, file_find_next gives
  // "".
  bool active = false;
} g_search;

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

// Gives the save-area path for a script's name. Callers that write or delete take an empty result
// as a refusal and must test for it before touching the disk.
std::string SavePath(const char* name) {
  char path[kLoadSavePathBytes];
  LoadSave_ResolveSavePath(path, sizeof path, name);
  return path;
}

std::string BundlePath(const char* name) {
  char path[kLoadSavePathBytes];
  LoadSave_ResolveBundlePath(path, sizeof path, name);
  return path;
}

// The attributes of a name in an open folder, in script bits; -1 when it does
// not exist. A link counts as a file and is never followed. A hidden file is
// one whose name starts with a dot; there is no system bit here.
int32_t AttributesAt(int folder, const std::string& name) {
  struct stat st;
  if (name.empty() || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  int32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= kAttrDirectory;
  } else {
    attributes |= kAttrArchive;
  }
  // A link's target is not looked at: the link itself can always be replaced.
  if (!S_ISLNK(st.st_mode) && faccessat(folder, name.c_str(), W_OK, 0) != 0) attributes |= kAttrReadOnly;
  // Bit 2 marks a hidden name. A writable file called ".cfg" gives 32 + 2 = 34, and the same file
  // without write permission gives 35.
  if (name[0] == '.') attributes |= 2;
  return attributes;
}

// Opens the folder part first and then looks up the last part inside that open folder. A folder
// that cannot be opened gives -1, just like a missing name.
int32_t AttributesOf(const std::string& path) {
  LoadSavePlace place;
  if (path.empty() || !LoadSave_OpenPlace(path.c_str(), false, &place)) return -1;
  return AttributesAt(place.folder.Get(), place.leaf);
}

// ===================================================================== files

void F_FileExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  SetReal(result, LoadSave_BundleFileExists(name) || LoadSave_SaveFileExists(name) ? 1 : 0);
}

void F_FileDelete(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  // The existence test runs first, so a name found only in the bundle gives false and no delete is
  // tried.
  RValue_SetBool(&result, LoadSave_SaveFileExists(name) && LoadSave_DeleteSaveFile(name));
}

// Both names are resolved in the save area, so a file that exists only in the bundle cannot be
// renamed and the result is false.
void F_FileRename(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* from = Arg_GetString(args, 0);
  const char* to = Arg_GetString(args, 1);
  bool renamed = false;
  if (LoadSave_SaveFileExists(from)) {
    const std::string a = SavePath(from);
    const std::string b = SavePath(to);
    renamed = !a.empty() && !b.empty() && File_Rename(a.c_str(), b.c_str()) == 0;
  }
  RValue_SetBool(&result, renamed);
}

void F_FileCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* source = Arg_GetString(args, 0);
  const char* destination = Arg_GetString(args, 1);
  // Failure is stored up front, so every early return below reports -1. Only a successful commit
  // at the end changes it to 0.
  SetReal(result, -1);
  std::string from;
  if (LoadSave_SaveFileExists(source)) {
    from = SavePath(source);
  } else if (LoadSave_BundleFileExists(source)) {
    from = BundlePath(source);
  }
  const std::string to = SavePath(destination);
  // The descriptor is invalid when no source path was found and also when the open failed. Both
  // cases fall through to reading the name from the bundle in one piece.
  os::UniqueFd in(from.empty() ? -1 : LoadSave_OpenPath(from.c_str(), O_RDONLY));
  // Doubles as the switch between the two copy methods: non-null means the whole source is in
  // memory, null means it is read piece by piece from the descriptor.
  uint8_t* whole = nullptr;
  int32_t wholeSize = 0;
  if (!in.Valid()) {
    whole = LoadSave_ReadBundleFile(source, &wholeSize);
    if (whole == nullptr) {
      g_pDebugConsole->Output("Unable to open source file %s\n", source);
      return;
    }
  }
  // The copy goes to a temporary name beside the target and is renamed into
  // place, so a failed copy never leaves half a file.
  LoadSavePlace place;
  os::AtomicFile out;
  // The source is already open here, so a missing source is reported before a bad destination.
  // Copying a file onto itself also works, because the open descriptor goes on reading the old
  // contents while the new ones go to the temporary name.
  if (to.empty() || !LoadSave_OpenWritePlace(to.c_str(), &place) ||
      !out.Begin(place.folder.Get(), place.leaf.c_str())) {
    g_pDebugConsole->Output("Unable to open destination file %s\n", destination);
    MEM_FREE(whole);
    return;
  }
  bool ok = true;
  if (whole != nullptr) {
    ok = out.Write(whole, static_cast<size_t>(wholeSize));
  } else {
    char piece[kCopyPiece];
    for (;;) {
      const ssize_t n = ::read(in.Get(), piece, sizeof piece);
      // A signal can interrupt the read before any byte arrives. That is no failure, so the same
      // read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the normal end of the file and a negative count is a read error. A 10000-byte
        // file may arrive as 4096, 4096 and 1808 bytes, then 0.
        ok = ok && n == 0;
        break;
      }
      if (!out.Write(piece, static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
  }
  MEM_FREE(whole);
  // After a failed read or write the commit is skipped, so the existing target stays as it was and
  // the uncommitted temporary file is removed with its owner.
  if (ok && out.Commit()) SetReal(result, 0);
}

// =================================================================== folders

void F_DirectoryExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  const bool found = LoadSave_DirectoryExists(SavePath(name).c_str()) ||
                     LoadSave_DirectoryExists(BundlePath(name).c_str());
  SetReal(result, found ? 1 : 0);
}

void F_DirectoryCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const std::string path = SavePath(Arg_GetString(args, 0));
  RValue_SetBool(&result, !path.empty() && Directory_Create(path.c_str()));
}

void F_DirectoryDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const std::string path = SavePath(Arg_GetString(args, 0));
  // Deletes the folder with everything in it, in the save area only. The script gets no result, so
  // a refused name or a failed delete passes silently.
  if (!path.empty()) Directory_DeleteTree(path.c_str());
}

// =============================================================== file search

void ResetSearch() {
  g_search.names.clear();
  // Must be emptied together with names: a name left here would count as already listed and be
  // missing from the next search.
  g_search.listed.clear();
  g_search.index = 0;
  g_search.active = false;
}

// Adds the entries of a resolved mask's folder that match its last part.
void SearchMask(const std::string& mask, int32_t wanted) {
  if (mask.empty()) return;
  const size_t cut = mask.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : mask.substr(0, cut + 1);
  const std::string pattern = cut == std::string::npos ? mask : mask.substr(cut + 1);
  os::UniqueFd fd = LoadSave_OpenFolder(folder.c_str(), false);
  if (!fd.Valid()) return;
  // closedir also closes the descriptor that fdopendir was given. The listing therefore gets a
  // duplicate, and fd stays open for the attribute lookups in the loop.
  const int listed = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    // A failed fdopendir does not take over the descriptor, so the duplicate has to be closed here
    // or it would leak.
    if (listed >= 0) close(listed);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Temporary names belong to writes not yet committed, such as a file_copy under way, and are
    // kept out of the listing.
    if (name == "." || name == ".." || os::AtomicFile_IsTempName(name.c_str())) continue;
    // With FNM_PERIOD a leading dot must be matched by a dot in the pattern: "*" passes over
    // ".cfg", while ".*" lists it.
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    const int32_t attributes = AttributesAt(fd.Get(), name);
    // The entry can vanish between being listed and being looked up, in which case it is skipped.
    if (attributes < 0) continue;
    bool take;
    if ((attributes & kAttrDirectory) != 0) {
      take = (wanted & kAttrDirectory) != 0;
    } else {
      // Asking for 0 or exactly 16 lists every file; otherwise a file needs at least one asked
      // bit. So 1 lists only read-only files, 17 lists folders and read-only files, and 48 lists
      // folders and all files, since each file carries bit 32.
      take = wanted == 0 || wanted == kAttrDirectory || (attributes & wanted & kAttrMask) != 0;
    }
    // insert reports true only for a new name. The save area is searched first, so its entry wins
    // and the bundle's duplicate is dropped.
    if (take && g_search.listed.insert(name).second) g_search.names.push_back(name);
  }
  closedir(dir);
}

void F_FileFindFirst(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* mask = Arg_GetString(args, 0);
  const double attributes = Arg_GetReal(args, 1);
  // The program has one search, so starting a new one discards the results of the one before, even
  // if it was not closed.
  ResetSearch();
  const int32_t wanted = Real_ToInt32Trunc(attributes);
  const size_t before = g_search.names.size();
  SearchMask(SavePath(mask), wanted);
  // Directory order is arbitrary: each place's names are listed sorted.
  std::sort(g_search.names.begin() + static_cast<std::ptrdiff_t>(before), g_search.names.end());
  // Marks where the save-area names end, so the second sort leaves them in place. With b and d in
  // the save area and a and b in the bundle, the script receives b, d, a.
  const size_t middle = g_search.names.size();
  SearchMask(BundlePath(mask), wanted);
  std::sort(g_search.names.begin() + static_cast<std::ptrdiff_t>(middle), g_search.names.end());
  if (g_search.names.empty()) {
    RValue_SetString(&result, "");
    return;
  }
  g_search.active = true;
  RValue_SetString(&result, g_search.names[0].c_str());
}

void F_FileFindNext(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  const char* name = "";
  if (g_search.active) {
    // The index stops at the size of the list. With two names, the first call moves it to 1 and
    // gives the second name; the next moves it to 2 and gives "", as do further calls.
    if (g_search.index < static_cast<int32_t>(g_search.names.size())) ++g_search.index;
    if (g_search.index < static_cast<int32_t>(g_search.names.size())) name = g_search.names[g_search.index].c_str();
  }
  RValue_SetString(&result, name);
}

void F_FileFindClose(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  if (g_search.active) ResetSearch();
}

void F_FileAttributes(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  const int32_t asked = Arg_GetInt32(args, 1);
  int32_t attributes = AttributesOf(SavePath(name));
  if (attributes < 0) attributes = AttributesOf(BundlePath(name));
  // -1 has every bit set, so without this step a missing file would appear to have all the
  // attributes asked about.
  if (attributes < 0) attributes = 0;
  SetReal(result, attributes & kAttrMask & asked);
}

// ================================================================ file names

size_t LastSeparator(const std::string& name) { return name.find_last_of("/\\"); }

// The folder of a bare name found as a file (save area first), or "".
std::string FoundFolder(const char* name) {
  std::string path;
  if (LoadSave_SaveFileExists(name)) {
    path = SavePath(name);
  } else if (LoadSave_BundleFileExists(name)) {
    path = BundlePath(name);
  }
  const size_t cut = LastSeparator(path);
  // The separator is kept: filename_path needs it, and filename_dir strips it again.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void F_FilenameName(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetString(&result, File_GetName(Arg_GetString(args, 0)).c_str());
}

void F_FilenameExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetString(&result, File_GetExtension(Arg_GetString(args, 0)).c_str());
}

void F_FilenameDrive(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetString(&result, File_GetDrive(Arg_GetString(args, 0)).c_str());
}

void F_FilenameDir(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  // This test must come before the std::string is built, since one cannot be made from a null
  // pointer.
  if (text == nullptr) {
    Error_Raise("null string passed to filename_dir");
    return;
  }
  const std::string name = text;
  const size_t cut = LastSeparator(name);
  std::string dir = cut != std::string::npos ? name.substr(0, cut) : FoundFolder(text);
  // Removes a separator still left at the end: "a//b.txt" is first cut to "a/" and then becomes
  // "a". The size test keeps a lone "/" whole.
  if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  RValue_SetString(&result, dir.c_str());
}

void F_FilenamePath(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  if (text == nullptr) {
    Error_Raise("null string passed to filename_path");
    return;
  }
  const std::string name = text;
  std::string path;
  if (!name.empty()) {
    const size_t cut = LastSeparator(name);
    // Unlike filename_dir, this keeps the separator: "a/b.txt" gives "a/".
    path = cut != std::string::npos ? name.substr(0, cut + 1) : FoundFolder(text);
    // A bare name found nowhere stays empty; any other result ends in a separator.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path.push_back('/');
  }
  RValue_SetString(&result, path.c_str());
}

void F_FilenameChangeExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  const char* extension = Arg_GetString(args, 1);
  // A null name quietly gives "" here, whereas filename_dir and filename_path raise an error.
  if (text == nullptr) {
    RValue_SetString(&result, "");
    return;
  }
  const std::string name = text;
  const std::string ext = extension != nullptr ? extension : "";
  const size_t dot = name.find_last_of('.');
  std::string changed;
  if (dot != std::string::npos) {
    changed = name.substr(0, dot) + ext;
  } else if (!ext.empty() && ext[0] != '.') {
    // With no dot in the name, a missing one is supplied: "save" with "bak" gives "save.bak". An
    // extension that brings its own dot, or an empty one, is appended unchanged below.
    changed = name + "." + ext;
  } else {
    changed = name + ext;
  }
  RValue_SetString(&result, changed.c_str());
}

// ====================================================== command line, environment

void F_ParameterCount(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  SetReal(result, Parameter_GetCount());
}

void F_ParameterString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t n = Arg_GetInt32(args, 0);
  RValue_SetString(&result, n >= 0 && n < Parameter_GetCount() ? g_parameters[n].c_str() : "");
}

void F_EnvironmentGetVariable(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  std::optional<std::string> value = os::GetEnv(Arg_GetString(args, 0));
  // An unset variable and one set to empty text both give "", so a script cannot tell them apart.
  RValue_SetString(&result, value ? value->c_str() : "");
}

void SetGridRef(RValue& result, int32_t index) {
  // The fields below are overwritten directly, so whatever counted value the result held must be
  // released first.
  RValue_FreeIfCounted(&result);
  // The reference kind goes in the upper 32 bits and the grid index in the lower 32. The index
  // passes through uint32_t so that -1 becomes 0xFFFFFFFF in the lower half only; sign extension
  // would overwrite the kind.
  result.i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefDsGrid)) << 32) |
                                    static_cast<uint32_t>(index));
  result.flags = 0;
  result.kind = kValueRef;
}

void F_LoadCsv(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Checks the kind itself, so a number is refused rather than converted. The script still gets a
  // grid reference, holding index -1.
  if (RValue_GetKind(&args[0]) != kValueString) {
    Error_Raise("load_csv - parameter should be a filename");
    SetGridRef(result, -1);
    return;
  }
  const char* name = RValue_GetStringOrEmpty(&args[0]);
  std::string path;
  if (LoadSave_SaveFileExists(name)) {
    path = SavePath(name);
  } else if (LoadSave_BundleFileExists(name)) {
    path = BundlePath(name);
  }
  // The reader is called only with a resolved path. A name found in neither place gives -1, the
  // same result as having no reader installed.
  const int32_t grid = !path.empty() && g_csvLoadGrid != nullptr ? g_csvLoadGrid(path.c_str()) : -1;
  SetGridRef(result, grid);
}

}  // namespace

void Parameter_SetList(std::vector<std::string> parameters) { g_parameters = std::move(parameters); }
int32_t Parameter_GetCount() { return static_cast<int32_t>(g_parameters.size()); }

char* Parameter_GetCopy(int32_t n) {
  if (n < 0 || n >= Parameter_GetCount()) return nullptr;
  const std::string& text = g_parameters[n];
  char* copy = static_cast<char*>(MEM_ALLOC(text.size() + 1, false));
  // The extra byte copies the terminating zero. If the allocation fails, the caller gets null,
  // just as for an index out of range.
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void File_SetCsvLoadGrid(CsvLoadGridHook hook) { g_csvLoadGrid = hook; }

void FileSystem_RegisterBuiltins() {
  FileSystem_RegisterPathBuiltins();
  FileSystem_RegisterLoadCsv();
}

void FileSystem_RegisterPathBuiltins() {
  // Drops search results left from before a restart, so a script cannot carry on with an old
  // listing.
  ResetSearch();
  // The order of these calls fixes the function ids, so a new entry in the middle would shift
  // those after it. The first number must cover every argument the handler reads, because the
  // handlers ignore the count they are passed.
  Function_Add("file_exists", F_FileExists, 1, 1);
  Function_Add("file_delete", F_FileDelete, 1, 1);
  Function_Add("file_rename", F_FileRename, 2, 1);
  Function_Add("file_copy", F_FileCopy, 2, 1);
  Function_Add("directory_exists", F_DirectoryExists, 1, 1);
  Function_Add("directory_create", F_DirectoryCreate, 1, 1);
  Function_Add("directory_destroy", F_DirectoryDestroy, 1, 1);
  Function_Add("file_find_first", F_FileFindFirst, 2, 1);
  Function_Add("file_find_next", F_FileFindNext, 0, 1);
  Function_Add("file_find_close", F_FileFindClose, 0, 1);
  Function_Add("file_attributes", F_FileAttributes, 2, 1);
  Function_Add("filename_name", F_FilenameName, 1, 1);
  Function_Add("filename_path", F_FilenamePath, 1, 1);
  Function_Add("filename_dir", F_FilenameDir, 1, 1);
  Function_Add("filename_drive", F_FilenameDrive, 1, 1);
  Function_Add("filename_ext", F_FilenameExt, 1, 1);
  Function_Add("filename_change_ext", F_FilenameChangeExt, 2, 1);
  Function_Add("parameter_count", F_ParameterCount, 0, 1);
  Function_Add("parameter_string", F_ParameterString, 1, 1);
  Function_Add("environment_get_variable", F_EnvironmentGetVariable, 1, 1);
}

void FileSystem_RegisterLoadCsv() { Function_Add("load_csv", F_LoadCsv, 1, 1); }
