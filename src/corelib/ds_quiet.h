// The quiet calls (BuiltinQuickRoutine) of the most used ds_* built-ins, as
// inline bodies for their registered argument count. The registered routines
// run them for every caller; the interpreter's loop runs them itself for a
// call it decoded with that count (the compiler inlines what pays there:
// forcing every body into the loop cost its other records registers),
// without the call through the table, a generic result or (for the reads,
// which cannot report) the state a report would need.
#pragma once

#include "base/mutex.h"
#include "core/function_table.h"
#include "core/x86_math.h"
#include "corelib/ds_grid.h"
#include "corelib/ds_map.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_tables.h"

// The registered quiet routines: the interpreter tells a call it may run in
// place by the routine its built-in holds.
bool DsGrid_GetQuick(int32_t argc, RValue* args);
bool DsGrid_SetQuick(int32_t argc, RValue* args);
bool DsMap_FindValueQuick(int32_t argc, RValue* args);
bool DsMap_SetQuick(int32_t argc, RValue* args);
bool DsList_FindValueQuick(int32_t argc, RValue* args);
bool DsList_AddQuick(int32_t argc, RValue* args);
bool DsQueue_EnqueueQuick(int32_t argc, RValue* args);
bool DsQueue_DequeueQuick(int32_t argc, RValue* args);
bool DsQueue_EmptyQuick(int32_t argc, RValue* args);

// ds_queue_enqueue(queue, value) of a plain value the queue has room for: its
// bits over a slot that holds nothing, so nothing released, allocated or
// reported. False, with nothing done, for every other enqueue.
inline bool DsQueue_QuietEnqueuePlain(RValue* args) {
  CDS_Queue* queue = g_DsQueues.Named(args[0], kRefDsQueue);
  if (queue == nullptr || !queue->EnqueuePlain(&args[1])) return false;
  args[1] = kDsUndefined;  // the handle is plain, and the value the queue's now
  return true;
}
// ds_queue_dequeue(queue): the oldest value, of whatever kind, moves out over
// the handle (plain); undefined from an empty queue. Nothing is made,
// released or reported. False, with nothing done, when there is no queue.
inline bool DsQueue_QuietDequeue(RValue* args) {
  CDS_Queue* queue = g_DsQueues.Named(args[0], kRefDsQueue);
  if (queue == nullptr) return false;
  if (!queue->Dequeue(&args[0])) args[0] = kDsUndefined;
  return true;
}
// ds_queue_empty(queue): 1 or 0 over the handle; false when there is no queue.
inline bool DsQueue_QuietEmpty(RValue* args) {
  const CDS_Queue* queue = g_DsQueues.Named(args[0], kRefDsQueue);
  if (queue == nullptr) return false;
  RValue number{};
  number.real = queue->Size() == 0 ? 1 : 0;
  number.kind = kValueNumber;
  args[0] = number;
  return true;
}

// ds_list_find_value(list, position) of a plain item or a text (or of a
// position the list does not hold): its bits, with at most a text's count to
// take, so nothing that could report; as DsMap_QuietFindInArrayPart, cheap to
// call.
// False, with nothing done, for every other find.
bool DsList_QuietFindPlain(RValue* args);
// ds_list_add(list, value) of a plain value that the list has room for: its
// bits over a slot that holds nothing, so nothing released or allocated. As
// DsList_QuietFindPlain, cheap to call; false, with nothing done, for every
// other add.
bool DsList_QuietAddPlain(RValue* args);

// The cell of ds_grid_get and ds_grid_set: a live grid and number positions of
// a cell inside it, read as the routine reads them (the low 32 bits of the
// truncated number). A cell outside (which may warn), any other position kind
// and a dead grid give null, and the call takes the routine.
inline RValue* DsGrid_QuietCell(const RValue* args, CDS_Grid** grid) {
  if ((args[1].kind & kKindWordMask) != kValueNumber || (args[2].kind & kKindWordMask) != kValueNumber) return nullptr;
  CDS_Grid* g = g_DsGrids.Named(args[0], kRefDsGrid);
  if (g == nullptr) return nullptr;
  *grid = g;
  const auto x = static_cast<int32_t>(static_cast<uint64_t>(Real_ToInt64Trunc(args[1].real)));
  const auto y = static_cast<int32_t>(static_cast<uint64_t>(Real_ToInt64Trunc(args[2].real)));
  return g->Cell(x, y);
}

