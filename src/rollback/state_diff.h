// The desync diff report: when the sync test finds that a frame saved twice
// (once as played, once after rolling back and simulating it again) gives two
// different states, this prints on the debug console what differs, field by
// field and variable by variable, so a developer can find the code that is not
// deterministic.
//
// Both states are decoded into detached instances (state_stream.h) and walked
// side by side by position; every line gives the base (first) value first.
// Script numbers are compared as doubles and printed with all 17 digits, and
// the single-precision instance fields with 9, so that drift below the printed
// precision is never hidden.
//
// Callers: the session's compare step. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class StateDiff {
 public:
  // Prints the whole report (header, byte position, differences, footer) and
  // returns the number of difference lines printed.
  static int32_t Run(const uint8_t* base, size_t baseLength, const uint8_t* rollback, size_t rollbackLength);
};
