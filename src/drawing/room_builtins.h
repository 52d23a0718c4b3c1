// Room table figures of the resource module (the room built-ins themselves
// are declared with the resource table).
#pragma once
#include <cstdint>

// The slots of the room table that hold a room (debug_event's "roomCount").
int32_t Room_CountLive();
