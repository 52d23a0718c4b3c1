// The bridge's start-up, shutdown and per-frame work: the platform hooks the
// library runs on, the library's tick, and the asynchronous events that turn
// what the library reports into script events.
#include <cstring>
#include <vector>

#include "audio/audio_bridge.h"
#include "audio/audio_bus_struct.h"
#include "audio/audio_chunks.h"
#include "audio/audio_input.h"
#include "audio/audio_play.h"
#include "audio/group_api.h"
#include "audio/play_queue.h"
#include "audio/qzal.h"
#include "audio/voice_api.h"
#include "base/console.h"
#include "base/cthread.h"
#include "base/mutex.h"
#include "base/thread_check.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "io/async_request.h"

namespace {

// ---- Hooks ------------------------------------------------------------------

void* HookAlloc(size_t size) { return MemoryManager::Alloc(size, __FILE__, __LINE__, true); }
// The hook takes the alignment first and MemoryManager takes the size first, so the two swap
// places here. The block is cleared by hand, and a failed allocation is passed on as null.
void* HookAllocAligned(size_t alignment, size_t size) {
  void* p = MemoryManager::AllocAligned(size, alignment, __FILE__, __LINE__);
  if (p) std::memset(p, 0, size);
  return p;
}
void HookFree(void* p) { MemoryManager::Free(p); }

// Warnings go through Error_Warn only on the main thread: in errors-on-warning
// mode it raises, which a library thread must never do.
void HookLog(int level, const char* text) {
  if ((level == kQZALLogError || level == kQZALLogWarning) && Thread_IsMain()) {
    Error_Warn("%s", text);
  } else {
    g_pReleaseConsole->Output("%s", text);
  }
}

void* HookMutexCreate() { return Mutex::Create(""); }
// The library holds a mutex as a bare pointer, so destroy, lock and unlock cast it back; it has to
// be one that HookMutexCreate returned.
void HookMutexDestroy(void* m) { delete static_cast<Mutex*>(m); }
void HookMutexLock(void* m) { static_cast<Mutex*>(m)->Lock(); }
void HookMutexUnlock(void* m) { static_cast<Mutex*>(m)->Unlock(); }

// What a library thread starts with; freed by the thread before the entry runs.
struct ThreadStart {
  int (*entry)(void*);
  void* argument;
};

// Runs on the new thread. The start record is copied to the stack and deleted first, so the heap
// block is gone however long the entry runs.
int64_t ThreadTrampoline(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  return start.entry(start.argument);
}

// The handle is written before the thread starts, so an entry that looks at it finds it set. If
// the start fails, the trampoline does not run and the start record is freed here; the CThread
// stays in the handle for HookThreadJoin to delete.
void HookThreadCreate(void** handle, int (*entry)(void*), void* argument) {
  auto* thread = new CThread;
  *handle = thread;
  auto* start = new ThreadStart{entry, argument};
  if (!thread->Start(ThreadTrampoline, start, "", kThreadPriorityNormal)) delete start;
}

void HookThreadJoin(void* handle) {
  auto* thread = static_cast<CThread*>(handle);
  if (!thread) return;
  // The stop request comes before the wait: an entry that loops until HookThreadShouldStop says
  // true would otherwise keep Join waiting. The handle is dead once this returns.
  thread->RequestStop();
  thread->Join();
  thread->Close();
  delete thread;
}

void HookSleep(int milliseconds) { CThread_SleepMs(milliseconds); }
bool HookThreadShouldStop(void* handle) { return handle && static_cast<CThread*>(handle)->StopRequested(); }

// ---- Events -----------------------------------------------------------------------

void PostToAsyncQueue(int32_t event, const AudioEventPair* pairs, int32_t count, int32_t buffer) {
  // A pair becomes a text entry when its text pointer is set; otherwise its number counts.
  std::vector<AsyncMapPair> map(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    map[size_t(i)].key = pairs[i].key;
    map[size_t(i)].number = pairs[i].number;
    if (pairs[i].text) {
      map[size_t(i)].isText = true;
      map[size_t(i)].text = pairs[i].text;
    }
  }
  const int32_t index = AsyncMap_Create(map.data(), count);
  // Index 0 counts as a buffer, so the test is for 0 and above and -1 means none.
  if (buffer >= 0) {
    Async_PostEventWithBuffer(index, buffer, event);
  } else {
    Async_PostEvent(index, event);
  }
}

AudioEventPoster g_post = PostToAsyncQueue;

template <size_t N>
void Post(int32_t event, const AudioEventPair (&pairs)[N], int32_t buffer = -1) {
  // N comes from the braced list at the call, so the count cannot drift from the pairs.
  g_post(event, pairs, int32_t(N), buffer);
}

// Running: audio on and the library up. Each tick step asks again.
bool Running() { return !Audio_NoAudio() && Audio_LibraryState() == kAudioUp; }

void GenerateEndOfPlaybackEvents() {
  if (!Running()) return;
  QZAL_EndedVoice ended{};
  // Drains the list: each ended voice gives one event, and NoData ends the loop without a report
  // because Audio_CheckResult lets it pass.
  while (Audio_CheckResult(QZAL_AudioPopEndedVoice(&ended)) == AudioResult_Ok) {
    Post(kAsyncEventAudioPlaybackEnded, {AudioEventPair{"sound_id", double(ended.voiceId)},
                                         AudioEventPair{"asset_id", double(ended.soundId)},
                                         AudioEventPair{"was_stopped", double(ended.stopped)}});
  }
}

// The result is compared directly and not reported, so Audio_Quit can drain the blocks once more
// after the library has shut down.
void FreeReturnedGroupData() {
  const void* block = nullptr;
  while (QZAL_GroupPopFreedData(&block) == AudioResult_Ok) MemoryManager::Free(const_cast<void*>(block));
}

void TickGroups() {
  if (!Running()) return;
  // Pending loads run before the finished ones are popped, so a load that is complete by then is
  // announced in the same tick.
  Audio_RunPendingGroupLoads();
  int32_t group = -1;
  while (Audio_CheckResult(QZAL_GroupPopLoaded(&group)) == AudioResult_Ok) {
    Post(kAsyncEventSaveLoad, {AudioEventPair{"type", 0, "audiogroup_load"}, AudioEventPair{"group_id", double(group)}});
  }
  FreeReturnedGroupData();
}

void TickInputs() {
  if (!Running()) return;
  int32_t active = 0;
  if (Audio_CheckResult(QZAL_InputGetNumActive(&active)) != AudioResult_Ok) return;
  for (int32_t i = 0; i < active; ++i) {
    int32_t bytes = 0;
    // A channel with nothing recorded is skipped, not treated as the end, so the channels after it
    // are still read.
    if (QZAL_InputGetAvailable(i, &bytes) != AudioResult_Ok || bytes <= 0) continue;
    const int32_t index = Buffer_Create(bytes, buffer_fast, 1);
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr || QZAL_InputRead(i, buffer->m_data, bytes) != AudioResult_Ok) {
      g_pReleaseConsole->Output("Error: Failed to fetch data for audio input handle %d\n", int(i));
      // No event will carry this buffer, so it is freed here; the remaining channels wait for the
      // next tick.
      if (buffer != nullptr) Buffer_Free(index);
      return;
    }
    // The used size is capped at the buffer's real size. The event then takes the buffer over,
    // which is why its index is passed a second time as the last argument.
    buffer->m_usedSize = uint32_t(bytes) < buffer->m_size ? uint32_t(bytes) : buffer->m_size;
    Post(kAsyncEventAudioRecording, {AudioEventPair{"buffer_id", double(index)}, AudioEventPair{"channel_index", double(i)},
                                     AudioEventPair{"data_len", double(bytes)}},
         index);
  }
}

}  // namespace

