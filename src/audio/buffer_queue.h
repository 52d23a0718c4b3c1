// Stream buffer queues: the two stream items (each with its own device
// buffer) that circulate between a voice's decoding task, its source and the
// mixer, and the pool that keeps the queues so starting a streamed voice
// allocates nothing. A queue serves one voice until both its task (bit 1) and
// its source (bit 2) have let go of it; then it returns to the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "audio/qzal_hooks.h"
#include "audio/stream.h"

class BufferQueuePool;

constexpr uint32_t kQueueEndOfStream = 1;     // the stream reached its end
constexpr uint32_t kQueueDecoderDone = 2;     // the decoding task has finished with the queue
constexpr uint32_t kQueueSourceReleased = 4;  // the source has released the queue
// 16 KiB items: 4096 frames of 16-bit stereo, about 93 ms at 44.1 kHz.
constexpr uint32_t kStreamItemBytes = 16384;
constexpr uint32_t kStreamItemsPerQueue = 2;
constexpr size_t kInitialQueueCount = 64;  // matches the 128 voices at start

class BufferQueue {
 public:
  explicit BufferQueue(BufferQueuePool* pool);
  ~BufferQueue();
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // The first free item; null once the task or the source let go, or when none is free.
  StreamItem* TakeFree();
  StreamItem* TakeFilled();
  // A filled item for the source; emptied and freed again once nobody will play it.
  void Submit(StreamItem* item);
  void ReturnFree(StreamItem* item);
  void ReturnByBufferId(uint32_t bufferId);
  void RecycleFilled();
  uint32_t GetFlags() const { return m_flags.load(std::memory_order_acquire); }
  void ClearEndFlag() { m_flags.fetch_and(~kQueueEndOfStream, std::memory_order_acq_rel); }
  // Only the caller whose bits complete the pair "task done, source released"
  // hands the queue back: two threads re-reading the flags could both do it.
  void SetFlags(uint32_t bits);
  void LabelBuffers(const char* name);
  void ResetQueue();
  // No more data will come: the stream ended or its task let go, and no
  // filled item waits. The flags are read first, so an item submitted before
  // the end flag is always seen.
  bool Drained();
  size_t FreeCount();
  size_t FilledCount();

 private:
  BufferQueuePool* m_pool;
  uint8_t* m_block;
  std::deque<StreamItem*> m_free;
  std::deque<StreamItem*> m_filled;
  std::unique_ptr<StreamItem> m_items[kStreamItemsPerQueue];
  QZALMutex m_lock;
  std::atomic<uint32_t> m_flags{0};
};

class BufferQueuePool {
 public:
  BufferQueuePool();
  ~BufferQueuePool();
  // The first available queue, or a new one that joins the array only.
  BufferQueue* Take();
  // Back in the available list (a queue both sides let go of).
  void Release(BufferQueue* queue);
  // Only while no queue is in use: n queues, every one reset and available.
  void Resize(size_t n);
  size_t Count();
  size_t AvailableCount();

 private:
  QZALMutex m_lock;
  std::deque<BufferQueue*> m_available;
  std::vector<std::unique_ptr<BufferQueue>> m_all;
};

// Queues the pool keeps for a voice count.
size_t BufferQueuePool_SizeFor(size_t voices);
