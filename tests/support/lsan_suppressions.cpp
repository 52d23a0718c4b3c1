// Leaks the leak checker should not report: allocations that system libraries
// loaded by SDL for a real window keep until exit. Not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
