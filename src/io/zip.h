// Zip archives: unpacking into a folder: zip_unzip at once on the calling
// thread, zip_unzip_async on a worker with one save/load event (72) at the end.
// The archive format is read with libzip.
//
// Archives come from the network, so every entry is checked before anything
// is written: its name is normalised ('\' read as '/', "." and empty parts
// dropped) and refused when absolute, drive-prefixed or holding any ".."
// part; entries the archive marks as links are refused. Folders and files are
// made under the destination with openat and O_NOFOLLOW, so no link inside the
// destination is followed; a file is streamed into a temporary name in its
// folder and renamed into place only when whole. A cap per entry and in total
// makes an archive that expands beyond reason fail cleanly, and an archive
// whose entries claim more compressed bytes than the file holds (bodies shared
// between entries) is refused before anything is written. The destination
// itself is reached through the sandbox without following a link. The Unix
// permission bits an archive made on Unix records are kept, without
// set-user-id, set-group-id or sticky.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/object.h"

class CInstance;
struct RValue;

// Default caps: far above any archive the engine ships or downloads, far
// below what would fill a disk by surprise.
constexpr int64_t kZipMaxEntryBytes = int64_t{4} << 30;
constexpr int64_t kZipMaxTotalBytes = int64_t{16} << 30;
// Bytes read from an entry per step.
constexpr size_t kZipChunkBytes = 256 * 1024;
// Room for an entry's full path, terminator included.
constexpr size_t kZipPathBytes = 1024;

// Unpacks the archive at a resolved path into a resolved folder. The number of
// entries in the archive (folders and empty files count) when every entry was
// written; -1 when any entry was refused (climbing out, absolute, a link) or
// failed (damaged, a bad checksum, a lying size, a write failure), the other
// entries still written; 0 when the archive cannot be opened. failed (when
// given) is set in the last two cases.
int32_t Zip_Unzip(const char* archive, const char* destination, bool* failed = nullptr);
// Starts the unpacking on a worker; the request id of its event, or -1.
int32_t Zip_UnzipAsync(const char* archive, const char* destination);

// The prefix test on a full output path: longer than the destination, a
// separator right after it, the destination's bytes (letters in any case)
// before it, and no "/../" or "\..\" after it.
bool Zip_IsEntryPathSafe(const char* destination, const char* path);
// Splits an entry name into the folder names and file name it makes; false
// for a name that is absolute, drive-prefixed or holds a ".." part. isFolder:
// the name ends in a separator.
bool Zip_NormaliseEntryName(const std::string& name, std::vector<std::string>* parts, bool* isFolder);

// Caps for tests; values below 1 restore the defaults.
void Zip_SetLimits(int64_t perEntry, int64_t total);
// Runs a job on a worker (installed by the runner over its job manager);
// without it each unpacking gets a thread of its own.
void Zip_SetJobHook(bool (*submit)(void (*job)(void*), void* data));

// ----------------------------------------------------------------- creation
// zip_create makes a zip-file object, zip_add_file lists sources under their
// names inside the archive, zip_save loads every source with an asynchronous
// buffer load, builds the archive in memory on a worker and writes it with an
// asynchronous buffer save; one save/load event (72) {"id", "status"} ends a
// save that started. The object is a collector root while it saves.

// One listed file: its name inside the archive, the source file name, the
// level given (kept, not applied: every entry uses the library's default
// method) and the buffer its bytes are loaded into (-1 when none).
struct ZipFileEntry {
  std::string path;
  std::string source;
  int32_t level = 0;
  int32_t buffer = -1;
};

class QZZipFile : public QZObjectBase {
 public:
  explicit QZZipFile(int32_t level);
  // Deletes every buffer the object still has.
  ~QZZipFile() override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  int32_t id = -1;  // the request id of the current or last save
  int32_t compressionLevel = 0;
  int32_t fileCount = 0;
  std::atomic<int32_t> pending{0};  // source loads not yet completed
  std::atomic<bool> saving{false};
  std::string outputPath;
  int32_t outputBuffer = -1;
  int32_t status = 0;  // -1 once a step of the running save failed
  std::vector<ZipFileEntry> entries;
};

// The zip-file object of a struct value, or null.
QZZipFile* Zip_FromValue(const RValue* value);
// One file of an archive being built: its name inside and its bytes.
struct ZipSourceBytes {
  std::string name;
  const void* bytes = nullptr;
  size_t size = 0;
};
// Threads that deflate the entries of one archive at once (the worker that
// builds it among them).
constexpr size_t kZipDeflateThreads = 4;
// Builds an archive of the files in memory (each deflated at level 6); false
// with failure "start", "add" or "finish" naming the step that failed. Any
// thread.
bool Zip_BuildArchive(const std::vector<ZipSourceBytes>& files, std::string* out, std::string* failure);
// Where a save's archive is built (Zip_SetJobHook sets it too); without it
// each build gets a thread of its own.
void Zip_SetBuildHook(bool (*submit)(void (*job)(void*), void* data));

// Registers zip_unzip, zip_unzip_async, zip_create, zip_add_file, zip_save.
void Zip_RegisterBuiltins();
void Zip_RegisterSaveBuiltins();
void F_ZipCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ZipAddFile(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ZipSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ZipUnzip(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ZipUnzipAsync(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
