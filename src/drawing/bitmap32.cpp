// CBitmap32: in-memory RGBA frames.
#include "drawing/bitmap32.h"

#include <algorithm>
#include <cstring>

// Makes, copies, resizes and keys RGBA frames kept as one packed byte vector, four bytes a pixel.
// The factories hand the caller a new bitmap and answer unusable input with an invalid one, not
// null, so callers test IsValid rather than the pointer. m_valid is the promise that the vector
// holds width x height pixels; compressed frames have a size but not that promise. Plain images
// take one shared path: copy, optional full alpha, optional background removal.
CBitmap32::CBitmap32(int width, int height)
    : m_width(width > 0 ? width : 0), m_height(height > 0 ? height : 0), m_valid(width > 0 && height > 0) {
  // Sized from the clamped members, so a negative argument gives zero bytes instead of wrapping to
  // a huge size_t.
  m_pixels.assign(size_t(m_width) * size_t(m_height) * 4, 0);
}

std::unique_ptr<CBitmap32> CBitmap32::CreateFromRegion(const CBitmap32& source, int x, int y, int w, int h) {
  // The limits are subtracted from the source size because x + w could overflow. In a source 10
  // wide, w = 4 fits at x = 6 and fails at x = 7.
  if (!source.m_valid || x < 0 || y < 0 || w <= 0 || h <= 0 || x > source.m_width - w || y > source.m_height - h)
    return std::make_unique<CBitmap32>();
  auto out = std::make_unique<CBitmap32>(w, h);
  // Row by row, since the source steps by its own width and the copy by w.
  for (int row = 0; row < h; row++)
    std::memcpy(out->Pixels() + size_t(row) * size_t(w) * 4,
                source.Pixels() + ((size_t(y) + size_t(row)) * size_t(source.m_width) + size_t(x)) * 4,
                size_t(w) * 4);
  return out;
}

std::unique_ptr<CBitmap32> CBitmap32::CreateFromPixels(const uint8_t* rgba, int width, int height) {
  auto out = std::make_unique<CBitmap32>(width, height);
  // Reads width x height x 4 bytes from rgba, so the caller must supply that many; null leaves the
  // frame transparent black.
  if (rgba && out->m_valid) std::memcpy(out->Pixels(), rgba, out->m_pixels.size());
  return out;
}

std::unique_ptr<CBitmap32> CBitmap32::CreateCopy() const {
  auto out = std::make_unique<CBitmap32>();
  *out = *this;
  return out;
}

namespace {

std::unique_ptr<CBitmap32> FromImage(const TBitmap& image, bool keepAlpha, bool removeBackground, bool smooth) {
  const size_t need = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0)) * 4;
  // Surplus bytes are tolerated and ignored; too few would make the copy read past the vector.
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() < need) return std::make_unique<CBitmap32>();
  auto out = CBitmap32::CreateFromPixels(image.pixels.data(), image.width, image.height);
  // Must come before the removal, whose zero alphas it would otherwise set back to 255.
  if (!keepAlpha) out->MakeOpaque();
  if (removeBackground) out->RemoveBackground(smooth);
  return out;
}

}  // namespace

std::unique_ptr<CBitmap32> CBitmap32::CreateFromTBitmap(const TBitmap& image, bool removeBackground, bool smooth) {
  return FromImage(image, false, removeBackground, smooth);
}

std::unique_ptr<CBitmap32> CBitmap32::CreateFromTBitmapEx(const TBitmap& image, bool removeBackground, bool smooth) {
  return FromImage(image, true, removeBackground, smooth);
}

std::unique_ptr<CBitmap32> CBitmap32::CreateCompressed(int width, int height, const uint8_t* data, size_t size) {
  auto out = std::make_unique<CBitmap32>();
  // The size is recorded but m_valid stays false, which keeps Scale, RemoveBackground and the
  // bounds search off the absent pixels.
  out->m_width = std::max(width, 0);
  out->m_height = std::max(height, 0);
  if (data && size > 0) out->m_compressed.assign(data, data + size);
  return out;
}

