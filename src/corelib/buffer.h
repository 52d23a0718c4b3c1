// Binary buffers: a block of bytes with a cursor, read and written as typed
// little-endian values (8- to 64-bit integers, 16/32/64-bit floats, booleans,
// texts) under an alignment rule, with three disciplines at the end of the
// storage: fixed (refuse), grow (enlarge) and wrap (ring). The buffer built-ins,
// files, the network layer, game saves and the value layer's binary form
// (RValue_WriteToBuffer) all go through this class. A buffer owns its storage
// unless it was made over memory it must not free. No locks: the buffer table
// guards buffers shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/rvalue.h"

// Buffer kinds (script constants).
enum BufferKind : int32_t {
  buffer_fixed = 0,    // writes that do not fit are refused; reads past the end fail
  buffer_grow = 1,     // writes grow the storage
  buffer_wrap = 2,     // positions wrap around to 0 (ring buffer)
  buffer_fast = 3,     // byte values only, no alignment, no growth
  buffer_vbuffer = 4,  // behaves as buffer_fixed here; the vertex-buffer layer uses the kind
};

// Value types (script constants).
enum BufferType : int32_t {
  buffer_u8 = 1,
  buffer_s8 = 2,
  buffer_u16 = 3,
  buffer_s16 = 4,
  buffer_u32 = 5,
  buffer_s32 = 6,
  buffer_f16 = 7,
  buffer_f32 = 8,
  buffer_f64 = 9,
  buffer_bool = 10,
  buffer_string = 11,  // text and its terminating zero
  buffer_u64 = 12,
  buffer_text = 13,    // text without a terminating zero
};

// Largest alignment a buffer accepts; every buffer allocates this much slack at
// most for rounding its data pointer up.
constexpr uint32_t kBufferMaxAlignment = 1024;
// Largest size a growing buffer reaches: positions are signed 32-bit for scripts.
constexpr uint32_t kBufferMaxSize = 0x7FFFFFFF;

// In live-wallpaper mode buffers overwrite their storage with zeros before
// freeing it, so nothing of a user's data lingers in freed memory.
void Buffer_SetWipeOnRelease(bool on);

// Bytes a value type takes (0 for the texts and for types outside 1..13).
int Buffer_TypeSize(int type);

// binary16 conversions: to a number (exact) and from a number (round to nearest,
// ties away from zero; overflow gives infinity, tiny values zero).
float Half_ToFloat(uint16_t half);
uint16_t Half_FromNumber(double number);

class IBuffer {
 public:
  // A zeroed block of `size` bytes whose data pointer is a multiple of the
  // alignment (rounded up to a power of two, 1..1024). On allocation failure the
  // buffer is empty (size 0, no storage).
  IBuffer(uint32_t size, int32_t kind, uint32_t alignment);
  // A buffer over existing memory (not realigned); freed on destruction only when owns.
  IBuffer(void* memory, uint32_t size, int32_t kind, uint32_t alignment, bool owns);
  virtual ~IBuffer();
  IBuffer(const IBuffer&) = delete;
  IBuffer& operator=(const IBuffer&) = delete;

