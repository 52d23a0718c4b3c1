// The body shared by the ds text-reader fuzz targets: any bytes read as a
// container text must not crash, and once a text was accepted, writing and
// reading it again must be stable (write, read, write gives the same text, or
// the same canonical form where the container has no fixed write order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/console.h"

template <typename Container>
std::string DsTextWritten(const Container& c) {
  return c.WriteText();
}

template <typename Container, typename Read, typename Canon = std::string (*)(const Container&)>
int DsTextFuzzOne(const uint8_t* data, size_t size, Read read, Canon canon = &DsTextWritten<Container>) {
  // Unsupported kinds are reported on the debug console; keep the run quiet.
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  if (size == 0) return 0;
  const bool legacy = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Container first;
  read(first, text.c_str(), legacy);
  const std::string written = first.WriteText();
  Container second;
  read(second, written.c_str(), false);
  const std::string again = second.WriteText();
  Container third;
  read(third, again.c_str(), false);
  if (canon(third) != canon(second)) std::abort();
  return 0;
}
