// The 14 particle shape masks, their built-in textures and their replacement
// by embedded images of the data file.
#include "particles/particle_shapes.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "gfx/builtin_image_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_group.h"
#include "particles/particles.h"

namespace {

constexpr int kSide = 64;
constexpr double kPi = 3.14159265358979323846;

// The position is the shape number, so the order has to match the cases in Alpha.
// Particle_BindShapeImages also looks up replacements under these names.
const char* const kNames[kParticleShapeCount] = {
    "pt_shape_pixel", "pt_shape_disk",  "pt_shape_square",    "pt_shape_line",  "pt_shape_star",
    "pt_shape_circle", "pt_shape_ring", "pt_shape_sphere",    "pt_shape_flare", "pt_shape_spark",
    "pt_shape_explosion", "pt_shape_cloud", "pt_shape_smoke", "pt_shape_snow"};

// Created and freed by this module, unlike the entries below, which only point at data belonging
// to embedded images.
GPUTexture* g_textures[kParticleShapeCount] = {};
TPE* g_entries[kParticleShapeCount] = {};

uint8_t Clamp(double a) { return static_cast<uint8_t>(std::lround(std::fmax(0.0, std::fmin(255.0, a)))); }
double Ramp(double v, double from, double to) {  // 1 at `from`, 0 at `to`
  // Linear and clamped at both ends: Ramp(28.25, 27, 29.5) is 1.25 / 2.5 = 0.5. The two bounds
  // must differ.
  return std::fmax(0.0, std::fmin(1.0, (to - v) / (to - from)));
}

// A small fixed hash: the irregular shapes must look the same on every run.
double Hash(int x, int y) {
  // Unsigned arithmetic wraps in a defined way, which is what makes the result repeatable.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

// Inside a five-pointed star of outer radius R (inner radius R * 0.4), point up.
bool InStar(double dx, double dy, double R) {
  const double r = std::hypot(dx, dy);
  if (r == 0) return true;
  // dy is negated because image rows count downward; the quarter turn puts one point at the top.
  double a = std::atan2(-dy, dx) - kPi / 2;
  const double sector = 2 * kPi / 5;
  // fmod keeps the sign of its argument, so the sector is added and the remainder taken again to
  // land in 0 up to sector.
  a = std::fmod(std::fmod(a, sector) + sector, sector);
  const double t = std::fabs(a - sector / 2) / (sector / 2);  // 1 at a point, 0 between points
  // For R = 30 the edge is 12 between points, 16.5 at t = 0.5 and 30 at a tip.
  const double edge = R * 0.4 + (R - R * 0.4) * t * t;
  return r <= edge;
}

double Alpha(int shape, int x, int y) {
  // Distances are taken from pixel centres, so the middle of the mask falls between pixels 31 and
  // 32.
  const double dx = x + 0.5 - 32, dy = y + 0.5 - 32, r = std::hypot(dx, dy);
  switch (shape) {
    case 0: return (x >= 31 && x <= 33 && y >= 31 && y <= 33) ? 255 : 0;
    case 1: return 255 * Ramp(r, 27, 29.5);
    case 2: {
      if (x < 2 || x > 61 || y < 2 || y > 61) return 0;
      return (x < 3 || x > 60 || y < 3 || y > 60) ? 128 : 255;
    }
    case 3: {
      if (x < 4 || x > 59 || y < 27 || y > 37) return 0;
      // Softens the long sides: rows 27, 28 and 29 get 96, 192 and 255, and the lower side mirrors
      // this.
      const int edge = std::min(y - 27, 37 - y);
      return edge >= 2 ? 255 : (edge == 1 ? 192 : 96);
    }
    case 4: return InStar(dx, dy, 30) ? 222 * (1 - 0.55 * r / 30) : 0;
    case 5: return 206 * Ramp(std::fabs(r - 25.5), 1.0, 2.5);
    case 6: return r < 24 ? 216 * r / 24 : 216 * Ramp(r, 24, 30);
    case 7: return 238 * Ramp(r, 0, 30);
    case 8: {
      double a = 255 * std::exp(-r / 3.5);
      const double ang = std::atan2(dy, dx);
      const double ray = std::pow(std::fabs(std::cos(ang * 4)), 40.0);  // eight thin rays
      // The glow and a ray added together may pass 255; Clamp cuts that off later.
      a += 48 * ray * Ramp(r, 0, 32);
      return a;
    }
    case 9: {
      const double angle = std::atan2(dy, dx);
      const double core = 6 + 2 * std::sin(angle * 5);  // an irregular bright centre
      double a = 255 * Ramp(r, core - 2, core + 1);
      // Lights scattered pixels inside radius 30 where the hash is high. They get at least 80, and
      // fmax keeps them from darkening the core.
      if (r < 30 && Hash(x, y) > 0.985) a = std::fmax(a, 255 * Ramp(r, 8, 30) + 80);
      return a;
    }
    case 10: return r <= 20 ? 190 : 190 * Ramp(r, 20, 33);
    case 11: {
      double n = 0;
      for (int o = 0; o < 3; ++o) {
        const double f = (o + 1) * 0.11;
        n += std::sin(x * f + o * 1.7 + std::sin(y * f * 0.9)) * std::cos(y * f * 1.3 + o);
      }
      const double v = 0.5 + n / 6;  // about 0..1
      return 92 * std::fmax(0.0, std::fmin(1.0, v)) * (0.55 + 0.45 * Ramp(r, 0, 46));
    }
    case 12: return 200 * std::pow(Ramp(r, 0, 32), 1.3);
    case 13: {
      const double angle = std::atan2(dy, dx);
      const double edge = 13 + 4 * std::cos(angle * 6);  // six rounded lobes
      return 255 * Ramp(r, edge - 1, edge + 1);
    }
    default: return 0;
  }
}

struct Images {
  std::array<std::vector<uint8_t>, kParticleShapeCount> masks, raws;
  Images() {
    for (int s = 0; s < kParticleShapeCount; ++s) {
      masks[s].resize(kSide * kSide);
      std::vector<uint8_t>& raw = raws[s];
      // Filling with 255 makes each pixel white, so only alpha needs writing later. The 16 leading
      // bytes are the 4-byte tag and three 32-bit header words.
      raw.assign(16 + kSide * kSide * 4, 255);
      std::memcpy(raw.data(), "RAW ", 4);
      const uint32_t header[3] = {kSide, kSide, 0};
      std::memcpy(raw.data() + 4, header, sizeof(header));
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          const uint8_t a = Clamp(Alpha(s, x, y));
          masks[s][y * kSide + x] = a;
          // Four bytes per pixel, with alpha at offset 3.
          raw[16 + (y * kSide + x) * 4 + 3] = a;
        }
      }
    }
  }
};