  // Writes one typed value at the (aligned) cursor and advances past it.
  // 0 success; -1 bad type, missing text or size overflow; -2 no room in a buffer
  // that cannot grow (nothing written).
  virtual int Write(int type, const RValue* value);
  // Reads one typed value at the (aligned) cursor into `out`, which is overwritten
  // without being released. 0 success; -1 failure (out is the number -3 when the
  // value lies outside the buffer, the number 0 for a bad type).
  virtual int Read(int type, RValue* out);
  // Moves the cursor: base 0 from the start, 1 relative, 2 back from the end.
  // Returns the new cursor; any other base changes nothing.
  virtual int Seek(int base, int offset);
  // Replaces the storage with `newSize` bytes, keeping the common part and zeroing
  // the rest. A negative size or a failed allocation changes nothing.
  virtual void Resize(int newSize);
  // Reads one typed value at `position` without aligning or moving the cursor.
  // A refused position leaves `out` as the caller set it.
  virtual void Peek(int64_t position, int type, RValue* out);
  // Writes one typed value at `position` without aligning or moving the cursor;
  // never grows the storage. A refused position writes nothing.
  virtual void Poke(int64_t position, int type, const RValue* value);
  // Appends `count` raw bytes at the cursor (type must be buffer_u8, else -4).
  // No alignment, no wrap. 0 success; -2 no room in a buffer that cannot grow.
  virtual int WriteBytes(int type, const void* source, int64_t count);
  // Copies a region of this buffer into `destination` (see CopyFromMemory). With
  // checkUsed set nothing is copied when the region holds no used bytes.
  void CopyTo(int64_t sourceOffset, int64_t count, IBuffer* destination, int64_t destinationOffset,
              bool checkUsed);
  // Copies `count` items of `itemSize` bytes to `destination` (another buffer)
  // byte by byte, moving the source offset by sourceStride and the destination
  // offset by destinationStride after each item. A ring wraps every position;
  // in any other buffer a position outside it stops the whole copy. Raises the
  // destination's used size; cursors do not move; nothing grows.
  void CopyStrideTo(int64_t sourceOffset, int64_t itemSize, int64_t sourceStride, int64_t count,
                    IBuffer* destination, int64_t destinationOffset, int64_t destinationStride);
  // Fills [offset, offset + count) with one encoded value: at multiples of the
  // alignment without a stride (stride <= 0), else every `stride` bytes; the
  // gaps are zeroed when zeroGaps is set. The cursor does not move.
  void Fill(int64_t offset, int64_t count, int type, const RValue* value, int64_t stride, bool zeroGaps);

  // Writes the region of the used bytes (offset, count: negative for all) to a
  // file of the save area; true when the file was written. An empty region
  // writes an empty file.
  bool SaveToFile(const char* name, int64_t offset, int64_t count);
  // Copies a file (save area first, then beside the data file) into the buffer
  // at destinationOffset; true when the file was found and read. URLs are refused.
  bool LoadFromFile(const char* name, int64_t sourceOffset, int64_t sourceCount, int64_t destinationOffset);
  // Digests of the storage region [position, position + count) (count negative:
  // the size); a ring continues from 0, for kBufferMaxSize bytes at most (the
  // checksum stops at the end of the storage). A buffer of size 0 leaves out
  // untouched.
  void MD5(RValue* out, int64_t position, int64_t count);
  void SHA1(RValue* out, int64_t position, int64_t count);
  void CRC32(RValue* out, int64_t position, int64_t count);
  // Base64 text of the used-byte region of (offset, count), as SaveToFile
  // selects it; an empty text for an empty region.
  void Base64Encode(RValue* out, int64_t offset, int64_t count);
  // Decodes base64 text into the buffer at destinationOffset, at most `count`
  // bytes (negative: all); a grow buffer or one of size 0 grows, a ring wraps.
  // False for a missing text or one that decodes to nothing. The cursor stays.
  bool Base64Decode(const char* text, int64_t destinationOffset, int64_t count);
  // A zlib stream (default level) of the used-byte region of (offset, count)
  // in a new MEM_ALLOC block the caller owns, its length in *length; null for
  // an empty region or a failure.
  uint8_t* Compress(int64_t offset, int64_t count, int64_t* length);
  // The used bytes inflated as a zlib stream into a new MEM_ALLOC block the
  // caller owns, its length in *length; null (with a debug-console line) for a
  // damaged or cut stream, or one that inflates past kBufferMaxSize.
  uint8_t* Decompress(int64_t* length);
  // Surface transfers through the buffer table's surface hooks. GetSurface and
  // GetSurfaceDepth append the texture's rows at the cursor (a buffer that
  // cannot grow takes the rows that fit); the setters upload w x h pixels from
  // `offset` when the buffer holds them all. The depth pair answers success.
  void GetSurface(int32_t surface);
  bool GetSurfaceDepth(int32_t surface);
  void SetSurface(int32_t surface, int64_t offset);
  bool SetSurfaceDepth(int32_t surface, int64_t offset);

