// Zip archive creation: zip_create, zip_add_file and zip_save.
//
// A save runs in four steps. The sources are read into buffers by
// asynchronous buffer loads; when the last one completes (main thread) their
// bytes are handed to a worker that assembles the archive in memory with
// libzip; the finished bytes come back to the main thread, go into the output
// buffer and leave through an asynchronous buffer save, whose completion posts
// the one save/load event (72). Everything that touches script state (the
// buffers, the event, the object's fields and its root) stays on the main
// thread; the worker sees only its own copies.
#include <zip.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/rvalue.h"
#include "corelib/buffer_table.h"
#include "io/async_request.h"
#include "io/buffer_async.h"
#include "io/zip.h"

// ------------------------------------------------------------------- object

QZZipFile::QZZipFile(int32_t level) : QZObjectBase(0, kValueUnset), compressionLevel(level) {
  kind = kObjKindZipFile;
  GC_RegisterObject(this);
}

QZZipFile::~QZZipFile() {
  for (ZipFileEntry& e : entries) {
    if (e.buffer != -1) Buffer_Free(e.buffer);
  }
  if (outputBuffer != -1) Buffer_Free(outputBuffer);
}

void QZZipFile::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  delete this;
}

void QZZipFile::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  delete this;
}

QZZipFile* Zip_FromValue(const RValue* value) {
  if (RValue_GetKind(value) != kValueStruct || value->obj == nullptr || value->obj->kind != kObjKindZipFile) {
    return nullptr;
  }
  return static_cast<QZZipFile*>(value->obj);
}

// ------------------------------------------------------------------ building

namespace {

// One anonymous mapping, its pages made present in one call: touching a
// fresh page one at a time costs a fault each, which dominated copying the
// sources into hundreds of separate heap blocks.
class CopyArena {
 public:
  CopyArena() = default;
  CopyArena(const CopyArena&) = delete;
  CopyArena& operator=(const CopyArena&) = delete;
  ~CopyArena() { Release(); }
  bool Reserve(size_t bytes) {
    Release();
    if (bytes == 0) return true;
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) return false;
    m_base = static_cast<uint8_t*>(at);
    m_size = bytes;
    return true;
  }
  uint8_t* At(size_t offset) const { return m_base + offset; }
  void Release() {
    if (m_base != nullptr) munmap(m_base, m_size);
    m_base = nullptr;
    m_size = 0;
  }

 private:
  uint8_t* m_base = nullptr;
  size_t m_size = 0;
};

// One entry deflated ahead of the archive: raw deflate bytes, the CRC and
// the sizes the archive records. Empty sources are stored as they are.
struct Deflated {
  const uint8_t* bytes = nullptr;  // in the build's output arena
  size_t length = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
  bool ok = false;
};

// Room enough for a file's raw deflate stream (zlib's bound for its own
// wrapped format is larger still).
size_t DeflateRoom(size_t size) { return compressBound(static_cast<uLong>(size)) + 16; }

// Raw deflate at level 6 (what the zip tools use) into `room` bytes at `into`;
// false when zlib fails.
bool DeflateOne(const ZipSourceBytes& file, uint8_t* into, size_t room, Deflated* out) {
  out->size = file.size;
  out->crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(file.bytes), file.size));
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(file.bytes));
  z.avail_in = static_cast<uInt>(file.size);
  z.next_out = into;
  z.avail_out = static_cast<uInt>(room);
  const int rc = deflate(&z, Z_FINISH);
  out->bytes = into;
  out->length = z.total_out;
  deflateEnd(&z);
  return out->ok = rc == Z_STREAM_END;
}

// A libzip source over data already deflated: the archive copies it as it is.
struct DeflatedSource {
  const Deflated* data;
  size_t at = 0;
  zip_error_t error;
};

