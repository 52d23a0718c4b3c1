// The http_* built-ins, the header block of http_request and the completions.
#include "io/http_builtins.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "core/value_text.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/http.h"
#include "io/load_save.h"

namespace {

// Turns script calls into HTTP requests and finished requests into event maps. A request built-in
// presets its result to -1, checks the URL through BeginRequest, starts a record with the
// completion that suits the wanted result, and returns the record's id. That completion later puts
// the same id into the map, so a script can pair answer and call. What a completion needs beyond
// the record travels in userData: a heap string for a file path, or a buffer index. The completion
// gives back what the built-in took for it, the string or the buffer's user count.
int32_t g_connectTimeout = kHttpConnectTimeoutDefault;
bool (*g_isWallpaper)() = nullptr;

// Without an installed hook the check passes silently. It returns nothing, so a caller carries on
// after the error is raised.
void WallpaperCheck(const char* name) {
  if (g_isWallpaper != nullptr && g_isWallpaper()) Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
}

// The opening steps every request built-in shares: false when the URL is not
// plain or secure HTTP (exact, case-sensitive scheme).
bool BeginRequest(const char* name, const char* url) {
  // The wallpaper report and the script flag come before the URL test, so a refused URL still
  // triggers both.
  WallpaperCheck(name);
  Http_SetScriptHttp();
  if (url == nullptr) return false;
  return std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0;
}

void SetResult(RValue& result, int32_t value) { RValue_SetReal(&result, value); }

// Copies by the builder's length rather than up to a terminator; a value that appends nothing
// leaves data null and gives an empty string.
std::string ValueText(const RValue* value) {
  TextBuilder builder;
  RValue_AppendText(value, &builder);
  return builder.data != nullptr ? std::string(builder.data, static_cast<size_t>(builder.length)) : std::string();
}

// Either character counts on its own, because the block marks the end of a header line with CR LF
// and a break inside a value would split its line in two.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Leaves isText at its default; only Text sets it, and that flag tells the two sorts of pair
// apart.
AsyncMapPair Number(const char* key, double value) {
  AsyncMapPair p;
  p.key = key;
  p.number = value;
  return p;
}
AsyncMapPair Text(const char* key, std::string value) {
  AsyncMapPair p;
  p.key = key;
  p.isText = true;
  p.text = std::move(value);
  return p;
}

}  // namespace

// ------------------------------------------------------------- header block

bool Http_BuildHeaderBlock(int32_t map, int32_t* length, bool* noCookies, std::string* block) {
  // Cleared before anything can return, so a missing map or a refused line leaves no text from an
  // earlier use.
  block->clear();
  // Held until the function returns, since the walk below follows live nodes of the map.
  MutexGuard guard(Ds_Mutex());
  CDS_Map* m = g_DsMaps.Get(map);
  if (m == nullptr) return true;
  struct Line {
    std::string key, value;
    bool isStringKey;
  };
  // Two passes: the first checks the lines and settles the length, the second writes. With
  // "Content-Length" 40 followed by "content-length" 30, the first line must already be written as
  // 30, which is known only after the whole map has been read. A refused line also returns before
  // any text is appended.
  std::vector<Line> lines;
  for (DsMapNode* node = m->FirstNode(); node != nullptr; node = m->NextNode(node)) {
    const RValue* key = &node->entry.key;
    Line line{ValueText(key), ValueText(&node->entry.value), RValue_GetKind(key) == kValueString};
    if (HasLineBreak(line.key) || HasLineBreak(line.value)) return false;
    // Only string keys can steer the length or the cookie flag; a key of another kind is just
    // written out as text.
    if (line.isStringKey) {
      if (length != nullptr && strcasecmp(line.key.c_str(), "Content-Length") == 0) {
        const int32_t n = std::atoi(line.value.c_str());
        // A negative length means none is known yet, so the first entry sets it. After that it can
        // only fall: for a buffer of 100 bytes an entry of 40 gives 40, while 200 leaves 100, so
        // the request never claims more bytes than the buffer holds. Text that is not a number
        // reads as 0.
        if (*length < 0 || n < *length) *length = n;
      }
      if (noCookies != nullptr && strcasecmp(line.key.c_str(), "Cookie") == 0) *noCookies = true;
    }
    lines.push_back(std::move(line));
  }
  for (const Line& line : lines) {
    *block += line.key;
    *block += ": ";
    // The match is exact here though the first pass ignored case: a "content-length" entry lowers
    // the length but keeps its own text.
    if (length != nullptr && line.isStringKey && line.key == "Content-Length") {
      *block += std::to_string(*length);
    } else {
      *block += line.value;
    }
    *block += "\r\n";
  }
  return true;
}

