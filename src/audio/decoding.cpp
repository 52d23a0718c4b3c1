// Decoding tasks, the worker pool, the worker loop and the audio system's
// decoding state.
#include "audio/decoding.h"

#include <chrono>

#include "audio/audio_context.h"
#include "audio/audio_group.h"
#include "audio/mixer.h"
#include "audio/source_ops.h"
#include "audio/voice_api.h"

namespace {
// Decodes playing sounds in tasks, each pairing one stream with one buffer queue, so that audio is
// produced away from the thread that starts it. A new task carries its settings as queued
// messages; a worker pass then starts it, waits for its stream to open, steps it until it is
// finished or failed, and moves it to a list that the main thread empties. A worker's lists and
// messages are shared under that worker's lock, while the pool's sleepLock guards just the stop
// flag. Tasks hold plain pointers to pooled queues, so the workers must be cleared before the
// queues are resized or deleted.
std::atomic<int> g_decodingMode{1};
}

// ---- Tasks -------------------------------------------------------------------------

DecodingTask::DecodingTask(std::unique_ptr<CompressedAudioStream> stream, BufferQueue* queue, uint32_t voiceId,
                           int64_t groupId)
    : m_stream(std::move(stream)), m_queue(queue), m_voiceId(voiceId), m_groupId(groupId) {
  // Pairs with TaskEnded in the destructor under the same test, so the group's count stays
  // balanced. A negative id means that no group is held.
  if (m_groupId >= 0) AudioGroupRegistry_Get().TaskStarted(uint32_t(m_groupId));
}

// Tasks die on the main thread: collected by the tick or with their workers.
DecodingTask::~DecodingTask() {
  // Closed before the group is told: the stream may read the group's data, so it has to let go
  // before the hold on that data ends.
  if (m_stream) m_stream->Close();
  if (m_groupId >= 0) AudioGroupRegistry_Get().TaskEnded(uint32_t(m_groupId));
}

std::unique_ptr<DecodingTask> DecodingTask::Create(AudioNoise* voice, AudioAsset* asset) {
  AudioSystem* sys = AudioSystem_Get();
  if (!sys || !sys->queues) return nullptr;
  BufferQueue* queue = sys->queues->Take();
  queue->LabelBuffers(asset->name.c_str());
  std::unique_ptr<CompressedAudioStream> stream;
  // An asset held in memory is decoded as Vorbis from its bytes. A streamed one is read from its
  // file, as Vorbis if compressed and as WAV otherwise.
  if (!asset->streamed) stream = std::make_unique<VorbisMemoryStream>(asset->compressedData, asset->compressedSize);
  else if (asset->compressed) stream = std::make_unique<VorbisFileStream>(asset->filePath);
  else stream = std::make_unique<WavFileStream>(asset->filePath);
  const int64_t group = asset->streamed ? -1 : int64_t(asset->groupId);  // memory streams read the group's data
  auto task = std::make_unique<DecodingTask>(std::move(stream), queue, voice->id, group);
  SourcePointer(Voice_SourceId(voice), AL_BUFFER_QUEUE, queue);
  QZAL_CHECK_AL("Setting source buffer queue");
  // Messages keep their order and wait until the stream is open, so the loop state and points, and
  // then the seek, are in place before the first buffer is decoded.
  task->PushMessage(TaskMessage::Loop(voice->loop));
  task->PushMessage(TaskMessage::At(kMessageLoopStart, voice->loopStart));
  task->PushMessage(TaskMessage::At(kMessageLoopEnd, voice->loopEnd));
  // An offset of -1 means that the voice asks for no start of its own, so the asset's applies: -1
  // with an asset start of 2.5 seeks to 2.5 s. An offset of 0 sends no seek, even if the asset has
  // a start position.
  if (voice->startOffset == -1.0f && asset->startPosition > 0.0f)
    task->PushMessage(TaskMessage::At(kMessageSeek, asset->startPosition));
  else if (voice->startOffset > 0.0f)
    task->PushMessage(TaskMessage::At(kMessageSeek, voice->startOffset));
  return task;
}

