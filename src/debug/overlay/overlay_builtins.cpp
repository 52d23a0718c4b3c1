// The script side of the debug overlay: ref_create and the dbg_* built-ins
// (registered with the graphics built-ins). Main thread only.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/variable_names.h"
#include "core/with_loop.h"
#include "corelib/misc_builtins.h"
#include "debug/overlay/overlay_backend.h"
#include "debug/overlay/overlay_controls.h"
#include "debug/overlay/overlay_refs.h"
#include "debug/overlay/overlay_views.h"
#include "drawing/graphics_builtins.h"
#include "io/load_save.h"

namespace {

// Smallest positive normal double and the largest double: the real sliders'
// default bounds.
constexpr double kSliderMin = 2.2250738585072014e-308;
constexpr double kSliderMax = 1.7976931348623157e308;

// An argument passed as undefined counts as left out, so a script can skip one optional argument
// and still give a later one.
bool Given(int argc, RValue* args, int i) { return i < argc && args[i].kind != kValueUndefined; }

// A reference packs its kind into the high 32 bits of the payload and its index into the low 32:
// 0x0000000500000003 is kind 5, index 3. The unsigned shift keeps a set top bit from spreading.
int32_t RefKindOf(const RValue* v) { return int32_t(uint64_t(v->i64) >> 32); }
// This and the tests below mask the kind first, so bits outside the kind word don't affect the
// comparison.
bool IsRef(const RValue* v) { return (v->kind & kKindWordMask) == kValueRef; }
bool IsDbgRef(const RValue* v) { return IsRef(v) && RefKindOf(v) == kRefDbgRef; }
bool IsString(const RValue* v) { return (v->kind & kKindWordMask) == kValueString; }
bool IsArray(const RValue* v) { return (v->kind & kKindWordMask) == kValueArray; }
// A struct value with a null object fails the test, so callers can use obj without checking it
// again.
bool IsStruct(const RValue* v) { return (v->kind & kKindWordMask) == kValueStruct && v->obj != nullptr; }

// A builder that received no text has null data, which becomes an empty string instead of being
// handed to the std::string constructor.
std::string TextOf(const RValue* v) {
  TextBuilder b;
  RValue_AppendText(v, &b);
  return b.data != nullptr ? std::string(b.data, size_t(b.length)) : std::string();
}

// Frees what the result held before overwriting it. A null pointer is stored as a pointer value
// too, so callers that want the result left alone when nothing was made must test before calling.
void SetPointer(RValue& result, const void* p) {
  RValue_Free(&result);
  result.ptr = const_cast<void*>(p);
  result.flags = 0;
  result.kind = kValuePtr;
}

// A checked "dbgref" id of one argument (reports a bad one).
int32_t RefArg(RValue* args, int i) {
  return Arg_GetRefIndex(args, i, kRefDbgRef, DbgRef_Count(), static_cast<void* const*>(nullptr), false, false);
}

// Runs make(id) for one reference argument, or for each "dbgref" element of
// an array (others skipped); the result is the last control made.
template <typename Make>
void ForEachRef(RValue& result, RValue* args, int i, Make make) {
  // Stays null until make returns a control. If none is made, the result is left exactly as the
  // caller passed it.
  DBGControl* last = nullptr;
  if (IsArray(&args[i])) {
    const RefCountedArray* a = args[i].arr;
    // A null array has no elements, so the loop body never runs for it.
    for (int32_t k = 0; a != nullptr && k < a->length; ++k) {
      const RValue& e = a->items[k];
      if (!IsDbgRef(&e)) continue;
      // The low half of the payload is the id; the kind in the high half was checked just above.
      const int32_t id = int32_t(uint32_t(uint64_t(e.i64)));
      // An element whose reference no longer resolves is passed over quietly, so the rest of the
      // array still gets its controls. A single reference goes through RefArg below instead, which
      // reports a bad one.
      if (DbgRef_Get(id) == nullptr) continue;
      if (DBGControl* c = make(id)) last = c;
    }
  } else {
    if (DBGControl* c = make(RefArg(args, i))) last = c;
  }
  if (last != nullptr) SetPointer(result, last);
}

const char* LabelArg(int argc, RValue* args, int i, std::string* hold) {
  // Null means that no label was given, which the control creators can tell apart from an empty
  // label. The text lives in hold, so the returned pointer is good only while the caller's string
  // exists and is unchanged.
  if (!Given(argc, args, i)) return nullptr;
  *hold = TextOf(&args[i]);
  return hold->c_str();
}

// The object that owns a variable: a struct itself, else the first instance of
// the target (instance id, object index, self, other ...).
QZObjectBase* OwnerOf(RValue* target, CInstance* self, CInstance* other) {
  // A struct names its owner directly; other targets have to be resolved by the loop below.
  if (IsStruct(target)) return target->obj;
  WithLoop loop;
  CInstance* s = self;
  CInstance* o = other;
  // Begin moves s to the first match, and a count of zero or less means there is none. The loop
  // works on the local copies s and o, and the match is saved before End, which receives their
  // addresses again.
  QZObjectBase* first = WithLoop_Begin(&loop, &s, &o, target) > 0 ? reinterpret_cast<QZObjectBase*>(s) : nullptr;
  // End runs even when nothing matched, so each Begin has its End.
  WithLoop_End(&loop, &s, &o);
  return first;
}

// The "dbgref" id a button's callback names: the reference itself, or a new
// hidden global holding a callable value; -1 (after the error) otherwise.
int32_t CallbackRef(RValue* args, int i, const char* error) {
  // The reference test comes first, so an existing reference is used as it is and not wrapped in a
  // second one.
  if (IsDbgRef(&args[i])) return RefArg(args, i);
  if (Method_IsCallable(&args[i])) return DbgRef_HoldFunction(&args[i]);
  Error_RaiseText(error);
  return -1;
}

// The && chain runs op only on a pointer value. A missing argument or one of another kind gives
// false without an error, so scripts can pass whatever an earlier dbg_ call returned. All the
// delete, exists and set-current built-ins below share this path.
void PointerResult(RValue& result, int argc, RValue* args, bool (*op)(const void*)) {
  const bool ok = argc > 0 && (args[0].kind & kKindWordMask) == kValuePtr && op(args[0].ptr);
  RValue_SetBool(&result, ok);
}

}  // namespace

