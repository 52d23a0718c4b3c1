// Directory support: creating a directory with its parents, deleting a tree
// without ever following a symbolic link out of it, directory tests, renames,
// name splitting, and the run's temporary and cache folders.
//
// The temporary and cache folders are per user: the cache lives under
// $XDG_CACHE_HOME (or ~/.cache); a folder that has to be made in a shared
// temporary folder is created with mode 0700 and accepted only when lstat shows
// a real directory owned by this user, so another user cannot plant it. Both
// are added to the sandbox's read and write allow-lists once made. Main thread.
#pragma once

#include <cstddef>
#include <string>

// Creates the directory and every missing parent; true when it exists afterwards.
bool Directory_Create(const char* path);
// Creates one directory (no parents); true on success.
bool Directory_CreateOne(const char* path);
// Deletes the directory with everything below it; symbolic links are removed,
// never followed. True when all of it went. Null: false.
bool Directory_DeleteTree(const char* path);
bool LoadSave_DirectoryExists(const char* path);
// rename(); 0 on success.
int File_Rename(const char* oldPath, const char* newPath);
// The text from the last '.' (dot included), "" without one.
std::string File_GetExtension(const char* name);
// The text after the last '/' or '\', the whole name without one.
std::string File_GetName(const char* name);
// The drive part of a name ("C:"); always "" here.
std::string File_GetDrive(const char* name);
std::string Directory_GetCurrentUtf8();
// Case-insensitive comparison of at most count bytes (ASCII letters folded).
int Text_CompareNoCase(const char* a, const char* b, size_t count);

// Makes the run's temporary folder "<tmp>/<game>.<seconds>/" (mode 0700).
void TempDirectory_Create();
// The temporary folder, or null.
const char* TempDirectory_Get();
// Deletes the temporary folder tree when it was made (shutdown).
void TempDirectory_Delete();
// The cache folder, made on first use; null when the game has no name or it
// cannot be made safely.
const char* CacheDirectory_Get();
// Forgets both folders (tests; a relaunch).
void Directory_ResetFolders();
