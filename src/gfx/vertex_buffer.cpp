// Script vertex buffers: the table, the two kinds of writers, submission,
// freezing and the fills from binary buffers and other vertex buffers.
#include "gfx/vertex_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "corelib/buffer.h"
#include "drawing/draw_primitives.h"
#include "gfx/gpu_texture.h"
#include "gfx/shader.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_format.h"

namespace {

// Holds script geometry in a table of heap records and moves it towards the screen. Callers size a
// record through Reserve or Resize and write into its data; Submit reads it back under the content
// format and copies it into the immediate batch. Freeze swaps the CPU bytes for a static device
// buffer, and Submit then draws from that instead. A free slot is null, so a lookup has to test
// both the range and the slot.
std::vector<VertexBuffer*> g_table;

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

VertexBuffer::~VertexBuffer() {
  std::free(data);
  if (device) {
    GR_VertexBuffer_Release(device);
    delete device;
  }
}

bool VertexBuffer::Resize(uint64_t bytes) {
  // An equal size is not enough without data, because a freeze frees data but leaves capacity as
  // it was.
  if (bytes == capacity && (data || bytes == 0)) return true;
  if (bytes > kVertexBufferMaxBytes) return false;
  if (bytes == 0) {
    std::free(data);
    data = nullptr;
    capacity = 0;
    return true;
  }
  // The result goes to a separate pointer: when realloc fails, data still owns the old block and
  // capacity still describes it.
  auto* grown = static_cast<uint8_t*>(std::realloc(data, size_t(bytes)));
  if (!grown) return false;
  if (bytes > capacity) std::memset(grown + capacity, 0, size_t(bytes - capacity));
  data = grown;
  capacity = uint32_t(bytes);
  return true;
}

// With capacity 100, length 96 and stride 24, the 120 bytes needed do not fit, so the block grows
// to 100 + 50 + 24 = 174. Growth may move the block, so a pointer taken into data before the call
// must not be used after it.
bool VertexBuffer::Reserve(uint32_t stride, uint32_t atLeast) {
  uint64_t need = std::max(stride, atLeast);
  if (data && uint64_t(capacity) >= uint64_t(length) + need) return true;
  uint64_t grown = uint64_t(capacity) + capacity / 2 + stride;
  grown = std::max(grown, uint64_t(length) + need);
  // Near the limit, take what is still allowed rather than refuse a vertex
  // that fits.
  if (grown > kVertexBufferMaxBytes) grown = std::max<uint64_t>(kVertexBufferMaxBytes, uint64_t(length) + need);
  return Resize(grown);
}

// The unchecked writers count vertices by elements, not bytes, so both limits matter: a count of
// 10 with 200 bytes at stride 24 gives min(10, 8) = 8.
int64_t VertexBuffer::Readable(uint32_t stride) const {
  if (stride == 0) return 0;
  return std::min<int64_t>(vertexCount, int64_t(length / stride));
}

int32_t VertexBuffer_Create(uint64_t capacity) {
  auto* vb = new VertexBuffer();
  if (!vb->Resize(capacity)) {
    delete vb;
    return -1;
  }
  for (size_t i = 0; i < g_table.size(); i++) {
    if (!g_table[i]) {
      g_table[i] = vb;
      return int32_t(i);
    }
  }
  // Growing the table moves pointers, not records, so a VertexBuffer* from an earlier lookup stays
  // good until its buffer is deleted. When all 32 slots are taken the table becomes 64 and the new
  // buffer gets index 32.
  size_t first = g_table.size();
  g_table.resize(first == 0 ? 32 : first * 2, nullptr);
  g_table[first] = vb;
  return int32_t(first);
}

VertexBuffer* VertexBuffer_GetByIndex(int32_t index) {
  if (index < 0 || size_t(index) >= g_table.size()) return nullptr;
  return g_table[size_t(index)];
}

int32_t VertexBuffer_Count(int32_t* highest, int32_t* size) {
  int32_t live = 0, top = -1;
  for (size_t i = 0; i < g_table.size(); i++) {
    if (g_table[i]) {
      live++;
      top = int32_t(i);
    }
  }
  if (highest) *highest = top;
  if (size) *size = int32_t(g_table.size());
  return live;
}

bool VertexBuffer_Delete(int32_t index) {
  VertexBuffer* vb = VertexBuffer_GetByIndex(index);
  if (!vb) return false;
  g_table[size_t(index)] = nullptr;
  delete vb;
  return true;
}

void VertexBuffer_DeleteAll() {
  for (VertexBuffer*& vb : g_table) {
    delete vb;
    vb = nullptr;
  }
  g_table.clear();
}

void VertexBuffer_ReleaseAllDevice() {
  for (VertexBuffer* vb : g_table) {
    if (vb && vb->device) {
      GR_VertexBuffer_Release(vb->device);
      delete vb->device;
      // The record stays frozen with neither data nor device, a state in which Submit draws
      // nothing.
      vb->device = nullptr;
    }
  }
}

uint32_t VertexBuffer_PackColour(int32_t colour, double alpha) {
  float a = float(alpha) * 255.0f;
  // Written as !(a > 0) so that NaN also becomes 0 and never reaches the integer cast. Alpha 0.5
  // gives 127.5, cut to 127, so colour 0x0000FF packs to 0x7F0000FF.
  uint32_t byte = !(a > 0.0f) ? 0u : a > 255.0f ? 255u : uint32_t(a);
  return (uint32_t(colour) & 0xFFFFFF) | byte << 24;
}

// ---------------------------------------------------------------------------
// Filling
// ---------------------------------------------------------------------------

bool VertexBuffer_FillFromBuffer(VertexBuffer* vb, IBuffer* buffer, VertexFormat* format, int64_t offset,
                                 int64_t count) {
  uint32_t stride = format->stride;
  uint64_t bytes;
  int64_t vertices;
  if (offset == 0 && count < 0) {
    // Used bytes that do not fill a vertex stay in length but are not counted: 100 bytes at stride
    // 24 give length 100 and 4 vertices.
    bytes = buffer->m_usedSize;
    if (!vb->Resize(bytes)) return false;
    if (bytes) std::memcpy(vb->data, buffer->m_data, size_t(bytes));
    vertices = stride ? int64_t(bytes / stride) : 0;
  } else {
    // A negative count (with an offset) asks for a negative size: nothing.
    vertices = std::max<int64_t>(count, 0);
    // Dividing the limit keeps the multiplication below from wrapping on a huge count; at stride
    // 24 the largest accepted is 89478485.
    if (stride != 0 && uint64_t(vertices) > kVertexBufferMaxBytes / stride) return false;
    bytes = uint64_t(vertices) * stride;
    if (!vb->Resize(bytes)) return false;
    if (bytes) {
      // Resize keeps old bytes, so this clearing is what makes any part the region copy does not
      // write read as zero.
      std::memset(vb->data, 0, size_t(bytes));
      CopyMemoryRegion(vb->data, int64_t(bytes), buffer->m_data, buffer->m_size, offset, int64_t(bytes), 0, false,
                       buffer->m_kind == buffer_wrap);
    }
  }
  vb->writtenMask = 0;
  vb->buildingFormatId = kVertexNoFormat;
  vb->buildingFormat = nullptr;
  vb->contentFormatId = uint32_t(format->id);
  vb->length = uint32_t(bytes);
  vb->vertexCount = int32_t(vertices);
  vb->elementCounter = 0;
  vb->elementsPerVertex = uint32_t(format->elements.size());
  return true;
}

// ---------------------------------------------------------------------------
// Submitting and freezing
// ---------------------------------------------------------------------------

namespace {

// The device texture a submit draws with; false (after the error) when the
// argument names no texture.
bool ResolveTexture(int64_t value, GPUTexture** out) {
  *out = nullptr;
  if (value == -1) return true;
  if (value >= 0 && value < GR_Texture_Count()) {
    if (GR_Texture_Exists(int(value)) && GR_Texture_EnsureLoaded(int(value), false, false, false, true)) {
      *out = GR_Texture_GetGPU(int(value));
      return true;
    }
  } else if (Graphics_IsKnownTPE(value)) {
    // The number is used as a pointer only after the engine has recognised it as one of its
    // entries; other values fall through to the error.
    int page = TPE_Texture(reinterpret_cast<const TPE*>(static_cast<uintptr_t>(value)));
    if (page >= 0 && GR_Texture_Exists(page) && GR_Texture_EnsureLoaded(page, false, false, false, true)) {
      *out = GR_Texture_GetGPU(page);
      return true;
    }
  }
  Error_Raise("vertex_submit: trying to use a texture that does not exist");
  return false;
}

}  // namespace

double VertexBuffer_Freeze(VertexBuffer* vb) {
  VertexFormat* f = VertexFormat_Find(int32_t(vb->contentFormatId));
  if (vb->device) {
    GR_VertexBuffer_Release(vb->device);
    delete vb->device;
    vb->device = nullptr;
  }
  // Without a content format there is nothing a device buffer could hold.
  if (f && f->stride > 0) {
    int64_t vertices = vb->Readable(f->stride);
    if (vertices > 0) {
      vb->device = new VertexBufferM();
      GR_VertexBuffer_Create(vb->device, vb->contentFormatId, int32_t(vertices), 0);
      if (vb->data) GR_VertexBuffer_Upload(vb->device, vb->data, int32_t(vertices * f->stride));
    }
  }
  vb->frozen = true;
  // length and vertexCount outlive the data, because Submit still works out the drawable range of
  // a frozen buffer from them.
  std::free(vb->data);
  vb->data = nullptr;
  return 0.0;
}

void VertexBuffer_Submit(int32_t index, int32_t kind, int64_t texture, int64_t first, int64_t count) {
  if (index < 0 || size_t(index) >= g_table.size()) {
    Error_Raise("Vertex Submit being passed an invalid buffer index");
    return;
  }
  VertexBuffer* vb = g_table[size_t(index)];
  // Compiled code reaches here unchecked: a deleted buffer, a fan of a frozen
  // one or a negative start draw nothing.
  if (!vb || first < 0 || kind < PR_POINTLIST || kind > PR_TRIANGLEFAN) return;
  if (vb->frozen && !VertexBuilder_CanDrawDirect(kind)) return;
  if (!vb->frozen && !vb->data) return;
  VertexFormat* f = VertexFormat_Find(int32_t(vb->contentFormatId));
  uint32_t stride = f ? f->stride : 0;
  int64_t available = f ? vb->Readable(stride) : vb->vertexCount;
  // An empty range returns before the texture and format are checked, so submitting an empty
  // buffer raises neither error.
  if (first >= available) return;
  // Of 10 vertices, first 4 with count 20 gives min(20, 6) = 6; a negative count also gives 6.
  int64_t n = count >= 0 ? std::min(count, available - first) : available - first;
  if (n <= 0) return;
  GPUTexture* tex = nullptr;
  if (!ResolveTexture(texture, &tex)) return;
  if (!f) {
    Error_Raise("vertex_submit: vertex format invalid");
    return;
  }
  if (vb->frozen) {
    if (!vb->device) {
      // The device buffer went with the device; the data went at the freeze,
      // so all that can come back is the buffer itself.
      return;
    }
    VertexBuilder_DrawVertexBuffer(kind, int32_t(n), int32_t(first * stride), vb->contentFormatId, tex, vb->device);
    return;
  }
  if (!Shader_Current() && !VertexBuilder_FormatSupported(f->usageMask)) {
    Error_Raise(
        "vertex_submit: vertex format not supported by fixed function emulation (at a minimum you need position "
        "and colour)");
    return;
  }
  const uint8_t* from = vb->data + size_t(first) * stride;
  if (uint64_t(n) * stride < uint64_t(VertexBuilder_GetMaxBytes()) && n < VertexBuilder_GetMaxVertices()) {
    uint8_t* to = VertexBuilder_Alloc(kind, tex, vb->contentFormatId, int32_t(n));
    std::memcpy(to, from, size_t(n) * stride);
    return;
  }
  // Only lists can be cut into separate pieces; neighbouring primitives of a strip or fan share
  // vertices, so those keep unit 0 and are reported instead.
  int64_t unit = kind == PR_POINTLIST ? 1 : kind == PR_LINELIST ? 2 : kind == PR_TRIANGLELIST ? 3 : 0;
  if (unit == 0) {
    g_pDebugConsole->Output("vertex_submit()::size exceeds maximum allowable size\n");
    return;
  }
  // stride is not 0 here, since Readable gives no vertices for it. A triangle list at stride 36
  // starts from min(16384, 589824 / 36) = 16384 and drops 16384 % 3 = 1, so a chunk of 16383 never
  // splits a triangle.
  int64_t chunk = std::min<int64_t>(VertexBuilder_GetMaxVertices(), VertexBuilder_GetMaxBytes() / stride);
  chunk -= chunk % unit;
  if (chunk <= 0) {
    g_pDebugConsole->Output("vertex_submit()::size exceeds maximum allowable size\n");
    return;
  }
  while (n > 0) {
    int64_t take = std::min(n, chunk);
    uint8_t* to = VertexBuilder_Alloc(kind, tex, vb->contentFormatId, int32_t(take));
    std::memcpy(to, from, size_t(take) * stride);
    from += size_t(take) * stride;
    n -= take;
  }
}
