/*
 * Decides whether a frame's recorded commands would redraw what its targets already hold. Command
 * values are folded into one running 64-bit hash while the touched textures are gathered beside
 * it. At the end of the frame both are compared with the previous frame's, texels being hashed
 * only once the commands match. The check has to come before the held commands run, since it takes
 * the textures' current texels as the frame's starting pixels.
 */
#include "platform/gpu/gpu_frame_reuse.h"

#include <cstring>

#include "platform/gpu/gpu_device.h"

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xC2B2AE3D27D4EB4Full;

// Copying through memcpy lets p have any alignment.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// r must stay within 1 to 63, as a shift by 64 is undefined.
inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t Lane(uint64_t acc, uint64_t v) { return Rotl(acc + v * kMulB, 31) * kMulA; }

inline uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

}  // namespace

uint64_t Gpu_HashBytes(const void* data, size_t size, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Four independent lanes keep the multipliers busy on large pixel blocks.
  uint64_t a = seed + kMulA, b = seed ^ kMulB, c = seed * kMulA + 1, d = ~seed;
  size_t n = size;
  while (n >= 32) {
    a = Lane(a, Load64(p));
    b = Lane(b, Load64(p + 8));
    c = Lane(c, Load64(p + 16));
    d = Lane(d, Load64(p + 24));
    p += 32;
    n -= 32;
  }
  uint64_t h = Rotl(a, 1) + Rotl(b, 7) + Rotl(c, 12) + Rotl(d, 18) + uint64_t(size);
  while (n >= 8) {
    h = Lane(h, Load64(p));
    p += 8;
    n -= 8;
  }
  // At most 7 bytes remain, so the eighth is free to carry their count. A size of 45 takes one
  // 32-byte round, one 8-byte word and a 5-byte tail.
  if (n > 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    h = Lane(h, Load64(tail) ^ (uint64_t(n) << 56));
  }
  return Finish(h);
}

// Chaining through the old value makes the order of commands count.
void GpuFrameReuse::Add(uint64_t value) { m_commands = Finish(Lane(m_commands, value)); }

void GpuFrameReuse::AddBytes(const void* data, size_t size) { Add(Gpu_HashBytes(data, size, m_commands)); }

// Keeps first-touch order, because FrameRepeats compares textures index by index.
void GpuFrameReuse::Touch(const std::shared_ptr<GpuTexture>& t) {
  for (const auto& seen : m_touched) {
    if (seen == t) return;
  }
  m_touched.push_back(t);
}

// Leaves the frame being recorded alone; only the comparison with the last one is dropped.
void GpuFrameReuse::Forget() {
  m_havePrevious = false;
  m_previousHasContent = false;
  m_previousStarts.clear();
}

bool GpuFrameReuse::FrameRepeats() {
  const uint64_t commands = m_commands;
  std::vector<std::shared_ptr<GpuTexture>> touched;
  // Resets recording for the next frame, while the local list keeps the textures alive until
  // return.
  touched.swap(m_touched);
  m_commands = 0;
  if (touched.empty()) return false;  // nothing recorded: nothing to spare

  bool sameCommands = m_havePrevious && commands == m_previousCommands &&
                      touched.size() == m_previousStarts.size();
  for (size_t i = 0; sameCommands && i < touched.size(); i++) {
    sameCommands = touched[i]->Serial() == m_previousStarts[i].serial;
  }
  std::vector<Start> starts(touched.size());
  for (size_t i = 0; i < touched.size(); i++) {
    starts[i].serial = touched[i]->Serial();
    starts[i].version = touched[i]->Version();
  }
  if (!sameCommands) {
    // Fingerprinting texels is only worth it once the commands repeat.
    m_havePrevious = true;
    m_previousHasContent = false;
    m_previousCommands = commands;
    m_previousStarts = std::move(starts);
    return false;
  }
  // Of three identical frames, the first stores versions, the second stores hashes and still
  // returns false, and the third can return true.
  bool same = m_previousHasContent;
  for (size_t i = 0; i < touched.size(); i++) {
    const Start& before = m_previousStarts[i];
    // An unchanged version means unwritten texels, so the old hash is carried over.
    if (m_previousHasContent && before.version == starts[i].version) {
      starts[i].content = before.content;
    } else {
      GpuTexture& t = *touched[i];
      uint64_t h = uint64_t(t.Levels());
      for (int l = 0; l < t.Levels(); l++) {
        h = Gpu_HashBytes(t.Data(l), size_t(t.RowPitch(l)) * size_t(t.Height(l)), h);
      }
      starts[i].content = h;
    }
    same = same && starts[i].content == before.content;
  }
  m_previousHasContent = true;
  m_previousCommands = commands;
  m_previousStarts = std::move(starts);
  return same;
}
