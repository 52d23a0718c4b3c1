// Time lines: lists of moments, each a step number with an action, that an
// instance runs as its time-line position passes them. This module owns the
// time-line table (filled from the data file's TMLN chunk and by
// timeline_add), the time line with its sorted moments and queries, and the
// source through which the per-frame time-line pass (event_dispatch.h) reads
// and runs moments.
//
// A moment's action is an event record (from the data file; owned and deleted
// with its moment) or a function id added at run time: a script as 100000 +
// its index, or a built-in's index, run as stored.
//
// A time line deleted or cleared while one of its moments runs is released
// only after the moment returns, so the running code never loses its record.
//
// Callers: the chunk dispatcher (TimeLine_LoadChunk), the runner's game
// preparation (TimeLine_Prepare), the time-line built-ins. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chunk_view.h"

struct CEvent;

// Script ids are numbered from here; a function id below it is a built-in.
constexpr int32_t kTimeLineScriptIdBase = 100000;

class CTimeLine {
 public:
  struct Moment {
    int32_t step = 0;
    CEvent* event = nullptr;  // owned; null for a function moment or an event without a record
    int32_t function = -1;    // function id of a run-time moment; -1 for an event moment
  };

  CTimeLine() = default;
  ~CTimeLine();
  CTimeLine(const CTimeLine&) = delete;
  CTimeLine& operator=(const CTimeLine&) = delete;

  // Event records deleted (or held back while a moment runs); no moments.
  void Clear();
  int32_t GetMomentCount() const { return static_cast<int32_t>(m_moments.size()); }
  // 0 outside the moment range.
  int32_t GetMomentTime(int32_t i) const;
  // Null outside the moment range.
  const Moment* GetMoment(int32_t i) const;
  // -1 when no moment has exactly that step.
  int32_t FindMoment(int32_t step) const;
  // 0 for an empty list; the count when the position is past the last step.
  int32_t FirstMomentAtOrAfter(double position) const;
  // -1 for an empty list or a position before the first step.
  int32_t LastMomentAtOrBefore(double position) const;
  // A new moment in step order, or the existing moment's action replaced.
  void AddMomentFunction(int32_t step, int32_t functionId);
  // An event moment appended (loading keeps the file's order).
  void AddMomentEvent(int32_t step, CEvent* event);
  // The moment with that step removed, step and action together.
  void ClearMoment(int32_t step);

 private:
  void Release(Moment& moment);
  std::vector<Moment> m_moments;  // ascending by step
};

// TMLN reader: the table becomes exactly the chunk's slots. False when an
// entry leads outside the image (the table is then left empty).
bool TimeLine_LoadChunk(const ChunkView& chunk);
// "__newtimeline<index>".
int32_t TimeLine_Add();
bool TimeLine_Delete(int32_t index);
CTimeLine* TimeLine_Get(int32_t index);
bool TimeLine_Exists(int32_t index);
// "<undefined>" for no live time line.
const char* TimeLine_GetName(int32_t index);
int32_t TimeLine_Count();
int32_t TimeLine_CountLive();
int32_t TimeLine_Find(const char* name);
void TimeLine_ListIds(std::vector<int32_t>& out);
// Moments need no preparation; always true.
bool TimeLine_Prepare();
void TimeLine_FreeAll();

// Installs this table as the time-line pass's source.
void TimeLine_InstallSource();
