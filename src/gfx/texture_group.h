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
#include <memory>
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

class IBuffer;

// A page image a run-time group holds as a buffer: the slot and the buffer it
// held when the group took it (its user count is raised while the group
// holds it), and the buffer's bytes as they were then. Pages are read from
// that copy: a script may delete the buffer (whatever its user count) or
// reuse the slot before the page loads.
struct TextureGroupBuffer {
  int32_t index = -1;
  IBuffer* buffer = nullptr;
  std::vector<uint8_t> bytes;
};
// Takes the buffer in `index` into `out` (user count raised, bytes copied);
// false when the slot holds no buffer.
bool TextureGroup_HoldBuffer(int32_t index, TextureGroupBuffer* out);

struct TextureGroupInfo {
  const char* name = nullptr;        // inside the data file, or ownedName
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
  // Run-time groups only: the name's storage (stable when the table moves)
  // and per page either a file name or a buffer.
  std::unique_ptr<char[]> ownedName;
  std::vector<std::string> files;           // empty where a buffer was given
  std::vector<TextureGroupBuffer> buffers;  // index -1 where a file was given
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

// ---- groups added at run time ----
// Takes a slot for a new group (the table grows by 5 when full; freed slots
// are reused last-freed first), marked in use and otherwise empty; its id
// through `id`. Never hands out a slot in use. Under "TextureLoadMutex".
TextureGroupInfo* TextureGroup_Alloc(int32_t* id);
// Sets a run-time group's name (an owned copy).
void TextureGroup_SetName(TextureGroupInfo* group, const char* name);
// Deletes a group added at run time: its requests cancelled, its textures
// freed, its buffers given back, its sprites, fonts and tilesets deleted (see
// TextureGroup_SetAssetDeleter) and its slot freed. False for any other group.
bool TextureGroup_Delete(int32_t index);
// The deleter of a group's sprites, fonts and tilesets (the sprite layer
// installs it); null deletes none.
void TextureGroup_SetAssetDeleter(void (*deleteAssets)(const TextureGroupInfo& group));
// Where a texture of a run-time group comes from: its file name, or a copy
// of its buffer's bytes (new[]; the caller owns it). False when the texture
// is not in a run-time group, is not in its group's list, or its page is an
// empty buffer. `isRunTime` (may be null) tells whether the texture belongs
// to a run-time group at all.
bool TextureGroup_RunTimeSource(int32_t texture, std::string* file, uint8_t** bytes, int32_t* size,
                                bool* isRunTime);
// Live groups (data-file and run-time), for the allocator's bookkeeping.
int32_t TextureGroup_LiveCount();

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