// --------------------------------------------------------------- completions

int32_t Http_CompleteToString(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  std::string body;
  if (record->resultBuffer != nullptr && record->received > 0) {
    const char* bytes = reinterpret_cast<const char*>(record->resultBuffer);
    // The search for the 0 is bounded by the received count, so the block needs no terminator.
    // Five bytes "ab", 0, "cd" give "ab".
    body.assign(bytes, strnlen(bytes, static_cast<size_t>(record->received)));  // a script string ends at a 0
  }
  // "status" follows the finished flag alone; the server's answer code goes separately in
  // "http_status". The count given to AsyncMap_Create must match the number of pairs.
  AsyncMapPair pairs[] = {Number("id", record->id),
                          Text("url", record->url != nullptr ? record->url : ""),
                          Text("result", std::move(body)),
                          Number("http_status", record->httpStatus),
                          Number("response_headers", record->headerMap),
                          Number("status", record->finished != 0 ? 0 : -1)};
  *mapIndex = AsyncMap_Create(pairs, 6);
  return kAsyncEventHttp;
}

int32_t Http_CompleteToFile(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex) {
  // The downcast holds because this completion is handed only to Http_GetFile, which makes records
  // of the derived type.
  HTTP_REQ_CONTEXT_WIN32* r = static_cast<HTTP_REQ_CONTEXT_WIN32*>(record);
  std::string* path = static_cast<std::string*>(userData);
  // An empty path marks a name that was refused when the request was made; the commit is then not
  // attempted and "status" becomes -1.
  const bool success = path != nullptr && !path->empty() && Http_CommitDownload(r);
  AsyncMapPair pairs[] = {Number("id", record->id),
                          Text("url", record->url != nullptr ? record->url : ""),
                          Text("result", path != nullptr ? *path : std::string()),
                          Number("http_status", record->httpStatus),
                          Number("response_headers", record->headerMap),
                          Number("status", success ? 0 : -1)};
  *mapIndex = AsyncMap_Create(pairs, 6);
  // The string was allocated by F_HttpGetFile, which passes no cleanup, so it is released here,
  // after the map pairs have copied it. Clearing userData keeps the record from holding a dangling
  // pointer.
  delete path;
  record->userData = nullptr;
  return kAsyncEventHttp;
}

int32_t Http_CompleteToBuffer(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex) {
  // The index itself is stored in the pointer, so there is nothing to free.
  const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(userData));
  // Stays -1 only when the buffer no longer exists; otherwise it is replaced by the new cursor
  // below.
  int64_t position = -1;
  if (IBuffer* b = Buffer_Get(index)) {
    if (record->received > 0 && record->resultBuffer != nullptr) {
      position = b->CopyFromMemory(record->resultBuffer, record->received, 0, record->received, b->m_cursor, true,
                                   false, false);
    }
    // With nothing received, or a negative answer from the copy, the cursor goes back to 0. The
    // script gets the cursor as "result", not a byte count.
    b->m_cursor = position < 0 ? 0 : static_cast<uint32_t>(position);
    position = b->m_cursor;
    // Gives back the use that F_HttpRequest counted when it started the request. A count below
    // zero is only logged.
    if (--b->m_userCount < 0) DebugConsole_Output("Decrementing buffer ref count to less than zero\n");
  }
  AsyncMapPair pairs[] = {Number("id", record->id),
                          Text("url", record->url != nullptr ? record->url : ""),
                          Number("result", static_cast<double>(position)),
                          Number("http_status", record->httpStatus),
                          Number("response_headers", record->headerMap),
                          Number("contentLength", record->received),
                          Number("sizeDownloaded", record->received),
                          Number("status", record->finished != 0 ? 0 : -1)};
  *mapIndex = AsyncMap_Create(pairs, 8);
  return kAsyncEventHttp;
}

