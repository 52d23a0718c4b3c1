// The text comparison of string keys that CDS_Map's finds share: the out of
// line searches in ds_map.cpp and the cache hit inline in ds_map.h, which
// the quiet map calls run without a frame.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/byte_reader.h"
#include "core/rvalue.h"

// Whether two texts of n bytes each, both readable up to and including the
// byte at n, hold the same n + 1 bytes. Keys are short: 4 to 16 bytes take
// two overlapping loads a side instead of a call. Without kMayCall no count
// calls out (longer texts go a word at a time), for a caller that must not
// need a frame.
template <bool kMayCall = true>
[[gnu::always_inline]] inline bool DsMap_SameBytesThrough(const char* a, const char* b, uint32_t n) {
  const size_t count = static_cast<size_t>(n) + 1;
  if (count >= 8 && count <= 16) {
    return ((ReadU64(a) ^ ReadU64(b)) | (ReadU64(a + count - 8) ^ ReadU64(b + count - 8))) == 0;
  }
  if (count >= 4 && count < 8) {
    return ((ReadU32(a) ^ ReadU32(b)) | (ReadU32(a + count - 4) ^ ReadU32(b + count - 4))) == 0;
  }
  if constexpr (!kMayCall) {
    if (count < 4) return a[0] == b[0] && a[count / 2] == b[count / 2] && a[count - 1] == b[count - 1];
    for (size_t i = 0; i + 8 < count; i += 8) {
      if (ReadU64(a + i) != ReadU64(b + i)) return false;
    }
    return ReadU64(a + count - 8) == ReadU64(b + count - 8);
  }
  return std::memcmp(a, b, count) == 0;
}

// Whether two string keys certainly hold one text: the same record, or texts
// of one length whose bytes and terminator agree (the comparison of strings
// stops at the first NUL, which then lies at the same place in both). False
// says nothing: a record's length counts bytes past a NUL inside its text, so
// texts of two lengths may still compare equal. kMayCall as for
// DsMap_SameBytesThrough.
template <bool kMayCall = true>
[[gnu::always_inline]] inline bool DsMap_SameStringKey(const RefCountedString* a, const RefCountedString* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const char* x = a->text;
  const char* y = b->text;
  // A record's length is its text's unless the text holds a NUL; the byte at
  // the length is then readable, and only a terminator there makes the bytes
  // up to it the whole text to compare.
  const uint32_t n = a->Length();
  return n == b->Length() && x != nullptr && y != nullptr && x[n] == '\0' && DsMap_SameBytesThrough<kMayCall>(x, y, n);
}
