// Bounding boxes and collision masks of sprites.
//
// A mask covers the bounding box only: one bit per pixel, rows padded to whole
// bytes, the most significant bit first; a set bit is solid.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/console.h"
#include "drawing/skeleton_instance.h"
#include "drawing/sprite.h"

namespace {

// Largest float: the empty-box start of the automatic box search.
constexpr float kFloatMax = 3.4028235e38f;

// Whether the legacy-collision option is on (the runner's options set it).
bool g_legacyCollision = false;

}  // namespace

// File-wide switch read by GetScaledBBox, where it takes one pixel off the right and bottom edges
// for every sprite. Boxes and masks themselves do not depend on it.
void Sprite_SetLegacyCollision(bool on) { g_legacyCollision = on; }

// Both box edges are inclusive, hence the + 1, and fractions are cut off first. A box from 3 to 12
// has 10 columns, so (10 + 7) / 8 gives 2 bytes. An inverted box gives 0. The 64-bit subtraction
// keeps far-apart edges from overflowing.
int CSprite::MaskRowBytes() const {
  int64_t cols = int64_t(Sprite_TruncInt(m_bbox.right)) - Sprite_TruncInt(m_bbox.left) + 1;
  return cols > 0 ? static_cast<int>((cols + 7) / 8) : 0;
}

// Size of one mask for the current box; the builders and the loader allocate by it. It is 0 for a
// box inverted on either axis, which the callers take as "build no mask". Masks made for an
// earlier box do not fit a changed one.
int64_t CSprite::MaskBytes() const {
  int64_t rows = int64_t(Sprite_TruncInt(m_bbox.bottom)) - Sprite_TruncInt(m_bbox.top) + 1;
  int64_t row = MaskRowBytes();
  return rows > 0 && row > 0 ? rows * row : 0;
}

// ---------------------------------------------------------------------------
// Bounding box
// ---------------------------------------------------------------------------

void CSprite::ComputeBoundingBox() {
  // Runs ahead of the early returns below, so the radius is refreshed in every box mode.
  ComputeCullRadius();
  // A manual box belongs to whoever set it and is kept as it stands.
  if (m_bboxMode == BBOX_MANUAL) return;
  if (!m_transparent || m_bboxMode == BBOX_FULL) {
    // Skeletal boxes come from the skeleton; without one the frame rectangle.
    float box[4];
    if (m_type == SPRITE_SKELETAL && Skeleton_MeasureSetupBox(m_skeletonData.get(), box)) {
      m_bbox = {box[0], box[1], box[2], box[3]};
      return;
    }
    // Edges are inclusive, so a frame 32 pixels wide ends at 31.
    m_bbox = {0.0f, 0.0f, float(m_width - 1), float(m_height - 1)};
    return;
  }
  if (m_numFrames <= 0) {
    m_bbox = {};
    return;
  }
  if (m_type == SPRITE_SWF || m_type == SPRITE_SVG) return;  // the shape reader sets it
  const bool temporary = MakeTemporaryBitmaps();
  // Without pixels there is nothing to measure, and the box keeps its previous value.
  if (m_bitmaps.empty()) return;
  // The search starts inverted so that the first opaque frame sets all four edges. If no frame has
  // an opaque pixel it stays so: a 32-pixel-wide sprite ends with left 31 and right 0, for which
  // MaskRowBytes gives 0 and no masks are built.
  int l = m_width - 1, t = m_height - 1, r = 0, b = 0;
  for (auto& bitmap : m_bitmaps) {
    int fl, ft, fr, fb;
    if (!bitmap || !Bitmap32_FindOpaqueBounds(*bitmap, &fl, &ft, &fr, &fb)) continue;
    // The box is the union over the frames, so one box serves the whole animation.
    l = std::min(l, fl), t = std::min(t, ft), r = std::max(r, fr), b = std::max(b, fb);
  }
  m_bbox = {float(l), float(t), float(r), float(b)};
  if (temporary) m_bitmaps.clear();
}

