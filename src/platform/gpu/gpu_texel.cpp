// Texel conversions of the software device.
#include "platform/gpu/gpu_texel.h"

#include <cmath>

// Converts single texels between their stored bytes and four floats in red, green, blue, alpha
// order. Gpu_LoadTexel and Gpu_StoreTexel pick the byte layout by format and pass 16-bit float
// channels through the two half converters, which work on the bit patterns directly. No state is
// kept, and the caller must supply a pointer to as many bytes as the format's texel takes.
float Gpu_HalfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Ends because man is nonzero. For h = 1 ten shifts leave e = 9, so the exponent field is
      // 103 and the value 2^-24.
      int e = -1;
      do {
        e++;
        man <<= 1;
      } while ((man & 0x400) == 0);
      bits = sign | uint32_t(127 - 15 - e) << 23 | (man & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // A zero mantissa gives infinity; otherwise the NaN payload bits are carried over.
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The range tests run from the top down, so the final part sees only values that land on a normal
// half or round up within range.
uint16_t Gpu_FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000;
  uint32_t absx = x & 0x7FFFFFFF;
  if (absx >= 0x7F800000) return uint16_t(sign | 0x7C00 | (absx > 0x7F800000 ? 0x200 : 0));
  // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536; the tie goes up to
  // infinity.
  if (absx >= 0x477FF000) return uint16_t(sign | 0x7C00);  // rounds past the largest half
  if (absx < 0x38800000) {                                  // subnormal or zero half
    float a;
    std::memcpy(&a, &absx, 4);
    // Scale so the half subnormal step (2^-24) becomes 1, round to nearest even.
    float scaled = a * 16777216.0f;
    // A result of 1024 becomes 0x400, which is exactly the smallest normal half, so rounding up
    // out of the subnormals needs no special case.
    return uint16_t(sign | uint32_t(std::nearbyint(scaled)));
  }
  uint32_t exp = ((absx >> 23) - 127 + 15) << 10;
  uint32_t man = absx & 0x7FFFFF;
  uint32_t h = exp | (man >> 13);
  uint32_t rest = man & 0x1FFF;
  // A tie moves only an odd h: 0x3F801000 stays 0x3C00, while 0x3F803000 goes from 0x3C01 to
  // 0x3C02. A carry out of the mantissa correctly raises the exponent.
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) h++;
  return uint16_t(sign | h);
}

void Gpu_LoadTexel(GpuFormat f, const uint8_t* p, float c[4]) {
  // Set first so that each case writes only the channels its format stores.
  c[0] = c[1] = c[2] = 0.0f;
  c[3] = 1.0f;
  switch (f) {
    case GpuFormat::RGBA8:
      for (int i = 0; i < 4; i++) c[i] = p[i] * (1.0f / 255.0f);
      break;
    case GpuFormat::BGRA8:
      c[0] = p[2] * (1.0f / 255.0f);
      c[1] = p[1] * (1.0f / 255.0f);
      c[2] = p[0] * (1.0f / 255.0f);
      c[3] = p[3] * (1.0f / 255.0f);
      break;
    case GpuFormat::R8:
      c[0] = p[0] * (1.0f / 255.0f);
      break;
    case GpuFormat::RG8:
      c[0] = p[0] * (1.0f / 255.0f);
      c[1] = p[1] * (1.0f / 255.0f);
      break;
    case GpuFormat::BGRA4: {
      // Built low byte first, with blue in the lowest nibble: bytes 0F F0 give 0xF00F, opaque
      // blue.
      uint16_t v = uint16_t(p[0] | p[1] << 8);
      c[2] = (v & 0xF) / 15.0f;
      c[1] = ((v >> 4) & 0xF) / 15.0f;
      c[0] = ((v >> 8) & 0xF) / 15.0f;
      c[3] = ((v >> 12) & 0xF) / 15.0f;
      break;
    }
    case GpuFormat::R16F:
      c[0] = Gpu_HalfToFloat(uint16_t(p[0] | p[1] << 8));
      break;
    case GpuFormat::RGBA16F:
      for (int i = 0; i < 4; i++) c[i] = Gpu_HalfToFloat(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
      break;
    case GpuFormat::R32F:
      std::memcpy(&c[0], p, 4);
      break;
    case GpuFormat::RGBA32F:
      std::memcpy(c, p, 16);
      break;
    case GpuFormat::R24G8Typeless:
    case GpuFormat::D24S8:
    case GpuFormat::R24X8: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      // Depth is the low 24 bits and the top byte is ignored; 0xFFFFFF maps to exactly 1.
      c[0] = float(v & 0xFFFFFF) / 16777215.0f;
      break;
    }
    default:
      break;
  }
}

// Unorm formats clamp, while float formats keep values outside 0 to 1. Channels the format lacks
// are dropped.
void Gpu_StoreTexel(GpuFormat f, const float c[4], uint8_t* p) {
  switch (f) {
    case GpuFormat::RGBA8:
      for (int i = 0; i < 4; i++) p[i] = uint8_t(Gpu_ToUnorm(c[i], 255));
      break;
    case GpuFormat::BGRA8:
      p[0] = uint8_t(Gpu_ToUnorm(c[2], 255));
      p[1] = uint8_t(Gpu_ToUnorm(c[1], 255));
      p[2] = uint8_t(Gpu_ToUnorm(c[0], 255));
      p[3] = uint8_t(Gpu_ToUnorm(c[3], 255));
      break;
    case GpuFormat::R8:
      p[0] = uint8_t(Gpu_ToUnorm(c[0], 255));
      break;
    case GpuFormat::RG8:
      p[0] = uint8_t(Gpu_ToUnorm(c[0], 255));
      p[1] = uint8_t(Gpu_ToUnorm(c[1], 255));
      break;
    case GpuFormat::BGRA4: {
      // Gpu_ToUnorm never exceeds 15 here, so no channel spills into its neighbour; 0.5 stores as
      // 8.
      uint16_t v = uint16_t(Gpu_ToUnorm(c[2], 15) | Gpu_ToUnorm(c[1], 15) << 4 |
                            Gpu_ToUnorm(c[0], 15) << 8 | Gpu_ToUnorm(c[3], 15) << 12);
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
      break;
    }
    case GpuFormat::R16F: {
      uint16_t h = Gpu_FloatToHalf(c[0]);
      p[0] = uint8_t(h);
      p[1] = uint8_t(h >> 8);
      break;
    }
    case GpuFormat::RGBA16F:
      for (int i = 0; i < 4; i++) {
        uint16_t h = Gpu_FloatToHalf(c[i]);
        p[2 * i] = uint8_t(h);
        p[2 * i + 1] = uint8_t(h >> 8);
      }
      break;
    case GpuFormat::R32F:
      std::memcpy(p, &c[0], 4);
      break;
    case GpuFormat::RGBA32F:
      std::memcpy(p, c, 16);
      break;
    default:
      break;
  }
}
