// Frame bitmaps, own textures and entries, and the loaders that fill a sprite
// from encoded images, raw pixels or another sprite.
#include <cstring>

#include "base/console.h"
#include "drawing/sprite.h"
#include "gfx/image_decode.h"

namespace {

// Texture format of plain RGBA8 frames.
constexpr int kFormatRGBA8 = 6;

}  // namespace

void CSprite::CreateTextures(bool compressed, bool /*extraFlag*/) {
  FreeTextures();
  if (!m_tpes.empty() && !m_ownsTpes) return;  // data-file frames draw from the pages
  if (compressed) return;  // compressed frames carry no pixels this device can take
  m_textures.assign(size_t(std::max(m_numFrames, 0)), -1);
  for (size_t f = 0; f < m_textures.size() && f < m_bitmaps.size(); f++) {
    const CBitmap32* b = m_bitmaps[f].get();
    if (!b || !b->IsValid()) continue;
    m_textures[f] = GR_Texture_CreateFromPixels(b->Width(), b->Height(), b->Pixels(),
                                                size_t(b->Width()) * size_t(b->Height()) * 4, kFormatRGBA8, 0);
  }
}

void CSprite::CreateTPEs() {
  if (!m_tpes.empty() && !m_ownsTpes) return;
  m_ownedTpes.assign(m_bitmaps.size(), TPE{});
  m_tpes.assign(m_bitmaps.size(), nullptr);
  for (size_t f = 0; f < m_bitmaps.size(); f++) {
    TPE& t = m_ownedTpes[f];
    const CBitmap32* b = m_bitmaps[f].get();
    int16_t w = b ? int16_t(b->Width()) : 0, h = b ? int16_t(b->Height()) : 0;
    t = TPE{0, 0, w, h, 0, 0, w, h, w, h, int16_t(f < m_textures.size() ? (m_textures[f] & 0xFFFF) : -1)};
    m_tpes[f] = &t;
  }
  m_ownsTpes = true;
}

void CSprite::LoadStrip(const CBitmap32* image, bool transparent, bool smooth, int frames, bool keepAlpha) {
  // The table's name and index survive the refill.
  const char* name = m_name;
  const int32_t index = m_index;
  Clear();
  m_name = name;
  m_index = index;
  m_transparent = transparent;
  m_smooth = smooth;
  const int n = frames < 1 ? 1 : frames;
  if (!image || !image->IsValid()) {
    g_pReleaseConsole->Output("CSprite::LoadStrip :: Unable to load sprite data\n");
    return;
  }
  m_width = image->Width() / n;
  m_height = image->Height();
  auto whole = image->CreateCopy();
  if (!keepAlpha) {
    whole->MakeOpaque();
    if (transparent) whole->RemoveBackground(smooth);
  }
  m_numFrames = n;
  m_bitmaps.resize(size_t(n));
  for (int i = 0; i < n; i++) m_bitmaps[size_t(i)] = CBitmap32::CreateFromRegion(*whole, i * m_width, 0, m_width, m_height);
}

bool CSprite::LoadFromPixels(const uint8_t* rgba, int width, int height, int frames, uint32_t collisionKind,
                             bool transparent, bool smooth, int xorigin, int yorigin, bool keepAlpha) {
  auto image = CBitmap32::CreateFromPixels(rgba, width, height);
  LoadStrip(image.get(), transparent, smooth, frames, keepAlpha);
  m_bboxMode = BBOX_AUTOMATIC;
  m_preload = true;
  m_collisionKind = collisionKind;
  m_xorigin = xorigin;
  m_yorigin = yorigin;
  CreateTextures(false, false);
  CreateTPEs();
  ComputeBoundingBox();
  BuildDefaultMasks();
  return true;
}

bool CSprite::LoadFromImageData(const uint8_t* bytes, int32_t size, int frames, uint32_t collisionKind,
                                bool transparent, bool smooth, int xorigin, int yorigin, bool keepAlpha) {
  if (!bytes || size < 4) return false;
  int w = 0, h = 0;
  uint8_t* pixels = nullptr;
  // The decoders refuse oversized or damaged images before allocating.
  if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
    pixels = Image_DecodeJPEG(bytes, size, &w, &h);
  else if (std::memcmp(bytes, "GIF8", 4) == 0)
    pixels = Image_DecodeGIF(bytes, size, &w, &h, false);
  else if (bytes[0] == 0x89 && std::memcmp(bytes + 1, "PNG", 3) == 0)
    pixels = Image_DecodePNGOwned(bytes, size, &w, &h, false);
  if (!pixels) return false;
  bool ok = LoadFromPixels(pixels, w, h, frames, collisionKind, transparent, smooth, xorigin, yorigin, keepAlpha);
  Image_FreePixels(pixels);
  return ok;
}

void CSprite::Assign(const CSprite& source) {
  if (&source == this || source.m_type != SPRITE_BITMAP) return;
  const char* name = m_name;
  int32_t index = m_index;
  Clear();
  m_name = name;
  m_index = index;
  m_width = source.m_width, m_height = source.m_height;
  m_bbox = source.m_bbox;
  m_transparent = source.m_transparent, m_smooth = source.m_smooth, m_preload = source.m_preload;
  m_bboxMode = source.m_bboxMode;
  m_collisionKind = source.m_collisionKind;
  m_xorigin = source.m_xorigin, m_yorigin = source.m_yorigin;
  m_numFrames = source.m_numFrames;
  m_cullRadius = source.m_cullRadius;
  const bool borrowed = !source.m_tpes.empty() && !source.m_ownsTpes;
  if (borrowed) m_tpes = source.m_tpes;  // the data file's entries are shared
  for (auto& b : source.m_bitmaps) m_bitmaps.push_back(b ? b->CreateCopy() : nullptr);
  if (!borrowed && !m_bitmaps.empty()) {
    CreateTextures(false, false);
    CreateTPEs();
  } else if (!borrowed && source.m_ownsTpes) {
    // Frames that live only in the source's own textures: share nothing the
    // source frees; copy the entries pointing at no texture we own.
    m_ownedTpes = source.m_ownedTpes;
    for (TPE& t : m_ownedTpes) t.tp = -1;
    m_tpes.clear();
    for (TPE& t : m_ownedTpes) m_tpes.push_back(&t);
    m_ownsTpes = true;
  }
  BuildDefaultMasks();
  if (source.m_nineSlice) {
    auto copy = std::make_shared<CNineSliceData>();
    copy->left = source.m_nineSlice->left, copy->top = source.m_nineSlice->top;
    copy->right = source.m_nineSlice->right, copy->bottom = source.m_nineSlice->bottom;
    copy->enabled = source.m_nineSlice->enabled;
    std::memcpy(copy->tileMode, source.m_nineSlice->tileMode, sizeof copy->tileMode);
    copy->MarkDirty();
    Sprite_SetNineSlice(this, std::move(copy));
  }
}
