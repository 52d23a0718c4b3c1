// Pieces the skeletal sprite tests share: small skeletal sprites built from a
// JSON and atlas text the way a game's data file carries them, run-time
// sprites standing in for atlas pages, the software device with a black
// screen to read pixels from, and files written for loads from disk.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
#include "gfx/image_fixtures.h"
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

// The record the chunk reader takes for payload bytes.
inline SpritePayloadRecord PayloadRecord(const std::vector<uint8_t>& bytes) {
  SpritePayloadRecord r;
  r.data = bytes.data();
  r.available = bytes.size();
  return r;
}
// A payload as the packer writes it (version 3, the shared seed).
inline packer::SkeletonPayloadDesc Payload(const std::string& json, const std::string& atlas,
                                           std::vector<packer::SkeletonPageDesc> pages) {
  packer::SkeletonPayloadDesc d;
  d.json = json;
  d.atlas = atlas;
  d.pages = std::move(pages);
  return d;
}
// Reads `data` from the payload `d` writes, pages textured by `frames`.
inline bool LoadPayload(CSkeletonSpriteData& data, const packer::SkeletonPayloadDesc& d,
                        const std::vector<TPE*>& frames) {
  return data.LoadFromChunkData(PayloadRecord(packer::SkeletonPayload_Write(d)), frames);
}

// Skeletal sprites made through the packer's payload writer and the sprite
// data's chunk reader.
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
    s->m_skeletonData = std::make_unique<CSkeletonSpriteData>();
    LoadPayload(*s->m_skeletonData, Payload(json, atlas, std::move(pageSizes)), pages);
    return index;
  }
  // The common case: one 4 × 4 page holding the region "square".
  int32_t Make(const char* name, const std::string& json, TPE* page) {
    return Make(name, json, "p.png\nsize:4,4\nsquare\nbounds:0,0,4,4\n", {{4, 4}}, {page});
  }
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

// Writes a file, making its folders first.
inline void WriteFile(const std::string& name, const std::string& bytes) {
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}
inline void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

// Page images of the formats a skeleton's folder may hold besides the common
// ones. A "RAW " image: magic, width, height, a zero word, then RGBA pixels.
inline std::string RawImage(int w, int h, const std::vector<uint8_t>& rgba) {
  std::string out("RAW ");
  for (uint32_t v : {uint32_t(w), uint32_t(h), 0u})
    for (int b = 0; b < 4; b++) out.push_back(char((v >> (8 * b)) & 0xFF));
  out.append(rgba.begin(), rgba.end());
  return out;
}
// An ASTC file of 4 x 4 blocks, each a constant-colour ("void extent") block
// of `rgba`.
inline std::string AstcSolid(int w, int h, std::array<uint8_t, 4> rgba) {
  std::string out("\x13\xAB\xA1\x5C\x04\x04\x01", 7);
  for (uint32_t v : {uint32_t(w), uint32_t(h), 1u})
    for (int b = 0; b < 3; b++) out.push_back(char((v >> (8 * b)) & 0xFF));
  std::string block("\xFC\xFD\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  for (uint8_t c : rgba) block.append(2, char(c));  // 16-bit channels: c * 257
  for (int i = 0; i < ((w + 3) / 4) * ((h + 3) / 4); i++) out += block;
  return out;
}

// The "crate" pair: one root bone whose slot shows the 4 x 4 region "square"
// of the page crate.png, and an empty animation.
inline const char* const kCrateJson = R"({"bones": [{"name": "root"}],
  "slots": [{"name": "body", "bone": "root", "attachment": "square"}],
  "skins": [{"name": "default", "attachments": {"body": {"square": {"width": 4, "height": 4}}}}],
  "animations": {"idle": {}}})";
inline const char* const kCrateAtlas = "crate.png\nsize:4,4\nsquare\nbounds:0,0,4,4\n";
inline std::string RedPng() {
  std::vector<std::vector<uint8_t>> rows(4);
  for (auto& row : rows)
    for (int x = 0; x < 4; x++) row.insert(row.end(), {255, 0, 0, 255});
  const std::vector<uint8_t> png = fixture::Png(4, 4, rows, fixture::PngOptions{});
  return std::string(png.begin(), png.end());
}
// Writes <folder>art/crate.json, .atlas and the red page (a PNG unless
// other bytes are given).
inline void WriteCratePair(const std::string& folder, const std::string& page = RedPng()) {
  WriteFile(folder + "art/crate.json", kCrateJson);
  WriteFile(folder + "art/crate.atlas", kCrateAtlas);
  WriteFile(folder + "art/crate.png", page);
}

}  // namespace skeletontest
