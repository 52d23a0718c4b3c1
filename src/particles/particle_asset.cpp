// Particle system assets and emitter templates: the PSEM and PSYS readers,
// asset instantiation and deletion.
#include "particles/particle_asset.h"

#include <cmath>

#include "base/console.h"
#include "core/error.h"
#include "particles/particles.h"

namespace {

// Both tables hold null for empty slots. Assets name their templates by index, so a slot must
// never be erased from the middle, or later indices would shift.
std::vector<std::unique_ptr<ParticleEmitter>> g_templates;
std::vector<std::unique_ptr<ParticleSystemAsset>> g_assets;

// Reads the shared framing: the record count and offsets. False when the
// offset table does not fit in the chunk.
bool ReadOffsets(ByteReader& r, std::vector<uint32_t>& offsets) {
  // Read all the same, to move the reader on to the count.
  r.U32();  // not used by this runner
  const uint32_t n = r.Count(4);
  // Tested before the resize, so a count the reader has refused doesn't size the vector.
  if (!r.Ok()) return false;
  offsets.resize(n);
  for (uint32_t i = 0; i < n; ++i) offsets[i] = r.U32();
  return r.Ok();
}

// The fields are read strictly in file order: 59 values of 4 bytes make the 236 bytes of
// kPsemRecordSize. Dropping or moving one read shifts all the fields after it. Read errors are
// gathered in the reader and reported by the final Ok().
bool ReadEmitterRecord(ByteReader& all, uint32_t offset, ParticleEmitter& em, ParticleType& t) {
  ByteReader r = all.At(offset, kPsemRecordSize);
  if (!r.Ok()) return false;
  // A non-empty record must name its emitter.
  const uint32_t nameOffset = r.U32();
  const char* name = nameOffset != 0 ? r.TextAt(nameOffset, false) : nullptr;
  if (!r.Ok() || name == nullptr) return false;
  em.name = name;
  em.enabled = r.U32() != 0;
  em.mode = r.S32();
  em.number = r.F32();
  em.relative = r.U32() != 0;
  em.delayMin = r.F32();
  em.delayMax = r.F32();
  em.delayUnit = r.S32();
  em.intervalMin = r.F32();
  em.intervalMax = r.F32();
  em.intervalUnit = r.S32();
  em.distribution = r.S32();
  em.shape = r.S32();
  // The record holds a centre and a size, the emitter wants edges: centre 100 with width 40
  // becomes 80 to 120. The declarators are evaluated left to right, which keeps the four reads in
  // order.
  const float cx = r.F32(), cy = r.F32(), w = r.F32(), h = r.F32();
  em.xMin = cx - w * 0.5f;
  em.xMax = cx + w * 0.5f;
  em.yMin = cy - h * 0.5f;
  em.yMax = cy + h * 0.5f;
  r.U32();  // not used by this runner
  t.sprite = r.S32();
  t.shape = r.S32();
  // Out-of-range floats would be undefined to convert: clamp them first.
  auto whole = [](float f) {
    if (!std::isfinite(f)) return 0;
    // 2147483520 is the largest float below 2^31. Using 2147483647 would round up to 2^31 as a
    // float, which no longer fits in int32_t.
    return static_cast<int32_t>(std::fmax(-2147483648.0f, std::fmin(f, 2147483520.0f)));
  };
  t.subimage = whole(r.F32());
  t.animate = r.U32() != 0;
  t.stretch = r.U32() != 0;
  t.random = r.U32() != 0;
  t.colourMode = 2;
  for (int i = 0; i < 3; ++i) {
    t.colour[i] = r.U32();
    // The top byte of each colour word is its alpha: 0x80 gives 128 / 255, about 0.5. The word
    // itself is stored with that byte still in it.
    t.alpha[i] = static_cast<float>(t.colour[i] >> 24) / 255.0f;
  }
  t.additive = r.U32() != 0;
  t.lifeMin = whole(r.F32());
  t.lifeMax = whole(r.F32());
  t.xScale = r.F32();
  t.yScale = r.F32();
  t.sizeXMin = r.F32();
  t.sizeXMax = r.F32();
  t.sizeYMin = r.F32();
  t.sizeYMax = r.F32();
  t.sizeXIncr = r.F32();
  t.sizeYIncr = r.F32();
  t.sizeXWiggle = r.F32();
  t.sizeYWiggle = r.F32();
  t.speedMin = r.F32();
  t.speedMax = r.F32();
  t.speedIncr = r.F32();
  t.speedWiggle = r.F32();
  t.gravAmount = r.F32();
  t.gravDir = r.F32();
  t.dirMin = r.F32();
  t.dirMax = r.F32();
  t.dirIncr = r.F32();
  t.dirWiggle = r.F32();
  t.angMin = r.F32();
  t.angMax = r.F32();
  t.angIncr = r.F32();
  t.angWiggle = r.F32();
  t.angRelative = r.U32() != 0;
  t.deathType = r.S32();
  t.deathNumber = r.S32();
  t.stepType = r.S32();
  t.stepNumber = r.S32();
  return r.Ok();
}

}  // namespace

