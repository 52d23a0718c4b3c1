// Device-layer sources: states, parameters, queueing and the stream refill.
#include "audio/source_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "audio/audio_context.h"
#include "audio/audio_records.h"
#include "audio/buffer_queue.h"

namespace {

// Runs `fn` on the source named `id` under the context lock; a missing
// context or source does nothing.
template <typename Fn>
void WithSource(uint32_t id, Fn fn) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard g(c->lock);
  // fn runs with the lock held, so it may change the source, its queue and the playing set as one
  // step.
  if (ALsource* s = c->FindSource(id)) fn(c, s);
}

// As WithSource, but an unknown id is AL_INVALID_NAME.
template <typename Fn>
void WithNamedSource(uint32_t id, Fn fn) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard g(c->lock);
  ALsource* s = c->FindSource(id);
  if (!s) return AudioContext_SetError(c, AL_INVALID_NAME);
  fn(c, s);
}

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

// A position from an offset in frames: computed in double and clamped to the
// buffer's length before the conversion, which would be undefined beyond the
// 32-bit range.
uint32_t ClampedFrames(double frames, uint32_t length) {
  // Written as a negated comparison so that NaN lands here together with zero and negative
  // offsets. With a length of 48000, an offset of 50000 gives 48000, one past the last frame, and
  // 1200.7 gives 1200.
  if (!(frames > 0.0)) return 0;
  if (frames >= double(length)) return length;
  return uint32_t(frames);
}

// Truncation toward zero that saturates instead of overflowing (the largest
// float, the default max distance, is far beyond 32 bits).
int32_t TruncateToInt(float v) {
  if (v != v) return 0;
  // As a float this constant is 2^31, so the test catches exactly the values that do not fit; the
  // next float below, 2147483520, still converts.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// Whether a buffer already sits in some source's queue. A lone queued buffer
// has no links, so the queue heads are checked too.
bool IsQueued(const AudioContext* c, const ALbuffer* b) {
  // Links on either side prove membership at once; only a buffer without links needs the walk over
  // all sources.
  if (b->queueNext || b->queuePrev) return true;
  for (const ALsource* s : c->allSources)
    if (s->queueHead == b) return true;
  return false;
}

// The listener mask is overwritten with the context's start mask, so a mask set through
// SourceListenerMask before Play on an initial, stopped or paused source is lost; set it
// afterwards.
void StartPlaying(AudioContext* c, ALsource* s) {
  s->listenerMask = uint32_t(c->startListenerMask);
  s->startTime = QZAL_State().tickTime.load();
  s->firstMix = 1;
  s->delayedFrames = 0;
}

void Play(AudioContext* c, ALsource* s) {
  switch (s->state) {
    case AL_INITIAL:
    case AL_STOPPED:
      // A fresh start does not enter the playing set yet. The source waits with PLAYING as its
      // pending state until BufferNewData finds a buffer for it and Source_Resume completes the
      // start.
      s->state = AL_WAITING;
      s->pendingState = AL_PLAYING;
      StartPlaying(c, s);
      break;
    case AL_PAUSED:
      // A paused source skips the wait and carries on from the position it kept.
      s->state = AL_PLAYING;
      StartPlaying(c, s);
      c->playing.insert(s);
      break;
    // Only the state it will wake into changes, which undoes a Pause made during the wait.
    case AL_WAITING: s->pendingState = AL_PLAYING; break;
    // A playing source is not restarted, and one that is fading out cannot be called back by Play.
    default: break;
  }
}

// A waiting source has nothing to halt, so the pause is noted as its pending state: when data
// arrives, Source_Resume puts it in PAUSED and keeps it out of the playing set.
void Pause(AudioContext* c, ALsource* s) {
  c->playing.erase(s);
  if (s->state == AL_PLAYING) s->state = AL_PAUSED;
  else if (s->state == AL_WAITING) s->pendingState = AL_PAUSED;
}

void Stop(AudioContext* c, ALsource* s) {
  c->playing.erase(s);
  // Initial and already stopped sources are left alone, so a source that was never played still
  // reads as initial.
  if (s->state == AL_PLAYING || s->state == AL_PAUSED || s->state == AL_WAITING || s->state == AL_STOPPING)
    c->StopSource(s);
}

// The result is 0 when a fade has begun and the source is still running, 1 when it was stopped at
// once because it was silent or not playing. For an initial, stopped or already fading source
// nothing is written, so the caller must give the result a value beforehand.
void FadeStop(AudioContext* c, ALsource* s, uint8_t* result) {
  if (s->state == AL_PLAYING && s->currentGain != 0.0f) {
    s->state = AL_STOPPING;
    s->targetGain = 0.0f;
    *result = 0;
  } else if (s->state == AL_PLAYING || s->state == AL_PAUSED || s->state == AL_WAITING) {
    c->StopSource(s);
    *result = 1;
  }
}

// Starts a sync group all or nothing. If a master has two followers and one of them lacks a
// buffer, all three are suspended, including members already playing; once every member has a
// buffer, a later call resumes them together.
void GroupStart(AudioContext* c, ALsource* master) {
  bool ready = master->currentBuffer != nullptr;
  for (ALsource* f : master->followers) ready = ready && f->currentBuffer;
  // Both functions test the state themselves, so members that are stopped, initial or fading pass
  // through unchanged.
  auto apply = ready ? Source_Resume : Source_Suspend;
  apply(c, master);
  for (ALsource* f : master->followers) apply(c, f);
}

}  // namespace

