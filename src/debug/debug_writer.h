// The packed little-endian writer that debugger replies and the profiler's
// live block are built with: a growing byte array, alignment 1, with a seek
// back to patch a count that is known only at the end of its list.
//
// A reply may grow up to a limit (set by the link, 64 MiB); past it further
// writes are dropped and Overflowed() is set, so a writer never grows without
// bound however large the game's state is.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class DebugWriter {
 public:
  // No limit unless one is set.
  static constexpr size_t kNoLimit = SIZE_MAX;

  explicit DebugWriter(size_t limit = kNoLimit) : m_limit(limit) {}

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) { Put(&v, 2); }
  void U32(uint32_t v) { Put(&v, 4); }
  void S32(int32_t v) { Put(&v, 4); }
  void U64(uint64_t v) { Put(&v, 8); }
  void F32(float v) { Put(&v, 4); }
  void F64(double v) { Put(&v, 8); }
  // Counted text: u32 length + 1, the bytes and a NUL; a null text is "<null>".
  void Text(const char* text) {
    if (text == nullptr) text = "<null>";
    const size_t n = std::strlen(text);
    if (!Fits(4 + n + 1)) return Drop();
    U32(static_cast<uint32_t>(n + 1));
    Put(text, n + 1);
  }
  void Bytes(const void* data, size_t n) { Put(data, n); }

  // The position the next write goes to; a u32 written there later by PatchU32.
  size_t Pos() const { return m_bytes.size(); }
  void PatchU32(size_t at, uint32_t v) {
    if (at + 4 <= m_bytes.size()) std::memcpy(m_bytes.data() + at, &v, 4);
  }

  // True when a write was dropped at the limit.
  bool Overflowed() const { return m_overflowed; }
  // True when n more bytes fit under the limit.
  bool Fits(size_t n) const { return n <= m_limit && m_bytes.size() <= m_limit - n; }

  const std::vector<uint8_t>& Data() const { return m_bytes; }
  std::vector<uint8_t>& Data() { return m_bytes; }
  void Clear() {
    m_bytes.clear();
    m_overflowed = false;
  }

 private:
  void Put(const void* data, size_t n) {
    if (!Fits(n)) return Drop();
    const auto* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
  }
  void Drop() { m_overflowed = true; }

  std::vector<uint8_t> m_bytes;
  size_t m_limit;
  bool m_overflowed = false;
};