// ----------------------------------------------------------------- built-ins

void F_HttpGet(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* url = Arg_GetString(args, 0);
  // Set ahead of the URL check so that the early return hands the script -1 instead of an id.
  SetResult(result, -1);
  if (!BeginRequest("http_get", url)) return;
  HTTP_REQ_CONTEXT* r = Http_Get(url, Http_CompleteToString, nullptr, nullptr, g_connectTimeout);
  SetResult(result, static_cast<int32_t>(r->id));
}

void F_HttpGetFile(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* url = Arg_GetString(args, 0);
  const char* name = Arg_GetString(args, 1);
  SetResult(result, -1);
  if (!BeginRequest("http_get_file", url)) return;
  char resolved[kLoadSavePathBytes];
  std::string path;
  LoadSavePlace place;
  // The target's folder is reached now, through the sandbox without following
  // a link, and held open: the download lands in that folder and no other.
  if (name != nullptr && LoadSave_ResolveSavePath(resolved, sizeof resolved, name) == 0 && resolved[0] != '\0' &&
      LoadSave_OpenWritePlace(resolved, &place)) {
    // Filled only once both the name and its folder were accepted. Otherwise path stays empty and
    // the request still starts, so the script gets an id and learns of the failure through the
    // event.
    path = resolved;
  }
  // Ownership of the open folder moves into the request, and the new string belongs to the
  // record's userData until Http_CompleteToFile deletes it.
  HTTP_REQ_CONTEXT* r = Http_GetFile(url, std::move(place.folder), place.leaf, Http_CompleteToFile, nullptr,
                                     new std::string(path), g_connectTimeout);
  SetResult(result, static_cast<int32_t>(r->id));
}

void F_HttpPostString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* url = Arg_GetString(args, 0);
  const char* body = Arg_GetString(args, 1);
  SetResult(result, -1);
  if (!BeginRequest("http_post_string", url)) return;
  HTTP_REQ_CONTEXT* r = Http_Post(url, body != nullptr ? body : "", Http_CompleteToString, nullptr, nullptr,
                                  g_connectTimeout);
  SetResult(result, static_cast<int32_t>(r->id));
}

void F_HttpRequest(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  const std::string url = Arg_GetString(args, 0) != nullptr ? Arg_GetString(args, 0) : "";
  const std::string method = Arg_GetString(args, 1) != nullptr ? Arg_GetString(args, 1) : "";
  const int32_t headerMap = Arg_GetInt32(args, 2);

  const char* text = nullptr;
  IBuffer* buffer = nullptr;
  int32_t bufferIndex = -1;
  // Only a non-empty string counts as a text body; an empty one falls through to the buffer
  // lookup.
  if (RValue_GetKind(&args[3]) == kValueString && RValue_GetStringOrEmpty(&args[3])[0] != '\0') {
    text = RValue_GetStringOrEmpty(&args[3]);
  } else {
    bufferIndex = Arg_GetHandle(args, 3, kRefBuffer, false);
    buffer = bufferIndex >= 0 ? Buffer_Get(bufferIndex) : nullptr;
  }
  // -1 stands for no known length, which lets Http_BuildHeaderBlock take a Content-Length entry as
  // it is. A buffer with data starts from its used size and can only be lowered.
  int32_t length = buffer != nullptr && buffer->m_usedSize > 0 ? static_cast<int32_t>(buffer->m_usedSize) : -1;
  bool noCookies = false;
  std::string block;
  // Runs before the URL check, so bad header lines are reported even for a URL that would be
  // refused. This path never reaches BeginRequest, hence its own wallpaper check.
  if (!Http_BuildHeaderBlock(headerMap, &length, &noCookies, &block)) {
    DebugConsole_Output("http_request: header names and values may not hold line breaks\n");
    WallpaperCheck("http_request");
    return;
  }
  if (!BeginRequest("http_request", url.c_str())) return;

  // The fourth argument picks the case: text is sent as the body, a filled buffer is sent as
  // bytes, an empty buffer receives the response, and anything else sends no body.
  HTTP_REQ_CONTEXT* r = nullptr;
  if (text != nullptr) {
    r = Http_Request(url.c_str(), method.c_str(), block.c_str(), text, Http_CompleteToString, nullptr, nullptr,
                     g_connectTimeout, -1, noCookies);
  } else if (buffer != nullptr && buffer->m_usedSize > 0) {
    // A negative Content-Length entry such as -5 can bring length below 0, which Http_Request
    // would take as a text to be measured. Raising it to 0 keeps raw buffer bytes from being read
    // that way.
    const int32_t sent = length < 0 ? 0 : length;
    r = Http_Request(url.c_str(), method.c_str(), block.c_str(), buffer->m_data, Http_CompleteToString, nullptr,
                     nullptr, g_connectTimeout, sent, noCookies);
  } else if (buffer != nullptr) {
    ++buffer->m_userCount;  // kept alive until the completion fills it
    r = Http_Request(url.c_str(), method.c_str(), block.c_str(), nullptr, Http_CompleteToBuffer, nullptr,
                     reinterpret_cast<void*>(static_cast<intptr_t>(bufferIndex)), g_connectTimeout, -1, noCookies);
  } else {
    r = Http_Request(url.c_str(), method.c_str(), block.c_str(), nullptr, Http_CompleteToString, nullptr, nullptr,
                     g_connectTimeout, -1, noCookies);
  }
  SetResult(result, static_cast<int32_t>(r->id));
}

