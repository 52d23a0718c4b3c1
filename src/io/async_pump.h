// The asynchronous event pump: once per frame, on the main thread, it lets the
// HTTP transport reap its finished workers, runs the deferred method calls, and
// walks the request list (io/async_request.h): receiving HTTP requests get one
// progress event every frame, and every record that is done is completed, its
// event fired and the record deleted. After each completion the walk restarts at
// the head, so events posted while an event runs fire in the same pump; the
// requests it visited already get no second progress event in that pump.
//
// Events reach instances through one seam, the event dispatcher, which the
// object subsystem installs; async_load (g_AsyncCurrentMaps.asyncMap) holds the
// event's map while it runs. The map is destroyed after the event only when the
// script did not destroy it (its slot generation is unchanged).
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

// Runs the asynchronous event of the given subtype for sequences and instances.
// Subtypes the dispatch does not accept are ignored by it.
using AsyncEventDispatcher = void (*)(int32_t subtype);
void Async_SetEventDispatcher(AsyncEventDispatcher dispatcher);

// The HTTP transport's reaper, run before the pump takes HttpMutex.
void Async_SetReapHook(void (*reap)());

// The object that holds the global variables: self and other of the deferred
// calls. Null until the runner installs it.
void Async_SetGlobalInstance(CInstance* global);

// Appends a deferred call of a method value with one argument (both copied).
void Async_AddDeferredCall(const RValue& method, const RValue& argument);

// One pass of the pump.
void Async_Pump();
