// Vertex formats: ordered element lists (type and usage) with their stride,
// usage mask and input-layout element descriptions, stored by id (bit 24 set)
// in one table with a one-entry lookup cache. The batcher and the shader layer
// look formats up on every batch. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/gpu_device.h"

constexpr int32_t kVertexFormatIdBit = 0x1000000;

struct VertexFormatElement {
  uint32_t offset;
  uint32_t type;   // 1 float1 .. 4 float4, 5 colour, 6 ubyte4
  uint32_t usage;  // 1 POSITION .. 14 SAMPLE
  uint32_t bit;    // 1 << element index
};

struct VertexFormat {
  int32_t id = 0;
  std::vector<VertexFormatElement> elements;
  std::vector<GpuInputElement> elementDescs;  // made when the format is ended
  uint32_t elementBits = 0;
  uint32_t stride = 0;
  uint32_t usageMask = 0;
};

int VertexFormat_TypeSize(uint32_t type);
int VertexFormat_ComponentCount(uint32_t type);
int VertexFormat_ComponentBytes(uint32_t type);
const char* VertexFormat_UsageName(uint32_t usage);

VertexFormat* VertexFormat_Find(int32_t id);
bool VertexFormat_Equals(const VertexFormat* a, const VertexFormat* b);
void VertexFormat_AddElement(VertexFormat* f, uint32_t type, uint32_t usage, uint32_t bit);
void VertexFormat_BuildElementDescs(VertexFormat* f);
// Stores a finished format under a new id and returns the id.
int32_t VertexFormat_Store(VertexFormat* f);
// Removes and deletes a format; false when the id is unknown.
bool VertexFormat_Delete(int32_t id);
void VertexFormat_DeleteAll();

// Registers the vertex format built-ins (vertex_format_get_info is not among
// them yet: see the module's notes).
void VertexFormat_RegisterBuiltins();
