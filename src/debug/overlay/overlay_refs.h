// Debug references: small records naming where a value lives (a variable of
// an instance or struct, an element of an array, a member reached through
// another reference) that read and write it at any later time. They are
// numbered by one table that never shrinks; scripts hold them as typed
// references of kind "dbgref". Also the queue of deferred function calls by
// which overlay buttons call script code on a later frame. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

class CWeakRef;
class QZObjectBase;

// The index of a reference without one (the whole value).
constexpr int32_t kDbgRefNoIndex = INT32_MIN;

struct DbgRef {
  DbgRef* base = nullptr;    // the reference whose value is the container
  DbgRef* key = nullptr;     // the reference whose value is the index
  CWeakRef* owner = nullptr; // root references: the instance or struct
  int32_t slot = -1;
  int32_t index = kDbgRefNoIndex;
  std::string name;
};

int32_t DbgRef_Register(DbgRef* ref);
int32_t DbgRef_Count();
DbgRef* DbgRef_Get(int32_t id);  // null outside the table
int32_t DbgRef_Create(const char* variableName, QZObjectBase* target, int32_t slot, int32_t index);
int32_t DbgRef_CreateKeyedVariable(const char* variableName, QZObjectBase* target, int32_t slot, int32_t keyId);
int32_t DbgRef_CreateElement(int32_t baseId, int32_t index);
int32_t DbgRef_CreateMember(int32_t baseId, int32_t slot, int32_t index);
int32_t DbgRef_CreateKeyedElement(int32_t baseId, int32_t keyId);

// Reads into *out (which the caller frees); false when it does not read.
bool DbgRef_Read(const DbgRef* ref, RValue* out);
bool DbgRef_Write(const DbgRef* ref, const RValue* value);

// Stores a callable value in a new hidden global "@@DbgRef%d@@" and returns
// a variable reference to it (-1 when there is no global struct).
int32_t DbgRef_HoldFunction(const RValue* function);

// Queues a call of `function` with one argument: the JSON text parsed, or
// the number 0 without text. The asynchronous pump runs it next frame.
void DebugOverlay_QueueCall(const RValue* function, const char* argumentJson);

// A typed "dbgref" value of that id.
void DbgRef_MakeValue(RValue* out, int32_t id);

// Drops every reference and the hidden-function counter (tests only).
void DbgRef_ResetForTests();
