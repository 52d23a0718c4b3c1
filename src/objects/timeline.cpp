// Time lines: the table, the moment lists, the TMLN chunk and the pass's source.
#include "objects/timeline.h"

#include <algorithm>

#include "core/call.h"
#include "core/code.h"
#include "core/instance.h"
#include "core/rvalue.h"
#include "core/script.h"
#include "objects/event_dispatch.h"
#include "objects/named_assets.h"
#include "objects/object_class.h"

namespace {

// The one word of an action record that the runner reads: its code index.
constexpr uint32_t kActionCodeOffset = 32;

using TimeLineTable = NamedAssets<CTimeLine>;
// Owns the live time lines, and through them the events of their moments.
TimeLineTable g_lines;

// Moments running now (nested moments count each); while above 0, records
// taken out of the table wait in the lists below until the last one returns.
int32_t g_running = 0;
// Whole lines deleted while a moment was running.
std::vector<std::unique_ptr<CTimeLine>> g_heldLines;
// Single events taken from their moments while one was running; the list owns them until
// ReleaseHeld.
std::vector<CEvent*> g_heldEvents;

// An event owns its code object, so both go together.
void DeleteEvent(CEvent* event) {
  if (event == nullptr) return;
  delete event->code;
  delete event;
}

// Call this only with g_running at 0: the lines destroyed at the end run CTimeLine::Release, which
// would otherwise put their events back on the held list. Both lists are emptied into locals
// first, so nothing changes them during the deletion.
void ReleaseHeld() {
  std::vector<CEvent*> events = std::move(g_heldEvents);
  g_heldEvents.clear();
  for (CEvent* e : events) DeleteEvent(e);
  std::vector<std::unique_ptr<CTimeLine>> lines = std::move(g_heldLines);
  g_heldLines.clear();
}

// An event record as the object table stores it: an action list whose first
// action names the code. Null with the reader failed when it leads outside
// the image.
CEvent* LoadEvent(ByteReader& r, uint32_t offset, int32_t owner) {
  // The caller takes ownership. An event without code is still returned as an object, because null
  // is reserved for a damaged record.
  CEvent* event = new CEvent;
  event->owner = static_cast<uint32_t>(owner);
  if (offset == 0) return event;
  ByteReader rec = r.At(offset);
  const uint32_t actions = rec.Count(4);
  int32_t codeIndex = -1;
  if (actions > 0) {
    const uint32_t actionOffset = rec.U32();
    if (actionOffset != 0) {
      // Asks for 36 bytes, enough to hold the four-byte code index at offset 32.
      ByteReader action = rec.At(actionOffset, kActionCodeOffset + 4);
      action.Skip(kActionCodeOffset);
      codeIndex = action.S32();
      // A failure in the action's reader is passed up to the record's reader and from there to the
      // caller's, so the whole load stops.
      if (!action.Ok()) rec.Fail();
    }
  }
  if (!rec.Ok()) {
    r.Fail();
    delete event;
    return nullptr;
  }
  if (codeIndex != -1 && (Code_ChunkSeen() || Code_IsCompiledMode()))
    event->code = new CCode(static_cast<uint32_t>(codeIndex), 0);
  return event;
}

}  // namespace

// ===========================================================================
// CTimeLine
// ===========================================================================

CTimeLine::~CTimeLine() {
  for (Moment& m : m_moments) Release(m);
}

// Takes the event off the moment. While code runs, the event may be the very one executing, so it
// is held instead of deleted.
void CTimeLine::Release(Moment& moment) {
  if (moment.event != nullptr) {
    if (g_running > 0) g_heldEvents.push_back(moment.event);
    else DeleteEvent(moment.event);
  }
  moment.event = nullptr;
}

void CTimeLine::Clear() {
  for (Moment& m : m_moments) Release(m);
  m_moments.clear();
}

int32_t CTimeLine::GetMomentTime(int32_t i) const {
  const Moment* m = GetMoment(i);
  return m != nullptr ? m->step : 0;
}

const CTimeLine::Moment* CTimeLine::GetMoment(int32_t i) const {
  if (i < 0 || i >= GetMomentCount()) return nullptr;
  return &m_moments[static_cast<size_t>(i)];
}

int32_t CTimeLine::FindMoment(int32_t step) const {
  for (int32_t i = 0; i < GetMomentCount(); ++i) {
    if (m_moments[static_cast<size_t>(i)].step == step) return i;
  }
  return -1;
}

// With moments at 10, 20 and 30, position 15 gives index 1 here and index 0 from
// LastMomentAtOrBefore. Past the last moment the result is the count, which is not a valid index.
int32_t CTimeLine::FirstMomentAtOrAfter(double position) const {
  for (int32_t i = 0; i < GetMomentCount(); ++i) {
    if (m_moments[static_cast<size_t>(i)].step >= position) return i;
  }
  return GetMomentCount();
}

// Searches from the end, so the first match is the latest moment; -1 means that all of them lie
// after the position.
int32_t CTimeLine::LastMomentAtOrBefore(double position) const {
  for (int32_t i = GetMomentCount() - 1; i >= 0; --i) {
    if (m_moments[static_cast<size_t>(i)].step <= position) return i;
  }
  return -1;
}

// Keeps the steps ascending and unique: adding 20 to 10 and 30 inserts before 30, while adding 30
// again replaces that moment's function.
void CTimeLine::AddMomentFunction(int32_t step, int32_t functionId) {
  auto at = std::lower_bound(m_moments.begin(), m_moments.end(), step,
                             [](const Moment& m, int32_t s) { return m.step < s; });
  if (at != m_moments.end() && at->step == step) {
    // The old event has to go, because RunMoment prefers an event to a function.
    Release(*at);
    at->function = functionId;
    return;
  }
  m_moments.insert(at, Moment{step, nullptr, functionId});
}

