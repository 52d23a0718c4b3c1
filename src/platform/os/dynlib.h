// Dynamic libraries: loading a shared object by absolute path, looking up its
// exports and unloading it. The extension loader uses these; it decides which
// paths are acceptable. Failures are results with the loader's own text.
#pragma once

#include <string>

namespace os {

// An opaque loaded library.
struct Library;

// Loads the shared object at `path` with its symbols bound at once and kept
// local to it. Null on failure; `error` (when given) receives the loader's text.
Library* LibraryOpen(const char* path, std::string* error);
// The export's address, or null.
void* LibrarySymbol(Library* library, const char* name);
// Unloads a library returned by LibraryOpen (null ignored).
void LibraryClose(Library* library);

}  // namespace os