zip_int64_t DeflatedCallback(void* user, void* into, zip_uint64_t length, zip_source_cmd_t command) {
  DeflatedSource* s = static_cast<DeflatedSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const size_t n = std::min<size_t>(length, s->data->length - s->at);
      if (n > 0) std::memcpy(into, s->data->bytes + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = static_cast<zip_stat_t*>(into);
      zip_stat_init(st);
      st->size = s->data->size;
      st->comp_size = s->data->length;
      st->crc = s->data->crc;
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, into, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Deflates every file, on up to kZipDeflateThreads threads taking files in turn.
std::vector<Deflated> DeflateAll(const std::vector<ZipSourceBytes>& files, CopyArena* arena) {
  std::vector<Deflated> out(files.size());
  std::vector<size_t> offsets(files.size() + 1, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    offsets[i + 1] = offsets[i] + (files[i].size > 0 ? DeflateRoom(files[i].size) : 0);
  }
  if (!arena->Reserve(offsets.back())) return out;  // nothing deflated: every add fails
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      if (files[i].size > 0) DeflateOne(files[i], arena->At(offsets[i]), offsets[i + 1] - offsets[i], &out[i]);
    }
  };
  std::vector<std::thread> helpers;
  const size_t extra = std::min<size_t>(kZipDeflateThreads - 1, files.size() > 0 ? files.size() - 1 : 0);
  for (size_t t = 0; t < extra; t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return out;
}

}  // namespace

bool Zip_BuildArchive(const std::vector<ZipSourceBytes>& files, std::string* out, std::string* failure) {
  CopyArena deflatedBytes;
  const std::vector<Deflated> deflated = DeflateAll(files, &deflatedBytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = memory != nullptr ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (memory != nullptr) zip_source_free(memory);
    *failure = "start";
    return false;
  }
  zip_source_keep(memory);  // the archive's close would free it; its bytes are read after
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; i++) {
    const ZipSourceBytes& file = files[i];
    // An empty name makes an entry no reader can place: refused like any add.
    zip_source_t* source = nullptr;
    if (!file.name.empty() && file.size == 0) {
      source = zip_source_buffer(archive, file.bytes, 0, 0);
    } else if (!file.name.empty() && deflated[i].ok) {
      DeflatedSource* user = new DeflatedSource{&deflated[i], 0, {}};
      zip_error_init(&user->error);
      source = zip_source_function(archive, DeflatedCallback, user);
      if (source == nullptr) {
        zip_error_fini(&user->error);
        delete user;
      }
    }
    const zip_int64_t index =
        source != nullptr ? zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      ok = false;
    }
  }
  if (!ok) {
    zip_discard(archive);
    zip_source_free(memory);
    *failure = "add";
    return false;
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(memory);
    *failure = "finish";
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  ok = zip_source_stat(memory, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && st.size <= kBufferMaxSize &&
       zip_source_open(memory) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(st.size));
    ok = zip_source_read(memory, out->data(), st.size) == static_cast<zip_int64_t>(st.size);
    zip_source_close(memory);
  }
  zip_source_free(memory);
  if (!ok) *failure = "finish";
  return ok;
}

