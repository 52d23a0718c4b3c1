// The sequence subsystem's seams: its chunk readers, the preparation stage,
// the room's sequence-exists question and the game-end release.
#pragma once

// Installs them; called once at start-up, before the first data file is read.
void Runner_WireSequences();
