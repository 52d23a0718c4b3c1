// The saved-frame ring, the state checksum and the input record.
#include "rollback/sync.h"

#include <emmintrin.h>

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
  // The sums wrap at 32 bits, so a block's word-by-word steps (s1 += w;
  // s2 += s1) add up to s1 + sum(w) and s2 + n * s1 + sum((n - k) * w[k]) in
  // modular arithmetic; that form has no chain from word to word and runs
  // several words at once.
  int32_t s1 = 0xFFFF;
  int32_t s2 = 0xFFFF;
  size_t words = length / 2;
  const uint8_t* p = bytes;
  while (words > 0) {
    const size_t block = words < kChecksumBlockWords ? words : kChecksumBlockWords;
    words -= block;
    uint32_t sum = 0;
    uint32_t weighted = 0;
    size_t k = 0;
    {
      // Eight words at a time: the weights (at most 360) fit in 16 bits, and a
      // pair of word x weight products in a 32-bit lane.
      const int16_t n = static_cast<int16_t>(block);
      __m128i weights = _mm_setr_epi16(n, static_cast<int16_t>(n - 1), static_cast<int16_t>(n - 2),
                                       static_cast<int16_t>(n - 3), static_cast<int16_t>(n - 4),
                                       static_cast<int16_t>(n - 5), static_cast<int16_t>(n - 6),
                                       static_cast<int16_t>(n - 7));
      const __m128i ones = _mm_set1_epi16(1);
      const __m128i eight = _mm_set1_epi16(8);
      __m128i vsum = _mm_setzero_si128();
      __m128i vweighted = _mm_setzero_si128();
      for (; k + 8 <= block; k += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k));
        vsum = _mm_add_epi32(vsum, _mm_madd_epi16(w, ones));
        vweighted = _mm_add_epi32(vweighted, _mm_madd_epi16(w, weights));
        weights = _mm_sub_epi16(weights, eight);
      }
      uint32_t lanes[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), vsum);
      sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), vweighted);
      weighted = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    for (; k < block; ++k) {
      const auto word = static_cast<uint32_t>(static_cast<int32_t>(
          static_cast<int16_t>(static_cast<uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)))));
      sum += word;
      weighted += static_cast<uint32_t>(block - k) * word;
    }
    p += 2 * block;
    s2 = static_cast<int32_t>(static_cast<uint32_t>(s2) + static_cast<uint32_t>(block) * static_cast<uint32_t>(s1) +
                              weighted);
    s1 = static_cast<int32_t>(static_cast<uint32_t>(s1) + sum);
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
  slot.state.Clear();
  slot.frame = m_frame;
  slot.valid = m_listener != nullptr && m_listener->SaveState(&slot.state);
  if (!slot.valid) {
    // A listener that failed part-way may have left a partial state behind.
    slot.state.Clear();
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
