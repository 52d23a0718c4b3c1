// Global built-in variables: the second half of the built-in variable table.
// These describe the game, the room and its views, the input state, time,
// errors and the arguments of the running script rather than one instance.
// Variable_BuiltIn_Init (core/builtin_variables.h) calls
// Variable_RegisterGlobals right after the instance variables; it registers
// every global variable, in its fixed order, through Variable_BuiltIn_Add.
//
// The getters need no self instance. Most values live with their owners
// (core/runner_state.h, runner/error_report.h, core/script.h); this module
// keeps only its own: score, lives, health, the three show flags and the flag
// that show_score was written, the three caption texts, the transition kind and
// the cursor sprite. All are process-wide and start at 0 (captions: none).
//
// Main thread only, no lock.
#pragma once

#include <cstdint>

struct RefCountedString;

// Registers the global variables, in order, after the instance variables.
void Variable_RegisterGlobals();

// The other-event subtypes that score keeping raises (event type 7).
constexpr int32_t kEventTypeOther = 7;
constexpr int32_t kEventOtherNoMoreLives = 6;
constexpr int32_t kEventOtherNoMoreHealth = 9;

// The values this module owns, for the subsystems that draw or keep them.
struct GlobalVariableState {
  int32_t score = 0;
  int32_t lives = 0;
  double health = 0.0;
  bool showScore = false;
  bool showLives = false;
  bool showHealth = false;
  bool showScoreWritten = false;         // show_score has been written at least once
  RefCountedString* captionScore = nullptr;   // one counted reference each; null: none
  RefCountedString* captionLives = nullptr;
  RefCountedString* captionHealth = nullptr;
  int32_t transitionKind = 0;
  int32_t cursorSprite = 0;
};
GlobalVariableState& GlobalVariables_State();
// Releases the captions and puts every value back to 0 (tests; a restart).
void GlobalVariables_Reset();
