// The profiler's call tree, its frame bookkeeping, the text report and the
// live block for the debugger.
#include "debug/profiler.h"

#include <cpuid.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "core/code.h"
#include "core/function_table.h"
#include "core/runner_state.h"
#include "debug/debug_writer.h"
#include "input/os_queries.h"
#include "io/load_save.h"
#include "platform/os/os.h"

namespace {

const char* const kStageNames[kProfileStageCount] = {
    "HandleCollision", "Collision_Instance", "Compute_BoundingBox", "PreciseCollision",
    "HandleStep", "HandleInstanceMovement", "PhysicsWorldUpdate", "UpdateActiveLists",
    "HandleAlarm", "HandleMouse", "HandleOther", "ParticleSystem_UpdateAll",
    "DrawRoom", "DrawTheRoom", "GraphicsFlush", "SpriteDraw",
    "SpriteDrawSimple", "SoundTick", "ProcessMessages", "Mainloop_Process",
    "RoomSpeedSync", "DoAStep", "RoundTrip", "ProfileCode",
    "TickDebugger", "Start_Frame", "End_Frame"};

const char* const kPlatformNames[] = {
    "Win32", "MacOSX", "PSP", "iOS", "Android", "Symbian", "Linux", "WindowsPhone", "Tizen",
    "Windows8Native", "WiiU", "3DS", "PSVita", "BB10", "PS4", "XboxOne", "PS3", "Xbox360",
    "Windows UWP"};

// Wire ids: a built-in keeps its index, a code unit is 100000 + index, a stage
// 600000 + number.
constexpr uint32_t kWireKindStride = 100000;

// Every report line is formatted into a buffer of this size.
constexpr size_t kReportLineBytes = 1024;
// A bare dump-file name is resolved into a buffer of this size.
constexpr size_t kDumpPathBytes = 1024;

struct StackEntry {
  int32_t kind;
  int32_t id;
  int32_t node;
  int64_t start;  // clock minus the overhead so far, so later overhead is excluded
};

struct ProfilerState {
  bool initialised = false;
  bool enabled = false;
  bool suspended = false;
  bool inFrame = false;
  bool dump = false;
  bool active = false;  // active this frame
  int64_t overhead = 0;
  int64_t previousOverhead = 0;
  int64_t frameStart = 0;
  int64_t totalFrame = 0;
  int64_t totalWall = 0;
  int64_t stepStart = 0;
  int64_t totalStep = 0;
  int64_t lastStep = 0;
  int32_t frames = 0;
  int32_t current = 0;
  std::string dumpFile;
  int32_t dumpSeconds = 0;
  int64_t lastDump = 0;
  std::vector<ProfileNode> nodes;
  std::vector<StackEntry> stack;
  std::vector<std::string> codeNames;  // index -> name, built at the first report
  bool codeNamesBuilt = false;
  std::string gamePath;
};

ProfilerState g_p;
int64_t (*g_clock)() = nullptr;

// Sections open and close around every script and built-in call, so the clock
// is read millions of times a second; the system clock costs several times
// what the processor's timestamp counter does. Where the counter runs at one
// rate whatever the core's power state, it is scaled to the runner's clock
// once and read instead.
struct TickClock {
  bool calibrated = false;  // tried once per process
  bool usable = false;      // the counter is invariant and the scale was found
  bool inUse = false;       // this frame reads the counter
  ProfileTickScale scale;
};
TickClock g_ticks;

uint64_t ReadTicks() { return __rdtsc(); }

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool CounterIsInvariant() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
  __cpuid(0x80000007u, eax, ebx, ecx, edx);
  return (edx & (1u << 8)) != 0;
}

// A counter reading beside the monotonic clock: the tightest of a few tries,
// so that being switched out between the two reads cannot skew the pair.
struct TickPair {
  uint64_t ticks;
  int64_t nanos;
};
TickPair ReadPair() {
  TickPair best{0, 0};
  uint64_t width = UINT64_MAX;
  for (int i = 0; i < 16; ++i) {
    const uint64_t before = ReadTicks();
    const int64_t nanos = MonotonicNanos();
    const uint64_t after = ReadTicks();
    if (after - before < width) {
      width = after - before;
      best = {before + width / 2, nanos};
    }
  }
  return best;
}

// The runner's clock is the system's monotonic clock unless a test steers it.
bool RunnerClockIsReal() {
  const int64_t before = MonotonicNanos() / 1000;
  const int64_t micros = os::NowMicros();
  const int64_t after = MonotonicNanos() / 1000;
  return micros >= before && micros <= after;
}

