// Dynamic libraries over dlopen.
#include "platform/os/dynlib.h"

#include <dlfcn.h>

namespace os {

Library* LibraryOpen(const char* path, std::string* error) {
  if (path == nullptr || path[0] != '/') {
    // Only absolute paths: a bare name would search the system's folders.
    if (error) *error = "not an absolute path";
    return nullptr;
  }
  dlerror();
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    if (error) *error = text ? text : "unknown error";
    return nullptr;
  }
  return static_cast<Library*>(handle);
}

void* LibrarySymbol(Library* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

void LibraryClose(Library* library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace os
