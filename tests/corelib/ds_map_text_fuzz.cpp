// Fuzzes the map text reader (record texts and the older pair text) with any bytes.
#include "corelib/ds_map.h"
#include "corelib/ds_text_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DsTextFuzzOne<CDS_Map>(data, size, [](CDS_Map& c, const char* text, bool) { c.ReadText(text); });
}
