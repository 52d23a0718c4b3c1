// The sprite table: every sprite of the game in one array indexed by sprite
// index, a table-owned name per live slot and a map from name to index. The
// data file's sprite chunk fills the first slots; run-time creators append one
// slot each (indices never move, deleted slots stay empty). This module also
// holds the run-time creators behind sprite_add, sprite_replace,
// sprite_duplicate, sprite_assign and sprite_delete, and the sprite hooks it
// fills for the core's built-in variables; sprite_add_ext and its
// asynchronous chain are in sprite_add_ext.cpp. Main thread only, apart from
// the completions of sprite_add_ext marked below.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"

class CSprite;
struct ImageLoadRequest;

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
// Draws a filled circle of the draw colour on a 64 x 64 surface and loads it
// into sprite `index` when that is live; -1 when no surface could be bound.
int32_t Sprite_MakePlaceholder(int32_t index);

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
// "status") into *map and returns the event number 60. `httpStatus` is the
// reply's (0 when none arrived) and `body` only a whole one (null when the
// transfer broke off); "status" is 0 only when a 200 reply brought a body.
int32_t Sprite_AddUrlCompletion(const char* url, int32_t httpStatus, const uint8_t* body, int32_t size,
                                const SpriteUrlRecord& record, int32_t* map);

// ---- sprite_add_ext ----
// sprite_add_ext: a new index whose sprite arrives later with event 60, or -1
// (the failure event with id -1 has then been posted).
int32_t Sprite_AddExt(const char* name, int frames, int xorigin, int yorigin, bool prefetch);
// The seam to the HTTP transport for sprite_add_ext: starts a GET of `url`
// whose end calls Sprite_AddExtHttpDone with `requestId` and posts nothing.
// False when the request could not be started.
using SpriteExtFetch = bool (*)(const char* url, int32_t requestId);
void Sprite_SetExtFetcher(SpriteExtFetch fetch);
// Queues the asynchronous load of an image file: makes the request and reads
// the file, from the bundle on a job (fromBundle) or at once from the save
// area. A ".json" name queues a skeleton pair instead: its two texts are read
// (save area at once, else the program's folder on a job; `fromBundle` is not
// used), parsed on a job, and its pages read and decoded by the texture load
// manager. False when the load could not be started (no request is left).
bool SpriteFile_QueueLoad(const char* name, int32_t sprite, int frames, int xorigin, int yorigin, bool prefetch,
                          bool fromBundle);
// Completions; each finds its request by id under the texture load manager's
// lock and ignores a request that is gone. The download's end, on the main
// thread (the asynchronous pump); complete: the body arrived whole:
void Sprite_AddExtHttpDone(int32_t requestId, int32_t httpStatus, const uint8_t* body, int32_t size,
                           bool complete);
// A file read's end, on a job worker or the main thread: data is a MEM_ALLOC
// block (or null) that this takes.
void Sprite_AddExtFileDone(uint8_t* data, int32_t size, int32_t requestId);
// Starts the frame decode of a request's bytes by their signature; the lock is held.
void Sprite_AddExtDecode(ImageLoadRequest* request);
// A decoder's end (on its job's thread): cuts the pixels into trimmed frames.
void Sprite_AddExtDecoded(uint8_t* pixels, int width, int height, uint64_t requestId);

// ---- shared by the run-time creators ----
// Appends a slot with a new empty sprite (default name "__newsprite<n>").
int32_t SpriteTable_AppendSlot(const char* name);
// Takes back the last slot of a creation that failed; its index is reused.
void SpriteTable_DropLastSlot();
// Points a slot's sprite back at its index and table-owned name (after a
// loader cleared it).
void SpriteTable_Rebind(int32_t index);
// Enters the slot's name into the name map.
void SpriteTable_MapName(int32_t index);

// Decodes a "data:" URI's payload (base64 or percent-escaped); false when the
// text is not a data URI with a payload.
bool Sprite_DecodeDataUri(const char* uri, std::vector<uint8_t>* out);

// Installs the built-in variables' sprite hooks. The runner registers
// Sprite_Load as the SPRT reader and Sprite_Reset as its reset hook.
void Sprite_Install();
// Marks the bounding box of every instance of the running room (active or
// deactivated) whose collision sprite (mask, else sprite) is `sprite` as out
// of date and queues it for the collision structures. Whatever changes a
// sprite's box, masks, origin or image calls it after the change.
void Sprite_InvalidateInstances(int32_t sprite);
