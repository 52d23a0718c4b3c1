// Leaks the leak checker should not report: allocations that SDL and the
// system libraries it loads (the display's D-Bus connection) keep until exit,
// and the caches the OpenGL driver keeps for the life of the process. Not ours
// to free. Compiled into the programs and the test binaries, not the
// engine library, so that the checker finds it in every executable.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libSDL2\nleak:swrast_dri.so\nleak:libEGL_mesa.so\nleak:libglapi.so\n"; }

// The OpenGL driver is not built with the thread checker, so the checker
// cannot see how the driver's own threads synchronise; what the driver calls
// is left to the driver.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:swrast_dri.so\nrace:swrast_dri.so\n";
}
