// The current context, its sample buffers, source creation and the stop routine.
#include "audio/audio_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/buffer_queue.h"
#include "audio/stream.h"

namespace {

// Atomic because it is read before any lock is held: the lock protecting buffers and sources is a
// member of the context itself.
std::atomic<AudioContext*> g_current{nullptr};

// Seconds to frames: NaN and negative count as 0, and the product is clamped
// to the 32-bit frame range before the conversion, which would otherwise be
// undefined for a huge value.
uint32_t SecondsToFrames(int32_t frequency, double seconds) {
  double e = double(frequency) * seconds;
  // Written as a negated comparison because every comparison with NaN is false, so NaN takes this
  // return too. At 44100 Hz, 0.5 seconds gives 22050 frames, and a million seconds is clamped
  // below.
  if (!(e > 0.0)) return 0;
  if (e >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(e);
}

bool Holds(const ALsource* s, const ALbuffer* b) {
  // The current buffer is tested apart from the queue because a source playing a single static
  // buffer has no queue.
  if (s->currentBuffer == b) return true;
  for (const ALbuffer* q = s->queueHead; q; q = q->queueNext)
    if (q == b) return true;
  return false;
}

}  // namespace

AudioContext::AudioContext(ALCdevice_struct* d) : device(d) {}

AudioContext::~AudioContext() {
  for (ALbuffer* b = firstBuffer; b;) {
    ALbuffer* next = b->next;
    // Memory is freed only for buffers marked as owning it; other buffers merely point at data
    // that belongs to someone else.
    if (b->ownsData && b->data) QZAL_Allocator().free(const_cast<void*>(b->data));
    delete b;
    b = next;
  }
  // allSources also contains the sources waiting on the free list, so this deletes each one once.
  // Deleting through `sources` or `freeSources` as well would free them twice.
  for (ALsource* s : allSources) delete s;
}

ALsource* AudioContext::FindSource(uint32_t id) {
  // Only sources in use are searched, so the id of a deleted source finds nothing until GenSources
  // hands that source out again.
  for (ALsource* s : sources)
    if (s->id == id) return s;
  return nullptr;
}

ALbuffer* AudioContext::FindBuffer(uint32_t id) {
  if (id == 0) return nullptr;
  for (ALbuffer* b = firstBuffer; b; b = b->next)
    if (b->id == id) return b;
  return nullptr;
}

void AudioContext::UnqueueProcessed(ALsource* s) {
  // Removes finished buffers from the front. With A, B and C queued and 2 processed, A and B
  // leave, C becomes the head, queued drops to 1 and processed to 0.
  while (s->processed > 0 && s->queueHead) {
    ALbuffer* b = s->queueHead;
    s->queueHead = b->queueNext;
    if (s->queueHead) s->queueHead->queuePrev = nullptr;
    else s->queueTail = nullptr;
    // A pointer left here would make Holds report the buffer as in use, and DeleteBuffers would
    // refuse it although it has left the queue.
    if (s->currentBuffer == b) s->currentBuffer = nullptr;
    // The links live in the buffer itself, so a buffer can be in only one source's queue at a
    // time, and they must be cleared before it is queued again.
    b->queueNext = b->queuePrev = nullptr;
    --s->queued;
    --s->processed;
    if (s->bufferQueue) s->bufferQueue->ReturnByBufferId(b->id);
    if (s->notify) finishedBuffers[int32_t(s->id)].push_back(int32_t(b->id));
  }
}

void AudioContext::StopSource(ALsource* s) {
  if (s->type == AL_STREAMING) {
    // Counting every queued buffer as processed makes UnqueueProcessed empty the whole queue. It
    // must run before bufferQueue is dropped below, because it returns each buffer through that
    // pointer.
    s->processed = s->queued;
    UnqueueProcessed(s);
    if (s->bufferQueue) s->bufferQueue->SetFlags(kQueueSourceReleased);
    s->bufferQueue = nullptr;
  } else {
    s->currentBuffer = nullptr;
  }
  s->state = AL_STOPPED;
  s->pendingState = 0;
  s->positionFrames = 0;
  s->positionFraction = 0;
  s->type = AL_UNDETERMINED;
  s->bus = nullptr;
  // Both directions of the sync link are cut, so no set or pointer keeps referring to this source.
  // Followers lose their master but are not stopped.
  if (s->syncMaster) {
    s->syncMaster->followers.erase(s);
    s->syncMaster = nullptr;
  }
  for (ALsource* f : s->followers) f->syncMaster = nullptr;
  s->followers.clear();
  // This changes `playing`, so a caller walking that container must not go on using an iterator to
  // this source. The routine takes no lock itself.
  playing.erase(s);
  stoppedIds.push_back(int32_t(s->id));
}

AudioContext* AudioContext_Create(ALCdevice_struct* device) { return new AudioContext(device); }

void AudioContext_Destroy(AudioContext* context) {
  if (!context) return;
  // Cleared before the delete so that later lookups get null. Another context that has since
  // become current is left in place.
  if (g_current.load() == context) g_current.store(nullptr);
  delete context;
}

AudioContext* AudioContext_GetCurrent() { return g_current.load(); }
void AudioContext_MakeCurrent(AudioContext* context) { g_current.store(context); }

void AudioContext_SetStartListenerMask(int32_t mask) {
  if (AudioContext* c = g_current.load()) c->startListenerMask = mask;
}

void AudioContext_SetError(AudioContext* context, ALError error) {
  // The error is stored both in the context and through AL_SetError. The context must not be null;
  // callers in this file hold its lock.
  context->lastError = error;
  AL_SetError(error);
}

// ---- Sample buffers ------------------------------------------------------

void GenBuffers(int n, uint32_t* ids) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !ids) return;
  QZALLockGuard guard(c->lock);
  for (int i = 0; i < n; ++i) {
    auto* b = new ALbuffer;
    // Ids count upwards and deleted ones are not handed out again, so an old id cannot name a
    // newer buffer.
    b->id = uint32_t(c->nextBufferId++);
    b->prev = c->lastBuffer;
    if (c->lastBuffer) c->lastBuffer->next = b;
    else c->firstBuffer = b;
    c->lastBuffer = b;
    ids[i] = b->id;
  }
}

