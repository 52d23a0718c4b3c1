// Wiring of the resource module (module_wiring_resources.h).
#include "runner/module_wiring_resources.h"

#include "core/value_text.h"
#include "corelib/type_builtins.h"
#include "drawing/asset_lookup.h"
#include "drawing/resource_builtins.h"
#include "runner/builtin_groups.h"
#include "runner/language_tags.h"

void ModuleWiring_InstallAssetHooks() {
  g_AssetNameHook = Asset_NameForText;
  // Fetched before it is changed, so the handle hooks already installed are kept; only the name
  // lookup is replaced.
  HandleHooks handles = Handle_GetHooks();
  handles.assetFindByName = Asset_FindIndexByName;
  Handle_SetHooks(handles);
  // The tag table is built new, and both of its lookups set here come from the asset module.
  TagAssetHooks tags;
  tags.assetName = Asset_NameForTags;
  tags.findByName = Asset_FindIndexByName;
  Tags_SetAssetHooks(tags);
}

void ModuleWiring_InstallResources() {
  Builtins_AddRegistrar(BuiltinGroup::kResource, Resource_RegisterBuiltins);
  ModuleWiring_InstallAssetHooks();
}
