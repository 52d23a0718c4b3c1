// Library start-up, shutdown and tick.
#include "audio/qzal.h"

#include "audio/audio_asset.h"
#include "audio/audio_context.h"
#include "audio/audio_group.h"
#include "audio/audio_input.h"
#include "audio/decoding.h"
#include "audio/audio_records.h"
#include "audio/bus_registry.h"
#include "audio/emitter.h"
#include "audio/mixer.h"
#include "audio/output_device.h"
#include "audio/play_queue.h"
#include "audio/sync_group.h"
#include "audio/voice_api.h"
#include "platform/audio_device/audio_device.h"

namespace {

// Brings the library up, runs its per-frame work and takes it down again. QZAL_Init opens the
// device, makes a context current and builds the decoding system, bus registry, source pool and
// tracker; QZAL_Quit undoes this in an order that silences the device before anything it reads is
// freed. QZAL_Tick links the host's frame to the device side, turning ended sources into released
// voices and pushing new times, gains and positions to the sources. The other functions resize the
// pool or report its state, taking the context lock where they read sources, because the device
// thread changes them under it.
void CreateSources(int32_t count, const char* function) {
  QZALState& st = QZAL_State();
  st.sourceIds.assign(size_t(count), 0);
  GenSources(count, st.sourceIds.data());
  QZAL_CheckAL("Generating sources", __FILE__, function, __LINE__);
}

void DeleteAllSources(const char* function) {
  QZALState& st = QZAL_State();
  DeleteSources(int(st.sourceIds.size()), st.sourceIds.data());
  QZAL_CheckAL("Deleting sources", __FILE__, function, __LINE__);
  // Cleared only now, because DeleteSources reads the ids from this list.
  st.sourceIds.clear();
}

// Stops every source of the pool at once (what stopping every voice leaves
// behind on the device layer).
void StopAllSources() {
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return;
  // AdvanceSources changes source states under the same lock.
  QZALLockGuard g(c->lock);
  for (ALsource* s : c->sources)
    if (s->state != AL_INITIAL && s->state != AL_STOPPED) c->StopSource(s);
}

// Deletes every voice record; none may stay on an emitter or a queue.
void DeleteVoices() {
  QZALState& st = QZAL_State();
  for (AudioEmitter* e : st.emitters)
    if (e) e->voices.clear();
  for (AudioAsset* q : st.queues)
    if (q) q->queueVoice = nullptr;
  for (AudioNoise* v : st.voices) {
    if (!v) continue;
    // Detaches the fader while the record still exists.
    v->ForgetFader();
    delete v;
  }
  st.voices.clear();
}

// Without an AudioSystem the answer is false, so ticks run unless a system exists and is switched
// off.
bool Inactive() {
  AudioSystem* sys = QZAL_State().system;
  return sys && sys->active.load() == 0;
}

}  // namespace

AudioResult QZAL_Init() {
  QZALState& st = QZAL_State();
  // The device is already started here, before there is a context or a bus registry. MixBlock
  // returns silence until both are present.
  ALCdevice_struct* device = OpenOutputDevice();
  AudioContext* context = AudioContext_Create(device);
  AudioContext_MakeCurrent(context);
  if (!st.system) st.system = new AudioSystem;
  AudioSystem_StartDecoding(st.system);
  BusRegistry_Create();
  if (!st.listener) st.listener = new AudioListener;
  CreateSources(128, "QZAL_Init");
  DistanceModel(AL_INVERSE_DISTANCE);
  QZAL_CheckAL("Setting distance model", __FILE__, "QZAL_Init", __LINE__);
  *st.listener = AudioListener{};
  AudioListener_Update(st.listener);
  // Group 0, when it exists, is prepared right away and marked loaded without waiting for a
  // request.
  if (AudioGroup* g0 = AudioGroupRegistry_Get().Find(0)) {
    AudioAsset_PrepareGroup(0);
    AudioGroup_SetState(g0, kAudioGroupLoaded);
  }
  if (!st.tracker) st.tracker = new EndOfPlaybackTracker;
  return AudioResult_Ok;
}

