// Expressions the debugger sends: breakpoint conditions and watches. An
// expression is compiled by the debugger into a blob (its text, bytecode, the
// variable and function names its instructions refer to, its strings); the
// link patches the names to this game's slots and ids and runs the code in the
// context of the paused code, with errors suppressed.
//
// Blobs are outside input: every count, length and patch offset is checked
// against the bytes, and the code must pass the interpreter's checks before it
// runs. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rvalue.h"

class ByteReader;
class DebugWriter;

// A read and patched expression.
struct DebugExpression {
  std::string text;                  // the expression's source (not used to run it)
  std::vector<uint8_t> code;         // patched bytecode
  std::vector<std::string> strings;  // its string table (push.ds)
  bool unresolved = false;           // some variable name has no slot here
};

// Reads an expression blob and patches its code; false when malformed.
bool Debug_ReadExpression(ByteReader& blob, DebugExpression* out);
// Runs the expression with the paused code's self, other and locals (none
// when nothing runs); false (result unset) when the code is refused or raised.
bool Debug_Evaluate(const DebugExpression& expression, RValue* result);
// A breakpoint's condition: true (break) when it failed or gave above 0.5.
bool Debug_ConditionTrue(const uint8_t* blob, int32_t size);
// The watches command: u32 n, then n x {u32 watch id, expression blob}. Per
// watch: the id and the value, or the text "Unable to evaluate". False when
// malformed.
bool Debug_ReplyWatches(ByteReader& request, DebugWriter& out);
