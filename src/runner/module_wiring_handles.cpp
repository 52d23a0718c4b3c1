// The type built-ins' seams: their registrar, and which ds containers and
// time sources exist. (Kept apart from module_wiring.cpp: the type built-ins and the ds
// tables each name the container type numbers.)
#include "corelib/type_builtins.h"
#include "runner/module_wiring.h"
#include "runner/time_source.h"

void ModuleWiring_InstallHandleHooks() {
  HandleHooks handles;
  handles.dsExists = ModuleWiring_DsExists;
  handles.timeSourceExists = TimeSource_Exists;
  Handle_SetHooks(handles);
}

ModuleRegistrar ModuleWiring_TypeRegistrar() { return Type_RegisterBuiltins; }