// Measures the counter's rate against the monotonic clock over a couple of
// milliseconds, once per process, and ties its readings to Timing_Time.
constexpr int64_t kCalibrationNanos = 2000000;
void Calibrate() {
  g_ticks.calibrated = true;
  if (!CounterIsInvariant()) return;
  const TickPair first = ReadPair();
  while (MonotonicNanos() - first.nanos < kCalibrationNanos) {
  }
  const TickPair last = ReadPair();
  const int64_t offset = Timing_Time() - os::NowMicros();
  if (last.ticks <= first.ticks || last.nanos <= first.nanos) return;
  g_ticks.scale = ProfileTicks_Scale(last.ticks - first.ticks, last.nanos - first.nanos, last.ticks,
                                     last.nanos / 1000 + offset);
  g_ticks.usable = g_ticks.scale.microsPerTick != 0;
}

int64_t Now() {
  if (g_clock != nullptr) return g_clock();
  if (g_ticks.inUse) return ProfileTicks_Micros(g_ticks.scale, ReadTicks());
  return Timing_Time();
}

void ResetTree() {
  g_p.nodes.clear();
  g_p.nodes.push_back(ProfileNode{});
  g_p.stack.clear();
  g_p.current = 0;
}

uint32_t KeyOf(int32_t kind, int32_t id) {
  return static_cast<uint32_t>(kind) << 28 | (static_cast<uint32_t>(id) & kProfileIdMask);
}

void BuildCodeNames() {
  g_p.codeNames.clear();
  for (CCode* c = Code_ListHead(); c != nullptr; c = c->next) {
    if (c->index < 0 || c->name == nullptr) continue;
    const size_t at = static_cast<size_t>(c->index);
    if (at >= g_p.codeNames.size()) g_p.codeNames.resize(at + 1);
    if (g_p.codeNames[at].empty()) g_p.codeNames[at] = c->name;
  }
  g_p.codeNamesBuilt = true;
}

std::string RowName(uint32_t key) {
  const int32_t kind = static_cast<int32_t>(key >> 28);
  const uint32_t id = key & kProfileIdMask;
  if (kind == kProfileStage) {
    const char* stage = Profiler_StageName(static_cast<int32_t>(id));
    return std::string("[") + (stage != nullptr ? stage : "?") + "]";
  }
  if (kind == kProfileCode) {
    if (id < g_p.codeNames.size() && !g_p.codeNames[id].empty()) return g_p.codeNames[id];
    return "<?>";
  }
  const char* name = nullptr;
  if (id < static_cast<uint32_t>(g_BuiltinFunctionCount)) Function_GetInfo(static_cast<int32_t>(id), &name, nullptr, nullptr);
  return name != nullptr ? name : "<?>";
}

__attribute__((format(printf, 2, 3))) void Line(FILE* f, const char* format, ...) {
  char line[kReportLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  std::fputs(line, f);
  std::fputc('\n', f);
}

}  // namespace

const char* Profiler_StageName(int32_t stage) {
  return stage >= 0 && stage < kProfileStageCount ? kStageNames[stage] : nullptr;
}

int32_t Profiler_StageNumber(const char* name) {
  if (name == nullptr) return -1;
  for (int32_t i = 0; i < kProfileStageCount; ++i) {
    if (std::strcmp(kStageNames[i], name) == 0) return i;
  }
  return -1;
}

ProfileTickScale ProfileTicks_Scale(uint64_t ticks, int64_t nanos, uint64_t baseTicks, int64_t baseMicros) {
  ProfileTickScale scale;
  scale.baseTicks = baseTicks;
  scale.baseMicros = baseMicros;
  if (ticks == 0 || nanos <= 0) return scale;
  // nanos / 1000 / ticks as a fraction of 2^64, rounded to the nearest; a
  // counter slower than one tick a microsecond has none.
  const unsigned __int128 per = static_cast<unsigned __int128>(ticks) * 1000;
  const unsigned __int128 wide = ((static_cast<unsigned __int128>(nanos) << 64) + per / 2) / per;
  scale.microsPerTick = wide > UINT64_MAX ? 0 : static_cast<uint64_t>(wide);
  return scale;
}

int64_t ProfileTicks_Micros(const ProfileTickScale& scale, uint64_t ticks) {
  // A reading taken before the base (another core's counter a little behind)
  // counts back from it; the product is 128 bits wide, so months of ticks do
  // not wrap.
  if (ticks >= scale.baseTicks) {
    const unsigned __int128 d = static_cast<unsigned __int128>(ticks - scale.baseTicks) * scale.microsPerTick;
    return scale.baseMicros + static_cast<int64_t>(d >> 64);
  }
  const unsigned __int128 d = static_cast<unsigned __int128>(scale.baseTicks - ticks) * scale.microsPerTick;
  return scale.baseMicros - static_cast<int64_t>((d + UINT64_MAX) >> 64);
}