// Ends a wait by moving the pending state into place. Only a source that wakes into PLAYING joins
// the playing set.
void Source_Resume(AudioContext* c, ALsource* s) {
  if (s->state != AL_WAITING) return;
  s->state = s->pendingState;
  s->pendingState = 0;
  if (s->state == AL_PLAYING) c->playing.insert(s);
}

void Source_Suspend(AudioContext* c, ALsource* s) {
  // A source already waiting is turned away here; otherwise WAITING would be saved as its own
  // pending state and the real one lost.
  if (s->state != AL_PLAYING && s->state != AL_PAUSED) return;
  c->playing.erase(s);
  s->pendingState = s->state;
  s->state = AL_WAITING;
}

float Source_PlayingTime(const ALsource* s) {
  const ALbuffer* b = s->currentBuffer;
  // WAITING is not in this list, so a source held back for data keeps reporting the time it had
  // reached.
  if (!b || b->frequency <= 0 || s->state == AL_INITIAL || s->state == AL_STOPPED || s->state == AL_STOPPING)
    return 0.0f;
  const float pos = float(s->positionFrames);
  // Marks tie a frame in the buffer to a frame in the whole stream. The search runs backwards for
  // the last mark at or before the position, which relies on marks being in ascending order. With
  // a mark at buffer frame 1000 for stream frame 48000, position 3400 at 48000 Hz gives (48000 +
  // 3400 - 1000) / 48000 = 1.05 seconds.
  if (s->type != AL_STATIC && b->marks && b->markCount > 0) {
    for (size_t i = b->markCount; i-- > 0;) {
      const PositionMark& m = b->marks[i];
      if (m.bufferFrame <= int64_t(s->positionFrames))
        return (float(m.streamFrame) + pos - float(m.bufferFrame)) / float(b->frequency);
    }
  }
  // Static sounds, and positions ahead of the first mark, count from the start of the buffer.
  return pos / float(b->frequency);
}

// ---- Playback control ------------------------------------------------------

void SourcePlay(uint32_t id) { WithSource(id, Play); }
void SourcePause(uint32_t id) { WithSource(id, Pause); }
void SourceStop(uint32_t id) { WithSource(id, Stop); }

namespace {
// The list forms hold the lock for the whole list, so the mixer never sees
// half of a group started, paused or stopped.
template <typename Fn>
void ForEachId(int n, const uint32_t* ids, Fn fn) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !ids) return;
  QZALLockGuard g(c->lock);
  // Each call takes the same lock again, which relies on the mutex being recursive. An unknown id
  // does nothing and the list goes on.
  for (int i = 0; i < n; ++i) fn(ids[i]);
}
}  // namespace

void SourcePlayv(int n, const uint32_t* ids) { ForEachId(n, ids, SourcePlay); }
void SourcePausev(int n, const uint32_t* ids) { ForEachId(n, ids, SourcePause); }
void SourceStopv(int n, const uint32_t* ids) { ForEachId(n, ids, SourceStop); }

