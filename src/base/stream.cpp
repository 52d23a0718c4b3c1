// The support stream.
#include "base/stream.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "base/console.h"

// Keeps bytes in one buffer, with a single position that reads, writes and seeks all move. Writes
// go through one growth check, which refuses borrowed data, and integer and text reads end in one
// clamped copy. The hexadecimal and zlib code builds on the same buffer: inflating consumes one
// stream while appending to another. If the allocation here fails, the size stays 0 and a later
// write tries to allocate again.
CStream::CStream(int64_t initialSize) {
  if (initialSize > 0) {
    m_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(initialSize)));
    if (m_data != nullptr) m_size = initialSize;
  }
}

CStream::~CStream() { Free(); }

void CStream::Free() {
  if (m_notOwned) return;
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
}

void CStream::Borrow(const uint8_t* data, int64_t size) {
  // Must run before the flag is set: once the stream counts as not owned, Free returns early and a
  // buffer it had allocated would leak.
  Free();
  m_notOwned = true;
  m_data = const_cast<uint8_t*>(data);
  m_size = data ? size : 0;
  m_position = 0;
}

int64_t CStream::Seek(int64_t offset, int origin) {
  switch (origin) {
    case 0: m_position = offset; break;
    case 1: m_position += offset; break;
    case 2: m_position = m_size + offset; break;
    default: break;
  }
  return m_position;
}

bool CStream::Reserve(int64_t bytesNeeded) {
  if (m_position < 0 || bytesNeeded < 0) return false;
  // Compares by subtraction, so a huge count cannot overflow the sum; the position test comes
  // first because Seek may have moved beyond the end.
  if (m_position <= m_size && bytesNeeded <= m_size - m_position) return true;
  if (m_notOwned) return false;  // borrowed data is never reallocated
  const int64_t needed = m_position + bytesNeeded;
  // With size 16, position 20 and 4 bytes to write, needed is 24 and doubling gives 32, so 32 is
  // taken and bytes 16 to 31 are zeroed below.
  const int64_t grown = m_size * 2 > needed ? m_size * 2 : needed;
  auto* data = static_cast<uint8_t*>(std::realloc(m_data, static_cast<size_t>(grown)));
  // A failed realloc leaves the old block allocated, and m_data still points to it, so the stream
  // keeps its contents.
  if (data == nullptr) return false;
  // The bytes between the old end and the position read as zero.
  std::memset(data + m_size, 0, static_cast<size_t>(grown - m_size));
  m_data = data;
  m_size = grown;
  return true;
}

int64_t CStream::WriteBytes(const void* data, int64_t count) {
  if (data == nullptr || count <= 0) return 0;
  if (!Reserve(count)) return 0;
  std::memcpy(m_data + m_position, data, static_cast<size_t>(count));
  m_position += count;
  return count;
}

void CStream::WriteInteger(int32_t value) { WriteBytes(&value, 4); }
void CStream::WriteInt64(int64_t value) { WriteBytes(&value, 8); }
void CStream::WriteDouble(double value) { WriteBytes(&value, 8); }

void CStream::WriteString(const char* text) {
  const int32_t length = text ? static_cast<int32_t>(std::strlen(text)) : 0;
  WriteInteger(length);
  WriteBytes(text, length);
}

int32_t CStream::ReadInteger() {
  if (m_position < 0 || m_position >= m_size) return 0;
  int32_t v = 0;
  ReadBytes(&v, 4);
  return v;
}

int64_t CStream::ReadInt64() {
  if (m_position < 0 || m_position >= m_size) return 0;
  int64_t v = 0;
  ReadBytes(&v, 8);
  return v;
}

double CStream::ReadDouble() {
  if (m_position < 0 || m_position >= m_size) return 0.0;
  double v = 0.0;
  ReadBytes(&v, 8);
  return v;
}

int64_t CStream::ReadBytes(void* destination, int64_t count) {
  if (destination == nullptr || count <= 0 || m_position < 0 || m_position >= m_size) return 0;
  const int64_t n = count < m_size - m_position ? count : m_size - m_position;
  std::memcpy(destination, m_data + m_position, static_cast<size_t>(n));
  m_position += n;
  return n;
}