  // Makes the buffer an empty grow buffer of size 0, alignment 1, owning nothing yet.
  void InitEmpty();
  // Frees owned storage and clears pointers and sizes (the body of the destructor).
  void Release();
  // Writes a buffer_string through Write; a null text is written as the text "\x04".
  int WriteString(const char* text);
  // Reads a buffer_string; a heap copy (MEM_FREE) of its text, or null.
  char* ReadString();
  // stdio-style transfers for files, archives and the network layer: no
  // alignment; a fixed buffer takes or gives what fits. Return the bytes moved.
  int64_t WriteRaw(const void* source, int64_t elementSize, int64_t count);
  int64_t ReadRaw(void* destination, int64_t elementSize, int64_t count);
  // Copies `count` bytes (negative: the whole source) of `source` from
  // sourceOffset to destinationOffset of this buffer under the region rules: a
  // grow buffer grows to fit when `grow` is set; either side may wrap. The used
  // size follows the written bytes; the cursor does not move. Returns the
  // destination position after the last byte, or -1 when nothing could be copied.
  int64_t CopyFromMemory(const void* source, int64_t sourceLength, int64_t sourceOffset, int64_t count,
                         int64_t destinationOffset, bool grow, bool destinationWrap, bool sourceWrap);

  uint8_t* m_raw = nullptr;      // what was allocated (or the memory given)
  uint32_t m_allocated = 0;      // bytes allocated: size + alignment
  uint8_t* m_data = nullptr;     // m_raw rounded up to the alignment
  uint32_t m_size = 0;           // usable bytes from m_data
  uint32_t m_alignment = 1;      // power of two 1..1024; never changes
  int32_t m_kind = buffer_fixed;  // BufferKind
  uint32_t m_cursor = 0;         // read/write position; may lie past the size
  uint32_t m_usedSize = 0;       // high-water mark of written bytes, at most m_size
  uint32_t m_wrapPhase = 0;      // ties alignment to the stream position in a ring; < alignment
  RValue m_scratch;              // passes texts through the typed calls without allocating
  bool m_ownsStorage = true;     // false for memory the buffer must not free
  int32_t m_userCount = 0;       // asynchronous loads pending on this buffer

 protected:
  void NoteWritten(uint64_t endExclusive);

 private:
  void AlignCursor();
  // Brings a cursor at or past the size back into the ring (wrap buffers, size > 0).
  void WrapForward();
  bool GrowFor(uint64_t needed);
};

// The buffer of the kinds fixed, grow, wrap and vbuffer.
class Buffer_Standard : public IBuffer {
 public:
  using IBuffer::IBuffer;
  ~Buffer_Standard() override = default;
};

// buffer_fast: single bytes only (buffer_u8; -4 for any other type), no
// alignment, no growth; reads give the byte as a number.
class Buffer_Fast : public IBuffer {
 public:
  using IBuffer::IBuffer;
  ~Buffer_Fast() override = default;
  int Write(int type, const RValue* value) override;
  int Read(int type, RValue* out) override;
  void Peek(int64_t position, int type, RValue* out) override;
  void Poke(int64_t position, int type, const RValue* value) override;
};

// The region copy of IBuffer::CopyFromMemory between two plain blocks (the
// vertex-buffer layer). Returns the end position in the destination, or -1.
int64_t CopyMemoryRegion(void* destination, int64_t destinationLength, const void* source, int64_t sourceLength,
                         int64_t sourceOffset, int64_t count, int64_t destinationOffset, bool destinationWrap,
                         bool sourceWrap);
