// Pools of layer element records, one per element kind. Records are made in
// batches (each batch twice the last) and never freed while the program runs:
// a removed element is reset to its kind's defaults and pushed back, and the
// next take of that kind gets it again (last in, first out).
// Callers: the room reader, the room teardown and the element removal. Main
// thread only.
#pragma once

#include <cstdint>

#include "rooms/room.h"

// Makes every pool with its first batch; later calls do nothing.
void Layer_InitPools();

// A record of the kind with its defaults and id -1, in no layer.
LayerElementBase* Layer_TakeElement(LayerElementKind kind);
template <class T>
T* Layer_Take();

// Resets a record (unlinked by the caller) to its kind's defaults and pushes it
// back on its pool. False, and nothing done, for a kind word outside 1..9.
bool Layer_ReleaseElement(LayerElementBase* element);

struct LayerPoolStats {
  int32_t free = 0;       // records waiting in the pool
  int32_t batch = 0;      // records the next growth adds
  int32_t allocated = 0;  // records made in all
};
LayerPoolStats Layer_GetPoolStats(LayerElementKind kind);
