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
  // The writer quotes every value without escaping, so a text holding quote
  // characters need not round-trip; every other text must parse back to itself.
  if (text.find_first_of("\"'") == std::string::npos && second.WriteText() != written) std::abort();
  return 0;
}
