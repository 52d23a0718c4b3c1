// Values, container views and buffer pages for the debugger.
#include "debug/debug_views.h"

#include <cstdint>
#include <memory>

#include "base/byte_reader.h"
#include "base/console.h"
#include "base/mutex.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_tables.h"
#include "debug/debug_state.h"
#include "gfx/d3d_device.h"
#include "gfx/gpu_texture.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "debug/debug_writer.h"

// Serialises live values, ds_* containers, byte buffers and texture pixels into debugger replies,
// and lets a request overwrite one container element. The three Debug_Reply functions check the
// request's count against the bytes left, then answer entry by entry; an entry that cannot be
// shown gets a marker word and the rest still follow. Container elements pass through this
// function, which notes each value before writing it, so a later request may follow its address.
// WriteView and ElementSlot have to number elements alike, because a position seen in a view is
// what a store request names. Both hold Ds_Mutex, when there is one, while walking a map.
void Debug_WriteValue(DebugWriter& out, const RValue& v) {
  // The debugger may ask for a struct's members or an array's elements later.
  Debug_NoteHandedOut(v);
  out.U32(v.kind);
  // The top four bits are masked off only to choose the layout; the word sent above keeps them.
  switch (v.kind & 0x0FFFFFFFu) {
    case kValueNumber:
    case kValueBool:
      out.F64(v.real);
      break;
    case kValueString:
      out.Text(v.str != nullptr ? v.str->text : nullptr);
      break;
    case kValueArray:
    case kValuePtr:
    case kValueInt64:
    case kValueRef:
      out.U64(static_cast<uint64_t>(v.i64));
      break;
    case kValueStruct:
      out.U64(reinterpret_cast<uintptr_t>(v.obj));
      // A null struct still sends a kind of 0, so the payload stays 12 bytes whether or not there
      // is an object.
      out.S32(v.obj != nullptr ? v.obj->kind : 0);
      break;
    case kValueInt32:
      out.S32(v.i32);
      break;
    default:
      break;
  }
}

