// Element pools.
#include "rooms/layer_pool.h"

#include <memory>
#include <new>
#include <vector>

namespace {

// One pool: a free list through the records' own links and the batches that
// own the storage.
class Pool {
 public:
  using Make = LayerElementBase* (*)(void* at);
  // Only notes the sizes: no storage is taken until the first Take. Until then the stats show free
  // 0, allocated 0 and batch equal to the initial size.
  Pool(size_t recordSize, int32_t initial, Make make) : m_size(recordSize), m_batch(initial), m_make(make) {}

  // Pops the head of the list, growing first when the list is empty. Both links are cleared before
  // the record leaves, so the caller gets one that points at no other pooled record.
  LayerElementBase* Take() {
    if (!m_first) Grow();
    LayerElementBase* e = m_first;
    m_first = e->next;
    if (m_first) m_first->prev = nullptr;
    e->next = e->prev = nullptr;
    --m_free;
    return e;
  }
  // Expects a record that is already reset and not in the list, since both links are overwritten
  // here.
  void Push(LayerElementBase* e) {
    e->prev = nullptr;
    e->next = m_first;
    if (m_first) m_first->prev = e;
    m_first = e;
    ++m_free;
  }
  // Grows by the batch size and doubles it.
  void Grow() {
    const size_t n = static_cast<size_t>(m_batch);
    auto* storage = static_cast<unsigned char*>(::operator new(m_size * n));
    m_batches.push_back(storage);
    // Runs from the last record to the first because Push puts each at the head. For a batch of
    // 32, index 31 goes in first and index 0 last, so later takes walk the batch in ascending
    // address order.
    for (size_t i = n; i-- > 0;) Push(m_make(storage + i * m_size));
    m_allocated += m_batch;
    // Doubling comes after the total is updated. A pool that starts at 64 has 64 records and a
    // next batch of 128 after one growth, then 192 records and a next batch of 256.
    m_batch *= 2;
  }
  LayerPoolStats Stats() const { return {m_free, m_batch, m_allocated}; }

 private:
  size_t m_size;
  int32_t m_batch;
  Make m_make;
  LayerElementBase* m_first = nullptr;
  int32_t m_free = 0;
  int32_t m_allocated = 0;
  std::vector<unsigned char*> m_batches;  // kept for the life of the process
};

template <class T>
LayerElementBase* MakeAt(void* at) {
  return new (at) T();
}

// Destroying and constructing again in place lets go of what the members held and brings back
// every default, the links included. The cast is right only when the record really is a T, which
// Layer_ReleaseElement ensures by picking the function through the record's kind.
template <class T>
void ResetAt(LayerElementBase* e) {
  T* t = static_cast<T*>(e);
  t->~T();
  new (t) T();
}

struct KindInfo {
  size_t size;
  int32_t initial;
  Pool::Make make;
  void (*reset)(LayerElementBase*);
};

template <class T>
constexpr KindInfo Info(int32_t initial) {
  return {sizeof(T), initial, &MakeAt<T>, &ResetAt<T>};
}

// By kind 1..9; kind 3 (legacy tile sets) has no record of its own here
// because nothing reads or makes one.
const KindInfo kKinds[10] = {
    {0, 0, nullptr, nullptr},
    Info<LayerBackgroundElement>(32),
    Info<LayerInstanceElement>(256),
    {0, 0, nullptr, nullptr},
    Info<LayerSpriteElement>(64),
    Info<LayerTilemapElement>(32),
    Info<LayerParticleSystemElement>(32),
    Info<LayerTileElement>(1024),
    Info<LayerSequenceElement>(32),
    Info<LayerTextItemElement>(32),
};

std::unique_ptr<Pool> g_pools[10];

// Null for 0, 3 and anything from 10 up. A negative kind cast to unsigned becomes a large number
// and is refused by the same test.
Pool* PoolOf(uint32_t kind) {
  if (kind >= 10 || !kKinds[kind].make) return nullptr;
  Layer_InitPools();
  return g_pools[kind].get();
}

}  // namespace

void Layer_InitPools() {
  static bool made = false;
  if (made) return;
  made = true;
  for (uint32_t k = 0; k < 10; ++k)
    if (kKinds[k].make) g_pools[k] = std::make_unique<Pool>(kKinds[k].size, kKinds[k].initial, kKinds[k].make);
}

LayerElementBase* Layer_TakeElement(LayerElementKind kind) {
  Pool* pool = PoolOf(static_cast<uint32_t>(kind));
  return pool ? pool->Take() : nullptr;
}

template <class T>
T* Layer_Take() {
  // A temporary T is asked for its kind, so the pool used and the type cast to cannot disagree.
  // The template body lives in this file, so each type callers use needs an instantiation below.
  return static_cast<T*>(Layer_TakeElement(T().Kind()));
}
template LayerBackgroundElement* Layer_Take<LayerBackgroundElement>();
template LayerInstanceElement* Layer_Take<LayerInstanceElement>();
template LayerSpriteElement* Layer_Take<LayerSpriteElement>();
template LayerTilemapElement* Layer_Take<LayerTilemapElement>();
template LayerParticleSystemElement* Layer_Take<LayerParticleSystemElement>();
template LayerTileElement* Layer_Take<LayerTileElement>();
template LayerSequenceElement* Layer_Take<LayerSequenceElement>();
template LayerTextItemElement* Layer_Take<LayerTextItemElement>();

bool Layer_ReleaseElement(LayerElementBase* element) {
  if (!element) return false;
  Pool* pool = PoolOf(element->kind);
  if (!pool) return false;
  // The reset has to come before Push: constructing the record again would wipe the links that
  // Push sets and cut the free list.
  kKinds[element->kind].reset(element);
  pool->Push(element);
  return true;
}

LayerPoolStats Layer_GetPoolStats(LayerElementKind kind) {
  Pool* pool = PoolOf(static_cast<uint32_t>(kind));
  return pool ? pool->Stats() : LayerPoolStats{};
}
