// The vector mesh cache (see vector_sprite_cache.h).
//
// Byte accounting is kept in 64 bits: with a budget near the 32-bit limit a
// 32-bit sum of used bytes and a new mesh would wrap and let the cache grow
// without bound. The built-ins still report 32-bit values, clamped.
#include "drawing/vector_sprite_cache.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "drawing/vector_sprite.h"

// ---------------------------------------------------------------------------
// Variants
// ---------------------------------------------------------------------------

struct MeshVariantKey {
  bool textured = false;
  uint16_t values[8] = {};  // e0..e3, o0..o3, each cut to 16 bits

  bool operator==(const MeshVariantKey& o) const {
    // Comparing raw bytes works because the array holds plain 16-bit integers with no padding
    // between them.
    return textured == o.textured && std::memcmp(values, o.values, sizeof values) == 0;
  }
  // A 64-bit mix of the identity; identity itself is decided by ==.
  uint64_t Signature() const {
    // The two vertex formats start from different seeds, so equal colours in different formats
    // seldom collide.
    uint64_t h = textured ? 0x9E3779B97F4A7C15ull : 0x632BE59BD9B4E019ull;
    for (uint16_t v : values) {
      h ^= v;
      h *= 0x100000001B3ull;
      h ^= h >> 29;
    }
    return h;
  }
};

struct MeshVariantKeyHash {
  size_t operator()(const MeshVariantKey& k) const {
    uint64_t s = k.Signature();
    return size_t(((s >> 32) + (s & 0xFFFFFFFFu)) & 0x7FFFFFFFu);
  }
};

struct MeshVariant {
  MeshVariantKey key;
  VectorShape* shape = nullptr;
  MeshEntry* head = nullptr;  // most recently reused first
  int32_t count = 0;
};

// What a shape's `variants` pointer holds.
struct MeshVariantTable {
  // Meshes keep raw pointers to their variant. Each variant has its own heap allocation, so those
  // pointers survive a rehash of the map.
  std::unordered_map<MeshVariantKey, std::unique_ptr<MeshVariant>, MeshVariantKeyHash> map;
};

