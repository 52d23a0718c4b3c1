// Bounds-checked reading of little-endian data: the one way every chunk reader
// and every parser of outside bytes reads numbers, texts and offset tables.
//
// A ByteReader sees a window [begin, begin + size) of an image and keeps a
// cursor inside it. Every read checks that the bytes lie inside the window; a
// read that would not fits marks the reader failed, reads as zero (or null) and
// leaves the cursor where it was, so a loader can read a whole record and ask
// Ok() once at the end. Offsets inside a data file count from the image's
// start, so a reader can also follow an absolute offset (At) or read a text by
// its offset (TextAt) anywhere in the image it was given.
#pragma once

#include <cstdint>
#include <cstring>

// Reads of unaligned little-endian words (the machine is little-endian).
inline uint16_t ReadU16(const void* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
inline uint32_t ReadU32(const void* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline uint64_t ReadU64(const void* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

class ByteReader {
 public:
  ByteReader() = default;
  // A window of `size` bytes at `begin`; `image`/`imageSize` is the whole file
  // that absolute offsets (At, TextAt) refer to. Without an image the window is
  // the image.
  ByteReader(const uint8_t* begin, uint64_t size, const uint8_t* image = nullptr,
             uint64_t imageSize = 0)
      : m_begin(begin),
        m_size(begin ? size : 0),
        m_image(image ? image : begin),
        m_imageSize(image ? imageSize : (begin ? size : 0)) {}

  bool Ok() const { return !m_failed; }
  void Fail() { m_failed = true; }
  uint64_t Pos() const { return m_pos; }
  uint64_t Size() const { return m_size; }
  uint64_t Left() const { return m_size - m_pos; }
  const uint8_t* Here() const { return m_begin + m_pos; }
  const uint8_t* Begin() const { return m_begin; }
  const uint8_t* Image() const { return m_image; }
  uint64_t ImageSize() const { return m_imageSize; }

  // Moves the cursor to a position inside the window (size itself allowed).
  bool Seek(uint64_t pos) {
    if (pos > m_size) return Failed();
    m_pos = pos;
    return true;
  }
  bool Skip(uint64_t bytes) { return bytes <= Left() ? Seek(m_pos + bytes) : Failed(); }

  // True when `bytes` more bytes can be read.
  bool Has(uint64_t bytes) const { return bytes <= Left(); }

  uint8_t U8() { return Take(1) ? m_begin[m_pos - 1] : 0; }
  uint16_t U16() { return Take(2) ? ReadU16(m_begin + m_pos - 2) : 0; }
  uint32_t U32() { return Take(4) ? ReadU32(m_begin + m_pos - 4) : 0; }
  uint64_t U64() { return Take(8) ? ReadU64(m_begin + m_pos - 8) : 0; }
  int32_t S32() { return static_cast<int32_t>(U32()); }
  int64_t S64() { return static_cast<int64_t>(U64()); }
  float F32() {
    uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double F64() {
    uint64_t bits = U64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // `bytes` bytes in place, or null (and failed) when they do not fit.
  const uint8_t* Bytes(uint64_t bytes) { return Take(bytes) ? m_begin + m_pos - bytes : nullptr; }

  // A count of records of `recordSize` bytes each that must still fit in the
  // window (counts come from the file and are never trusted further).
  uint32_t Count(uint64_t recordSize) {
    uint32_t n = U32();
    if (!Ok()) return 0;
    if (recordSize != 0 && n > Left() / recordSize) {
      Fail();
      return 0;
    }
    return n;
  }

  // A reader over the `size` bytes at absolute image offset `offset`, sharing
  // this reader's image; failed (and this one marked failed) when they do not
  // lie inside the image.
  ByteReader At(uint64_t offset, uint64_t size = 0) {
    if (offset > m_imageSize || size > m_imageSize - offset) {
      Fail();
      ByteReader bad;
      bad.m_failed = true;
      return bad;
    }
    return ByteReader(m_image + offset, size ? size : m_imageSize - offset, m_image, m_imageSize);
  }

  // The NUL-terminated text whose first character is at absolute image offset
  // `offset` (the string-table convention); null when offset is 0 and zeroAllowed,
  // and null and failed when the text or its terminator lies outside the image.
  const char* TextAt(uint64_t offset, bool zeroAllowed = true) {
    if (offset == 0 && zeroAllowed) return nullptr;
    if (offset >= m_imageSize) {
      Fail();
      return nullptr;
    }
    const void* nul = std::memchr(m_image + offset, 0, m_imageSize - offset);
    if (!nul) {
      Fail();
      return nullptr;
    }
    return reinterpret_cast<const char*>(m_image + offset);
  }
  // Reads a 32-bit text offset at the cursor and resolves it.
  const char* Text(bool zeroAllowed = true) {
    uint32_t offset = U32();
    return Ok() ? TextAt(offset, zeroAllowed) : nullptr;
  }

 private:
  bool Take(uint64_t bytes) {
    if (m_failed || bytes > Left()) return Failed();
    m_pos += bytes;
    return true;
  }
  bool Failed() {
    m_failed = true;
    return false;
  }

  const uint8_t* m_begin = nullptr;
  uint64_t m_size = 0;
  const uint8_t* m_image = nullptr;
  uint64_t m_imageSize = 0;
  uint64_t m_pos = 0;     // cursor, always <= m_size
  bool m_failed = false;  // a read went outside the window; sticky
};
