// Run-time errors: the one reporting path. Every run-time error is formatted into
// 1024 bytes and reported here; routines that raise return a fallback value for
// the case that the report returns.
#pragma once

// Longest error text, terminator included.
constexpr int kErrorTextBytes = 1024;

void Error_Raise(const char* format, ...) __attribute__((format(printf, 1, 2)));
