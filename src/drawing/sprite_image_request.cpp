// CSprite::BuildFromImageRequest: a sprite from a finished asynchronous image
// load. All frames draw from one texture made from the encoded image, each
// through its trimmed entry of the request; a ".json" pair becomes a
// skeletal sprite.
#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/texture_load_manager.h"

bool CSprite::BuildFromImageRequest(ImageLoadRequest* request) {
  const char* name = m_name;
  const int32_t index = m_index;
  Clear();
  m_name = name;
  m_index = index;
  if (!request) return false;
  if (request->skeleton) {
    if (!Sprite_BuildSkeletonFromRequest(this, request)) return false;
    Sprite_InvalidateInstances(m_index);
    return true;
  }
  const int n = request->frameCount;
  // A strip narrower than its frame count cuts no frame; a half-built sprite
  // is never made.
  if (!request->bytes || request->byteCount <= 0 || n < 1 || request->width / n < 1 || request->height < 1 ||
      request->frames.size() != size_t(n))
    return false;
  const int texture = GR_Texture_CreateFromBlob(request->bytes, request->byteCount);
  GPUTexture* gpu = GR_Texture_GetGPU(texture);
  if (!gpu) {
    GR_Texture_Free(texture);
    return false;
  }
  // The texture keeps the encoded image: it decodes it again whenever its
  // device objects are made.
  gpu->encodedOwned = true;
  request->bytes = nullptr;
  request->byteCount = 0;

  m_transparent = false;
  m_smooth = false;
  m_numFrames = n;
  m_width = request->width / n;
  m_height = request->height;
  m_bboxMode = BBOX_AUTOMATIC;
  m_preload = true;
  m_collisionKind = COLLISION_RECTANGLE;
  m_xorigin = request->xorigin;
  m_yorigin = request->yorigin;
  if (request->prefetch && request->pixels) {
    GR_D3D_PrefetchTextureData(gpu, request->pixels, request->width, request->height);
    Image_FreePixels(request->pixels);
    request->pixels = nullptr;
  }
  m_textures.assign(1, texture);
  m_ownedTpes = std::move(request->frames);
  request->frames.clear();
  m_tpes.clear();
  for (TPE& t : m_ownedTpes) {
    TPE_SetTexture(&t, texture);
    m_tpes.push_back(&t);
  }
  m_ownsTpes = true;
  ComputeCullRadius();
  m_bbox.left = float(request->bounds[0]);
  m_bbox.right = float(request->bounds[1]);
  m_bbox.top = float(request->bounds[2]);
  m_bbox.bottom = float(request->bounds[3]);
  Sprite_InvalidateInstances(m_index);
  return true;
}
