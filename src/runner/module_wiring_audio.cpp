// The wiring of audio: the emitter table's figures for the debug built-ins.
#include "runner/module_wiring_audio.h"

#include "audio/qzal.h"
#include "corelib/misc_builtins.h"

namespace {

// Active emitters, the highest active slot (-1 when none) and the slot count.
MiscTableFigures EmitterFigures() {
  int32_t last = -1, slots = 0, active = 0;
  QZAL_EngineGetNumEmitters(&last, &slots, &active);
  return {active, last, slots};
}

}  // namespace

void ModuleWiring_AudioDebugHooks(MiscDebugHooks& hooks) { hooks.tableFigures[kTableAudioEmitter] = EmitterFigures; }
