// The wiring of UI layers and flex panels into the runner
// (module_wiring_uilayers.cpp).
#pragma once

// The UILR reader, the flexpanel_* registrar, the room sequence's UI steps
// (attach at room start, rebuild on restart), the game end and shutdown
// steps, the room renderer's layout pass and the layer built-ins' UI hooks.
// Called once at start-up after the room and render hooks are installed.
void ModuleWiring_UILayers();
