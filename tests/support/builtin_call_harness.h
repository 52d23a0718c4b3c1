// The call machinery the built-in fuzz targets share: it reads an input as a
// run of built-in calls and makes them as a script would. An input is
//
//   [pick low][pick high][argument count] then one byte per argument
//
// `pick` chooses one entry of the target's table of built-ins (modulo its
// size), the count is taken modulo maxArgs + 1, and each argument byte
// chooses one of the target's fixed values or, past them, one of the last
// results of this input's own calls (so a list, surface or curve made by one
// call is used, destroyed and used again by the next ones). Built-ins run as
// scripts call them: self and other are the game's instance, the current
// built-in set around the call, and a script try block open so that a
// run-time error comes back as the script's exception and ends only that call.
//
// Every value the harness holds is kept in one rooted struct, so a collection
// that runs inside a built-in never frees a value a later call still uses.
// The world carries over from one input to the next (results are released,
// objects made stay). VDK_FUZZ_TRACE=1 prints each call before it runs;
// VDK_FUZZ_LIST=1 prints the table with its picks and the fixed values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "objects/instance_life.h"
#include "runner/room_sequence.h"
#include "support/one_instance_game.h"

namespace callharness {

// ---------------------------------------------------------------------------
// Value makers for the fixed tables
// ---------------------------------------------------------------------------

inline RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

inline RValue Text(const std::string& s) {
  RValue v{};
  RValue_CreateString(&v, s.c_str());
  return v;
}

inline RValue Reals(std::initializer_list<double> reals) {
  RValue v{};
  std::vector<double> items(reals);
  Array_SetReals(&v, int32_t(items.size()), items.data());
  return v;
}

inline RValue Ref(int32_t kind, int32_t index) {
  RValue v{};
  v.i64 = int64_t((uint64_t(uint32_t(kind)) << 32) | uint32_t(index));
  v.kind = kValueRef;
  return v;
}

inline RValue Undefined() {
  RValue v{};
  v.kind = kValueUndefined;
  return v;
}

// ---------------------------------------------------------------------------
// The harness
// ---------------------------------------------------------------------------

class Harness {
 public:
  // `slots` results of an input are kept for its later calls; an input makes
  // at most `maxCalls` calls of at most `maxArgs` arguments each.
  Harness(int slots, int maxCalls, int maxArgs) : slots_(size_t(slots), Undefined()), maxCalls_(maxCalls), maxArgs_(maxArgs) {}

  // Call once the game runs: makes the rooted keeper. `table` holds the
  // indices into the built-in table that a pick chooses from.
  void Begin(std::vector<int32_t> table) {
    table_ = std::move(table);
    if (table_.empty()) {
      std::fprintf(stderr, "builtin fuzz: the table picks no built-in\n");
      std::abort();
    }
    RValue keeper{};
    RValue_NewStruct(&keeper);
    keeper_ = keeper.obj;
    GC_AddRoot(keeper_);
    trace_ = std::getenv("VDK_FUZZ_TRACE") != nullptr;
  }

  // Adds one fixed value (the harness owns it from here on).
  void Add(const RValue& value) {
    values_.push_back(value);
    keeper_->AddRValue(("value" + std::to_string(values_.size() - 1)).c_str(), &values_.back());
  }

  // Call after the last Add: prints the table and values when asked to.
  void ListWhenAsked() const {
    if (std::getenv("VDK_FUZZ_LIST") == nullptr) return;
    for (size_t i = 0; i < table_.size(); ++i) std::printf("%zu %s\n", i, g_BuiltinFunctions[table_[i]].name);
    for (size_t i = 0; i < values_.size(); ++i) {
      const RValue& v = values_[i];
      std::printf("#%zu kind %u %.17g\n", i, unsigned(v.kind & kKindWordMask),
                  (v.kind & kKindWordMask) == kValueNumber ? v.real : 0.0);
    }
  }

