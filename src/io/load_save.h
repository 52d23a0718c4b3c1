// The file sandbox and the save area: every file name that a script, an asset
// loader or an extension hands to the engine is resolved here before the
// system sees it.
//
// Read rules (LoadSave_ResolveBundlePath): names under the current or the
// working directory are read from the bundle directory (beside the data file);
// anything else only with the sandbox off or when the read allow-list allows it.
// Write rules (LoadSave_ResolveSavePath): relative names land in the save area,
// names under the current or working directory are redirected into it, and
// anything else outside it is refused unless the write allow-list allows it.
//
// Paths are resolved lexically by our own normaliser ('\' is read as '/',
// "." and ".." are folded and never climb above "/"); a drive-style prefix
// ("C:") is refused. Every prefix test (roots and allow-list directories)
// requires a separator or the end of the path right after the prefix, so
// "/a/b" never matches "/a/bc". A resolved path that does not fit the caller's
// area is refused, never cut.
//
// Main thread, except the file read of LoadSave_ReadBundleFileAsync. The
// allow-lists are not locked: they change only on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/os/folder_walk.h"

// Size of the path areas the whole-file operations resolve into.
constexpr size_t kLoadSavePathBytes = 2048;

// ---------------------------------------------------------------------------
// Allow-lists
// ---------------------------------------------------------------------------
struct FileAllowEntry {
  FileAllowEntry* next;  // the older entry
  char* path;            // owned copy, stored unchanged
  bool isDirectory;      // a directory allows every path below it
};

// The two lists; newest entry first; entries live until the process ends.
FileAllowEntry*& FileAllowList_Read();
FileAllowEntry*& FileAllowList_Write();
// Pushes a copy of the path (no duplicate test); returns the copy.
const char* FileAllowList_Add(FileAllowEntry*& list, const char* path, bool isDirectory);
// True when a directory entry is a prefix of the path (case-sensitive,
// separator-aware). File entries are ignored.
bool FileAllowList_MatchPrefix(const FileAllowEntry* list, const char* path);
// Directory entries as MatchPrefix; a file entry must equal the whole path
// ignoring case. The first entry that matches decides.
bool FileAllowList_Contains(const FileAllowEntry* list, const char* path);
// Frees both lists (tests and shutdown).
void FileAllowList_Clear();

// ---------------------------------------------------------------------------
// Roots and switches
// ---------------------------------------------------------------------------
// The sandbox-off switch (options bit 28); never set in live-wallpaper mode.
void LoadSave_SetSandboxOff(bool off);
bool LoadSave_SandboxOff();
// The bundle directory: the data file's folder (the working directory made
// absolute), ending in '/'.
std::string LoadSave_BundleDirectory();
// The save area: GetSavePrePend(), ending in '/'; empty when unknown.
std::string LoadSave_SaveArea();

// Folds name against base ("" for an absolute name): '\' becomes '/', "." and
// ".." segments and repeated separators are folded, ".." stops at "/". False
// for a drive-style prefix, a relative name without an absolute base.
bool Path_Normalise(const std::string& base, const char* name, std::string* out);
// True when path equals prefix (less a trailing '/') or continues it with '/'.
bool Path_HasPrefix(const std::string& path, const std::string& prefix);

// ---------------------------------------------------------------------------
// Resolution: (out, its size, name) -> 0 with the path, or -1 / the empty path.
// ---------------------------------------------------------------------------
int32_t LoadSave_ResolveBundlePath(char* out, size_t size, const char* name);
int32_t LoadSave_ResolveSavePath(char* out, size_t size, const char* name);

// ---------------------------------------------------------------------------
// Reaching a resolved path
// ---------------------------------------------------------------------------
// Every operation on a resolved path starts here. Below the save area or the
// bundle directory (the longer of the two that holds the path) the folders
// are opened one name at a time and a link is never followed, at any depth,
// nor at the last name (confined). A path outside both (allow-listed, sandbox
// off) and a root itself are reached as the system resolves them.
struct LoadSavePlace {
  os::UniqueFd folder;  // the folder holding the last name
  std::string leaf;     // the last name; never empty on success
  bool confined = false;
};
// False (errno set) when the folder cannot be reached; with createFolders the
// missing folders on the way are made.
bool LoadSave_OpenPlace(const char* path, bool createFolders, LoadSavePlace* place);
// The place of a resolved path that is about to be written whole, through a
// temporary file beside the target (os::AtomicFile). Missing folders are made.
// False (errno set) when the target's own folder lies outside what the write
// rules grant (the save area, a writable folder of the allow-list, a writable
// file's own folder, anything with the sandbox off): the target names the
// save area or an allowed folder itself, or a folder stands at the target.
bool LoadSave_OpenWritePlace(const char* path, LoadSavePlace* place);
// open() of a resolved path through its place (O_NOFOLLOW added when
// confined); -1 on failure. O_CREAT makes the missing folders too. Only a plain
// file opens, without waiting: a folder, pipe, device or socket is refused, and
// so is a path ending in a separator (it names a folder).
int LoadSave_OpenPath(const char* path, int flags, int mode = 0666);
// The folder a resolved path names, opened for *at calls; empty when it is
// missing, not a folder or reached through a link.
os::UniqueFd LoadSave_OpenFolder(const char* path, bool create);

// ---------------------------------------------------------------------------
// Whole-file operations
// ---------------------------------------------------------------------------
// True when the path exists and is not a directory (no rules applied); a link
// below the sandbox roots does not count, nor a path ending in a separator.
bool LoadSave_FileExists(const char* path);
bool LoadSave_BundleFileExists(const char* name);
bool LoadSave_SaveFileExists(const char* name);
// The whole file of a resolved path as a MEM_ALLOC block with a zero after the
// data, or null (missing, unreadable, 2 GB or more). *size when given.
uint8_t* LoadSave_ReadWholeFile(const char* path, int32_t* size);
uint8_t* LoadSave_ReadBundleFile(const char* name, int32_t* size);
uint8_t* LoadSave_ReadSaveFile(const char* name, int32_t* size);
// Resolves by the read rules here, reads on a worker and calls
// callback(data or null, size, user) there; the block belongs to the callback.
using LoadSaveReadCallback = void (*)(uint8_t* data, int32_t size, void* user);
bool LoadSave_ReadBundleFileAsync(const char* name, LoadSaveReadCallback callback, void* user);
// Runs a job on a worker; installed by the job manager. Without it a thread of
// its own runs the job.
void LoadSave_SetJobHook(bool (*submit)(void (*job)(void*), void* data));
// Writes length bytes under the write rules, making missing parent folders.
// The bytes go to a temporary name first and are renamed into place, so the
// file is either whole or untouched.
bool LoadSave_WriteSaveFile(const char* name, const void* data, int64_t length);
// Deletes a file under the write rules (a link is removed, never followed).
bool LoadSave_DeleteSaveFile(const char* name);
// fopen of a resolved path through LoadSave_OpenPath; no rules applied.
FILE* LoadSave_fopenUTF8(const char* path, const char* mode);
// Creates the folders above the path's last separator.
void LoadSave_CreateParentDirs(const char* path);

// Installs the buffer table's file hooks over the functions above.
void LoadSave_InstallBufferHooks();
