// Reference kinds: the typed references that name engine resources (instances,
// ds containers, assets, handle-table resources) in a kind-15 value. One
// constant table of 32 {name, id} rows answers name and id lookups; the value
// layer, text forms, handle parsing and the argument getters use it. The top
// byte of an id groups the kinds: 0x01 data-file assets (0x1000000 + asset
// type), 0x02 ds containers (one bit each), 0x04 run-time instances and
// particle objects, 0x08 handle-table resources.
#pragma once

#include <cstdint>

enum RefKind : int32_t {
  kRefInstance = 0x4000001,
  kRefDsList = 0x2000001,
  kRefDsMap = 0x2000002,
  kRefDsGrid = 0x2000004,
  kRefDsQueue = 0x2000008,
  kRefDsStack = 0x2000010,
  kRefDsPriority = 0x2000020,
  kRefObject = 0x1000000,
  kRefSprite = 0x1000001,
  kRefSound = 0x1000002,
  kRefRoom = 0x1000003,
  kRefPath = 0x1000004,
  kRefScript = 0x1000005,
  kRefFont = 0x1000006,
  kRefTimeline = 0x1000007,
  kRefShader = 0x1000008,
  kRefSequence = 0x1000009,
  kRefAnimCurve = 0x100000a,
  kRefParticleSystemResource = 0x100000b,
  kRefDbgRef = 0x4000002,
  kRefParticleSystemInstance = 0x4000004,
  kRefParticleEmitter = 0x4000008,
  kRefParticleType = 0x4000010,
  kRefBuffer = 0x8000001,
  kRefVertexBuffer = 0x8000002,
  kRefVertexFormat = 0x8000003,
  kRefSurface = 0x8000004,
  kRefTimeSource = 0x8000005,
  kRefLayer = 0x8000006,
  kRefFlexPanel = 0x8000007,
  kRefTilemap = 0x100000c,
  kRefTileset = 0x100000d,
};

// Asset types of compiled asset constants that do not map to 0x1000000 + type.
constexpr int32_t kAssetTypeInstance = 14;
constexpr int32_t kAssetTypeParticleSystemInstance = 15;

// The reference kind id for an exact, case-sensitive name; -1 when none (or null).
int32_t RefKind_FromName(const char* name);

// The name of a reference kind id; "unknown" when the id is not in the table.
const char* RefKind_GetName(int32_t id);

// The reference kind that an asset type (the top byte of an asset constant) names.
int32_t RefKind_FromAssetType(int32_t assetType);