  // Runs one input's calls, then releases its results and lets the room
  // changes its calls asked for happen.
  void Run(const uint8_t* data, size_t size) {
    Error_EnterTry();
    size_t at = 0;
    for (int calls = 0; calls < maxCalls_ && at + 3 <= size; ++calls) {
      const int32_t index = table_[size_t(data[at] | (data[at + 1] << 8)) % table_.size()];
      const int32_t argc = data[at + 2] % (maxArgs_ + 1);
      at += 3;
      if (at + size_t(argc) > size) break;
      Call(index, data + at, argc);
      at += size_t(argc);
    }
    ClearSlots();
    Run_ProcessPendingChanges();
    Error_LeaveTry();
  }

 private:
  // The game's instance; a new one when an earlier call destroyed it.
  CInstance* Self() {
    CInstance* self = Instance_FindById(selfId_);
    if (self != nullptr && (self->instFlags & kInstFlagsGone) == 0) return self;
    self = Instance_CreateDepth(0, 16.0f, 16.0f, 0.0f, nullptr, nullptr);
    if (self == nullptr) std::abort();
    selfId_ = self->id;
    return self;
  }

  const RValue& Argument(uint8_t byte) const {
    if (byte < values_.size()) return values_[byte];
    return slots_[(byte - values_.size()) % slots_.size()];
  }

  void KeepSlot(size_t i) { keeper_->AddRValue(("slot" + std::to_string(i)).c_str(), &slots_[i]); }

  void ClearSlots() {
    for (size_t i = 0; i < slots_.size(); ++i) {
      RValue_Free(&slots_[i]);
      slots_[i] = Undefined();
      KeepSlot(i);
    }
    nextSlot_ = 0;
  }

  void Call(int32_t index, const uint8_t* argBytes, int32_t argc) {
    // As every call path does: the block is padded with undefined up to the
    // registered count, and argc stays what the caller gave. The block holds
    // at least maxArgs values: a built-in that reads more arguments than it
    // was given (a variadic one, or one registered with too small a count,
    // called through a method value) is a fault of its own kind, left out here.
    const int32_t registered = g_BuiltinFunctions[index].argumentCount;
    std::vector<RValue> args(size_t(std::max({argc, registered, maxArgs_})), Undefined());
    if (trace_) {
      std::fprintf(stderr, "call %s(", g_BuiltinFunctions[index].name);
      for (int32_t i = 0; i < argc; ++i) std::fprintf(stderr, "%s#%u", i ? ", " : "", argBytes[i]);
      std::fprintf(stderr, ")\n");
    }
    for (int32_t i = 0; i < argc; ++i) RValue_CopyConstruct(&args[i], &Argument(argBytes[i]));
    RValue result = Undefined();
    CInstance* self = Self();
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[index];
    try {
      g_BuiltinFunctions[index].routine(result, self, self, argc, args.data());
    } catch (const QZVDKException&) {
      // A run-time error: the script would catch it here.
    }
    g_pCurrentBuiltin = saved;
    for (int32_t i = 0; i < argc; ++i) RValue_Free(&args[i]);
    RValue& slot = slots_[nextSlot_];
    RValue_Free(&slot);
    slot = result;
    KeepSlot(nextSlot_);
    nextSlot_ = (nextSlot_ + 1) % slots_.size();
  }

  std::vector<RValue> values_;        // the fixed values an argument byte picks first
  std::vector<RValue> slots_;         // this input's latest results, a ring
  size_t nextSlot_ = 0;               // the ring's next slot to fill
  std::vector<int32_t> table_;        // built-in indices a pick chooses from
  QZObjectBase* keeper_ = nullptr;    // a rooted struct holding every kept value
  int32_t selfId_ = kOneInstanceId;   // the instance calls run as
  int maxCalls_;
  int maxArgs_;
  bool trace_ = false;
};

}  // namespace callharness

// Leak checks are off: the world outlives each input on purpose. A single
// allocation above 600 MB fails (the sanitizer's allocator returns null), so a
// built-in asked for a billion elements meets the memory manager's documented
// failure path instead of the machine's limits; one that allocates through a
// throwing `new` past that size is reported, as it would end the program.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=600:detect_leaks=0";
}