void Audio_SetEventPoster(AudioEventPoster poster) { g_post = poster ? poster : PostToAsyncQueue; }

// The tables are static, so their addresses stay valid after this returns, should the library keep
// the pointers.
void Audio_InstallHooks() {
  static const QZAL_AllocatorFunctions allocator = {HookAlloc, HookAllocAligned, HookFree};
  static const QZAL_LoggingFunctions logging = {HookLog};
  static const QZAL_MutexFunctions mutexes = {HookMutexCreate, HookMutexDestroy, HookMutexLock, HookMutexUnlock};
  static const QZAL_ThreadFunctions threads = {HookThreadCreate, HookThreadJoin, HookSleep, HookThreadShouldStop};
  Audio_CheckResult(QZAL_SetAllocatorFunctions(&allocator));
  Audio_CheckResult(QZAL_SetLoggingFunction(&logging));
  Audio_CheckResult(QZAL_SetMutexFunctions(&mutexes));
  Audio_CheckResult(QZAL_SetThreadFunctions(&threads));
}

void Audio_Init() {
  if (Audio_NoAudio()) return;
  // The hooks go in before QZAL_Init so that what the library allocates, locks or logs while
  // starting already goes through the runner.
  Audio_InstallHooks();
  Audio_CheckResult(QZAL_Init());
  Audio_SetLibraryState(kAudioUp);
  // A main bus left from an earlier start loses its root before a new one is made, or the
  // collector would keep it alive.
  if (g_AudioBusMain != nullptr) GC_RemoveRoot(g_AudioBusMain);
  AudioBus_CreateMain();
}

