// Script views of sequences and curves: the property rows their classes
// register.
#include "sequences/anim_curve.h"
#include "sequences/sequence.h"

const NativePropertyRow* Sequence_ViewRows(int32_t* count) {
  *count = 0;
  return nullptr;
}

const NativePropertyRow* AnimCurve_ViewRows(int32_t, int32_t* count) {
  *count = 0;
  return nullptr;
}