// ---------------------------------------------------------------- ref_create

void F_RefCreate(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args) {
  if (argc < 1) {
    Error_RaiseText("Unable to create a ref");
    return;
  }
  int32_t id = -1;
  // Two forms share this function: a first argument that is itself a "dbgref" derives a new
  // reference from it, while any other names an owner whose variable is referenced.
  if (IsDbgRef(&args[0])) {
    const int32_t base = RefArg(args, 0);
    // The base must still resolve, because each of the creators below builds on it.
    if (DbgRef_Get(base) == nullptr) return;
    if (argc < 2) {
      id = DbgRef_CreateElement(base, kDbgRefNoIndex);
    } else if (IsDbgRef(&args[1])) {
      // The key is a reference itself, unlike the fixed index used further down. This case must be
      // tested before the general IsRef case, which rejects references of other kinds.
      id = DbgRef_CreateKeyedElement(base, RefArg(args, 1));
    } else if (IsRef(&args[1])) {
      Error_Raise("argument 1 invalid handle, expecting dbgref got %s", RefKind_GetName(RefKindOf(&args[1])));
      return;
    } else if (IsString(&args[1])) {
      // A name selects a member of what the base refers to, and the third argument can then index
      // into that member.
      const int32_t slot = Variable_SlotForName(0, RValue_GetStringOrEmpty(&args[1]));
      id = DbgRef_CreateMember(base, slot, Given(argc, args, 2) ? Arg_GetInt32(args, 2) : kDbgRefNoIndex);
    } else {
      int32_t index = Arg_GetInt32(args, 1);
      if (Given(argc, args, 2)) {
        index = Arg_GetInt32(args, 2);
        if (index < 0) index = kDbgRefNoIndex;
      }
      id = DbgRef_CreateElement(base, index);
    }
  } else {
    // Instance and object references pass because OwnerOf can resolve them to an instance. Every
    // other kind is refused here, before the owner lookup.
    if (IsRef(&args[0]) && RefKindOf(&args[0]) != kRefInstance && RefKindOf(&args[0]) != kRefObject) {
      Error_Raise("argument 0 invalid handle, expecting dbgref got %s", RefKind_GetName(RefKindOf(&args[0])));
      return;
    }
    // With a single argument there is no variable to refer to, so the owner stays null and the
    // call ends in the same error as a target without instances.
    QZObjectBase* owner = argc >= 2 ? OwnerOf(&args[0], self, other) : nullptr;
    if (owner == nullptr) {
      Error_RaiseText("Unable to create a ref");
      return;
    }
    std::string name;
    int32_t slot;
    // The variable can be given by name or by slot number. DbgRef_Create needs both, so whichever
    // is missing is looked up from the other.
    if (IsString(&args[1])) {
      name = RValue_GetStringOrEmpty(&args[1]);
      slot = Variable_SlotForName(0, name.c_str());
    } else {
      slot = Arg_GetInt32(args, 1);
      const char* n = Variable_GetName(0, slot);
      // A slot without a name gives an empty string, since constructing std::string from null is
      // undefined.
      name = n != nullptr ? n : "";
    }
    // A reference as the third argument must be caught before the integer conversion below, or it
    // would be read as a fixed index.
    if (Given(argc, args, 2) && IsDbgRef(&args[2])) {
      id = DbgRef_CreateKeyedVariable(name.c_str(), owner, slot, RefArg(args, 2));
    } else if (Given(argc, args, 2)) {
      const int32_t index = Arg_GetInt32(args, 2);
      // Any negative index means the whole variable: both -1 and -7 become kDbgRefNoIndex.
      id = DbgRef_Create(name.c_str(), owner, slot, index < 0 ? kDbgRefNoIndex : index);
    } else {
      id = DbgRef_Create(name.c_str(), owner, slot, kDbgRefNoIndex);
    }
  }
  // A negative id leaves the result untouched.
  if (id >= 0) DbgRef_MakeValue(&result, id);
}

