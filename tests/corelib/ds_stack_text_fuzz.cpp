// Fuzzes the stack text reader with any bytes.
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_text_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DsTextFuzzOne<CDS_Stack>(data, size,
                                  [](CDS_Stack& c, const char* text, bool legacy) { c.ReadText(text, legacy); });
}
