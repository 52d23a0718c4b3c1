// Global state, the output tap and the end-of-playback tracker's stopped list.
#include "audio/audio_records.h"

#include <cstring>

QZALState& QZAL_State() {
  static QZALState state;
  return state;
}

AudioSystem* AudioSystem_Get() { return QZAL_State().system; }
EndOfPlaybackTracker* EndOfPlaybackTracker_Get() { return QZAL_State().tracker; }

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

void EndOfPlaybackTracker::HandStopped(std::vector<int32_t>& ids) {
  QZALLockGuard g(m_lock);
  m_stopped.insert(m_stopped.end(), ids.begin(), ids.end());
  ids.clear();
}

std::vector<int32_t> EndOfPlaybackTracker::TakeStopped() {
  QZALLockGuard g(m_lock);
  std::vector<int32_t> out;
  out.swap(m_stopped);
  return out;
}
