// The saved-frame ring, the state checksum and the input record.
#include "rollback/sync.h"

#include <cstring>

#include "rollback/rollback_log.h"

namespace {

// Words summed before the sums are folded; small enough that the 32-bit sums
// cannot overflow in between.
constexpr size_t kChecksumBlockWords = 360;

// Source names the assertions report.
constexpr const char kSyncSource[] = "multiplayer/lib/sync";
constexpr const char kInputSource[] = "multiplayer/lib/game_input";

// Two's-complement wrap-around and an arithmetic shift, whatever the sums hold.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t Fold(int32_t s) { return Wrap(static_cast<int64_t>(s & 0xFFFF) + (s >> 16)); }

}  // namespace

uint32_t Rollback_Checksum(const uint8_t* bytes, size_t length) {
  int32_t s1 = 0xFFFF;
  int32_t s2 = 0xFFFF;
  size_t words = length / 2;
  const uint8_t* p = bytes;
  while (words > 0) {
    const size_t block = words < kChecksumBlockWords ? words : kChecksumBlockWords;
    words -= block;
    for (size_t k = 0; k < block; ++k, p += 2) {
      const auto word = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      s1 = Wrap(int64_t{s1} + word);
      s2 = Wrap(int64_t{s2} + s1);
    }
    s1 = Fold(s1);
    s2 = Fold(s2);
  }
  if ((length & 1) != 0) {
    s1 = Wrap(int64_t{s1} + bytes[length - 1]);
    s2 = Wrap(int64_t{s2} + s1);
  }
  s1 = Fold(s1);
  s2 = Fold(s2);
  return (static_cast<uint32_t>(s2) << 16) | static_cast<uint32_t>(s1);
}

void GameInput::Init(int32_t newSize, const uint8_t* bytes) {
  if (newSize == 0) Rollback_AssertFailed("new_size", kInputSource, 15);
  if (newSize > kGameInputMaxBytes) {
    Rollback_AssertFailed("new_size <= GAMEINPUT_MAX_BYTES * GAMEINPUT_MAX_PLAYERS", kInputSource, 16);
  }
  if (newSize < 0) Rollback_AssertFailed("new_size", kInputSource, 15);
  frame = -1;
  size = newSize;
  std::memset(bits, 0, sizeof(bits));
  if (bytes != nullptr) std::memcpy(bits, bytes, static_cast<size_t>(newSize));
}

void Sync::Init(SyncStateListener* listener, int32_t predictionFrames, int32_t inputQueues, int32_t inputSize) {
  (void)inputQueues;
  m_listener = listener;
  m_predictionFrames = predictionFrames;
  m_inputSize = inputSize;
  m_frame = 0;
}

void Sync::IncrementFrame() {
  ++m_frame;
  SaveCurrentFrame();
}

void Sync::SaveCurrentFrame() {
  SavedFrame& slot = m_slots[Slot(m_frame)];
  slot.state = SavedState{};
  slot.frame = m_frame;
  slot.valid = m_listener != nullptr && m_listener->SaveState(&slot.state);
  if (!slot.valid) {
    slot.state = SavedState{};
    slot.checksum = 0;
    Rollback_Log("=== Failed to save frame %d.\n", m_frame);
  } else {
    slot.checksum = Rollback_Checksum(slot.state.blob.data(), slot.state.blob.size());
    Rollback_Log("=== Saved frame info %d (size: %d  checksum: %08x).\n", slot.frame,
                 static_cast<int32_t>(slot.state.blob.size()), slot.checksum);
  }
  m_lastSaved = m_frame;
}

void Sync::LoadFrame(int32_t frame) {
  SavedFrame& slot = m_slots[Slot(frame)];
  if (slot.frame != frame) Rollback_AssertFailed("state->frame == frame", kSyncSource, 273);
  Rollback_Log("=== Loading frame info %d (size: %d  checksum: %08x).\n", slot.frame,
               static_cast<int32_t>(slot.state.blob.size()), slot.checksum);
  if (!slot.valid || slot.state.blob.empty()) {
    Rollback_AssertFailed("state->state && state->state_size", kSyncSource, 277);
  }
  if (m_listener != nullptr) m_listener->LoadState(slot.state);
  m_frame = frame;
  m_lastSaved = frame;
}

const Sync::SavedFrame* Sync::Find(int32_t frame) const {
  const SavedFrame& slot = m_slots[Slot(frame)];
  return slot.frame == frame && slot.valid ? &slot : nullptr;
}
