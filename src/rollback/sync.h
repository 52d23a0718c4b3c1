// The saved-frame ring (Sync): the game states of the last 22 frames, each
// with its checksum, so that a backend can return to a frame and simulate it
// again. States are saved and loaded only through the session listener. Also
// the state checksum and the per-player input record (GameInput).
//
// Callers: the sync-test backend. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rollback/state_stream.h"

// Frames the ring keeps: slot k holds the frame whose number modulo this is k.
constexpr int32_t kSyncSavedFrames = 22;
// Bytes of one player's input record.
constexpr int32_t kGameInputMaxBytes = 30;

// The checksum of a saved state: a Fletcher-style sum over signed 16-bit
// words in blocks of 360, with an odd last byte added unsigned and no final
// mask of the low half (stored checksums and the sync test's comparison use
// exactly this).
uint32_t Rollback_Checksum(const uint8_t* bytes, size_t length);

// What the ring needs of the session listener.
class SyncStateListener {
 public:
  virtual ~SyncStateListener() = default;
  // The game state of the current frame into `out`; false when it cannot be
  // saved (the state stream raised why).
  virtual bool SaveState(SavedState* out) = 0;
  // Applies a state saved by SaveState, with its id list.
  virtual bool LoadState(const SavedState& state) = 0;
};

// One player's input for one frame.
struct GameInput {
  int32_t frame = -1;  // -1: empty
  int32_t size = 0;
  uint8_t bits[kGameInputMaxBytes] = {};
  // Size 1..30 (an assertion ends the process otherwise); bytes zeroed, then
  // `size` bytes of `bytes` copied in when given.
  void Init(int32_t newSize, const uint8_t* bytes = nullptr);
};

class Sync {
 public:
  struct SavedFrame {
    SavedState state;
    int32_t frame = 0;
    bool valid = false;   // the listener saved this frame; false after a failed save
    uint32_t checksum = 0;
  };

  Sync() = default;
  virtual ~Sync() = default;
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // The sync test passes (listener, 8, 0, 0); input queues are for an online
  // backend, which this system does not have.
  void Init(SyncStateListener* listener, int32_t predictionFrames, int32_t inputQueues, int32_t inputSize);
  // The next frame, saved.
  void IncrementFrame();
  // Saves the current frame into its slot. A failed save leaves the slot
  // invalid, with no state and checksum 0.
  void SaveCurrentFrame();
  // Loads a saved frame; asserts that its slot holds it. The current frame
  // becomes that frame.
  void LoadFrame(int32_t frame);
  // The slot of the current frame.
  SavedFrame& GetNewestSlot() { return m_slots[Slot(m_frame)]; }
  // The slot holding `frame`, or null when the ring has no valid state of it.
  const SavedFrame* Find(int32_t frame) const;

  int32_t CurrentFrame() const { return m_frame; }
  int32_t LastSavedFrame() const { return m_lastSaved; }

 private:
  static int32_t Slot(int32_t frame) {
    const int32_t k = frame % kSyncSavedFrames;
    return k < 0 ? k + kSyncSavedFrames : k;
  }

  SyncStateListener* m_listener = nullptr;
  int32_t m_predictionFrames = 0;
  int32_t m_inputSize = 0;
  int32_t m_frame = 0;
  int32_t m_lastSaved = -1;
  SavedFrame m_slots[kSyncSavedFrames];
};
