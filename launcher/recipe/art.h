// The launcher's sprites, drawn in code: one RGBA texture page and where each
// sprite frame sits on it. Used by the data-file recipe at build time.
#pragma once

#include <cstdint>
#include <vector>

struct ArtFrame {
  int x = 0, y = 0, w = 0, h = 0;
};

struct ArtPage {
  int width = 256, height = 128;
  std::vector<uint32_t> pixels;  // RGBA bytes in memory order, row by row
  std::vector<ArtFrame> frame, button, website, status, progress;
  int frameBorder = 1;  // border width of the frame sprite's boxes, in pixels
};

ArtPage Art_Draw();
