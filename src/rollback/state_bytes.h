// Packed little-endian byte appending and bounds-checked reading for the
// rollback state stream. The writer appends to a vector; the reader never
// reads past its end and remembers the first failure, so a caller checks once
// after a run of reads (every failed read yields zero).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace statebytes {

// Appends to `out` from its current end. The vector grows by doubling and is
// cut back to the bytes written when the writer ends, so per-value appends
// cost no reallocation or zero-filling. One writer at a time per vector.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : m_out(out), m_size(out.size()) {}
  ~Writer() { m_out.resize(m_size); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  template <class T>
  void Put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(Room(sizeof(T)), &value, sizeof(T));
    m_size += sizeof(T);
  }
  void U8(uint8_t v) { Put(v); }
  void S16(int16_t v) { Put(v); }
  void U32(uint32_t v) { Put(v); }
  void S32(int32_t v) { Put(v); }
  void F32(float v) { Put(v); }
  void F64(double v) { Put(v); }
  void U64(uint64_t v) { Put(v); }
  // A text keeps its length, so NUL bytes inside it survive; kNoText marks a
  // missing text (curve names may be absent).
  static constexpr uint32_t kNoText = 0xFFFFFFFFu;
  void Text(const char* text, size_t length) {
    U32(static_cast<uint32_t>(length));
    Raw(text, length);
  }
  void NoText() { U32(kNoText); }
  void Raw(const void* data, size_t count) {
    if (count == 0) return;
    std::memcpy(Room(count), data, count);
    m_size += count;
  }
  size_t Position() const { return m_size; }
  void PatchS32(size_t at, int32_t v) { std::memcpy(m_out.data() + at, &v, sizeof(v)); }

 private:
  // Space for `count` more bytes at the end of what was written.
  uint8_t* Room(size_t count) {
    // Growing to the whole capacity first zero-fills the room a reused vector
    // already has once, instead of once per doubling.
    if (m_out.size() - m_size < count)
      m_out.resize(std::max({m_out.capacity(), m_out.size() * 2, m_size + count, size_t{256}}));
    return m_out.data() + m_size;
  }

  std::vector<uint8_t>& m_out;
  size_t m_size;  // bytes written; the vector may be longer until the writer ends
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, size_t offset) : m_data(data), m_size(size), m_at(offset) {
    if (m_at > m_size) Fail();
  }

  template <class T>
  T Get() {
    T value{};
    if (m_failed || m_size - m_at < sizeof(T)) {
      Fail();
      return value;
    }
    std::memcpy(&value, m_data + m_at, sizeof(T));
    m_at += sizeof(T);
    return value;
  }
  uint8_t U8() { return Get<uint8_t>(); }
  int16_t S16() { return Get<int16_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  int32_t S32() { return Get<int32_t>(); }
  float F32() { return Get<float>(); }
  double F64() { return Get<double>(); }
  uint64_t U64() { return Get<uint64_t>(); }
  // A text into `out`; false (and failed) when it runs past the end. `present`
  // is false for a missing text.
  bool Text(std::string& out, bool* present = nullptr) {
    const uint32_t length = U32();
    if (present != nullptr) *present = length != Writer::kNoText;
    if (length == Writer::kNoText && !m_failed) {
      out.clear();
      return true;
    }
    const uint8_t* bytes = Span(length);
    if (bytes == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  // `count` bytes in place, or null (and failed) when they are not all there.
  const uint8_t* Span(size_t count) {
    if (m_failed || m_size - m_at < count) {
      Fail();
      return nullptr;
    }
    const uint8_t* p = m_data + m_at;
    m_at += count;
    return p;
  }
  // True when at least count x itemBytes bytes remain: a count read from the
  // stream is checked with this before anything is sized by it.
  bool Holds(int64_t count, size_t itemBytes) const {
    return !m_failed && count >= 0 && static_cast<uint64_t>(count) <= (m_size - m_at) / itemBytes;
  }
  // True when the next four bytes are there and hold `word` (nothing is read).
  bool NextIs(uint32_t word) const {
    if (m_failed || m_size - m_at < sizeof(word)) return false;
    uint32_t next = 0;
    std::memcpy(&next, m_data + m_at, sizeof(next));
    return next == word;
  }
  bool Failed() const { return m_failed; }
  void Fail() { m_failed = true; }
  size_t Position() const { return m_at; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at;
  bool m_failed = false;
};

}  // namespace statebytes
