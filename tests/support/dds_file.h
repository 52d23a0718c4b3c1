// DDS files built in memory for the texture and sprite tests: the 124-byte
// header of a w x h image, optionally the extended header naming a format,
// then the caller's block bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testdds {

constexpr uint32_t FourCC(const char* c) {
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

// `code` is the four-character code; `dxgi` >= 0 adds the extended header
// naming that format.
inline std::vector<uint8_t> DdsFile(int w, int h, uint32_t code, int dxgi, const std::vector<uint8_t>& blocks) {
  std::vector<uint8_t> f(dxgi >= 0 ? 148 : 128, 0);
  auto put = [&f](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  std::memcpy(f.data(), "DDS ", 4);
  put(4, 124);
  put(8, 0x81007);
  put(12, uint32_t(h));
  put(16, uint32_t(w));
  put(76, 32);
  put(80, 0x4);
  put(84, code);
  put(108, 0x1000);
  if (dxgi >= 0) {
    put(128, uint32_t(dxgi));
    put(132, 3);
    put(140, 1);
  }
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}

}  // namespace testdds
