// Fuzzes the list text reader with any bytes.
#include "corelib/ds_list.h"
#include "corelib/ds_text_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DsTextFuzzOne<CDS_List>(data, size,
                                 [](CDS_List& c, const char* text, bool legacy) { c.ReadText(text, legacy); });
}
