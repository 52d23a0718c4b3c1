// Frame bitmaps, own textures and entries, and the loaders that fill a sprite
// from encoded images, compressed images, raw pixels, plain bitmaps or other
// sprites; frame bitmaps read back from the texture pages.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/console.h"
#include "core/error.h"
#include "drawing/sprite.h"
#include "gfx/compressed_image.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/readback.h"
#include "gfx/surface.h"

namespace {

// Texture format of plain RGBA8 frames.
constexpr int kFormatRGBA8 = 6;

// A texture fetched now for reading back: in use, loaded, not a placeholder.
GPUTexture* ReadableTexture(int index) {
  TextureEntry* e = GR_Texture_Get(index, false, true, true, true);
  if (!e || e->placeholder || !e->texture) return nullptr;
  return e->texture;
}

// A new texture holding a copy of texture `index` in its format; -1 when it
// cannot be fetched, is a placeholder or its pixels cannot be read back.
int DuplicateTexture(int index) {
  GPUTexture* t = ReadableTexture(index);
  if (!t) return -1;
  auto pixels = GR_D3D_GetTexturePixels(t, 0, 0, t->width, t->height);
  if (!pixels) return -1;
  const size_t bytes = size_t(t->width) * size_t(t->height) * size_t(Surface_FormatPixelSize(t->format));
  return GR_Texture_CreateFromPixels(t->width, t->height, pixels.get(), bytes, t->format, 0);
}

// A texture from one frame bitmap; -1 when the frame has nothing to show.
// Compressed frames are expanded to RGBA8 first: the device samples plain
// formats only.
int TextureForFrame(const CBitmap32* b, int compressedFormat, bool preload) {
  if (!b) return -1;
  int index = -1;
  if (b->IsCompressed()) {
    std::vector<uint8_t> rgba;
    if (!Texture_DecodeCompressed(compressedFormat, b->Width(), b->Height(), b->Compressed().data(),
                                  b->Compressed().size(), &rgba)) {
      g_pDebugConsole->Output("CSprite: compressed texture format %d can't be expanded for drawing\n",
                              compressedFormat);
      return -1;
    }
    index = GR_Texture_CreateFromPixels(b->Width(), b->Height(), rgba.data(), rgba.size(), kFormatRGBA8, 0);
  } else if (b->IsValid()) {
    index = GR_Texture_CreateFromPixels(b->Width(), b->Height(), b->Pixels(),
                                        size_t(b->Width()) * size_t(b->Height()) * 4, kFormatRGBA8, 0);
    // A frame's texels are never written after this: the device may keep
    // the texture's copy as its own instead of a second one.
    if (GPUTexture* t = index >= 0 ? GR_Texture_GetGPU(index) : nullptr) t->flags |= kTexShareTexels;
  }
  if (index >= 0 && preload) GR_D3D_PrefetchTexture(GR_Texture_GetGPU(index));
  return index;
}

}  // namespace

void CSprite::CreateTextures(bool /*compressed*/, bool /*extraFlag*/) {
  // Whether a frame is compressed is the frame bitmap's own mark; the extra
  // flag only steers device formats this device does not have.
  FreeTextures();
  if (!m_tpes.empty() && !m_ownsTpes) return;  // data-file frames draw from the pages
  m_textures.assign(size_t(std::max(m_numFrames, 0)), -1);
  for (size_t f = 0; f < m_textures.size() && f < m_bitmaps.size(); f++)
    m_textures[f] = TextureForFrame(m_bitmaps[f].get(), m_compressedFormat, m_preload);
}

void CSprite::CreateTPEs() {
  if (!m_tpes.empty() && !m_ownsTpes) return;
  ForgetOwnedTpes();
  m_ownedTpes.assign(m_bitmaps.size(), TPE{});
  m_tpes.assign(m_bitmaps.size(), nullptr);
  for (size_t f = 0; f < m_bitmaps.size(); f++) {
    TPE& t = m_ownedTpes[f];
    const CBitmap32* b = m_bitmaps[f].get();
    int16_t w = b ? int16_t(b->Width()) : 0, h = b ? int16_t(b->Height()) : 0;
    t = TPE{0, 0, w, h, 0, 0, w, h, w, h, -1};
    TPE_SetTexture(&t, f < m_textures.size() ? m_textures[f] : -1);
    m_tpes[f] = &t;
  }
  m_ownsTpes = true;
}

