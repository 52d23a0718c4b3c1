// The GIF writer behind gif_open, gif_add_surface, gif_save and
// gif_save_buffer: animated GIF89a files recorded from surfaces, written by
// giflib into a binary buffer when the GIF is saved. Frames are full-canvas,
// loop forever and carry their delay; colours come from a fixed 3-3-2 palette
// (quality 0) or from a neural-network quantiser run per frame. Main thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The 3-3-2 palette entry of an engine colour (red in the low byte).
int Gif_Palette332Index(uint32_t colour);

// One frame's quantiser: 256 entries learnt from the frame's pixels, entries
// 0, 1 and 2 kept for black, white and the first pixel sampled. Works in
// floating point over (blue, green, red).
class GifQuantiser {
 public:
  // `pixels` are 0xAABBGGRR words; `sampling` is 1 (every pixel) or more.
  GifQuantiser(const std::vector<uint32_t>& pixels, int sampling);
  // Learns the network, then builds the palette sorted by green and its index.
  void Run();
  // The palette, in the frame's colour-table order, as (red, green, blue).
  std::array<std::array<uint8_t, 3>, 256> Palette() const;
  // The palette position closest to a 0xAABBGGRR colour.
  int Lookup(uint32_t colour) const;

 private:
  int Contest(double b, double g, double r);
  void Move(int entry, double amount, double b, double g, double r);
  void Learn();
  void BuildIndex();

  const std::vector<uint32_t>& m_pixels;
  int m_sampling;
  double m_network[256][3] = {};  // blue, green, red
  double m_bias[256] = {};
  double m_frequency[256] = {};
  int m_palette[256][3] = {};  // sorted by green: blue, green, red
  int m_greenIndex[256] = {};
};

// Installs the four GIF routines into the miscellaneous built-in table.
void Gif_Install();
// Forgets every open GIF (their buffers stay with the buffer table).
void Gif_ResetAll();
