// The wiring of dialogs, high scores, the native window handle and game_change
// into the runner (module_wiring_dialogs.cpp).
#pragma once

// The dialog and high-score rows at the head of the interaction built-ins, the
// high-score table's reset and its game-end save, the window handles of the
// miscellaneous built-ins, the shared runner block and its hand-over after the
// first frame. Once per process, before the window exists.
void ModuleWiring_Dialogs();

// game_change's hook: this program anew, in the current directory with the
// given text appended. Returns only when the new game could not start.
bool ModuleWiring_GameChange(const char* workingDirectory, const char* parameters);