void SourceFadeStop(uint32_t id, uint8_t* result) {
  // Without a place for the result the source is not faded at all.
  if (!result) return;
  WithSource(id, [result](AudioContext* c, ALsource* s) { FadeStop(c, s, result); });
}

void SourceFadeStopv(int n, const uint32_t* ids, uint8_t* results) {
  if (!results) return;
  // Advances once per id, in list order, so results[k] belongs to ids[k]. An unknown id still uses
  // up its slot but leaves the value there untouched.
  int i = 0;
  ForEachId(n, ids, [&](uint32_t id) { SourceFadeStop(id, &results[i++]); });
}

void SourceRestartStream(uint32_t id) {
  WithNamedSource(id, [](AudioContext* c, ALsource* s) {
    if (s->bufferQueue) s->bufferQueue->RecycleFilled();
    // Counting every queued buffer as processed makes the next call treat the whole queue as
    // finished, the current buffer included: with 3 queued and 1 processed, processed becomes 3.
    s->processed = s->queued;
    c->UnqueueProcessed(s);
    s->positionFrames = 0;
    s->positionFraction = 0;
    // A playing stream leaves the mix and remembers PLAYING, so the next refill starts it again
    // from frame 0. One that is already waiting keeps the pending state it has.
    if (s->state != AL_WAITING) {
      c->playing.erase(s);
      s->pendingState = s->state;
      s->state = AL_WAITING;
    }
  });
}

void SourceQueueBuffers(uint32_t id, int n, const uint32_t* bufferIds) {
  if (!bufferIds || n <= 0) return;
  WithSource(id, [n, bufferIds](AudioContext* c, ALsource* s) {
    // The first pass only checks, so a refused call links nothing: for ids 5, 7, 5 the second 5
    // fails the insert and neither buffer is queued. Unknown ids are skipped in both passes.
    std::unordered_set<const ALbuffer*> seen;
    for (int i = 0; i < n; ++i) {
      const ALbuffer* b = c->FindBuffer(bufferIds[i]);
      if (!b) continue;
      // Queued twice, the queue would turn into a cycle the mixer never leaves.
      if (IsQueued(c, b) || !seen.insert(b).second) return AudioContext_SetError(c, AL_INVALID_OPERATION);
    }
    for (int i = 0; i < n; ++i) {
      ALbuffer* b = c->FindBuffer(bufferIds[i]);
      if (!b) continue;
      // Appends at the tail; the first buffer in an empty queue becomes head and tail at once.
      b->queuePrev = s->queueTail;
      b->queueNext = nullptr;
      if (s->queueTail) s->queueTail->queueNext = b;
      else s->queueHead = b;
      s->queueTail = b;
      ++s->queued;
    }
    // Only a source without a buffer is given one, and it gets the head of the queue; a buffer in
    // use is not replaced.
    if (!s->currentBuffer) s->currentBuffer = s->queueHead;
  });
}

// ---- Parameters -------------------------------------------------------------

void Sourcef(uint32_t id, int32_t parameter, float v) {
  WithSource(id, [parameter, v](AudioContext* c, ALsource* s) {
    // A refused value sets the error and leaves the field as it was.
    auto set = [&](float* field, bool ok) {
      if (!ok) return AudioContext_SetError(c, AL_INVALID_VALUE);
      *field = v;
    };
    switch (parameter) {
      case AL_CONE_INNER_ANGLE: return set(&s->coneInnerAngle, InRange(v, 0, 360));
      case AL_CONE_OUTER_ANGLE: return set(&s->coneOuterAngle, InRange(v, 0, 360));
      // The comparison is false for NaN, so NaN is refused along with negatives; there is no upper
      // limit.
      case AL_PITCH: return set(&s->pitch, v >= 0.0f);
      // Sets the target, while GetSourcef reads the current gain, so a value read back right after
      // setting may still be the old one.
      case AL_GAIN:
        if (!(v >= 0.0f)) return AudioContext_SetError(c, AL_INVALID_VALUE);
        // A fading source keeps fading towards silence.
        if (s->state != AL_STOPPING) s->targetGain = v;
        return;
      case AL_MIN_GAIN: return set(&s->minGain, InRange(v, 0, 1));
      case AL_MAX_GAIN: return set(&s->maxGain, InRange(v, 0, 1));
      case AL_CONE_OUTER_GAIN: return set(&s->coneOuterGain, InRange(v, 0, 1));
      case AL_DOPPLER_FACTOR: return set(&s->dopplerFactor, InRange(v, 0, 1));
      case AL_REFERENCE_DISTANCE: return set(&s->referenceDistance, v >= 0.0f);
      case AL_ROLLOFF_FACTOR: return set(&s->rolloffFactor, v >= 0.0f);
      case AL_MAX_DISTANCE: return set(&s->maxDistance, v >= 0.0f);
      case AL_SEC_OFFSET:
      case AL_SAMPLE_OFFSET:
      case AL_BYTE_OFFSET: {
        if (!(v >= 0.0f)) return AudioContext_SetError(c, AL_INVALID_VALUE);
        const ALbuffer* b = s->currentBuffer;
        // A byte offset is accepted when it is not negative but moves nothing, and the getters
        // answer 0 for it.
        if (parameter == AL_BYTE_OFFSET || !b) return;
        // At 44100 Hz, 1.5 seconds is frame 66150; if the buffer has only 50000 frames the
        // position becomes 50000.
        const double frames = parameter == AL_SEC_OFFSET ? double(b->frequency) * double(v) : double(v);
        s->positionFrames = ClampedFrames(std::trunc(frames), b->length);
        return;
      }
      default: AudioContext_SetError(c, AL_INVALID_ENUM);
    }
  });
}

