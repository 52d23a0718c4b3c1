// Zip unpacking over libzip, with every entry checked and written under the
// destination without following links.
#include "io/zip.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "io/async_request.h"
#include "io/buffer_async.h"
#include "io/load_save.h"
#include "platform/os/atomic_file.h"
#include "platform/os/folder_walk.h"

namespace {

std::atomic<int64_t> g_maxEntry{kZipMaxEntryBytes};
std::atomic<int64_t> g_maxTotal{kZipMaxTotalBytes};
bool (*g_jobHook)(void (*)(void*), void*) = nullptr;

// Opens (making when missing) the first count folders of parts below dir,
// never following a link.
os::UniqueFd OpenFolders(int dir, const std::vector<std::string>& parts, size_t count) {
  const std::vector<std::string> names(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
  return os::FolderWalk_Open(dir, names, true);
}

// Reads an archive from a descriptor opened through the sandbox's places (it
// is closed in every case); null when it is not an archive. bytes: the
// archive file's size.
zip_t* OpenArchive(int fd, int64_t* bytes) {
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  *bytes = static_cast<int64_t>(st.st_size);
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (archive == nullptr) close(fd);  // libzip keeps the descriptor only on success
  return archive;
}

// Streams entry i into a temporary file of its folder and renames it into
// place; false (nothing left behind) on any failure or a cap passed.
bool WriteEntry(zip_t* archive, zip_uint64_t i, int folder, const std::string& leaf, int64_t size, mode_t mode,
                int64_t* total) {
  os::AtomicFile out;
  if (!out.Begin(folder, leaf.c_str(), 0600)) return false;
  zip_file_t* entry = zip_fopen_index(archive, i, 0);
  if (entry == nullptr) return false;  // damaged: the temporary file goes with out
  std::unique_ptr<char[]> chunk(new char[kZipChunkBytes]);
  int64_t written = 0;
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, chunk.get(), kZipChunkBytes);
    if (n < 0) {
      ok = false;  // damaged data or a checksum mismatch
      break;
    }
    if (n == 0) break;
    written += n;
    *total += n;
    // An entry may not yield more than it declares, nor pass the caps.
    if (written > size || written > g_maxEntry.load() || *total > g_maxTotal.load() ||
        !out.Write(chunk.get(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  zip_fclose(entry);
  ok = ok && written == size && fchmod(out.Fd(), mode) == 0;
  return ok && out.Commit();
}

// Unpacks every entry of an open archive into the destination folder; the
// entry count. failed: any entry refused or not written.
// root: the destination folder, opened by the caller (-1 when it could not be).
int32_t ExtractAll(zip_t* archive, int64_t archiveBytes, const std::string& destination, const os::UniqueFd& root,
                   bool* failed) {
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  // Distinct entries cannot hold more compressed bytes than the whole file:
  // more means bodies shared between entries (a bomb that inflates one body
  // under many names), and such an archive is refused before anything is written.
  zip_uint64_t compressed = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) continue;
    compressed += std::min<zip_uint64_t>(st.comp_size, UINT64_MAX - compressed);
    if (compressed > static_cast<zip_uint64_t>(archiveBytes)) {
      DebugConsole_Output("UNZIP: Entries share their data; nothing unpacked into %s\n", destination.c_str());
      *failed = true;
      return static_cast<int32_t>(n);
    }
  }
  if (!root.Valid() && n > 0) {
    DebugConsole_Output("UNZIP: Unable to open the destination %s\n", destination.c_str());
    *failed = true;
  }
  int64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      *failed = true;
      continue;
    }
    const std::string path = destination + "/" + name;
    std::vector<std::string> parts;
    bool isFolder = false;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes);
    const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
    const bool isLink = system == ZIP_OPSYS_UNIX && S_ISLNK(unixMode);
    if (path.size() >= kZipPathBytes - 1 || !Zip_IsEntryPathSafe(destination.c_str(), path.c_str()) ||
        !Zip_NormaliseEntryName(name, &parts, &isFolder) || isLink) {
      DebugConsole_Output("UNZIP: Suspicious zip entry file will be ignored: %s\n", path.c_str());
      *failed = true;
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      *failed = true;
      continue;
    }
    if (st.size == 0 || isFolder || parts.empty()) continue;  // folders and empty files write nothing
    const int64_t size = st.size > static_cast<zip_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(st.size);
    // The archive's modes are kept only so far as they are safe: the owner
    // can always read and replace the file, and no one else may change it.
    const mode_t mode = system == ZIP_OPSYS_UNIX && (unixMode & 0777) != 0 ? ((unixMode & 0755) | 0600) : 0644;
    bool ok = root.Valid() && size <= g_maxEntry.load() && total + size <= g_maxTotal.load();
    if (ok) {
      const os::UniqueFd folder = OpenFolders(root.Get(), parts, parts.size() - 1);
      ok = folder.Valid() && WriteEntry(archive, static_cast<zip_uint64_t>(i), folder.Get(), parts.back(), size,
                                        mode, &total);
    }
    if (!ok) {
      DebugConsole_Output("UNZIP: Failed to write compressed file entry :o\n");
      *failed = true;
    }
  }
  return static_cast<int32_t>(n);
}

