// Start-up wiring of the objects subsystem into the seams that lower folders
// left for it: the instance constructor and detach (core/instance.h), the pass
// counter, running an event on every instance (lives and health), the with-loop
// and variable-access instance walks, event_perform and its family and the
// alarms (corelib/misc_builtins.h), and the async pump's dispatcher. The
// runner's own registrations (the OBJT reader, the object name lookup of error
// reports, the error context) take one line each in the runner's wiring.
#pragma once

#include <cstdint>

// Fills every seam listed above. Calling it again is harmless.
void Objects_Install();
// The name lookup that error reports use: null for an unknown index.
const char* Objects_NameOrNull(int32_t objectIndex);