// Takes ownership of the event and appends without sorting, so callers must add moments in
// ascending step order, as TimeLine_LoadChunk does.
void CTimeLine::AddMomentEvent(int32_t step, CEvent* event) { m_moments.push_back(Moment{step, event, -1}); }

void CTimeLine::ClearMoment(int32_t step) {
  const int32_t i = FindMoment(step);
  if (i < 0) return;
  // Release comes before the erase, so the event is deleted or held while the moment can still be
  // reached.
  Release(m_moments[static_cast<size_t>(i)]);
  m_moments.erase(m_moments.begin() + i);
}

// ===========================================================================
// The table
// ===========================================================================

bool TimeLine_LoadChunk(const ChunkView& chunk) {
  TimeLine_FreeAll();
  ByteReader r = chunk.Reader();
  const uint32_t n = r.Count(4);
  if (!r.Ok()) return false;
  TimeLineTable table;
  table.items.resize(n);
  table.names.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t offset = r.U32();
    if (offset == 0) continue;
    ByteReader e = r.At(offset);
    const char* name = e.Text();
    const int32_t count = e.S32();
    // A moment takes 8 bytes: its step and the offset of its event record.
    if (!e.Ok() || count < 0 || static_cast<uint64_t>(count) > e.Left() / 8) return false;
    auto line = std::make_unique<CTimeLine>();
    int32_t previous = 0;
    for (int32_t m = 0; m < count; ++m) {
      const int32_t step = e.S32();
      const uint32_t record = e.U32();
      // Queries and the pass rely on ascending steps; a file that breaks the
      // order is damaged.
      if (m > 0 && step <= previous) e.Fail();
      previous = step;
      CEvent* event = e.Ok() ? LoadEvent(e, record, static_cast<int32_t>(k)) : nullptr;
      // Leaving here destroys the unfinished line and table, and with them the events loaded so
      // far.
      if (event == nullptr) return false;
      line->AddMomentEvent(step, event);
    }
    table.items[k] = std::move(line);
    table.names[k] = name != nullptr ? name : "";
  }
  if (!r.Ok()) return false;
  g_lines = std::move(table);
  return true;
}

int32_t TimeLine_Add() { return g_lines.Add("__newtimeline"); }

bool TimeLine_Delete(int32_t index) {
  std::unique_ptr<CTimeLine> line = g_lines.Take(index);
  if (line == nullptr) return false;
  // When no moment is running, the local pointer destroys the line on return.
  if (g_running > 0) g_heldLines.push_back(std::move(line));
  return true;
}

CTimeLine* TimeLine_Get(int32_t index) { return g_lines.Get(index); }

bool TimeLine_Exists(int32_t index) { return TimeLine_Get(index) != nullptr; }

const char* TimeLine_GetName(int32_t index) { return g_lines.Name(index); }

int32_t TimeLine_Count() { return g_lines.Count(); }

int32_t TimeLine_CountLive() { return g_lines.CountLive(); }

int32_t TimeLine_Find(const char* name) { return g_lines.Find(name); }

void TimeLine_ListIds(std::vector<int32_t>& out) { g_lines.ListIds(out); }

bool TimeLine_Prepare() { return true; }

void TimeLine_FreeAll() {
  // Replacing the table destroys the lines at once, even while a moment runs. Their destructors
  // then hold the events, and RunMoment works only from its copies.
  g_lines = TimeLineTable{};
  if (g_running == 0) ReleaseHeld();
}

// ===========================================================================
// The pass's source
// ===========================================================================

namespace {

// -1 means there is no such line, as opposed to 0 for a line without moments.
int32_t MomentCount(int32_t index) {
  const CTimeLine* line = TimeLine_Get(index);
  return line != nullptr ? line->GetMomentCount() : -1;
}

float MomentTime(int32_t index, int32_t moment) {
  const CTimeLine* line = TimeLine_Get(index);
  return line != nullptr ? static_cast<float>(line->GetMomentTime(moment)) : 0.0f;
}

bool RunMoment(int32_t index, int32_t moment, CInstance* self, CInstance* other) {
  const CTimeLine* line = TimeLine_Get(index);
  const CTimeLine::Moment* m = line != nullptr ? line->GetMoment(moment) : nullptr;
  if (m == nullptr) return false;
  // Copies: the moment may be cleared or its line deleted by its own code.
  CEvent* event = m->event;
  const int32_t function = m->function;
  if (event == nullptr && function < 0) return false;
  // Counting in a destructor covers every return below. If a moment's code runs another moment,
  // the count goes from 2 back to 1 and nothing is freed; held records go only when the outer one
  // returns.
  struct Running {
    Running() { ++g_running; }
    ~Running() {
      if (--g_running == 0) ReleaseHeld();
    }
  } running;
  if (event != nullptr) {
    // A moment whose record named no code counts as not run.
    if (event->code == nullptr) return false;
    RValue result{};
    RValue_MakeUnset(&result);
    Code_ExecuteChecked(self, other, event->code, &result, 0);
    RValue_FreeIfCounted(&result);
    return true;
  }
  // Reached only without an event, so the function id is known to be 0 or more.
  RValue result{};
  RValue_MakeUnset(&result);
  Script_CallById(function, self, other, 0, &result, nullptr);
  RValue_FreeIfCounted(&result);
  return true;
}

}  // namespace

void TimeLine_InstallSource() {
  TimeLineSource source;
  source.momentCount = MomentCount;
  source.momentTime = MomentTime;
  source.runMoment = RunMoment;
  TimeLine_SetSource(source);
}
