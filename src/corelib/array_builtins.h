// Array built-ins: creation, length queries, element access for compiled code,
// insertion and deletion, copying, sorting and shuffling, searching and
// comparing, the functional family that calls a script function per element
// (any, all, foreach, find_index, filter, map, reduce, copy_while) and the set
// built-ins (unique, union, intersection). Those that change an array change
// the argument's array in place, seen by every variable that shares it.
//
// Callbacks may change the array they walk (push, resize, sort it): a walk
// fixes its count first and reads each element when its turn comes, treating
// an index the array no longer reaches as undefined; a sort with a script
// comparator sorts a snapshot and writes it back, so no callback can make it
// read outside the array or lose an element when it throws.
//
// Registered by the math module's registration step. Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

struct RefCountedArray;

// Registers the array built-ins in their documented order.
void Array_RegisterBuiltins();

// A pointer value that compiled code hands to the element built-ins
// (@@array_get@@, array_set, array_set_2D and their forms) in place of the
// array: they follow it to the variable. Only such references, and element
// references of a for-write @@array_get@@, are followed, and only until an
// array element block next moves; any other pointer a script holds (ptr(),
// a buffer address) is not an array there.
RValue Array_VariableRef(RValue* variable);

// 0 when the two arrays are equal element by element (nested arrays compared
// the same way, other values with the math epsilon); otherwise not 0.
int Array_DeepCompare(const RefCountedArray* a, const RefCountedArray* b);

// Sets the length to n (0 when negative): elements past n are released and
// left undefined; growing past the capacity makes room for exactly n elements
// (the new ones the number 0); growing within it exposes the slots as they are.
void Array_Resize(RefCountedArray* array, int32_t n);

// array_length's quiet call (BuiltinQuickRoutine): the interpreter tells a
// call of it that it may answer in place by the routine the built-in holds.
bool Array_LengthQuick(int32_t argc, RValue* args);
