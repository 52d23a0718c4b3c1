// The wiring of particles into the runner (module_wiring_particles.cpp).
#pragma once

struct LayerRuntimeHooks;
struct MiscDebugHooks;

// Registrars, frame and room-sequence steps, start-up and game-end stages,
// chunk readers, room drawing and the clock (once per process).
void ModuleWiring_Particles();
// Fills the particle entries of tables that have no getter.
void ModuleWiring_ParticleRuntimeHooks(LayerRuntimeHooks& hooks);
void ModuleWiring_ParticleDebugHooks(MiscDebugHooks& hooks);