const Images& TheImages() {
  // Drawn once, on the first call. The images live until the program exits, so pointers and
  // references handed out below stay valid.
  static const Images images;
  return images;
}

}  // namespace

const char* Particle_ShapeName(int32_t shape) {
  return shape >= 0 && shape < kParticleShapeCount ? kNames[shape] : nullptr;
}

const uint8_t* Particle_ShapeMask(int32_t shape) {
  return shape >= 0 && shape < kParticleShapeCount ? TheImages().masks[shape].data() : nullptr;
}

const std::vector<uint8_t>& Particle_ShapeImage(int32_t shape) {
  // Gives an out-of-range shape an empty image to refer to, since a reference cannot be null.
  static const std::vector<uint8_t> none;
  return shape >= 0 && shape < kParticleShapeCount ? TheImages().raws[shape] : none;
}

const std::vector<uint8_t>& Particle_BuiltinImageTable() {
  static const std::vector<uint8_t> table = [] {
    // Entries that are not shapes stay empty vectors, which keeps each shape at its fixed index in
    // the table.
    std::vector<std::vector<uint8_t>> entries(kBuiltinImageEntryCount);
    for (int s = 0; s < kParticleShapeCount; ++s) entries[size_t(kBuiltinImageFirstShape + s)] = Particle_ShapeImage(s);
    return BuiltinImageTable_Build(entries);
  }();
  return table;
}

void Particle_CreateShapeTextures() {
  for (int s = 0; s < kParticleShapeCount; ++s) {
    // Existing textures are kept, so a repeated call only fills the gaps.
    if (g_textures[s] == nullptr) g_textures[s] = EmbeddedImage_CreateTexture(kBuiltinImageFirstShape + s);
  }
}

void Particle_BindShapeImages() {
  for (int s = 0; s < kParticleShapeCount; ++s) {
    const EmbeddedImage* image = EmbeddedImage_Find(kNames[s], true);
    // A shape without a replacement is set to null, which also drops an entry bound by an earlier
    // call.
    g_entries[s] = image != nullptr ? image->tpe : nullptr;
  }
}

void Particle_FreeShapeTextures() {
  // Iterates by reference so that the null reaches the array; a later Particle_CreateShapeTextures
  // can then create the textures again.
  for (GPUTexture*& t : g_textures) {
    if (t != nullptr) GR_D3D_FreeTexture(t);
    t = nullptr;
  }
}

TPE* Particle_ShapeEntry(int32_t shape) {
  return shape >= 0 && shape < kParticleShapeCount ? g_entries[shape] : nullptr;
}

GPUTexture* Particle_ShapeTexture(int32_t shape) {
  return shape >= 0 && shape < kParticleShapeCount ? g_textures[shape] : nullptr;
}