namespace {

// Size and element count of a paged view; the first element's index.
int32_t WriteRange(DebugWriter& out, int32_t size, int32_t start, int32_t* count) {
  out.U32(static_cast<uint32_t>(size));
  int32_t c;
  if (start < 0) {
    start = 0;
    // All or nothing: with a negative start, 50 elements give a count of 50, while 51 give 0 and
    // only the size is shown.
    c = size <= kDebugPageElements ? size : 0;
  } else {
    // With size 120, start 100 gives 20 elements and start 30 gives 50. Start 130 gives -10, which
    // the clamp below turns into 0.
    c = size - start < kDebugPageElements ? size - start : kDebugPageElements;
  }
  // A start past the end shows nothing (sent as a count of 0).
  if (c < 0) c = 0;
  out.U32(static_cast<uint32_t>(c));
  *count = c;
  return start;
}

// A grid is paged by whole columns, not by elements: a start inside the width shows that one
// column, top to bottom. The reader needs the height sent here to know how many values each column
// holds.
void WriteGrid(DebugWriter& out, const CDS_Grid& grid, int32_t start) {
  out.U32(static_cast<uint32_t>(grid.width));
  out.U32(static_cast<uint32_t>(grid.height));
  int32_t columns = 1;
  if (start < 0) {
    start = 0;
    // The product is taken in 64 bits so large dimensions cannot overflow. A 10 by 40 grid has 400
    // cells and sends all 10 columns; 10 by 41 sends none.
    columns = static_cast<int64_t>(grid.width) * grid.height <= kDebugGridCells ? grid.width : 0;
  } else if (start >= grid.width) {
    columns = 0;
  }
  out.U32(static_cast<uint32_t>(columns));
  for (int32_t i = start; i < start + columns; ++i) {
    for (int32_t j = 0; j < grid.height; ++j) Debug_WriteValue(out, *grid.Cell(i, j));
  }
}

// Cases return once their view is written; a break means the container was not found and falls to
// the marker at the end. That marker stands where the size, or a grid's width, would be.
void WriteView(DebugWriter& out, uint32_t kind, int32_t index, int32_t start) {
  int32_t c = 0;
  switch (kind) {
    case kDebugDsList: {
      const CDS_List* list = g_DsLists.Get(index);
      if (list == nullptr) break;
      start = WriteRange(out, list->Size(), start, &c);
      for (int32_t i = 0; i < c; ++i) Debug_WriteValue(out, *list->GetItem(start + i));
      return;
    }
    case kDebugDsMap: {
      // The map view runs under the container registry's lock.
      Mutex* mutex = Ds_Mutex();
      if (mutex != nullptr) mutex->Lock();
      // Releases the lock on both ways out of this case, the break for a missing map and the
      // return after the entries.
      struct Unlock {
        Mutex* m;
        ~Unlock() {
          if (m != nullptr) m->Unlock();
        }
      } unlock{mutex};
      const CDS_Map* map = g_DsMaps.Get(index);
      if (map == nullptr) break;
      start = WriteRange(out, map->Size(), start, &c);
      const DsMapNode* node = map->FirstNode();
      // Entries are reached only by following the chain, so a start of 50 steps over 50 nodes
      // first.
      for (int32_t skip = 0; skip < start && node != nullptr; ++skip) node = map->NextNode(node);
      for (int32_t i = 0; i < c; ++i) {
        if (node == nullptr) {
          g_pDebugConsole->Output("GetDSMap ERROR: mapSize=%d startIndex=%d count=%d\n", map->Size(), start, c);
          continue;
        }
        Debug_WriteValue(out, node->entry.key);
        Debug_WriteValue(out, node->entry.value);
        node = map->NextNode(node);
      }
      return;
    }
    case kDebugDsStack: {
      const CDS_Stack* stack = g_DsStacks.Get(index);
      if (stack == nullptr) break;
      start = WriteRange(out, stack->count, start, &c);
      // Position 0 is the top, the last item stored: with 5 items and start 1, the first value
      // written is items[3].
      for (int32_t i = 0; i < c; ++i) Debug_WriteValue(out, stack->items[stack->count - 1 - start - i]);
      return;
    }
    case kDebugDsQueue: {
      const CDS_Queue* queue = g_DsQueues.Get(index);
      if (queue == nullptr) break;
      start = WriteRange(out, queue->Size(), start, &c);
      // Positions count from head, not from the start of the array: with head 3 and start 2, the
      // first value is items[5].
      for (int32_t i = 0; i < c; ++i) Debug_WriteValue(out, queue->items[queue->head + start + i]);
      return;
    }
    case kDebugDsPriority: {
      const CDS_Priority* priority = g_DsPriorities.Get(index);
      if (priority == nullptr) break;
      start = WriteRange(out, priority->count, start, &c);
      for (int32_t i = 0; i < c; ++i) {
        Debug_WriteValue(out, priority->values[start + i]);
        const RValue& p = priority->priorities[start + i];
        // The priority follows its value as a bare f64 without a kind word, so every entry has the
        // same trailing 8 bytes.
        out.F64((p.kind & 0x0FFFFFFFu) == kValueNumber || (p.kind & 0x0FFFFFFFu) == kValueBool ? p.real : 0.0);
      }
      return;
    }
    case kDebugDsGrid: {
      const CDS_Grid* grid = g_DsGrids.Get(index);
      if (grid == nullptr) break;
      WriteGrid(out, *grid, start);
      return;
    }
    default:
      break;
  }
  out.U32(0xFFFFFFFFu);
}

}  // namespace

bool Debug_ReplyContainers(ByteReader& r, DebugWriter& out) {
  const uint32_t n = r.U32();
  // Each entry takes 12 bytes. Dividing what is left, rather than multiplying n, keeps a huge
  // count from wrapping past the check; 30 bytes left allow at most 2 entries.
  if (!r.Ok() || n > r.Left() / 12) return false;
  out.U32(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t kind = r.U32();
    const int32_t index = r.S32();
    const int32_t start = r.S32();
    out.U32(kind);
    out.U32(static_cast<uint32_t>(index));
    out.U32(static_cast<uint32_t>(start < 0 ? 0 : start));
    // Gets the start as received, not the 0 echoed above, because a negative value is what asks
    // for the whole container.
    WriteView(out, kind, index, start);
  }
  return r.Ok();
}