void DecodingTask::Start() {
  m_state = kTaskOpening;
  // The result is not read here. CheckOpened polls for it, which lets a stream take several passes
  // to open.
  m_stream->Open();
}

// A stream that is neither open nor failed leaves the task opening, and the next pass asks again.
void DecodingTask::CheckOpened() {
  if (m_stream->IsOpen()) {
    m_state = kTaskDecoding;
  } else if (m_stream->State() == kStreamFailed) {
    m_queue->SetFlags(kQueueDecoderDone);
    m_state = kTaskFailed;
  }
}

void DecodingTask::Apply(const TaskMessage& m) {
  switch (m.kind) {
    case kMessageLoopState: m_stream->SetLoopFlag(m.flag != 0); break;
    case kMessageLoopStart: m_stream->SetLoopStart(m.seconds); break;
    case kMessageLoopEnd: m_stream->SetLoopEnd(m.seconds); break;
    case kMessageSeek: m_stream->Seek(m.seconds); break;
    // Closing is all a stop does. Step's loop then ends, leaving later messages unapplied, and its
    // state switch finishes the task.
    case kMessageStop: m_stream->Close(); break;
    default: break;
  }
}

void DecodingTask::Step() {
  // A stream still opening keeps its messages.
  while (!m_messages.empty() && m_stream->IsOpen()) {
    Apply(m_messages.front());
    m_messages.pop_front();
  }
  // Nothing will play further buffers once the source has let go of the queue, so the stream is
  // closed and the task can end in this same step.
  if (m_stream->IsOpen() && (m_queue->GetFlags() & kQueueSourceReleased)) m_stream->Close();
  switch (m_stream->State()) {
    case kStreamClosed:
      m_queue->SetFlags(kQueueDecoderDone);
      m_state = kTaskFinished;
      return;
    case kStreamOpen:
      // A finished stream sets the end flag on each step. If the stream is open again, that flag
      // no longer holds and must go before new data arrives.
      m_queue->ClearEndFlag();
      for (;;) {
        StreamItem* item = m_queue->TakeFree();
        // Running out of free buffers is the usual way out: the queue is full, and the next pass
        // goes on from here.
        if (!item) return;
        m_stream->Decode(item);
        switch (m_stream->State()) {
          case kStreamOpen:
            m_queue->ClearEndFlag();
            m_queue->Submit(item);
            continue;
          case kStreamFinished:
            // The last decode may fill a buffer partly or not at all. An empty one goes back to
            // the free list instead of being queued for playback.
            if (item->Used() > 0) m_queue->Submit(item);
            else m_queue->ReturnFree(item);
            // Set after the last buffer is submitted, so the end is not announced ahead of its
            // data. The task stays in the decoding state and is still stepped, so it can take
            // later messages or see the source released.
            m_queue->SetFlags(kQueueEndOfStream);
            return;
          case kStreamFailed:
            m_queue->ReturnFree(item);
            m_queue->SetFlags(kQueueDecoderDone);
            m_state = kTaskFailed;
            return;
          default:
            // Closed by a failed seek inside the decode: nothing was filled.
            m_queue->ReturnFree(item);
            // The task's state is left alone; the next step finds the stream closed and finishes
            // the task.
            return;
        }
      }
    case kStreamFinished: m_queue->SetFlags(kQueueEndOfStream); return;
    case kStreamFailed:
      m_queue->SetFlags(kQueueDecoderDone);
      m_state = kTaskFailed;
      return;
    default: return;
  }
}

// ---- Workers -------------------------------------------------------------------------

namespace {
void StartWorkerThread(DecodeWorker* w) { QZAL_Threads().create(&w->thread, DecoderWorkerLoop, w); }

// The caller must hold the worker's lock, since the list may be changed by the other thread.
bool HoldsVoice(const TaskList& list, uint32_t voiceId) {
  for (const auto& t : list)
    if (t->VoiceId() == voiceId) return true;
  return false;
}
}  // namespace

DecodeWorkerPool::DecodeWorkerPool(bool threaded) : m_threaded(threaded) { Refill(); }

DecodeWorkerPool::~DecodeWorkerPool() { Clear(); }

