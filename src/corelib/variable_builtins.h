// Variable and struct built-ins: scripts test, read, write and remove members
// of structs and instances by name or by slot (a name's "hash"), list and walk
// them, read and write globals, deep-copy any value and read or replace a
// struct's static struct. Also the deep copy that the instance copy of the
// objects subsystem uses (Object_CloneVariables) and the compiled code's direct
// by-name struct write and removal.
//
// A target is a struct value (any object, instances included) or a target
// number (self, other, all, an object index, an instance id), whose first
// instance is the target. A name becomes a slot as the built-in variable's
// index when it names one, else as its member slot (created only for writes).
//
// The deep copy keeps its tables for the duration of one call. Registered by
// Misc_RegisterBuiltins. Main thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "core/rvalue.h"

class CInstance;
class QZObjectBase;

// Registers the built-ins from variable_global_exists to static_set.
void Variable_RegisterBuiltins();

// The tables of one deep copy: each array or struct already copied (keyed by
// its record or object) with its copy, source objects with their copies, and
// what the re-binding pass has visited.
struct CloneTables {
  std::unordered_map<const void*, RValue> values;  // each holds a reference to the copy
  std::unordered_map<QZObjectBase*, QZObjectBase*> objects;
  std::unordered_set<const void*> visited;
  CloneTables() = default;
  ~CloneTables();
  CloneTables(const CloneTables&) = delete;
  CloneTables& operator=(const CloneTables&) = delete;
};

// Default depth of variable_clone.
constexpr int32_t kVariableCloneDepth = 128;
// The deepest copy made: the copy recurses once per level, and a chain of
// values nested deeper than the stack can hold is one loop away in a script.
// Below this depth values are shared, as past a requested depth.
constexpr int32_t kVariableCloneMaxDepth = 2048;

// The recursive copy into result (released first): arrays and plain structs
// and method values are copied down to `depth` levels, shared and cyclic parts
// stay shared, everything else is shared.
void Variable_CloneValue(RValue* result, const RValue* source, int32_t depth, CloneTables* tables);
// Re-binds method values found in the copy whose bound self was copied.
void Fixup_Scriptrefs(const RValue* value, int32_t depth, CloneTables* tables);
// Copies every member of source into destination (deep, to depth); methods
// bound to source become bound to destination.
void Object_CloneVariables(QZObjectBase* destination, QZObjectBase* source, int32_t depth);

// The compiled code's variable_struct_set and variable_struct_remove.
void Variable_StructSetByName(CInstance* self, CInstance* other, const RValue* target, const RValue* name,
                              const RValue* value);
void Variable_StructRemoveByName(CInstance* self, CInstance* other, const RValue* target, const RValue* name);