// True tells the caller that the bitmaps were made here and that it must clear m_bitmaps when
// done, even if no frame could be read. False also covers bitmaps that already existed, so the
// sprite's kept ones are not thrown away by that clear.
bool CSprite::MakeTemporaryBitmaps() {
  if (m_type != SPRITE_BITMAP || !m_bitmaps.empty()) return false;
  for (int f = 0; f < m_numFrames; f++) {
    std::unique_ptr<CBitmap32> b = GenerateBitmapDataForFrame(this, f);
    // Stopping at the first failure, instead of skipping it, keeps the index in m_bitmaps equal to
    // the frame number.
    if (!b) break;
    m_bitmaps.push_back(std::move(b));
  }
  return true;
}

// Cuts each entry down to its frame's opaque area and stores the cut-off margin as the offset, so
// the frame still lands in the same place. Opaque columns 4 to 11 give x and xoffset 4, w and
// CropWidth 8. The original size, ow and oh, is left alone.
void CSprite::TrimOwnEntries() {
  for (int f = 0; f < m_numFrames && size_t(f) < m_bitmaps.size(); f++) {
    TPE* e = FrameTPE(f);
    const CBitmap32* b = m_bitmaps[size_t(f)].get();
    if (!e || !b || !b->IsValid()) continue;
    // Each frame has its own texture with the whole frame at (0, 0), so the
    // entry is cut from the bitmap itself: running twice cuts the same area.
    int l, t, r, bottom;
    if (Bitmap32_FindOpaqueBounds(*b, &l, &t, &r, &bottom)) {
      e->x = e->xoffset = int16_t(l);
      e->y = e->yoffset = int16_t(t);
      e->w = e->CropWidth = int16_t(r - l + 1);
      e->h = e->CropHeight = int16_t(bottom - t + 1);
    } else {
      // A fully transparent frame keeps a 1 by 1 entry, so its size does not become zero.
      e->x = e->y = e->xoffset = e->yoffset = 0;
      e->w = e->h = e->CropWidth = e->CropHeight = 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Mask building
// ---------------------------------------------------------------------------

void CSprite::BuildMask(std::vector<uint8_t>* accumulator, std::vector<uint8_t>& mask, const CBitmap32* bitmap,
                        int shape, int tolerance) const {
  // The caller sizes the mask with MaskBytes() for the current box; writes past its end are
  // skipped. The result overwrites the mask and is then merged into the accumulator, if one is
  // given.
  const int64_t left = Sprite_TruncInt(m_bbox.left), top = Sprite_TruncInt(m_bbox.top);
  const int64_t right = Sprite_TruncInt(m_bbox.right), bottom = Sprite_TruncInt(m_bbox.bottom);
  const int64_t rows = bottom - top + 1, rowBytes = MaskRowBytes();
  // Clearing first lets BuildShapeMasks reuse one scratch buffer for frame after frame, and leaves
  // the mask empty when the bitmap is missing or the shape is none of those below.
  std::fill(mask.begin(), mask.end(), 0);
  if (rows <= 0 || rowBytes <= 0) return;
  if (shape == MASK_PRECISE) {
    if (bitmap && bitmap->IsValid()) {
      const int64_t w = bitmap->Width(), total = w * bitmap->Height();
      for (int64_t r = 0; r < rows; r++)
        for (int64_t byte = 0; byte < rowBytes; byte++) {
          uint8_t bits = 0;
          for (int k = 0; k < 8; k++) {
            // Pixels are read along the bitmap's memory as the box lays them out.
            int64_t index = left + (r + top) * w + 8 * byte + k;
            // With a bitmap 16 wide, left 3, bitmap row 2, byte 1 and k 2, the index is 3 + 32 + 8
            // + 2 = 45, which is pixel (13, 2). Positions outside the bitmap's memory stay clear.
            // Padding bits to the right of the box may be set from neighbouring pixels;
            // PointInMask tests the box before it looks at a bit.
            if (index < 0 || index >= total) continue;
            // Pixels take four bytes with alpha last. The comparison is strict: tolerance 0 makes
            // any visible pixel solid, while 255 makes none solid.
            if (bitmap->Pixels()[index * 4 + 3] > tolerance) bits |= uint8_t(0x80 >> k);
          }
          size_t at = size_t(r) * size_t(rowBytes) + size_t(byte);
          if (at < mask.size()) mask[at] = bits;
        }
    }
  } else if (shape == MASK_ELLIPSE || shape == MASK_DIAMOND) {
    // The extra half pixel takes the radius out to the pixels' outer edge. For an 8 by 8 box from
    // 0 to 7 the centre is 3.5 and the radius 4. Pixel (0, 3) then has u = -0.875 and v = -0.125:
    // the ellipse sum is about 0.78, inside, but the diamond sum is exactly 1, outside.
    const float cx = float(left + right) / 2.0f, rx = cx - float(left) + 0.5f;
    const float cy = float(top + bottom) / 2.0f, ry = cy - float(top) + 0.5f;
    if (rx > 0.0f && ry > 0.0f) {
      for (int64_t y = top; y <= bottom; y++)
        for (int64_t x = left; x <= right; x++) {
          float u = (float(x) - cx) / rx, v = (float(y) - cy) / ry;
          bool in = shape == MASK_ELLIPSE ? u * u + v * v < 1.0f : std::fabs(u) + std::fabs(v) < 1.0f;
          if (!in) continue;
          size_t at = size_t(y - top) * size_t(rowBytes) + size_t((x - left) / 8);
          if (at < mask.size()) mask[at] |= uint8_t(0x80 >> ((x - left) % 8));
        }
    }
  }
  // ORing makes a pixel solid in the shared mask if it is solid in any frame merged so far.
  if (accumulator)
    for (size_t i = 0; i < accumulator->size() && i < mask.size(); i++) (*accumulator)[i] |= mask[i];
}

void CSprite::GenerateMasks(bool perFrame, uint32_t mode, float left, float top, float right, float bottom,
                            int shape, int tolerance) {
  // Rebuilds box and masks from script settings. The order matters: old masks go first, then the
  // box is set, and the new masks are laid out from that box.
  if (m_type != SPRITE_BITMAP) return;
  m_masksOwned = true;  // so FreeRunTimeMasks drops whatever list exists
  FreeRunTimeMasks();
  if (!m_tpes.empty() && !m_ownsTpes) return;  // data-file frames keep the file's box and masks
  // Frames that live only in textures are read back for the moment.
  const bool temporary = (shape != MASK_RECTANGLE || mode == BBOX_AUTOMATIC) && MakeTemporaryBitmaps();
  m_bboxMode = mode;
  if (mode == BBOX_FULL) {
    m_bbox = {0.0f, 0.0f, float(m_width - 1), float(m_height - 1)};
  } else if (mode == BBOX_MANUAL) {
    // A script's box is kept inside the frame whatever the shape: the masks
    // are allocated from it, so an unchecked box would size them.
    auto clampTo = [](float v, int hi) { return v > 0.0f ? std::min(v, float(std::max(hi, 0))) : 0.0f; };
    // For a sprite 32 pixels wide a right edge of 40 becomes 31. Negative values and NaN fail the
    // v > 0 test and become 0.
    m_bbox = {clampTo(left, m_width - 1), clampTo(top, m_height - 1), clampTo(right, m_width - 1),
              clampTo(bottom, m_height - 1)};
  } else {
    // Here the tolerance decides which pixels count, unlike in ComputeBoundingBox. The inverted
    // start doubles as the "nothing found" mark: if no pixel passes, r stays below l and a default
    // box is stored.
    float l = kFloatMax, t = kFloatMax, r = -kFloatMax, b = -kFloatMax;
    for (auto& bitmap : m_bitmaps) {
      if (!bitmap || !bitmap->IsValid()) continue;
      for (int y = 0; y < bitmap->Height(); y++)
        for (int x = 0; x < bitmap->Width(); x++)
          if (bitmap->Alpha(x, y) > tolerance) {
            l = std::min(l, float(x)), r = std::max(r, float(x));
            t = std::min(t, float(y)), b = std::max(b, float(y));
          }
    }
    m_bbox = r < l ? SpriteBBox{} : SpriteBBox{l, t, r, b};
    // Entries are trimmed only from bitmaps the sprite keeps, not from pixels read back for this
    // call.
    if (m_ownsTpes && !temporary) TrimOwnEntries();
  }
  // Must follow the box, which sets the mask size, and come before the clear, because the precise
  // shape reads the bitmaps.
  BuildShapeMasks(perFrame, shape, tolerance);
  if (temporary) m_bitmaps.clear();
}

void CSprite::BuildShapeMasks(bool perFrame, int shape, int tolerance) {
  // A rectangle needs no bits: PointInMask takes a null mask as solid.
  if (shape == MASK_RECTANGLE) return;
  const int64_t bytes = MaskBytes();
  if (bytes <= 0) return;
  // There is one slot per frame even when a single shared mask is asked for, and at least one slot
  // in any case.
  m_masks.assign(size_t(std::max(m_numFrames, 1)), std::vector<uint8_t>(size_t(bytes), 0));
  std::vector<uint8_t> scratch(size_t(bytes), 0);
  for (int f = 0; f < m_numFrames; f++) {
    const CBitmap32* bitmap = size_t(f) < m_bitmaps.size() ? m_bitmaps[size_t(f)].get() : nullptr;
    // Frame 0 is always built straight into its own slot. With a shared mask, later frames go
    // through scratch and are ORed into slot 0: pixel 2 solid in frame 0 (0x20) and pixel 5 in
    // frame 1 (0x04) give 0x24.
    if (perFrame || f == 0)
      BuildMask(nullptr, m_masks[size_t(f)], bitmap, shape, tolerance);
    else
      BuildMask(&m_masks[0], scratch, bitmap, shape, tolerance);
  }
  m_masksOwned = true;
}

// Builds one precise mask per frame with tolerance 0, without the script options of GenerateMasks.
// The old masks are freed ahead of the tests because they were laid out for the box as it was
// before.
void CSprite::BuildDefaultMasks() {
  FreeRunTimeMasks();
  // Pixels must already be in memory, since no temporary bitmaps are made here. Frames with
  // data-file entries are left out, as in GenerateMasks.
  if (m_collisionKind != COLLISION_PRECISE || !m_transparent || m_type != SPRITE_BITMAP || m_numFrames <= 0 ||
      m_bitmaps.empty() || (!m_tpes.empty() && !m_ownsTpes))
    return;
  const int64_t bytes = MaskBytes();
  if (bytes <= 0) return;
  m_masks.assign(size_t(m_numFrames), std::vector<uint8_t>(size_t(bytes), 0));
  for (int f = 0; f < m_numFrames; f++) {
    const CBitmap32* bitmap = size_t(f) < m_bitmaps.size() ? m_bitmaps[size_t(f)].get() : nullptr;
    BuildMask(nullptr, m_masks[size_t(f)], bitmap, MASK_PRECISE, 0);
  }
  m_masksOwned = true;
}

// Unpacks run-length masks. In each run byte the top bit is the pixel value and the low seven bits
// are the length minus one: 0x83 is four solid pixels and 0x04 five empty ones, so the pair
// unpacks to 0xF0 followed by a clear bit. The box must be set beforehand, as it gives the
// unpacked size.
void CSprite::LoadRleMasks(const uint8_t* const* masks, const int32_t* sizes, int count) {
  if (!masks || !sizes) return;
  m_masksOwned = true;
  FreeRunTimeMasks();
  if (m_collisionKind != COLLISION_PRECISE || count <= 0) return;
  const int64_t bytes = MaskBytes();
  if (bytes <= 0) return;
  // A run byte covers at most 128 bits: a mask its runs cannot cover is
  // damaged, and sizing by it would let a few bytes ask for gigabytes.
  for (int m = 0; m < count; m++) {
    // 128 bits are 16 bytes, and 16 more are allowed as slack: 3 run bytes pass for a mask of up
    // to 64 bytes. Every mask is checked before anything is allocated, so one bad mask leaves the
    // sprite with none.
    if (sizes[m] < 0 || bytes > int64_t(sizes[m]) * 16 + 16) {
      g_pDebugConsole->Output("Sprite %s: a collision mask is damaged, the sprite has none\n", m_name ? m_name : "");
      return;
    }
  }
  m_masks.assign(size_t(count), std::vector<uint8_t>(size_t(bytes), 0));
  for (int m = 0; m < count; m++) {
    std::vector<uint8_t>& out = m_masks[size_t(m)];
    const int64_t totalBits = bytes * 8;
    int64_t bit = 0;
    // Runs beyond the mask's end are ignored, and bits that the runs do not reach stay clear.
    for (int32_t i = 0; i < sizes[m] && bit < totalBits; i++) {
      uint8_t run = masks[m][i];
      int n = (run & 0x7F) + 1;
      bool set = (run & 0x80) != 0;
      for (int k = 0; k < n && bit < totalBits; k++, bit++)
        if (set) out[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
    }
  }
  m_masksOwned = true;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

const uint8_t* CSprite::GetCollisionMask(int frame) const {
  // Run-time masks take precedence over those of the data file. The pointer leads into m_masks, so
  // it must not be kept across a rebuild.
  if (m_masksOwned && !m_masks.empty()) {
    size_t at = m_masksPerFrame ? size_t(WrapFrame(frame, int(m_masks.size()))) : 0;
    return m_masks[at].data();
  }
  // Null means "no mask", which PointInMask answers with solid.
  if (!m_fileMasks || m_fileMaskCount <= 0) return nullptr;
  if (!m_masksPerFrame) return m_fileMasks;
  // The size comes from the current box; a box that grew since loading must
  // not lead the read past the stored block.
  const uint64_t bytes = uint64_t(MaskBytes());
  // The file's masks lie back to back. With 3 masks of 20 bytes, frame 2 starts at 40 and needs
  // the block to hold at least 60.
  const uint64_t at = uint64_t(WrapFrame(frame, m_fileMaskCount)) * bytes;
  if (bytes == 0 || at + bytes > m_fileMaskBlockBytes) return nullptr;
  return m_fileMasks + at;
}

namespace {

// Maps one source coordinate of a placed nine-slice sprite back to the pixel
// of the unscaled frame it shows. `mode` is the tile mode of the slice the
// point lies in (it steers only the middle band). False for a blank tile.
bool MapNineSliceAxis(float* v, float scale, float size, float nearBorder, float farBorder, int mode) {
  // Borders keep their pixel size on screen, so in the unscaled coordinates of *v they shrink by
  // the scale. With size 100, borders 10 and scale 2 they are 5 wide: 3 maps to 6, 97 to 94, and
  // 50 in a stretched middle to 10 + 45 / 90 * 80 = 50.
  const float s = std::fabs(scale);
  const float nearSrc = nearBorder / s, farSrc = farBorder / s;
  // Negative when the scaled sprite is too small for both borders. With size 100, borders 30 and
  // scale 0.5 it is -20; the near border then wins up to 60, and the far formula moves on by the
  // overlap, so 60 maps to 70, the far border's first pixel.
  const float centre = size - farSrc - nearSrc;
  const float inner = size - farBorder - nearBorder;
  if (*v < nearSrc) {
    *v = *v * s;
  } else if (*v >= size - farSrc) {
    *v = centre < 0.0f ? size - (size - *v - centre) * s : size - (size - *v) * s;
  } else if (mode == NINESLICE_STRETCH) {
    *v = centre > 0.0f ? nearBorder + ((*v - nearSrc) / centre) * inner : 0.0f;
  } else {
    // Distance into the middle band in source pixels. With size 100, borders 10 and scale 2, the
    // point 50 gives d = 90, one whole tile of 80 and a rest of 10. Repeat then shows pixel 20,
    // mirror pixel 80, and blank has nothing there.
    float d = (*v - nearSrc) * s;
    if (s > 1.0f && inner > 0.0f) {
      int n = Sprite_TruncInt(d / inner);
      if (n > 0) {
        if (mode == NINESLICE_BLANK) return false;
        float rest = d - float(n) * inner;
        if (mode == NINESLICE_REPEAT) d = rest;
        else if (mode == NINESLICE_MIRROR) d = (n & 1) ? inner - rest : rest;
      }
    }
    *v = nearBorder + d;
  }
  return true;
}

}  // namespace

// The point is in unscaled frame coordinates, and the mask must have been laid out for the current
// box. A null mask is solid everywhere, without a box test, so callers have to check the box
// themselves.
bool CSprite::PointInMask(float x, float y, const uint8_t* mask, float xscale, float yscale, bool floorFirst) const {
  if (!mask) return true;
  if (Sprite_NineSliceOn(this)) {
    const CNineSliceData& n = *m_nineSlice;
    const float s = std::fabs(xscale), t = std::fabs(yscale);
    // Column and row: 0 near border, 1 middle, 2 far border.
    const int col = x < float(n.left) / s ? 0 : (x >= float(m_width) - float(n.right) / s ? 2 : 1);
    const int row = y < float(n.top) / t ? 0 : (y >= float(m_height) - float(n.bottom) / t ? 2 : 1);
    // The slice's mode: the edges and the centre have one, corners none.
    int mode = NINESLICE_STRETCH;
    if (col == 1 && row == 1) mode = n.tileMode[NINESLICE_CENTRE];
    else if (col == 1) mode = n.tileMode[row == 0 ? NINESLICE_TOP : NINESLICE_BOTTOM];
    else if (row == 1) mode = n.tileMode[col == 0 ? NINESLICE_LEFT : NINESLICE_RIGHT];
    // A hidden slice is not drawn and therefore not solid.
    if (mode == NINESLICE_HIDE) return false;
    if (!MapNineSliceAxis(&x, xscale, float(m_width), float(n.left), float(n.right), mode)) return false;
    if (!MapNineSliceAxis(&y, yscale, float(m_height), float(n.top), float(n.bottom), mode)) return false;
  }
  // Matters just below zero: -0.5 floors to -1 and misses a box starting at 0, whereas truncation
  // alone would make it 0 and hit. It has to follow the nine-slice mapping, which yields
  // fractions.
  if (floorFirst) x = std::floor(x), y = std::floor(y);
  const int64_t X = Sprite_TruncInt(x), Y = Sprite_TruncInt(y);
  const int64_t left = Sprite_TruncInt(m_bbox.left), top = Sprite_TruncInt(m_bbox.top);
  // Must come before the lookup, which has no bounds check of its own; it also keeps the row
  // padding bits out.
  if (X < left || X > Sprite_TruncInt(m_bbox.right) || Y < top || Y > Sprite_TruncInt(m_bbox.bottom)) return false;
  // For a box with left 3, right 12 and top 2, rows take 2 bytes. Point (12, 4) is column 9 of row
  // 2: byte 1 + 2 * 2 = 5, bit 0x40.
  const int64_t at = (X - left) / 8 + (Y - top) * MaskRowBytes();
  return (mask[at] & (0x80 >> ((X - left) % 8))) != 0;
}

// Gives left, top, right, bottom relative to the origin after scaling. The inclusive right and
// bottom edges get + 1 before scaling so that the last pixel's full width counts.
void CSprite::GetScaledBBox(float out[4], float xscale, float yscale) const {
  const float e = g_legacyCollision ? 1.0f : 0.0f;
  const float sx = std::fabs(xscale), sy = std::fabs(yscale);
  float l, t, r, b;
  if (Sprite_NineSliceOn(this)) {
    const CNineSliceData& n = *m_nineSlice;
    // Goes the opposite way to MapNineSliceAxis, from frame to scaled size. E is the scaled size,
    // F the near border and G the middle band. With size 100, borders 10 and scale 2 they are 200,
    // 10 and 180, so 50 maps to 40 / 80 * 180 + 10 = 100 and 95 to 195.
    auto mapAxis = [](float m, float size, float scale, float nearB, float farB) {
      const float E = size * scale;
      float F, G;
      // When even the near border does not fit, it takes the whole scaled size and the middle
      // vanishes; the final min keeps the result within E.
      if (nearB > E) {
        F = E, G = 0.0f;
      } else {
        F = nearB;
        G = E < nearB + farB ? 0.0f : E - (nearB + farB);
      }
      float out;
      if (m <= nearB)
        out = m;
      else if (m >= size - farB)
        out = m - (size - farB) + (G + F);
      else
        out = (m - nearB) / (size - farB - nearB) * G + F;
      return std::min(out, E);
    };
    l = mapAxis(m_bbox.left, float(m_width), sx, float(n.left), float(n.right)) - float(m_xorigin) * sx;
    r = mapAxis(m_bbox.right + 1.0f, float(m_width), sx, float(n.left), float(n.right)) - float(m_xorigin) * sx;
    t = mapAxis(m_bbox.top, float(m_height), sy, float(n.top), float(n.bottom)) - float(m_yorigin) * sy;
    b = mapAxis(m_bbox.bottom + 1.0f, float(m_height), sy, float(n.top), float(n.bottom)) - float(m_yorigin) * sy;
  } else {
    l = (m_bbox.left - float(m_xorigin)) * sx;
    r = (m_bbox.right + 1.0f - float(m_xorigin)) * sx;
    t = (m_bbox.top - float(m_yorigin)) * sy;
    b = (m_bbox.bottom + 1.0f - float(m_yorigin)) * sy;
  }
  // The sign is applied after scaling by the absolute value, and the edges are then put back in
  // order. Left 0, right 7, origin 2 and xscale -2 give -4 and 12, negated to 4 and -12, swapped
  // to -12 and 4.
  if (xscale < 0.0f) l = -l, r = -r;
  if (yscale < 0.0f) t = -t, b = -b;
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  // The legacy pixel is taken off after the swaps, so it comes from the larger edge whatever the
  // flip.
  out[0] = l, out[1] = t, out[2] = r - e, out[3] = b - e;
}

// ---------------------------------------------------------------------------
// Shapes against one tile (tilemap collisions)
// ---------------------------------------------------------------------------

namespace {

// A float as a whole number for the tile walks; NaN and far values clamp so
// the walks stay bounded by the tile.
int64_t WholeNumber(float v) {
  // NaN is the one value unequal to itself. It is sorted out here because converting NaN or an
  // out-of-range float to an integer is undefined.
  if (!(v == v)) return 0;
  return int64_t(std::clamp(double(v), -9.0e15, 9.0e15));
}

}  // namespace

// Tests whole-number points in the overlap of the ellipse's box and the tile, and stops at the
// first one inside. Of the quad only corner 0 (left, top) and corner 2 (right, bottom) are read,
// so the tile is taken as an upright rectangle.
bool CSprite::EllipseOverlapsTile(const float quad[8], float x1, float y1, float x2, float y2) {
  const float tileLeft = quad[0], tileTop = quad[1], tileRight = quad[4], tileBottom = quad[5];
  const float cx = (x1 + x2) / 2.0f, rx = (x2 - x1) / 2.0f;
  const float cy = (y1 + y2) / 2.0f, ry = (y2 - y1) / 2.0f;
  // An ellipse starting at 20 against a tile ending at 16 gives a range from 20 to 16, so the loop
  // does not run and the answer is false.
  const int64_t xFrom = WholeNumber(std::floor(std::max(x1, tileLeft)) + 0.5f);
  const int64_t xTo = WholeNumber(std::ceil(std::min(x2, tileRight)));
  const int64_t yFrom = WholeNumber(std::floor(std::max(y1, tileTop)) + 0.5f);
  const int64_t yTo = WholeNumber(std::ceil(std::min(y2, tileBottom)));
  for (int64_t x = xFrom; x <= xTo; x++)
    for (int64_t y = yFrom; y <= yTo; y++) {
      const float u = (float(x) - cx) / rx, v = (float(y) - cy) / ry;
      if (u * u + v * v <= 1.0f) return true;
    }
  return false;
}

// Steps along the line's longer axis one unit at a time, so the other coordinate changes by at
// most one per step and the line is not stepped over.
bool CSprite::LineOverlapsTile(const float quad[8], float x1, float y1, float x2, float y2) {
  const float tileLeft = quad[0], tileTop = quad[1], tileRight = quad[4], tileBottom = quad[5];
  const float dx = x2 - x1, dy = y2 - y1;
  // A line of zero length is a point. The far edges are excluded here, so a point on the border of
  // two adjoining tiles belongs to just one.
  if (dx == 0.0f && dy == 0.0f)
    return tileLeft <= x1 && x1 < tileRight && tileTop <= y1 && y1 < tileBottom;
  if (std::fabs(dx) >= std::fabs(dy)) {
    const float slope = dy / dx;
    // The walk goes upward in x and, unlike the steep branch, does not swap the ends, so it relies
    // on x1 <= x2. For a line from (0, 0) to (10, 5) and a tile with x 4 to 8 and y 3 to 5, y runs
    // 2, 2.5, 3 and hits at column 6.
    const int64_t from = WholeNumber(std::max(tileLeft, x1)), to = WholeNumber(std::min(tileRight, x2));
    if (!(float(from) >= tileLeft && float(from) <= tileRight)) return false;
    float y = y1 + (float(from) - x1) * slope;
    for (int64_t c = from; c <= to; c++, y += slope)
      if (y >= tileTop && y <= tileBottom) return true;
    return false;
  }
  // Ordering the ends lets the walk go upward in y. The division below cannot be by zero, since dy
  // is larger in size than dx here.
  if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
  const float step = (x2 - x1) / (y2 - y1);
  const int64_t from = WholeNumber(std::max(tileTop, y1)), to = WholeNumber(std::min(tileBottom, y2));
  if (!(float(from) >= tileTop && float(from) <= tileBottom)) return false;
  float x = x1 + (float(from) - y1) * step;
  for (int64_t r = from; r <= to; r++, x += step)
    if (x >= tileLeft && x <= tileRight) return true;
  return false;
}

// Takes effect in manual mode only. An unchanged box returns early and saves a mask rebuild; a
// changed one must rebuild, because mask size and bit positions follow from the box. The values
// are stored without clamping to the frame.
void CSprite::SetBBox(float left, float top, float right, float bottom) {
  if (m_bboxMode != BBOX_MANUAL) return;
  if (m_bbox.left == left && m_bbox.top == top && m_bbox.right == right && m_bbox.bottom == bottom) return;
  m_bbox = SpriteBBox{left, top, right, bottom};
  BuildDefaultMasks();
}

// Unknown modes and the current mode are ignored. Switching to manual keeps the box as it is,
// since ComputeBoundingBox leaves manual boxes alone; SetBBox can then change it.
void CSprite::SetBBoxMode(int32_t mode) {
  if (mode < int32_t(BBOX_AUTOMATIC) || mode > int32_t(BBOX_MANUAL) || uint32_t(mode) == m_bboxMode) return;
  m_bboxMode = uint32_t(mode);
  ComputeBoundingBox();
}
