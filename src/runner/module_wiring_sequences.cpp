// The wiring of sequences and animation curves. ACRV must be read before SEQN
// and SPRT: their tracks register their own curves in the curve table, which
// the ACRV reader resets to the file's slots. The audio entries of
// Sequence_ServiceHooks are filled by the audio wiring.
#include "runner/module_wiring_sequences.h"

#include "core/builtin_variables.h"
#include "drawing/sprite.h"
#include "objects/event_dispatch.h"
#include "particles/particle_asset.h"
#include "particles/particles.h"
#include "rooms/layer_builtins.h"
#include "rooms/room.h"
#include "runner/chunk_registry.h"
#include "runner/frame.h"
#include "runner/frame_instances.h"
#include "runner/runner.h"
#include "runner/shutdown.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"
#include "sequences/sequence_draw.h"
#include "sequences/sequence_hooks.h"
#include "sequences/sequence_manager.h"
#include "sequences/sprite_sequence.h"

namespace {

void BeginStepEvents() { SequenceManager::PerformEvent(Room_CurrentRoom(), 3, 1); }
void StepEvents() { SequenceManager::PerformEvent(Room_CurrentRoom(), 3, 0); }
void EndStepEvents() { SequenceManager::PerformEvent(Room_CurrentRoom(), 3, 2); }
void UpdateSequences() { SequenceManager::Step(Room_CurrentRoom()); }
void SpriteMessages() {
  Sequence_FireSpriteMessages();
  Sequence_ClearSpriteMessages();
}
// Sprites' own sequences go with the others, while the collector still runs.
void SequencesShutdown() {
  SpriteSequence_ReleaseAll();
  Sequence_Shutdown();
}
float MeasuredFps() { return static_cast<float>(Frame_State().fps); }

int32_t ParticleCreate(int32_t asset) {
  const int32_t id = ParticleSystemAsset_CreateInstance(asset, -1, true, nullptr, -1);
  if (id < 0) return -1;
  ParticleSystem_SetAutoDraw(id, false);
  ParticleSystem_SetAutoUpdate(id, false);
  return id;
}

// After a wrap: every emitter draws its delay again, and burst emitters whose
// delay has already run out fire at once.
void ParticleRewind(int32_t system) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) return;
  for (size_t i = 0; i < ps->emitters.size(); ++i) {
    ParticleEmitter* em = ps->emitters[i];
    if (em == nullptr) continue;
    em->delayRemaining = ParticleEmitter_Roll(em->delayMin, em->delayMax, em->delayUnit);
    if (em->enabled && em->exists && em->mode == 1 && em->delayRemaining <= 0) {
      ParticleEmitter_Burst(system, static_cast<int32_t>(i), em->type, em->number);
    }
  }
}

}  // namespace

void ModuleWiring_SequenceRuntimeHooks(LayerRuntimeHooks& hooks) {
  hooks.createSequenceInstance = Sequence_CreateElementInstance;
  hooks.destroySequenceInstance = Sequence_DestroyElementInstance;
}

void Runner_WireSequences() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("ACRV"), AnimCurve_LoadChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SEQN"), Sequence_LoadChunk);
  Runner_Hooks().sequencesPrepare = Sequence_PrepareAll;
  Room_SetSequenceExistsHook(Sequence_Exists);
  Shutdown_Steps().sequences = SequencesShutdown;
  Sprite_SetSequenceHooks({SpriteSequence_Load, SpriteSequence_Release});
  Frame_SetSequenceSpriteStep(SpriteSequence_StepInstance);
  Layer_SetSequenceSpriteHooks({SpriteSequence_FrameToHead, SpriteSequence_AdvanceElement});

  FrameSteps& frame = Frame_Steps();
  frame.sequenceBeginStepEvents = BeginStepEvents;
  frame.sequencesUpdate = UpdateSequences;
  frame.sequenceStepEvents = StepEvents;
  frame.sequenceBookkeeping = SpriteMessages;
  frame.sequenceEndStepEvents = EndStepEvents;
  Event_SetSequenceAsyncHook(Sequence_AsyncEvent);
  Sequence_PlaybackHooks().measuredFps = MeasuredFps;

  BuiltinVariableHooks variables = Variable_BuiltIn_Hooks();
  variables.sequenceInstanceStruct = Sequence_InstanceStructOf;
  variables.spriteSequenceStart = SpriteSequence_Start;
  Variable_BuiltIn_SetHooks(variables);

  LayerDrawHooks draw = Layer_DrawHooks();
  draw.drawSequence = Layer_DrawSequenceElement;
  Layer_SetDrawHooks(draw);

  SequenceServiceHooks& services = Sequence_ServiceHooks();
  services.particleCreate = ParticleCreate;
  services.particleDestroy = ParticleSystem_Destroy;
  services.particleSetMatrix = ParticleSystem_SetMatrix;
  services.particleRewind = ParticleRewind;
  services.particleStep = ParticleSystem_Update;
}
