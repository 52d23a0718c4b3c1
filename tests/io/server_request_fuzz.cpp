// Fuzzes the upgrade request reader: finding the end of the head and reading
// its lines. A head it accepts always carries a key, and the end it finds lies
// inside the input just past a line break.
#include <cstdint>
#include <cstdlib>

#include "io/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t head = Server_RequestHeadLength(data, size);
  if (head > size || (head > 0 && data[head - 1] != '\n')) abort();
  const UpgradeRequest parsed = Server_ParseUpgradeRequest(reinterpret_cast<const char*>(data), head > 0 ? head : size);
  if (parsed.ok && (parsed.key.empty() || !parsed.failure.empty())) abort();
  if (parsed.ok && Server_AcceptValue(parsed.key).size() != 28) abort();
  return 0;
}
