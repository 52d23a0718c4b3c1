// Value helpers of the graphics module that other modules call too: appending
// to arrays, building arrays of numbers or of numbers and strings, the length
// of an array value, and one pixel of a render target as a script value.
// Main thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

struct RValue;
struct RefCountedArray;

// Appends a copy of value (value assignment, write barrier observed) when
// target holds an array; otherwise nothing happens.
void Array_PushValue(RValue* target, const RValue* value);
void RefCountedArray_Push(RefCountedArray* array, const RValue* value);
// The array's length, or -1 when the value holds no array.
int32_t RValue_GetArrayLength(const RValue* value);
// Makes value a new array of the numbers, in order. The previous payload is
// not released: callers pass a fresh result value.
void Array_CreateReals(RValue* value, int32_t n, const double* reals);
void Array_CreateReals(RValue* value, std::initializer_list<double> reals);
// (number, text) pairs: a pair with a text makes a string element (a copy),
// one without a number element.
void Array_CreateMixed(RValue* value, int32_t n, const std::pair<double, const char*>* pairs);
// One pixel of the given surface format as a value: a number for the integer
// formats, an array of four numbers for the float formats. Returns 1 when a
// value was made, -1 for an unknown format (value stays 0), 0 without a pixel.
int32_t Pixel_ToValue(RValue* value, const uint8_t* pixel, int format);
// Bytes of one pixel of a surface format (0 for an unknown one).
int32_t Pixel_FormatSize(int format);