namespace Profiler {

void Init(const char* dumpFile, int32_t seconds) {
  const std::string gamePath = g_p.gamePath;
  g_p = ProfilerState{};
  g_p.gamePath = gamePath;
  g_p.initialised = true;
  g_p.dump = dumpFile != nullptr;
  g_p.dumpSeconds = seconds;
  ResetTree();
  if (dumpFile != nullptr && dumpFile[0] != '\0') {
    g_p.enabled = true;
    g_p.dumpFile = dumpFile;
    if (std::strchr(dumpFile, '/') == nullptr && std::strchr(dumpFile, '\\') == nullptr) {
      char path[kDumpPathBytes];
      if (LoadSave_ResolveSavePath(path, sizeof path, dumpFile) == 0 && path[0] != '\0') g_p.dumpFile = path;
    }
  }
}

void SetEnabled(bool on) {
  g_p.enabled = on;
  if (!on) g_p.active = false;
}

void SetSuspended(bool on) {
  g_p.suspended = on;
  if (on) g_p.active = false;
}

bool Initialised() { return g_p.initialised; }
bool Enabled() { return g_p.enabled; }
bool ActiveThisFrame() { return g_p.active; }
int64_t PreviousOverhead() { return g_p.previousOverhead; }

void FrameStart() {
  if (!g_p.initialised || !g_p.enabled || g_p.suspended) {
    g_p.active = false;
    g_p.frameStart = 0;
    return;
  }
  if (!g_ticks.calibrated && g_clock == nullptr) Calibrate();
  // A frame that changes clocks adds no wall time: the two clocks' origins
  // agree only to a microsecond or so.
  const bool ticks = g_ticks.usable && RunnerClockIsReal();
  if (ticks != g_ticks.inUse) {
    g_ticks.inUse = ticks;
    g_p.frameStart = 0;
  }
  g_p.active = true;
  g_p.inFrame = true;
  g_p.previousOverhead = g_p.overhead;
  g_p.overhead = 0;
  g_p.stack.clear();
  g_p.current = 0;
  const int64_t now = Now();
  if (g_p.frameStart != 0) g_p.totalWall += now - g_p.frameStart;
  g_p.frameStart = now;
}

void Push(int32_t kind, int32_t id) {
  if (g_p.nodes.empty()) return;
  const uint32_t key = KeyOf(kind, id);
  int32_t last = -1;
  int32_t found = -1;
  for (int32_t c = g_p.nodes[g_p.current].firstChild; c != -1; c = g_p.nodes[c].nextSibling) {
    if (g_p.nodes[c].key == key) {
      found = c;
      break;
    }
    last = c;
  }
  // The section starts after the search: a node found costs one clock read.
  // Adding a node or growing the stack may allocate, so that work is timed
  // and left out of every open section as overhead.
  int64_t t = 0;
  if (found != -1 && g_p.stack.size() < g_p.stack.capacity()) {
    t = Now();
  } else {
    const int64_t t0 = Now();
    if (found == -1) {
      found = static_cast<int32_t>(g_p.nodes.size());
      ProfileNode node;
      node.key = key;
      g_p.nodes.push_back(node);
      if (last == -1) {
        g_p.nodes[g_p.current].firstChild = found;
      } else {
        g_p.nodes[last].nextSibling = found;
      }
    }
    g_p.stack.reserve(g_p.stack.size() + 1);
    t = Now();
    g_p.overhead += t - t0;
  }
  g_p.current = found;
  g_p.stack.push_back({kind, id, found, t - g_p.overhead});
}

void Pop() {
  const int64_t t = Now();
  if (g_p.stack.empty()) return;
  const StackEntry entry = g_p.stack.back();
  g_p.stack.pop_back();
  // Summed in 64 bits: a section longer than 2^32 µs (71 minutes, a breakpoint
  // held open) must not wrap to a small figure.
  const int64_t d = std::max<int64_t>(0, t - g_p.overhead - entry.start);
  ProfileNode& node = g_p.nodes[entry.node];
  node.calls += 1;
  node.time += static_cast<uint64_t>(d);
  node.frameTime += d;
  g_p.current = g_p.stack.empty() ? 0 : g_p.stack.back().node;
}

void StepStart() {
  g_p.stepStart = Now() - g_p.overhead;
  g_p.lastStep = 0;
  Push(kProfileStage, kProfileStageDoAStep);
}

void StepEnd() {
  Pop();
  const int64_t step = Now() - (g_p.overhead + g_p.stepStart);
  g_p.totalStep += step;
  g_p.lastStep = step;
}

void FrameEnd() {
  g_p.inFrame = false;
  if (!g_p.active) return;
  g_p.frames += 1;
  const int64_t t = Now();
  g_p.totalFrame += t - g_p.overhead - g_p.frameStart;
  if (g_p.dump && g_p.dumpSeconds > 0) {
    if (g_p.lastDump == 0) g_p.lastDump = t;
    if (t - g_p.lastDump > static_cast<int64_t>(g_p.dumpSeconds) * 1000000) {
      WriteReport();
      g_p.lastDump = t;
    }
  }
}

bool WriteReport() {
  g_pDebugConsole->Output("Dumping profile data to %s\n", g_p.dumpFile.c_str());
  FILE* f = g_p.dumpFile.empty() ? nullptr : std::fopen(g_p.dumpFile.c_str(), "w");
  if (f == nullptr) {
    g_pDebugConsole->Output("...FAILED to open file\n");
    return false;
  }
  if (!g_p.codeNamesBuilt) BuildCodeNames();

  // Merge the nodes of one key wherever they sit in the tree; rows keep the
  // order of their first node, then the stable sort puts the largest first.
  struct Row {
    uint32_t key;
    uint64_t calls;
    uint64_t time;
  };
  std::vector<Row> rows;
  std::unordered_map<uint32_t, size_t> rowOf;
  for (size_t i = 1; i < g_p.nodes.size(); ++i) {
    const ProfileNode& n = g_p.nodes[i];
    auto [it, fresh] = rowOf.try_emplace(n.key, rows.size());
    if (fresh) rows.push_back({n.key, 0, 0});
    rows[it->second].calls += n.calls;
    rows[it->second].time += n.time;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time > b.time; });