char* CStream::ReadString() {
  const int32_t length = ReadInteger();
  if (length <= 0) return nullptr;
  // Zero-filled, so the text stays terminated even when fewer than length bytes remain to be
  // copied.
  char* text = new char[static_cast<size_t>(length) + 1]();
  ReadBytes(text, length);
  return text;
}

char* CStream::ToHex() const {
  if (m_position <= 0) return nullptr;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Seek can put the position past the data, so the count is held to the bytes that exist.
  const int64_t count = m_position < m_size ? m_position : m_size;
  char* text = new char[static_cast<size_t>(count) * 2 + 1];
  for (int64_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[m_data[i] >> 4];
    text[2 * i + 1] = kDigits[m_data[i] & 15];
  }
  text[count * 2] = '\0';
  return text;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void CStream::FromHex(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  int64_t pairs = 0;
  // Tests the first character of a pair before the second, so an odd length never reads past the
  // terminator; "41F" yields one pair.
  while (text[2 * pairs] != '\0' && text[2 * pairs + 1] != '\0' && HexValue(text[2 * pairs]) >= 0 &&
         HexValue(text[2 * pairs + 1]) >= 0) {
    ++pairs;
  }
  Free();
  // Free leaves borrowed data alone; clearing the flag afterwards makes the new buffer one that
  // this stream frees.
  m_notOwned = false;
  m_data = pairs > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(pairs))) : nullptr;
  m_size = m_data ? pairs : 0;
  m_position = 0;
  for (int64_t i = 0; i < m_size; ++i) {
    m_data[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
}

int CStream::Inflate(CStream* output) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
  uint8_t out[kInflateChunk];
  int result = Z_DATA_ERROR;  // running out of input before the end is damage
  for (;;) {
    if (m_position < 0 || m_position >= m_size) break;
    const int64_t take = m_size - m_position < kInflateChunk ? m_size - m_position : kInflateChunk;
    z.next_in = m_data + m_position;
    z.avail_in = static_cast<uInt>(take);
    // Counts the whole chunk as consumed, so after the zlib stream ends the position may lie
    // beyond its last byte.
    m_position += take;
    int rc = Z_OK;
    // Repeats while the output buffer comes back full, since zlib may still hold output for the
    // same input. If nothing was left after all, the extra call produces no bytes and the loop
    // ends without an error.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
      if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        inflateEnd(&z);
        return rc == Z_STREAM_ERROR ? Z_DATA_ERROR : rc;
      }
      const int64_t produced = static_cast<int64_t>(sizeof out - z.avail_out);
      if (produced > 0 && output->WriteBytes(out, produced) != produced) {
        // Every exit after inflateInit must release zlib's state, this early one included.
        inflateEnd(&z);
        return -1;
      }
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
    if (rc == Z_STREAM_END) {
      result = Z_OK;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

CStream* ZDecompressStream(CStream* input) {
  if (input == nullptr) return nullptr;
  const int32_t length = input->Position() < input->Size() ? input->ReadInteger() : 0;
  CStream compressed;
  if (length != 0) {
    const int64_t start = input->Position();
    const int64_t available = input->Size() - start;
    // With 96 bytes available, a length of 200 is cut to 96. A negative length takes nothing, so
    // Inflate finds no input and the result is null.
    const int64_t take = length < 0 ? 0 : (length < available ? length : available);
    compressed.Borrow(input->Data() + start, take);
    // Moves the input past the block before inflating, so it has advanced even when decompression
    // fails.
    input->Seek(start + take, 0);
  } else {
    // Starts at the first byte of the input, not after the length just read.
    compressed.Borrow(input->Data(), input->Size());
    input->Seek(0, 2);
  }
  g_pDebugConsole->Output("ZDecompressStream %d\n", length);
  auto* result = new CStream();
  if (compressed.Inflate(result) != 0) {
    delete result;
    return nullptr;
  }
  g_pDebugConsole->Output("Done ZDecompressStream\n");
  // Rewinding gives up the written length, and Size can exceed it: 40000 inflated bytes grow the
  // buffer from 16384 to 32768 to 65536, with zeros after the data.
  result->Seek(0, 0);
  return result;
}
