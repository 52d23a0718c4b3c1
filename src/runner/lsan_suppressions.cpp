// Leaks the leak checker should not report: allocations that SDL and the
// system libraries it loads (the display's D-Bus connection) keep until exit,
// and the caches the OpenGL driver keeps for the life of the process. Not ours
// to free. Compiled into the programs and the test binaries, not the
// engine library, so that the checker finds it in every executable.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libSDL2\nleak:swrast_dri.so\nleak:libEGL_mesa.so\nleak:libglapi.so\n"; }
