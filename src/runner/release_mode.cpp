// Release mode.
#include "runner/release_mode.h"

#include <string>
#include <vector>

namespace {

// Switches built-ins between checked and unchecked routines. Registering just stores a selector or
// pair; Runner_SetReleaseMode then applies the mode to what is registered, so a later addition
// keeps its current routine until the next switch.
struct Pair {
  std::string name;
  BuiltinRoutine checked;
  BuiltinRoutine unchecked;
};
std::vector<Pair> g_pairs;
std::vector<ReleaseModeSelector> g_selectors;
bool g_releaseMode = false;

}  // namespace

void ReleaseMode_AddPair(const char* name, BuiltinRoutine checked, BuiltinRoutine unchecked) {
  if (name == nullptr || checked == nullptr || unchecked == nullptr) return;
  g_pairs.push_back({name, checked, unchecked});
}

void ReleaseMode_AddSelector(ReleaseModeSelector selector) {
  if (selector != nullptr) g_selectors.push_back(selector);
}

void ReleaseMode_ClearPairs() { g_pairs.clear(); }

void Runner_SetReleaseMode(bool on) {
  g_releaseMode = on;
  // Pairs come second, so their routine wins for a name both handle.
  for (ReleaseModeSelector selector : g_selectors) selector(!on);
  for (const Pair& pair : g_pairs) Function_Replace(pair.name.c_str(), on ? pair.unchecked : pair.checked);
}

bool Runner_IsReleaseMode() { return g_releaseMode; }