void DecodeWorkerPool::Refill() {
  {
    std::lock_guard<std::mutex> g(sleepLock);
    // Must be cleared before any thread starts, or a new worker would leave its loop after one
    // pass.
    stopping = false;
  }
  while (m_workers.size() < size_t(kDecodeWorkerCount)) {
    auto w = std::make_unique<DecodeWorker>();
    // Set before the thread starts, because the worker loop reads it first.
    w->pool = this;
    m_workers.push_back(std::move(w));
    if (m_threaded) StartWorkerThread(m_workers.back().get());
  }
}

void DecodeWorkerPool::Clear() {
  {
    std::lock_guard<std::mutex> g(sleepLock);
    // Changed under the lock the workers wait with, so a worker about to sleep can't miss both the
    // flag and the wake-up.
    stopping = true;
  }
  sleep.notify_all();
  for (auto& w : m_workers) {
    // Workers of a non-threaded pool have no thread to join. All joins come before the list is
    // cleared, as a running thread still uses its worker.
    if (w->thread) QZAL_Threads().join(w->thread);
    w->thread = nullptr;
  }
  m_workers.clear();
}

// A null task, or a pool without workers, ends the call, and a task passed in is then destroyed.
// Loads of 3, 1, 1 and 2 pick the second worker. The locks are taken one at a time, so the loads
// are a snapshot that may have changed by the time the task is added.
void DecodeWorkerPool::AddTask(std::unique_ptr<DecodingTask> task) {
  if (!task || m_workers.empty()) return;
  DecodeWorker* best = nullptr;
  size_t bestLoad = 0;
  for (auto& w : m_workers) {
    size_t load;
    {
      QZALLockGuard g(w->lock);
      load = w->running.size() + w->incoming.size();
    }
    if (!best || load < bestLoad) {
      best = w.get();
      bestLoad = load;
    }
  }
  QZALLockGuard g(best->lock);
  best->incoming.push_back(std::move(task));
}

void DecodeWorkerPool::PostMessage(uint32_t voiceId, const TaskMessage& message) {
  for (auto& w : m_workers) {
    QZALLockGuard g(w->lock);
    if (HoldsVoice(w->running, voiceId) || HoldsVoice(w->incoming, voiceId)) {
      // Left with the worker, not pushed to the task, because the worker steps its tasks without
      // the lock. A task still incoming can be addressed too: the pass moves it to the running
      // list before it delivers messages.
      w->messages.emplace_back(voiceId, message);
      return;
    }
    if (HoldsVoice(w->finished, voiceId)) {
      QZAL_Log(kQZALLogWarning,
               "Warning: Message for sound with id %d was rejected as it has finished and is waiting to deinitialise\n",
               int(voiceId));
      return;
    }
  }
  QZAL_Log(kQZALLogError, "Error: Could not find decoding task for sound with id %d\n", int(voiceId));
}

void DecodeWorkerPool::CollectFinished(TaskList* out) {
  for (auto& w : m_workers) {
    QZALLockGuard g(w->lock);
    // Only ownership moves under the lock; the tasks are destroyed later by the caller, without
    // holding up the worker.
    for (auto& t : w->finished) out->push_back(std::move(t));
    w->finished.clear();
  }
}

void DecoderWorkerPass(DecodeWorker* w) {
  size_t count;
  {
    QZALLockGuard g(w->lock);
    for (auto& t : w->incoming) w->running.push_back(std::move(t));
    w->incoming.clear();
    for (auto& [voiceId, message] : w->messages)
      for (auto& t : w->running)
        if (t->VoiceId() == voiceId) {
          t->PushMessage(message);
          break;
        }
    w->messages.clear();
    count = w->running.size();
  }
  // Only this thread changes the running list, so its entries can be stepped
  // without the lock while the main thread posts.
  std::vector<bool> done(count, false);
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    DecodingTask* t = w->running[i].get();
    // Separate tests rather than a chain, so a stream that opens at once goes from new to decoding
    // within one pass.
    if (t->State() == kTaskNew) t->Start();
    if (t->State() == kTaskOpening) t->CheckOpened();
    if (t->State() == kTaskDecoding) t->Step();
    done[i] = t->IsDone();
    any = any || done[i];
  }
  if (!any) return;
  QZALLockGuard g(w->lock);
  TaskList keep;
  for (size_t i = 0; i < w->running.size(); ++i) {
    if (i < count && done[i]) w->finished.push_back(std::move(w->running[i]));
    else keep.push_back(std::move(w->running[i]));
  }
  w->running.swap(keep);
}