namespace {

// Lowers a buffer's user count (the hold a save took), with the engine's
// warning when it would go below zero. False when the buffer is gone.
bool ReleaseHold(int32_t index) {
  IBuffer* b = Buffer_Get(index);
  if (b == nullptr) return false;
  if (--b->m_userCount < 0) DebugConsole_Output("Decrementing buffer ref count to less than zero\n");
  return true;
}

// Ends a save: holds given back, the object idle and no longer a root. With
// an event the map {"id", "status"} is made and 72 returned, else -1.
int32_t FinishSave(QZZipFile* zip, bool withEvent, int32_t* mapIndex) {
  for (ZipFileEntry& e : zip->entries) {
    if (e.buffer != -1) ReleaseHold(e.buffer);
  }
  if (zip->outputBuffer != -1) ReleaseHold(zip->outputBuffer);
  int32_t event = -1;
  if (withEvent) {
    AsyncMapPair pairs[2];
    pairs[0].key = "id";
    pairs[0].number = zip->id;
    pairs[1].key = "status";
    pairs[1].number = zip->status;
    *mapIndex = AsyncMap_Create(pairs, 2);
    event = kAsyncEventSaveLoad;
  }
  zip->saving.store(false);
  GC_RemoveRoot(zip);
  return event;
}

// The worker's part: its own copies in, the archive's bytes out.
struct BuildJob {
  void FreeCopies() {
    files.clear();
    copies.Release();
  }
  std::vector<ZipSourceBytes> files;
  CopyArena copies;  // every file's bytes, one after the other
  std::string archive;
  std::string failure;  // empty when built
  std::atomic<bool> done{false};
  std::thread thread;  // when no job hook ran it
};

void BuildWork(void* data) {
  BuildJob* job = static_cast<BuildJob*>(data);
  if (!Zip_BuildArchive(job->files, &job->archive, &job->failure) && job->failure.empty()) job->failure = "finish";
  job->FreeCopies();
  job->done.store(true, std::memory_order_release);
}

// The record the pump polls while the worker builds.
struct BuildRecord : HTTP_REQ_CONTEXT {
  BuildRecord(QZZipFile* z, BuildJob* j);
  ~BuildRecord() override {
    // Deleted early (the list emptied at game end): the worker still owns the job.
    if (job->thread.joinable()) job->thread.join();
    while (!job->done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete job;
  }
  QZZipFile* zip;
  BuildJob* job;
};

bool (*g_buildHook)(void (*)(void*), void*) = nullptr;

int32_t OnArchiveSaved(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  ASYNC_SAVE_LOAD_REQ_CONTEXT* request = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(record);
  AsyncSaveLoadNode* node = request->records;
  QZZipFile* zip = node != nullptr ? static_cast<QZZipFile*>(node->user) : nullptr;
  if (zip == nullptr) return -1;
  if (request->status == 0) {
    DebugConsole_Output("Couldn't write file: %s\n", zip->outputPath.c_str());
    zip->status = -1;
  }
  if (Buffer_Get(zip->outputBuffer) == nullptr) {
    DebugConsole_Output("File %s written, but buffer %d no longer exists\n", zip->outputPath.c_str(),
                        zip->outputBuffer);
    zip->status = -1;
  }
  return FinishSave(zip, true, mapIndex);
}

void BuildPoll(HTTP_REQ_CONTEXT* record) {
  BuildRecord* r = static_cast<BuildRecord*>(record);
  if (r->state != kAsyncDone && r->job->done.load(std::memory_order_acquire)) r->state = kAsyncDone;
}

// The archive is built: into the output buffer and out through a save; any
// failure ends the save with its event.
int32_t BuildComplete(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  BuildRecord* r = static_cast<BuildRecord*>(record);
  QZZipFile* zip = r->zip;
  BuildJob* job = r->job;
  if (!job->failure.empty()) {
    DebugConsole_Output(job->failure == "start" ? "Couldn't start creation of zip: %s\n"
                                                : "Couldn't finish creation of zip: %s\n",
                        zip->outputPath.c_str());
    zip->status = -1;
    return FinishSave(zip, true, mapIndex);
  }
  IBuffer* out = Buffer_Get(zip->outputBuffer);
  if (out == nullptr || out->CopyFromMemory(job->archive.data(), static_cast<int64_t>(job->archive.size()), 0, -1,
                                            0, true, false, false) < 0) {
    DebugConsole_Output("Couldn't save buffers for zip: %s\n", zip->outputPath.c_str());
    zip->status = -1;
    return FinishSave(zip, true, mapIndex);
  }
  job->archive.clear();
  job->archive.shrink_to_fit();
  if (Buffer_SaveAsync(zip->outputBuffer, zip->outputPath.c_str(), 0, -1, OnArchiveSaved, zip, nullptr, false,
                       "") < 0) {
    DebugConsole_Output("Unable to start job to write zip file %s\n", zip->outputPath.c_str());
    zip->status = -1;
    return FinishSave(zip, true, mapIndex);
  }
  return -1;  // the save's completion posts the event
}

BuildRecord::BuildRecord(QZZipFile* z, BuildJob* j)
    : HTTP_REQ_CONTEXT(nullptr, 0, BuildComplete, nullptr, nullptr, true), zip(z), job(j) {
  perFrame = BuildPoll;
}

// Hands the loaded sources to a worker. False (nothing started) when a
// source's buffer is gone.
bool StartBuild(QZZipFile* zip) {
  BuildJob* job = new BuildJob;
  std::vector<IBuffer*> sources;
  size_t total = 0;
  for (const ZipFileEntry& e : zip->entries) {
    if (e.buffer == -1) continue;
    IBuffer* b = Buffer_Get(e.buffer);
    if (b == nullptr || total + b->m_usedSize < total) {
      DebugConsole_Output("Couldn't save buffers for zip: %s\n", zip->outputPath.c_str());
      delete job;
      return false;
    }
    sources.push_back(b);
    total += b->m_usedSize;
  }
  if (!job->copies.Reserve(total)) {
    DebugConsole_Output("Couldn't save buffers for zip: %s\n", zip->outputPath.c_str());
    delete job;
    return false;
  }
  size_t at = 0;
  size_t n = 0;
  for (const ZipFileEntry& e : zip->entries) {
    if (e.buffer == -1) continue;
    IBuffer* b = sources[n++];
    uint8_t* copy = job->copies.At(at);
    if (b->m_usedSize > 0) std::memcpy(copy, b->m_data, b->m_usedSize);
    job->files.push_back(ZipSourceBytes{e.path, b->m_usedSize > 0 ? static_cast<const void*>(copy) : "", b->m_usedSize});
    at += b->m_usedSize;
  }
  new BuildRecord(zip, job);
  if (g_buildHook != nullptr && g_buildHook(BuildWork, job)) return true;
  try {
    job->thread = std::thread(BuildWork, job);
  } catch (const std::system_error&) {
    job->failure = "finish";
    job->done.store(true);
  }
  return true;
}

int32_t OnSourceLoaded(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  ASYNC_SAVE_LOAD_REQ_CONTEXT* request = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(record);
  AsyncSaveLoadNode* node = request->records;
  QZZipFile* zip = node != nullptr ? static_cast<QZZipFile*>(node->user) : nullptr;
  if (zip == nullptr) return -1;
  const bool gone = Buffer_Get(node->bufferIndex) == nullptr;
  if (request->status == 0) {
    DebugConsole_Output("Couldn't load file: %s to add to zip: %s\n", node->fileName.c_str(),
                        zip->outputPath.c_str());
  }
  if (gone) {
    DebugConsole_Output("Couldn't load file: %s, as buffer %d no longer exists\n", node->fileName.c_str(),
                        node->bufferIndex);
  }
  if (request->status == 0 || gone) zip->status = -1;
  if (zip->pending.fetch_sub(1) != 1) return -1;
  if (zip->status == 0 && StartBuild(zip)) return -1;
  zip->status = -1;
  return FinishSave(zip, true, mapIndex);
}

// ----------------------------------------------------------------- built-ins

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

}  // namespace

void Zip_SetBuildHook(bool (*submit)(void (*job)(void*), void* data)) { g_buildHook = submit; }

void F_ZipCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  int32_t level = 0;
  if (argc >= 1) {
    level = Arg_GetInt32(args, 0);
    if (level < 0 || level > 9) {
      DebugConsole_Output(
          "zip_create() - compression level must be between 0 and 9 but specified value was %d - reverting to "
          "default\n",
          level);
      level = 0;
    }
  }
  RValue_SetObject(&result, new QZZipFile(level));
}