std::unique_ptr<TBitmap> CBitmap32::ToTBitmap() const {
  auto out = std::make_unique<TBitmap>();
  if (!m_valid) return out;
  out->width = m_width;
  out->height = m_height;
  out->pixels = m_pixels;
  return out;
}

void CBitmap32::Scale(int w, int h) {
  if (!m_valid || w < 1 || h < 1 || (w == m_width && h == m_height)) return;
  std::vector<uint8_t> scaled(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; y++) {
    // Integer steps: the source pixel whose span holds the target pixel's start.
    const size_t sy = size_t(int64_t(y) * m_height / h);
    for (int x = 0; x < w; x++) {
      // Going from 4 columns to 2 picks columns 0 and 2; from 2 to 4 picks 0, 0, 1, 1. As x stays
      // below w, the result stays below m_width.
      const size_t sx = size_t(int64_t(x) * m_width / w);
      std::memcpy(&scaled[(size_t(y) * size_t(w) + size_t(x)) * 4], &m_pixels[(sy * size_t(m_width) + sx) * 4], 4);
    }
  }
  // Swapped only after the loop, which still reads the old pixels with the old width.
  m_pixels.swap(scaled);
  m_width = w;
  m_height = h;
}

bool Bitmap32_FindOpaqueBounds(const CBitmap32& bitmap, int* left, int* top, int* right, int* bottom) {
  if (!bitmap.IsValid()) return false;  // compressed frames and failed regions hold no pixels
  // Starts inside out, so the first visible pixel sets all four edges, and r still at -1 means
  // none was found.
  int l = bitmap.Width(), t = bitmap.Height(), r = -1, b = -1;
  for (int y = 0; y < bitmap.Height(); y++)
    for (int x = 0; x < bitmap.Width(); x++) {
      if (bitmap.Alpha(x, y) == 0) continue;
      if (x < l) l = x;
      if (x > r) r = x;
      if (y < t) t = y;
      if (y > b) b = y;
    }
  if (r < 0) return false;
  *left = l, *top = t, *right = r, *bottom = b;
  return true;
}

void CBitmap32::MakeOpaque() {
  for (size_t i = 3; i < m_pixels.size(); i += 4) m_pixels[i] = 255;
}

void CBitmap32::RemoveBackground(bool smooth) {
  if (!m_valid) return;
  const int w = m_width, h = m_height;
  auto px = [&](int x, int y) { return m_pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; };
  // Rows run top first, so row h - 1 is the bottom one.
  const uint8_t* keyPixel = px(0, h - 1);
  const uint8_t key[3] = {keyPixel[0], keyPixel[1], keyPixel[2]};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = px(x, y);
      if (p[0] == key[0] && p[1] == key[1] && p[2] == key[2]) p[3] = 0;
    }
  // Transparent pixels take an opaque neighbour's colour so filtering at the
  // edges does not bleed the key colour in.
  static constexpr int kNeighbours[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = px(x, y);
      // Only colour is written here and alpha stays 0, so a filled pixel never feeds the next one:
      // the fill reaches one pixel deep. The first visible neighbour wins, in the order left,
      // right, up, down.
      if (p[3] != 0) continue;
      for (auto& d : kNeighbours) {
        int nx = x + d[0], ny = y + d[1];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const uint8_t* q = px(nx, ny);
        if (q[3] == 0) continue;
        p[0] = q[0], p[1] = q[1], p[2] = q[2];
        break;
      }
    }
  if (!smooth) return;
  // Each transparent pixel takes 32 alpha off its neighbours that have it.
  constexpr int kSmoothStep = 32;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      if (px(x, y)[3] != 0) continue;
      for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, h - 1); ny++)
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, w - 1); nx++) {
          uint8_t* q = px(nx, ny);
          // The test prevents wrapping below 0. An alpha of 255 stops at 31 after seven steps,
          // while 64 reaches 0 after two and then counts as transparent if the scan has yet to
          // visit it.
          if (q[3] >= kSmoothStep) q[3] = uint8_t(q[3] - kSmoothStep);
        }
    }
}
