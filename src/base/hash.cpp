// MurmurHash3 and the string hash.
#include "base/hash.h"

#include <cstring>

namespace {

// Hashes bytes in four-byte blocks, folds in up to three leftover bytes and the length, then
// avalanches. Strings take the same path with strlen bytes and seed 0.
uint32_t RotateLeft(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// MurmurHash3's final avalanche.
uint32_t FinalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t Hash_Murmur3(const void* data, size_t length, uint32_t seed) {
  constexpr uint32_t kC1 = 0xCC9E2D51u;
  constexpr uint32_t kC2 = 0x1B873593u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t blocks = length / 4;
  uint32_t h = seed;

  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k;
    std::memcpy(&k, bytes + i * 4, 4);  // little-endian block
    k *= kC1;
    k = RotateLeft(k, 15);
    k *= kC2;
    h ^= k;
    h = RotateLeft(h, 13);
    h = h * 5u + 0xE6546B64u;
  }

  const uint8_t* tail = bytes + blocks * 4;
  uint32_t k = 0;
  // With 7 bytes there is one block and three tail bytes; the cases fall through so that tail[2],
  // tail[1] and tail[0] land in bits 16, 8 and 0 before one shared mix.
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= kC1;
      k = RotateLeft(k, 15);
      k *= kC2;
      h ^= k;
  }

  // The algorithm mixes in the length modulo 2^32.
  h ^= static_cast<uint32_t>(length);
  return FinalMix(h);
}

uint32_t Hash_String(const char* text) {
  if (text == nullptr) return Hash_Murmur3("", 0, 0);
  return Hash_Murmur3(text, std::strlen(text), 0);
}

bool String_Equal(const char* a, const char* b) {
  // Also settles the case of two nulls, so the next test only meets a single null, which strcmp
  // could not take.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::strcmp(a, b) == 0;
}

uint32_t Support_NextPow2(uint32_t n) {
  // Smear the highest set bit of n - 1 into every lower bit, then add one.
  n -= 1;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  // For 5, n - 1 is binary 100, smeared to 111, and adding one gives 8. For 0 the subtraction
  // wraps to all ones and this addition wraps back to 0.
  return n + 1;
}
