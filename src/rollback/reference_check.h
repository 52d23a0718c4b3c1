// The managed reference check: a saved rollback state can hold a reference
// only to an instance the state itself holds, and writes any other instance
// reference as undefined. Persistent managed instances survive room changes,
// so their variables are where references to instances of another room stay
// behind. This walks those variables (through arrays and structs, each once)
// and warns on the debug console about every instance reference whose
// instance is not a managed instance of the current room. It changes nothing.
//
// Callers: the session's frame step, on the first running frame and after
// each room change it applies. Main thread only.
#pragma once

#include <cstdint>

// Runs one check over the current room; returns the number of warnings.
int32_t State_CheckManagedReferences();