ParticleEmitter* ParticleTemplate_Get(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_templates.size()) return nullptr;
  return g_templates[index].get();
}
int32_t ParticleTemplate_Count() { return static_cast<int32_t>(g_templates.size()); }

// Slots left empty by loading or by ParticleTemplate_Free are filled again, so an index freed
// earlier may come to name another template.
int32_t ParticleTemplate_Add(std::unique_ptr<ParticleEmitter> emitter) {
  for (size_t i = 0; i < g_templates.size(); ++i) {
    if (g_templates[i] == nullptr) {
      g_templates[i] = std::move(emitter);
      return static_cast<int32_t>(i);
    }
  }
  g_templates.push_back(std::move(emitter));
  return static_cast<int32_t>(g_templates.size() - 1);
}

void ParticleTemplate_Free(int32_t index) {
  // The slot is emptied but kept, so the other templates keep their indices.
  if (index >= 0 && static_cast<size_t>(index) < g_templates.size()) g_templates[index].reset();
}

// Records are appended, so a template's index equals its record number only if the table was empty
// beforehand. ParticleAsset_ResetAll provides for that. A damaged record costs only its own slot;
// the load still succeeds.
bool PSEM_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  std::vector<uint32_t> offsets;
  if (!ReadOffsets(r, offsets)) {
    DebugConsole_Output("PSEM: the record table does not fit in the chunk\n");
    return false;
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0) {
      // The null entry holds the record's place, so that the PSYS emitter lists still point at the
      // right templates.
      g_templates.emplace_back();
      continue;
    }
    auto em = std::make_unique<ParticleEmitter>();
    // Filled as a local first, so a damaged record never creates an entry in the type table.
    ParticleType t;
    if (!ReadEmitterRecord(r, offsets[i], *em, t)) {
      DebugConsole_Output("PSEM: emitter record %zu is damaged and left empty\n", i);
      g_templates.emplace_back();
      continue;
    }
    const int32_t type = ParticleType_Create();
    *ParticleType_Get(type) = t;
    em->type = type;
    g_templates.push_back(std::move(em));
  }
  return true;
}

bool PSYS_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  std::vector<uint32_t> offsets;
  if (!ReadOffsets(r, offsets)) {
    DebugConsole_Output("PSYS: the record table does not fit in the chunk\n");
    return false;
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0) {
      g_assets.emplace_back();
      continue;
    }
    auto a = std::make_unique<ParticleSystemAsset>();
    // No record size is given here, unlike for PSEM, because the length depends on the name and
    // the emitter count.
    ByteReader rec = r.At(offsets[i]);
    const char* name = rec.Text(true);
    a->hasName = name != nullptr;
    if (name != nullptr) a->name = name;
    a->xOrigin = rec.S32();
    a->yOrigin = rec.S32();
    a->drawOrder = rec.S32();
    a->globalSpace = rec.U32() != 0;
    const int32_t m = rec.S32();
    // The count must fit in what is left of the data: with 10 bytes left, at most 2 indices are
    // accepted. This stops a damaged count from driving a huge loop.
    if (rec.Ok() && m >= 0 && static_cast<uint64_t>(m) <= rec.Left() / 4) {
      for (int32_t k = 0; k < m; ++k) a->emitters.push_back(rec.S32());
    } else {
      // Marks the reader as failed, so a bad count takes the same path as a short record.
      rec.Fail();
    }
    if (!rec.Ok()) {
      DebugConsole_Output("PSYS: particle system record %zu is damaged and left empty\n", i);
      g_assets.emplace_back();
      continue;
    }
    a->index = static_cast<int32_t>(g_assets.size());
    g_assets.push_back(std::move(a));
  }
  return true;
}

