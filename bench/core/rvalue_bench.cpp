// Copying a string value: the engine shares the record (count up on copy, count
// down under the lock on release) where the baseline std::string copies the text.
// Each iteration copies the source into a variable and overwrites the variable
// with a number again, as a script assignment followed by a reassignment does.
// The argument is the text length in bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/rvalue.h"

namespace {

// Short texts fit the baseline's in-place storage; the longer ones do not.
void Lengths(benchmark::internal::Benchmark* b) { b->Arg(8)->Arg(64)->Arg(1024); }

void BM_StringCopy_Engine(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  RValue source{};
  RValue_CreateString(&source, text.c_str());
  RValue number{};
  RValue_FromReal(&number, 0);
  RValue variable = number;
  for (auto _ : state) {
    RValue_Assign(&variable, &source);
    benchmark::DoNotOptimize(variable);
    RValue_Assign(&variable, &number);
    benchmark::ClobberMemory();
  }
  RValue_Free(&source);
}
BENCHMARK(BM_StringCopy_Engine)->Apply(Lengths);

void BM_StringCopy_Baseline(benchmark::State& state) {
  const std::string source(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // A fresh variable each time: reassigning one would keep its old storage.
    std::string variable(source);
    benchmark::DoNotOptimize(variable.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StringCopy_Baseline)->Apply(Lengths);

}  // namespace
