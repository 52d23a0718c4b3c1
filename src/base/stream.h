// CStream: the engine's growable in-memory byte stream with one position for
// reading and writing. The ds_* containers write their contents into it and
// turn it into hexadecimal text for their write built-ins (and read it back
// from such text); sprite loading inflates zlib-compressed image data through
// ZDecompressStream. Integers are little-endian.
//
// Reads past the end return 0 or copy fewer bytes; writes that cannot grow the
// data write nothing. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>

class CStream {
 public:
  // Position 0; `initialSize` bytes allocated (none for 0 or less).
  explicit CStream(int64_t initialSize = 0);
  ~CStream();
  CStream(const CStream&) = delete;
  CStream& operator=(const CStream&) = delete;

  // Unless not-owned, frees the data and sets the size to 0.
  void Free();
  int32_t GetSize() const { return static_cast<int32_t>(m_size); }
  int64_t Size() const { return m_size; }
  int64_t Position() const { return m_position; }
  const uint8_t* Data() const { return m_data; }
  uint8_t* Data() { return m_data; }

  // Adopts `size` bytes that the stream reads but never frees (not-owned set).
  void Borrow(const uint8_t* data, int64_t size);

  // Origin 0: offset; 1: position + offset; 2: size + offset; any other origin
  // leaves the position. Returns the new position.
  int64_t Seek(int64_t offset, int origin);

  // Writes at the position, growing the data to the larger of twice the size
  // and the needed end; returns the bytes written (0 on a failed growth).
  int64_t WriteBytes(const void* data, int64_t count);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  void WriteDouble(double value);
  // The length as a 32-bit integer (0 for null), then the bytes without a NUL.
  void WriteString(const char* text);

  // At or past the size these return 0 and leave the position.
  int32_t ReadInteger();
  int64_t ReadInt64();
  double ReadDouble();
  // Copies at most size - position bytes; 0 for a null destination.
  int64_t ReadBytes(void* destination, int64_t count);
  // A new NUL-terminated text (delete[]) or null for length 0. With fewer than
  // 4 bytes left, those bytes are the low bytes of the length.
  char* ReadString();

  // The first `position` bytes as upper-case hexadecimal (delete[]); null when
  // the position is 0 or less.
  char* ToHex() const;
  // Replaces the data with the bytes of the leading run of hexadecimal pairs
  // (either case); an empty text changes nothing. Position 0 afterwards.
  void FromHex(const char* text);

  // Inflates this stream's bytes from the position into `output`, in chunks of
  // kInflateChunk. 0 at the end of the zlib stream, else a zlib error code: -3
  // for damaged or truncated data (and a dictionary request), -1 when the
  // output cannot grow, -4 when memory runs out.
  int Inflate(CStream* output);

  // Input and output chunks of Inflate: large enough that a typical sprite
  // inflates in a few calls, small enough to stay on the stack.
  static constexpr int64_t kInflateChunk = 16384;

 private:
  bool Reserve(int64_t bytesNeeded);  // room for bytesNeeded at the position

  bool m_notOwned = false;    // the data is borrowed and never freed
  int64_t m_size = 0;         // bytes allocated (for writing) or available (for reading)
  int64_t m_position = 0;     // next read or write; after writing, the written length
  uint8_t* m_data = nullptr;
};

// Reads a 32-bit length L at the input's position; L bytes after it (or, for
// L = 0, the whole input from its start) are inflated into a new stream whose
// position is 0. Null on failure. Logs "ZDecompressStream %d\n" and "Done
// ZDecompressStream\n" to the debug console.
CStream* ZDecompressStream(CStream* input);
