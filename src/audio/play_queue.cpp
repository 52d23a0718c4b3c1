// Play queues.
#include "audio/play_queue.h"

#include "audio/audio_asset.h"
#include "audio/audio_context.h"
#include "audio/source_ops.h"
#include "audio/voice_api.h"

namespace {

// Feeds caller-supplied PCM to a voice chunk by chunk and hands each finished chunk back.
// QZAL_QueueBuffer wraps the bytes in a buffer sound and appends its device buffer to the source
// of the queue's voice, reserving a voice when there is none or the old one is stopping. Buffers
// the source has finished with collect in the context's finishedBuffers, keyed by source id;
// PlayQueue_ProcessFinished takes that list, frees the matching buffer sounds and records events.
// The host then reads the events with QZAL_QueueGetNumEvents followed by QZAL_QueueGetEvents.
AudioResult NullArgument() { return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n"); }
AudioResult NoQueue() { return QZAL_Fail(AudioResult_InvalidHandle, "Index did not map to an existing audio queue\n"); }

AudioAsset* FindQueue(int32_t id) {
  auto& table = QZAL_State().queues;
  // The lower bound is tested before the subtraction, since a negative difference would turn into
  // a huge slot. Ids from kStreamBase up belong to another table, and a freed slot yields null.
  if (id < kQueueBase || id >= kStreamBase) return nullptr;
  const size_t slot = size_t(id - kQueueBase);
  return slot < table.size() ? table[slot] : nullptr;
}

// The buffer sound whose device buffer is `bufferId`, freed; its caller id or -1.
int32_t FreeChunk(int32_t bufferId) {
  auto& table = QZAL_State().bufferSounds;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i] || table[i]->deviceBuffer != bufferId) continue;
    return int32_t(AudioAsset_FreeBufferSound(int32_t(kBufferSoundBase + i)));
  }
  return -1;
}

}  // namespace

void PlayQueue_ProcessFinished(AudioNoise* v, int32_t queueId, bool final) {
  if (!v) return;
  // Looked up through the voice rather than queueId, so the sound must still be registered when
  // this runs or no events are recorded.
  const AudioAsset* sound = Audio_FindSound(int32_t(v->soundId));
  const bool events = sound && sound->isQueue && sound->queueEvents;
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  // Held to the end, because the finished list belongs to the context, which other threads use as
  // well.
  QZALLockGuard g(c->lock);
  auto it = c->finishedBuffers.find(int32_t(Voice_SourceId(v)));
  if (it == c->finishedBuffers.end()) return;
  // Taken whole first: freeing a buffer sound must not meet a list that changes under it.
  std::deque<int32_t> finished;
  finished.swap(it->second);
  for (int32_t bufferId : finished) {
    const int32_t caller = FreeChunk(bufferId);
    // A buffer without a matching buffer sound still produces an event, with -1 as the caller id.
    if (events) QZAL_State().queueEvents.push_back({queueId, caller, uint8_t(final ? 1 : 0)});
  }
}

void PlayQueue_UpdateAll() {
  QZALState& st = QZAL_State();
  for (size_t i = 0; i < st.queues.size(); ++i) {
    if (!st.queues[i]) continue;
    const uint32_t id = uint32_t(kQueueBase + i);
    // Only the first voice of the queue that is not stopping is served in a pass.
    for (AudioNoise* v : st.voices)
      if (v && !v->stopping && v->soundId == id) {
        PlayQueue_ProcessFinished(v, int32_t(id), false);
        break;
      }
  }
}

AudioResult QZAL_QueueCreate(int32_t sampleFormat, int32_t sampleRate, int32_t channelKind, bool events, int32_t* id) {
  if (!id) return NullArgument();
  auto& table = QZAL_State().queues;
  const int32_t slot = Audio_TakeSoundSlot(table);
  if (slot < 0) return QZAL_Fail(AudioResult_Failed, "Failed to create an audio queue\n");
  auto* a = new AudioAsset;
  a->isQueue = 1;
  a->deviceBuffer = -1;
  // Set to 1 for stereo queues too; the real choice is kept in queueChannelKind, which
  // QZAL_QueueBuffer hands to each buffer sound.
  a->format.channels = 1;
  a->queueFormat = uint32_t(sampleFormat);
  a->format.sampleRate = uint32_t(sampleRate);
  a->queueChannelKind = uint32_t(channelKind);
  a->queueEvents = events ? 1 : 0;
  table[size_t(slot)] = a;
  *id = kQueueBase + slot;
  QZAL_Log(kQZALLogVerbose, "create queue %d\n", *id);
  return AudioResult_Ok;
}

