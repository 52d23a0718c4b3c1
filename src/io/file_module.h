// The file module's registration: the file, folder, INI, HTTP, JSON and zip
// built-ins and load_csv, in the one order that fixes their function ids.
// Start-up calls it once per start (and restart) on the main thread, before
// any script runs.
#pragma once

// Clears the file-handle tables and registers the module's built-ins.
void FileModule_RegisterBuiltins();