int DecoderWorkerLoop(void* argument) {
  auto* w = static_cast<DecodeWorker*>(argument);
  DecodeWorkerPool* pool = w->pool;
  while (!QZAL_Threads().stopRequested(w->thread)) {
    const int64_t t0 = ClockNanoseconds();
    DecoderWorkerPass(w);
    std::unique_lock<std::mutex> lock(pool->sleepLock);
    // The pool's clock may be a test's fake: wait on the real one for the
    // rest of the pass period.
    const int64_t spent = ClockNanoseconds() - t0;
    // A pass that took 5 ms leaves 11 ms to wait. A pass of 16 ms or more, or a clock that went
    // backwards, gives 0 and the next pass follows at once.
    const int64_t rest = spent >= 0 && spent < kDecoderPassNanoseconds ? kDecoderPassNanoseconds - spent : 0;
    pool->sleep.wait_for(lock, std::chrono::nanoseconds(rest), [pool] { return pool->stopping; });
    if (pool->stopping) break;
  }
  return 0;
}

// ---- The audio system's side -------------------------------------------------------------

void AudioSystem_SetDecodingMode(int mode) { g_decodingMode.store(mode == 0 ? 0 : 1); }
int AudioSystem_DecodingMode() { return g_decodingMode.load(); }

void AudioSystem_StartDecoding(AudioSystem* sys) {
  if (!sys->queues) sys->queues = new BufferQueuePool;
  // The mode is read when the pool is built, so a later change of mode does not affect an existing
  // pool.
  if (!sys->workers) sys->workers = new DecodeWorkerPool(AudioSystem_DecodingMode() == 1);
}

void AudioSystem_StopDecoding(AudioSystem* sys) {
  delete sys->workers;  // joins the threads first: no task runs when the queues go
  sys->workers = nullptr;
  delete sys->queues;
  sys->queues = nullptr;
}

void AudioSystem_SetVoiceCount(AudioSystem* sys, int32_t n) {
  // Destroys the workers' tasks as well, since they point into the queues about to be resized;
  // they are not carried over to the new workers.
  if (sys->workers) sys->workers->Clear();
  if (sys->queues) sys->queues->Resize(BufferQueuePool_SizeFor(size_t(n < 0 ? 0 : n)));
  if (sys->workers) sys->workers->Refill();
  sys->voiceCount = n;
}

void AudioSystem_HandleFinishedTasks() {
  AudioSystem* sys = AudioSystem_Get();
  if (!sys || !sys->workers) return;
  TaskList finished;
  sys->workers->CollectFinished(&finished);
  for (auto& task : finished) {
    // Tasks that ended normally need nothing more and are destroyed with the local list.
    if (task->State() != kTaskFailed) continue;
    QZAL_Log(kQZALLogError, "Error: %s", task->Stream()->ErrorText().c_str());
    AudioNoise* v = Audio_FindVoice(int32_t(task->VoiceId()));
    if (!v) continue;
    if (EndOfPlaybackTracker* t = EndOfPlaybackTracker_Get()) t->MarkStopped(v->sourceSlot);
    SourceStop(Voice_SourceId(v));
    QZAL_CHECK_AL("Stopping source");
    EndOfPlaybackTracker_TakeContextStops();
    Audio_ReleaseVoice(v);
  }
}

void AudioSystem_SubTick() {
  AudioSystem* sys = AudioSystem_Get();
  // A threaded pool is left alone: a pass changes the running list, which belongs to the worker's
  // own thread.
  if (!sys || !sys->workers || sys->workers->Threaded()) return;
  for (int i = 0; i < sys->workers->WorkerCount(); ++i) DecoderWorkerPass(sys->workers->Worker(i));
}
