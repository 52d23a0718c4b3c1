// What every sequence script view shares: the index a getter or setter gets
// for a whole-value access, the refusal of an index on a plain property, and
// the readers of struct and array arguments. Used by the view modules
// (sequence_view.cpp, sequence_track_view.cpp, sequence_instance_view.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/array.h"
#include "core/object.h"
#include "core/rvalue.h"

// The index a getter or setter receives for the whole value: the runtime's
// whole-value index, sign-extended.
constexpr int64_t kSeqViewNoIndex = kArrayWholeValue;

// Raises "trying to index a property which is not an array" when an index is
// given; true when it did.
bool SeqView_RefuseIndex(int64_t index);
// The object of a struct value, else null.
QZObjectBase* SeqView_StructOf(const RValue* value);
// The object of a struct value when its kind is `kind`, else null.
QZObjectBase* SeqView_StructOfKind(const RValue* value, int32_t kind);
// The array record of an array value, else null.
const RefCountedArray* SeqView_ArrayOf(const RValue* value);
// A text value; a missing text gives the empty string.
void SeqView_SetText(RValue* out, const std::optional<std::string>& text);
// The text of any value (non-strings formatted as text).
std::string SeqView_TextOf(const RValue* value);
// The object as a struct value, or the number -1 when there is none.
void SeqView_SetObjectOrMinusOne(RValue* out, QZObjectBase* object);
// Raises "trying to access index %d from an array with %d elements" when the
// index lies outside [0, count); true when it did.
bool SeqView_RefuseRange(int64_t index, int32_t count);
// A colour component in 0..1 as a byte: times 255, truncated, held to 0..255
// (not-a-number gives 0), as evaluation packs colours.
uint32_t SeqView_ColourByte(double unit);
// A colour word from any value: whole numbers beyond 2^31 (0xFF000000 and
// up, which scripts write for opaque colours) keep their low 32 bits.
uint32_t SeqView_ColourWord(const RValue* value);
