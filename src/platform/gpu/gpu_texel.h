// Texel conversions of the software device: loading a texel of any texture
// format the device holds as four floats and storing four floats back, with
// the conversion rules of the format (unorm rounds to nearest, half floats
// round to nearest even). The rasteriser, the sampler and clears use them.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/gpu/gpu_device.h"

float Gpu_HalfToFloat(uint16_t h);
uint16_t Gpu_FloatToHalf(float f);

// Unorm conversion: clamp to [0, 1], scale, round half up.
inline uint32_t Gpu_ToUnorm(float v, uint32_t max) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return max;
  return uint32_t(v * float(max) + 0.5f);
}

// Reads the texel at p (format f) into rgba; missing channels read as 0,
// missing alpha as 1. Depth formats read their depth into red.
void Gpu_LoadTexel(GpuFormat f, const uint8_t* p, float rgba[4]);
// Writes rgba into the texel at p (format f).
void Gpu_StoreTexel(GpuFormat f, const float rgba[4], uint8_t* p);
