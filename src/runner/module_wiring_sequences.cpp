// The wiring of sequences and animation curves. ACRV must be read before SEQN
// and SPRT: their tracks register their own curves in the curve table, which
// the ACRV reader resets to the file's slots.
#include "runner/module_wiring_sequences.h"

#include "rooms/room.h"
#include "runner/chunk_registry.h"
#include "runner/runner.h"
#include "runner/shutdown.h"
#include "sequences/sequence.h"
#include "sequences/sequence_chunk.h"

void Runner_WireSequences() {
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("ACRV"), AnimCurve_LoadChunk);
  Chunk_RegisterReader(ChunkPass::kFull, Chunk_Tag("SEQN"), Sequence_LoadChunk);
  Runner_Hooks().sequencesPrepare = Sequence_PrepareAll;
  Room_SetSequenceExistsHook(Sequence_Exists);
  Shutdown_Steps().sequences = Sequence_Shutdown;
}