void CSprite::LoadStrip(std::unique_ptr<CBitmap32> image, bool transparent, bool smooth, int frames,
                        bool keepAlpha) {
  // The table's name and index survive the refill.
  const char* name = m_name;
  const int32_t index = m_index;
  Clear();
  m_name = name;
  m_index = index;
  m_transparent = transparent;
  m_smooth = smooth;
  if (!image || !image->IsValid()) {
    g_pReleaseConsole->Output("CSprite::LoadStrip :: Unable to load sprite data\n");
    return;
  }
  // More frames than the strip has columns would all be empty; a script's
  // huge count must not become a huge frame list.
  const int n = std::clamp(frames, 1, image->Width());
  m_width = image->Width() / n;
  m_height = image->Height();
  if (!keepAlpha) {
    image->MakeOpaque();
    if (transparent) image->RemoveBackground(smooth);
  }
  m_numFrames = n;
  m_bitmaps.resize(size_t(n));
  if (n == 1) {
    m_bitmaps[0] = std::move(image);
    return;
  }
  for (int i = 0; i < n; i++) m_bitmaps[size_t(i)] = CBitmap32::CreateFromRegion(*image, i * m_width, 0, m_width, m_height);
}

bool CSprite::LoadFromPixels(const uint8_t* rgba, int width, int height, int frames, uint32_t collisionKind,
                             bool transparent, bool smooth, int xorigin, int yorigin, bool keepAlpha) {
  return LoadFromStrip(CBitmap32::CreateFromPixels(rgba, width, height), frames, collisionKind, transparent, smooth,
                       xorigin, yorigin, keepAlpha);
}

