// Value helpers of the graphics module (see graphics_values.h).
#include "drawing/graphics_values.h"

#include <cstring>

#include "core/array.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"

namespace {

// Rebuilds a 16-bit half float as the bits of a 32-bit float: the sign moves from bit 15 to bit
// 31, the exponent is rebiased and the 10-bit mantissa moves up by 13.
float HalfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Shifts until the implicit leading bit (0x400) appears, which ends because mant is not zero
      // here. For mant 0x200 one shift leaves e = 0, so the exponent field is 112 and the result
      // is 2^-15.
      do {
        e++;
        mant <<= 1;
      } while (!(mant & 0x400));
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // Infinity has a zero mantissa and NaN a non-zero one, so keeping the mantissa keeps them
    // apart.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    // 112 is the difference of the two biases, 127 - 15. 0x3C00 has exponent 15, which becomes
    // 127, giving 1.0.
    bits = sign | (exp + 112) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

template <typename T>
T Load(const uint8_t* p) {
  T v;
  // Copying bytes avoids reading a typed value through a pointer that may not be aligned for it.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void Array_PushValue(RValue* target, const RValue* value) {
  if (!target || !value || (target->kind & 0xFFFFFF) != kValueArray || !target->arr) return;
  // Writing at index length, one past the last element, is what makes this an append.
  Array_SetElementInPlace(target, value, nullptr, target->arr->length);
}

void RefCountedArray_Push(RefCountedArray* array, const RValue* value) {
  if (!array || !value) return;
  // The element setter takes its array inside a value, so the bare array is wrapped in a temporary
  // one.
  RValue holder{};
  holder.arr = array;
  holder.kind = kValueArray;
  Array_SetElementInPlace(&holder, value, nullptr, array->length);
}

int32_t RValue_GetArrayLength(const RValue* value) {
  if (!value || (value->kind & 0xFFFFFF) != kValueArray || !value->arr) return -1;
  return value->arr->length;
}

static RefCountedArray* NewArray(RValue* value, int32_t n) {
  RefCountedArray* a = Array_Create();
  if (n > 0) {
    a->items = static_cast<RValue*>(MEM_ALLOC(size_t(n) * sizeof(RValue), true));
    // The length is set only once the storage exists. The fill loops run to a->length rather than
    // n, so a failed allocation or n <= 0 writes nothing.
    if (a->items) a->length = a->capacity = n;
  }
  value->arr = a;
  value->flags = 0;
  value->kind = kValueArray;
  return a;
}

void Array_CreateReals(RValue* value, int32_t n, const double* reals) {
  RefCountedArray* a = NewArray(value, n);
  for (int32_t i = 0; i < a->length; i++) RValue_FromReal(&a->items[i], reals[i]);
}

void Array_CreateReals(RValue* value, std::initializer_list<double> reals) {
  Array_CreateReals(value, int32_t(reals.size()), reals.begin());
}

void Array_CreateMixed(RValue* value, int32_t n, const std::pair<double, const char*>* pairs) {
  RefCountedArray* a = NewArray(value, n);
  for (int32_t i = 0; i < a->length; i++) {
    // The text pointer decides the type: a null one selects the number, while an empty text still
    // makes a string.
    if (pairs[i].second) RValue_CreateString(&a->items[i], pairs[i].second);
    else RValue_FromReal(&a->items[i], pairs[i].first);
  }
}

// These sizes match the bytes that Pixel_ToValue reads for each format, so a new format has to be
// added in both places.
int32_t Pixel_FormatSize(int format) {
  switch (format) {
    case 6: case 10: return 4;
    case 9: case 11: case 13: return 2;
    case 12: return 1;
    case 14: return 8;
    case 15: return 16;
    default: return 0;
  }
}

int32_t Pixel_ToValue(RValue* value, const uint8_t* p, int format) {
  // Set first, so that a null pixel or an unknown format leaves a defined 0 behind.
  RValue_SetReal(value, 0.0);
  if (!p) return 0;
  switch (format) {
    case 6:
      RValue_SetReal(value, double(Load<uint32_t>(p)));
      return 1;
    case 9:
      RValue_Free(value);
      Array_CreateReals(value, {double(HalfToFloat(Load<uint16_t>(p))), 0.0, 0.0, 0.0});
      return 1;
    case 10:
      RValue_Free(value);
      Array_CreateReals(value, {double(Load<float>(p)), 0.0, 0.0, 0.0});
      return 1;
    case 11: {
      uint16_t v = Load<uint16_t>(p);
      // Widens a 4-bit channel to 8 bits, truncating: 15 becomes 255. The channels are also
      // reordered, bits 8-11 going to the lowest byte and bits 0-3 to the third. 0xF00F therefore
      // gives 0xFFFF0000.
      auto field = [&](int shift) { return uint32_t(float((v >> shift) & 0xF) / 15.0f * 255.0f); };
      RValue_SetReal(value, double(field(8) | field(4) << 8 | field(0) << 16 | field(12) << 24));
      return 1;
    }
    case 12:
      RValue_SetReal(value, double(p[0]));
      return 1;
    case 13:
      RValue_SetReal(value, double(Load<uint16_t>(p)));
      return 1;
    case 14: {
      double c[4];
      for (int i = 0; i < 4; i++) c[i] = double(HalfToFloat(Load<uint16_t>(p + 2 * i)));
      RValue_Free(value);
      Array_CreateReals(value, 4, c);
      return 1;
    }
    case 15: {
      double c[4];
      for (int i = 0; i < 4; i++) c[i] = double(Load<float>(p + 4 * i));
      RValue_Free(value);
      Array_CreateReals(value, 4, c);
      return 1;
    }
    default:
      return -1;
  }
}
