// json_decode/json_encode of a document of about 1 MB (an object of records,
// each with a nested list and map) against json-c alone parsing and printing
// the same text: the difference is the cost of mapping to and from ds maps.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <string>

#include "core/memory_manager.h"
#include "corelib/ds_map.h"
#include "io/json.h"

namespace {

const std::string& Document() {
  // The runner switches the pools on at start-up; measure with them on.
  MemoryManager::Init();
  static const std::string text = [] {
    std::string t = "{";
    for (int i = 0; t.size() < (1 << 20); ++i) {
      if (i > 0) t += ",";
      t += "\"record" + std::to_string(i) + "\":{\"name\":\"entry " + std::to_string(i) +
           "\",\"score\":" + std::to_string(i * 13) + ".5,\"tags\":[1,2,3,\"x\"],\"ok\":true}";
    }
    return t + "}";
  }();
  return text;
}

void BM_Json_DecodeToDsMap(benchmark::State& state) {
  for (auto _ : state) {
    const int32_t map = Json_DecodeToDsMap(Document().c_str(), -1);
    DestroyDsMap(map, true);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_Json_DecodeToDsMap)->Unit(benchmark::kMillisecond);

void BM_JsonC_Parse(benchmark::State& state) {
  for (auto _ : state) {
    json_tokener* tok = json_tokener_new_ex(kJsonMaxDepth);
    json_object* o = json_tokener_parse_ex(tok, Document().c_str(), static_cast<int>(Document().size() + 1));
    json_tokener_free(tok);
    json_object_put(o);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Document().size()));
}
BENCHMARK(BM_JsonC_Parse)->Unit(benchmark::kMillisecond);

void BM_Json_EncodeDsMap(benchmark::State& state) {
  const int32_t map = Json_DecodeToDsMap(Document().c_str(), -1);
  std::string text;
  for (auto _ : state) Json_EncodeDsMap(map, &text);
  DestroyDsMap(map, true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Json_EncodeDsMap)->Unit(benchmark::kMillisecond);

void BM_JsonC_Print(benchmark::State& state) {
  json_object* o = json_tokener_parse(Document().c_str());
  size_t n = 0;
  for (auto _ : state) {
    // A fresh copy each time: json-c caches the printed text on the object.
    json_object* copy = nullptr;
    json_object_deep_copy(o, &copy, nullptr);
    n = std::string(json_object_to_json_string(copy)).size();
    json_object_put(copy);
  }
  json_object_put(o);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_JsonC_Print)->Unit(benchmark::kMillisecond);

}  // namespace