// ---------------------------------------------------------------- views and sections

void F_DbgView(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // Only the argument count is tested here, so an undefined name is converted to text like any
  // other value.
  std::string name = argc > 0 ? TextOf(&args[0]) : std::string();
  // Without the visible argument a view is shown.
  const bool visible = Given(argc, args, 1) ? Arg_GetBool(args, 1) : true;
  const int32_t x = Given(argc, args, 2) ? Arg_GetInt32(args, 2) : -1;
  const int32_t y = Given(argc, args, 3) ? Arg_GetInt32(args, 3) : -1;
  const int32_t w = Given(argc, args, 4) ? Arg_GetInt32(args, 4) : 500;
  const int32_t h = Given(argc, args, 5) ? Arg_GetInt32(args, 5) : 400;
  SetPointer(result, DbgView_Create(name.c_str(), visible, x, y, w, h));
}

void F_DbgSection(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  std::string name = argc > 0 ? TextOf(&args[0]) : std::string();
  SetPointer(result, DbgSection_Create(name.c_str(), Given(argc, args, 1) ? Arg_GetBool(args, 1) : true));
}

void F_DbgViewDelete(RValue& r, CInstance*, CInstance*, int argc, RValue* args) { PointerResult(r, argc, args, DbgView_Delete); }
void F_DbgViewExists(RValue& r, CInstance*, CInstance*, int argc, RValue* args) { PointerResult(r, argc, args, DbgView_Exists); }
void F_DbgSectionDelete(RValue& r, CInstance*, CInstance*, int argc, RValue* args) {
  PointerResult(r, argc, args, DbgSection_Delete);
}
void F_DbgSectionExists(RValue& r, CInstance*, CInstance*, int argc, RValue* args) {
  PointerResult(r, argc, args, DbgSection_Exists);
}
void F_DbgSetView(RValue& r, CInstance*, CInstance*, int argc, RValue* args) { PointerResult(r, argc, args, DbgView_SetCurrent); }
void F_DbgSetSection(RValue& r, CInstance*, CInstance*, int argc, RValue* args) {
  PointerResult(r, argc, args, DbgSection_SetCurrent);
}
void F_DbgControlDelete(RValue& r, CInstance*, CInstance*, int argc, RValue* args) {
  PointerResult(r, argc, args, DbgControl_Delete);
}
void F_DbgControlExists(RValue& r, CInstance*, CInstance*, int argc, RValue* args) {
  PointerResult(r, argc, args, DbgControl_Exists);
}

