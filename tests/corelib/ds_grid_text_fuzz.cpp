// Fuzzes the grid text reader with any bytes.
#include "corelib/ds_grid.h"
#include "corelib/ds_text_fuzz_common.h"
struct Grid : CDS_Grid { Grid() : CDS_Grid(0, 0) {} };
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DsTextFuzzOne<Grid>(data, size, [](CDS_Grid& c, const char* text, bool legacy) { c.ReadText(text, legacy); });
}
