// Pool allocation against the C library's heap: each iteration takes a batch
// of cells of one size and gives them back, on one thread and on eight threads
// at once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/memory_manager.h"

namespace {

// Blocks held at once per iteration: enough that the free lists are really
// walked rather than one cell bouncing in and out.
constexpr int kBatch = 64;

template <typename AllocFn, typename FreeFn>
void RunBatches(benchmark::State& state, AllocFn alloc, FreeFn release) {
  size_t size = static_cast<size_t>(state.range(0));
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) {
      b = alloc(size);
      static_cast<char*>(b)[0] = 1;
      benchmark::DoNotOptimize(b);
    }
    for (void* b : blocks) release(b);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PoolAllocFree_Engine(benchmark::State& state) {
  MemoryManager::Init();
  RunBatches(
      state, [](size_t size) { return MemoryManager::Alloc(size, __FILE__, __LINE__, false); },
      [](void* p) { MemoryManager::Free(p); });
}

void BM_PoolAllocFree_Baseline(benchmark::State& state) {
  RunBatches(
      state, [](size_t size) { return std::malloc(size); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_PoolAllocFree_Engine)->RangeMultiplier(8)->Range(8, 512)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolAllocFree_Baseline)->RangeMultiplier(8)->Range(8, 512)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
