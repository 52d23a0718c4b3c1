// The wiring of audio: the emitter table's figures for the debug built-ins,
// and the bridge's place in loading, start-up, the frame and the end.
#include "runner/module_wiring_audio.h"

#include "audio/audio_bridge.h"
#include "audio/audio_builtins.h"
#include "audio/audio_chunks.h"
#include "audio/audio_play.h"
#include "audio/qzal.h"
#include "corelib/misc_builtins.h"
#include "drawing/asset_lookup.h"
#include "runner/builtin_groups.h"
#include "runner/chunk_registry.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/extension_loader.h"
#include "runner/frame.h"
#include "runner/options.h"
#include "runner/room_sequence.h"
#include "runner/runner.h"
#include "runner/shutdown.h"

namespace {

// Active emitters, the highest active slot (-1 when none) and the slot count.
MiscTableFigures EmitterFigures() {
  int32_t last = -1, slots = 0, active = 0;
  QZAL_EngineGetNumEmitters(&last, &slots, &active);
  return {active, last, slots};
}

void (*g_nextAudioInit)() = nullptr;
void (*g_wadFree)() = nullptr;

// The chunk readers run before start-up: the switch and the hooks are in
// place before the first sound is registered, so every block the library
// allocates then is freed by the same allocator.
void BeforeChunks() {
  Audio_SetNoAudio(!Runner_Settings().audio);
  Audio_ForgetConfirmedStreams();
  if (!Audio_NoAudio()) Audio_InstallHooks();
}

void AfterChunks() { Audio_SetThrowOnError(Options_State().audioErrorsRaised); }

void AudioInitThenNext() {
  Audio_Init();
  if (g_nextAudioInit != nullptr) g_nextAudioInit();
}

void StopAllNow() { Audio_SoundStopAll(true); }

// Sounds of group 0 point into the data file, and library threads read them
// until the library has quit: audio goes before the file.
void AudioQuitThenWadFree() {
  Audio_Quit();
  if (g_wadFree != nullptr) g_wadFree();
}

// Sounds in the asset lookups: names, tests, names by index and asset_get_ids.
// Asset ids are those of the data file's sounds and of the run-time sounds.
void ListSounds(std::vector<int32_t>* out) { Audio_SoundList(out); }

void SetOverlayMask(uint32_t mask) { Misc_DebugOverlay().openWindows = mask; }

}  // namespace

void ModuleWiring_AudioDebugHooks(MiscDebugHooks& hooks) { hooks.tableFigures[kTableAudioEmitter] = EmitterFigures; }

void ModuleWiring_Audio() {
  Builtins_AddRegistrar(BuiltinGroup::kSound, Audio_RegisterBuiltins);
  Audio_SetWallpaperQuery(Extension_IsWallpaperMode);
  Audio_SetDebugMaskHook(SetOverlayMask);

  AssetOwner sounds;
  sounds.find = Audio_Find;
  sounds.exists = Audio_SoundExists;
  sounds.name = Audio_SoundGetName;
  sounds.list = ListSounds;
  Asset_SetOwner(kAssetSound, sounds);

  Chunk_AddResetHook(BeforeChunks);
  Chunk_AddFinishHook(AfterChunks);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SOND"), Audio_ReadSoundChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("AUDO"), Audio_ReadDataChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("AGRP"), Audio_ReadGroupChunk);

  RunnerStageHooks& stages = Runner_Hooks();
  g_nextAudioInit = stages.audioInit;
  stages.audioInit = AudioInitThenNext;
  stages.postAudioStatus = Audio_PostSystemStatus;

  FrameSteps frame = Frame_Steps();
  frame.audioTick = Audio_Tick;
  Frame_SetSteps(frame);
  Run_RoomSequenceHooks().audioPendingStep = Audio_SubTick;

  ModuleWiring_AudioSequences();

  EndGame_Steps().stopAllSounds = StopAllNow;
  ShutdownSteps& shutdown = Shutdown_Steps();
  shutdown.audioQuit = Audio_Quit;
  g_wadFree = shutdown.wadFree;
  shutdown.wadFree = AudioQuitThenWadFree;
}

void ModuleWiring_AudioReportHooks() { ErrorReport_Hooks().audioQuit = Audio_Quit; }
