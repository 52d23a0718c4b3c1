// CHashTable against std::unordered_map: insert, find and erase with int keys
// (id-keyed tables) and text keys (name tables). Each benchmark handles N keys
// per iteration; items/s is keys per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hash_table.h"

namespace {

using IntTable = CHashTable<CHashIntKey, void*>;
using TextTable = CHashTable<CHashTextKey, int32_t>;

// Maps an index to a distinct fake pointer: 0 gives 16, 1 gives 32, 65535 gives 1048576. Adding 16
// keeps index 0 from becoming null, so a null result in the find benchmarks can only mean a miss.
// The pointers are stored and compared, and must not be dereferenced.
void* Value(int32_t i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i) * 16 + 16); }

// The fixed seed makes the engine and baseline runs work on the same keys. Keys span the whole
// int32_t range, negatives included, and nothing filters repeats, so a large set may hold a
// duplicate.
std::vector<int32_t> IntKeys(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (auto& k : keys) k = static_cast<int32_t>(rng());
  return keys;
}

// Names shaped like script variable names.
std::vector<std::string> TextKeys(int64_t n, uint32_t seed) {
  static const char* const kStems[] = {"player_", "enemy_", "hud_", "menu_", "net_", "tmp_"};
  std::mt19937 rng(seed);
  std::vector<std::string> keys(static_cast<size_t>(n));
  // The index at the end makes each name unique whichever stem is drawn, for example "hud_value7".
  // The shuffle below then separates insertion order from numeric order.
  for (int64_t i = 0; i < n; ++i) keys[i] = std::string(kStems[rng() % 6]) + "value" + std::to_string(i);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// Lookup order differs from insertion order.
template <class T>
std::vector<T> Shuffled(std::vector<T> keys) {
  // Taking the vector by value leaves the caller's order intact, and the constant seed gives both
  // sides of a comparison the same permutation.
  std::mt19937 rng(99);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// ---------------------------------------------------------------------------
// Int keys
// ---------------------------------------------------------------------------

void BM_HashIntInsert_Engine(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  for (auto _ : state) {
    // Built inside the loop, so each iteration starts empty and the table's construction and
    // destruction count in the time.
    IntTable table(8);
    for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i], Value(static_cast<int32_t>(i)));
    benchmark::DoNotOptimize(table.Cells());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashIntInsert_Baseline(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  for (auto _ : state) {
    std::unordered_map<int32_t, void*> map;
    // A repeated key overwrites its earlier value here, so the map can end with fewer entries than
    // there are keys.
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = Value(static_cast<int32_t>(i));
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashIntFind_Engine(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  // Half the lookups miss.
  auto probes = Shuffled(keys);
  const auto misses = IntKeys(state.range(0) / 2, 2);
  // Overwrites the front half of the shuffled probes with keys from another seed. With 64 keys,
  // probes 0 to 31 become misses and 32 to 63 stay hits. Because the shuffle came first, the
  // surviving hits are a random half of the stored keys, not the last ones inserted.
  std::copy(misses.begin(), misses.end(), probes.begin());
  IntTable table(8);
  // Filled once before the loop; lookups leave the contents alone, so every iteration can reuse
  // the table.
  for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i], Value(static_cast<int32_t>(i)));
  for (auto _ : state) {
    for (int32_t k : probes) benchmark::DoNotOptimize(table.Find(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashIntFind_Baseline(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  auto probes = Shuffled(keys);
  const auto misses = IntKeys(state.range(0) / 2, 2);
  std::copy(misses.begin(), misses.end(), probes.begin());
  std::unordered_map<int32_t, void*> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = Value(static_cast<int32_t>(i));
  for (auto _ : state) {
    for (int32_t k : probes) {
      auto it = map.find(k);
      // Reading the stored value on a hit makes the baseline fetch the entry's data too, not just
      // locate it.
      benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashIntErase_Engine(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  // A permutation of the inserted keys, so one pass removes everything and the next iteration
  // needs a full refill.
  const auto order = Shuffled(keys);
  for (auto _ : state) {
    // Refilling must stay between the pause and the resume, or insertion cost would be counted as
    // erase cost.
    state.PauseTiming();
    IntTable table(8);
    for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i], Value(static_cast<int32_t>(i)));
    state.ResumeTiming();
    for (int32_t k : order) table.Remove(k);
    benchmark::DoNotOptimize(table.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashIntErase_Baseline(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0), 1);
  const auto order = Shuffled(keys);
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<int32_t, void*> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = Value(static_cast<int32_t>(i));
    state.ResumeTiming();
    for (int32_t k : order) map.erase(k);
    // Reading the size gives the removals a visible result. The emptied map is then destroyed with
    // the timer running.
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Text keys
// ---------------------------------------------------------------------------

void BM_HashStrInsert_Engine(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  for (auto _ : state) {
    TextTable table(8);
    for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i].c_str(), static_cast<int32_t>(i));
    benchmark::DoNotOptimize(table.Cells());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashStrInsert_Baseline(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  for (auto _ : state) {
    std::unordered_map<std::string_view, int32_t> map;
    // The views point into the strings of keys, so no text is copied; keys must outlive the map
    // and stay unmodified while it is in use.
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<int32_t>(i);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashStrFind_Engine(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  // Separate copies, so equality compares bytes; half the lookups miss.
  auto probes = Shuffled(keys);
  // Stored names end in a digit, so a suffixed one such as "hud_value7_x" can never match. It also
  // shares its whole beginning with a stored name, unlike a random miss.
  for (size_t i = 0; i < probes.size() / 2; ++i) probes[i] += "_x";
  TextTable table(8);
  for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i].c_str(), static_cast<int32_t>(i));
  for (auto _ : state) {
    for (const auto& k : probes) benchmark::DoNotOptimize(table.Find(k.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashStrFind_Baseline(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  auto probes = Shuffled(keys);
  for (size_t i = 0; i < probes.size() / 2; ++i) probes[i] += "_x";
  std::unordered_map<std::string_view, int32_t> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<int32_t>(i);
  for (auto _ : state) {
    for (const auto& k : probes) {
      // The engine's callers hold NUL-terminated texts, so the baseline measures them too.
      auto it = map.find(std::string_view(k.c_str()));
      // Stored values run from 0 upwards, so -1 is free to stand for a miss.
      benchmark::DoNotOptimize(it == map.end() ? -1 : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashStrErase_Engine(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  const auto order = Shuffled(keys);
  for (auto _ : state) {
    state.PauseTiming();
    TextTable table(8);
    for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i].c_str(), static_cast<int32_t>(i));
    state.ResumeTiming();
    for (const auto& k : order) table.Remove(k.c_str());
    benchmark::DoNotOptimize(table.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashStrErase_Baseline(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0), 3);
  const auto order = Shuffled(keys);
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<std::string_view, int32_t> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<int32_t>(i);
    state.ResumeTiming();
    // Building the view measures the text's length on each removal, and that scan is part of the
    // timed work.
    for (const auto& k : order) map.erase(std::string_view(k.c_str()));
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A small table (a struct's members, an event table) and a large one (the
// variable-name map of a big game, the collector's sets).
#define HASH_BENCH(name) BENCHMARK(name)->Arg(64)->Arg(1 << 16)
// Erase rebuilds the table outside the timing each iteration; the pause costs
// too much against 64 removals, so the small case is 4096 keys.
#define HASH_ERASE_BENCH(name) BENCHMARK(name)->Arg(1 << 12)->Arg(1 << 16)

// Both members of a pair must be registered with the same macro, so that their key counts match
// and their items/s can be compared.
HASH_BENCH(BM_HashIntInsert_Engine);
HASH_BENCH(BM_HashIntInsert_Baseline);
HASH_BENCH(BM_HashIntFind_Engine);
HASH_BENCH(BM_HashIntFind_Baseline);
HASH_ERASE_BENCH(BM_HashIntErase_Engine);
HASH_ERASE_BENCH(BM_HashIntErase_Baseline);
HASH_BENCH(BM_HashStrInsert_Engine);
HASH_BENCH(BM_HashStrInsert_Baseline);
HASH_BENCH(BM_HashStrFind_Engine);
HASH_BENCH(BM_HashStrFind_Baseline);
HASH_ERASE_BENCH(BM_HashStrErase_Engine);
HASH_ERASE_BENCH(BM_HashStrErase_Baseline);

}  // namespace