// Resolves the two built-in arguments: the archive by the save area first,
// then beside the data file, else by the write rules; the destination by the
// write rules. False when either is refused.
bool ResolveArguments(RValue* args, std::string* archive, std::string* destination) {
  const char* name = Arg_GetString(args, 0);
  const char* folder = Arg_GetString(args, 1);
  if (name == nullptr || folder == nullptr) return false;
  char out[kZipPathBytes];
  int32_t rc;
  if (LoadSave_SaveFileExists(name)) {
    rc = LoadSave_ResolveSavePath(out, sizeof out, name);
  } else if (LoadSave_BundleFileExists(name)) {
    rc = LoadSave_ResolveBundlePath(out, sizeof out, name);
  } else {
    rc = LoadSave_ResolveSavePath(out, sizeof out, name);
  }
  if (rc != 0 || out[0] == '\0') return false;
  *archive = out;
  if (LoadSave_ResolveSavePath(out, sizeof out, folder) != 0 || out[0] == '\0') return false;
  *destination = out;
  while (destination->size() > 1 && destination->back() == '/') destination->pop_back();
  return true;
}

// ------------------------------------------------------------ asynchronous

// The archive and the destination are opened on the main thread, where the
// sandbox's roots live; the worker reads and writes through the descriptors.
struct UnzipJob {
  std::string archive, destination;  // for messages and the entry checks
  os::UniqueFd archiveFd, root;
  std::atomic<bool> done{false};  // set last by the worker; the job is the record's then
  int32_t status = 0;             // 0, or -1 once anything failed
  std::thread thread;             // when no job hook ran it
};

// The record whose event reports the unpacking; the pump polls the job.
struct UnzipRecord : HTTP_REQ_CONTEXT {
  explicit UnzipRecord(UnzipJob* j);
  ~UnzipRecord() override {
    // Deleted early (the list emptied at game end): the worker still owns the job.
    if (job->thread.joinable()) job->thread.join();
    while (!job->done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete job;
  }
  UnzipJob* job;
};

void UnzipWork(void* data) {
  UnzipJob* job = static_cast<UnzipJob*>(data);
  int64_t bytes = 0;
  zip_t* archive = OpenArchive(job->archiveFd.Release(), &bytes);
  if (archive == nullptr) {
    DebugConsole_Output("Unable to open %s for decompression\n", job->archive.c_str());
    job->status = -1;
  } else {
    bool failed = false;
    ExtractAll(archive, bytes, job->destination, job->root, &failed);
    zip_discard(archive);
    if (failed) job->status = -1;
  }
  job->done.store(true, std::memory_order_release);
}

void UnzipPoll(HTTP_REQ_CONTEXT* record) {
  UnzipRecord* r = static_cast<UnzipRecord*>(record);
  if (r->state != kAsyncDone && r->job->done.load(std::memory_order_acquire)) r->state = kAsyncDone;
}

int32_t UnzipComplete(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  UnzipRecord* r = static_cast<UnzipRecord*>(record);
  AsyncMapPair pairs[2];
  pairs[0].key = "id";
  pairs[0].number = r->id;
  pairs[1].key = "status";
  pairs[1].number = r->job->status;
  *mapIndex = AsyncMap_Create(pairs, 2);
  return kAsyncEventSaveLoad;
}

UnzipRecord::UnzipRecord(UnzipJob* j) : HTTP_REQ_CONTEXT(nullptr, 0, UnzipComplete, nullptr, nullptr, true), job(j) {
  perFrame = UnzipPoll;
}

}  // namespace

// ----------------------------------------------------------------- checks

