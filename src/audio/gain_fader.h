// `GainFader`: a gain that moves linearly to a target over a time in
// milliseconds on the monotonic clock (ClockNanoseconds, which tests replace).
// Sounds, voices, emitters and audio groups each own one; a ramping fader sits
// on the library's active fader list, which the tick advances once per frame.
// Main thread only: the mixer sees a fader's effect only through the source
// gains the library sets.
#pragma once

#include <cstdint>

class GainFader {
 public:
  explicit GainFader(float value = 1.0f) { Init(value); }
  ~GainFader();  // leaves the active list
  GainFader(const GainFader&) = delete;
  GainFader& operator=(const GainFader&) = delete;

  void Init(float value);
  // Ramps from the current value to `target` over `milliseconds`; 0 or less
  // sets it at once and ends a running ramp.
  void SetTarget(float target, int64_t milliseconds);
  // Moves the value to the present; false once the target is reached.
  bool Update();
  float Get() const { return m_current; }
  float Target() const { return m_target; }
  // Takes every entry of this fader off the active list.
  void Forget();

 private:
  float m_current = 1.0f;
  float m_start = 1.0f;
  float m_target = 1.0f;
  float m_delta = 0.0f;     // target - start
  int64_t m_startTime = 0;  // ns
  int64_t m_endTime = 0;    // ns
  float m_rate = 0.0f;      // 1 / ramp length in ns
};

// Advances every ramping fader and drops those that reached their target.
void GainFader_UpdateActive();
// Number of list entries for `fader` (0 or 1 while the list is kept right).
int GainFader_ActiveEntries(const GainFader* fader);
