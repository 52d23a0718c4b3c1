// Arrays. Push: filling a new array element by element through the store path
// with the grow-by-half flag (as array_push marks arrays), against a std::vector
// of values growing by its own rule. Pass: handing an array to other code that
// only reads it: the engine shares it (count up, count down) where the baseline
// copies the vector. The argument is the element count.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/array.h"
#include "core/memory_manager.h"
#include "base/thread_check.h"

namespace {

void Counts(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024); }

RValue NumberValue(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// Arrays are made on the main thread with the pools of a running game.
void StartMain() {
  Thread_MarkMain();
  MemoryManager::Init();
}

void BM_ArrayPush_Engine(benchmark::State& state) {
  StartMain();
  const int32_t count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    RValue a{};
    a.arr = Array_Create();
    a.kind = kValueArray;
    a.arr->flags |= kArrayFlagGrowGeometric;
    for (int32_t i = 0; i < count; ++i) {
      const RValue n = NumberValue(i);
      Array_SetElement(&a, &n, nullptr, i);
    }
    benchmark::DoNotOptimize(a.arr->items);
    delete a.arr->owner;  // nothing refers to it; the collector need not look
  }
}
BENCHMARK(BM_ArrayPush_Engine)->Apply(Counts);

void BM_ArrayPush_Baseline(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<RValue> a;
    for (int32_t i = 0; i < count; ++i) a.push_back(NumberValue(i));
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_ArrayPush_Baseline)->Apply(Counts);

void BM_ArrayPass_Engine(benchmark::State& state) {
  StartMain();
  const int32_t count = static_cast<int32_t>(state.range(0));
  RValue source{};
  source.kind = kValueArray;
  source.arr = Array_Create();
  for (int32_t i = 0; i < count; ++i) {
    const RValue n = NumberValue(i);
    Array_SetElement(&source, &n, nullptr, i);
  }
  for (auto _ : state) {
    RValue argument;
    RValue_CopyConstruct(&argument, &source);
    benchmark::DoNotOptimize(Array_ElementAt(&argument, count - 1)->real);
    RValue_Free(&argument);
  }
  delete source.arr->owner;
}
BENCHMARK(BM_ArrayPass_Engine)->Apply(Counts);

void BM_ArrayPass_Baseline(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  std::vector<RValue> source;
  for (int32_t i = 0; i < count; ++i) source.push_back(NumberValue(i));
  for (auto _ : state) {
    std::vector<RValue> argument(source);
    benchmark::DoNotOptimize(argument.back().real);
  }
}
BENCHMARK(BM_ArrayPass_Baseline)->Apply(Counts);

}  // namespace
