// Rollback inputs: the device inputs a rollback game declared, sampled every
// frame into a small bit-packed record, exchanged by the backend, and read
// back by the game as a struct of labels (with "_pressed" and "_released"
// derived from the previous frame's record).
//
// A record lays the definitions out in list order (sorted by code), each in
// its width at a running bit position; bit k is bit k % 8 of byte k / 8, and
// a multi-bit value goes most significant bit first. Records hold at most
// kGameInputMaxBytes bytes, so a definition that needs more is refused.
//
// Gamepads are not sampled: their fields stay 0 (axes read back as -1).
//
// Callers: the rollback built-ins, the session listener and the frame
// routine. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rvalue.h"

struct RollbackInputDef {
  std::string label;
  int32_t code = 0;
};

// Input codes with a meaning of their own (any other code is a keyboard key).
constexpr int32_t kRbMouseButtonFirst = 1;
constexpr int32_t kRbMouseButtonLast = 5;
constexpr int32_t kRbPadFirst = 32769;
constexpr int32_t kRbPadAnalogueLeft = 32775;
constexpr int32_t kRbPadAnalogueRight = 32776;
constexpr int32_t kRbPadLastButton = 32784;
constexpr int32_t kRbPadAxisFirst = 32785;
constexpr int32_t kRbPadAxisLast = 32788;
constexpr int32_t kRbMouseRoomX = 40960;
constexpr int32_t kRbMouseRoomY = 40961;
constexpr int32_t kRbMouseWindowX = 40962;
constexpr int32_t kRbMouseWindowY = 40963;
constexpr int32_t kRbWheelUp = 40964;
constexpr int32_t kRbWheelDown = 40965;

// Bits a code takes in the record.
int32_t RollbackInputs_Width(int32_t code);

// Replaces the definitions by the members of a struct (label = member name,
// code = a real or every real of an array). Raises and keeps the old list
// when the struct is empty, a value is not a real, or the record would exceed
// kGameInputMaxBytes.
void RollbackInputs_Define(const RValue* definition);
// Replaces the mock inputs of a player (local devices read in its place).
void RollbackInputs_DefineMock(int32_t player, const RValue* definition);
// The default keys, when no definition was made.
void RollbackInputs_SetDefaults();
const std::vector<RollbackInputDef>& RollbackInputs_Definitions();
int32_t RollbackInputs_Length();

// Sizes the buffers for the players; buffers whose size is unchanged keep
// their contents.
void RollbackInputs_SetupBuffers(int32_t players);
// Samples the local devices into the local record and returns it.
const std::vector<uint8_t>& RollbackInputs_Sample();
// After a frame's inputs were synchronised into the current block: per-player
// records from the blocks, then the previous block takes the current one.
void RollbackInputs_CopyFrame();
// Empties the mock inputs and the per-player records (the reset).
void RollbackInputs_Free();
// The player's inputs as a new struct in *result (an empty struct, after an
// error, for a player outside the buffers). `mock`: apply the player's mock
// inputs from the local devices.
void RollbackInputs_Decode(int32_t player, bool mock, RValue* result);

std::vector<uint8_t>& RollbackInputs_CurrentBlock();
std::vector<uint8_t>& RollbackInputs_PreviousBlock();
int32_t RollbackInputs_BufferPlayers();

// Window point to room point; tests replace it (null: the window layer's).
using RollbackRoomMapper = void (*)(int32_t x, int32_t y, int32_t* roomX, int32_t* roomY);
void RollbackInputs_SetRoomMapper(RollbackRoomMapper mapper);
// Forgets the definitions too (tests).
void RollbackInputs_ResetAll();