void Source3f(uint32_t id, int32_t parameter, float x, float y, float z) {
  WithSource(id, [=](AudioContext* c, ALsource* s) {
    float* field = parameter == AL_POSITION    ? s->position
                   : parameter == AL_DIRECTION ? s->direction
                   : parameter == AL_VELOCITY  ? s->velocity
                                               : nullptr;
    // Tested before the first write, so an unknown parameter changes nothing.
    if (!field) return AudioContext_SetError(c, AL_INVALID_ENUM);
    field[0] = x;
    field[1] = y;
    field[2] = z;
  });
}

void Sourcei(uint32_t id, int32_t parameter, int32_t v) {
  WithSource(id, [parameter, v](AudioContext* c, ALsource* s) {
    // The unsigned cast turns negatives into large numbers, so one comparison admits just 0 and 1.
    const bool flag = uint32_t(v) <= 1;
    switch (parameter) {
      case AL_SOURCE_RELATIVE:
      case AL_LOOPING:
      case AL_BUFFER_NOTIFY: {
        if (!flag) return AudioContext_SetError(c, AL_INVALID_VALUE);
        uint8_t* field = parameter == AL_SOURCE_RELATIVE ? &s->relative : parameter == AL_LOOPING ? &s->looping : &s->notify;
        *field = uint8_t(v);
        return;
      }
      case AL_BUFFER: {
        // The buffer can be swapped only while the source is initial or stopped; in the other
        // states it may still be in use.
        if (s->state != AL_STOPPED && s->state != AL_INITIAL) return AudioContext_SetError(c, AL_INVALID_VALUE);
        s->currentBuffer = c->FindBuffer(uint32_t(v));
        // The source takes its own copy of the loop region, which discards an earlier
        // SourceBufferLoop; attach the buffer first, then set the loop.
        s->loopStart = s->currentBuffer ? s->currentBuffer->loopStart : 0;
        s->loopEnd = s->currentBuffer ? s->currentBuffer->loopEnd : 0;
        s->positionFrames = 0;
        s->positionFraction = 0;
        if (!s->currentBuffer) s->processed = 0;
        return;
      }
      case AL_SOURCE_TYPE:
        if (v != AL_STATIC && v != AL_STREAMING && v != AL_UNDETERMINED) return AudioContext_SetError(c, AL_INVALID_VALUE);
        s->type = uint32_t(v);
        return;
      case AL_SYNC_MASTER: {
        ALsource* m = c->FindSource(uint32_t(v));
        // Refused before the old group is left, so a bad id keeps the present membership.
        if (!m) return AudioContext_SetError(c, AL_INVALID_VALUE);
        // The link is kept on both sides: a source is in its master's follower set exactly while
        // syncMaster points there. GroupStart walks that set and BufferNewData follows the
        // pointer, so both must change together. Naming the source itself as master just leaves
        // the group.
        if (s->syncMaster) s->syncMaster->followers.erase(s);
        s->syncMaster = nullptr;
        if (m != s) {
          s->syncMaster = m;
          m->followers.insert(s);
        }
        return;
      }
      case AL_DISTANCE_MODEL: s->distanceModel = uint32_t(v); return;
      case AL_DIRECT: s->direct = v != 0 ? 1 : 0; return;
      default: AudioContext_SetError(c, AL_INVALID_ENUM);
    }
  });
}