void F_HttpGetConnectTimeout(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  WallpaperCheck("http_get_connect_timeout");
  // Filled in by hand as a 32-bit integer, unlike the request ids, which SetResult returns as
  // reals.
  result.kind = kValueInt32;
  result.flags = 0;
  result.i64 = 0;
  result.i32 = g_connectTimeout;
}

void F_HttpSetConnectTimeout(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  (void)result;
  WallpaperCheck("http_set_connect_timeout");
  int32_t ms = Arg_GetInt32(args, 0);
  // Limits the value to 1 .. 600000: 0 becomes 1 and 700000 becomes 600000. Requests already
  // started keep the time-out they were given.
  if (ms > kHttpConnectTimeoutMax) ms = kHttpConnectTimeoutMax;
  if (ms < 1) ms = 1;
  g_connectTimeout = ms;
}

void F_HttpGetRequestCrossorigin(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  WallpaperCheck("http_get_request_crossorigin");
  RValue_SetString(&result, "");
}

void F_HttpSetRequestCrossorigin(RValue&, CInstance*, CInstance*, int32_t, RValue*) {
  WallpaperCheck("http_set_request_crossorigin");
}

// Passing null removes the hook, and the built-ins then stop reporting wallpaper mode.
void Http_SetWallpaperHook(bool (*isWallpaper)()) { g_isWallpaper = isWallpaper; }
int32_t Http_GetConnectTimeout() { return g_connectTimeout; }

void Http_RegisterBuiltins() {
  // Without this hook the pump would not join ended workers, so their records would not be marked
  // done and waiting requests would not start.
  Async_SetReapHook(Http_ReapThreads);
  // The first number is the argument count and has to cover the highest args index the function
  // reads: F_HttpRequest uses args[3] and is registered with 4.
  Function_Add("http_post_string", F_HttpPostString, 2, 1);
  Function_Add("http_get", F_HttpGet, 1, 1);
  Function_Add("http_get_file", F_HttpGetFile, 2, 1);
  Function_Add("http_request", F_HttpRequest, 4, 1);
  Function_Add("http_get_request_crossorigin", F_HttpGetRequestCrossorigin, 0, 1);
  Function_Add("http_set_request_crossorigin", F_HttpSetRequestCrossorigin, 1, 1);
  Function_Add("http_get_connect_timeout", F_HttpGetConnectTimeout, 0, 1);
  Function_Add("http_set_connect_timeout", F_HttpSetConnectTimeout, 1, 1);
}