bool CSprite::LoadFromStrip(std::unique_ptr<CBitmap32> image, int frames, uint32_t collisionKind, bool transparent,
                            bool smooth, int xorigin, int yorigin, bool keepAlpha) {
  LoadStrip(std::move(image), transparent, smooth, frames, keepAlpha);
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
  if (ASTC_HasMagic(bytes, size_t(size))) return LoadFromASTC(bytes, size, collisionKind, xorigin, yorigin);
  if (std::memcmp(bytes, "DDS ", 4) == 0) return LoadFromDDS(bytes, size, collisionKind, xorigin, yorigin);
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
  // The decoded block goes as soon as the frame bitmap holds its copy, so a
  // large image is never held more than twice while it loads.
  auto image = CBitmap32::CreateFromPixels(pixels, w, h);
  Image_FreePixels(pixels);
  return LoadFromStrip(std::move(image), frames, collisionKind, transparent, smooth, xorigin, yorigin, keepAlpha);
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
  m_compressedFormat = source.m_compressedFormat;
  if (source.m_ownsTpes && !source.m_tpes.empty() && source.m_bitmaps.empty()) {
    // Frames that live only in the source's own textures: duplicate each
    // texture and point copies of the entries at the duplicates.
    std::unordered_map<int, int> duplicateOf;
    for (int32_t t : source.m_textures) {
      int copy = t >= 0 ? DuplicateTexture(t) : -1;
      m_textures.push_back(copy);
      if (t >= 0) duplicateOf.emplace(t, copy);
    }
    m_ownedTpes.resize(source.m_tpes.size());
    m_tpes.assign(source.m_tpes.size(), nullptr);
    for (size_t f = 0; f < source.m_tpes.size(); f++) {
      if (!source.m_tpes[f]) continue;
      TPE& t = m_ownedTpes[f] = *source.m_tpes[f];
      auto found = duplicateOf.find(TPE_Texture(source.m_tpes[f]));
      if (found == duplicateOf.end()) {
        g_pDebugConsole->Output("CSprite::Assign() Error duplicating TPE data for sprite %d\n", source.m_index);
        TPE_SetTexture(&t, -1);
      } else {
        TPE_SetTexture(&t, found->second);
      }
      m_tpes[f] = &t;
    }
    m_ownsTpes = true;
  } else {
    const bool borrowed = !source.m_tpes.empty() && !source.m_ownsTpes;
    if (borrowed) m_tpes = source.m_tpes;  // the data file's entries are shared
    for (auto& b : source.m_bitmaps) m_bitmaps.push_back(b ? b->CreateCopy() : nullptr);
    if (!borrowed) {
      CreateTextures(false, false);
      CreateTPEs();
    }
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

// ---------------------------------------------------------------------------
// Compressed images
// ---------------------------------------------------------------------------

namespace {

// The steps every one-frame compressed load shares once the frame is made.
void FinishCompressedFrame(CSprite* s, std::unique_ptr<CBitmap32> frame, int format, uint32_t collisionKind,
                           int xorigin, int yorigin) {
  const char* name = s->m_name;
  const int32_t index = s->m_index;
  s->Clear();
  s->m_name = name;
  s->m_index = index;
  // The sprite takes the image's size, so its entry and its box agree with it.
  s->m_width = frame->Width();
  s->m_height = frame->Height();
  s->m_numFrames = 1;
  s->m_compressedFormat = format;
  s->m_bitmaps.push_back(std::move(frame));
  s->m_collisionKind = collisionKind;
  s->m_xorigin = xorigin;
  s->m_yorigin = yorigin;
  s->m_bboxMode = BBOX_AUTOMATIC;
  s->m_preload = true;
  s->CreateTextures(true, true);
  s->CreateTPEs();
  s->ComputeBoundingBox();
  s->BuildDefaultMasks();
}

}  // namespace

bool CSprite::LoadFromDDS(const uint8_t* bytes, int32_t size, uint32_t collisionKind, int xorigin, int yorigin) {
  if (!bytes || size <= 0) return false;
  DDSHeader header;
  if (!DDS_ReadHeader(bytes, size_t(size), &header)) return false;
  std::vector<uint8_t> data = DDS_CopyPixelData(bytes, size_t(size));
  if (data.empty()) return false;
  FinishCompressedFrame(this, CBitmap32::CreateCompressed(header.width, header.height, data.data(), data.size()),
                        header.format, collisionKind, xorigin, yorigin);
  return true;
}

bool CSprite::LoadFromASTC(const uint8_t* bytes, int32_t size, uint32_t collisionKind, int xorigin, int yorigin) {
  if (!bytes || size <= 0) return false;
  ASTCHeader header;
  if (!ASTC_ReadHeader(bytes, size_t(size), &header)) return false;
  // The frame's data is the whole file: the expansion reads the block size
  // from its header.
  FinishCompressedFrame(this, CBitmap32::CreateCompressed(header.width, header.height, bytes, size_t(size)),
                        kTexFormatASTC, collisionKind, xorigin, yorigin);
  return true;
}

// ---------------------------------------------------------------------------
// Plain bitmaps
// ---------------------------------------------------------------------------

bool CSprite::LoadFromBitmap(const TBitmap& bitmap, uint32_t collisionKind, bool transparent, bool smooth,
                             bool preload, int xorigin, int yorigin, bool keepAlpha) {
  const char* name = m_name;
  const int32_t index = m_index;
  Clear();
  m_name = name;
  m_index = index;
  auto frame = keepAlpha ? CBitmap32::CreateFromTBitmapEx(bitmap, transparent, smooth)
                         : CBitmap32::CreateFromTBitmap(bitmap, transparent, smooth);
  if (!frame->IsValid()) return false;
  m_numFrames = 1;
  m_width = frame->Width();
  m_height = frame->Height();
  m_bboxMode = BBOX_AUTOMATIC;
  m_transparent = transparent, m_smooth = smooth, m_preload = preload;
  m_collisionKind = collisionKind;
  m_xorigin = xorigin, m_yorigin = yorigin;
  m_bitmaps.push_back(std::move(frame));
  CreateTextures(false, false);
  CreateTPEs();
  ComputeBoundingBox();
  BuildDefaultMasks();
  return true;
}

std::unique_ptr<TBitmap> CSprite::GetFrameBitmapCopy(int frame) const {
  if (m_type != SPRITE_BITMAP || frame < 0 || frame >= m_numFrames || size_t(frame) >= m_bitmaps.size()) return nullptr;
  const CBitmap32* b = m_bitmaps[size_t(frame)].get();
  if (!b || !b->IsValid()) return nullptr;
  return b->ToTBitmap();
}

// ---------------------------------------------------------------------------
// Frame bitmaps read back from the texture pages
// ---------------------------------------------------------------------------

std::unique_ptr<CBitmap32> GenerateBitmapDataForFrame(const CSprite* sprite, int frame) {
  if (!sprite || sprite->m_type != SPRITE_BITMAP || frame < 0 || frame >= sprite->m_numFrames) return nullptr;
  const TPE* tpe = sprite->FrameTPE(frame);
  if (!tpe) return nullptr;
  GPUTexture* t = ReadableTexture(TPE_Texture(tpe));
  if (!t) return nullptr;
  if (t->format != kFormatRGBA8) {
    Error_Raise("GenerateBitmapDataForFrame() - can't use texture with format %s, must be %s",
                GR_Surface_FormatName(t->format), GR_Surface_FormatName(kFormatRGBA8));
    return nullptr;
  }
  // A damaged entry (empty or negative sizes) gives no frame.
  const int sw = tpe->w, sh = tpe->h, tw = tpe->CropWidth, th = tpe->CropHeight;
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return nullptr;
  auto pixels = GR_D3D_GetTexturePixels(t, tpe->x, tpe->y, sw, sh);
  if (!pixels) return nullptr;
  const double sx = double(tw) / double(sw), sy = double(th) / double(sh);
  auto scaled = [](double v) {
    double r = std::trunc(v);
    return r >= -2147483648.0 && r <= 2147483647.0 ? int64_t(r) : int64_t(-2147483647 - 1);
  };
  const int64_t width = std::max<int64_t>(scaled(tpe->ow * sx), tw);
  const int64_t height = std::max<int64_t>(scaled(tpe->oh * sy), th);
  if (width > kCompressedMaxSide || height > kCompressedMaxSide) return nullptr;  // larger than any texture
  auto out = std::make_unique<CBitmap32>(int(width), int(height));
  // The stored area at its scaled target offset, kept inside the frame.
  const double offX = tpe->xoffset * sx, offY = tpe->yoffset * sy;
  const int64_t dx = std::clamp<int64_t>(scaled(offX), 0, width - tw);
  const int64_t dy = std::clamp<int64_t>(scaled(offY), 0, height - th);
  uint8_t* dst = out->Pixels();
  const uint8_t* src = pixels.get();
  if (tw == sw && th == sh) {
    for (int row = 0; row < th; row++)
      std::memcpy(dst + ((size_t(dy) + size_t(row)) * size_t(width) + size_t(dx)) * 4, src + size_t(row) * size_t(sw) * 4,
                  size_t(sw) * 4);
  } else {
    // Nearest source pixel, stepping from the fractional part of the scaled offset.
    const double stepX = 1.0 / sx, stepY = 1.0 / sy;
    double v = offY - std::trunc(offY);
    for (int row = 0; row < th; row++, v += stepY) {
      const int srcY = std::clamp(int(v), 0, sh - 1);
      double u = offX - std::trunc(offX);
      for (int col = 0; col < tw; col++, u += stepX) {
        const int srcX = std::clamp(int(u), 0, sw - 1);
        std::memcpy(dst + ((size_t(dy) + size_t(row)) * size_t(width) + size_t(dx) + size_t(col)) * 4,
                    src + (size_t(srcY) * size_t(sw) + size_t(srcX)) * 4, 4);
      }
    }
  }
  return out;
}

bool CSprite::GenerateBitmaps() {
  if (m_type != SPRITE_BITMAP) return false;
  m_bitmaps.clear();
  m_bitmaps.resize(size_t(std::max(m_numFrames, 0)));
  for (int f = 0; f < m_numFrames; f++) {
    m_bitmaps[size_t(f)] = GenerateBitmapDataForFrame(this, f);
    if (!m_bitmaps[size_t(f)]) return false;
  }
  return true;
}

void Sprite_DuplicateOwnFrames(CSprite* copy) {
  if (!copy || copy->m_type != SPRITE_BITMAP || !copy->m_bitmaps.empty() || copy->m_numFrames <= 0) return;
  if (!copy->GenerateBitmaps()) {
    // Half a set of bitmaps would disagree with the shared entries: keep those.
    copy->m_bitmaps.clear();
    return;
  }
  std::vector<TPE> saved;
  for (int f = 0; f < copy->m_numFrames; f++) {
    const TPE* t = copy->FrameTPE(f);
    saved.push_back(t ? *t : TPE{});
  }
  if (!copy->m_ownsTpes) copy->m_tpes.clear();  // the data file's array stays the data file's
  copy->CreateTextures(false, false);
  copy->CreateTPEs();
  for (size_t f = 0; f < saved.size() && f < copy->m_tpes.size(); f++) {
    TPE* t = copy->m_tpes[f];
    if (!t) continue;
    // Entries stored at a reduced size were drawn enlarged; the new full-size
    // entries keep that factor (a whole number, at least 1).
    const int kx = saved[f].w > 0 ? std::max(saved[f].CropWidth / saved[f].w, 1) : 1;
    const int ky = saved[f].h > 0 ? std::max(saved[f].CropHeight / saved[f].h, 1) : 1;
    t->CropWidth = int16_t(t->CropWidth * kx);
    t->CropHeight = int16_t(t->CropHeight * ky);
    t->ow = t->CropWidth;
    t->oh = t->CropHeight;
  }
  // The copy's frames are its own now; so are its masks.
  copy->BuildDefaultMasks();
}

// ---------------------------------------------------------------------------
// Merging
// ---------------------------------------------------------------------------

void CSprite::AddFromSprite(const CSprite& source) {
  if (m_loadedFromFile) {
    Error_Raise("sprite_merge() requires the destination sprite to have been either duplicated or loaded dynamically");
    return;
  }
  if (m_numFrames <= 0) {
    m_width = source.m_width;
    m_height = source.m_height;
  }
  // Everything is taken from the source before this sprite changes: the
  // source may be this sprite.
  const int added = std::max(source.m_numFrames, 0);
  if (!m_bitmaps.empty()) {
    std::vector<std::unique_ptr<CBitmap32>> frames;
    for (int f = 0; f < added; f++) {
      const CBitmap32* have = size_t(f) < source.m_bitmaps.size() ? source.m_bitmaps[size_t(f)].get() : nullptr;
      // Compressed frames are read back as pixels: this sprite's frames may be
      // of another compressed format, or none.
      std::unique_ptr<CBitmap32> b =
          have && have->IsValid() ? have->CreateCopy() : GenerateBitmapDataForFrame(&source, f);
      if (b && b->IsValid() && (b->Width() != m_width || b->Height() != m_height)) b->Scale(m_width, m_height);
      frames.push_back(std::move(b));
    }
    m_bitmaps.resize(size_t(std::max(m_numFrames, 0)));
    for (auto& b : frames) m_bitmaps.push_back(std::move(b));
    m_numFrames += added;
    CreateTextures(false, false);
    CreateTPEs();
    ComputeBoundingBox();
  } else {
    const float fx = source.m_width != 0 ? float(m_width) / float(source.m_width) : 1.0f;
    const float fy = source.m_height != 0 ? float(m_height) / float(source.m_height) : 1.0f;
    std::unordered_map<int, int> duplicateOf;
    std::vector<int32_t> newTextures;
    for (int32_t t : source.m_textures) {
      int copy = t >= 0 ? DuplicateTexture(t) : -1;
      newTextures.push_back(copy);
      if (t >= 0) duplicateOf.emplace(t, copy);
    }
    const bool sourceBorrows = !source.m_tpes.empty() && !source.m_ownsTpes;
    std::vector<TPE> entries;
    std::vector<int> textures;  // each entry's full texture index, set once the entries are in place
    std::vector<bool> present;
    // This sprite's present entries first (it owns them from now on), then the source's.
    for (int f = 0; f < m_numFrames; f++) {
      const TPE* t = FrameTPE(f);
      entries.push_back(t ? *t : TPE{});
      textures.push_back(t ? TPE_Texture(t) : -1);
      present.push_back(t != nullptr);
    }
    for (int f = 0; f < added; f++) {
      const TPE* t = source.FrameTPE(f);
      TPE e = t ? *t : TPE{};
      int texture = t ? TPE_Texture(t) : -1;
      if (t) {
        e.xoffset = int16_t(Sprite_TruncInt(float(e.xoffset) * fx));
        e.CropWidth = int16_t(Sprite_TruncInt(float(e.CropWidth) * fx));
        e.yoffset = int16_t(Sprite_TruncInt(float(e.yoffset) * fy));
        e.CropHeight = int16_t(Sprite_TruncInt(float(e.CropHeight) * fy));
        auto found = duplicateOf.find(texture);
        if (found != duplicateOf.end()) {
          texture = found->second;
        } else if (!sourceBorrows) {
          g_pDebugConsole->Output("CSprite::AddFromSprite() Error duplicating TPE data for sprite %d\n",
                                  source.m_index);
          texture = -1;
        }
        // A data-file entry keeps its page: pages live for the whole run.
      }
      entries.push_back(e);
      textures.push_back(texture);
      present.push_back(t != nullptr);
    }
    for (int32_t t : newTextures) m_textures.push_back(t);
    ForgetOwnedTpes();
    m_ownedTpes = std::move(entries);
    m_tpes.assign(m_ownedTpes.size(), nullptr);
    for (size_t f = 0; f < m_ownedTpes.size(); f++) {
      TPE_SetTexture(&m_ownedTpes[f], textures[f]);
      if (present[f]) m_tpes[f] = &m_ownedTpes[f];
    }
    m_ownsTpes = true;
    m_numFrames += added;
    m_bbox.left = std::min(m_bbox.left, source.m_bbox.left * fx);
    m_bbox.top = std::min(m_bbox.top, source.m_bbox.top * fy);
    m_bbox.right = std::max(m_bbox.right, source.m_bbox.right * fx);
    m_bbox.bottom = std::max(m_bbox.bottom, source.m_bbox.bottom * fy);
  }
  BuildDefaultMasks();
}

void CSprite::AddFromSurface(const TBitmap& bitmap, bool transparent, bool smooth, bool keepAlpha) {
  if (m_numFrames <= 0) {
    m_width = bitmap.width;
    m_height = bitmap.height;
  }
  auto frame = keepAlpha ? CBitmap32::CreateFromTBitmapEx(bitmap, transparent, smooth)
                         : CBitmap32::CreateFromTBitmap(bitmap, transparent, smooth);
  frame->Scale(m_width, m_height);
  m_bitmaps.resize(size_t(std::max(m_numFrames, 0)));
  m_numFrames++;
  // The entries are made anew from the bitmaps below.
  m_tpes.clear();
  m_ownedTpes.clear();
  m_ownsTpes = false;
  m_textures.resize(size_t(m_numFrames), -1);
  m_textures.back() = TextureForFrame(frame.get(), m_compressedFormat, m_preload);
  const CBitmap32* added = frame.get();
  m_bitmaps.push_back(std::move(frame));
  CreateTPEs();
  if (m_bboxMode == BBOX_AUTOMATIC) {
    int l, t, r, b;
    if (Bitmap32_FindOpaqueBounds(*added, &l, &t, &r, &b)) {
      m_bbox.left = std::min(m_bbox.left, float(l));
      m_bbox.top = std::min(m_bbox.top, float(t));
      m_bbox.right = std::max(m_bbox.right, float(r));
      m_bbox.bottom = std::max(m_bbox.bottom, float(b));
    }
  } else {
    ComputeBoundingBox();
  }
  BuildDefaultMasks();
}

void CSprite::SetAlphaFromSprite(const CSprite& source) {
  if (source.m_numFrames <= 0) return;
  if (m_bitmaps.empty()) {
    Error_Raise("sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated");
    return;
  }
  if (source.m_bitmaps.empty()) {
    Error_Raise("sprite_set_alpha_from_sprite() requires the source sprite to have been duplicated");
    return;
  }
  const size_t sourceCount = source.m_bitmaps.size();
  for (size_t i = 0; i < m_bitmaps.size(); i++) {
    CBitmap32* to = m_bitmaps[i].get();
    const CBitmap32* from = source.m_bitmaps[i % sourceCount].get();
    if (!to || !from || !to->IsValid() || !from->IsValid() || to->IsCompressed() || from->IsCompressed()) continue;
    const int w = std::min(to->Width(), from->Width()), h = std::min(to->Height(), from->Height());
    for (int y = 0; y < h; y++) {
      uint8_t* d = to->Pixels() + size_t(y) * size_t(to->Width()) * 4;
      const uint8_t* s = from->Pixels() + size_t(y) * size_t(from->Width()) * 4;
      for (int x = 0; x < w; x++, d += 4, s += 4) {
        const uint8_t brightness = uint8_t((int(s[0]) + int(s[1]) + int(s[2])) / 3);
        d[3] = std::min(d[3], brightness);
      }
    }
  }
  CreateTextures(false, false);
  CreateTPEs();
}
