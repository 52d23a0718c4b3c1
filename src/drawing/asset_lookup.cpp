// Asset lookup over the owner record of each asset type.
#include "drawing/asset_lookup.h"

#include <cstring>

#include "core/function_table.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "drawing/font.h"
#include "drawing/sprite_table.h"
#include "gfx/shader.h"
#include "objects/object_class.h"
#include "rooms/background.h"
#include "rooms/room.h"

namespace {

// Indexed by asset type. A type without an owner keeps an empty record, so the lookups test a
// function pointer for null before calling it.
AssetOwner g_owners[kAssetKindCount];

// Object classes whose names begin with this are the runner's own and are
// never listed to scripts.
constexpr char kInternalObjectPrefix[] = "__QZInternalObject__";

// The prefix is compared without its terminator, so any name that starts with it is dropped. Only
// listing filters these objects: lookup by name or index here does not. An object with a null name
// is still listed.
void ListObjects(std::vector<int32_t>* out) {
  std::vector<int32_t> all;
  Object_CollectIndices(all);
  for (int32_t index : all) {
    const char* name = Object_GetName(index);
    if (name && std::strncmp(name, kInternalObjectPrefix, sizeof(kInternalObjectPrefix) - 1) == 0) continue;
    out->push_back(index);
  }
}
bool ObjectExists(int32_t index) { return Object_Exists(index); }
bool RoomExists(int32_t index) { return Room_Get(index) != nullptr; }
// Walks the slots and skips empty ones, so the listed indices can have gaps.
void ListRooms(std::vector<int32_t>* out) {
  for (int32_t i = 0; i < Room_Count(); i++)
    if (Room_Get(i)) out->push_back(i);
}
void ListScripts(std::vector<int32_t>* out) {
  std::vector<int32_t> ids;
  Script_ListIds(ids);
  out->insert(out->end(), ids.begin(), ids.end());
}
void ListFonts(std::vector<int32_t>* out) { Font_ListIndices(out); }
void ListShaders(std::vector<int32_t>* out) {
  for (int32_t i = 0; i < Shader_Count(); i++)
    if (Shader_Exists(i)) out->push_back(i);
}
void ListTilesets(std::vector<int32_t>* out) {
  for (int32_t i = 0; i < BackgroundTable_Count(); i++)
    if (Background_Exists(i)) out->push_back(i);
}

// Script ids start at the script base; ids below it are built-ins, which
// Asset_GetName answers from the built-in table.
bool ScriptExists(int32_t id) { return id >= kFunctionIdScriptBase && Script_Exists(id); }

// The lookup order by name (first hit wins); the built-in table sits between
// scripts and rooms.
constexpr int32_t kFindOrder[] = {kAssetObject, kAssetSprite, kAssetSound,  kAssetTileset, kAssetPath,
                                  kAssetFont,   kAssetTimeline, kAssetScript};
// Being searched last, these types lose a shared name: a room named like a built-in function
// resolves to the built-in.
constexpr int32_t kFindOrderAfterBuiltins[] = {kAssetRoom, kAssetShader, kAssetSequence, kAssetAnimCurve,
                                               kAssetParticleSystem};

// The type must be a valid table index, as it is not checked here. A type without a finder counts
// as a miss.
int32_t FindIn(int32_t kind, const char* name) {
  const AssetOwner& owner = g_owners[kind];
  return owner.find ? owner.find(name) : -1;
}

}  // namespace

// Clearing the table first drops every owner installed through Asset_SetOwner. Types not assigned
// below, such as sounds and paths, stay empty until an owner is set for them. Each record lists
// find, exists, name and list in that order.
void Asset_ResetOwners() {
  for (AssetOwner& owner : g_owners) owner = AssetOwner{};
  g_owners[kAssetObject] = {Object_FindByName, ObjectExists, Object_GetName, ListObjects};
  g_owners[kAssetSprite] = {Sprite_Find, Sprite_Exists, Sprite_GetName, Sprite_ListIndices};
  g_owners[kAssetRoom] = {Room_FindByName, RoomExists, Room_GetName, ListRooms};
  g_owners[kAssetScript] = {Script_FindIndexByName, ScriptExists, Script_GetName, ListScripts};
  g_owners[kAssetFont] = {Font_FindByName, Font_Exists, Font_GetName, ListFonts};
  g_owners[kAssetShader] = {Shader_FindByName, Shader_Exists, Shader_GetName, ListShaders};
  g_owners[kAssetTileset] = {Background_FindByName, Background_Exists, Background_GetName, ListTilesets};
}

namespace {
// The constructor fills the table during static initialisation. g_owners is defined earlier in
// this file, so it is already constructed by then.
struct DefaultOwners {
  DefaultOwners() { Asset_ResetOwners(); }
} g_defaultOwners;
}  // namespace