bool Debug_ReplyBuffers(ByteReader& r, DebugWriter& out) {
  const int32_t n = r.S32();
  if (!r.Ok() || n < 0 || static_cast<uint64_t>(n) > r.Left() / 8) return false;
  out.U32(static_cast<uint32_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t index = r.S32();
    const uint32_t page = r.U32();
    out.U32(static_cast<uint32_t>(index));
    const IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
      out.U32(0xFFFFFFFFu);
      continue;
    }
    const uint64_t size = buffer->m_size;
    uint64_t offset = static_cast<uint64_t>(page) * kDebugBufferPage;
    // Moves a page past the end back to the last one: size 2500 and page 9 give offset 2499 / 1024
    // * 1024 = 2048 and a count of 452. An empty buffer is handled apart, since size - 1 would
    // wrap.
    if (offset >= size) offset = size == 0 ? 0 : (size - 1) / kDebugBufferPage * kDebugBufferPage;
    const uint64_t count = size - offset < kDebugBufferPage ? size - offset : kDebugBufferPage;
    out.U32(static_cast<uint32_t>(size));
    out.U32(static_cast<uint32_t>(buffer->m_kind));
    out.U32(buffer->m_alignment);
    out.U32(buffer->m_cursor);
    out.U32(static_cast<uint32_t>(offset));
    out.U32(static_cast<uint32_t>(count));
    if (count > 0) out.Bytes(buffer->m_data + offset, count);
  }
  return r.Ok();
}

namespace {

// The slot of the element, with its container's proxy and type code; null
// when the container or the element does not exist.
RValue* ElementSlot(uint32_t kind, int32_t index, uint32_t element, uint32_t row, DS_GCProxy*** proxy,
                    int32_t* typeCode, void** container) {
  // Widened so that an element such as 0xFFFFFFFF stays a large positive number and fails the size
  // checks instead of turning negative.
  const int64_t e = element;
  switch (kind) {
    case kDebugDsList: {
      CDS_List* list = g_DsLists.Get(index);
      if (list == nullptr || e >= list->Size()) return nullptr;
      *proxy = &list->proxy;
      *typeCode = kDsTypeList;
      *container = list;
      return list->GetItem(static_cast<int32_t>(e));
    }
    case kDebugDsMap: {
      CDS_Map* map = g_DsMaps.Get(index);
      if (map == nullptr || e >= map->Size()) return nullptr;
      DsMapNode* node = map->FirstNode();
      // Same walk as the map view, so element n here is the n-th entry shown there. Only the
      // value's slot is returned; the key cannot be replaced this way.
      for (int64_t i = 0; i < e && node != nullptr; ++i) node = map->NextNode(node);
      if (node == nullptr) return nullptr;
      *proxy = &map->proxy;
      *typeCode = kDsTypeMap;
      *container = map;
      return &node->entry.value;
    }
    case kDebugDsStack: {
      CDS_Stack* stack = g_DsStacks.Get(index);
      if (stack == nullptr || e >= stack->count) return nullptr;
      *proxy = &stack->proxy;
      *typeCode = kDsTypeStack;
      *container = stack;
      return &stack->items[stack->count - 1 - e];
    }
    case kDebugDsQueue: {
      CDS_Queue* queue = g_DsQueues.Get(index);
      if (queue == nullptr || e >= queue->Size()) return nullptr;
      *proxy = &queue->proxy;
      *typeCode = kDsTypeQueue;
      *container = queue;
      return &queue->items[queue->head + e];
    }
    case kDebugDsPriority: {
      CDS_Priority* priority = g_DsPriorities.Get(index);
      if (priority == nullptr || e >= priority->count) return nullptr;
      *proxy = &priority->proxy;
      *typeCode = kDsTypePriority;
      *container = priority;
      // Gives the value's slot only; the priority stored beside it is left as it is.
      return &priority->values[e];
    }
    case kDebugDsGrid: {
      CDS_Grid* grid = g_DsGrids.Get(index);
      // The row is checked for grids alone; the other kinds ignore it.
      if (grid == nullptr || e >= grid->width || row >= static_cast<uint32_t>(grid->height)) return nullptr;
      *proxy = &grid->proxy;
      *typeCode = kDsTypeGrid;
      *container = grid;
      return grid->Cell(static_cast<int32_t>(e), static_cast<int32_t>(row));
    }
    default:
      return nullptr;
  }
}

}  // namespace

