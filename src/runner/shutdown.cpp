// Run_EndGame, Runner_Shutdown and Runner_FreeGlobals.
#include "runner/shutdown.h"

#include "audio/audio_bus_struct.h"
#include "audio/audio_effect_struct.h"
#include "base/console.h"
#include "core/code.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/builtin_variables.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/script.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_tables.h"
#include "corelib/method_builtins.h"
#include "drawing/nine_slice.h"
#include "drawing/sprite_table.h"
#include "gfx/vertex_buffer.h"
#include "gfx/vertex_format.h"
#include "io/buffer_async.h"
#include "io/directory.h"
#include "io/file_builtins.h"
#include "io/http.h"
#include "io/ini_file.h"
#include "io/network.h"
#include "objects/event_dispatch.h"
#include "objects/object_class.h"
#include "runner/extension_loader.h"
#include "runner/frame.h"
#include "runner/job_manager.h"
#include "runner/main_loop.h"
#include "runner/time_source.h"
#include "runner/wad.h"

namespace {

// The collection that game end asks for: every generation.
constexpr int32_t kCollectAllGenerations = 4;

// Both tables are filled during static initialisation. EndGame_Steps and Shutdown_Steps return
// them by reference, so an entry set through those accessors changes what the next sequence runs.
EndGameSteps g_endGame = EndGame_DefaultSteps();
ShutdownSteps g_shutdown = Shutdown_DefaultSteps();

// An entry without an owner is a null pointer; testing it here spares both sequences their own
// checks.
void Call(void (*step)()) {
  if (step != nullptr) step();
}

// RemoveChild called with the source itself as the child deletes the source's children and keeps
// the source. After TimeSource_Shutdown the pointer is null and nothing happens.
void CallLaterClear() {
  if (CTimeSource* source = TimeSource_CallLater()) source->RemoveChild(source);
}
void CollectGeneration4() { GC_Update(kCollectAllGenerations); }

// Transfers still running are aborted and joined before the sockets close.
void NetworkShutdown() {
  Http_Shutdown();
  Network_Shutdown();
}
// The code table's units go with the scripts that share the CODE chunk.
void ScriptsShutdown() {
  Script_Free();
  Code_Shutdown();
}
void OpenFilesShutdown() {
  File_Finalise();
  Ini_Reset();
}
// Background reads and writes end before the buffers they fill go away.
void BuffersShutdown() {
  JobManager_Destroy();
  BufferAsync_Reset();
  Buffer_FreeAll();
}
// The four forget calls come before the collector stops, so these modules have dropped their
// remembered objects by the time the collection at the end runs.
void CollectorShutdown() {
  MethodBuiltins_ForgetCache();
  NineSlice_ForgetPrototype();
  AudioBusStruct_Forget();
  AudioEffectStruct_ForgetPrototypes();
  GC_Shutdown();
  GC_Collect();
}
void CollectorReset() {
  GC_Collect();
  GC_Reset();
}

// Runs a step table; an engine exception goes to the top-level handler.
template <typename Body>
void Guarded(Body body) {
  // The guard surrounds a whole sequence, not each step: a QZVDKException leaves the body at once
  // and the steps after the throwing one do not run. Other exception types pass through to the
  // caller.
  try {
    body();
  } catch (const QZVDKException& thrown) {
    Exception_Unhandled(&thrown.value);
  }
}

}  // namespace

EndGameSteps& EndGame_Steps() { return g_endGame; }
ShutdownSteps& Shutdown_Steps() { return g_shutdown; }

// Entries not set here keep the null of their member initialisers.
EndGameSteps EndGame_DefaultSteps() {
  EndGameSteps s;
  s.extensionsFinalise = Extension_CallFinalFunctions;
  s.callLaterClear = CallLaterClear;
  s.collectGeneration4 = CollectGeneration4;
  return s;
}

namespace {
// Script vertex buffers name their formats: they go first.
void VertexFormatsShutdown() {
  VertexBuffer_DeleteAll();
  VertexFormat_DeleteAll();
}
}  // namespace

// The order of these assignments has no effect; the list in Runner_Shutdown decides when each step
// runs.
ShutdownSteps Shutdown_DefaultSteps() {
  ShutdownSteps s;
  s.networkSockets = NetworkShutdown;
  s.functionTable = Function_FreeTable;
  s.objectModel = Instance_DeleteAll;
  s.eventObjectLists = ObjectLists_Free;
  s.sprites = Sprite_FreeAll;
  s.temporaryFolders = TempDirectory_Delete;
  s.vertexFormats = VertexFormatsShutdown;
  s.scripts = ScriptsShutdown;
  s.builtinVariables = Variable_BuiltIn_Clear;
  s.openFiles = OpenFilesShutdown;
  s.timeSources = TimeSource_Shutdown;
  s.wadFree = Wad_Free;
  s.buffers = BuffersShutdown;
  s.dsContainers = Ds_FreeAll;
  s.collectorShutdown = CollectorShutdown;
  s.objectClasses = Object_FreeAll;
  s.collectorReset = CollectorReset;
  return s;
}

void Run_EndGame() {
  const EndGameSteps& s = g_endGame;
  Guarded([&] {
    Call(s.uiLayersEnd);
    Call(s.endRoom);
    Call(s.destroyLiveRooms);
    // A null entry counts as success. When the finalisers report failure, the return leaves the
    // lambda and everything below is skipped, from the cursor reset to the collection.
    const bool finalised = s.extensionsFinalise == nullptr || s.extensionsFinalise();
    if (!finalised) return;
    Call(s.cursorDefault);
    Call(s.stopAllSounds);
    Call(s.resetTextDrawing);
    Call(s.renderStatesDefault);
    Call(s.newCollisionTrees);
    Call(s.effectsEndGame);
    Call(s.callLaterClear);
    Call(s.collectGeneration4);
  });
}

void Runner_Shutdown() {
  const ShutdownSteps& s = g_shutdown;
  Guarded([&] {
    // This list is the shutdown order, and a new member of ShutdownSteps runs only when it is also
    // added here. The pointers are copied before the first step, so a step that changes the table
    // does not alter the pass under way. The object classes are freed between the collector's two
    // steps.
    for (void (*step)() : {s.gestures, s.platformBuiltins, s.networkSockets, s.sequences, s.highScores,
                           s.functionTable, s.motionGrids, s.fonts, s.objectModel, s.freeCarried,
                           s.eventObjectLists, s.particles, s.sprites, s.temporaryFolders, s.vertexFormats,
                           s.device, s.backgrounds, s.textures, s.scripts, s.builtinVariables, s.fontTable,
                           s.textDrawing, s.openFiles, s.timelines, s.timeSources, s.wadFree, s.flexPanels,
                           s.profiler, s.audioQuit, s.renderStateManager, s.input, s.destroyWindow, s.buffers,
                           s.dsContainers, s.collectorShutdown, s.objectClasses, s.collectorReset}) {
      Call(step);
    }
  });
}

void Runner_FreeGlobals() { Frame_Reset(); }

// Runner_GameEndSequence calls this before Runner_Shutdown, whose list also holds audioQuit, so
// the wired function must accept a second call. Nothing here is guarded: an exception from it
// reaches the caller.
void Runner_PostQuit() {
  Call(g_shutdown.audioQuit);
  Runner_PostQuitMessage();
}

// The game world ends while the modules still exist, and the quit message is posted before the
// shutdown list reaches destroyWindow.
void Runner_GameEndSequence() {
  Run_EndGame();
  Runner_PostQuit();
  Runner_Shutdown();
}
