// The vector mesh cache: plain-colour shapes drawn from static vertex buffers
// built once and reused across frames. Per shape a table of variants (one per
// colour transform and vertex format), per variant a short list of meshes for
// different fringe scales, one least-recently-used list over all meshes with
// a byte budget, eviction that spares meshes drawn in the last three frames,
// and a slow per-frame pruning of meshes unused for a long time.
//
// The renderer (vector_sprite_draw.cpp) asks VectorMeshCache_Lookup for a
// mesh; the frame tick calls VectorMeshCache_Trim; freeing a shape detaches
// its meshes (they stay charged until trimmed or evicted). Main thread only.
#pragma once

#include <cstdint>

#include "gfx/vertex_batch.h"

struct VectorShape;
struct VectorDrawContext;
struct VectorColourTransform;
struct MeshVariant;

// Every mesh is charged its vertex bytes plus this bookkeeping overhead.
constexpr int64_t kMeshEntryOverhead = 72;
// Meshes drawn within this many frames are never evicted to make room.
constexpr int64_t kMeshRecentFrames = 3;
constexpr int32_t kMeshCacheDefaultLimit = 32 * 1024 * 1024;
constexpr float kMeshCacheDefaultPruneFraction = 0.01f;
constexpr int64_t kMeshCacheDefaultPruneAge = 1800;  // frames: half a minute at 60 fps

struct MeshEntry {
  float scale = 0.0f;  // fringe scale it was built for; 0 without anti-aliasing
  VertexBufferM buffer;
  int32_t vertexCount = 0;  // vertices written (and drawn)
  int32_t stride = 16;
  int64_t bytes = 0;        // vertexCount x stride
  int64_t lastDrawn = 0;    // frame number
  MeshVariant* variant = nullptr;  // null once detached: never reused
  MeshEntry* variantPrev = nullptr;
  MeshEntry* variantNext = nullptr;
  MeshEntry* older = nullptr;  // global list, oldest-used first
  MeshEntry* newer = nullptr;
};

// Lookup-or-build for `shape` under this look; null when the shape must be
// drawn immediately (caching off, textured shape, no room, no device buffer).
MeshEntry* VectorMeshCache_Lookup(VectorShape* shape, const VectorDrawContext& ctx, const VectorColourTransform& look);
// Frees meshes oldest first (see the .cpp); true when enough was freed.
bool VectorMeshCache_Evict(int64_t bytesWanted, MeshVariant* building, bool onlyOld, int64_t cutoff, int64_t most);
void VectorMeshCache_Trim();
void VectorMeshCache_SetLimit(int32_t bytes);
// Frames since the oldest mesh was drawn; -1 when the cache is empty.
int64_t VectorMeshCache_OldestEntryAge();
void MeshVariant_DetachEntry(MeshEntry* mesh, bool deleteEmptyVariant);
void VectorShape_FreeVariants(VectorShape* shape);

int32_t VectorMeshCache_GetLimit();
void VectorMeshCache_SetPruneFraction(double fraction);  // clamped to 0..1
float VectorMeshCache_GetPruneFraction();
void VectorMeshCache_SetPruneAge(int64_t frames);
int64_t VectorMeshCache_GetPruneAge();
int32_t VectorMeshCache_GetUsed();
int32_t VectorMeshCache_GetMaxUsed();
int32_t VectorMeshCache_MeshCount();

// The frame number meshes are stamped with; the vertex batcher's frame count
// unless set (tests step it by hand). Null restores the default.
using MeshCacheFrameCounter = int64_t (*)();
void VectorMeshCache_SetFrameCounter(MeshCacheFrameCounter counter);
// Frees every mesh and puts the settings back to their start values.
void VectorMeshCache_Reset();
