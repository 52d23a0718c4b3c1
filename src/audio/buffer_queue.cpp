// Stream buffer queues and their pool.
#include "audio/buffer_queue.h"

#include <algorithm>

#include "audio/audio_context.h"

// Circulates fixed-size stream items between a free and a filled list, and pools the queues that
// own them. An item leaves the free list through TakeFree, enters the filled list through Submit,
// leaves it through TakeFilled and comes back through one of the return calls. Flags record who
// has let go; when both sides have, the queue resets itself and rejoins its pool. Each queue and
// the pool guard their lists with their own lock.
BufferQueue::BufferQueue(BufferQueuePool* pool) : m_pool(pool) {
  m_block = static_cast<uint8_t*>(QZAL_Allocator().allocate(size_t(kStreamItemBytes) * kStreamItemsPerQueue));
  uint32_t ids[kStreamItemsPerQueue] = {};
  GenBuffers(int(kStreamItemsPerQueue), ids);
  QZAL_CheckAL("Generating buffers", "QZAL/src/BufferQueue", "BufferQueue", __LINE__);
  for (uint32_t i = 0; i < kStreamItemsPerQueue; ++i) {
    // The items share one allocation: item 0 starts at byte 0 and item 1 at byte 16384, so the
    // block must stay until the queue goes.
    m_items[i] = std::make_unique<StreamItem>(m_block + size_t(i) * kStreamItemBytes, kStreamItemBytes, ids[i]);
    m_free.push_back(m_items[i].get());
  }
}

BufferQueue::~BufferQueue() {
  uint32_t ids[kStreamItemsPerQueue];
  for (uint32_t i = 0; i < kStreamItemsPerQueue; ++i) ids[i] = m_items[i]->BufferId();
  DeleteBuffers(int(kStreamItemsPerQueue), ids);
  QZAL_CheckAL("Deleting buffers", "QZAL/src/BufferQueue", "~BufferQueue", __LINE__);
  QZAL_Allocator().free(m_block);
}

StreamItem* BufferQueue::TakeFree() {
  QZALLockGuard g(m_lock);
  if ((GetFlags() & (kQueueDecoderDone | kQueueSourceReleased)) || m_free.empty()) return nullptr;
  StreamItem* item = m_free.front();
  m_free.pop_front();
  return item;
}

StreamItem* BufferQueue::TakeFilled() {
  QZALLockGuard g(m_lock);
  if (m_filled.empty()) return nullptr;
  StreamItem* item = m_filled.front();
  m_filled.pop_front();
  return item;
}

void BufferQueue::Submit(StreamItem* item) {
  QZALLockGuard g(m_lock);
  // The flags are tested under the lock, so an item submitted after either side let go returns to
  // the free list instead of waiting to be played.
  if (GetFlags() & (kQueueDecoderDone | kQueueSourceReleased)) {
    item->Reset();
    m_free.push_back(item);
  } else {
    m_filled.push_back(item);
  }
}

void BufferQueue::ReturnFree(StreamItem* item) {
  QZALLockGuard g(m_lock);
  item->Reset();
  m_free.push_back(item);
}

void BufferQueue::ReturnByBufferId(uint32_t id) {
  QZALLockGuard g(m_lock);
  for (auto& item : m_items) {
    if (item->BufferId() != id) continue;
    // An item already free (a reset raced the source's unqueue) stays listed once.
    if (std::find(m_free.begin(), m_free.end(), item.get()) != m_free.end()) return;
    item->Reset();
    m_free.push_back(item.get());
    return;
  }
}

void BufferQueue::RecycleFilled() {
  QZALLockGuard g(m_lock);
  for (StreamItem* item : m_filled) {
    item->Reset();
    m_free.push_back(item);
  }
  m_filled.clear();
}

void BufferQueue::SetFlags(uint32_t bits) {
  constexpr uint32_t kBoth = kQueueDecoderDone | kQueueSourceReleased;
  const uint32_t before = m_flags.fetch_or(bits, std::memory_order_acq_rel);
  // Only the call that completes the pair goes on. With 2 set before and 4 added, the union is 6
  // and the queue is handed back; a first 2 alone returns, and so does a call that finds 6 already
  // set.
  if ((before & kBoth) == kBoth || ((before | bits) & kBoth) != kBoth) return;
  // The reset must come before the release: once the queue is in the available list, another
  // thread may take it and expects clear flags and free items.
  ResetQueue();
  m_pool->Release(this);
}

void BufferQueue::LabelBuffers(const char* name) {
  for (auto& item : m_items) BufferSetName(item->BufferId(), name);
}

void BufferQueue::ResetQueue() {
  QZALLockGuard g(m_lock);
  m_free.clear();
  m_filled.clear();
  for (auto& item : m_items) {
    item->Reset();
    m_free.push_back(item.get());
  }
  m_flags.exchange(0, std::memory_order_acq_rel);
}

bool BufferQueue::Drained() {
  if (!(GetFlags() & (kQueueEndOfStream | kQueueDecoderDone))) return false;
  QZALLockGuard g(m_lock);
  return m_filled.empty();
}

size_t BufferQueue::FreeCount() {
  QZALLockGuard g(m_lock);
  return m_free.size();
}

size_t BufferQueue::FilledCount() {
  QZALLockGuard g(m_lock);
  return m_filled.size();
}

// ---- Pool ----------------------------------------------------------------------

BufferQueuePool::BufferQueuePool() {
  for (size_t i = 0; i < kInitialQueueCount; ++i) {
    m_all.push_back(std::make_unique<BufferQueue>(this));
    m_available.push_back(m_all.back().get());
  }
}

BufferQueuePool::~BufferQueuePool() = default;

BufferQueue* BufferQueuePool::Take() {
  QZALLockGuard g(m_lock);
  if (!m_available.empty()) {
    BufferQueue* q = m_available.front();
    m_available.pop_front();
    return q;
  }
  // The new queue is not listed as available, since the caller has it already; its later release
  // lists it, so the pool stays larger.
  m_all.push_back(std::make_unique<BufferQueue>(this));
  return m_all.back().get();
}

void BufferQueuePool::Release(BufferQueue* queue) {
  QZALLockGuard g(m_lock);
  m_available.push_back(queue);
}

void BufferQueuePool::Resize(size_t n) {
  QZALLockGuard g(m_lock);
  // Emptied first, because shrinking destroys queues this list may still point to.
  m_available.clear();
  while (m_all.size() < n) m_all.push_back(std::make_unique<BufferQueue>(this));
  while (m_all.size() > n) m_all.pop_back();
  for (auto& q : m_all) {
    q->ResetQueue();
    m_available.push_back(q.get());
  }
}

size_t BufferQueuePool::Count() {
  QZALLockGuard g(m_lock);
  return m_all.size();
}

size_t BufferQueuePool::AvailableCount() {
  QZALLockGuard g(m_lock);
  return m_available.size();
}

size_t BufferQueuePool_SizeFor(size_t voices) {
  // 128 voices get 64 queues, 33 to 63 voices get 32, and 32 or fewer get one each.
  if (voices >= 64) return voices / 2;
  if (voices >= 33) return 32;
  return voices;
}
