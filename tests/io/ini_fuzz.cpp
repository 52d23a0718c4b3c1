// INI texts from outside: the parser must take any bytes, and what it writes
// must parse back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IniFile first;
  first.LoadFromString(text.c_str());
  const std::string written = first.WriteText();
  IniFile second;
  second.LoadFromString(written.c_str());
  // The writer quotes or escapes every value so that it reads back unchanged:
  // whatever the first parse made of the bytes, the second must see the same.
  if (second.WriteText() != written) std::abort();
  return 0;
}