void SourcePointer(uint32_t id, int32_t parameter, void* pointer) {
  // The cast is unchecked: the pointer must really be of the type the parameter calls for. Holding
  // the lock keeps the queue from being exchanged in the middle of BufferNewData, which holds it
  // too.
  WithNamedSource(id, [parameter, pointer](AudioContext* c, ALsource* s) {
    if (parameter == AL_BUS) s->bus = static_cast<AudioBusRecord*>(pointer);
    else if (parameter == AL_BUFFER_QUEUE) s->bufferQueue = static_cast<BufferQueue*>(pointer);
    else AudioContext_SetError(c, AL_INVALID_ENUM);
  });
}

void SourceListenerMask(uint32_t id, uint32_t mask) {
  WithSource(id, [mask](AudioContext*, ALsource* s) { s->listenerMask = mask; });
}

void SourceBufferLoop(uint32_t id, int32_t parameter, double seconds) {
  WithSource(id, [parameter, seconds](AudioContext* c, ALsource* s) {
    if (parameter != AL_LOOP_START && parameter != AL_LOOP_END) return AudioContext_SetError(c, AL_INVALID_ENUM);
    // The region is measured in the current buffer's frames, so without a buffer the call is
    // ignored. Each edge is worked out with the other edge as it stands, so the order of the two
    // calls can matter.
    const ALbuffer* b = s->currentBuffer;
    if (!b) return;
    // The source's own region: the buffer is shared by every voice of the sound.
    if (parameter == AL_LOOP_START) s->loopStart = LoopStartFrames(s->loopEnd, b->length, b->frequency, seconds);
    else s->loopEnd = LoopEndFrames(s->loopStart, b->length, b->frequency, seconds);
  });
}

void GetSourcef(uint32_t id, int32_t parameter, float* out) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard g(c->lock);
  // On either error the output is left unwritten, so callers should not read it without a value of
  // their own in place.
  if (!out) return AudioContext_SetError(c, AL_INVALID_VALUE);
  const ALsource* s = c->FindSource(id);
  if (!s) return AudioContext_SetError(c, AL_INVALID_NAME);
  const bool positioned = s->state == AL_PLAYING || s->state == AL_PAUSED;
  switch (parameter) {
    case AL_CONE_INNER_ANGLE: *out = s->coneInnerAngle; break;
    case AL_CONE_OUTER_ANGLE: *out = s->coneOuterAngle; break;
    case AL_PITCH: *out = s->pitch; break;
    case AL_MIN_GAIN: *out = s->minGain; break;
    case AL_MAX_GAIN: *out = s->maxGain; break;
    case AL_REFERENCE_DISTANCE: *out = s->referenceDistance; break;
    case AL_ROLLOFF_FACTOR: *out = s->rolloffFactor; break;
    case AL_CONE_OUTER_GAIN: *out = s->coneOuterGain; break;
    case AL_MAX_DISTANCE: *out = s->maxDistance; break;
    case AL_DOPPLER_FACTOR: *out = s->dopplerFactor; break;
    case AL_GAIN: *out = s->currentGain; break;
    case AL_SEC_OFFSET: *out = Source_PlayingTime(s); break;
    // A float counts frames exactly only up to 16777216, about 349 seconds at 48000 Hz; GetSourcei
    // returns the exact frame beyond that.
    case AL_SAMPLE_OFFSET: *out = positioned ? float(s->positionFrames) : 0.0f; break;
    case AL_BYTE_OFFSET: *out = 0.0f; break;
    default: AudioContext_SetError(c, AL_INVALID_ENUM);
  }
}

