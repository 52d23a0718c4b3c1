// Wiring of the debug overlay (see module_wiring_overlay.cpp).
#pragma once

void ModuleWiring_Overlay();
