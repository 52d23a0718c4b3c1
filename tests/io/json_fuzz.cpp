// Fuzzes both JSON readers with any bytes: the struct form and the container
// form must neither crash nor read past the text, and a map that decoded must
// encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corelib/ds_map.h"
#include "io/json.h"
#include "support/fuzz_collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCollector_Start();
  const std::string text(reinterpret_cast<const char*>(data), size);
  RValue value;
  std::string error;
  if (Json_TextToRValue(&value, text.c_str(), &error)) RValue_Free(&value);
  const int32_t map = Json_DecodeToDsMap(text.c_str(), -1);
  if (map >= 0) {
    std::string encoded;
    if (!Json_EncodeDsMap(map, &encoded)) std::abort();
    const int32_t again = Json_DecodeToDsMap(encoded.c_str(), -1);
    if (again < 0) std::abort();
    DestroyDsMap(again, true);
    DestroyDsMap(map, true);
  }
  FuzzCollector_Sweep();
  return 0;
}
