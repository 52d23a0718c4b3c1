// Pieces the skeletal sprite tests share: small skeletal sprites built from a
// JSON and atlas text the way a game's data file carries them, run-time
// sprites standing in for atlas pages, the software device with a black
// screen to read pixels from, and files written for loads from disk.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/clear.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/readback.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "packer/skeleton_payload.h"
#include "runner/texture_pages.h"
#include "support/headless_gpu.h"

namespace skeletontest {

constexpr uint32_t kBlack = 0xFF000000u;

// RGBA bytes of a w × h image whose pixel (x, y) is colour(x, y).
template <class Colour>
std::vector<uint8_t> Pixels(int w, int h, Colour colour) {
  std::vector<uint8_t> px;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::array<uint8_t, 4> c = colour(x, y);
      px.insert(px.end(), c.begin(), c.end());
    }
  return px;
}
inline std::vector<uint8_t> Solid(int w, int h, std::array<uint8_t, 4> rgba) {
  return Pixels(w, h, [&](int, int) { return rgba; });
}

// A run-time sprite from RGBA pixels; `tpe` is pointed at its texture so it
// can serve as a skeleton's atlas page.
inline CSprite* PageSprite(const std::vector<uint8_t>& rgba, int w, int h, TPE* tpe = nullptr) {
  CSprite* s = Sprite_Get(Sprite_CreateNew(nullptr));
  s->LoadFromPixels(rgba.data(), w, h, 1, COLLISION_PRECISE, false, false, 0, 0, true);
  if (tpe) {
    *tpe = {};
    TPE_SetTexture(tpe, s->m_tpes.empty() ? s->m_textures[0] : TPE_Texture(s->m_tpes[0]));
  }
  return s;
}

// Skeletal sprites made through the packer's payload writer and the sprite
// data's chunk reader. The payloads live as long as this object.
class SkeletalSprites {
 public:
  // A one-frame skeletal sprite at 30 frames per second colliding by its
  // skeleton; its data may be invalid (the caller checks IsValid()).
  int32_t Make(const char* name, const std::string& json, const std::string& atlas,
               std::vector<packer::SkeletonPageDesc> pageSizes, std::vector<TPE*> pages) {
    const int32_t index = Sprite_CreateNew(name);
    CSprite* s = Sprite_Get(index);
    s->m_type = SPRITE_SKELETAL;
    s->m_numFrames = 1;
    s->m_playbackSpeed = 30;
    s->m_playbackSpeedType = 0;
    s->m_collisionKind = COLLISION_SKELETAL;
    packer::SkeletonPayloadDesc d;
    d.json = json;
    d.atlas = atlas;
    d.pages = std::move(pageSizes);
    payloads_.push_back(std::make_unique<std::vector<uint8_t>>(packer::SkeletonPayload_Write(d)));
    SpritePayloadRecord r;
    r.data = payloads_.back()->data();
    r.available = payloads_.back()->size();
    s->m_skeletonData = std::make_unique<CSkeletonSpriteData>();
    s->m_skeletonData->LoadFromChunkData(r, pages);
    return index;
  }
  // The common case: one 4 × 4 page holding the region "square".
  int32_t Make(const char* name, const std::string& json, TPE* page) {
    return Make(name, json, "p.png\nsize:4,4\nsquare\nbounds:0,0,4,4\n", {{4, 4}}, {page});
  }

 private:
  std::vector<std::unique_ptr<std::vector<uint8_t>>> payloads_;
};

// The software device of w × h, inside a frame, cleared black, with point
// filtering and no alpha blending so drawn pixels are exact. Stop frees
// sprites and textures too.
class HeadlessScreen {
 public:
  bool Start(int w, int h) {
    if (!HeadlessGpu_Start(&sink_, w, h)) return false;
    RenderState().SetAllTexFilters(false);
    GR_D3D_BeginFrame();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
    RenderState().SetState(RS_ALPHABLENDENABLE, 0);
    return true;
  }
  void Stop() {
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    TexturePages_Reset();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
  }
  uint32_t Pixel(int x, int y) {
    VertexBuilder_Flush();
    uint32_t v = 0;
    GR_D3D_GetScreenPixel(x, y, &v);
    return v;
  }
  void Clear() {
    VertexBuilder_Flush();
    GR_D3D_Clear(kBlack, 1.0f, 0, 7);
  }

 private:
  GpuHeadlessSink sink_{""};
};

inline void WriteFile(const std::string& name, const std::string& bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}
inline void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace skeletontest
