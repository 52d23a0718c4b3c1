// CBitmap32: one 32-bit RGBA image held in memory (R, G, B, A bytes, rows top
// first, no padding). Sprites made at run time keep one per frame; textures
// are made from them and masks read their alpha. A frame of a compressed image
// (DDS, ASTC) is a CBitmap32 too, holding the compressed bytes instead of
// pixels and marked not valid as a pixel bitmap. Owned by whoever made it.
//
// TBitmap is the plain image that crosses the sprite's edge: what surfaces are
// read back into and what sprite_save writes out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A plain RGBA image (4 bytes a pixel, rows top first, no padding).
struct TBitmap {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4 bytes
};

class CBitmap32 {
 public:
  CBitmap32() = default;
  CBitmap32(int width, int height);  // cleared to transparent black
  virtual ~CBitmap32() = default;

  // A copy of the w x h rectangle at (x, y) of `source`; an empty, invalid
  // bitmap when the rectangle does not fit inside the source.
  static std::unique_ptr<CBitmap32> CreateFromRegion(const CBitmap32& source, int x, int y, int w, int h);
  // A copy of RGBA pixels (width x height x 4 bytes).
  static std::unique_ptr<CBitmap32> CreateFromPixels(const uint8_t* rgba, int width, int height);
  std::unique_ptr<CBitmap32> CreateCopy() const;
  // From a plain image taken without its alpha (every pixel opaque); with
  // `removeBackground` the bottom-left pixel's colour becomes transparent.
  static std::unique_ptr<CBitmap32> CreateFromTBitmap(const TBitmap& image, bool removeBackground, bool smooth);
  // From a plain image keeping its alpha; background removal as above.
  static std::unique_ptr<CBitmap32> CreateFromTBitmapEx(const TBitmap& image, bool removeBackground, bool smooth);
  // A frame of a compressed image: its size and a copy of the compressed bytes,
  // no pixels.
  static std::unique_ptr<CBitmap32> CreateCompressed(int width, int height, const uint8_t* data, size_t size);
  std::unique_ptr<TBitmap> ToTBitmap() const;
  // Nearest-neighbour resize to w x h (nothing for an invalid bitmap or a size
  // below 1).
  void Scale(int w, int h);
  // Alpha set to 255 everywhere (an image taken without its alpha).
  void MakeOpaque();
  // Pixels of the bottom-left pixel's colour become transparent, their colour
  // filled from an opaque neighbour; with `smooth` the edges next to them fade.
  void RemoveBackground(bool smooth);

  bool IsValid() const { return m_valid; }
  bool IsCompressed() const { return !m_compressed.empty(); }
  const std::vector<uint8_t>& Compressed() const { return m_compressed; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  const uint8_t* Pixels() const { return m_pixels.data(); }
  uint8_t* Pixels() { return m_pixels.data(); }
  uint8_t Alpha(int x, int y) const { return m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4 + 3]; }

 private:
  int m_width = 0, m_height = 0;
  bool m_valid = false;          // false: no pixels (a rectangle that did not fit)
  std::vector<uint8_t> m_pixels;
  std::vector<uint8_t> m_compressed;  // a compressed frame's bytes (then no pixels)
};

// The smallest rectangle holding every pixel whose alpha is above 0, right and
// bottom inclusive; false (rectangle untouched) when no pixel is.
bool Bitmap32_FindOpaqueBounds(const CBitmap32& bitmap, int* left, int* top, int* right, int* bottom);
