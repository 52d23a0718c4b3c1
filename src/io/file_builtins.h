// The scripts' file built-ins: numbered text and binary file handles over
// buffered files (io/load_save_file.h), and the file-system built-ins (tests,
// copies, renames, deletes, folders, file search, name splitting, the command
// line, the environment and load_csv). Every name passes the sandbox. Main
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Slots per handle table; slot 0 is never used, so handles run 1..31.
constexpr int32_t kFileHandleSlots = 32;

// Registers the text and binary file built-ins, clearing both handle tables.
void File_RegisterBuiltins();
// Registers the file-system built-ins (file_exists ... load_csv).
void FileSystem_RegisterBuiltins();
// Its two halves: the module registers other built-ins between them.
void FileSystem_RegisterPathBuiltins();  // file_exists ... environment_get_variable
void FileSystem_RegisterLoadCsv();
// Closes every open binary file (written back when writable), drops the text
// files and clears the request list's head (game end and restart).
void File_Finalise();

// The command-line parameters the runner split off at start-up.
void Parameter_SetList(std::vector<std::string> parameters);
int32_t Parameter_GetCount();
// A heap copy (MEM_FREE) of parameter n, or null when out of range.
char* Parameter_GetCopy(int32_t n);

// The CSV reader and the grid table that load_csv uses: reads the file at the
// resolved path into a new ds_grid and gives its index, or -1. Installed by the
// owners of the CSV reader and the ds_grid table; without it load_csv gives -1.
using CsvLoadGridHook = int32_t (*)(const char* path);
void File_SetCsvLoadGrid(CsvLoadGridHook hook);
