// Path helpers.
#include "base/path_util.h"

#include <cstring>

// Cuts at the last separator of either kind: "a/b\c" gives "a/b\" with the separator kept, "a/b"
// without it.
std::string Path_GetDirectory(const char* path, bool keepSeparator) {
  if (path == nullptr) return {};
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  if (last == nullptr) return {};
  const size_t length = static_cast<size_t>(last - path) + (keepSeparator ? 1 : 0);
  return std::string(path, length);
}
