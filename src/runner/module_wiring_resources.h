// Wiring of the resource module: its built-in registrar and the asset-lookup
// hooks of the core (asset names in value text and JSON, asset names in
// handle texts) and of the tag store.
#pragma once

// Adds Resource_RegisterBuiltins to the resource group and installs the
// asset hooks. Call after ModuleWiring_InstallHandleHooks, whose table it
// patches.
void ModuleWiring_InstallResources();
// The hooks alone (tests).
void ModuleWiring_InstallAssetHooks();
