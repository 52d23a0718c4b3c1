// ds_map set/find/delete with string keys against std::unordered_map with
// std::string keys over the same keys. The argument is the number of keys; the
// map is made with a bucket count to match, as a script that expects many keys
// would do.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "corelib/ds_map.h"

namespace {

std::vector<std::string> Keys(int64_t n) {
  std::vector<std::string> keys;
  for (int64_t i = 0; i < n; ++i) keys.push_back("player_" + std::to_string(i * 7919));
  return keys;
}

void BM_DsMap_SetFindDelete(benchmark::State& state) {
  MemoryManager::Init();  // the runner switches the pools on at start-up
  const std::vector<std::string> texts = Keys(state.range(0));
  std::vector<RValue> keys(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) RValue_CreateString(&keys[i], texts[i].c_str());
  RValue value{};
  RValue_FromReal(&value, 1);
  for (auto _ : state) {
    CDS_Map map(static_cast<int32_t>(state.range(0)));
    for (const RValue& k : keys) map.Set(&k, &value, nullptr);
    for (const RValue& k : keys) benchmark::DoNotOptimize(map.Find(&k));
    for (const RValue& k : keys) map.Delete(&k);
  }
  for (RValue& k : keys) RValue_Free(&k);
  state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_DsMap_SetFindDelete)->Arg(256)->Arg(16384);

void BM_UnorderedMap_SetFindDelete(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(state.range(0));
  for (auto _ : state) {
    std::unordered_map<std::string, double> map(static_cast<size_t>(state.range(0)));
    for (const std::string& k : keys) map[k] = 1;
    for (const std::string& k : keys) benchmark::DoNotOptimize(map.find(k));
    for (const std::string& k : keys) map.erase(k);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_UnorderedMap_SetFindDelete)->Arg(256)->Arg(16384);

}  // namespace
