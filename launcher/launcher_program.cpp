// The launcher as the program's game: its compiled module, its endpoint keys
// of options.ini, and the text kit started over the engine's fonts once the
// data file's fonts are loaded.
#include "launcher/launcher_module.h"
#include "launcher/textkit/textkit.h"
#include "launcher/textkit/builtin_backend.h"
#include "runner/chunk_registry.h"
#include "runner/wad.h"

namespace {

void StartTextKit() {
  TextKit_Reset();
  TextKit_BuiltinBackend().Forget();
  TextKit_SetBackend(&TextKit_BuiltinBackend());
  TextKit_Start();
}

}  // namespace

void Program_InstallGame() {
  Launcher_RegisterModule();
  Wad_AddIniKeyReader(Launcher_OptionsIniReader);
  Chunk_AddFinishHook(StartTextKit);
}
