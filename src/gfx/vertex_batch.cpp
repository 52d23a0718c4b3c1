// The immediate vertex batcher, its ring of dynamic vertex buffers and the
// draw routine with the built-in shader pairs.
#include "gfx/vertex_batch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "base/console.h"
#include "gfx/d3d_device.h"
#include "gfx/device_state.h"
#include "gfx/gpu_texture.h"
#include "gfx/render_state.h"
#include "gfx/vertex_format.h"
#include "platform/gpu/gpu_builtin_shaders.h"

namespace {

// Vertices are gathered on the CPU into one open batch, and a flush copies them into a dynamic
// vertex buffer and draws them with a built-in or user shader. VertexBuilder_Alloc extends the
// batch while kind, texture, format and render state stay the same; a change in one of them
// flushes it and opens another. The flush picks a place in the ring of buffers, then goes through
// GR_D3D_DrawVertices, which VertexBuilder_DrawVertexBuffer also uses for ready-made buffers.
// Batch, ring, shader pairs and user shader are file-wide state without locks.
// VertexBuilder_CreateDeviceObjects must have run before the built-in shaders and layouts can be
// used.
struct Batch {
  int32_t kind = -1;
  GPUTexture* texture = nullptr;
  uint32_t format = 0;
  int32_t stride = 0;
  // While set, the next request cannot join this batch. It stays set for strips and fans, whose
  // vertices would connect to those of the next primitive if they were merged.
  bool breakFlag = true;
  int32_t count = 0;
  std::unique_ptr<uint8_t[]> memory;
  // Bytes allocated in memory; capacity is this divided by the current stride, so it changes with
  // the format even when the memory does not.
  int32_t size = 0;
  int32_t capacity = 0;  // vertices
};

// Layouts are cached per pair because an input layout is created against a particular vertex
// shader. The same script format can therefore have one layout here and another in a different
// pair.
struct Pair {
  std::shared_ptr<GpuShader> vs, ps;
  std::map<uint32_t, std::shared_ptr<GpuInputLayout>> layouts;  // per script format
};

Batch g_batch;
// The head owns the linked list of records through their next pointers; g_ringCurrent only points
// at one of them and must be cleared when the list is deleted.
VertexBufferM* g_ringHead = nullptr;
VertexBufferM* g_ringCurrent = nullptr;
VertexBatchStats g_stats;
// Borrowed, not owned: the object set here has to stay alive until it is replaced or cleared, as
// each draw reads it.
const UserShaderDraw* g_userShader = nullptr;
VertexBatchObserver g_observer = nullptr;
// Pairs: 0 model, 1 lit model, 2 colour, 3 texture.
Pair g_pairs[4];
std::shared_ptr<GpuInputLayout> g_layout16, g_layout24, g_layout36;

// A script format is looked up by its id, while a built-in format's value is its own stride in
// bytes, so 24 means 24 bytes per vertex. An unknown id gives 1, which keeps the divisions by
// stride valid.
int32_t StrideOf(uint32_t format) {
  if (format & kVertexFormatIdBit) {
    VertexFormat* f = VertexFormat_Find(int32_t(format));
    if (!f) {
      g_pDebugConsole->Output("Invalid vertex format: 0x%x\n", format);
      return 1;
    }
    return int32_t(f->stride);
  }
  return int32_t(format);
}

// Gives the smallest power of two not below v: 5 becomes 8, 96 becomes 128, and 0 becomes 1.
uint32_t NextPowerOfTwo(uint32_t v) {
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// The last number of each element is its byte offset, and these must match what the callers write.
// Here 12 bytes of position and 4 of colour make 16; in the 24-byte layout the texture coordinates
// come first and the position last.
const GpuInputElement kLayout16[] = {{"POSITION", 0, GpuFormat::RGB32F, 0}, {"COLOR", 0, GpuFormat::RGBA8, 12}};
const GpuInputElement kLayout24[] = {{"TEXCOORD", 0, GpuFormat::RG32F, 0},
                                     {"COLOR", 0, GpuFormat::RGBA8, 8},
                                     {"POSITION", 0, GpuFormat::RGB32F, 12}};
const GpuInputElement kLayout36[] = {{"POSITION", 0, GpuFormat::RGB32F, 0},
                                     {"NORMAL", 0, GpuFormat::RGB32F, 12},
                                     {"COLOR", 0, GpuFormat::RGBA8, 24},
                                     {"TEXCOORD", 0, GpuFormat::RG32F, 28}};

// Finds or creates the layout of a script format for this pair. A null result is stored as well,
// so a failed creation is not repeated on every draw; GR_D3D_DrawVertices then refuses the draw
// until the device objects are released and the cache is cleared.
GpuInputLayout* ScriptLayout(Pair& pair, VertexFormat* f) {
  auto it = pair.layouts.find(uint32_t(f->id));
  if (it != pair.layouts.end()) return it->second.get();
  std::shared_ptr<GpuInputLayout> l;
  if (pair.vs) {
    GR_D3D_Device->CreateInputLayout(f->elementDescs.data(), int(f->elementDescs.size()), *pair.vs, &l);
  }
  pair.layouts[uint32_t(f->id)] = l;
  return l.get();
}

}  // namespace

void VertexBuilder_SetUserShader(const UserShaderDraw* shader) { g_userShader = shader; }
const UserShaderDraw* VertexBuilder_UserShader() { return g_userShader; }
const VertexBatchStats& VertexBuilder_Stats() { return g_stats; }

// Reserves n vertices and returns where the caller writes them. The memory is not initialised, and
// the pointer holds only until the next call, which may flush the batch or move its memory.
uint8_t* VertexBuilder_Alloc(int32_t kind, GPUTexture* texture, uint32_t format, int32_t n) {
  g_stats.allocCalls++;
  Batch& b = g_batch;
  int32_t keep = 0;
  // Pending render state also ends the batch: vertices already gathered must be drawn with the old
  // state, and the flush applies the new one only after drawing them.
  bool fast = texture == b.texture && kind == b.kind && format == b.format && RenderState().AnyDirty() == 0 &&
              !b.breakFlag && b.count + n <= b.capacity;
  int64_t needed;
  if (fast) {
    needed = int64_t(b.count + n) * b.stride;
  } else {
    int32_t old = b.count;
    VertexBuilder_Flush();
    b.kind = kind;
    b.texture = texture;
    b.format = format;
    b.stride = StrideOf(format);
    b.breakFlag = kind == PR_LINESTRIP || kind == PR_TRIANGLESTRIP || kind == PR_TRIANGLEFAN;
    // The flush has already emptied the batch, so keep moves no vertices; it only enlarges the
    // request so that a batch that ran out of room gets more next time. With stride 24 and n = 4,
    // 96 bytes give a 128-byte block holding 5 vertices. The next 4 do not fit, so 8 * 24 = 192 is
    // asked for, giving 256 bytes and room for 10.
    keep = (old + n > b.capacity && old + n <= VertexBuilder_GetMaxVertices()) ? old : 0;
    needed = int64_t(keep + n) * b.stride;
  }
  if (b.stride <= 0) {
    // A format without elements cannot be drawn; its vertices go nowhere.
    static uint8_t sink[16];
    // With kind -1 the following flush draws nothing, and the next real request opens a new batch.
    b.kind = -1;
    b.count = 0;
    return sink;
  }
  if (needed > b.size) {
    uint32_t size = NextPowerOfTwo(uint32_t(needed));
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    if (b.memory) std::memcpy(grown.get(), b.memory.get(), size_t(b.count) * size_t(b.stride));
    b.memory = std::move(grown);
    b.size = int32_t(size);
  }
  // Recomputed on each call because the stride may have changed over the same memory: 128 bytes
  // hold 8 vertices of 16 bytes but only 3 of 36.
  if (b.stride > 0) b.capacity = b.size / b.stride;
  uint8_t* at = b.memory.get() + size_t(b.count) * size_t(b.stride);
  b.count += n;
  return at;
}

// Gives back vertices from the end of the latest reservation, for a caller that asked for more
// than it wrote. The count stops at zero.
void VertexBuilder_Unreserve(int32_t count) { g_batch.count = std::max(0, g_batch.count - count); }

// Clears the batch's pointer so that it cannot dangle, and so that a new texture at the same
// address is not taken for the old one. Vertices still pending are then drawn with no texture, so
// flush first if they need it.
void VertexBuilder_ForgetTexture(GPUTexture* t) {
  if (g_batch.texture == t) g_batch.texture = nullptr;
}

void VertexBuilder_SetObserver(VertexBatchObserver observer) { g_observer = observer; }

// Draws the open batch and closes it, then applies the pending render state. That last step
// happens for an empty batch too, so callers can use this to bring the state up to date.
void VertexBuilder_Flush() {
  Batch& b = g_batch;
  // The observer sees the batch as it was gathered, before a fan is expanded, and is called even
  // when there is no device.
  if (g_observer && b.kind >= 0 && b.count > 0) g_observer(b.kind, b.format, b.memory.get(), b.count);
  if (b.kind >= 0 && b.count > 0 && GR_D3D_Device) {
    int32_t n = b.count, drawKind = b.kind;
    bool fan = b.kind == PR_TRIANGLEFAN;
    if (fan) {
      // A fan is drawn as a triangle list, one triangle for each vertex after the second: 5
      // vertices give 3 triangles, or 9 vertices. Fewer than 3 give zero or less, and nothing is
      // drawn.
      n = (b.count - 2) * 3;
      drawKind = PR_TRIANGLELIST;
    }
    if (n > 0) {
      int32_t bytes = n * b.stride;
      VertexBufferM* rec = nullptr;
      // Only records that hold a device buffer are ever current (below). A
      // batch goes after the last one in the current buffer; when it no
      // longer fits there the buffer starts again from its beginning, mapped
      // with discard (the device renames storage a draw still reads), so one
      // frame of many batches reuses one buffer instead of making a new one
      // per flush. Another record is sought only for a batch larger than the
      // current buffer.
      if (g_ringCurrent) {
        // Rounds the write position up to a multiple of this batch's stride, as the previous batch
        // may have used another: 100 with stride 24 becomes 120.
        int32_t offset = (g_ringCurrent->writeOffset + b.stride - 1) / b.stride * b.stride;
        if (offset + bytes <= g_ringCurrent->capacity) {
          g_ringCurrent->writeOffset = offset;
          rec = g_ringCurrent;
        } else if (bytes <= g_ringCurrent->capacity) {
          rec = g_ringCurrent;
          rec->writeOffset = 0;
        } else {
          for (VertexBufferM* r = g_ringHead; r; r = r->next) {
            if (r->capacity >= bytes && r->buffer) {
              rec = r;
              rec->writeOffset = 0;
              break;
            }
          }
        }
      }
      if (!rec) {
        auto fresh = std::make_unique<VertexBufferM>();
        // Rounding down to whole vertices cannot cut the batch short, because bytes is itself a
        // multiple of the stride.
        int32_t cap = std::max(bytes, VertexBuilder_GetMaxBytes()) / b.stride * b.stride;
        GR_VertexBuffer_Create(fresh.get(), b.format, cap / b.stride, 2);
        fresh->capacity = cap;
        // A record whose buffer could not be made never joins the ring: kept
        // current, every later batch would fit into it and be dropped. This
        // batch is lost; the next one asks for a buffer again.
        if (fresh->buffer) {
          rec = fresh.release();
          if (!g_ringHead) {
            g_ringHead = rec;
          } else {
            VertexBufferM* tail = g_ringHead;
            while (tail->next) tail = tail->next;
            tail->next = rec;
          }
          g_stats.ringCount++;
        }
      }
      if (rec) g_ringCurrent = rec;
      GpuMapped mapped;
      // Offset 0 maps with discard. Any other offset promises the device that earlier data is left
      // alone, which holds because the batch is written after the last one in this buffer.
      // Resetting writeOffset to 0 is thus what selects the discard.
      if (rec && rec->buffer &&
          !Gpu_Failed(GR_D3D_Device->MapBuffer(rec->buffer.get(),
                                               rec->writeOffset ? GpuMap::WriteNoOverwrite : GpuMap::WriteDiscard,
                                               &mapped))) {
        rec->lastUseFrame = g_stats.frame;
        uint8_t* dst = mapped.data + rec->writeOffset;
        size_t s = size_t(b.stride);
        if (fan) {
          // Each triangle takes vertex 0 and the neighbours i and i + 1, the latter two in one
          // copy. Five vertices give (0,1,2), (0,2,3) and (0,3,4).
          for (int32_t i = 1; i <= b.count - 2; i++) {
            std::memcpy(dst, b.memory.get(), s);
            std::memcpy(dst + s, b.memory.get() + size_t(i) * s, 2 * s);
            dst += 3 * s;
          }
        } else {
          std::memcpy(dst, b.memory.get(), size_t(n) * s);
        }
        GR_D3D_Device->UnmapBuffer(rec->buffer.get());
        int stage = g_userShader ? g_userShader->baseTextureStage : 0;
        GR_D3D_SetTexture(stage, b.texture);
        GR_D3D_DrawVertices(drawKind, n, rec->writeOffset, b.format, rec->buffer.get());
        // Advanced only after a successful map, so a batch that could not be written leaves no
        // gap.
        rec->writeOffset += n * b.stride;
        g_stats.verticesThisFrame += n;
        g_stats.batches++;
      }
    }
  }
  b.count = 0;
  b.kind = -1;
  // Together with kind -1 this makes the next VertexBuilder_Alloc open a new batch rather than
  // extend the closed one.
  b.breakFlag = true;
  RenderState().Flush();
}

// Drops whatever is still in the batch without drawing it, so the frame's last VertexBuilder_Flush
// has to come first. The ring buffers are kept for the next frame; ringCount is not reset for that
// reason.
void VertexBuilder_EndFrame() {
  g_stats.frame++;
  g_batch.count = 0;
  g_batch.kind = -1;
  g_stats.allocCalls = 0;
  g_stats.batches = 0;
  g_stats.verticesThisFrame = 0;
}

// Chooses shaders and input layout, binds everything and draws. A user shader takes precedence;
// otherwise the format decides the pair, and the lighting switch chooses between the model and lit
// model pairs. The offset is in bytes, and the texture must be set by the caller.
void GR_D3D_DrawVertices(int32_t kind, int32_t count, int32_t offset, uint32_t format, GpuBuffer* buffer) {
  GpuDevice* dev = GR_D3D_Device;
  if (!dev || !buffer || count <= 0) return;
  int32_t stride = StrideOf(format);
  Pair* pair = &g_pairs[2];
  GpuInputLayout* layout = g_layout36.get();
  GpuShader* vs = pair->vs.get();
  GpuShader* ps = pair->ps.get();
  bool lighting = DeviceState().values.lightingEnable != 0;
  bool user = g_userShader != nullptr;
  if (user) {
    if (g_userShader->vertexShader) {
      vs = g_userShader->vertexShader;
      ps = g_userShader->pixelShader;
      if (g_userShader->bindConstants) g_userShader->bindConstants();
      layout = g_userShader->inputLayout ? g_userShader->inputLayout(format) : nullptr;
      DeviceState_MarkDirty(0x7001);
    }
  } else if (format & kVertexFormatIdBit) {
    VertexFormat* f = VertexFormat_Find(int32_t(format));
    if (f) {
      if (f->usageMask == 0x6) pair = &g_pairs[2];
      else if (f->usageMask == 0x16) pair = &g_pairs[3];
      else if (f->usageMask == 0x1E) pair = &g_pairs[lighting ? 1 : 0];
      if (f->usageMask == 0x6 || f->usageMask == 0x16 || f->usageMask == 0x1E) {
        layout = ScriptLayout(*pair, f);
        vs = pair->vs.get();
        ps = pair->ps.get();
      }
    }
  } else if (format == kBuiltinStride16) {
    layout = g_layout16.get();
  } else if (format == kBuiltinStride24) {
    pair = &g_pairs[3];
    layout = g_layout24.get();
    vs = pair->vs.get();
    ps = pair->ps.get();
  } else if (format == kBuiltinStride36) {
    pair = &g_pairs[lighting ? 1 : 0];
    vs = pair->vs.get();
    ps = pair->ps.get();
  }
  // Without a layout the vertex data cannot be matched to the shader's inputs, so the draw is
  // dropped before any of the bindings below change.
  if (!layout) {
    g_pDebugConsole->Output("Draw failed due to invalid input layout\n");
    return;
  }
  dev->IASetVertexBuffer(buffer, uint32_t(stride), uint32_t(offset));
  // Kinds 2 to 5 share their numbers with the device topologies and are cast directly; any other
  // kind is drawn as points.
  dev->IASetTopology(kind >= 2 && kind <= 5 ? GpuTopology(kind) : GpuTopology::PointList);
  dev->IASetInputLayout(layout);
  dev->VSSetShader(vs);
  dev->PSSetShader(ps);
  // The device state is applied after the shaders are bound and just before the draw; the argument
  // tells it whether a built-in shader is in use.
  DeviceState_Apply(!user);
  // The first vertex is 0 because the byte offset was already given when the buffer was bound.
  dev->Draw(uint32_t(count), 0);
}

void VertexBuilder_DrawVertexBuffer(int32_t kind, int32_t count, int32_t byteOffset, uint32_t format,
                                    GPUTexture* texture, VertexBufferM* buffer) {
  // Flushing first keeps the drawing order: vertices gathered earlier reach the target before this
  // buffer. It also applies pending render state, and it happens even if the checks below then
  // reject the buffer.
  VertexBuilder_Flush();
  if (!GR_D3D_Device || !buffer || !buffer->buffer || count <= 0) return;
  GR_D3D_SetTexture(g_userShader ? g_userShader->baseTextureStage : 0, texture);
  GR_D3D_DrawVertices(kind, count, byteOffset, format, buffer->buffer.get());
  g_stats.verticesThisFrame += count;
  g_stats.batches++;
}

// Fills in the record and asks the device for its buffer. A true result means only that the size
// was accepted; whether a buffer exists is seen from rec->buffer, which is what the flush tests.
bool GR_VertexBuffer_Create(VertexBufferM* rec, uint32_t format, int32_t count, int32_t usageFlags) {
  rec->format = format;
  rec->stride = StrideOf(format);
  rec->usageFlags = usageFlags;
  // The byte size must fit the record's 32-bit capacity: a count whose bytes
  // do not fit is refused the way a failed device buffer is, with no buffer.
  const int64_t bytes = int64_t(count) * rec->stride;
  // The product is taken in 64 bits so that it can be compared before narrowing: 100,000,000
  // vertices of 24 bytes are 2,400,000,000 bytes, above the limit of 2,147,483,647.
  if (count < 0 || bytes > INT32_MAX) {
    rec->capacity = 0;
    rec->buffer.reset();
    GR_D3D_CheckHR(kGpuErrInvalidArg, "GR_D3D_Device->CreateBuffer", __FILE__, __LINE__);
    return false;
  }
  rec->capacity = int32_t(bytes);
  GpuBufferDesc d;
  // At least one byte is requested, so a record for zero vertices does not ask for an empty
  // buffer; its capacity still says 0.
  d.byteWidth = uint32_t(std::max(rec->capacity, 1));
  d.bindFlags = kGpuBindVertexBuffer;
  // Bit 1 of the flags asks for a buffer the CPU can map, as the ring needs. Without it the buffer
  // has no CPU access and is filled through GR_VertexBuffer_Upload.
  d.usage = (usageFlags & 2) ? GpuUsage::Dynamic : GpuUsage::Default;
  d.cpuAccess = (usageFlags & 2) ? kGpuCpuWrite : 0;
  if (GR_D3D_Device) {
    GR_D3D_CheckHR(GR_D3D_Device->CreateBuffer(d, nullptr, &rec->buffer), "GR_D3D_Device->CreateBuffer",
                   __FILE__, __LINE__);
  }
  return true;
}

// Copies from the start of the buffer and cuts the length to the record's capacity; data must hold
// at least that many bytes. Without a buffer or device it does nothing.
void GR_VertexBuffer_Upload(VertexBufferM* rec, const void* data, int32_t bytes) {
  if (!rec->buffer || !GR_D3D_Device) return;
  GpuBox box{0, 0, 0, std::min(bytes, rec->capacity), 1, 1};
  GR_D3D_Device->UpdateBuffer(rec->buffer.get(), &box, data);
}

void GR_VertexBuffer_Release(VertexBufferM* rec) { rec->buffer.reset(); }

// Releases the old objects first, so it can be called again for a new device. The shaders come
// before the layouts because each layout is created from a vertex shader, and a layout whose
// shader failed stays null.
void VertexBuilder_CreateDeviceObjects() {
  VertexBuilder_ReleaseDeviceObjects();
  GpuDevice* dev = GR_D3D_Device;
  if (!dev) return;
  // The order must match the indices of g_pairs, since GR_D3D_DrawVertices selects pairs by
  // number.
  const GpuBuiltinShader vsIds[4] = {GpuBuiltinShader::ModelVS, GpuBuiltinShader::LitModelVS,
                                     GpuBuiltinShader::ColourVS, GpuBuiltinShader::TextureVS};
  for (int i = 0; i < 4; i++) {
    GR_D3D_CheckHR(dev->CreateShader(Gpu_BuiltinShader(vsIds[i]), &g_pairs[i].vs), "", __FILE__, __LINE__);
    GpuBuiltinShader psId = i == 2 ? GpuBuiltinShader::UntexturedPS : GpuBuiltinShader::TexturedPS;
    GR_D3D_CheckHR(dev->CreateShader(Gpu_BuiltinShader(psId), &g_pairs[i].ps), "", __FILE__, __LINE__);
  }
  if (g_pairs[0].vs) {
    // Made from the model shader but also used with the lit model pair, so both vertex shaders
    // have to accept this layout.
    GR_D3D_CheckHR(dev->CreateInputLayout(kLayout36, 4, *g_pairs[0].vs, &g_layout36),
                   "GR_D3D_Device->CreateInputLayout", __FILE__, __LINE__);
  }
  if (g_pairs[2].vs) {
    GR_D3D_CheckHR(dev->CreateInputLayout(kLayout16, 2, *g_pairs[2].vs, &g_layout16),
                   "GR_D3D_Device->CreateInputLayout", __FILE__, __LINE__);
  }
  if (g_pairs[3].vs) {
    GR_D3D_CheckHR(dev->CreateInputLayout(kLayout24, 3, *g_pairs[3].vs, &g_layout24),
                   "GR_D3D_Device->CreateInputLayout", __FILE__, __LINE__);
  }
}

// Frees the ring, the layouts and the shaders, and can be called when there are none. The CPU
// batch is left as it is, and a later flush creates a new ring buffer because g_ringCurrent is
// null.
void VertexBuilder_ReleaseDeviceObjects() {
  while (g_ringHead) {
    VertexBufferM* next = g_ringHead->next;
    delete g_ringHead;
    g_ringHead = next;
  }
  g_ringCurrent = nullptr;
  g_stats.ringCount = 0;
  g_layout16.reset();
  g_layout24.reset();
  g_layout36.reset();
  for (Pair& p : g_pairs) {
    p.vs.reset();
    p.ps.reset();
    // The script layouts belong to the shaders just dropped, and clearing them also lets formats
    // stored with a null layout be tried again.
    p.layouts.clear();
  }
}

void VertexBuilder_Shutdown() {}
