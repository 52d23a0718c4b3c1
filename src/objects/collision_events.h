// The collision event pass: once per frame, the instances queued since the
// last pass (they moved, changed sprite or mask, met a partner last frame or
// keep an animated precise mask) look for partners through the spatial index;
// each pair whose objects have a collision event for each other is collected,
// and after every search has ended the pairs are dispatched: solid pairs are
// put back to their previous positions, then both collision events run.
//
// Callers: the main loop's frame steps (rooms without a physics world). Main
// thread only.
#pragma once

#include <cstdint>

class CInstance;

void Collision_EventPass();
// The pass counter (grows by one per pass).
int64_t Collision_PassCounter();
