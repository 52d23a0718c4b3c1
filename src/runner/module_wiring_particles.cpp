// The wiring of particles: their built-in registrars, the frame's update pass,
// the room sequence's steps, the shape textures' start-up stage, game end, the
// PSEM and PSYS readers, room drawing and the runner's clock. The tables that
// have no getter (the layer run-time hooks and the debug-figure hooks) are
// filled by the two helpers below wherever the caller builds them.
#include "runner/module_wiring_particles.h"

#include "core/runner_state.h"
#include "gfx/builtin_image_table.h"
#include "corelib/misc_builtins.h"
#include "particles/particle_asset.h"
#include "particles/particle_builtins.h"
#include "particles/particles.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_draw.h"
#include "rooms/room.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/frame.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/shutdown.h"

namespace {

// The frame's pending-change step, then the particle depth changes it queued.
void (*g_pendingChanges)() = nullptr;
void PendingChangesThenDepths() {
  if (g_pendingChanges != nullptr) g_pendingChanges();
  ParticleSystem_ApplyPendingDepths();
}

void DrawElement(const VisibleRect&, CLayer* layer, LayerElementBase* element) {
  Particle_DrawElementHook(layer, element);
}

double FrameSeconds() { return static_cast<float>(Frame_State().deltaTime * 0.000001); }
double GameSpeed() { return FrameRateTimer::GetFramesPerSecond(); }
int32_t FramesLastSecond() { return Frame_State().fps; }

void GameEnd() {
  ParticleSystem_GameEnd();
  ParticleAsset_ResetAll();
  Effect_ResetAll();
}

MiscTableFigures SystemFigures() {
  const ParticleTableStats s = ParticleSystem_Stats();
  return {s.live, s.maxIndex, s.size};
}
MiscTableFigures TypeFigures() {
  const ParticleTableStats s = ParticleType_Stats();
  return {s.live, s.maxIndex, s.size};
}

}  // namespace

void ModuleWiring_ParticleRuntimeHooks(LayerRuntimeHooks& hooks) {
  hooks.createParticleSystem = Particle_ElementCreateHook;
  hooks.particleSystemExists = ParticleSystem_Exists;
}

void ModuleWiring_ParticleDebugHooks(MiscDebugHooks& hooks) {
  hooks.tableFigures[kTableParticleSystem] = SystemFigures;
  hooks.tableFigures[kTableParticleType] = TypeFigures;
  hooks.count[kCountParticleEmitter] = ParticleEmitter_LiveCount;
}

void ModuleWiring_Particles() {
  Builtins_AddRegistrar(BuiltinGroup::kParticle, Particle_RegisterBuiltins);
  // layer_particle_* take their places in the layer built-ins' table.
  Layer_SetParticleRoutines(Particle_ElementBuiltin);

  FrameSteps& frame = Frame_Steps();
  frame.particlesUpdate = ParticleSystem_UpdateAll;
  if (frame.processPendingChanges != PendingChangesThenDepths) {
    g_pendingChanges = frame.processPendingChanges;
    frame.processPendingChanges = PendingChangesThenDepths;
  }

  RoomSequenceHooks& rooms = Run_RoomSequenceHooks();
  rooms.clearEffectParticles = Effect_Clear;
  rooms.particlesRoomStart = ParticleSystem_RoomStart;
  rooms.particlesRoomEnd = ParticleSystem_RoomEnd;
  rooms.destroyParticleSystem = ParticleSystem_Destroy;

  const std::vector<uint8_t>& images = Particle_BuiltinImageTable();
  BuiltinImageTable_Init(images.data(), images.size());
  Runner_Hooks().particleTextures = Particle_CreateShapeTextures;
  Shutdown_Steps().particles = GameEnd;

  LayerDrawHooks draw = Layer_DrawHooks();
  draw.drawParticleSystem = DrawElement;
  Layer_SetDrawHooks(draw);

  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("PSEM"), PSEM_Load);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("PSYS"), PSYS_Load);
  Chunk_AddResetHook(ParticleAsset_ResetAll);
  // After the walk the embedded images are known: bind the shape replacements.
  Chunk_AddFinishHook(Particle_BindShapeImages);

  ParticleHooks hooks = Particle_Hooks();
  hooks.frameSeconds = FrameSeconds;
  hooks.gameSpeed = GameSpeed;
  hooks.framesLastSecond = FramesLastSecond;
  Particle_SetHooks(hooks);
}
