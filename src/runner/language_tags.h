// The language chunk (LANG: keys and, per language, a name, a region and one
// value per key) and the asset-tag store behind the tag built-ins (TAGS: the
// project's tag names and the tags attached to assets; scripts add, remove and
// query tags at run time). Texts from the chunks stay pointers into the image;
// tags added by scripts are copied and owned by the store. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runner/chunk_registry.h"

struct LanguageEntry {
  const char* name = nullptr;
  const char* region = nullptr;
  std::vector<const char*> values;  // one per key
};

struct LanguageState {
  std::vector<const char*> keys;
  std::vector<LanguageEntry> languages;
  int32_t current = -1;  // -1: none
};

LanguageState& Language_State();
// LANG: false (and nothing changed) for a damaged chunk.
bool Language_LoadChunk(const ChunkView& chunk);

// The asset kinds of tag records (asset key: kind in the high 8 bits, index in
// the low 24).
constexpr int32_t kAssetKindScript = 5;

// TAGS: both maps made anew, then filled; a version other than 1 logs
// "unknown TAGS_VERSION:%d expected:%d\n" and leaves them empty (false).
// A damaged chunk also sets *damaged.
bool Tags_LoadChunk(const ChunkView& chunk, bool* damaged = nullptr);
// Empties the store (frees the tags that scripts added).
void Tags_Clear();

// Replaces each text, in place and compacted, by its canonical tag; unknown
// texts are dropped, or with add (and a non-empty text) copied into the store.
// Returns the number left.
int32_t Tags_Resolve(const char** texts, int32_t count, bool add);
bool Tags_AddToAsset(int32_t index, int32_t kind, const char* const* texts, int32_t count);
bool Tags_AssetHas(int32_t index, int32_t kind, const char* const* texts, int32_t count, bool all);
// Names of the assets holding any of the tags (each once, in asset-key order).
std::vector<std::string> Tags_GetAssetNames(const char* const* texts, int32_t count);
// Indices of the assets of `kind` (-1: any) holding any of the tags.
std::vector<int32_t> Tags_GetAssetIds(const char* const* texts, int32_t kind, int32_t count);
// (kind, index) of the assets of `kind` (-1: any) holding any of the tags, in
// asset-key order; scripts looked up again by name as above.
std::vector<std::pair<int32_t, int32_t>> Tags_GetAssetRefs(const char* const* texts, int32_t kind, int32_t count);
// The asset's tag list, or null.
const std::vector<const char*>* Tags_GetAssetList(int32_t index, int32_t kind);
bool Tags_ClearAsset(int32_t index, int32_t kind);
bool Tags_RemoveFromAsset(int32_t index, int32_t kind, const char* const* texts, int32_t count);

// Asset lookups of the drawing layer's resource module; null: no names (and
// scripts keep their recorded index).
struct TagAssetHooks {
  const char* (*assetName)(int32_t kind, int32_t index) = nullptr;
  int32_t (*findByName)(const char* name) = nullptr;  // for scripts: index by name, -1 unknown
};
void Tags_SetAssetHooks(const TagAssetHooks& hooks);
