// HTTP requests for scripts, sprite loading and extensions: each request runs
// synchronously on a worker thread of its own over the transfer layer
// (platform/http/http_transfer.h); at most eight workers run at once and later
// requests wait in the request list (io/async_request.h) until a worker ends.
// A worker fills only its own record. The reaper, run by the pump before it
// takes HttpMutex, joins the workers that ended, marks their records done and
// starts the oldest waiting request; the pump then runs the completions
// (io/http_builtins.h).
//
// Fields a worker writes while the pump may look are atomics of the derived
// record; the pump sees them through the record's per-frame routine, which
// copies them into the shared record fields on the main thread. The result
// block is touched by the main thread only after the worker has been joined.
//
// Main thread, apart from the workers' own records and the header maps, which
// they fill under "DsMutex".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/async_request.h"
#include "platform/os/atomic_file.h"
#include "platform/os/folder_walk.h"

// Most workers running at once.
constexpr int32_t kHttpMaxWorkers = 8;
// The result block a request starts with.
constexpr int32_t kHttpResultBufferBytes = 0x20000;
// A body held in memory may not exceed this: completions hand it to scripts as
// one string or buffer, whose sizes are 32-bit.
constexpr int64_t kHttpMemoryBodyMaxBytes = int64_t{1} << 30;
// A body streamed to disk (http_get_file) may not exceed this.
constexpr int64_t kHttpFileBodyMaxBytes = int64_t{64} << 30;
// A body that delivers nothing for this long ends its transfer with a failure,
// so a stalled server cannot hold a worker forever.
constexpr int32_t kHttpStallSeconds = 60;
// Room for an error text, terminator included.
constexpr size_t kHttpErrorTextBytes = 512;

// What a worker sends: the three kinds of request.
enum HttpKind : uint8_t { kHttpKindGet = 0, kHttpKindPost = 1, kHttpKindRequest = 2 };

// A request carried out by a worker.
struct HTTP_REQ_CONTEXT_WIN32 : HTTP_REQ_CONTEXT {
  HTTP_REQ_CONTEXT_WIN32(const char* url, int32_t bufferSize, AsyncCompletion completion, AsyncCleanup cleanup,
                         void* userData, int32_t connectTimeout, const void* body, int32_t bodyLength);
  ~HTTP_REQ_CONTEXT_WIN32() override;

  int32_t bodyLength = 0;        // bytes of the request body
  std::vector<uint8_t> body;     // the request body, apart from the result block so
                                 // that an early response cannot overwrite it
  uint8_t kind = 0;              // HttpKind: which worker carries it out
  std::string errorText;         // "step: message\n" of the last failure; empty before
  int32_t connectTimeout = 0;    // milliseconds
  int32_t stallSeconds = kHttpStallSeconds;

  // Written by the worker, read by the main thread (see the header comment).
  std::atomic<uint32_t> workerState{kAsyncCreated};
  std::atomic<int32_t> workerStatus{200};
  std::atomic<uint8_t> workerFinished{0};
  std::atomic<int64_t> workerReceived{0};    // 64-bit: file downloads may pass 2 GB
  std::atomic<int64_t> workerLength{-1};     // announced length, -1 none
  std::atomic<bool> workerEnded{false};      // the worker routine returned
  std::atomic<bool> abort{false};            // shutdown: end the transfer at once

  // Downloads straight to disk (http_get_file): the target's folder, opened
  // when the request was made, and its name there. The worker begins the
  // whole-or-nothing file when a successful answer starts; the completion
  // commits it (Http_CommitDownload), and an uncommitted one is removed.
  bool toFile = false;
  os::UniqueFd fileFolder;
  std::string fileLeaf;
  std::unique_ptr<os::AtomicFile> file;
  bool fileFailed = false;  // refused, or the file could not be begun or written
};

// A request with a method and header lines of its own.
struct HTTP_REQ_CONTEXT_FULL : HTTP_REQ_CONTEXT_WIN32 {
  HTTP_REQ_CONTEXT_FULL(const char* url, int32_t bufferSize, AsyncCompletion completion, AsyncCleanup cleanup,
                        void* userData, int32_t connectTimeout, const void* body, int32_t bodyLength);
  ~HTTP_REQ_CONTEXT_FULL() override;

  std::string method;
  std::string headerBlock;  // lines each ending in CR LF
  bool noCookies = false;   // the header block carries its own Cookie header
};

// Starts a GET; the record, or null when nothing could be started.
HTTP_REQ_CONTEXT_WIN32* Http_Get(const char* url, AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                 int32_t connectTimeout);
// Starts a GET whose body streams into a file named leaf in folder (an
// invalid folder: the write rules refused the name, and the request completes
// as failed); the completion puts it in place with Http_CommitDownload.
HTTP_REQ_CONTEXT_WIN32* Http_GetFile(const char* url, os::UniqueFd folder, const std::string& leaf,
                                     AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                     int32_t connectTimeout);
// Renames a finished download over its target; false (nothing left behind)
// when the answer was not a success, a write failed or the rename failed.
bool Http_CommitDownload(HTTP_REQ_CONTEXT_WIN32* r);
// Starts a POST of a form text.
HTTP_REQ_CONTEXT_WIN32* Http_Post(const char* url, const char* body, AsyncCompletion completion,
                                  AsyncCleanup cleanup, void* userData, int32_t connectTimeout);
// Starts a general request; a body length below 0 means body is a text whose
// length is taken; a null body sends none.
HTTP_REQ_CONTEXT_FULL* Http_Request(const char* url, const char* method, const char* headerBlock, const void* body,
                                    AsyncCompletion completion, AsyncCleanup cleanup, void* userData,
                                    int32_t connectTimeout, int32_t bodyLength, bool noCookies);

// Joins the workers that ended, marks their records done and starts the
// oldest waiting request when the table was full. Main thread, before the pump
// locks HttpMutex.
void Http_ReapThreads();
// Aborts every running transfer and joins its worker (game end). Waiting
// requests stay in the list untouched.
void Http_Shutdown();
// The stall time-out of transfers started from now on (tests shorten it).
void Http_SetStallSeconds(int32_t seconds);
// Workers running now.
int32_t Http_RunningWorkers();

// Parses raw response header lines into the record's header map under
// "DsMutex": "Name: value" lines, first value kept, lines without ": " skipped.
void Http_ParseResponseHeaders(HTTP_REQ_CONTEXT* record, const char* text);

// Set by every built-in that starts a request; error texts of finished
// requests reach the debug console only once it is set.
void Http_SetScriptHttp();
bool Http_ScriptHttp();
