// The wiring of video playback into the runner (module_wiring_video.cpp).
#pragma once

// The player behind the video built-ins and its clock in the frame's draw
// step. Once per process.
void ModuleWiring_Video();
