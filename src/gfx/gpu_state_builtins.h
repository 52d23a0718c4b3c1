// The GPU-state built-ins: how scripts reach the fixed-function GPU state. One
// getter and one setter per render state and sampler state of the render-state
// manager, the blend-mode and blend-equation shortcuts, fog, the colour write
// mask, the draw depth, sprite culling, the scissor, the GPU state stack
// (gpu_push_state, gpu_pop_state) and its ds_map form (gpu_get_state,
// gpu_set_state), and the two flush built-ins. The values live in the
// render-state manager, the texture table (depth, culling) and the device
// viewport code; this module only owns the translation between script values
// and those states. Main thread only.
#pragma once

#include <cstdint>

// Registers every GPU-state built-in with the built-in function table, in the
// order scripts see them; part of the "3D.." registration group.
void GpuState_RegisterBuiltins();

// What draw_texture_flush reports to the remote debugger: the game's quiet
// flag (nothing is queued while it is set) and the queue of debugger messages.
// Either may be null; without addMessage nothing is queued.
struct GpuStateDebugHooks {
  bool (*gameIsQuiet)() = nullptr;
  void (*addMessage)(int32_t category, const char* text) = nullptr;
};
void GpuState_SetDebugHooks(const GpuStateDebugHooks& hooks);
// Formats a notice about a graphics resource (surfaces, textures) and queues
// it for the remote debugger in the graphics category, unless the game is quiet.
void GpuState_QueueDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
