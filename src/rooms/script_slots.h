// Script values that cameras and layers hold outside any collected object:
// a script index, a script reference or a method value each. The collector
// sees the methods among them through one proxy root per owner, made when the
// first method is stored; calling a slot runs the method or the script.
// Main thread only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/object.h"
#include "core/rvalue.h"

class CInstance;

// Stands for an owner's script slots in the collector's graph while the owner
// lives.
class ScriptSlotsProxy : public QZObjectBase {
 public:
  explicit ScriptSlotsProxy(std::initializer_list<RValue*> slots);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  std::vector<RValue*> slots;  // emptied when the owner goes
};

// A method value.
bool ScriptSlot_IsMethod(const RValue& value);
// A value that may name a script: a number, int32, int64, bool, a method, or
// a reference of the script kind.
bool ScriptSlot_IsReference(const RValue& value);
// Stores `value` into `slot` (one of `slots`), making *proxy over `slots`
// first when the value is a method.
void ScriptSlot_Store(ScriptSlotsProxy** proxy, std::initializer_list<RValue*> slots, RValue* slot,
                      const RValue& value);
// The owner goes: the proxy stops being a root and forgets the slots (the
// collector frees it later).
void ScriptSlot_ReleaseProxy(ScriptSlotsProxy** proxy);
// Runs the slot's method, or the script it names (a script index is taken as
// one of the script table), on `self`; false when it names nothing (-1).
bool ScriptSlot_Run(const RValue& value, CInstance* self);
