// The sequence subsystem's seams: its chunk readers, the preparation stage,
// the room's sequence-exists question, the frame's sequence steps, the async
// dispatcher's sequence pass, the layer runtime entries for sequence
// elements, the particle services of particle tracks and the game-end release.
#pragma once

struct LayerRuntimeHooks;

// Installs them; called once at start-up, before the first data file is read.
void Runner_WireSequences();
// Fills the sequence-element entries of the layer runtime table.
void ModuleWiring_SequenceRuntimeHooks(LayerRuntimeHooks& hooks);
