// The rollback state stream: the byte form in which a rollback session keeps
// the game state of one frame, and the encoding of a single value on its own
// (player preferences use it).
//
// A state blob holds, packed and little-endian: the frame (u64, byte 0), the
// room index (s32, byte 8), the instance count (s32, byte 12), one record per
// managed instance of the current room (from byte 16), the previous input block
// of the session and, as its last 72 bytes, the random generator state. An
// instance record holds the instance's built-in motion, drawing and timing
// fields and its variables (by variable slot: slots are fixed for the run and
// the blob never leaves the process); values reach structs, arrays, methods and
// curves, each written once and referred to by a number (RefID) after that.
//
// Beside the blob a save hands back the id list: the instance ids in record
// order. A load given that list applies record k to the instance with id k of
// the list; references between saved instances are written as positions in the
// list, so they survive instances being re-created with new ids.
//
// The reader trusts nothing: every read is bounds-checked and a truncated or
// malformed stream ends the load with false (after raising the error it names)
// instead of reading on into bytes it misparsed. The blob never leaves the
// process, so the format is free to change with the engine.
//
// Callers: the rollback session (save and load every frame), the desync diff
// and the state log (detached decoding), the player preferences (single
// values). Main thread only; nothing here survives a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/rvalue.h"

class CInstance;
class QZObjectBase;

// Fixed offsets of the blob.
constexpr size_t kStateFrameOffset = 0;
constexpr size_t kStateRoomOffset = 8;
constexpr size_t kStateCountOffset = 12;
constexpr size_t kStateFirstRecordOffset = 16;
// The random generator state closes every blob: 16 words, index, seed.
constexpr size_t kStateRandomBytes = 72;

// Reference codes that precede an object or array in the stream.
enum StateReferenceCode : uint8_t {
  kStateRefNew = 0,       // a new object: RefID, then its body and variables
  kStateRefSeen = 1,      // an object written before in this state: RefID only
  kStateRefCurrent = 2,   // never written: instances travel by id; refused on reading
  kStateRefUnnamed = 3,   // a new object without a RefID (a missing array)
};

// Deepest nesting of values the stream writes or reads; deeper data is refused
// so that a long chain of structs or a hostile blob cannot exhaust the stack.
constexpr int kStateMaxDepth = 1024;

// ---------------------------------------------------------------------------
// The instance section
// ---------------------------------------------------------------------------

// Appends the instance count and one record per saved instance of the current
// room (active, managed, neither deleted nor destroy-pending, in list order)
// to `out`, and sets `ids` to those instances' ids in record order. False,
// with the error raised, when some value cannot be saved; `out` then holds
// part of a section and must be dropped.
bool State_SaveInstances(std::vector<uint8_t>& out, std::vector<int32_t>& ids);

// Applies an instance section read from data[*offset ..) to the current room
// and moves *offset past it. With `ids` (the list the save gave) record k goes
// to the instance with ids[k]; managed instances not in the list are destroyed
// (Clean Up only) unless their destroy is pending since the saved frame or
// earlier. Without a list every record makes a new instance. False on a
// truncated or malformed section.
bool State_LoadInstances(const uint8_t* data, size_t size, size_t* offset, const std::vector<int32_t>* ids);

// Decodes an instance section into new instances that belong to no room, no
// id map and no script (the diff and the state log read them). References to
// other instances are left without an object. The caller deletes the
// instances (State_FreeDetached); on false the list holds what was read.
bool State_ReadDetachedInstances(const uint8_t* data, size_t size, size_t* offset, std::vector<CInstance*>& out);
void State_FreeDetached(std::vector<CInstance*>& instances);

// ---------------------------------------------------------------------------
// The whole state
// ---------------------------------------------------------------------------

// A saved frame: the blob and the id list that belongs to it.
struct SavedState {
  std::vector<uint8_t> blob;
  std::vector<int32_t> ids;
  int32_t instanceBytes = 0;  // bytes of the instance section, its count included
  int32_t instanceCount = 0;

  // Empties the state but keeps the vectors' room: the ring saves into the
  // same slots over and over, and a save of about the same size then
  // allocates nothing.
  void Clear() {
    blob.clear();
    ids.clear();
    instanceBytes = 0;
    instanceCount = 0;
  }
};

// Saves the frame: frame number, current room, the instance section, the
// previous input block (`inputBytes` bytes) and the random state. False when
// the instance section could not be written.
bool State_Save(int64_t frame, const uint8_t* inputBlock, size_t inputBytes, SavedState* out);

// Loads a blob: the frame becomes the run's current frame; without an id list
// the room changes to the saved one when it is another and every managed
// instance of the room is removed first. The previous input block is copied
// back into `inputBlock` and the random state restored. `frame` receives the
// stored frame. False when the blob is too short or its instance section is
// malformed (the random state and input block are then left as they were).
bool State_Load(const uint8_t* blob, size_t size, const std::vector<int32_t>* ids, uint8_t* inputBlock,
                size_t inputBytes, int64_t* frame);

// ---------------------------------------------------------------------------
// Single values
// ---------------------------------------------------------------------------

// Appends one value with a fresh context (no instance positions, no current
// instance). False, with the error raised, for a value that cannot be saved.
bool State_WriteValue(std::vector<uint8_t>& out, const RValue* value);
// Reads one value from data[*offset ..) into `out` (which holds nothing on
// entry and owns the result after). False on malformed input; `out` is then
// undefined.
bool State_ReadValue(const uint8_t* data, size_t size, size_t* offset, RValue* out);
