// The wiring of dialogs, high scores and the native window handle into the
// runner (module_wiring_dialogs.cpp).
#pragma once

// The dialog and high-score rows at the head of the interaction built-ins, the
// high-score table's reset and its game-end save, and the window handles of
// the miscellaneous built-ins. Once per process.
void ModuleWiring_Dialogs();
