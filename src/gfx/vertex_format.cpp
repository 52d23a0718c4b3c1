// Vertex format records and their table.
#include "gfx/vertex_format.h"

#include <map>
#include <memory>

#include "gfx/vertex_batch.h"

namespace {

// The map owns each stored format, while g_cache only borrows a pointer into it. Code that erases
// an entry must therefore also drop the cache if it points there.
std::map<int32_t, std::unique_ptr<VertexFormat>> g_formats;
VertexFormat* g_cache = nullptr;
int32_t g_idCounter = 0;

const char* const kUsageNames[] = {"INVALID", "POSITION", "COLOR", "NORMAL", "TEXCOORD",
                                   "BLENDWEIGHT", "BLENDINDICES", "PSIZE", "TANGENT", "BINORMAL",
                                   "TESSFACTOR", "POSITIONT", "FOG", "DEPTH", "SAMPLE"};

GpuFormat DeviceFormat(uint32_t type) {
  switch (type) {
    case 1: return GpuFormat::R32F;
    case 2: return GpuFormat::RG32F;
    case 3: return GpuFormat::RGB32F;
    case 4: return GpuFormat::RGBA32F;
    case 5: return GpuFormat::RGBA8;
    case 6: return GpuFormat::RGBA8UInt;
    default: return GpuFormat::Unknown;
  }
}

}  // namespace

int VertexFormat_TypeSize(uint32_t t) {
  switch (t) {
    case 1: return 4;
    case 2: return 8;
    case 3: return 12;
    case 4: return 16;
    case 5:
    case 6: return 4;
    default: return 0;
  }
}

// Types 5 and 6 count as one packed 4-byte component, so count times component bytes equals the
// type size: float3 gives 3 * 4 = 12, colour 1 * 4 = 4.
int VertexFormat_ComponentCount(uint32_t t) {
  return t >= 1 && t <= 4 ? int(t) : (t == 5 || t == 6) ? 1 : 0;
}

int VertexFormat_ComponentBytes(uint32_t t) { return t >= 1 && t <= 6 ? 4 : 0; }

const char* VertexFormat_UsageName(uint32_t usage) { return usage < 15 ? kUsageNames[usage] : "INVALID"; }

VertexFormat* VertexFormat_Find(int32_t id) {
  if (g_cache && g_cache->id == id) return g_cache;
  auto it = g_formats.find(id);
  // A miss also overwrites the cache with null, so the next call searches the map again.
  g_cache = it == g_formats.end() ? nullptr : it->second.get();
  return g_cache;
}

// Compares the element lists only, in order; the ids play no part. Both pointers must be non-null.
bool VertexFormat_Equals(const VertexFormat* a, const VertexFormat* b) {
  if (a->elements.size() != b->elements.size()) return false;
  for (size_t i = 0; i < a->elements.size(); i++) {
    const VertexFormatElement &x = a->elements[i], &y = b->elements[i];
    if (x.offset != y.offset || x.type != y.type || x.usage != y.usage || x.bit != y.bit) return false;
  }
  return true;
}

void VertexFormat_AddElement(VertexFormat* f, uint32_t type, uint32_t usage, uint32_t bit) {
  uint32_t offset = 0;
  // Elements are packed without padding, so the new offset is the sum of the earlier sizes.
  // Float3, colour, float2 gives offsets 0, 12 and 16, and a stride of 24.
  for (const VertexFormatElement& e : f->elements) offset += uint32_t(VertexFormat_TypeSize(e.type));
  f->elements.push_back({offset, type, usage, bit});
  f->elementBits |= bit;
  f->stride = offset + uint32_t(VertexFormat_TypeSize(type));
  f->usageMask |= 1u << (usage & 31);
}

void VertexFormat_BuildElementDescs(VertexFormat* f) {
  uint32_t perUsage[15] = {};
  f->elementDescs.clear();
  for (const VertexFormatElement& e : f->elements) {
    GpuInputElement d;
    d.semantic = VertexFormat_UsageName(e.usage);
    // Repeats of a usage are numbered in element order: two elements of usage 4 become TEXCOORD 0
    // and TEXCOORD 1.
    d.semanticIndex = e.usage < 15 ? perUsage[e.usage]++ : 0;
    d.format = DeviceFormat(e.type);
    d.offset = e.offset;
    f->elementDescs.push_back(d);
  }
}

int32_t VertexFormat_Store(VertexFormat* f) {
  // The first id is 0x1000000 and the next 0x1000001. Deleting formats does not rewind the
  // counter.
  int32_t id = g_idCounter | kVertexFormatIdBit;
  g_idCounter++;
  f->id = id;
  VertexFormat_BuildElementDescs(f);
  // The table takes ownership here, so the caller must not delete f afterwards.
  g_formats[id].reset(f);
  return id;
}

bool VertexFormat_Delete(int32_t id) {
  // Flush while the format still exists, since batches look their format up by id.
  VertexBuilder_Flush();
  auto it = g_formats.find(id);
  if (it == g_formats.end()) return false;
  if (g_cache == it->second.get()) g_cache = nullptr;
  g_formats.erase(it);
  return true;
}

void VertexFormat_DeleteAll() {
  VertexBuilder_Flush();
  g_formats.clear();
  g_cache = nullptr;
}
