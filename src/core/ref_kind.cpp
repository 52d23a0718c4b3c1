// Reference-kind table and its lookups.
#include "core/ref_kind.h"

#include <cstring>

namespace {

// Translates between reference-kind names, their ids and compiled asset types. Name and id lookups
// scan one constant table, so a single row serves both directions. Asset types skip the table and
// become ids by adding a base, apart from two special cases.
struct RefKindRow {
  const char* name;
  int32_t id;
};

// Searched in this order: a name lookup returns the first matching row.
constexpr RefKindRow kRefKindTable[] = {
    {"instance", kRefInstance},
    {"ds_list", kRefDsList},
    {"ds_map", kRefDsMap},
    {"ds_grid", kRefDsGrid},
    {"ds_queue", kRefDsQueue},
    {"ds_stack", kRefDsStack},
    {"ds_priority", kRefDsPriority},
    {"object", kRefObject},
    {"sprite", kRefSprite},
    {"sound", kRefSound},
    {"room", kRefRoom},
    {"path", kRefPath},
    {"script", kRefScript},
    {"font", kRefFont},
    {"timeline", kRefTimeline},
    {"shader", kRefShader},
    {"sequence", kRefSequence},
    {"animcurve", kRefAnimCurve},
    {"particle_system_resource", kRefParticleSystemResource},
    {"dbgref", kRefDbgRef},
    {"particle_system_instance", kRefParticleSystemInstance},
    {"particle_emitter", kRefParticleEmitter},
    {"particle_type", kRefParticleType},
    {"buffer", kRefBuffer},
    {"vertex_buffer", kRefVertexBuffer},
    {"vertex_format", kRefVertexFormat},
    {"surface", kRefSurface},
    {"time_source", kRefTimeSource},
    {"layer", kRefLayer},
    {"flexpanel", kRefFlexPanel},
    {"tilemap", kRefTilemap},
    {"tileset", kRefTileset},
};
// Pins the row count, so adding or dropping a row does not compile until the number here is
// changed too.
static_assert(sizeof(kRefKindTable) / sizeof(kRefKindTable[0]) == 32);

// Base of the data-file asset kinds: asset type t is kAssetRefBase + t.
constexpr int32_t kAssetRefBase = 0x1000000;

}  // namespace

int32_t RefKind_FromName(const char* name) {
  if (name == nullptr) return -1;
  for (const RefKindRow& row : kRefKindTable) {
    if (std::strcmp(row.name, name) == 0) return row.id;
  }
  return -1;
}

const char* RefKind_GetName(int32_t id) {
  for (const RefKindRow& row : kRefKindTable) {
    if (row.id == id) return row.name;
  }
  return "unknown";
}

int32_t RefKind_FromAssetType(int32_t assetType) {
  // Types 14 and 15 are tested first because the sum would give 0x100000e and 0x100000f, which no
  // row holds. Other types are added unchecked: 1 gives 0x1000001, the sprite kind, while a type
  // without a row gives an id that RefKind_GetName calls "unknown".
  if (assetType == kAssetTypeInstance) return kRefInstance;
  if (assetType == kAssetTypeParticleSystemInstance) return kRefParticleSystemInstance;
  return kAssetRefBase + assetType;
}
