// Files whose names hold '@' are moved into folders: each '@' stands for a
// folder separator ("A@B@C.txt" becomes "A/B/C.txt" after the folders A and
// A/B are made). Packaging that cannot carry folders ships a game's files this
// way, and the program entry puts them back in place once per process.
//
// Only plain, writable, visible files of the folder are looked at. A name is
// refused (logged and left alone) when a part is empty, "." or "..", when a
// folder on the way exists as something other than a real folder (a link could
// lead outside), or when the target exists: a file is never replaced.
#pragma once

#include <string>

// Unflattens the files of `folder` (the current working folder at start-up).
// Returns the number of files moved.
int Runner_UnflattenFiles(const std::string& folder);
