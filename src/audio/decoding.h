// Decoding tasks and the four decoding workers. A voice whose sound is decoded
// while it plays gets a task that fills its buffer queue from a stream on a
// worker thread; the main thread reaches a running task only by posting
// messages (loop state and points, seek, stop) and collects finished tasks at
// the tick. In the non-threaded mode the workers have no threads and the
// library's sub-tick runs their passes on the calling thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_records.h"
#include "audio/buffer_queue.h"
#include "audio/stream.h"

enum TaskMessageKind : int32_t {
  kMessageLoopState = 0,
  kMessageLoopStart = 1,
  kMessageLoopEnd = 2,
  kMessageSeek = 3,
  kMessageStop = 4,
};

struct TaskMessage {
  int32_t kind = 0;
  uint8_t flag = 0;      // kind 0
  double seconds = 0.0;  // kinds 1-3
  static TaskMessage Loop(bool on) { return {kMessageLoopState, uint8_t(on ? 1 : 0), 0.0}; }
  static TaskMessage At(int32_t kind, double s) { return {kind, 0, s}; }
};

enum DecodingTaskState : int32_t {
  kTaskNew = 0,
  kTaskOpening = 1,
  kTaskDecoding = 2,
  kTaskFinished = 3,
  kTaskFailed = 4,
};

class DecodingTask {
 public:
  // `groupId`: the audio group whose data the stream reads (held until the task dies); -1 none.
  DecodingTask(std::unique_ptr<CompressedAudioStream> stream, BufferQueue* queue, uint32_t voiceId,
               int64_t groupId = -1);
  ~DecodingTask();
  DecodingTask(const DecodingTask&) = delete;
  DecodingTask& operator=(const DecodingTask&) = delete;
  // The task of a voice starting a decoded sound: a pooled queue handed to the
  // voice's source and the voice's loop state, loop points and start as messages.
  static std::unique_ptr<DecodingTask> Create(AudioNoise* voice, AudioAsset* asset);

  void Start();
  void CheckOpened();
  void Step();
  bool IsDone() const { return m_state == kTaskFinished || m_state == kTaskFailed; }
  void PushMessage(const TaskMessage& m) { m_messages.push_back(m); }

  int32_t State() const { return m_state; }
  uint32_t VoiceId() const { return m_voiceId; }
  CompressedAudioStream* Stream() const { return m_stream.get(); }
  BufferQueue* Queue() const { return m_queue; }
  const std::deque<TaskMessage>& Messages() const { return m_messages; }

 private:
  void Apply(const TaskMessage& m);
  std::unique_ptr<CompressedAudioStream> m_stream;
  BufferQueue* m_queue;
  int32_t m_state = kTaskNew;
  std::deque<TaskMessage> m_messages;
  uint32_t m_voiceId;
  int64_t m_groupId;
};

using TaskList = std::vector<std::unique_ptr<DecodingTask>>;
class DecodeWorkerPool;

struct DecodeWorker {
  void* thread = nullptr;
  QZALMutex lock;  // guards the three lists and the message queue
  TaskList incoming;
  TaskList running;  // changed by the worker under the lock, stepped outside it
  TaskList finished;
  std::deque<std::pair<uint32_t, TaskMessage>> messages;
  DecodeWorkerPool* pool = nullptr;
};

// Seconds between the starts of a worker's passes.
constexpr int64_t kDecoderPassNanoseconds = 16000000;
constexpr int kDecodeWorkerCount = 4;

class DecodeWorkerPool {
 public:
  explicit DecodeWorkerPool(bool threaded);
  ~DecodeWorkerPool();
  // To the worker with the least work (the earliest of equals).
  void AddTask(std::unique_ptr<DecodingTask> task);
  void PostMessage(uint32_t voiceId, const TaskMessage& message);
  void CollectFinished(TaskList* out);
  // Stops and joins every worker and destroys them with their tasks.
  void Clear();
  // Workers until there are four again.
  void Refill();
  int WorkerCount() const { return int(m_workers.size()); }
  DecodeWorker* Worker(int i) { return m_workers[size_t(i)].get(); }
  bool Threaded() const { return m_threaded; }

  std::mutex sleepLock;  // the pool lock the workers wait on between passes
  std::condition_variable sleep;
  bool stopping = false;  // guarded by sleepLock; wakes the workers to be joined

 private:
  bool m_threaded;
  std::vector<std::unique_ptr<DecodeWorker>> m_workers;
};

// One pass over a worker's tasks: incoming tasks join the running list, queued
// messages reach their tasks, every running task takes its steps, ended tasks
// move to the finished list.
void DecoderWorkerPass(DecodeWorker* worker);
int DecoderWorkerLoop(void* worker);

// ---- The audio system's decoding state ------------------------------------------------
// 1: worker threads (the default); 0: the sub-tick decodes on the caller's thread.
void AudioSystem_SetDecodingMode(int mode);
int AudioSystem_DecodingMode();
// Builds the queue pool and the workers of a new audio system, and frees them.
void AudioSystem_StartDecoding(AudioSystem* system);
void AudioSystem_StopDecoding(AudioSystem* system);
// Stops the workers, resizes the queue pool for n voices and starts new workers.
void AudioSystem_SetVoiceCount(AudioSystem* system, int32_t n);
// The tick's handling of finished tasks: a failed one's voice is stopped and released.
void AudioSystem_HandleFinishedTasks();
// One pass of every worker on this thread (non-threaded mode only).
void AudioSystem_SubTick();