// ds_grid_get(grid, x, y).
inline bool DsGrid_QuietGet(RValue* args) {
  CDS_Grid* grid = nullptr;
  const RValue* cell = DsGrid_QuietCell(args, &grid);
  if (cell == nullptr) return false;
  // The grid and the positions were found plain: nothing to release.
  Ds_CopyOut(&args[2], cell);
  return true;
}

// ds_grid_set(grid, x, y, value), of a value that needs no collector proxy.
inline bool DsGrid_QuietSet(RValue* args) {
  if (!Ds_QuietValue(args[3])) return false;
  CDS_Grid* grid = nullptr;
  RValue* cell = DsGrid_QuietCell(args, &grid);
  if (cell == nullptr) return false;
  grid->Store(cell, &args[3]);
  RValue_FreeIfCounted(&args[3]);  // the grid and the positions are plain
  args[3] = RValue_Undefined();
  return true;
}

// DsGrid_QuietSet of a value that holds nothing counted or collected over a
// cell that holds nothing either: its bits, with nothing released, so
// nothing that could report. As DsMap_QuietFindInArrayPart, cheap to call.
// False, with nothing done, for every other set.
bool DsGrid_QuietSetPlain(RValue* args);

// Keys of the quiet map calls: numbers and strings (no illegal kind to report).
inline bool DsMap_QuietKey(const RValue& key) {
  const uint32_t k = key.kind & kKindWordMask;
  return k == kValueNumber || k == kValueString;
}

// The quiet finds, ds_map_find_value(map, key) and the like: a quiet key in a
// live map. Under the lock, `write` makes the result from the entry found
// (null when none) in place of the key, which the map no longer needs (it
// keeps a copy of its own): the result goes straight to the caller's value,
// not through a temporary.
template <typename Write>
inline bool DsMap_QuietFind(RValue* args, Write write) {
  if (!DsMap_QuietKey(args[1])) return false;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Named(args[0], kRefDsMap);
  if (map == nullptr) return false;
  const DsMapEntry* entry = map->Find(&args[1]);
  RValue_FreeIfCounted(&args[1]);  // the map's handle is plain
  write(&args[1], entry);
  return true;
}

// DsMap_QuietFindValue of a plain value held in the array part (or of a key
// it shows absent), or of a plain value or a text under a string key that the
// map's cache of string keys finds (CDS_Map::FindCachedString), taken by the
// favoured hold of the lock: no call and few registers (the key's record is
// let go of inline unless this was its last reference), so that a caller in
// the middle of its own work (the interpreter's loop) calls it cheaply.
// False, with nothing done, for every other find.
bool DsMap_QuietFindInArrayPart(RValue* args);

inline bool DsMap_QuietFindValue(RValue* args) {
  return DsMap_QuietFind(args, [](RValue* out, const DsMapEntry* entry) {
    if (entry != nullptr) {
      Ds_CopyOut(out, &entry->value);
    } else {
      *out = RValue_Undefined();
    }
  });
}

// DsMap_QuietSet of a number key to a plain value where the array part
// takes it in place (CDS_Map::SetInArrayPart), or of a string key that the
// cache of string keys finds to a plain value over a plain value
// (CDS_Map::SetCachedString), by the favoured hold of the lock: as
// DsMap_QuietFindInArrayPart, cheap to call. False, with nothing done, for
// every other set.
bool DsMap_QuietSetInArrayPart(RValue* args);

// ds_map_set(map, key, value) of a quiet key and a value that needs no
// collector proxy.
inline bool DsMap_QuietSet(RValue* args) {
  if (!DsMap_QuietKey(args[1]) || !Ds_QuietValue(args[2])) return false;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = g_DsMaps.Named(args[0], kRefDsMap);
  if (map == nullptr) return false;
  map->Set(&args[1], &args[2], nullptr);
  RValue_FreeIfCounted(&args[1]);  // the map's handle is plain
  RValue_FreeIfCounted(&args[2]);
  args[2] = RValue_Undefined();
  return true;
}