void GetSourcei(uint32_t id, int32_t parameter, int32_t* out) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard g(c->lock);
  if (!out) return AudioContext_SetError(c, AL_INVALID_VALUE);
  const ALsource* s = c->FindSource(id);
  if (!s) return AudioContext_SetError(c, AL_INVALID_NAME);
  const bool positioned = s->state == AL_PLAYING || s->state == AL_PAUSED;
  switch (parameter) {
    case AL_SOURCE_RELATIVE: *out = s->relative; break;
    case AL_LOOPING: *out = s->looping; break;
    case AL_CONE_INNER_ANGLE: *out = TruncateToInt(s->coneInnerAngle); break;
    case AL_CONE_OUTER_ANGLE: *out = TruncateToInt(s->coneOuterAngle); break;
    case AL_REFERENCE_DISTANCE: *out = TruncateToInt(s->referenceDistance); break;
    case AL_ROLLOFF_FACTOR: *out = TruncateToInt(s->rolloffFactor); break;
    case AL_MAX_DISTANCE: *out = TruncateToInt(s->maxDistance); break;
    case AL_DOPPLER_FACTOR: *out = TruncateToInt(s->dopplerFactor); break;
    // Tells whether a buffer is attached, not which one.
    case AL_BUFFER: *out = s->currentBuffer ? 1 : 0; break;
    case AL_SOURCE_STATE: *out = int32_t(s->state); break;
    case AL_PENDING_STATE: *out = int32_t(s->pendingState); break;
    case AL_BUFFERS_QUEUED: *out = s->queued; break;
    case AL_BUFFERS_PROCESSED: *out = s->processed; break;
    case AL_SEC_OFFSET: *out = TruncateToInt(Source_PlayingTime(s)); break;
    // Capped at the largest signed value before the conversion, so a huge position cannot turn
    // negative.
    case AL_SAMPLE_OFFSET: *out = positioned ? int32_t(std::min<uint32_t>(s->positionFrames, 0x7FFFFFFF)) : 0; break;
    case AL_BYTE_OFFSET: *out = 0; break;
    case AL_SOURCE_TYPE: *out = int32_t(s->type); break;
    // A group's master reads -1 as well, just like a source in no group.
    case AL_SYNC_MASTER: *out = s->syncMaster ? int32_t(s->syncMaster->id) : -1; break;
    case AL_BUFFER_NOTIFY: *out = s->notify; break;
    case AL_DISTANCE_MODEL: *out = int32_t(s->distanceModel); break;
    default: AudioContext_SetError(c, AL_INVALID_ENUM);
  }
}

// ---- Stream refill ------------------------------------------------------------

void BufferNewData(AudioContext* c, ALsource* s) {
  // The lock spans both halves, moving filled items into the source's queue and then deciding
  // whether the source may run, so the decision rests on the queue just built.
  QZALLockGuard g(c->lock);
  if (s->bufferQueue) {
    while (StreamItem* item = s->bufferQueue->TakeFilled()) {
      BufferFromStreamItem(item);
      QZAL_CheckAL("Buffering data", __FILE__, "BufferNewData", __LINE__);
      // The length is tested after the fill, so it reflects this item's data. An id of 0 means the
      // item has no buffer.
      ALbuffer* b = item->BufferId() != 0 ? c->FindBuffer(item->BufferId()) : nullptr;
      if (b && b->length > 0) {
        b->queuePrev = s->queueTail;
        b->queueNext = nullptr;
        if (s->queueTail) s->queueTail->queueNext = b;
        else s->queueHead = b;
        s->queueTail = b;
        ++s->queued;
        // This is what makes a waiting stream ready: the start decision below looks only at the
        // current buffer.
        if (!s->currentBuffer) s->currentBuffer = s->queueHead;
      } else {
        // An item the buffer refused (no data) would never come back through the source.
        s->bufferQueue->ReturnFree(item);
      }
      QZAL_CheckAL("Queueing buffer", __FILE__, "BufferNewData", __LINE__);
    }
  }
  // A grouped source never starts alone: a follower hands the decision to its master, and a master
  // decides for itself and its followers.
  if (s->syncMaster) {
    GroupStart(c, s->syncMaster);
  } else if (!s->followers.empty()) {
    GroupStart(c, s);
  } else if (s->state == AL_WAITING) {
    // A lone source resumes as soon as it has a buffer. Without one it is stopped if its queue
    // reports that it has drained; otherwise it goes on waiting for a later refill.
    if (s->currentBuffer) Source_Resume(c, s);
    else if (s->bufferQueue && s->bufferQueue->Drained())
      c->StopSource(s);
  }
}