// ---------------------------------------------------------------- controls

void F_DbgCheckbox(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  // Without the reference argument the control built-ins return at once and leave the result as it
  // was.
  if (argc < 1) return;
  std::string hold;
  const char* label = LabelArg(argc, args, 1, &hold);
  // Every control made from an array gets the same label. The pointer stays good throughout
  // because hold outlives the call.
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgCheckBox_Create(label, id); });
}

void F_DbgColour(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  std::string hold;
  const char* label = LabelArg(argc, args, 1, &hold);
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgColour_Create(label, id); });
}

void F_DbgWatch(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  std::string hold;
  const char* label = LabelArg(argc, args, 1, &hold);
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgWatch_Create(label, id); });
}

void F_DbgSlider(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  const double lo = Given(argc, args, 1) ? Arg_GetReal(args, 1) : kSliderMin;
  const double hi = Given(argc, args, 2) ? Arg_GetReal(args, 2) : kSliderMax;
  std::string hold;
  const char* label = argc >= 4 ? LabelArg(argc, args, 3, &hold) : nullptr;
  // A step of -1.0 tells the slider that none was given.
  const double step = argc >= 5 && Given(argc, args, 4) ? Arg_GetReal(args, 4) : -1.0;
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgSlider_Create(label, id, lo, hi, step); });
}

void F_DbgSliderInt(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  // Without bounds an integer slider runs from 0 to the largest 32-bit number.
  const double lo = Given(argc, args, 1) ? Arg_GetReal(args, 1) : 0.0;
  // A double holds INT32_MAX exactly, so the default upper bound is not rounded.
  const double hi = Given(argc, args, 2) ? Arg_GetReal(args, 2) : double(INT32_MAX);
  std::string hold;
  const char* label = argc >= 4 ? LabelArg(argc, args, 3, &hold) : nullptr;
  const double step = argc >= 5 && Given(argc, args, 4) ? Arg_GetReal(args, 4) : -1.0;
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgSliderInt_Create(label, id, lo, hi, step); });
}