namespace {

// Variants are never reused across a reset; the table owns them.
struct CacheState {
  int32_t limit = kMeshCacheDefaultLimit;
  float pruneFraction = kMeshCacheDefaultPruneFraction;
  int64_t pruneAge = kMeshCacheDefaultPruneAge;
  // Sum of Charge over the global list, detached meshes included, since their buffers still exist.
  int64_t used = 0;
  int64_t maxUsed = 0;
  int32_t meshes = 0;
  // Bytes that pruning may still free. It goes negative when a freed mesh was larger than the
  // allowance, and that debt carries over to later trims.
  int64_t allowance = 0;
  MeshEntry* oldest = nullptr;
  MeshEntry* newest = nullptr;
};
CacheState g_cache;
MeshCacheFrameCounter g_frameCounter = nullptr;

int64_t Now() { return g_frameCounter ? g_frameCounter() : int64_t(VertexBuilder_Stats().frame); }

int64_t Charge(const MeshEntry* m) { return m->bytes + kMeshEntryOverhead; }

// The mesh must be in the list: with both links null this would set both ends to null and lose the
// whole list.
void GlobalUnlink(MeshEntry* m) {
  (m->older ? m->older->newer : g_cache.oldest) = m->newer;
  (m->newer ? m->newer->older : g_cache.newest) = m->older;
  m->older = m->newer = nullptr;
}

void GlobalAppend(MeshEntry* m) {
  m->older = g_cache.newest;
  m->newer = nullptr;
  (g_cache.newest ? g_cache.newest->newer : g_cache.oldest) = m;
  g_cache.newest = m;
}

void VariantUnlink(MeshVariant* v, MeshEntry* m) {
  (m->variantPrev ? m->variantPrev->variantNext : v->head) = m->variantNext;
  if (m->variantNext) m->variantNext->variantPrev = m->variantPrev;
  m->variantPrev = m->variantNext = nullptr;
}

void VariantPushFront(MeshVariant* v, MeshEntry* m) {
  m->variantPrev = nullptr;
  m->variantNext = v->head;
  if (v->head) v->head->variantPrev = m;
  v->head = m;
}

// Takes the mesh out of everything and releases it; returns its charge.
int64_t FreeMesh(MeshEntry* m, MeshVariant* building) {
  // The variant being built for is kept even when its last mesh goes, because Lookup still holds a
  // pointer to it.
  if (m->variant) MeshVariant_DetachEntry(m, m->variant != building);
  GlobalUnlink(m);
  GR_VertexBuffer_Release(&m->buffer);
  int64_t charge = Charge(m);
  g_cache.meshes--;
  delete m;
  return charge;
}

// Frees from the oldest mesh on while the three conditions hold.
int64_t FreeOldest(int64_t needed, int64_t most, bool onlyOld, int64_t cutoff, MeshVariant* building) {
  int64_t freed = 0, count = 0;
  // Stopping at the first mesh that is too recent is enough, because the list is ordered by
  // lastDrawn. Whole meshes are freed, so the result can overshoot: needing 100 bytes, a 64-byte
  // mesh gives 136.
  while (g_cache.oldest && freed < needed && count < most && (!onlyOld || g_cache.oldest->lastDrawn <= cutoff)) {
    freed += FreeMesh(g_cache.oldest, building);
    count++;
  }
  g_cache.used -= freed;
  return freed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Eviction and trimming
// ---------------------------------------------------------------------------

void MeshVariant_DetachEntry(MeshEntry* m, bool deleteEmptyVariant) {
  MeshVariant* v = m->variant;
  if (!v) return;
  VariantUnlink(v, m);
  m->variant = nullptr;
  v->count--;
  // The variant is gone after the erase, so callers must not use a variant pointer they kept when
  // passing true.
  if (v->count == 0 && deleteEmptyVariant && v->shape && v->shape->variants)
    v->shape->variants->map.erase(v->key);  // frees the variant
}

bool VectorMeshCache_Evict(int64_t bytesWanted, MeshVariant* building, bool onlyOld, int64_t cutoff, int64_t most) {
  // With limit 1000, used 900 and 300 wanted, 200 bytes must go. A negative request stands for the
  // whole limit, which makes needed equal to used and so empties the cache.
  const int64_t needed = (bytesWanted < 0 ? int64_t(g_cache.limit) : bytesWanted) + g_cache.used - g_cache.limit;
  if (needed <= 0) return true;
  int64_t limitFrame = Now() - kMeshRecentFrames;
  // A caller's cutoff can only make the age test stricter. A negative one means no extra cutoff.
  if (cutoff >= 0 && cutoff < limitFrame) limitFrame = cutoff;
  if (most < 0) most = INT64_MAX;
  return FreeOldest(needed, most, onlyOld, limitFrame, building) >= needed;
}

void VectorMeshCache_Trim() {
  const int64_t f = Now(), u0 = g_cache.used;
  // Before this frame f - pruneAge would be negative, which Evict takes as no cutoff, and meshes a
  // few frames old would be pruned.
  const bool prune = f >= g_cache.pruneAge;
  if (prune) {
    // The default is 1% of 32 MiB, 335544 bytes per trim. The floor of 1 keeps pruning alive at
    // fraction 0: a 136-byte mesh is freed on an allowance of 1, leaving -135, and the next one
    // must wait until that debt is worked off.
    int64_t step = std::max<int64_t>(1, int64_t(double(g_cache.limit) * double(g_cache.pruneFraction)));
    step = std::min(step, u0);
    g_cache.allowance = step + std::min<int64_t>(g_cache.allowance, 0);
  }
  // Use can exceed the limit after SetLimit lowered it while recently drawn meshes were still
  // charged.
  if (g_cache.used > g_cache.limit) {
    FreeOldest(g_cache.used - g_cache.limit, g_cache.meshes, true, f - kMeshRecentFrames, nullptr);
    g_cache.maxUsed = g_cache.used;
  }
  if (prune) {
    // What the pass above freed counts against this trim's pruning too.
    g_cache.allowance += g_cache.used - u0;
    if (g_cache.allowance > 0) {
      const int64_t before = g_cache.used;
      // Evict adds used and subtracts the limit again, so the terms cancel. With limit 1000, u0
      // and used 800 and allowance 10, it is asked for 210 and needs to free 10.
      VectorMeshCache_Evict(g_cache.allowance - u0 + g_cache.limit, nullptr, true, f - g_cache.pruneAge, -1);
      g_cache.allowance += g_cache.used - before;
    }
  }
}

void VectorMeshCache_SetLimit(int32_t n) {
  if (n != g_cache.limit) g_cache.maxUsed = 0;
  if (n >= g_cache.limit) {
    g_cache.limit = n;
    return;
  }
  const int32_t target = std::max(n, 0);
  if (g_cache.used > target) {
    // Must run while the old limit is still set: Evict then needs used - target. Going from 1000
    // to 600 with 900 used, it is asked for 400 and frees at least 300 if it can.
    if (!VectorMeshCache_Evict(int64_t(g_cache.limit) - target, nullptr, true, -1, -1)) {
      // The rest were drawn too recently to free: take them out of use so
      // they are never drawn again, and leave freeing them to later trims.
      int64_t detached = 0;
      // Detaching leaves the global list alone, so m->newer stays valid, and used does not drop
      // until the mesh is really freed. Meshes detached earlier are skipped and not counted.
      for (MeshEntry* m = g_cache.oldest; m && detached < g_cache.used - target; m = m->newer) {
        if (!m->variant) continue;
        MeshVariant_DetachEntry(m, true);
        detached += Charge(m);
      }
    }
  }
  g_cache.limit = target;
}

int64_t VectorMeshCache_OldestEntryAge() { return g_cache.oldest ? Now() - g_cache.oldest->lastDrawn : -1; }

void VectorShape_FreeVariants(VectorShape* shape) {
  if (!shape || !shape->variants) return;
  // Passing false keeps the map unchanged while it is being walked; an erase here would invalidate
  // the iterator. Deleting the table afterwards frees the variants.
  for (auto& [key, v] : shape->variants->map)
    while (v->head) MeshVariant_DetachEntry(v->head, false);
  delete shape->variants;
  shape->variants = nullptr;
}

// ---------------------------------------------------------------------------
// Lookup-or-build
// ---------------------------------------------------------------------------

MeshEntry* VectorMeshCache_Lookup(VectorShape* shape, const VectorDrawContext& ctx, const VectorColourTransform& look) {
  if (g_cache.limit <= 0 || shape->textured) return nullptr;
  if (!shape->variants) {
    shape->variants = new MeshVariantTable;
    shape->variants->map.reserve(8);
  }
  MeshVariantKey key;
  key.textured = ctx.texturedVertices;
  for (int k = 0; k < 4; k++) key.values[k] = uint16_t(look.e[k]), key.values[4 + k] = uint16_t(look.o[k]);
  // References into an unordered_map survive inserts and erases of other keys, so evicting a
  // sibling variant of this shape does not disturb the slot.
  auto& slot = shape->variants->map[key];
  if (!slot) {
    slot = std::make_unique<MeshVariant>();
    slot->key = key;
    slot->shape = shape;
  }
  MeshVariant* v = slot.get();

  // A mesh built for scale 1.0 serves 0.8 to 1.25, so small zoom changes cause no rebuild. Without
  // anti-aliasing r is 0, which matches only meshes built at 0.
  const float r = ctx.antiAlias ? ctx.fringeScale : 0.0f;
  MeshEntry* mesh = nullptr;
  for (MeshEntry* m = v->head; m; m = m->variantNext)
    if (m->buffer.buffer && 0.8f * m->scale <= r && r <= 1.25f * m->scale) {
      mesh = m;
      VariantUnlink(v, m);
      VariantPushFront(v, m);
      break;
    }

  if (!mesh) {
    const int32_t stride = ctx.texturedVertices ? 24 : 16;
    const int64_t count = ctx.antiAlias ? shape->vertexCountAA : shape->vertexCount;
    // An estimate from the shape's stored counts, used to make room first. The charge is later
    // taken from the vertices actually written.
    const int64_t size = count * stride;
    // Removes the slot made above when no mesh ends up in it. The map is searched with the local
    // key, not the copy inside the variant being freed.
    auto dropEmptyVariant = [&] {
      if (v->count == 0) shape->variants->map.erase(key);
    };
    if (count <= 0) {
      dropEmptyVariant();
      return nullptr;
    }
    if (g_cache.used + size + kMeshEntryOverhead > g_cache.limit &&
        !VectorMeshCache_Evict(size + kMeshEntryOverhead, v, true, -1, -1)) {
      dropEmptyVariant();
      return nullptr;
    }
    VectorDrawContext buildCtx = ctx;
    buildCtx.fringeScale = r;
    std::vector<uint8_t> scratch;
    const int32_t written = VectorShape_WriteMesh(shape, buildCtx, look, &scratch);
    auto fresh = std::make_unique<MeshEntry>();
    // An empty result still gets a one-vertex buffer. The search above skips meshes without a
    // buffer, so otherwise the empty shape would be rebuilt at each lookup.
    GR_VertexBuffer_Create(&fresh->buffer, uint32_t(stride), std::max(written, 1), 0);
    if (!fresh->buffer.buffer) {
      dropEmptyVariant();
      return nullptr;
    }
    if (written > 0) GR_VertexBuffer_Upload(&fresh->buffer, scratch.data(), written * stride);
    mesh = fresh.release();
    mesh->scale = r;
    mesh->vertexCount = written;
    mesh->stride = stride;
    mesh->bytes = int64_t(written) * stride;
    mesh->variant = v;
    VariantPushFront(v, mesh);
    v->count++;
    // Charge reads mesh->bytes, so this has to follow the assignment above.
    g_cache.used += Charge(mesh);
    g_cache.maxUsed = std::max(g_cache.maxUsed, g_cache.used);
    GlobalAppend(mesh);
    g_cache.meshes++;
  }
  // Stamping and moving to the newest end go together: eviction relies on the list being sorted by
  // lastDrawn. A fresh mesh was appended above, so the unlink is valid for it too.
  mesh->lastDrawn = Now();
  GlobalUnlink(mesh);
  GlobalAppend(mesh);
  return mesh;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

namespace {
int32_t Clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
}  // namespace

int32_t VectorMeshCache_GetLimit() { return g_cache.limit; }
void VectorMeshCache_SetPruneFraction(double fraction) {
  // NaN is the one value unequal to itself, and std::clamp would let it through.
  if (!(fraction == fraction)) fraction = 0.0;
  g_cache.pruneFraction = float(std::clamp(fraction, 0.0, 1.0));
}
float VectorMeshCache_GetPruneFraction() { return g_cache.pruneFraction; }
void VectorMeshCache_SetPruneAge(int64_t frames) { g_cache.pruneAge = frames; }
int64_t VectorMeshCache_GetPruneAge() { return g_cache.pruneAge; }
int32_t VectorMeshCache_GetUsed() { return Clamp32(g_cache.used); }
int32_t VectorMeshCache_GetMaxUsed() { return Clamp32(g_cache.maxUsed); }
int32_t VectorMeshCache_MeshCount() { return g_cache.meshes; }
void VectorMeshCache_SetFrameCounter(MeshCacheFrameCounter counter) { g_frameCounter = counter; }

void VectorMeshCache_Reset() {
  while (g_cache.oldest) FreeMesh(g_cache.oldest, nullptr);
  // Also zeroes the used count, which FreeMesh leaves alone. The frame counter lives outside this
  // state and stays set.
  g_cache = CacheState{};
}
