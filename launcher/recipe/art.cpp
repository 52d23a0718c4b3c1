// The launcher's art, drawn in code at build time onto one texture page.
#include "launcher/recipe/art.h"

#include <algorithm>
#include <cmath>

namespace {

// Colours as 0xAABBGGRR, the byte order of an RGBA pixel in memory.
constexpr uint32_t Rgba(int r, int g, int b, int a = 255) {
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(a) << 24;
}

uint32_t Mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    out |= static_cast<uint32_t>(std::lround(ca + (cb - ca) * t)) << shift;
  }
  return out;
}

class Painter {
 public:
  explicit Painter(ArtPage& page) : page_(page) {}

  // Reserves a w x h cell on the page (left to right, rows of the tallest).
  ArtFrame Cell(int w, int h) {
    if (x_ + w > page_.width) {
      x_ = 0;
      y_ += row_ + 1;
      row_ = 0;
    }
    ArtFrame f{x_, y_, w, h};
    x_ += w + 1;  // a clear pixel between cells keeps filtering from bleeding
    row_ = std::max(row_, h);
    return f;
  }
  void Put(const ArtFrame& f, int x, int y, uint32_t c) {
    if (x >= 0 && y >= 0 && x < f.w && y < f.h) page_.pixels[(f.y + y) * page_.width + f.x + x] = c;
  }
  // A vertical gradient with a one-pixel border.
  void Box(const ArtFrame& f, uint32_t top, uint32_t bottom, uint32_t border) {
    for (int y = 0; y < f.h; ++y) {
      for (int x = 0; x < f.w; ++x) {
        const bool edge = x == 0 || y == 0 || x == f.w - 1 || y == f.h - 1;
        Put(f, x, y, edge ? border : Mix(top, bottom, f.h > 1 ? y / double(f.h - 1) : 0));
      }
    }
  }
  // A filled disc with a darker ring, smooth at the edge.
  void Disc(const ArtFrame& f, uint32_t fill, uint32_t ring) {
    const double cx = (f.w - 1) / 2.0, cy = (f.h - 1) / 2.0, r = std::min(f.w, f.h) / 2.0 - 1;
    for (int y = 0; y < f.h; ++y) {
      for (int x = 0; x < f.w; ++x) {
        const double d = std::hypot(x - cx, y - cy);
        if (d > r + 0.5) continue;
        uint32_t c = d > r - 2 ? ring : Mix(fill, Rgba(255, 255, 255), std::max(0.0, 0.35 - d / r * 0.35));
        if (d > r - 0.5) c = (c & 0x00FFFFFF) | static_cast<uint32_t>(255 * (r + 0.5 - d)) << 24;
        Put(f, x, y, c);
      }
    }
  }
  // A globe outline in white, for tinting: ring, equator and a meridian.
  void Globe(const ArtFrame& f) {
    const double cx = (f.w - 1) / 2.0, cy = (f.h - 1) / 2.0, r = std::min(f.w, f.h) / 2.0 - 1.5;
    const uint32_t white = Rgba(255, 255, 255);
    for (int y = 0; y < f.h; ++y) {
      for (int x = 0; x < f.w; ++x) {
        const double dx = x - cx, dy = y - cy, d = std::hypot(dx, dy);
        if (d > r + 1) continue;
        const bool ring = std::fabs(d - r) < 1.0;
        const bool equator = std::fabs(dy) < 0.8 || std::fabs(std::fabs(dy) - r * 0.5) < 0.7;
        const bool meridian = std::fabs(dx) < 0.8 || std::fabs(std::hypot(dx / 0.45, dy) - r) < 1.2;
        if (ring || equator || meridian) Put(f, x, y, white);
      }
    }
  }

 private:
  ArtPage& page_;
  int x_ = 0, y_ = 0, row_ = 0;
};

}  // namespace

ArtPage Art_Draw() {
  ArtPage page;
  page.pixels.assign(static_cast<size_t>(page.width) * page.height, 0);
  Painter p(page);

  // spr_progress: bar background, bar fill.
  ArtFrame f = p.Cell(32, 16);
  p.Box(f, Rgba(24, 26, 32), Rgba(40, 44, 54), Rgba(10, 10, 14));
  page.progress.push_back(f);
  f = p.Cell(32, 16);
  p.Box(f, Rgba(255, 190, 80), Rgba(220, 110, 20), Rgba(150, 70, 10));
  page.progress.push_back(f);

  // spr_button: states 0 (ready), 1 (normal), 2 (disabled).
  const uint32_t faces[3][3] = {{Rgba(90, 200, 110), Rgba(30, 130, 60), Rgba(15, 70, 30)},
                                {Rgba(90, 140, 210), Rgba(40, 80, 150), Rgba(20, 40, 80)},
                                {Rgba(110, 110, 118), Rgba(70, 70, 76), Rgba(40, 40, 44)}};
  for (const auto& face : faces) {
    f = p.Cell(48, 20);
    p.Box(f, face[0], face[1], face[2]);
    page.button.push_back(f);
  }

  // spr_website: a globe to tint.
  f = p.Cell(28, 28);
  p.Globe(f);
  page.website.push_back(f);

  // spr_status: online, offline, querying.
  const uint32_t lights[3][2] = {{Rgba(60, 220, 80), Rgba(20, 90, 30)},
                                 {Rgba(230, 60, 50), Rgba(100, 20, 20)},
                                 {Rgba(240, 200, 40), Rgba(110, 90, 10)}};
  for (const auto& light : lights) {
    f = p.Cell(24, 24);
    p.Disc(f, light[0], light[1]);
    page.status.push_back(f);
  }

  // spr_frame: window background, news panel.
  f = p.Cell(32, 32);
  p.Box(f, Rgba(44, 52, 68), Rgba(22, 26, 36), Rgba(70, 84, 110));
  page.frame.push_back(f);
  f = p.Cell(32, 32);
  p.Box(f, Rgba(12, 14, 20), Rgba(18, 21, 30), Rgba(58, 68, 86));
  page.frame.push_back(f);
  return page;
}
