// HTTP transport: request records, the worker table, the workers and the reaper.
#include "io/http.h"


#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/mutex.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "platform/http/http_transfer.h"

namespace {

// The worker table: main thread only.
struct WorkerSlot {
  std::thread thread;
  HTTP_REQ_CONTEXT_WIN32* record = nullptr;
};
WorkerSlot g_workers[kHttpMaxWorkers];
int32_t g_workerCount = 0;

std::atomic<bool> g_scriptHttp{false};
int32_t g_stallSeconds = kHttpStallSeconds;  // main thread; copied into each worker's request

int32_t ClampToInt32(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

// Copies what the worker wrote into the shared record fields (main thread).
// A record already done or still waiting keeps its state.
void SyncRecord(HTTP_REQ_CONTEXT_WIN32* r) {
  const uint32_t s = r->state;
  if (s != kAsyncDone && s != kAsyncWaitingPost && s != kAsyncWaitingGet && s != kAsyncWaitingRequest) {
    r->state = r->workerState.load(std::memory_order_acquire);
  }
  r->httpStatus = r->workerStatus.load(std::memory_order_relaxed);
  r->finished = r->workerFinished.load(std::memory_order_relaxed);
  r->received = ClampToInt32(r->workerReceived.load(std::memory_order_relaxed));
  const int64_t length = r->workerLength.load(std::memory_order_relaxed);
  r->contentLength = length < 0 ? -1 : ClampToInt32(length);
}

void SyncPerFrame(HTTP_REQ_CONTEXT* record) { SyncRecord(static_cast<HTTP_REQ_CONTEXT_WIN32*>(record)); }

void SetError(HTTP_REQ_CONTEXT_WIN32* r, const char* step, const std::string& message) {
  std::string text = std::string(step) + ": " + (message.empty() ? "failed" : message) + "\n";
  if (text.size() >= kHttpErrorTextBytes) text.resize(kHttpErrorTextBytes - 1);
  r->errorText = text;
}

// True when the response's Content-Length lines name one length: every value
// (a line may list several, comma-separated) is a plain decimal number that
// fits in 63 bits, and all are equal. A response whose lengths are damaged,
// overflow or disagree has no trustworthy end: its body may be cut short or
// run into the next response, so it is never taken as complete.
bool ContentLengthsAgree(const std::vector<std::string>& lines) {
  bool seen = false;
  uint64_t length = 0;
  for (const std::string& line : lines) {
    if (line.size() < 15 || strncasecmp(line.c_str(), "content-length:", 15) != 0) continue;
    size_t at = 15;
    for (;;) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      const size_t start = at;
      uint64_t value = 0;
      while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        if (value > (uint64_t{INT64_MAX} - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(line[at] - '0');
        ++at;
      }
      if (at == start) return false;
      if (seen && value != length) return false;
      seen = true;
      length = value;
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      if (at == line.size()) break;
      if (line[at] != ',') return false;
      ++at;
    }
  }
  return true;
}

// Receives one transfer into its record (on the worker).
class WorkerSink : public HttpTransferSink {
 public:
  explicit WorkerSink(HTTP_REQ_CONTEXT_WIN32* record) : m_r(record) {}

  void OnHeaders(int32_t status, const std::vector<std::string>& lines) override {
    m_r->workerStatus.store(status, std::memory_order_relaxed);
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    Http_ParseResponseHeaders(m_r, text.c_str());
    m_badLength = !ContentLengthsAgree(lines);
    // Only a successful answer becomes the file; an error page is not kept.
    if (status >= 200 && status < 300 && m_r->toFile && !m_r->fileFailed && m_r->file == nullptr && !m_badLength) {
      m_r->file = std::make_unique<os::AtomicFile>();
      if (!m_r->file->Begin(m_r->fileFolder.Get(), m_r->fileLeaf.c_str(), 0644)) m_r->fileFailed = true;
    }
  }

  void OnContentLength(uint64_t length) override {
    const int64_t announced = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
    // Only reported: the block grows with the bytes that arrive, since a server
    // may announce far more than it sends.
    m_r->workerLength.store(announced, std::memory_order_relaxed);
  }

  bool OnBody(const uint8_t* data, size_t size) override {
    if (m_badLength) return false;
    const int64_t received = m_r->workerReceived.load(std::memory_order_relaxed);
    if (m_r->toFile) {
      if (m_r->file != nullptr && !m_r->fileFailed && !m_r->file->Write(data, size)) {
        m_r->fileFailed = true;
        return false;
      }
    } else {
      const int64_t need = received + static_cast<int64_t>(size);
      if (need > kHttpMemoryBodyMaxBytes) return false;
      if (need > m_r->capacity) {
        int64_t grown = static_cast<int64_t>(m_r->capacity) * 3 / 2;
        if (grown < need) grown = need;
        if (grown > kHttpMemoryBodyMaxBytes) grown = kHttpMemoryBodyMaxBytes;
        if (!Grow(grown)) return false;
      }
      std::memcpy(m_r->resultBuffer + received, data, size);
    }
    m_r->workerReceived.store(received + static_cast<int64_t>(size), std::memory_order_relaxed);
    // Receiving is published with the first bytes, after the announced length,
    // so no progress event can show a body without the length it was given.
    if (received == 0) m_r->workerState.store(kAsyncReceiving, std::memory_order_release);
    return true;
  }

 private:
  bool Grow(int64_t bytes) {
    void* grown = MEM_REALLOC(m_r->resultBuffer, static_cast<size_t>(bytes), false);
    if (grown == nullptr) return false;
    m_r->resultBuffer = static_cast<uint8_t*>(grown);
    m_r->capacity = static_cast<int32_t>(bytes);
    return true;
  }
  HTTP_REQ_CONTEXT_WIN32* m_r;
  bool m_badLength = false;  // the response's Content-Length lines name no one length

 public:
  bool BadLength() const { return m_badLength; }
};

// Splits the record's header block into lines. Content-Length lines are left
// to the transfer, which always announces the length of the bytes it sends: a
// script's figure that disagrees would leave the server waiting or cut the body.
std::vector<std::string> HeaderLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    if (line.size() >= 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

void WorkerMain(HTTP_REQ_CONTEXT_WIN32* r) {
  HttpTransferRequest request;
  request.url = r->url != nullptr ? r->url : "";
  request.connectTimeoutMs = r->connectTimeout;
  request.lowSpeedSeconds = r->stallSeconds;
  request.maxBodyBytes = static_cast<uint64_t>(r->toFile ? kHttpFileBodyMaxBytes : kHttpMemoryBodyMaxBytes);
  request.abort = &r->abort;
  uint32_t opened = kAsyncOpened;
  if (r->kind == kHttpKindPost) {
    request.method = "POST";
    request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    opened = kAsyncOpenedPost;
  } else if (r->kind == kHttpKindRequest) {
    HTTP_REQ_CONTEXT_FULL* full = static_cast<HTTP_REQ_CONTEXT_FULL*>(r);
    request.method = full->method;
    request.headers = HeaderLines(full->headerBlock);
    request.noCookies = full->noCookies;
    opened = full->method == "POST" ? kAsyncOpenedPost : full->method == "GET" ? kAsyncOpened : kAsyncCreated;
  }
  if (!r->body.empty()) {
    request.body = r->body.data();
    request.bodyLength = r->body.size();
  }
  r->workerState.store(opened, std::memory_order_release);

  WorkerSink sink(r);
  HttpTransferResult result = HttpTransfer_Perform(request, sink);
  if (sink.BadLength()) {
    result.finished = false;
    result.failedStep = HttpStep::kRead;
    result.errorText = "the response's Content-Length is damaged or ambiguous";
  }
  if (r->fileFailed && result.failedStep == HttpStep::kNone) result.failedStep = HttpStep::kRead;
  if (result.failedStep != HttpStep::kNone) SetError(r, HttpStep_Name(result.failedStep), result.errorText);
  r->workerFinished.store(result.finished && !r->fileFailed ? 1 : 0, std::memory_order_relaxed);
  r->workerEnded.store(true, std::memory_order_release);
}

// Gives the record a worker; false only when every slot is busy. A thread that
// cannot be made completes the request as a failure rather than dropping it.
bool StartThread(HTTP_REQ_CONTEXT_WIN32* r) {
  if (g_workerCount >= kHttpMaxWorkers) return false;
  try {
    g_workers[g_workerCount].thread = std::thread(WorkerMain, r);
  } catch (const std::system_error& e) {
    DebugConsole_Output("Create Http Thread: %s\n", e.what());
    SetError(r, "Create Http Thread", e.what());
    r->state = kAsyncDone;
    return true;
  }
  g_workers[g_workerCount].record = r;
  ++g_workerCount;
  return true;
}

void Start(HTTP_REQ_CONTEXT_WIN32* r, uint32_t waitingState) {
  r->stallSeconds = g_stallSeconds;
  r->perFrame = SyncPerFrame;
  if (!StartThread(r)) r->state = waitingState;
}

// The oldest active record waiting for a worker (records stand newest first).
HTTP_REQ_CONTEXT_WIN32* OldestWaiting() {
  HTTP_REQ_CONTEXT_WIN32* oldest = nullptr;
  HttpMutex_Lock();
  for (HTTP_REQ_CONTEXT* r = AsyncRequest_Head(); r != nullptr; r = r->next) {
    if (r->active != 0 && (r->state == kAsyncWaitingPost || r->state == kAsyncWaitingGet ||
                           r->state == kAsyncWaitingRequest)) {
      oldest = static_cast<HTTP_REQ_CONTEXT_WIN32*>(r);
    }
  }
  HttpMutex_Unlock();
  return oldest;
}

}  // namespace

// ------------------------------------------------------------------- records

HTTP_REQ_CONTEXT_WIN32::HTTP_REQ_CONTEXT_WIN32(const char* urlText, int32_t bufferSize, AsyncCompletion done,
                                               AsyncCleanup clean, void* user, int32_t timeout,
                                               const void* bodyBytes, int32_t length)
    : HTTP_REQ_CONTEXT(urlText, bufferSize, done, clean, user, false), connectTimeout(timeout) {
  if (bodyBytes != nullptr) {
    const size_t n = length < 0 ? std::strlen(static_cast<const char*>(bodyBytes)) : static_cast<size_t>(length);
    const uint8_t* bytes = static_cast<const uint8_t*>(bodyBytes);
    body.assign(bytes, bytes + n);
    bodyLength = static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
  }
}

HTTP_REQ_CONTEXT_WIN32::~HTTP_REQ_CONTEXT_WIN32() = default;  // an uncommitted file goes with it

HTTP_REQ_CONTEXT_FULL::HTTP_REQ_CONTEXT_FULL(const char* urlText, int32_t bufferSize, AsyncCompletion done,
                                             AsyncCleanup clean, void* user, int32_t timeout,
                                             const void* bodyBytes, int32_t length)
    : HTTP_REQ_CONTEXT_WIN32(urlText, bufferSize, done, clean, user, timeout, bodyBytes, length) {}

HTTP_REQ_CONTEXT_FULL::~HTTP_REQ_CONTEXT_FULL() = default;

// ------------------------------------------------------------------ starting

HTTP_REQ_CONTEXT_WIN32* Http_Get(const char* url, AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                 int32_t connectTimeout) {
  auto* r = new HTTP_REQ_CONTEXT_WIN32(url, kHttpResultBufferBytes, completion, cleanup, userData, connectTimeout,
                                       nullptr, 0);
  r->kind = kHttpKindGet;
  Start(r, kAsyncWaitingGet);
  return r;
}

HTTP_REQ_CONTEXT_WIN32* Http_GetFile(const char* url, os::UniqueFd folder, const std::string& leaf,
                                     AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                     int32_t connectTimeout) {
  // The body never passes through memory, so no result block is needed.
  auto* r = new HTTP_REQ_CONTEXT_WIN32(url, 0, completion, cleanup, userData, connectTimeout, nullptr, 0);
  r->kind = kHttpKindGet;
  r->toFile = true;
  r->fileFolder = std::move(folder);
  r->fileLeaf = leaf;
  // A refused destination still makes the request, which completes as failed.
  if (!r->fileFolder.Valid() || leaf.empty()) r->fileFailed = true;
  Start(r, kAsyncWaitingGet);
  return r;
}

bool Http_CommitDownload(HTTP_REQ_CONTEXT_WIN32* r) {
  const bool ok = r->toFile && r->finished != 0 && r->httpStatus >= 200 && r->httpStatus < 300 &&
                  !r->fileFailed && r->file != nullptr && r->file->Commit();
  r->file.reset();  // a file not committed is removed
  return ok;
}

HTTP_REQ_CONTEXT_WIN32* Http_Post(const char* url, const char* body, AsyncCompletion completion,
                                  AsyncCleanup cleanup, void* userData, int32_t connectTimeout) {
  auto* r = new HTTP_REQ_CONTEXT_WIN32(url, kHttpResultBufferBytes, completion, cleanup, userData, connectTimeout,
                                       body != nullptr ? body : "", -1);
  r->kind = kHttpKindPost;
  Start(r, kAsyncWaitingPost);
  return r;
}

HTTP_REQ_CONTEXT_FULL* Http_Request(const char* url, const char* method, const char* headerBlock, const void* body,
                                    AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                    int32_t connectTimeout, int32_t bodyLength, bool noCookies) {
  auto* r = new HTTP_REQ_CONTEXT_FULL(url, kHttpResultBufferBytes, completion, cleanup, userData, connectTimeout,
                                      body, bodyLength);
  r->kind = kHttpKindRequest;
  r->method = method != nullptr ? method : "";
  r->headerBlock = headerBlock != nullptr ? headerBlock : "";
  r->noCookies = noCookies;
  Start(r, kAsyncWaitingRequest);
  return r;
}

// ------------------------------------------------------------------- reaping

void Http_ReapThreads() {
  for (int32_t i = 0; i < g_workerCount; ++i) {
    HTTP_REQ_CONTEXT_WIN32* r = g_workers[i].record;
    if (!r->workerEnded.load(std::memory_order_acquire)) continue;
    g_workers[i].thread.join();
    if (!r->errorText.empty() && g_scriptHttp.load()) DebugConsole_Output("HttpError:%s\n", r->errorText.c_str());
    HttpMutex_Lock();
    SyncRecord(r);
    r->state = kAsyncDone;
    HttpMutex_Unlock();
    --g_workerCount;
    g_workers[i] = std::move(g_workers[g_workerCount]);
    g_workers[g_workerCount].record = nullptr;
    // The slot moved into i is looked at in the next pass.
  }
  // Every free slot takes the oldest waiting request, so none waits while a
  // worker could run it (also after a thread could not be made).
  while (g_workerCount < kHttpMaxWorkers) {
    HTTP_REQ_CONTEXT_WIN32* next = OldestWaiting();
    if (next == nullptr) break;
    HttpMutex_Lock();
    next->state = kAsyncCreated;
    HttpMutex_Unlock();
    StartThread(next);
  }
}

void Http_Shutdown() {
  for (int32_t i = 0; i < g_workerCount; ++i) g_workers[i].record->abort.store(true);
  for (int32_t i = 0; i < g_workerCount; ++i) {
    g_workers[i].thread.join();
    HTTP_REQ_CONTEXT_WIN32* r = g_workers[i].record;
    r->file.reset();  // the half-received file is removed
    r->state = kAsyncDone;
    g_workers[i].record = nullptr;
  }
  g_workerCount = 0;
}

int32_t Http_RunningWorkers() { return g_workerCount; }
void Http_SetStallSeconds(int32_t seconds) { g_stallSeconds = seconds > 0 ? seconds : kHttpStallSeconds; }

// ------------------------------------------------------------------- headers

void Http_ParseResponseHeaders(HTTP_REQ_CONTEXT* record, const char* text) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Get(record->headerMap);  // no error raised from a worker
  // A map the game destroyed may have left its slot to a map of the game's own,
  // which must not receive this response's headers.
  const int32_t index = record->headerMap;
  if (map != nullptr && (index >= g_DsMaps.count || g_DsMaps.generations[index] != record->headerMapGeneration)) {
    map = nullptr;
  }
  if (map == nullptr) {
    DebugConsole_Output("Unable to find ResponseHeaders map\n");
    return;
  }
  const char* p = text;
  while (*p != '\0') {
    while (*p == '\r' || *p == '\n') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
    const std::string line(p, end);
    p = end;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    map->AddPair(key.c_str(), 0, value.c_str());
  }
}

void Http_SetScriptHttp() { g_scriptHttp.store(true); }
bool Http_ScriptHttp() { return g_scriptHttp.load(); }
