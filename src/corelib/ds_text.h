// The text form of every ds container: the hexadecimal digits (two uppercase
// digits per byte) of a little-endian byte stream holding a version, a small
// header and value records. Scripts keep these texts in files, INI values and
// network messages, so the readers treat them as hostile: every count is
// bounded by the bytes that remain, grid sizes are checked for overflow, queue
// positions must satisfy 0 <= head <= tail <= capacity, kind words are masked
// to 24 bits and kinds above 15 refused (no nested-container mark can be
// planted), and arrays nest at most kValueMaxNestingDepth deep. A refused text
// leaves the container as it was. The container classes' WriteText and
// ReadText live in ds_text.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rvalue.h"

// Read modes of a value record: the last digit of the version, or legacy.
enum DsReadMode : int32_t {
  kDsReadLegacy = 0,
  kDsReadV1 = 1,
  kDsReadV2 = 2,
  kDsReadCurrent = 3,
};

constexpr size_t kDsTextMaxBytes = 0x3FFFFFFF;  // two digits a byte: the text stays below 2^31

// The growable byte stream records are written to. Its text must fit in a
// string, so past `limit` bytes the write raises "ds text is too long" and the
// writer fails: nothing more is written and Hex gives the empty text.
class DsTextWriter {
 public:
  void Int(int32_t v);
  void Real(double v);
  void Int64(int64_t v);
  void String(const char* text, uint32_t length);
  // The bytes as uppercase hexadecimal text.
  std::string Hex() const;

  std::vector<uint8_t> bytes;
  size_t limit = kDsTextMaxBytes;
  bool failed = false;
  // The arrays whose records are being written, outermost first.
  std::vector<const RefCountedArray*> open;

 private:
  // Whether n more bytes fit; raises (and fails the writer) when they do not.
  bool Room(size_t n);
};

// Reads the bytes decoded from a text. Reads past the end give 0 and the empty
// text; `failed` is set when a bound was broken (the caller refuses the text).
class DsTextReader {
 public:
  // Decodes the leading run of hexadecimal digit pairs (either letter case).
  explicit DsTextReader(const char* text);
  int32_t Int();
  double Real();
  int64_t Int64();
  // A string of at most the remaining bytes; a longer count fails the read.
  std::string String();
  size_t Remaining() const { return pos < bytes.size() ? bytes.size() - pos : 0; }
  // True when n records of at least minBytes each can still follow.
  bool CanHold(int64_t n, int64_t minBytes);

  std::vector<uint8_t> bytes;
  size_t pos = 0;
  bool failed = false;

 private:
  bool Take(void* out, size_t n);
};

// Writes one value record (marks are not written). Structs, method values,
// vec3/vec4/vec44, accessors, null and iterators write their kind only and a
// line on the debug console. An array inside itself (the cycle closes there)
// or nested kValueMaxNestingDepth deep is written as undefined.
void DsText_WriteValue(DsTextWriter* stream, const RValue* value);
// Reads one value record into *value (an empty slot: nothing is released). On a
// refused record the value is undefined and stream->failed is set.
void DsText_ReadValue(RValue* value, DsTextReader* stream, int32_t mode, int depth = 0);
