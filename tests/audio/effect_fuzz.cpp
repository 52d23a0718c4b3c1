// Fuzzes every effect: any type, any sequence of parameter changes (NaN,
// infinities and huge values included), format changes and blocks. Every
// block fed finite samples must come out finite.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/audio_effect.h"
#include "audio/filter_effects.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  template <typename T>
  T Raw() {
    T v{};
    uint8_t b[sizeof(T)] = {};
    for (uint8_t& x : b) x = Byte();
    std::memcpy(&v, b, sizeof v);
    return v;
  }
};

// The output rates a device opens (and 0: no device yet).
constexpr int32_t kRates[] = {0, 8000, 11025, 22050, 44100, 48000, 96000, 192000};

EffectFormat ReadFormat(Reader& r) {
  return {kRates[r.Byte() % (sizeof kRates / sizeof kRates[0])], int32_t(r.Byte() % 9)};
}

double ReadValue(Reader& r) {
  switch (r.Byte() % 4) {
    case 0: return double(r.Byte()) / 255.0;        // in range for most parameters
    case 1: return double(r.Raw<uint16_t>());       // frequencies and large gains
    default: return r.Raw<double>();                // anything: NaN, infinities, extremes
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const int32_t type = r.Byte() % kEffectTypeCount;
  EffectFormat format = ReadFormat(r);
  int32_t count = 0;
  const EffectParamDesc* table = AudioEffect_ParamTable(type, &count);
  std::vector<double> params;
  for (int32_t i = 0; i < count; ++i) params.push_back(r.Byte() & 1 ? ReadValue(r) : table[i].defaultValue);
  std::shared_ptr<AudioEffect> effect = AudioEffect_Create(type, params.data(), format);
  if (!effect) __builtin_trap();
  // An equaliser gets two filter children of its own to drive.
  std::shared_ptr<AudioEffect> children[2];
  if (type == kEffectEQ) {
    for (int i = 0; i < 2; ++i) {
      const int32_t childType = kEffectHPF2 + r.Byte() % 3;
      children[i] = AudioEffect_Create(childType, nullptr, format);
      static_cast<EQEffect*>(effect.get())->SetChild(r.Byte() % 8, children[i]);
    }
  }
  std::vector<float> block;
  while (!r.Empty()) {
    switch (r.Byte() % 4) {
      case 0:
      case 1: {
        const int32_t index = int32_t(r.Byte() % 9) - 1;
        const double value = ReadValue(r);
        AudioEffect* target = effect.get();
        if (type == kEffectEQ && (r.Byte() & 1) && children[index & 1]) target = children[index & 1].get();
        target->SetParameter(index, value);
        break;
      }
      case 2:
        format = ReadFormat(r);
        effect->Prepare(format);
        for (auto& c : children)
          if (c) c->Prepare(format);
        break;
      default: {
        // A block of the current width (or, as after a device change, another).
        const int channels = (r.Byte() & 3) == 0 ? 1 + r.Byte() % 8 : (format.channels > 0 ? format.channels : 1);
        const int frames = 1 + r.Byte() % 300;
        block.assign(size_t(channels) * size_t(frames), 0.0f);
        for (float& s : block) {
          const uint8_t kind = r.Byte() % 4;
          s = kind == 0 ? r.Raw<float>() : (kind == 1 ? 3.4e38f : float(int8_t(r.Byte())) / 64.0f);
          if (!std::isfinite(s)) s = 0.0f;
        }
        effect->Process(block.data(), channels, frames);
        for (float s : block)
          if (!std::isfinite(s)) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