void DeleteBuffers(int n, const uint32_t* ids) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !ids) return;
  QZALLockGuard guard(c->lock);
  // The first pass only checks, which makes the call all or nothing: if 3 is free but 4 is queued
  // on a source, deleting {3, 4} removes neither. Unknown ids are skipped. The scan covers
  // allSources, so buffers still attached to recycled sources count as held.
  for (int i = 0; i < n; ++i) {
    ALbuffer* b = c->FindBuffer(ids[i]);
    if (!b) continue;
    for (ALsource* s : c->allSources)
      if (Holds(s, b)) {
        AudioContext_SetError(c, AL_INVALID_OPERATION);
        return;
      }
  }
  for (int i = 0; i < n; ++i) {
    // Looked up again rather than remembered from the first pass: an id listed twice is already
    // gone the second time and is skipped instead of being deleted twice.
    ALbuffer* b = c->FindBuffer(ids[i]);
    if (!b) continue;
    if (b->prev) b->prev->next = b->next;
    else c->firstBuffer = b->next;
    if (b->next) b->next->prev = b->prev;
    else c->lastBuffer = b->prev;
    if (b->ownsData && b->data) QZAL_Allocator().free(const_cast<void*>(b->data));
    delete b;
  }
}

void BufferData(uint32_t id, int32_t format, const void* data, int32_t size, int32_t frequency) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard guard(c->lock);
  ALbuffer* b = c->FindBuffer(id);
  // A frequency of 0 or less gives a resampling step of 0, which never ends.
  if (!b || size <= 0 || frequency <= 0 || !data) return AudioContext_SetError(c, AL_INVALID_VALUE);
  if (!FormatBufferable(format)) return AudioContext_SetError(c, AL_INVALID_ENUM);
  // The format check above guarantees a frame size other than 0, so the remainder is defined.
  // Stereo 16-bit has 4 bytes per frame: 176400 bytes make 44100 frames, while 10 bytes are
  // refused as a partial frame.
  uint32_t frameSize = uint32_t(FormatChannels(format) * FormatBytesPerSample(format));
  if (uint32_t(size) % frameSize != 0) return AudioContext_SetError(c, AL_INVALID_VALUE);
  b->length = b->loopEnd = uint32_t(size) / frameSize;
  b->loopStart = 0;
  // New data resets the loop region of every source playing the buffer too:
  // a region kept from longer data would wrap past the new end.
  for (ALsource* s : c->allSources)
    if (s->currentBuffer == b && !s->queueHead) {
      s->loopStart = 0;
      s->loopEnd = b->length;
    }
  // Only the pointer is stored, so the memory must stay valid for as long as the buffer refers to
  // it.
  b->data = data;
  b->size = uint32_t(size);
  b->format = format;
  b->frequency = frequency;
  // Marks set by an earlier stream item describe other data and must not survive into this one.
  b->marks = nullptr;
  b->markCount = 0;
}