// Replaces the whole record, so a member left null switches that operation off for the type. A
// type out of range is ignored.
void Asset_SetOwner(int32_t kind, const AssetOwner& owner) {
  if (kind >= 0 && kind < kAssetKindCount) g_owners[kind] = owner;
}

// Writes the type only on a hit, so callers set it to -1 beforehand.
int32_t Asset_FindByName(const char* name, int32_t* kind) {
  if (name == nullptr) return -1;
  for (int32_t k : kFindOrder) {
    const int32_t index = FindIn(k, name);
    if (index >= 0) {
      *kind = k;
      return index;
    }
  }
  // Names starting with "@@" skip only the built-in table; the owners on either side of it are
  // still searched.
  if (std::strncmp(name, "@@", 2) != 0) {
    for (int32_t i = 0; i < g_BuiltinFunctionCount; i++) {
      if (g_BuiltinFunctions[i].name && std::strcmp(g_BuiltinFunctions[i].name, name) == 0) {
        *kind = kAssetScript;
        // A built-in is reported as a script whose id is its table index. Asset_GetName undoes
        // this by sending script ids below the script base to the same table.
        return i;
      }
    }
  }
  for (int32_t k : kFindOrderAfterBuiltins) {
    const int32_t index = FindIn(k, name);
    if (index >= 0) {
      *kind = k;
      return index;
    }
  }
  return -1;
}

const char* Asset_GetName(int32_t index, int32_t kind) {
  if (index < 0 || kind < 0 || kind >= kAssetKindCount) return nullptr;
  // A built-in's id is no script slot but still names a callable thing.
  if (kind == kAssetScript && index < kFunctionIdScriptBase)
    return index < g_BuiltinFunctionCount ? g_BuiltinFunctions[index].name : nullptr;
  const AssetOwner& owner = g_owners[kind];
  // The owner is asked for a name only after it confirms the index, so a record without an exists
  // function yields no names.
  if (!owner.exists || !owner.name || !owner.exists(index)) return nullptr;
  return owner.name(index);
}

// The entries must stay in the order of the asset type constants. The range check matters because
// ReadTaggedAsset passes in a type number supplied by the script.
const char* AssetKind_GetName(int32_t kind) {
  static const char* const kNames[kAssetKindCount] = {
      "object", "sprite",          "sound",           "room",    "path",    "script",  "font",
      "timeline", "shader", "sequence", "animation curve", "particle system", "unknown", "tile set"};
  return kind >= 0 && kind < kAssetKindCount ? kNames[kind] : "unknown";
}

int32_t Asset_FromRef(const RValue* value, int32_t* kind) {
  if (value == nullptr || RValue_GetKind(value) != kValueRef) return -1;
  // The upper half holds the type plus kAssetRefBase, the lower half the index. Shifting as
  // unsigned keeps a sign bit from spreading into the type.
  const int32_t refKind = int32_t(uint64_t(value->i64) >> 32);
  if (refKind < kAssetRefBase || refKind > kAssetRefBase + kAssetTileset) return -1;
  *kind = refKind - kAssetRefBase;
  return int32_t(uint32_t(uint64_t(value->i64)));
}

// Type 3 with index 5 packs as (kAssetRefBase + 3) << 32 | 5. The index goes through uint32_t
// because a negative one would otherwise sign-extend over the type half; -1 is stored as
// 0xFFFFFFFF and read back as -1.
void Asset_SetRef(RValue* value, int32_t kind, int32_t index) {
  RValue_Free(value);
  value->i64 = int64_t(uint64_t(uint32_t(kAssetRefBase + kind)) << 32 | uint32_t(index));
  value->flags = 0;
  value->kind = kValueRef;
}

// The output is overwritten either way: with a reference on a hit, with the number -1 on a miss.
bool Asset_GetIndexRef(const char* name, RValue* out) {
  int32_t kind = -1;
  const int32_t index = Asset_FindByName(name, &kind);
  if (index < 0) {
    RValue_Free(out);
    RValue_SetReal(out, -1.0);
    return false;
  }
  Asset_SetRef(out, kind, index);
  return true;
}

// An unknown type or a missing lister leaves the caller's vector as it was.
void Asset_ListIds(int32_t kind, std::vector<int32_t>* out) {
  if (kind < 0 || kind >= kAssetKindCount || !g_owners[kind].list) return;
  g_owners[kind].list(out);
}

const char* Asset_NameForText(int32_t index, int32_t kind) { return Asset_GetName(index, kind); }
// The type is discarded, so the index alone does not tell which kind of asset matched.
int32_t Asset_FindIndexByName(const char* name) {
  int32_t kind = -1;
  return Asset_FindByName(name, &kind);
}
// Takes the type before the index, the reverse of Asset_NameForText. Both are int32_t, so the
// compiler does not catch swapped arguments.
const char* Asset_NameForTags(int32_t kind, int32_t index) { return Asset_GetName(index, kind); }
