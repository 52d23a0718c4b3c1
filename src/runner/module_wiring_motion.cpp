// The wiring of paths, time lines and motion planning.
#include "runner/module_wiring_motion.h"

#include "corelib/ds_grid.h"
#include "objects/instance_motion.h"
#include "objects/motion_planning.h"
#include "objects/path.h"
#include "objects/timeline.h"
#include "runner/chunk_registry.h"
#include "runner/runner.h"
#include "runner/shutdown.h"

namespace {

// Both tables start empty for every data file: a file without the chunk has
// no paths or time lines.
void ResetTables() {
  Path_FreeAll();
  TimeLine_FreeAll();
}

}  // namespace

void Runner_WireMotion() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("PATH"), Path_LoadChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("TMLN"), TimeLine_LoadChunk);
  Chunk_AddResetHook(ResetTables);
  Motion_SetPathAdvanceHook(Instance_AdvancePath);
  TimeLine_InstallSource();
  DsGrid_SetToMpGridHook(MotionGrid_FromDsGrid);
  Runner_Hooks().timelinePrepare = TimeLine_Prepare;
  Shutdown_Steps().motionGrids = MotionGrid_FreeAll;
  Shutdown_Steps().timelines = ResetTables;
}
