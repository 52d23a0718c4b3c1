// The byte scrambling of skeleton texts inside a data file's skeletal sprite
// payload. Header-only and free of engine types, so the game packer that
// writes payloads (tools/packer) shares the seed and the key steps with the
// reader.
//
// Each text is scrambled on its own: an 8-bit key starts at the seed; per byte
// the key is added (subtracted to unscramble) and then becomes key × (key + 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace skel {

// Our writer's seed. Any value works; the reader derives the seed actually
// used from the first JSON byte, so payloads written with another seed read.
inline constexpr uint8_t kPayloadScrambleSeed = 0x5B;

inline uint8_t ScrambleNextKey(uint8_t key) { return static_cast<uint8_t>(key * (key + 1)); }

inline void Payload_Scramble(uint8_t* text, size_t length, uint8_t seed) {
  uint8_t key = seed;
  for (size_t i = 0; i < length; ++i) {
    text[i] = static_cast<uint8_t>(text[i] + key);
    key = ScrambleNextKey(key);
  }
}

inline void Payload_Unscramble(uint8_t* text, size_t length, uint8_t seed) {
  uint8_t key = seed;
  for (size_t i = 0; i < length; ++i) {
    text[i] = static_cast<uint8_t>(text[i] - key);
    key = ScrambleNextKey(key);
  }
}

// The seed a scrambled skeleton JSON was written with: its first byte is a
// scrambled '{'. With no text, our own seed.
inline uint8_t Payload_SeedOf(const uint8_t* scrambledJson, size_t length) {
  if (length == 0) return kPayloadScrambleSeed;
  return static_cast<uint8_t>(scrambledJson[0] - '{');
}

}  // namespace skel