bool Zip_IsEntryPathSafe(const char* destination, const char* path) {
  const size_t d = std::strlen(destination);
  const size_t p = std::strlen(path);
  if (p <= d) return false;
  if (path[d] != '/' && path[d] != '\\') return false;
  if (strncasecmp(path, destination, d) != 0) return false;
  const char* rest = path + d;
  if (std::strlen(rest) >= 4 && (std::strstr(rest, "/../") != nullptr || std::strstr(rest, "\\..\\") != nullptr)) {
    return false;
  }
  return true;
}

bool Zip_NormaliseEntryName(const std::string& name, std::vector<std::string>* parts, bool* isFolder) {
  parts->clear();
  *isFolder = false;
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..." in any form
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '/';
    if (c != '/' && c != '\\') {
      part += c;
      continue;
    }
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
  }
  const char last = name.back();
  *isFolder = last == '/' || last == '\\';
  return true;
}

void Zip_SetLimits(int64_t perEntry, int64_t total) {
  g_maxEntry.store(perEntry > 0 ? perEntry : kZipMaxEntryBytes);
  g_maxTotal.store(total > 0 ? total : kZipMaxTotalBytes);
}

void Zip_SetJobHook(bool (*submit)(void (*job)(void*), void* data)) {
  g_jobHook = submit;
  Zip_SetBuildHook(submit);
}

// -------------------------------------------------------------- unpacking

int32_t Zip_Unzip(const char* archivePath, const char* destination, bool* failed) {
  bool anyFailed = false;
  int64_t bytes = 0;
  zip_t* archive = OpenArchive(LoadSave_OpenPath(archivePath, O_RDONLY), &bytes);
  if (archive == nullptr) {
    DebugConsole_Output("Unable to open %s for decompression\n", archivePath);
    if (failed != nullptr) *failed = true;
    return 0;
  }
  std::string folder = destination;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Made and opened without following a link below the sandbox's roots: a
  // destination that is (or passes through) a link receives nothing.
  const os::UniqueFd root = LoadSave_OpenFolder(folder.c_str(), true);
  const int32_t count = ExtractAll(archive, bytes, folder, root, &anyFailed);
  zip_discard(archive);
  if (failed != nullptr) *failed = anyFailed;
  // The count promises that every entry is in place; one refused or failed
  // entry makes the whole unpacking a failure, whatever else was written.
  return anyFailed ? -1 : count;
}

int32_t Zip_UnzipAsync(const char* archivePath, const char* destination) {
  if (Buffer_AsyncGroupActive()) {
    Error_Raise("zip_unzip_async() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
    return -1;
  }
  UnzipJob* job = new UnzipJob;
  job->archive = archivePath;
  job->destination = destination;
  while (job->destination.size() > 1 && job->destination.back() == '/') job->destination.pop_back();
  job->archiveFd.Reset(LoadSave_OpenPath(archivePath, O_RDONLY));
  if (job->archiveFd.Valid()) job->root = LoadSave_OpenFolder(job->destination.c_str(), true);
  UnzipRecord* record = new UnzipRecord(job);
  const int32_t id = static_cast<int32_t>(record->id);
  bool started = g_jobHook != nullptr && g_jobHook(UnzipWork, job);
  if (!started) {
    try {
      job->thread = std::thread(UnzipWork, job);
    } catch (const std::system_error&) {
      // No worker: the event still comes, as a failure.
      DebugConsole_Output("Unable to start job to unzip %s\n", archivePath);
      job->status = -1;
      job->done.store(true);
    }
  }
  return id;
}

// ---------------------------------------------------------------- built-ins

void F_ZipUnzip(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, 0);
  std::string archive, destination;
  if (!ResolveArguments(args, &archive, &destination)) return;
  RValue_SetReal(&result, Zip_Unzip(archive.c_str(), destination.c_str()));
}

void F_ZipUnzipAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetReal(&result, 0);
  std::string archive, destination;
  if (!ResolveArguments(args, &archive, &destination)) {
    RValue_SetReal(&result, -1);
    return;
  }
  RValue_SetReal(&result, Zip_UnzipAsync(archive.c_str(), destination.c_str()));
}

void Zip_RegisterBuiltins() {
  Function_Add("zip_unzip", F_ZipUnzip, 2, 1);
  Function_Add("zip_unzip_async", F_ZipUnzipAsync, 2, 1);
  Zip_RegisterSaveBuiltins();
}