  const int32_t type = OS_GetPlatformType();
  const char* platform = type >= 0 && type <= 18 ? kPlatformNames[type] : "?";
  const double frames = g_p.frames;
  // A report before any frame prints zeros rather than dividing by zero.
  auto perFrame = [&](double v) { return g_p.frames > 0 ? v / frames : 0.0; };
  Line(f, "%s (%s)\n", g_p.gamePath.c_str(), platform);
  Line(f, "%-30s %d", "Frame Count:", g_p.frames);
  Line(f, "%-30s %d", "Frame total ms:", static_cast<int32_t>(g_p.totalFrame / 1000));
  Line(f, "%-30s %.2f", "Average frame time(ms):", perFrame(g_p.totalFrame / 1000.0));
  Line(f, "%-30s %.2f", "Average step time(ms):", perFrame(g_p.totalStep / 1000.0));
  Line(f, "%s", "");
  Line(f, "%-50s %-12s %-12s %s", "CALL", "MS/FRAME", "MS/CALL", "CALLS/FRAME");
  for (const Row& r : rows) {
    const double time = static_cast<double>(r.time);
    const float msFrame = static_cast<float>(perFrame(time) * 0.001);
    const float msCall = static_cast<float>(r.calls > 0 ? time / static_cast<double>(r.calls) * 0.001 : 0.0);
    const float callsFrame = static_cast<float>(perFrame(static_cast<double>(r.calls)));
    Line(f, "%-50s %-12.3f %-12.3f %.3f", RowName(r.key).c_str(), msFrame, msCall, callsFrame);
  }
  std::fclose(f);
  return true;
}

void FinalDump() {
  if (g_p.initialised && g_p.dump && !g_p.dumpFile.empty()) WriteReport();
}

void WriteLiveData(DebugWriter& out) {
  if (g_p.inFrame || g_p.frames == 0) {
    out.S32(0);
    return;
  }
  out.S32(g_p.frames);
  out.F32(static_cast<float>(g_p.totalFrame / 1000.0));
  out.F32(static_cast<float>(g_p.totalStep / 1000.0));
  out.F32(static_cast<float>(g_p.totalWall / 1000.0));
  const int32_t n = static_cast<int32_t>(g_p.nodes.size());
  out.S32(n);
  if (n > 1) {
    for (const ProfileNode& node : g_p.nodes) {
      const uint32_t kind = node.key >> 28;
      out.U32((node.key & kProfileIdMask) + kind * kWireKindStride);
      out.U32(static_cast<uint32_t>(node.calls));
      out.U32(static_cast<uint32_t>(node.time));
      out.S32(node.firstChild);
      out.S32(node.nextSibling);
    }
  }
  out.U32(0);  // no per-frame capture follows
  g_p.frames = 0;
  g_p.totalFrame = 0;
  g_p.totalStep = 0;
  g_p.totalWall = 0;
  ResetTree();
}

void Free() {
  if (!g_p.initialised) return;
  const std::string gamePath = g_p.gamePath;
  g_p = ProfilerState{};
  g_p.gamePath = gamePath;
}

void SetGamePath(const char* path) { g_p.gamePath = path != nullptr ? path : ""; }
void SetClock(int64_t (*clock)()) { g_clock = clock; }

int32_t NodeCount() { return static_cast<int32_t>(g_p.nodes.size()); }
const ProfileNode& Node(int32_t index) { return g_p.nodes[static_cast<size_t>(index)]; }
int32_t FrameCount() { return g_p.frames; }

}  // namespace Profiler
