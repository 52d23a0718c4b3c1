// Script vertex buffers: geometry scripts build vertex by vertex in a chosen
// vertex format, then submit through the immediate batcher (copied at every
// submit) or, once frozen, draw straight from a static device buffer.
//
// Buffers live in one table; a buffer's index is its handle (script values hold
// a "vertex_buffer" reference). The checked writers find each element in the
// format; the unchecked ones (release mode, compiled code) append in call order.
// Every entry that does not check its arguments still does nothing for an index
// outside the table, a deleted, frozen or idle buffer. Main thread only.
#pragma once

#include <cstdint>

class IBuffer;
struct VertexBufferM;
struct VertexFormat;

constexpr uint32_t kVertexNoFormat = 0xFFFFFFFF;
// Largest data block a vertex buffer holds (offsets are 32-bit for scripts and
// for the device copy).
constexpr uint64_t kVertexBufferMaxBytes = 0x7FFFFFFF;

struct VertexBuffer {
  uint8_t* data = nullptr;  // CPU vertex bytes; none once frozen
  uint32_t capacity = 0;    // bytes allocated for data
  uint32_t length = 0;      // bytes of complete vertices
  uint32_t elementCounter = 0;     // unchecked writers: elements of the current vertex
  uint32_t elementsPerVertex = 0;
  int32_t writtenMask = 0;  // checked writers: element bits of the current vertex
  int32_t vertexCount = 0;
  bool frozen = false;
  uint32_t buildingFormatId = kVertexNoFormat;
  uint32_t contentFormatId = kVertexNoFormat;
  VertexFormat* buildingFormat = nullptr;
  VertexBufferM* device = nullptr;

  VertexBuffer() = default;
  VertexBuffer(const VertexBuffer&) = delete;
  VertexBuffer& operator=(const VertexBuffer&) = delete;
  ~VertexBuffer();

  // Reallocates data to exactly `bytes` (new bytes zeroed). False, nothing
  // changed, when the size is past kVertexBufferMaxBytes or memory runs out.
  bool Resize(uint64_t bytes);
  // Makes room for one more vertex of `stride` bytes (or `atLeast` bytes when
  // more) after the current length, growing by half plus a vertex.
  bool Reserve(uint32_t stride, uint32_t atLeast);
  // Vertices that can be read: the count, held to the bytes actually written.
  int64_t Readable(uint32_t stride) const;
};

// A new buffer of `capacity` zeroed bytes: the first free slot, else the table
// grows (32 slots, then doubling). -1 when the memory cannot be had.
int32_t VertexBuffer_Create(uint64_t capacity);
VertexBuffer* VertexBuffer_GetByIndex(int32_t index);
// Buffers alive; *highest gets the highest live index (-1 when none), *size
// the table size. Either may be null.
int32_t VertexBuffer_Count(int32_t* highest, int32_t* size);
// Frees the buffer, its data and device buffer, and its slot. False when none.
bool VertexBuffer_Delete(int32_t index);
void VertexBuffer_DeleteAll();

// Fills from a binary buffer: offset 0 with a negative count takes the used
// bytes whole, else `count` vertices from `offset` under the buffer's region
// rules. A negative size copies nothing. Leaves the buffer not building with
// the format as its content. False (nothing changed) when the memory cannot
// be had.
bool VertexBuffer_FillFromBuffer(VertexBuffer* vb, IBuffer* buffer, VertexFormat* format, int64_t offset,
                                 int64_t count);
// Draws `count` vertices (negative: all) from `first` as primitive `kind`.
// Texture: -1 none, a texture index, or a texture-page entry the engine
// handed out.
void VertexBuffer_Submit(int32_t index, int32_t kind, int64_t texture, int64_t first, int64_t count);
// Moves the data into a static device buffer; returns 0. A buffer without a
// content format becomes an empty frozen one.
double VertexBuffer_Freeze(VertexBuffer* vb);
// Graphics shutdown: every frozen buffer lets its device buffer go.
void VertexBuffer_ReleaseAllDevice();

// The built-ins, in their order.
void VertexBuffer_RegisterBuiltins();
// The release-mode pairs (checked and unchecked routine per writer, submit and
// freeze); once per process.
void VertexBuffer_AddReleaseModePairs();

// Entries for compiled game code. Begin and end check as the built-ins do; the
// writers are unchecked.
void VertexBuffer_BeginDirect(int32_t index, int32_t formatId);
void VertexBuffer_EndDirect(int32_t index);
void VertexBuffer_ArgbDirect(int32_t index, uint32_t value);
void VertexBuffer_ColourDirect(int32_t index, int32_t colour, float alpha);
void VertexBuffer_Float2Direct(int32_t index, float a, float b);
void VertexBuffer_Float3Direct(int32_t index, float a, float b, float c);

// (colour & 0xFFFFFF) | alpha byte << 24, alpha x 255 truncated and clamped.
uint32_t VertexBuffer_PackColour(int32_t colour, double alpha);
