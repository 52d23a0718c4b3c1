// The physics built-in functions: world settings, fixture templates, bodies of
// instances, joints, fluid particles and their groups, ray casts. Each reads
// its arguments, converts room units (pixels, degrees) to world units (metres,
// radians), checks that what it needs exists and calls the world, template,
// object, joint or particle routines. The runner adds the registrar to the
// physics built-in group. Main thread only.
#pragma once

#include <cstdint>

class CInstance;

// Registers the physics built-ins in their documented order.
void Physics_RegisterBuiltins();

// A joint creator's instance argument: -1 self, -2 other, below 100000 an
// object index (the first of its own instances), else an instance id; null
// when none is found.
CInstance* Physics_FindInstance(int32_t value, CInstance* self, CInstance* other);
