// The wiring of the live-wallpaper link: its built-ins in the multiplayer
// group, the start-up connect in "-wallpaper" mode, the per-frame service, and
// the runner's answers the wallpaper state asks for (the mode, the desktop
// mouse hook).
#pragma once

void ModuleWiring_Wallpaper();
