// Gain faders and the active fader list.
#include "audio/gain_fader.h"

#include <algorithm>

#include "audio/audio_records.h"
#include "audio/mixer.h"

namespace {
std::vector<GainFader*>& ActiveList() { return QZAL_State().activeFaders; }
}  // namespace

// The list holds raw pointers, so a fader left on it would dangle.
GainFader::~GainFader() { Forget(); }

void GainFader::Init(float value) {
  m_current = m_start = m_target = value;
  m_delta = 0.0f;
  m_startTime = m_endTime = 0;
  m_rate = 0.0f;
}

void GainFader::Forget() {
  auto& list = ActiveList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Leaving the list first keeps a fader from being listed twice when a ramp is restarted. The new
// ramp starts at the value of the last Update, so it does not jump.
void GainFader::SetTarget(float target, int64_t ms) {
  Forget();
  m_target = target;
  const int64_t now = ClockNanoseconds();
  if (ms > 0) {
    // Beyond about 292 years the end time would overflow; no fade is longer.
    const int64_t length = std::min<int64_t>(ms, int64_t(1) << 42) * 1000000;
    m_start = m_current;
    m_delta = target - m_start;
    m_startTime = now;
    m_endTime = now + length;
    m_rate = 1.0f / float(length);
    ActiveList().insert(ActiveList().begin(), this);
  } else {
    m_current = target;
    m_endTime = now;
  }
}

bool GainFader::Update() {
  const int64_t now = ClockNanoseconds();
  // Copies the target itself, so rounding in the ramp cannot leave the value slightly off.
  if (now >= m_endTime) {
    m_current = m_target;
    return false;
  }
  // A ramp from 0 to 1 over 1000 ms gives 0.25 after 250 ms. The clamp also covers a clock that
  // reads earlier than the start.
  const float t = std::clamp(float(now - m_startTime) * m_rate, 0.0f, 1.0f);
  m_current = m_start + t * m_delta;
  return true;
}

void GainFader_UpdateActive() {
  auto& list = ActiveList();
  list.erase(std::remove_if(list.begin(), list.end(), [](GainFader* f) { return !f->Update(); }), list.end());
}

int GainFader_ActiveEntries(const GainFader* fader) {
  const auto& list = ActiveList();
  return int(std::count(list.begin(), list.end(), fader));
}
