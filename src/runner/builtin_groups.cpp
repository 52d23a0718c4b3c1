// Built-in registration groups.
#include "runner/builtin_groups.h"

#include <vector>

#include "base/console.h"

namespace {

constexpr const char* kGroupNames[] = {
    "Game..", "Math..", "Graphic..", "File..", "Resource..", "Interaction..", "3D..",
    "Particle..", "Misc..", "Time..", "DS..", "Sound..", "Physics..", "Gamepad..",
    "Buffers..", "Networking..", "Shaders..", "Pellam..", "Multiplayer..",
};
// An enumerator added without a name stops the build; a wrong order of names would not be noticed.
static_assert(sizeof kGroupNames / sizeof kGroupNames[0] == static_cast<size_t>(BuiltinGroup::kCount));

std::vector<BuiltinRegistrar> g_groups[static_cast<size_t>(BuiltinGroup::kCount)];

}  // namespace

void Builtins_AddRegistrar(BuiltinGroup group, BuiltinRegistrar registrar) {
  // Null registrars and groups out of range are dropped silently, so InitVDKFunctions can call
  // each entry unchecked.
  if (registrar != nullptr && group < BuiltinGroup::kCount) g_groups[static_cast<size_t>(group)].push_back(registrar);
}

void Builtins_ClearRegistrars() {
  for (auto& group : g_groups) group.clear();
}

const char* Builtins_GroupName(BuiltinGroup group) {
  return group < BuiltinGroup::kCount ? kGroupNames[static_cast<size_t>(group)] : "";
}

void InitVDKFunctions() {
  for (size_t g = 0; g < static_cast<size_t>(BuiltinGroup::kCount); ++g) {
    g_pStartupConsole->Output("%s", kGroupNames[g]);
    // A registrar must not add to the group being run: push_back may reallocate the vector this
    // loop is walking.
    for (BuiltinRegistrar registrar : g_groups[g]) registrar();
  }
  g_pStartupConsole->Output("Fini\n");
}
