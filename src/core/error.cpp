// Until scripts can catch errors and the error dialog exists, an error is logged
// on the release console and the caller goes on with its fallback value.
#include "core/error.h"

#include <cstdarg>
#include <cstdio>

#include "runner/console.h"

void Error_Raise(const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_pReleaseConsole->Output("ERROR!!! :: %s\n", text);
}
