// The profiler: where the main thread spends each frame. Timed sections
// (built-in functions, code units and the engine's named stages) are opened and
// closed by the code being measured; each closed section adds one call and its
// elapsed time, less the profiler's own overhead, to a node of a call tree
// keyed by the section's kind and id under its parent section.
//
// The data leaves in two ways: a text report written to the -profiledump file
// (every n seconds and at game end), and the live block that the remote
// debugger pulls with every update, which drains the collected data.
//
// One profiler per process, main thread only.
#pragma once

#include <cstdint>

class DebugWriter;

// Section kinds (top 4 bits of a node key).
constexpr int32_t kProfileBuiltin = 0;   // id: index in the built-in table
constexpr int32_t kProfileCode = 1;      // id: code unit index
constexpr int32_t kProfileStage = 6;     // id: engine stage number

// The engine stages a section may name.
constexpr int32_t kProfileStageCount = 27;
constexpr int32_t kProfileStageDoAStep = 21;

// Ids are cut to the low 28 bits of a key.
constexpr uint32_t kProfileIdMask = 0x0FFFFFFFu;

// The stage's report name ("HandleStep"...), null outside 0..26.
const char* Profiler_StageName(int32_t stage);
// The stage number of a report name, -1 for an unknown one.
int32_t Profiler_StageNumber(const char* name);

// One node of the call tree; node 0 is the root, key 0.
struct ProfileNode {
  uint32_t key = 0;        // kind << 28 | id
  uint64_t calls = 0;      // closed sections
  uint64_t time = 0;       // summed elapsed µs, overhead excluded
  int32_t firstChild = -1;
  int32_t nextSibling = -1;
  int64_t frameTime = 0;   // the per-frame capture's figure; it only accumulates
};

// A timestamp counter scaled to microseconds:
//   micros = baseMicros + (ticks - baseTicks) x microsPerTick / 2^64.
struct ProfileTickScale {
  uint64_t baseTicks = 0;
  int64_t baseMicros = 0;
  uint64_t microsPerTick = 0;  // a fraction of 2^64; 0 when no scale was found
};
// The scale of a counter that advanced `ticks` while the monotonic clock
// advanced `nanos`, with baseTicks read at baseMicros.
ProfileTickScale ProfileTicks_Scale(uint64_t ticks, int64_t nanos, uint64_t baseTicks, int64_t baseMicros);
int64_t ProfileTicks_Micros(const ProfileTickScale& scale, uint64_t ticks);

namespace Profiler {

// Starts the profiler: not enabled unless a dump file is given (then enabled,
// and a bare name lands in the save area). Clears every total.
void Init(const char* dumpFile, int32_t seconds);
void SetEnabled(bool on);
void SetSuspended(bool on);
bool Initialised();
bool Enabled();
// True from a FrameStart of an enabled, unsuspended profiler to its FrameEnd:
// timed call sites push and pop only then.
bool ActiveThisFrame();
// The overhead of the previous frame (µs), deducted by frame pacing.
int64_t PreviousOverhead();

void FrameStart();
void FrameEnd();
void StepStart();
void StepEnd();
void Push(int32_t kind, int32_t id);
void Pop();

// Writes the text report to the dump file; false when it cannot be opened.
bool WriteReport();
// At game end: the report, when a dump file was given.
void FinalDump();
// The live block for the debugger; then resets the collected data.
void WriteLiveData(DebugWriter& out);
void Free();

// The data file's path that heads the report.
void SetGamePath(const char* path);
// The clock (µs); null restores the profiler's own: a timestamp counter
// scaled to Timing_Time where the processor keeps a steady one and the
// runner's clock is not a test's, else Timing_Time. Tests use a fake one.
void SetClock(int64_t (*clock)());

// Read access for tests and the debug overlay.
int32_t NodeCount();
const ProfileNode& Node(int32_t index);
int32_t FrameCount();

}  // namespace Profiler