void F_DbgDropDown(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 2) return;
  std::string hold;
  // Two forms: an array supplies the values, with their texts taken from the label array or from
  // the values themselves; otherwise the second argument is one text that describes all entries.
  if (IsArray(&args[1])) {
    const RefCountedArray* values = args[1].arr;
    const int32_t n = values != nullptr ? values->length : 0;
    // Sized once up front, so an entry that gets no text below is still a valid empty string.
    std::vector<std::string> texts(size_t(std::max(n, 0)));
    const char* label = nullptr;
    const RefCountedArray* labels = Given(argc, args, 2) && IsArray(&args[2]) ? args[2].arr : nullptr;
    for (int32_t i = 0; i < n; ++i) {
      // A label array may be shorter than the value array: values [1, 2, 3] with labels ["a", "b"]
      // give the texts "a", "b" and "". Surplus labels are ignored.
      if (labels == nullptr) texts[size_t(i)] = TextOf(&values->items[i]);
      else if (i < labels->length) texts[size_t(i)] = TextOf(&labels->items[i]);
    }
    // A label array takes the third argument, which moves the control's own label to the fourth.
    // Without one, the third argument is the control's label.
    if (labels != nullptr) label = LabelArg(argc, args, 3, &hold);
    else label = LabelArg(argc, args, 2, &hold);
    // The pointers refer into texts, so texts must not change from here until the controls are
    // made.
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    ForEachRef(result, args, 0, [&](int32_t id) {
      return DbgDropDown_CreateFromValues(label, id, n, ptrs.data(), n > 0 ? values->items : nullptr);
    });
    return;
  }
  // In the text form the third argument can only be the control's label, so an array there is an
  // error.
  if (Given(argc, args, 2) && IsArray(&args[2])) {
    Error_RaiseText("dbg_drop_down :: when value array is not provided, label array is not supported.");
    return;
  }
  const std::string entries = TextOf(&args[1]);
  const char* label = LabelArg(argc, args, 2, &hold);
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgDropDown_CreateFromText(label, id, entries.c_str()); });
}

void F_DbgText(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  // An array takes the reference path, where elements that are not references are skipped, so an
  // array without any makes no control. Anything else is shown as fixed text, passed with -1 in
  // place of a reference id.
  if (IsDbgRef(&args[0]) || IsArray(&args[0])) {
    ForEachRef(result, args, 0, [&](int32_t id) { return DbgText_Create(nullptr, id); });
    return;
  }
  const std::string text = TextOf(&args[0]);
  SetPointer(result, DbgText_Create(text.c_str(), -1));
}

void F_DbgTextSeparator(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  const int32_t align = Given(argc, args, 1) ? Arg_GetInt32(args, 1) : 0;
  // The same split as in dbg_text: references pass a null text and an id, fixed text passes -1 as
  // the id.
  if (IsDbgRef(&args[0]) || IsArray(&args[0])) {
    ForEachRef(result, args, 0, [&](int32_t id) { return DbgTextSeparator_Create(nullptr, id, align); });
    return;
  }
  const std::string text = TextOf(&args[0]);
  SetPointer(result, DbgTextSeparator_Create(text.c_str(), -1, align));
}

void F_DbgTextInput(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  std::string hold, kind = "s";
  const char* label = LabelArg(argc, args, 1, &hold);
  if (Given(argc, args, 2)) kind = TextOf(&args[2]);
  ForEachRef(result, args, 0, [&](int32_t id) { return DbgTextInput_Create(label, id, kind.c_str()); });
}

void F_DbgSameLine(RValue& result, CInstance*, CInstance*, int, RValue*) { SetPointer(result, DbgSameLine_Create()); }

void F_DbgButton(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 2) return;
  const std::string label = TextOf(&args[0]);
  const int32_t w = Given(argc, args, 2) ? Arg_GetInt32(args, 2) : 150;
  const int32_t h = Given(argc, args, 3) ? Arg_GetInt32(args, 3) : 25;
  const int32_t id = CallbackRef(args, 1, "argument 1 needs to be function");
  // CallbackRef has already raised the error, so no button is made and the result stays as it was.
  if (id < 0) return;
  if (DBGControl* c = DbgButton_Create(label.c_str(), id, w, h)) SetPointer(result, c);
}