void BufferFromStreamItem(const StreamItem* item) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !item) return;
  QZALLockGuard guard(c->lock);
  ALbuffer* b = c->FindBuffer(item->BufferId());
  if (!b || item->Used() == 0 || item->Used() > uint64_t(INT32_MAX) || item->Frequency() == 0)
    return AudioContext_SetError(c, AL_INVALID_VALUE);
  if (!FormatBufferable(item->Format())) return AudioContext_SetError(c, AL_INVALID_ENUM);
  const uint32_t frameSize = uint32_t(FormatChannels(item->Format()) * FormatBytesPerSample(item->Format()));
  if (item->Used() % frameSize != 0) return AudioContext_SetError(c, AL_INVALID_VALUE);
  // The INT32_MAX limit above keeps the byte count, and so the frame count, within the 32-bit
  // fields.
  b->length = b->loopEnd = uint32_t(item->Used() / frameSize);
  b->loopStart = 0;
  // Data and marks are borrowed from the item, which must keep both in place while the buffer
  // refers to them.
  b->data = item->Data();
  b->size = uint32_t(item->Used());
  b->format = item->Format();
  b->frequency = int32_t(item->Frequency());
  b->marks = item->Marks().data();
  b->markCount = item->Marks().size();
}

void BufferSetName(uint32_t id, const char* text) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard guard(c->lock);
  if (ALbuffer* b = c->FindBuffer(id)) b->name = text ? text : "";
}

void BufferSetOwnsData(uint32_t id) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard guard(c->lock);
  // From now on deleting the buffer frees its data through QZAL_Allocator, so the data must have
  // been allocated there.
  if (ALbuffer* b = c->FindBuffer(id)) b->ownsData = 1;
}

bool IsBuffer(uint32_t id) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return false;
  QZALLockGuard guard(c->lock);
  return c->FindBuffer(id) != nullptr;
}

uint32_t LoopEndFrames(uint32_t start, uint32_t length, int32_t frequency, double seconds) {
  uint32_t e = SecondsToFrames(frequency, seconds);
  // Zero, negative and NaN seconds all mean the end of the buffer. Otherwise the result is kept
  // between start + 1 and length: with start 1000 and length 44100 at 44100 Hz, 0.01 seconds (441
  // frames) becomes 1001 and 2 seconds becomes 44100.
  if (e == 0) e = length;
  return std::min(std::max(std::min(start + 1, length), e), length);
}

