// Texture groups and embedded images of the data file. The TGIN chunk sorts
// the texture pages into groups: a Default group's pages are inside the data
// file; a Dynamic group keeps each page in a file of its own beside it. The
// group table answers which group holds a texture, by name, and whether a
// group is loaded (every texture has its own GPU texture) or fetched (those
// textures are resident on the device as well). The EMBI chunk names
// texture-page entries; the "fallbacktexture" image among them is what a
// texture shows while it loads.
//
// Read once per data file on the main thread (the runner registers the two
// chunk readers; TextureGroup_RemapTextures and TextureGroup_AssignTextures
// follow the texture pages, EmbeddedImage_FindFallback the whole file).
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/chunk_view.h"
#include "gfx/texture_table.h"

// Group load types.
enum TextureGroupType : int32_t { kTextureGroupDefault = 0, kTextureGroupDynamic = 1, kTextureGroupRunTime = 3 };

// Group status as texturegroup_get_status and the debug view give it.
enum TextureGroupStatus : int32_t {
  kGroupStatusUnknown = -1,
  kGroupStatusUnloaded = 0,
  kGroupStatusLoading = 1,
  kGroupStatusLoaded = 2,
  kGroupStatusFetched = 3,
};

// Group names beginning with this load their textures on use even when
// automatic loading is off.
constexpr char kTextureGroupOnDemandPrefix[] = "__QZ__";

struct TextureGroupInfo {
  const char* name = nullptr;        // inside the data file
  const char* directory = nullptr;   // may be null or empty
  const char* extension = nullptr;
  int32_t loadType = kTextureGroupDefault;
  bool inUse = false;
  bool loaded = false;   // every texture of the group has its own GPU texture
  bool fetched = false;  // loaded, and every one of them is resident
  bool failed = false;   // a texture of the group failed to load
  // Page numbers as read; texture-table indices after TextureGroup_RemapTextures.
  std::vector<int32_t> textures;
  std::vector<int32_t> sprites, fonts, tilesets;  // asset indices
};

// Reads TGIN: false for a damaged chunk (an offset or list outside the file).
// A version above 1 leaves the table empty and is not an error.
bool TextureGroup_LoadChunk(const ChunkView& chunk);
// Empties the table (before a data file is read).
void TextureGroup_Reset();
// After the texture pages: page numbers below `pageCount` become the
// texture-table indices that `pageToTexture` gives for them (the page reader's
// map), and each listed texture learns its group (and whether it loads on
// demand).
void TextureGroup_RemapTextures(const int32_t* pageToTexture, int32_t pageCount);
void TextureGroup_AssignTextures();

int32_t TextureGroup_Count();
// The record, or null (out of range).
TextureGroupInfo* TextureGroup_Get(int32_t index);
// Case-insensitive name, groups in use only; the index through `index`.
TextureGroupInfo* TextureGroup_FindByName(const char* name, int32_t* index);
// The first group in use whose texture list holds the texture.
TextureGroupInfo* TextureGroup_FindByTexture(int32_t texture);
int32_t TextureGroup_GetStatus(int32_t index);
// Recomputes loaded, fetched and failed from the group's textures.
void TextureGroup_UpdateLoadedFlags(int32_t index);

// ---- embedded images ----
struct EmbeddedImage {
  const char* name = nullptr;  // inside the data file
  TPE* tpe = nullptr;          // inside the data file; null for none
};
// Reads EMBI: false for a damaged chunk. A version other than 1 leaves the
// table empty and is not an error.
bool EmbeddedImage_LoadChunk(const ChunkView& chunk);
void EmbeddedImage_Reset();
// Remembers the first image whose name contains "fallbacktexture".
void EmbeddedImage_FindFallback();
const EmbeddedImage* EmbeddedImage_Fallback();
// The first image named `text`, or (contains) whose name contains it; null for null.
const EmbeddedImage* EmbeddedImage_Find(const char* text, bool contains);