void F_DbgSprite(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 2) return;
  std::string hold;
  const char* label = LabelArg(argc, args, 2, &hold);
  const int32_t w = Given(argc, args, 3) ? Arg_GetInt32(args, 3) : -1;
  const int32_t h = Given(argc, args, 4) ? Arg_GetInt32(args, 4) : -1;
  // Two arrays are paired index by index up to the shorter length: lengths 3 and 5 give at most 3
  // sprites. A pair is skipped when either side is not a reference. If only one argument is an
  // array, the single path below applies, which needs a reference for both.
  if (IsArray(&args[0]) && IsArray(&args[1])) {
    const RefCountedArray* a = args[0].arr;
    const RefCountedArray* b = args[1].arr;
    const int32_t n = a != nullptr && b != nullptr ? std::min(a->length, b->length) : 0;
    DBGControl* last = nullptr;
    for (int32_t i = 0; i < n; ++i) {
      if (!IsDbgRef(&a->items[i]) || !IsDbgRef(&b->items[i])) continue;
      if (DBGControl* c = DbgSprite_Create(label, int32_t(uint32_t(uint64_t(a->items[i].i64))),
                                           int32_t(uint32_t(uint64_t(b->items[i].i64))), w, h))
        last = c;
    }
    if (last != nullptr) SetPointer(result, last);
    return;
  }
  const int32_t s = RefArg(args, 0), f = RefArg(args, 1);
  if (DBGControl* c = DbgSprite_Create(label, s, f, w, h)) SetPointer(result, c);
}

void F_DbgSpriteButton(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 3) return;
  const int32_t fn = CallbackRef(args, 0, "argument 0 needs to be function");
  // Stops before the sprite arguments are read, so a bad callback is the first thing reported.
  if (fn < 0) return;
  const int32_t s = RefArg(args, 1), f = RefArg(args, 2);
  // Arguments 3 to 8 fill these in order, and any that is missing or undefined stays 0. The two
  // colours follow as arguments 9 and 10.
  int32_t n[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i)
    if (Given(argc, args, 3 + i)) n[i] = Arg_GetInt32(args, 3 + i);
  // Colours are read as 64-bit and cut to the low 32 bits, because a value such as 0xFFFFFFFF does
  // not fit a signed 32-bit integer.
  const uint32_t background = Given(argc, args, 9) ? uint32_t(Arg_GetInt64(args, 9)) : 0xFF000000u;
  const uint32_t tint = Given(argc, args, 10) ? uint32_t(Arg_GetInt64(args, 10)) : 0xFFFFFFFFu;
  if (DBGControl* c = DbgSpriteButton_Create(fn, s, f, n[0], n[1], n[2], n[3], n[4], n[5], background, tint))
    SetPointer(result, c);
}

// ---------------------------------------------------------------- fonts and pads

void F_DbgAddFontGlyphs(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) return;
  const std::string name = TextOf(&args[0]);
  const int32_t size = Given(argc, args, 1) ? Arg_GetInt32(args, 1) : 8;
  const int32_t range = Given(argc, args, 2) ? Arg_GetInt32(args, 2) : -1;
  int32_t bytes = 0;
  // A save file takes precedence over a bundled file of the same name. If it exists but can't be
  // read, data is null and the bundle is tried as well.
  uint8_t* data = LoadSave_SaveFileExists(name.c_str()) ? LoadSave_ReadSaveFile(name.c_str(), &bytes) : nullptr;
  if (data == nullptr) data = LoadSave_ReadBundleFile(name.c_str(), &bytes);
  // A font found in neither place is ignored without an error.
  if (data == nullptr) return;
  DebugOverlay_QueueFont(data, bytes, size, range);
  // The buffer goes away right after queuing, so DebugOverlay_QueueFont can't rely on this pointer
  // when the fonts are merged at a later frame.
  MEM_FREE(data);
}

void F_DbgGetGamepadInput(RValue& result, CInstance*, CInstance*, int, RValue*) {
  const DebugOverlayState& o = Misc_DebugOverlay();
  // -1 means gamepad input is off, and -3 means it is on with no fixed pad, the stored index being
  // -1. Otherwise the pad index itself is returned, so index 2 gives 2.0. The separate -3 keeps
  // the two negative cases apart.
  RValue_SetReal(&result, !o.gamepadInput ? -1.0 : o.gamepadIndex == -1 ? -3.0 : double(o.gamepadIndex));
}
