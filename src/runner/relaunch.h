// The relaunch that "-exit FILE" prepares: when the game ends, the program
// starts again on FILE. The new run is a fresh process of the program's own
// path, given an argument vector (never a shell command line, so that no file
// name can add options or commands): the options of this run whose settings
// last across runs (relaunch.cpp lists them; an in-process rerun would keep
// those settings), then "-game" and the file. The first process waits for it and ends
// with its exit status, so whoever started the program sees one run that
// lasts until the relaunched game ends.
#pragma once

#include <string>
#include <vector>

// The argument vector of the relaunch: program, this run's lasting options
// with their arguments, "-game", file.
std::vector<std::string> Relaunch_BuildArguments(const std::string& program, const std::vector<std::string>& options,
                                                 const std::string& gameFile);

// The file the relaunch starts: this very program, even when its file was
// renamed or replaced while it ran.
constexpr const char kRelaunchProgram[] = "/proc/self/exe";

// Starts the program at `path` with that vector (arguments[0] is the name it
// sees) and the current environment, and waits for it. Returns its exit
// status, 128 + the signal that ended it, or -1 when it could not be started
// (logged).
int Relaunch_Spawn(const std::string& path, const std::vector<std::string>& arguments);
