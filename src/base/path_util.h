// Path helpers shared by the file built-ins, the loader and the extensions.
#pragma once

#include <string>

// The path up to its last '\' or '/', with that separator when keepSeparator;
// empty when the path has no separator or the result would be empty.
std::string Path_GetDirectory(const char* path, bool keepSeparator);
