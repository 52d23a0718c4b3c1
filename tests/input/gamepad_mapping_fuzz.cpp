// Fuzzes one mapping string: a parsed record written and parsed again must
// settle (the second writing equals the third), and every target evaluated
// from awkward raw values (NaN, out of range, hats of every mask) must stay
// within -1..1; the used-input masks must take any record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/console.h"
#include "input/gamepad_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<GamepadMapping> m = Gamepad_ParseMapping(text.c_str());
  if (m == nullptr) return 0;

  const std::string once = m->ToString();
  std::unique_ptr<GamepadMapping> again = Gamepad_ParseMapping(once.c_str());
  if (again == nullptr) std::abort();
  const std::string twice = again->ToString();
  std::unique_ptr<GamepadMapping> third = Gamepad_ParseMapping(twice.c_str());
  if (third == nullptr || third->ToString() != twice) std::abort();

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float axes[5] = {-1.0f, 1.0f, nan, 3.5f, -0.25f};
  const float buttons[4] = {0.0f, 1.0f, nan, 7.0f};
  const int32_t hats[3] = {0, 15, -1};
  for (int32_t t = -1; t <= kTargetCount; ++t) {
    const float v = getMappedPadValueForMappingInput(*m, t, axes, 5, buttons, 4, hats, 3);
    if (!(v >= -1.0f && v <= 1.0f)) std::abort();
  }
  uint8_t mask[64];
  m->MarkUsedAxes(mask, 64);
  m->MarkUsedButtons(mask, 64);
  m->MarkUsedButtons(mask, 0);
  return 0;
}