ParticleSystemAsset* ParticleSystemAsset_Get(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_assets.size()) return nullptr;
  return g_assets[index].get();
}
bool ParticleSystemAsset_Exists(int32_t index) { return ParticleSystemAsset_Get(index) != nullptr; }
int32_t ParticleSystemAsset_Count() { return static_cast<int32_t>(g_assets.size()); }

// Always appends, so unlike a template's, a deleted asset's index isn't handed out again until the
// tables are reset. The asset must not be null.
int32_t ParticleSystemAsset_Add(std::unique_ptr<ParticleSystemAsset> asset) {
  asset->index = static_cast<int32_t>(g_assets.size());
  g_assets.push_back(std::move(asset));
  return static_cast<int32_t>(g_assets.size() - 1);
}

void ParticleSystemAsset_Delete(int32_t index) {
  ParticleSystemAsset* a = ParticleSystemAsset_Get(index);
  if (a == nullptr) return;
  // Moved out first, so the asset no longer exists in the table while its parts are freed; the
  // object itself goes at the end of the function. The owned lists are empty for assets read from
  // PSYS, so their templates and types stay.
  std::unique_ptr<ParticleSystemAsset> owned = std::move(g_assets[index]);
  for (int32_t t : owned->ownedTemplates) ParticleTemplate_Free(t);
  for (int32_t t : owned->ownedTypes) ParticleType_Destroy(t);
}

int32_t ParticleSystemAsset_CreateInstance(int32_t asset, int32_t layerId, bool persistent,
                                           LayerParticleSystemElement* element, int32_t id) {
  const ParticleSystemAsset* a = ParticleSystemAsset_Get(asset);
  if (a == nullptr) return -1;
  int32_t sys = -1;
  if (element != nullptr)
    sys = ParticleSystem_Create(layerId, persistent, element, id);
  else
    sys = ParticleSystem_CreateOnLayer(layerId, persistent, id);
  ParticleSystem* ps = ParticleSystem_Get(sys);
  if (ps == nullptr) return -1;
  ps->assetIndex = asset;
  ps->xOrigin = static_cast<float>(a->xOrigin);
  ps->yOrigin = static_cast<float>(a->yOrigin);
  ps->oldToNew = a->drawOrder == 0;
  ps->globalSpace = a->globalSpace;
  const std::vector<int32_t> templates = a->emitters;  // the asset may not change, but stay safe
  // Goes from the last template to the first, so with three templates number 2 is made first. The
  // decrement inside the test lets the unsigned counter stop at 0 without wrapping.
  for (size_t j = templates.size(); j-- > 0;) {
    const ParticleEmitter* t = ParticleTemplate_Get(templates[j]);
    // Empty template slots are skipped, so the system may have fewer emitters than the asset
    // lists.
    if (t == nullptr) continue;
    const int32_t e = ParticleEmitter_Create(sys);
    ParticleEmitter* em = ps->emitters[e];
    em->name = t->name;
    em->enabled = t->enabled;
    em->mode = t->mode;
    em->number = t->number;
    em->relative = t->relative;
    em->distribution = t->distribution;
    em->shape = t->shape;
    em->xMin = t->xMin;
    em->xMax = t->xMax;
    em->yMin = t->yMin;
    em->yMax = t->yMax;
    em->type = t->type;
    // The delay must be set before the start decision below, which reads delayRemaining.
    ParticleEmitter_SetDelay(sys, e, t->delayMin, t->delayMax, t->delayUnit);
    ParticleEmitter_SetInterval(sys, e, t->intervalMin, t->intervalMax, t->intervalUnit);
    // A disabled emitter keeps its settings but neither streams nor bursts now.
    if (!em->enabled) continue;
    // Mode 0 starts a stream; in the other modes a burst is fired here only if no delay is left to
    // wait for.
    if (em->mode == 0)
      ParticleEmitter_SetStream(sys, e, t->type, t->number);
    else if (em->delayRemaining <= 0)
      ParticleEmitter_Burst(sys, e, t->type, t->number);
  }
  return sys;
}

// Deletes the templates but not the particle types they refer to, which live in the type table.
void ParticleAsset_ResetAll() {
  g_assets.clear();
  g_templates.clear();
}
