// Fuzzes the map text reader (record texts and the older pair text) with any bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "corelib/ds_map.h"
#include "corelib/ds_text.h"
#include "corelib/ds_text_fuzz_common.h"

namespace {

// The entries' texts, sorted. A key that is an array or a pointer hashes by
// identity, so a map read twice may hold the same entries in another bucket
// order and write them in that order; the set of entries is what must hold.
std::string SortedEntries(const CDS_Map& map) {
  std::vector<std::string> entries;
  for (DsMapNode* node = map.FirstNode(); node != nullptr; node = map.NextNode(node)) {
    DsTextWriter out;
    DsText_WriteValue(&out, &node->entry.key);
    DsText_WriteValue(&out, &node->entry.value);
    entries.push_back(out.Hex());
  }
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const std::string& e : entries) joined += e + ";";
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DsTextFuzzOne<CDS_Map>(
      data, size, [](CDS_Map& c, const char* text, bool) { c.ReadText(text); }, SortedEntries);
}
