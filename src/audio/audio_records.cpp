// Global state, the output tap and the end-of-playback tracker's stopped list.
#include "audio/audio_records.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_context.h"

// Holds the library's one global state, built on first use, and carries two things out of the
// audio code: copies of the finished mix, and records of voices that ended. The tap keeps two
// buffers and flips the writer's index only while no reader holds one. The tracker files records
// under a source id; a stop queues that id, Collect turns each queued id into that source's oldest
// record, and PopEnded hands the records out.
QZALState& QZAL_State() {
  static QZALState state;
  return state;
}

AudioSystem* AudioSystem_Get() { return QZAL_State().system; }
EndOfPlaybackTracker* EndOfPlaybackTracker_Get() { return QZAL_State().tracker; }

void EndOfPlaybackTracker_TakeContextStops() {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard g(c->lock);
  if (c->stoppedIds.empty()) return;
  // The context lock is still held while the tracker takes its own, so code that needs both must
  // take them in this order.
  if (EndOfPlaybackTracker* t = EndOfPlaybackTracker_Get()) t->AddEndedSources(c->stoppedIds);
  else c->stoppedIds.clear();
}

void OutputTapWrite(OutputTap* tap, const AudioBuffer& mix) {
  int w;
  {
    QZALLockGuard g(tap->lock);
    w = tap->writer;
  }
  AudioBuffer& dst = tap->buffers[w];
  dst.Resize(mix.Channels(), mix.Frames());
  memcpy(dst.Data(), mix.Data(), sizeof(float) * size_t(mix.Channels()) * size_t(mix.Frames()));
  QZALLockGuard g(tap->lock);
  // The mix goes into buffer 0 and the writer becomes 1, so the next acquire reads 1 ^ 1 = 0, the
  // newest mix. While a reader holds 0 the writer stays at 1 and rewrites that buffer.
  if (tap->reader == -1) tap->writer ^= 1;
}

AudioBuffer& OutputTapAcquire(OutputTap* tap) {
  QZALLockGuard g(tap->lock);
  tap->reader = tap->writer ^ 1;
  return tap->buffers[tap->reader];
}

void OutputTapRelease(OutputTap* tap) {
  QZALLockGuard g(tap->lock);
  tap->reader = -1;
}

// ---- End-of-playback tracker ------------------------------------------------------

size_t EndOfPlaybackTracker::PendingCount(int32_t id) const {
  return size_t(std::count(m_pending.begin(), m_pending.end(), id));
}

namespace {
int32_t SourceIdOfSlot(int32_t slot) {
  const auto& ids = QZAL_State().sourceIds;
  return slot >= 0 && size_t(slot) < ids.size() ? int32_t(ids[size_t(slot)]) : 0;
}
}  // namespace

void EndOfPlaybackTracker::Register(int32_t slot, uint32_t voiceId, uint32_t soundId) {
  QZALLockGuard g(m_lock);
  m_records[SourceIdOfSlot(slot)].push_back({voiceId, soundId, 0});
}

void EndOfPlaybackTracker::MarkStopped(int32_t slot) {
  QZALLockGuard g(m_lock);
  const int32_t id = SourceIdOfSlot(slot);
  auto it = m_records.find(id);
  // A source id is pending at most as often as it has records: with one record and one pending
  // entry, 1 >= 1 returns here.
  if (it == m_records.end() || PendingCount(id) >= it->second.size()) return;
  it->second.back().stopped = 1;
  m_pending.push_back(id);
}

void EndOfPlaybackTracker::AddEndedSources(std::vector<int32_t>& ids) {
  QZALLockGuard g(m_lock);
  for (int32_t id : ids) {
    auto it = m_records.find(id);
    if (it != m_records.end() && PendingCount(id) < it->second.size()) m_pending.push_back(id);
  }
  ids.clear();
}

void EndOfPlaybackTracker::Collect() {
  QZALLockGuard g(m_lock);
  while (!m_pending.empty()) {
    const int32_t id = m_pending.front();
    m_pending.pop_front();
    auto it = m_records.find(id);
    if (it == m_records.end() || it->second.empty()) continue;
    m_ended.push_back(it->second.front());
    it->second.pop_front();
    // Dropping the empty list keeps ids without records out of the map.
    if (it->second.empty()) m_records.erase(it);
  }
}

bool EndOfPlaybackTracker::PopEnded(Record* out) {
  QZALLockGuard g(m_lock);
  if (m_ended.empty()) return false;
  *out = m_ended.front();
  m_ended.pop_front();
  return true;
}

void EndOfPlaybackTracker::Reset() {
  QZALLockGuard g(m_lock);
  for (auto& [id, list] : m_records)
    for (Record r : list) {
      r.stopped = 1;
      m_ended.push_back(r);
    }
  m_records.clear();
  m_pending.clear();
}

size_t EndOfPlaybackTracker::EndedCount() {
  QZALLockGuard g(m_lock);
  return m_ended.size();
}
