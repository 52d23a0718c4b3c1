// Wiring of skeletal sprites into the instance seams (module_wiring_skeleton.cpp).
#pragma once

void ModuleWiring_Skeleton();