void F_ZipAddFile(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (argc < 3) return Error_Raise("zip_add_file() - wrong number of arguments passed to function");
  QZZipFile* zip = Zip_FromValue(&args[0]);
  if (zip == nullptr) return Error_Raise("zip_add_file() - first argument should be zip file object");
  if (RValue_GetKind(&args[1]) != kValueString) {
    return Error_Raise("zip_add_file() - second argument should be path to destination location in zip file");
  }
  if (RValue_GetKind(&args[2]) != kValueString) {
    return Error_Raise("zip_add_file() - third argument should be path to source file");
  }
  const int32_t level = argc >= 4 ? Arg_GetInt32(args, 3) : 0;
  if (zip->saving.load()) {
    return Error_Raise("zip_add_file() - can't add new file as specified zip file is currently being saved");
  }
  zip->entries.push_back(ZipFileEntry{Arg_GetString(args, 1), Arg_GetString(args, 2), level, -1});
  zip->fileCount = static_cast<int32_t>(zip->entries.size());
  SetReal(result, 0);
}

void F_ZipSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  if (Buffer_AsyncGroupActive()) {
    return Error_Raise("zip_save() not supported within buffer_async_group_begin()/buffer_async_group_end() block");
  }
  if (argc != 2) return Error_Raise("zip_save() - wrong number of arguments passed to function");
  QZZipFile* zip = Zip_FromValue(&args[0]);
  if (zip == nullptr) return Error_Raise("zip_save() - first argument should be zip file object");
  if (RValue_GetKind(&args[1]) != kValueString) {
    return Error_Raise("zip_save() - second argument should be output path");
  }
  if (zip->saving.load()) {
    return Error_Raise(
        "zip_save() - can't trigger save as a save of the specified zip file is currently in progress");
  }
  GC_AddRoot(zip);
  zip->outputPath = Arg_GetString(args, 1);
  zip->saving.store(true);
  zip->status = 0;
  if (zip->outputBuffer != -1) Buffer_Free(zip->outputBuffer);
  zip->outputBuffer = Buffer_Create(0, buffer_grow, 1);
  IBuffer* out = Buffer_Get(zip->outputBuffer);
  if (out == nullptr) {
    zip->outputBuffer = -1;
    zip->saving.store(false);
    GC_RemoveRoot(zip);
    return Error_Raise("zip_save() - couldn't create buffer for output zip");
  }
  for (ZipFileEntry& e : zip->entries) {
    if (e.buffer != -1) Buffer_Free(e.buffer);
    e.buffer = -1;
  }
  ++out->m_userCount;
  zip->pending.store(zip->fileCount);
  bool any = false;
  for (size_t j = 0; j < zip->entries.size(); ++j) {
    ZipFileEntry& e = zip->entries[j];
    e.buffer = Buffer_Create(0, buffer_grow, 1);
    const int32_t id = Buffer_Get(e.buffer) != nullptr
                           ? Buffer_LoadAsync(e.buffer, e.source.c_str(), 0, -1, OnSourceLoaded, zip, nullptr,
                                              false, "")
                           : -1;
    if (id < 0) {
      zip->pending.fetch_sub(1);
      if (e.buffer != -1) Buffer_Free(e.buffer);
      e.buffer = -1;
      continue;
    }
    if (!any) zip->id = id;
    any = true;
  }
  if (!any) {
    int32_t unused = -1;
    FinishSave(zip, false, &unused);
    return;
  }
  if (zip->pending.load() != zip->fileCount) zip->status = -1;  // a source that could not even be queued
  SetReal(result, zip->id);
}

void Zip_RegisterSaveBuiltins() {
  Function_Add("zip_create", F_ZipCreate, -1, 1);
  Function_Add("zip_add_file", F_ZipAddFile, 3, 1);
  Function_Add("zip_save", F_ZipSave, 2, 1);
}