// The whole request is parsed before the lock is taken or a container is touched, so a malformed
// one changes nothing. A missing element is still a well-formed request: it writes 0 and returns
// true.
bool Debug_SetContainerElement(ByteReader& r, DebugWriter& out) {
  const uint32_t kind = r.U32();
  const int32_t index = r.S32();
  const uint32_t element = r.U32();
  const uint32_t row = r.U32();
  const uint32_t type = r.U32();
  RValue value{};
  if (type == 1) {
    const uint32_t n = r.U32();
    // Taken before Skip moves the reader on. The checks below run in order: n must be non-zero and
    // Skip must succeed before text[n - 1] is read.
    const uint8_t* text = r.Here();
    // The text must end in its NUL inside the request.
    if (!r.Ok() || n == 0 || !r.Skip(n) || text[n - 1] != 0) return false;
    RValue_CreateString(&value, reinterpret_cast<const char*>(text));
  } else {
    RValue_FromReal(&value, r.F64());
    if (!r.Ok()) return false;
  }
  // The map's entries are walked under the container registry's lock.
  Mutex* mutex = kind == kDebugDsMap ? Ds_Mutex() : nullptr;
  if (mutex != nullptr) mutex->Lock();
  DS_GCProxy** proxy = nullptr;
  int32_t typeCode = 0;
  void* container = nullptr;
  RValue* slot = ElementSlot(kind, index, element, row, &proxy, &typeCode, &container);
  if (slot != nullptr) Ds_Store(slot, &value, proxy, typeCode, container);
  if (mutex != nullptr) mutex->Unlock();
  // Releases this function's own value whether or not a slot was found, so a string made for a
  // missing element is not leaked.
  RValue_FreeIfCounted(&value);
  out.U32(slot != nullptr ? 1 : 0);
  return true;
}

namespace {

void WriteImage(DebugWriter& out, uint32_t id, uint32_t kind) {
  const bool surface = kind == 0;
  int32_t texture = static_cast<int32_t>(id);
  if (surface) {
    const Surface* s = GR_Surface_Find(static_cast<int32_t>(id));
    // An unknown surface becomes texture -1, which the next test turns into a null gpu and so into
    // the -1 reply.
    texture = s != nullptr ? s->texture : -1;
  }
  GPUTexture* gpu = texture >= 0 && GR_D3D_DeviceReady() ? GR_Texture_GetGPU(texture) : nullptr;
  if (gpu == nullptr || GR_Surface_FormatToDXGI(gpu->format) != GpuFormat::RGBA8 || gpu->width <= 0 ||
      gpu->height <= 0) {
    out.S32(-1);
    return;
  }
  // Four bytes per pixel, computed in 64 bits: 32768 by 32768 already comes to 2^32, too much for
  // a 32-bit product.
  const uint64_t bytes = static_cast<uint64_t>(gpu->width) * static_cast<uint64_t>(gpu->height) * 4;
  // A page that cannot fit the reply is not read back at all.
  if (!out.Fits(20 + bytes)) {
    out.S32(-1);
    return;
  }
  std::unique_ptr<uint8_t[]> pixels = surface ? GR_D3D_ReadTexturePixels(gpu, 0, 0, gpu->width, gpu->height)
                                              : GR_D3D_GetTexturePixels(gpu, 0, 0, gpu->width, gpu->height);
  // Nothing has been written for this image yet, so a failed read can still send the lone -1.
  // Writing the header earlier would leave it without its pixels.
  if (pixels == nullptr) {
    out.S32(-1);
    return;
  }
  out.S32(texture);
  out.S32(surface ? static_cast<int32_t>(id) : -1);
  out.U32(static_cast<uint32_t>(gpu->width));
  out.U32(static_cast<uint32_t>(gpu->height));
  out.U32(static_cast<uint32_t>(bytes));
  out.Bytes(pixels.get(), static_cast<size_t>(bytes));
}

}  // namespace

bool Debug_ReplyImages(ByteReader& r, DebugWriter& out) {
  const int32_t n = r.S32();
  if (!r.Ok() || n < 0 || static_cast<uint64_t>(n) > r.Left() / 8) return false;
  out.U32(static_cast<uint32_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t id = r.U32();
    const uint32_t kind = r.U32();
    // Pending drawing lands in the pages before they are read.
    if (GR_D3D_DeviceReady()) VertexBuilder_Flush();
    WriteImage(out, id, kind);
  }
  return true;
}
