// Game save and load: the runner's state in one buffer (header, script
// globals, cameras, every live room with its layers and instances, the
// virtual keys), written to a file of the save area or into a script's
// buffer, and loads queued for the start of the next frame.
//
// Save form (little-endian through the buffer's typed writes):
//   header: s32 854, s32 game id, s32 current room, s32 pending room change,
//     s32 transition kind, s32 score, s32 show score, s32 show score written,
//     string score caption, s32 lives, s32 show lives, string lives caption,
//     f64 health, s32 show health, string health caption, s32 cursor sprite,
//     s32 cursor frame, s32 draw event enabled;
//   globals (core/global_save.h); cameras (rooms/camera.h);
//   rooms: s32 slot count, s32 last instance id, s32 last tile id, then per
//     slot s32 present and, when 1, the room record;
//   virtual keys: s32 854, s32 count, per key 2 x s16 and 10 x s32.
// The room record: string caption, s32 width, height, speed, persistent,
// string second text, s32 views enabled; eight views (s32 visible, four s32
// rectangle values truncated, four s32 port values, f32 angle, s32 borders x
// and y, speeds x and y, follow object, surface, camera); s32 layer count and
// the layer records; s32 active count and instance records; s32 deactivated
// count and instance records.
//
// A save file is outside input: a load reads and checks the whole save first
// and only a save read whole changes the game; otherwise nothing changes and
// the debug console says why. Pointer values load as undefined.
//
// Main thread only.
#pragma once

#include <cstdint>

class IBuffer;

constexpr int32_t kGameSaveVersion = 854;

// The five sections at the buffer's cursor; false when a write failed.
bool GameSave_Write(IBuffer* buffer);
// game_save: the save in a file of the save area (missing folders made).
bool GameSave_ToFile(const char* name);
// game_save_buffer: false when the index names no buffer.
bool GameSave_ToBuffer(int32_t bufferIndex);

// game_load: the file's bytes (save area first, then the bundle) become the
// pending load, unless a file load is already pending.
void GameLoad_QueueFile(const char* name);
// game_load_buffer: a copy of the buffer's bytes becomes the pending load
// (replacing a pending buffer load); false while a file load is pending or
// when the index names no buffer.
bool GameLoad_QueueBuffer(int32_t bufferIndex);
// The frame's first step: applies the pending load, if any. True when a save
// was applied.
bool GameLoad_ApplyPending();
// Drops any pending load (game end, tests).
void GameLoad_Reset();
