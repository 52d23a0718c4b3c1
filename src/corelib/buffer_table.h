// The buffer table: the one handle table through which scripts and the other
// subsystems (debugger, rollback, networking, audio, zip, game save, GIF writer)
// hold binary buffers by index, and the synchronous buffer_* built-ins over it.
// The asynchronous saves and loads live with the request list in the io folder
// (io/buffer_async.h) and reach the table through these functions.
//
// Slots are empty (null), reserved (a marker set while a buffer is made) or hold
// a buffer; the first empty slot is reused. "Buffer_Alloc" guards slot
// reservation, growth, deletion and every lookup: buffers are also created on
// job workers, which may grow (and free the old) table at any time.
//
// The file methods (IBuffer::SaveToFile, IBuffer::LoadFromFile) go through the
// file hooks below, which the file sandbox installs at start-up.
#pragma once

#include <cstdint>
#include <vector>

#include "corelib/buffer.h"

// Slots of the first table; it doubles from here when full.
constexpr int32_t kBufferTableInitialSlots = 32;

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// Creates the table's locks (idempotent) and registers the synchronous buffer
// built-ins in their documented order.
void Buffer_RegisterBuiltins();

// "Buffer_Alloc": taken around lookups by callers that keep a buffer pointer
// while other threads may create or delete buffers. Re-entrant.
void Buffer_Lock();
void Buffer_Unlock();

// The first empty slot (the table grows when there is none), marked reserved.
int32_t Buffer_ReserveSlot();
// A new buffer of the kind in a reserved slot. An unknown kind raises the
// buffer-type error, leaves the slot empty and still returns the index.
int32_t Buffer_Create(int32_t size, int32_t kind, int32_t alignment);
// A buffer over `memory` (kind 3: a fast buffer holding a copy). Used size = size.
int32_t Buffer_CreateFromMemory(void* memory, int32_t size, bool owns, int32_t kind, int32_t alignment);
// Stores a buffer made elsewhere in a reserved slot (or frees it when the index
// is not a reserved slot).
void Buffer_Store(int32_t index, IBuffer* buffer);
// The buffer in a slot, or null for an index outside the table, an empty or a
// reserved slot.
IBuffer* Buffer_Get(int32_t index);
// The table length.
int32_t Buffer_TableLength();
// Deletes the buffer in the slot (whatever its user count) and empties the slot.
void Buffer_Free(int32_t index);
// Deletes every buffer; the table stays allocated but empty.
void Buffer_FreeAll();
// IBuffer::Write on a slot; -1 with "Illegal Buffer Index %d" for a missing one.
int32_t Buffer_Write(int32_t index, int32_t type, RValue* value);
// IBuffer::WriteBytes (type 1) on a slot; -1 with "Illegal Buffer Index %d".
int32_t Buffer_AppendBytes(int32_t index, const void* bytes, int32_t count);
// Occupied slots; the highest occupied index (-1 when none) and the table length.
int32_t Buffer_CountUsed(int32_t* highestIndex, int32_t* tableLength);

// Sets a result to the buffer reference of an index (kind 0x8000001).
void Buffer_SetRef(RValue* result, int32_t index);
// Reads a buffer argument: the index checked against the table length by the
// handle getter, then "Illegal Buffer Index %d" for a slot without a buffer.
// Null when there is no buffer; *index gets the index read.
IBuffer* Buffer_FromArg(RValue* args, int32_t argIndex, int32_t* index);

// ---------------------------------------------------------------------------
// File hooks: the whole-file operations of the save area and the bundle folder.
// Until installed no file exists and no write succeeds.
// ---------------------------------------------------------------------------
struct BufferFileHooks {
  // Writes length bytes to the name under the write rules; true when written.
  bool (*writeSaveFile)(const char* name, const void* data, int64_t length) = nullptr;
  // Existence of the name in the save area / beside the data file.
  bool (*saveFileExists)(const char* name) = nullptr;
  bool (*bundleFileExists)(const char* name) = nullptr;
  // The whole file as a MEM_ALLOC block (a zero after the data) and its size.
  uint8_t* (*readSaveFile)(const char* name, int64_t* size) = nullptr;
  uint8_t* (*readBundleFile)(const char* name, int64_t* size) = nullptr;
};
void Buffer_SetFileHooks(const BufferFileHooks& hooks);
const BufferFileHooks& Buffer_FileHooks();

// ---------------------------------------------------------------------------
// Surface hooks: the graphics layer's pixel and depth transfers behind the
// surface rows. Until installed no surface exists.
// ---------------------------------------------------------------------------
struct BufferSurfaceHooks {
  // The size and bytes per pixel of a surface's colour texture (depth: its
  // depth texture, 4-byte floats); false when the surface or texture is missing.
  bool (*describe)(int32_t surface, bool depth, int* width, int* height, int* pixelBytes) = nullptr;
  // The whole texture, rows top first with no padding; false when unreadable.
  bool (*read)(int32_t surface, bool depth, std::vector<uint8_t>* bytes) = nullptr;
  // Uploads width x height x pixel bytes; depth values are floats clamped to
  // [0, 1]. False when the device refuses.
  bool (*write)(int32_t surface, bool depth, const uint8_t* bytes) = nullptr;
};
void Buffer_SetSurfaceHooks(const BufferSurfaceHooks& hooks);
const BufferSurfaceHooks& Buffer_SurfaceHooks();

// The asynchronous rows (buffer_save_async ... buffer_async_group_option) are
// registered by the file layer; the table calls this at their place in its
// order. Set before the built-ins are registered.
void Buffer_SetAsyncRowsRegistrar(void (*registrar)());
