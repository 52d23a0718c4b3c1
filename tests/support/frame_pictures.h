// The frames a game run writes as PNG files (VDK_FRAME_DIR), read back for
// pixel checks: a scratch folder for them, their file names, and decoding.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/image_decode.h"

using FrameRgb = std::array<uint8_t, 3>;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  FrameRgb At(int x, int y) const {
    const uint8_t* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
    return {p[0], p[1], p[2]};
  }
};

inline bool LoadPng(const std::string& path, Picture* out) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  int w = 0, h = 0;
  uint8_t* pixels = Image_DecodePNGOwned(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), &w,
                                         &h, false);
  if (pixels == nullptr) return false;
  out->width = w;
  out->height = h;
  out->rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
  Image_FreePixels(pixels);
  return true;
}

// Share of pixels with a colour channel more than 8 apart (1.0 for pictures
// of another size): rounding at edges stays far below a share that a changed
// word of text or a moved shape makes.
inline double Picture_DifferentShare(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  size_t different = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > 8) {
        ++different;
        break;
      }
    }
  }
  return double(different) / double(a.rgba.size() / 4);
}

inline std::string FrameRgb_Name(const FrameRgb& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// A scratch folder for a run's frames, removed with the object.
class FrameFolder {
 public:
  FrameFolder() {
    char pattern[] = "/tmp/vdk_frames_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~FrameFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  FrameFolder(const FrameFolder&) = delete;
  FrameFolder& operator=(const FrameFolder&) = delete;

  const std::string& Path() const { return path_; }
  // The file of the n-th presented frame (from 1).
  std::string Frame(int present) const {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.png", present);
    return path_ + name;
  }

 private:
  std::string path_;
};
