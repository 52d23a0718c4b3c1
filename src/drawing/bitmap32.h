// CBitmap32: one 32-bit RGBA image held in memory (R, G, B, A bytes, rows top
// first, no padding). Sprites made at run time keep one per frame; textures
// are made from them and masks read their alpha. Owned by whoever made it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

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
  // Alpha set to 255 everywhere (an image taken without its alpha).
  void MakeOpaque();
  // Pixels of the bottom-left pixel's colour become transparent, their colour
  // filled from an opaque neighbour; with `smooth` the edges next to them fade.
  void RemoveBackground(bool smooth);

  bool IsValid() const { return m_valid; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  const uint8_t* Pixels() const { return m_pixels.data(); }
  uint8_t* Pixels() { return m_pixels.data(); }
  uint8_t Alpha(int x, int y) const { return m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4 + 3]; }

 private:
  int m_width = 0, m_height = 0;
  bool m_valid = false;          // false: no pixels (a rectangle that did not fit)
  std::vector<uint8_t> m_pixels;
};

// The smallest rectangle holding every pixel whose alpha is above 0, right and
// bottom inclusive; false (rectangle untouched) when no pixel is.
bool Bitmap32_FindOpaqueBounds(const CBitmap32& bitmap, int* left, int* top, int* right, int* bottom);
