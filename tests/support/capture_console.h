// A console that keeps every line it is given, for tests that check what the
// engine logs. Lines are kept whole (no 4096-byte cut), so long reports can be
// compared exactly.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"

class CaptureConsole : public tagIConsole {
 public:
  void Output(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    lines.push_back(std::move(text));
  }
  // True when some line contains the text.
  bool Has(const std::string& part) const {
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};
