// The http_* built-ins and the completions that turn a finished request into
// the asynchronous HTTP event (subtype 62): its async_load map holds "id",
// "url", "result", "http_status", "response_headers" and "status" (plus
// "contentLength" and "sizeDownloaded" for a download into a buffer).
//
// A file download reports success only for a 2xx answer whose body arrived
// whole and was renamed into place from its temporary name. Header names and
// values that scripts give are refused when they hold CR or LF. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "io/async_request.h"

class CInstance;
struct RValue;

// The connect time-out given to requests, in milliseconds (1 .. 600000).
constexpr int32_t kHttpConnectTimeoutDefault = 60000;
constexpr int32_t kHttpConnectTimeoutMax = 600000;

// The header lines of http_request from a ds_map, each "key: value" CR LF, in
// the map's order. length (when given) is lowered by a smaller Content-Length
// entry, and an entry named exactly "Content-Length" is written with it;
// noCookies (when given) is set by a Cookie entry. False when a key or value
// holds CR or LF (the block is then empty); a map that does not exist gives an
// empty block.
bool Http_BuildHeaderBlock(int32_t map, int32_t* length, bool* noCookies, std::string* block);

int32_t Http_CompleteToString(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);
int32_t Http_CompleteToFile(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);
int32_t Http_CompleteToBuffer(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);

// Live-wallpaper mode (installed by the runner): the built-ins report
// themselves invalid there and go on.
void Http_SetWallpaperHook(bool (*isWallpaper)());
int32_t Http_GetConnectTimeout();

// Registers the eight http_* built-ins in their documented order and installs
// the reaper in the pump.
void Http_RegisterBuiltins();

void F_HttpGet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpGetFile(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpPostString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpRequest(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpGetConnectTimeout(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpSetConnectTimeout(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpGetRequestCrossorigin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_HttpSetRequestCrossorigin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