AudioResult QZAL_Quit() {
  QZALState& st = QZAL_State();
  QZAL_AudioStopAll(true);
  // Stopping the voices may leave sources that are still fading, so the pool is stopped directly
  // as well.
  StopAllSources();
  AudioInput_Shutdown();
  AudioContext* context = AudioContext_GetCurrent();
  if (context && context->GetDevice()) {
    // Playback ends before sources, context and buses go away, since blocks are mixed from all
    // three.
    CloseDevice(context->GetDevice());
    context->SetDevice(nullptr);
  }
  SyncGroup_DestroyAll();
  // Needs the context to be current still, so it comes before AudioContext_MakeCurrent(nullptr).
  DeleteAllSources("Audio_DeleteSources");
  if (st.system) AudioSystem_StopDecoding(st.system);
  delete st.system;
  st.system = nullptr;
  AudioContext_MakeCurrent(nullptr);
  AudioContext_Destroy(context);
  delete st.listener;
  st.listener = nullptr;
  AudioGroupRegistry_Get().Clear();
  // Comes before the emitters and queue assets are deleted, because it clears the voice links held
  // in both.
  DeleteVoices();
  for (AudioEmitter* e : st.emitters) {
    if (!e) continue;
    AudioEmitter_Destroy(e);
    delete e;
  }
  st.emitters.clear();
  // All four tables hold AudioAsset pointers and own them, so they are emptied in the same way.
  for (auto* table : {&st.assets, &st.bufferSounds, &st.queues, &st.streams}) {
    for (AudioAsset* a : *table) AudioAsset_Delete(a);
    table->clear();
  }
  st.assetNames.clear();
  st.assetIndex.clear();
  st.queueEvents.clear();
  // The registry's lock is taken in MixBlock, so it may only go once the device has been closed.
  BusRegistry_Destroy();
  delete st.tracker;
  st.tracker = nullptr;
  return AudioResult_Ok;
}

AudioResult QZAL_Tick() {
  // While the system is switched off the whole tick is skipped, device polling and voice release
  // included.
  if (Inactive()) return AudioResult_Ok;
  QZALState& st = QZAL_State();
  AudioContext* context = AudioContext_GetCurrent();
  // 1. A changed default device: the old device's thread is joined before the
  // replacement starts, so no block is mixed during the swap.
  if (PollDefaultDeviceChange() && context && context->GetDevice()) {
    CloseDevice(context->GetDevice());
    context->SetDevice(nullptr);
    ALCdevice_struct* device = OpenOutputDevice();
    context->SetDevice(device);
    // The replacement may run at another rate or channel count, which the bus effects have to
    // follow.
    if (BusRegistry* reg = BusRegistry_Get()) reg->SetEffectFormat(int(device->frequency), device->channels);
  }
  // 2. Sources that ended since the last tick become ended-voice records.
  if (st.tracker) st.tracker->Collect();
  // 3. Voices whose source stopped on its own (or finished fading) are released.
  if (context) {
    QZALLockGuard g(context->lock);
    for (AudioNoise* v : st.voices) {
      if (!v || !v->active) continue;
      // The pool may no longer contain the voice's source, hence the null test before its state is
      // read.
      ALsource* s = context->FindSource(Voice_SourceId(v));
      if (s && s->state == AL_STOPPED) Audio_ReleaseVoice(v);
    }
  }
  // 4. Sync groups whose tracks all ended are stopped.
  SyncGroupUpdateAll();
  // 5. Tick time: sources started this frame start at the matching sample.
  int64_t now = ClockNanoseconds();
  // While the last mix time is 0, MixBlock ignores start times. Seeding it here lets sources
  // started before the first block be placed inside that block.
  if (Mixer_LastMixTime() == 0) Mixer_SetLastMixTime(now);
  st.tickTime.store(now);
  // 6. Groups: loads that finished, unloads whose sounds went quiet.
  AudioGroupRegistry_Get().Update();
  // 7. Listener.
  if (st.listener) AudioListener_Update(st.listener);
  // 8. Decoding tasks that failed stop their voices.
  AudioSystem_HandleFinishedTasks();
  // 9. Faders move on the clock; 10-11. the voices' sources follow them and
  // their emitters.
  GainFader_UpdateActive();
  Audio_UpdateVoiceSources();
  // 12. Chunks of play queues that finished playing.
  PlayQueue_UpdateAll();
  return AudioResult_Ok;
}

AudioResult QZAL_SubTick() {
  if (Inactive()) return AudioResult_Ok;
  AudioSystem_SubTick();
  return AudioResult_Ok;
}

// Replaces the whole source pool, so voices that were playing are stopped and their records
// deleted. The count is limited to the range 0 to kQZALMaxVoices, and asking for the present size
// changes nothing.
AudioResult QZAL_EngineSetNumVoices(int32_t count) {
  if (count < 0) count = 0;
  if (count > kQZALMaxVoices) count = kQZALMaxVoices;
  QZALState& st = QZAL_State();
  if (size_t(count) == st.sourceIds.size()) return AudioResult_Ok;
  QZAL_Log(kQZALLogInfo, "Setting audio channel count to %d\n", count);
  QZAL_AudioStopAll(true);
  StopAllSources();
  if (st.system) AudioSystem_SetVoiceCount(st.system, count);
  DeleteAllSources("QZAL_EngineSetNumVoices");
  // Voice records refer to sources by id, so they cannot outlive the old pool.
  DeleteVoices();
  // Reset between the two pools, so that the tracker does not start on the new sources with state
  // from the old ones.
  if (st.tracker) st.tracker->Reset();
  CreateSources(count, "QZAL_EngineSetNumVoices");
  return AudioResult_Ok;
}

