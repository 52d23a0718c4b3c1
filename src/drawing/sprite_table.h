// The sprite table: every sprite of the game in one array indexed by sprite
// index, a table-owned name per live slot and a map from name to index. The
// data file's sprite chunk fills the first slots; run-time creators append one
// slot each (indices never move, deleted slots stay empty). This module also
// holds the run-time creators behind sprite_add, sprite_replace,
// sprite_duplicate, sprite_assign and sprite_delete, and the sprite hooks it
// fills for the core's built-in variables. Main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"

class CSprite;

CSprite* Sprite_Get(int32_t index);
bool Sprite_Exists(int32_t index);
int32_t Sprite_Find(const char* name);
// The slot's name, or "<undefined>" for an empty or out-of-range slot.
const char* Sprite_GetName(int32_t index);
int32_t Sprite_Count();
int32_t Sprite_DataFileCount();
int32_t Sprite_CountLive();
void Sprite_ListIndices(std::vector<int32_t>* out);

int32_t Sprite_CreateNew(const char* name);
// sprite_add: a new index, or -1 (nothing was found, or it did not load).
int32_t Sprite_Add(const char* name, int frames, bool collisionBit, bool removeBackground, bool smooth, int xorigin,
                   int yorigin);
bool Sprite_Replace(int32_t index, const char* name, int frames, bool collisionBit, bool removeBackground,
                    bool smooth, int xorigin, int yorigin);
int32_t Sprite_Duplicate(int32_t index);
bool Sprite_Assign(int32_t destination, int32_t source);
bool Sprite_Delete(int32_t index);

// Chunk reader of "SPRT" (false for a damaged chunk) and the table's life.
bool Sprite_Load(const ChunkView& chunk);
void Sprite_Reset();
void Sprite_InitTextures();
void Sprite_FreeAll();

// ---- URL loads ----
// The record a URL load of sprite_add / sprite_replace carries to its end.
struct SpriteUrlRecord {
  int32_t spriteIndex = -1;
  int32_t frames = 1;
  int32_t xorigin = 0, yorigin = 0;
  uint32_t flags = 0;  // bit 0 collision-kind bit, bit 1 remove background, bit 2 smooth
};
// The one seam to the HTTP transport: starts a GET of `url`; when it ends the
// transport calls Sprite_AddUrlCompletion on the main thread with the record
// and posts the event it returns with the map it gives. False when the request
// could not be started. Without a fetcher URL loads fail to start.
using SpriteUrlFetch = bool (*)(const char* url, std::unique_ptr<SpriteUrlRecord> record);
void Sprite_SetUrlFetcher(SpriteUrlFetch fetch);
// Completion of a URL load: fills the sprite when the body arrived with status
// 200, builds the image-loaded event map ("filename", "id", "http_status",
// "status") into *map and returns the event number 60.
int32_t Sprite_AddUrlCompletion(const char* url, int32_t httpStatus, const uint8_t* body, int32_t size,
                                const SpriteUrlRecord& record, int32_t* map);

// Decodes a "data:" URI's payload (base64 or percent-escaped); false when the
// text is not a data URI with a payload.
bool Sprite_DecodeDataUri(const char* uri, std::vector<uint8_t>* out);

// Installs the built-in variables' sprite hooks. The runner registers
// Sprite_Load as the SPRT reader and Sprite_Reset as its reset hook.
void Sprite_Install();
