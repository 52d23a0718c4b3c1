// Fuzzes the headless window's event-script line parser: any text, line by
// line; a parsed line must give a message the window can deliver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/window/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    int64_t present = -1;
    WindowMessage m;
    if (Window_ParseEventLine(text.substr(start, end - start), &present, &m) && present < 0) std::abort();
    start = end + 1;
  }
  return 0;
}
