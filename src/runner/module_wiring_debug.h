// The wiring of the debugging tools into the runner (module_wiring_debug.cpp).
#pragma once

// The profiler's frame steps, stage sections, start, final dump and free.
void ModuleWiring_Debug();
