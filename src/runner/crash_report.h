// Crash reports for unattended runs. When the process faults (a bad memory
// access, an illegal instruction, an arithmetic trap, an abort), a signal
// handler writes a short report of our own — the signal, the fault address and
// the script call stack — to a file named by a fresh UUID ("<uuid>.dmp") in
// the crash folder ("-minidumpdir", else the save area), echoes it to the
// standard output and ends the process with status 1.
//
// A signal handler may only do async-signal-safe work, so everything it needs
// (the file path, the texts) is prepared beforehand by CrashReport_Prepare,
// and the handler itself only walks memory, formats numbers by hand, calls
// mkdir/open/write and _exit. The file is created with mode 0600 and never
// follows a link.
#pragma once

#include <string>

// Installs the handlers for the calling thread's process and an alternate
// signal stack for the calling thread (so that a stack overflow is reported
// too), then prepares the file path.
void CrashReport_Install();
// Prepares the path again: the crash folder may only be known after the game
// header named the save area.
void CrashReport_Prepare();
// The file the next report goes to ("" before CrashReport_Prepare).
std::string CrashReport_Path();
// True once the handlers are installed.
bool CrashReport_Installed();