void Audio_Quit() {
  // A second quit returns here in silence; a quit before any start gets as far as Audio_Guard,
  // which warns.
  if (Audio_NoAudio() || Audio_LibraryState() == kAudioQuit) return;
  if (!Audio_Guard("Audio_Quit")) return;
  Audio_CheckResult(QZAL_Quit());
  Audio_SetLibraryState(kAudioQuit);
  // The main bus struct stops being a root: the collector frees it with the
  // rest of the run's objects, and a relaunch makes a new one.
  if (g_AudioBusMain != nullptr) {
    GC_RemoveRoot(g_AudioBusMain);
    g_AudioBusMain = nullptr;
  }
  // Group files the shutdown released come back once more.
  FreeReturnedGroupData();
  Audio_ClearPendingGroupLoads();
}

void Audio_Tick() {
  if (!Audio_Guard("Audio_Tick")) return;
  // The tick goes first, so what it ends or finishes can be collected by the steps below in the
  // same frame.
  Audio_CheckResult(QZAL_Tick());
  GenerateEndOfPlaybackEvents();
  // Audio_GenerateQueueEvents uses the warning guard, so the silent Running test comes first in
  // case the state has changed during this tick.
  if (Running()) Audio_GenerateQueueEvents();
  TickGroups();
  TickInputs();
}

void Audio_SubTick() {
  if (!Audio_Guard("Audio_SubTick")) return;
  Audio_CheckResult(QZAL_SubTick());
}

void Audio_SoundStopAll(bool immediately) {
  if (!Audio_Guard("Audio_SoundStopAll")) return;
  Audio_CheckResult(QZAL_AudioStopAll(immediately));
}

void Audio_PostSystemStatus() {
  bool available = false;
  if (!Audio_NoAudio() && Audio_Guard("Audio_EngineIsAvailable")) {
    int32_t flag = 0;
    // A refused or failed call leaves the flag false, and the event still goes out, as
    // "unavailable".
    available = Audio_CheckResult(QZAL_EngineIsAvailable(&flag)) == AudioResult_Ok && flag != 0;
  }
  Post(kAsyncEventSystem, {AudioEventPair{"event_type", 0, "audio_system_status"},
                           AudioEventPair{"status", 0, available ? "available" : "unavailable"}});
}

void Audio_GenerateQueueEvents() {
  if (!Audio_Guard("Audio_GenerateQueueEvents")) return;
  int32_t count = 0;
  if (Audio_CheckResult(QZAL_QueueGetNumEvents(&count)) != AudioResult_Ok || count <= 0) return;
  // The count sizes the array that QZAL_QueueGetEvents fills without being told a length, so
  // nothing may come between the two calls that could add events.
  std::vector<QueueEvent> events(static_cast<size_t>(count));
  if (Audio_CheckResult(QZAL_QueueGetEvents(events.data())) != AudioResult_Ok) return;
  for (const QueueEvent& e : events) {
    // Released before the event is posted, so the queue's hold on the buffer is gone by the time a
    // script reads buffer_id.
    Audio_ReleaseBufferUser(e.callerId);
    Post(kAsyncEventAudioPlayback, {AudioEventPair{"queue_id", double(e.queueId)},
                                    AudioEventPair{"buffer_id", double(e.callerId)},
                                    AudioEventPair{"queue_shutdown", double(e.final)}});
  }
}
