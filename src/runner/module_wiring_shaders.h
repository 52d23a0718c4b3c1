// The wiring of shaders, lights and layer effects into the runner
// (module_wiring_shaders.cpp).
#pragma once

// The SHDR and FEDS readers, the shader layer's device hooks, the effects
// manager's room and frame steps and the layer-draw effect bracket. Called
// once at start-up.
void ModuleWiring_Shaders();
