// Collision masks of a defined sprite.
#include "drawing/defined_masks.h"

#include <algorithm>
#include <cmath>

#include "base/console.h"
#include "core/array.h"
#include "core/value_convert.h"
#include "drawing/sprite.h"

namespace {

// Fills a sprite's one-bit-per-pixel masks from number arrays or from a shape drawn over its box.
// Sprite_SetDefinedMasks sizes and clears the masks from the box and frame count, so both must be
// set first, then copies the arrays or calls DrawShape; rectangle and skeletal kinds keep the
// cleared mask. Mismatches pass through Report, where a later text replaces an earlier one in
// lastError, and work continues. Only the size limit gives up after reporting, before the sprite's
// masks are touched.
void Report(const std::string& text, std::string* lastError) {
  if (g_pDebugConsole != nullptr) g_pDebugConsole->Output("%s\n", text.c_str());
  if (lastError != nullptr) *lastError = text;
}

std::string Quoted(const char* name) { return std::string("\"") + (name != nullptr ? name : "") + "\""; }

// A definition (outside input) may name a box of any size and any number of
// frames: past this many mask bytes, far beyond any sprite's, none is made
// rather than the memory taken.
constexpr int64_t kDefinedMaskBytesLimit = int64_t{1} << 27;

// Sets the pixels of a shape drawn over the box into mask 0.
template <typename Inside>
void DrawShape(CSprite* s, int64_t rowBytes, int64_t size, Inside inside) {
  const SpriteBBox& b = s->m_bbox;
  // Radii run from the centre to the outer edge of the border pixels, hence the added half. For
  // columns 0 to 3, cx is 1.5 and rx is 2, so the scaled x goes from -0.75 to 0.75.
  const double cx = (double(b.left) + b.right) / 2.0, cy = (double(b.top) + b.bottom) / 2.0;
  const double rx = cx - b.left + 0.5, ry = cy - b.top + 0.5;
  if (!(rx > 0 && ry > 0)) return;
  std::vector<uint8_t>& mask = s->m_masks[0];
  for (int64_t y = int64_t(b.top); y <= int64_t(b.bottom); y++) {
    for (int64_t x = int64_t(b.left); x <= int64_t(b.right); x++) {
      if (!inside((double(x) - cx) / rx, (double(y) - cy) / ry)) continue;
      const int64_t col = x - int64_t(b.left), row = y - int64_t(b.top);
      const int64_t at = rowBytes * row + (col >> 3);
      if (at < 0 || at >= size) continue;
      // Column 10 lands in byte 1 of its row, as bit 0x20.
      mask[size_t(at)] |= uint8_t(0x80 >> (col & 7));
    }
  }
}

}  // namespace

void Sprite_SetDefinedMasks(CSprite* s, const char* name, const std::vector<RefCountedArray*>& masks, int32_t kind,
                            std::string* lastError) {
  // With neither kind nor arrays, the sprite's present masks and ownership flag stay as they are.
  if (kind == kDefinedMaskNone && masks.empty()) return;
  const SpriteBBox& b = s->m_bbox;
  // In 64 bits: a box from a definition may be any size; an empty or inverted
  // one makes no mask.
  const int64_t width = int64_t(b.right) - int64_t(b.left) + 1, height = int64_t(b.bottom) - int64_t(b.top) + 1;
  if (width <= 0 || height <= 0) return;
  // Each row starts on a new byte: a width of 9 takes 2 bytes.
  const int64_t rowBytes = (width + 7) / 8;
  const int64_t size = rowBytes * height;
  const bool fromArrays = kind == kDefinedMaskNone || kind == kDefinedMaskPrecise;
  // Two or more arrays mean a mask per frame; a single array, or a shape, gives one mask for all
  // frames.
  const int64_t count = fromArrays && masks.size() >= 2 ? std::max<int64_t>(s->m_numFrames, 1) : 1;
  // Dividing the limit avoids the product size x count, which could overflow.
  if (size > kDefinedMaskBytesLimit / count) {
    Report("error masks too large for sprite " + Quoted(name) + ": " + std::to_string(count) + " of " +
               std::to_string(size) + " bytes",
           lastError);
    return;
  }
  s->m_masksPerFrame = count > 1;
  s->m_masks.assign(size_t(count), std::vector<uint8_t>(size_t(size), 0));
  if (fromArrays) {
    const int64_t n = int64_t(masks.size());
    // With 3 frames, 2 arrays fill the first two masks and leave the third clear; 1 array is no
    // mismatch, as count is then 1.
    if (n != count) {
      Report("error unexpected number of masks for sprite " + Quoted(name) + " expected " + std::to_string(count) +
                 " got " + std::to_string(n),
             lastError);
    }
    for (int64_t i = 0; i < std::min(count, n); i++) {
      RefCountedArray* a = masks[size_t(i)];
      // A null array counts as empty. A short one leaves its remaining bytes clear without a
      // report; only a long one is logged.
      const int64_t elements = a != nullptr ? Array_GetLength(a) : 0;
      const int64_t len = std::min(size, elements);
      if (elements > size) {
        Report("error unexpected size of mask " + std::to_string(i) + " for sprite " + Quoted(name) + " expected " +
                   std::to_string(len) + " got " + std::to_string(elements),
               lastError);
      }
      for (int64_t k = 0; k < len; k++) {
        // Keeps the low 8 bits: 257 is stored as 1.
        s->m_masks[size_t(i)][size_t(k)] = uint8_t(RValue_ToInt32(Array_GetItem(a, int32_t(k))));
      }
    }
  } else if (kind == kDefinedMaskEllipse) {
    DrawShape(s, rowBytes, size, [](double u, double v) { return u * u + v * v < 1.0; });
  } else if (kind == kDefinedMaskDiamond) {
    // In a 4 x 4 box, pixel (1, 0) scales to (-0.25, -0.75): the sum is exactly 1, so the diamond
    // leaves it out, while the ellipse's 0.625 takes it in.
    DrawShape(s, rowBytes, size, [](double u, double v) { return std::fabs(u) + std::fabs(v) < 1.0; });
  } else if (kind == kDefinedMaskSkeletal) {
    Report("error unable to set a skeletal collision for sprite " + Quoted(name), lastError);
  }
  s->m_masksOwned = true;
}