AudioResult QZAL_EngineIsAvailable(int32_t* available) {
  if (!available) return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n");
  *available = 1;
  return AudioResult_Ok;
}

AudioResult QZAL_EngineSetDebugMode(bool on) {
  // Without an AudioSystem the request is dropped, yet the result is still Ok.
  if (AudioSystem* sys = QZAL_State().system) sys->debug.store(on ? 1 : 0);
  return AudioResult_Ok;
}

AudioResult QZAL_EngineAcquireDebugSignal(QZAL_DebugSignal* out) {
  if (!out) return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n");
  AudioSystem* sys = QZAL_State().system;
  if (!sys || !sys->debug.load()) return QZAL_Fail(AudioResult_InvalidOperation, "Debug mode is not enabled\n");
  // The result points straight into the tap's buffer and is not a copy, so it is only meant to be
  // used until QZAL_EngineReleaseDebugSignal.
  AudioBuffer& b = OutputTapAcquire(&sys->tap);
  *out = {b.Data(), b.Frames(), b.Channels()};
  return AudioResult_Ok;
}

AudioResult QZAL_EngineReleaseDebugSignal() {
  AudioSystem* sys = QZAL_State().system;
  if (!sys || !sys->debug.load()) return QZAL_Fail(AudioResult_InvalidOperation, "Debug mode is not enabled\n");
  OutputTapRelease(&sys->tap);
  return AudioResult_Ok;
}

AudioResult QZAL_EngineGetNumSources(int32_t* count) {
  if (!count) return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n");
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return QZAL_Fail(AudioResult_NotInitialised, "Audio context has not been initialised\n");
  QZALLockGuard g(c->lock);
  *count = int32_t(c->sources.size());
  return AudioResult_Ok;
}

// Writes one record per source, so the array needs as many entries as QZAL_EngineGetNumSources
// reports. The two calls lock separately, and the pool must not be resized between them.
AudioResult QZAL_EngineGetDebugInfo(QZAL_SourceDebugInfo* out) {
  if (!out) return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n");
  AudioContext* c = AudioContext_GetCurrent();
  if (!c) return QZAL_Fail(AudioResult_NotInitialised, "The audio context has not been initialised\n");
  QZALLockGuard g(c->lock);
  for (ALsource* s : c->sources) {
    QZAL_SourceDebugInfo& r = *out++;
    const ALbuffer* b = s->currentBuffer;
    r.sourceId = int32_t(s->id);
    r.bufferId = b ? int32_t(b->id) : -1;
    // Points into the buffer's own name, so the text is valid only as long as that buffer exists
    // and keeps its name.
    r.bufferName = (b && !b->name.empty()) ? b->name.c_str() : "none";
    r.linkedSource = s->syncMaster ? int32_t(s->syncMaster->id) : -1;
    r.buffersQueued = s->queued;
    // Scales the gain to an integer: 1.0 becomes 65535 and 0.5 becomes 32767.
    r.gain = int32_t(s->currentGain * 65535.0f);
    r.position = int32_t(s->positionFrames);
    // A source without a buffer, or with an empty one, reports 0 instead of dividing by zero.
    r.progress = (b && b->length) ? float(s->positionFrames) / float(b->length) : 0.0f;
    switch (s->state) {
      case AL_WAITING: r.state = 1; break;
      case AL_PLAYING: r.state = 2; break;
      case AL_PAUSED: r.state = 3; break;
      case AL_STOPPING: r.state = 4; break;
      case AL_STOPPED: r.state = 5; break;
      default: r.state = 0;
    }
  }
  return AudioResult_Ok;
}

// For slots holding active, freed, active, freed, this gives a last index of 2, 4 slots and 2
// active. With no active emitter the last index is -1.
AudioResult QZAL_EngineGetNumEmitters(int32_t* lastIndex, int32_t* slots, int32_t* active) {
  if (!lastIndex || !slots || !active) return QZAL_Fail(AudioResult_InvalidArgument, "A given parameter was nullptr\n");
  const auto& e = QZAL_State().emitters;
  // A freed slot counts as empty: the last index is that of the last active one.
  *lastIndex = -1;
  *active = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    if (!e[i] || !e[i]->active) continue;
    *lastIndex = int32_t(i);
    ++*active;
  }
  *slots = int32_t(e.size());
  return AudioResult_Ok;
}
