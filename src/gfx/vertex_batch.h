// The immediate vertex batcher. Every immediate draw writes its vertices into
// one CPU batch through VertexBuilder_Alloc; requests with the same primitive
// kind, texture and format merge (except strips and fans), anything else
// flushes first. A flush copies the batch into a dynamic device vertex buffer
// (reused by discard when full; a ring grows only for larger batches) and
// draws it once with the current user shader or one of the
// four built-in shader pairs. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gpu/gpu_device.h"

class GPUTexture;

// Primitive kinds (script codes).
enum PrimitiveKind : int32_t {
  PR_POINTLIST = 1, PR_LINELIST = 2, PR_LINESTRIP = 3, PR_TRIANGLELIST = 4,
  PR_TRIANGLESTRIP = 5, PR_TRIANGLEFAN = 6,
};

// Built-in vertex layouts, named by stride.
constexpr uint32_t kBuiltinStride16 = 16;  // x, y, z, colour
constexpr uint32_t kBuiltinStride24 = 24;  // u, v, colour, x, y, z
constexpr uint32_t kBuiltinStride36 = 36;  // x, y, z, nx, ny, nz, colour, u, v

struct Vertex16 {
  float x, y, z;
  uint32_t colour;
};
struct Vertex24 {
  float u, v;
  uint32_t colour;
  float x, y, z;
};

// A device vertex buffer (ring records and frozen script vertex buffers).
struct VertexBufferM {
  VertexBufferM* next = nullptr;
  int32_t usageFlags = 0;  // 2 dynamic, CPU-writable
  std::shared_ptr<GpuBuffer> buffer;
  uint32_t format = 0;
  int32_t stride = 0;
  int32_t writeOffset = 0;
  int32_t capacity = 0;
  uint64_t lastUseFrame = 0;
};

// A user shader as the draw routine needs it (installed by the shader layer
// while a shader is current; null means the built-in shaders draw).
struct UserShaderDraw {
  GpuShader* vertexShader = nullptr;  // null: the shader has no device shader
  GpuShader* pixelShader = nullptr;
  int baseTextureStage = 0;
  void (*bindConstants)() = nullptr;
  GpuInputLayout* (*inputLayout)(uint32_t format) = nullptr;
};
void VertexBuilder_SetUserShader(const UserShaderDraw* shader);
const UserShaderDraw* VertexBuilder_UserShader();

uint8_t* VertexBuilder_Alloc(int32_t kind, GPUTexture* texture, uint32_t format, int32_t count);
void VertexBuilder_Unreserve(int32_t count);
void VertexBuilder_Flush();
void VertexBuilder_EndFrame();
void VertexBuilder_ForgetTexture(GPUTexture* t);
constexpr int32_t VertexBuilder_GetMaxVertices() { return 16384; }
constexpr int32_t VertexBuilder_GetMaxBytes() { return 589824; }

void GR_D3D_DrawVertices(int32_t kind, int32_t count, int32_t byteOffset, uint32_t format, GpuBuffer* buffer);
// Draws a range of a static buffer (a frozen script vertex buffer) at once:
// the batch is flushed first, the texture bound to the draw's stage.
void VertexBuilder_DrawVertexBuffer(int32_t kind, int32_t count, int32_t byteOffset, uint32_t format,
                                    GPUTexture* texture, VertexBufferM* buffer);
// Fills the record (capacity = count x stride bytes) and makes its device
// buffer. A negative count, or one whose bytes exceed INT32_MAX, goes to the
// device failure report ("GR_D3D_Device->CreateBuffer") and leaves the record
// without a buffer and with capacity 0; the result is then false.
bool GR_VertexBuffer_Create(VertexBufferM* record, uint32_t format, int32_t count, int32_t usageFlags);
void GR_VertexBuffer_Upload(VertexBufferM* record, const void* data, int32_t bytes);
void GR_VertexBuffer_Release(VertexBufferM* record);
void VertexBuilder_CreateDeviceObjects();
void VertexBuilder_ReleaseDeviceObjects();
void VertexBuilder_Shutdown();
inline bool VertexBuilder_FormatSupported(uint32_t usageMask) { return (usageMask & 6) == 6; }
inline bool VertexBuilder_CanDrawDirect(int32_t kind) { return kind != PR_TRIANGLEFAN; }

// Statistics: batches drawn and vertices this frame, ring size.
struct VertexBatchStats {
  int32_t allocCalls = 0;
  int32_t batches = 0;
  int64_t verticesThisFrame = 0;
  int32_t ringCount = 0;
  uint64_t frame = 0;
};
const VertexBatchStats& VertexBuilder_Stats();
// Sees every batch as it is flushed (kind, vertex format, the vertices, their
// count), device or not; null to stop. For tests that check what the shapes
// write without rasterising it.
using VertexBatchObserver = void (*)(int32_t kind, uint32_t format, const uint8_t* vertices, int32_t count);
void VertexBuilder_SetObserver(VertexBatchObserver observer);