uint32_t LoopStartFrames(uint32_t end, uint32_t length, int32_t frequency, double seconds) {
  uint32_t s = SecondsToFrames(frequency, seconds);
  if (end == 0) end = length;
  // The start stays at least one frame before the end, so the loop is never empty. With end 1001,
  // 0.5 seconds at 44100 Hz (22050 frames) becomes 1000. An empty buffer gives 0.
  uint32_t limit = end > 1 ? end - 1 : 0;
  return std::min(s, limit);
}

void SetBufferLoopEnd(ALbuffer* b, double seconds) {
  // Each setter clamps against the other bound's present value, so order matters. To move a loop
  // from 0-1 to 2-3 seconds, set the end first; a start set first would be held just below the
  // 1-second mark. Moving it back needs the start first.
  b->loopEnd = LoopEndFrames(b->loopStart, b->length, b->frequency, seconds);
}

void SetBufferLoopStart(ALbuffer* b, double seconds) {
  b->loopStart = LoopStartFrames(b->loopEnd, b->length, b->frequency, seconds);
}

// ---- Sources -------------------------------------------------------------

void GenSources(int n, uint32_t* ids) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !ids) return;
  QZALLockGuard guard(c->lock);
  for (int i = 0; i < n; ++i) {
    // A recycled source keeps its old id and is already in allSources, so only newly allocated
    // ones are given an id and added there.
    ALsource* s = c->freeSources;
    if (s) {
      c->freeSources = s->nextFree;
      s->nextFree = nullptr;
    } else {
      s = new ALsource;
      s->id = uint32_t(c->nextSourceId++);
      c->allSources.push_back(s);
    }
    c->sources.push_back(s);
    ids[i] = s->id;
  }
}

void DeleteSources(int n, const uint32_t* ids) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c || !ids || n <= 0) return;
  QZALLockGuard guard(c->lock);
  int moved = 0;
  for (size_t i = 0; i < c->sources.size() && moved < n;) {
    ALsource* s = c->sources[i];
    // The index does not advance after a removal, because the next source has slid into this
    // position. The object is kept on the free list, not deleted, so allSources stays valid.
    if (std::find(ids, ids + n, s->id) == ids + n) {
      ++i;
      continue;
    }
    c->sources.erase(c->sources.begin() + long(i));
    c->playing.erase(s);
    s->nextFree = c->freeSources;
    c->freeSources = s;
    ++moved;
  }
}

void DistanceModel(int32_t model) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard guard(c->lock);
  // A refused value leaves the previous model in force.
  if (model == 0 || (model >= 0xD001 && model <= 0xD008)) c->distanceModel = model;
  else AudioContext_SetError(c, AL_INVALID_VALUE);
}

// ---- Listener ------------------------------------------------------------

void SetListener3f(int32_t parameter, float x, float y, float z) {
  const float v[3] = {x, y, z};
  // SetListenerfv takes the lock itself, so it is called before any lock is held here; only the
  // error path below locks.
  if (parameter == AL_POSITION || parameter == AL_VELOCITY) return SetListenerfv(parameter, v);
  if (AudioContext* c = AudioContext_GetCurrent()) {
    QZALLockGuard guard(c->lock);
    AudioContext_SetError(c, AL_INVALID_ENUM);
  }
}

void SetListenerf(int32_t parameter, float value) {
  if (parameter == AL_GAIN) return SetListenerfv(parameter, &value);
  if (AudioContext* c = AudioContext_GetCurrent()) {
    QZALLockGuard guard(c->lock);
    AudioContext_SetError(c, AL_INVALID_ENUM);
  }
}

