// The PNG writer: saves 32-bit RGBA pixels (bytes red, green, blue, alpha;
// rows top first) as an 8-bit RGBA PNG file under the file sandbox's write
// rules. Used by screen_save and the surface and sprite savers. The image is
// encoded in memory and the file written in one piece, so a failed save never
// leaves a half-written file. Failures are debug-console lines and a false
// result. Main thread.
#pragma once

#include <cstdint>
#include <vector>

// False when the name is refused, encoding fails or the file cannot be written.
bool write_png_file(const char* fileName, const uint8_t* pixels, int width, int height);
// Encodes into `out` (replaced); false on failure, with the same console lines.
bool Png_Encode(const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out);
