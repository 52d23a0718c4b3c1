// Skeletal sprites: the skeleton instances of game instances fill the
// instance seams (sprite and mask skeletons, skeletal collision, posing).
#include "runner/module_wiring_skeleton.h"

#include "drawing/skeleton_hooks.h"

void ModuleWiring_Skeleton() { Skeleton_InstallInstanceHooks(); }
