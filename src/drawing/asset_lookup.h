// Asset lookup: the asset types (object 0 ... tile set 13) and, per type, the
// owner record through which a name, an index or a typed reference becomes an
// asset. The lookups ask the owners in one fixed order, so a name shared by
// two assets of different types resolves to the earlier type. Owners of the
// tables this runner has (objects, sprites, rooms, scripts, fonts, shaders,
// tile sets) are installed by default; a type whose subsystem is missing
// (sounds, paths, time lines, sequences, animation curves, particle systems)
// has an empty owner and answers "none". Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct RValue;

enum AssetKind : int32_t {
  kAssetObject = 0,
  kAssetSprite = 1,
  kAssetSound = 2,
  kAssetRoom = 3,
  kAssetPath = 4,
  kAssetScript = 5,
  kAssetFont = 6,
  kAssetTimeline = 7,
  kAssetShader = 8,
  kAssetSequence = 9,
  kAssetAnimCurve = 10,
  kAssetParticleSystem = 11,
  kAssetNone = 12,
  kAssetTileset = 13,
  kAssetKindCount = 14,
};

// The typed-reference kind of asset type t is this plus t.
constexpr int32_t kAssetRefBase = 0x1000000;

// What a table offers the lookups. Any entry may be null: that table then
// knows no name, holds no asset and lists nothing.
struct AssetOwner {
  int32_t (*find)(const char* name) = nullptr;  // index, or -1
  bool (*exists)(int32_t index) = nullptr;
  const char* (*name)(int32_t index) = nullptr;
  void (*list)(std::vector<int32_t>* out) = nullptr;  // asset_get_ids order
};

// Replaces the owner of a type (tests install stand-ins); Asset_ResetOwners
// puts back the defaults.
void Asset_SetOwner(int32_t kind, const AssetOwner& owner);
void Asset_ResetOwners();

// The index of the first asset with that name in lookup order, its type in
// *kind; -1 (kind untouched) when none has it. Names starting "@@" never
// reach the built-in function table.
int32_t Asset_FindByName(const char* name, int32_t* kind);
// The asset's name, or null when the index is negative or names no asset.
const char* Asset_GetName(int32_t index, int32_t kind);
// "object", "sprite", ...; "unknown" for 12 and any other number.
const char* AssetKind_GetName(int32_t kind);
// For an asset reference (kind 0x1000000..0x100000D) its index and type;
// -1 for any other value.
int32_t Asset_FromRef(const RValue* value, int32_t* kind);
// Sets *out to the typed reference of the named asset (true), or the number
// -1 (false).
bool Asset_GetIndexRef(const char* name, RValue* out);
// The ids of a type in listing order (empty for 12 and unknown types).
void Asset_ListIds(int32_t kind, std::vector<int32_t>* out);
// Makes *value the typed reference (kAssetRefBase + kind, index).
void Asset_SetRef(RValue* value, int32_t kind, int32_t index);

// The adapters for the core's hooks: value text (index, kind), the handle
// parser and the tag store (kind, index).
const char* Asset_NameForText(int32_t index, int32_t kind);
int32_t Asset_FindIndexByName(const char* name);
const char* Asset_NameForTags(int32_t kind, int32_t index);

// The texts of a string argument or of the string elements of an array
// argument (other elements skipped), appended to *out; not copied. Anything
// else, or an array without element storage, prints its console line (the
// built-in's name, the 1-based position) and gives false.
bool Arg_GetStringList(RValue* args, int32_t position, const char* builtin, std::vector<const char*>* out);