AudioResult QZAL_QueueBuffer(int32_t queueId, const void* pcm, uint32_t callerId, int32_t byteOffset,
                             int32_t byteLength, int32_t* voiceId) {
  if (!voiceId || !pcm) return NullArgument();
  AudioAsset* q = FindQueue(queueId);
  if (!q) return NoQueue();
  // Success is judged by this id and the lookup below, as the returned result is not examined.
  int32_t chunk = -1;
  QZAL_BufferSoundCreate(pcm, callerId, int32_t(q->queueFormat), int32_t(q->format.sampleRate), byteOffset,
                         byteLength, int32_t(q->queueChannelKind), &chunk);
  AudioAsset* bs = chunk >= 0 ? Audio_FindSound(chunk) : nullptr;
  if (!bs) return QZAL_Fail(AudioResult_Failed, "Failed to create a buffer sound from a given buffer\n");
  bs->queuedStretch = 1;
  AudioNoise* v = q->queueVoice;
  // A stopping voice is on its way out, so new data gets a fresh voice instead of being cut off
  // with the old one.
  if (!v || v->stopping) {
    VoicePlayRequest request;
    request.InitPlain(queueId, 10.0, false);
    v = Audio_GetSoundSourceToPlay(queueId, request.priority);
    if (!v) {
      AudioAsset_FreeBufferSound(chunk);  // nothing will ever play or free it
      return QZAL_Fail(AudioResult_Failed, "Failed to reserve a voice for an audio queue\n");
    }
    // The reserved voice may still carry the id of the sound it played before. If that was another
    // queue, its queueVoice must be cleared before Begin, or two queues would append to the same
    // source.
    if (v->soundId != uint32_t(queueId)) {
      AudioAsset* previous = Audio_FindSound(int32_t(v->soundId));
      if (previous && previous->isQueue && previous->queueVoice == v) previous->queueVoice = nullptr;
    }
    v->Begin(request);
    q->queueVoice = v;
  }
  const uint32_t src = Voice_SourceId(v);
  const uint32_t buffer = uint32_t(bs->deviceBuffer);
  SourceQueueBuffers(src, 1, &buffer);
  QZAL_CHECK_AL("Queueing source buffer");
  // A looping chunk would wrap inside its own buffer in the mixer and the chunks behind it would
  // not get their turn.
  Sourcei(src, AL_LOOPING, 0);
  QZAL_CHECK_AL("Setting source loop state");
  *voiceId = int32_t(v->id);
  return AudioResult_Ok;
}

AudioResult QZAL_QueueFree(int32_t queueId) {
  AudioAsset* q = FindQueue(queueId);
  if (!q) return NoQueue();
  if (AudioNoise* v = q->queueVoice) {
    const uint32_t src = Voice_SourceId(v);
    // Played and stopped at once: the stop releases every queued buffer.
    SourcePlay(src);
    QZAL_CHECK_AL("Playing source");
    SourceStop(src);
    QZAL_CHECK_AL("Stopping source");
    // Runs after the stop, when the buffers have been released, and before the asset is deleted,
    // because the lookup of the queue's event setting still needs it.
    PlayQueue_ProcessFinished(v, queueId, true);
    Audio_StopSoundNoise(v, true);
  }
  AudioAsset_Delete(q);
  // Empties the slot so that the id no longer resolves to the deleted asset.
  QZAL_State().queues[size_t(queueId - kQueueBase)] = nullptr;
  return AudioResult_Ok;
}

// Reports the first voice of the sound that is not stopping, and 0 when there is none. The id may
// name any known sound, not just a queue.
AudioResult QZAL_QueueGetNumBuffers(int32_t soundId, int32_t* count) {
  if (!count) return NullArgument();
  if (!Audio_FindSound(soundId)) return NoQueue();
  *count = 0;
  for (AudioNoise* v : QZAL_State().voices) {
    if (!v || v->stopping || v->soundId != uint32_t(soundId)) continue;
    GetSourcei(Voice_SourceId(v), AL_BUFFERS_QUEUED, count);
    QZAL_CHECK_AL("Getting source buffers queued");
    break;
  }
  return AudioResult_Ok;
}

AudioResult QZAL_QueueGetHeldBuffers(int32_t soundId, int32_t* count) {
  if (!count) return NullArgument();
  if (!Audio_FindSound(soundId)) return NoQueue();
  *count = 0;
  for (AudioNoise* v : QZAL_State().voices) {
    if (!v || v->soundId != uint32_t(soundId)) continue;
    // Starts at 0 for each voice, so a query that writes nothing adds nothing to the sum.
    int32_t queued = 0;
    GetSourcei(Voice_SourceId(v), AL_BUFFERS_QUEUED, &queued);
    QZAL_CHECK_AL("Getting source buffers queued");
    *count += queued;
  }
  return AudioResult_Ok;
}

AudioResult QZAL_QueueGetNumEvents(int32_t* count) {
  if (!count) return NullArgument();
  *count = int32_t(QZAL_State().queueEvents.size());
  return AudioResult_Ok;
}

// The array must have room for the number QZAL_QueueGetNumEvents reports, since no size is passed
// or checked. Copied events are removed from the list and so are delivered once.
AudioResult QZAL_QueueGetEvents(QueueEvent* events) {
  if (!events) return NullArgument();
  auto& list = QZAL_State().queueEvents;
  for (const QueueEvent& e : list) *events++ = e;
  list.clear();
  return AudioResult_Ok;
}