void SetListenerfv(int32_t parameter, const float* v) {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  QZALLockGuard guard(c->lock);
  if (!v) return AudioContext_SetError(c, AL_INVALID_VALUE);
  switch (parameter) {
    case AL_POSITION: memcpy(c->listenerPosition, v, sizeof c->listenerPosition); break;
    case AL_VELOCITY: memcpy(c->listenerVelocity, v, sizeof c->listenerVelocity); break;
    case AL_GAIN:
      // NaN fails this comparison as well, so it is refused like a negative gain and the old gain
      // stays.
      if (v[0] >= 0.0f) c->listenerGain = v[0];
      else AudioContext_SetError(c, AL_INVALID_VALUE);
      break;
    case AL_ORIENTATION:
      // Orientation reads six floats from v, the first three for listenerAt and the next three for
      // listenerUp. Position and velocity read three and gain one, and the array's length cannot
      // be checked here.
      memcpy(c->listenerAt, v, sizeof c->listenerAt);
      memcpy(c->listenerUp, v + 3, sizeof c->listenerUp);
      break;
    default: AudioContext_SetError(c, AL_INVALID_ENUM);
  }
}

// ---- Formats -------------------------------------------------------------

int FormatChannels(int32_t f) {
  // An unknown format gives 0, here and in FormatBytesPerSample, so a caller must rule it out
  // before dividing by the product.
  switch (f) {
    case AL_FORMAT_MONO8: case AL_FORMAT_MONO16: case AL_FORMAT_MONO_FLOAT32: case AL_FORMAT_MONO_DOUBLE_EXT: return 1;
    case AL_FORMAT_STEREO8: case AL_FORMAT_STEREO16: case AL_FORMAT_STEREO_FLOAT32: case AL_FORMAT_STEREO_DOUBLE_EXT: return 2;
    case AL_FORMAT_QUAD8: case AL_FORMAT_QUAD16: case AL_FORMAT_QUAD32: case AL_FORMAT_QUAD8_LOKI: case AL_FORMAT_QUAD16_LOKI: return 4;
    case AL_FORMAT_51CHN8: case AL_FORMAT_51CHN16: case AL_FORMAT_51CHN32: return 6;
    case AL_FORMAT_61CHN8: case AL_FORMAT_61CHN16: case AL_FORMAT_61CHN32: return 7;
    case AL_FORMAT_71CHN8: case AL_FORMAT_71CHN16: case AL_FORMAT_71CHN32: return 8;
    default: return 0;
  }
}

int FormatBytesPerSample(int32_t f) {
  switch (f) {
    case AL_FORMAT_MONO8: case AL_FORMAT_STEREO8: case AL_FORMAT_QUAD8: case AL_FORMAT_51CHN8:
    case AL_FORMAT_61CHN8: case AL_FORMAT_71CHN8: case AL_FORMAT_QUAD8_LOKI: return 1;
    case AL_FORMAT_MONO16: case AL_FORMAT_STEREO16: case AL_FORMAT_QUAD16: case AL_FORMAT_51CHN16:
    case AL_FORMAT_61CHN16: case AL_FORMAT_71CHN16: case AL_FORMAT_QUAD16_LOKI: return 2;
    case AL_FORMAT_QUAD32: case AL_FORMAT_51CHN32: case AL_FORMAT_61CHN32: case AL_FORMAT_71CHN32:
    case AL_FORMAT_MONO_FLOAT32: case AL_FORMAT_STEREO_FLOAT32: return 4;
    case AL_FORMAT_MONO_DOUBLE_EXT: case AL_FORMAT_STEREO_DOUBLE_EXT: return 8;
    default: return 0;
  }
}

bool FormatBufferable(int32_t f) {
  // The gate for both buffer fill functions. It accepts only mono and stereo, though the tables
  // above also size formats with more channels. A format added here needs an entry in both tables,
  // or its frame size would be 0.
  switch (f) {
    case AL_FORMAT_MONO8: case AL_FORMAT_MONO16: case AL_FORMAT_STEREO8: case AL_FORMAT_STEREO16:
    case AL_FORMAT_MONO_FLOAT32: case AL_FORMAT_STEREO_FLOAT32: case AL_FORMAT_MONO_DOUBLE_EXT:
    case AL_FORMAT_STEREO_DOUBLE_EXT: return true;
    default: return false;
  }
}
