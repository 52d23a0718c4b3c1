// The seams of paths, time lines and motion planning: their chunk readers,
// the motion pass's path step, the time-line pass's source, the preparation
// stage, ds_grid_to_mp_grid's conversion and the game-end releases.
#pragma once

// Installs them; called once at start-up, before the first data file is read.
void Runner_WireMotion();
