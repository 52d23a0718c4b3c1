// The wiring of run-time sprite loading: the URL seams of sprite_add,
// sprite_replace and sprite_add_ext go to the HTTP module, and the image
// decoders' jobs to the job manager. Called once at start-up, after the job
// manager's stage hook is installed and before the first data file is read.
#include <memory>

#include "drawing/gif_writer.h"
#include "drawing/sprite_table.h"
#include "drawing/surface_transfer.h"
#include "gfx/image_decode.h"
#include "gfx/texture_load_manager.h"
#include "io/http.h"
#include "io/http_builtins.h"
#include "platform/http/http_transfer.h"
#include "runner/job_manager.h"
#include "runner/module_wiring.h"

namespace {

// The status of the reply the transfer had, 0 when it failed before any reply:
// the HTTP record reads 200 until a status arrives. A transfer that broke off
// while reading had its reply; one that failed earlier (connecting, sending,
// starting its worker) had none.
int32_t ReplyStatus(const HTTP_REQ_CONTEXT* record) {
  const auto* r = static_cast<const HTTP_REQ_CONTEXT_WIN32*>(record);
  if (r->finished || r->errorText.empty()) return r->httpStatus;
  return r->errorText.rfind(HttpStep_Name(HttpStep::kRead), 0) == 0 ? r->httpStatus : 0;
}

// ---- sprite_add and sprite_replace: the completion builds event 60 ----

int32_t SpriteUrlDone(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex) {
  const auto* load = static_cast<const SpriteUrlRecord*>(userData);
  if (load == nullptr) return -1;
  // A body cut short is no image: only a whole one is handed on.
  const bool whole = record->finished != 0;
  return Sprite_AddUrlCompletion(record->url, ReplyStatus(record), whole ? record->resultBuffer : nullptr,
                                 whole ? record->received : 0, *load, mapIndex);
}

void SpriteUrlCleanup(HTTP_REQ_CONTEXT* record) {
  delete static_cast<SpriteUrlRecord*>(record->userData);
  record->userData = nullptr;
}

bool FetchSpriteUrl(const char* url, std::unique_ptr<SpriteUrlRecord> load) {
  Http_SetScriptHttp();
  HTTP_REQ_CONTEXT* r = Http_Get(url, SpriteUrlDone, SpriteUrlCleanup, load.get(), Http_GetConnectTimeout());
  if (r == nullptr) return false;
  load.release();  // the request's clean-up frees it
  return true;
}

// ---- sprite_add_ext: the completion feeds the request and posts nothing ----

int32_t SpriteExtDone(HTTP_REQ_CONTEXT* record, void* userData, int32_t*) {
  const int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(userData));
  Sprite_AddExtHttpDone(id, ReplyStatus(record), record->resultBuffer, record->received, record->finished != 0);
  return -1;  // below the first event number: the texture load manager posts event 60
}

bool FetchSpriteExt(const char* url, int32_t requestId) {
  Http_SetScriptHttp();
  return Http_Get(url, SpriteExtDone, nullptr, reinterpret_cast<void*>(intptr_t(requestId)),
                  Http_GetConnectTimeout()) != nullptr;
}

// ---- decoder jobs ----

bool SubmitImageJob(void (*run)(void* job), void* job, int token) {
  return JobManager_Submit(run, job, token) >= 0;
}

}  // namespace

void ModuleWiring_Sprites() {
  TextureLoadManager::Init();
  Sprite_SetUrlFetcher(FetchSpriteUrl);
  Sprite_SetExtFetcher(FetchSpriteExt);
  Image_SetJobSubmitter(SubmitImageJob);
  TextureLoadManager::SetJobSubmitter(SubmitImageJob);
  SurfaceTransfer_Install();
  Gif_Install();
}
