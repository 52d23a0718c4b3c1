// layer_text_*: create, find, destroy, read and change the text items of the
// target room. Wrong or stale ids, other kinds and elements waiting for
// removal are silent: setters do nothing, getters give their defaults.
#include <type_traits>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "drawing/font.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_pool.h"

namespace {

// Every lookup in this file filters by this kind, so ids of sprites or other elements are treated
// as missing.
constexpr LayerElementKind kKind = LayerElementKind::kTextItem;

LayerTextItemElement* TextItem(RValue* args) {
  return static_cast<LayerTextItemElement*>(LayerArg_Element(Layer_GetTargetRoom(), args, 0, kKind));
}

// Creation and the font setter both resolve fonts here, so they accept the same values.
int32_t FontArg(RValue* args, int32_t index) {
  return Arg_GetRefIndex(args, index, kRefFont, Font_Count(), static_cast<void* const*>(nullptr), false, false);
}

// Frees what the result held before overwriting it. The wide field is zeroed before the narrow one
// is written; the other way round, the zero could wipe the value if the two share storage.
void SetInt32(RValue& result, int32_t v) {
  RValue_Free(&result);
  result.i64 = 0;
  result.i32 = v;
  result.flags = 0;
  result.kind = kValueInt32;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  // Has its own check with its own message instead of Layer_CountOk, and takes exactly five
  // arguments.
  if (argc != 5) {
    Error_Raise("layer_textitem_create() - wrong number of arguments");
    return;
  }
  CRoom* room = Layer_GetTargetRoom();
  CLayer* layer = LayerArg_Layer(room, args, 0);
  if (layer == nullptr) {
    Error_Raise("layer_textitem_create() - could not find specified layer in current room\n");
    return;
  }
  // Every argument is read before a record is taken: a getter's error must
  // not leave a record out of its pool.
  const int32_t font = FontArg(args, 3);
  const float x = Arg_GetFloat(args, 1), y = Arg_GetFloat(args, 2);
  const char* text = Arg_GetString(args, 4);
  auto* e = Layer_Take<LayerTextItemElement>();
  e->font = font;
  e->x = x;
  e->y = y;
  // A null string is stored as empty text.
  e->text = text != nullptr ? text : "";
  // The record joins the layer only after all its fields are set, and the id it gets there is the
  // script's result.
  LayerResult_Real(result, Layer_AddElement(room, layer, e));
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerElement_Exists(kKind, result, argc, args);
}

void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerElement_GetId(kKind, result, argc, args);
}

// ---- setters ----

template <auto Field, int Initial>
void FloatSetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // The field is a template argument, so each table row gets its own setter. Initial is the fixed
  // result, returned on success too, and not the field's former value.
  LayerResult_Real(result, Initial);
  if (!Layer_CountOk(argc, 2)) return;
  // The value is read only once the element is found, so a bad value for a missing element goes
  // unnoticed. The other setters here keep the same order.
  if (LayerTextItemElement* e = TextItem(args)) e->*Field = Arg_GetFloat(args, 1);
}

template <auto Field>
void IntSetter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  // The type behind the member pointer comes out as a reference, which has to be stripped before
  // it can be a cast target. The integer is then converted to whatever type the field has.
  if (LayerTextItemElement* e = TextItem(args)) e->*Field = static_cast<std::remove_reference_t<decltype(e->*Field)>>(Arg_GetInt32(args, 1));
}

// layer_text_x/y (no count check of their own): an element a UI text item owns
// moves through its UI layer.
template <bool Vertical>
void F_Position(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  // Protects the read of args[1]. Extra arguments are simply ignored, unlike in the setters that
  // use Layer_CountOk.
  if (argc < 2) return;  // no value to read
  LayerTextItemElement* e = TextItem(args);
  if (e == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  const LayerUIHooks& ui = Layer_UIHooks();
  // The hook is asked only for an element on a layer that is not of the room kind, and only if one
  // is installed. When it returns true it has dealt with the move and the field is not written
  // here; when it returns false, the plain write below still happens.
  if (e->layer != nullptr && e->layer->spaceKind != kLayerKindRoom && ui.moveElement != nullptr &&
      ui.moveElement(e, Vertical, v))
    return;
  (Vertical ? e->y : e->x) = v;
}

// layer_text_xscale/yscale (no count check of their own): a UI text item's
// scale, else the element's.
template <bool Vertical>
void F_Scale(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (argc < 2) return;
  LayerTextItemElement* e = TextItem(args);
  if (e == nullptr) return;
  const float v = Arg_GetFloat(args, 1);
  const LayerUIHooks& ui = Layer_UIHooks();
  // The same arrangement as for the position, with the hook for scaling: a refusal from it falls
  // through to the element's own scale.
  if (e->layer != nullptr && e->layer->spaceKind != kLayerKindRoom && ui.scaleTextItem != nullptr &&
      ui.scaleTextItem(e, Vertical, v))
    return;
  (Vertical ? e->yScale : e->xScale) = v;
}

void F_Font(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  // The element first: a bad font for a missing element raises nothing.
  if (LayerTextItemElement* e = TextItem(args)) e->font = FontArg(args, 1);
}

void F_Text(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerTextItemElement* e = TextItem(args)) {
    const char* text = Arg_GetString(args, 1);
    e->text = text != nullptr ? text : "";
  }
}

// Replaces the lowest byte of the alignment word and keeps everything above it. With 0x0201
// stored, an argument of 2 gives 0x0202. Larger arguments are cut to a byte, so 258 also stores 2.
void F_Halign(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerTextItemElement* e = TextItem(args))
    e->alignment = (e->alignment & ~0xFFu) | (static_cast<uint32_t>(Arg_GetInt32(args, 1)) & 0xFFu);
}

// Keeps only the lowest byte, the horizontal part, and puts the new value in the byte above it;
// bits from 16 up become 0. With 0x0201 stored, an argument of 1 gives 0x0101. The shift binds
// tighter than the or, so it applies to the new value alone.
void F_Valign(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerTextItemElement* e = TextItem(args))
    e->alignment = (e->alignment & 0xFFu) | (static_cast<uint32_t>(Arg_GetInt32(args, 1)) & 0xFFu) << 8;
}

void F_Wrap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 2)) return;
  if (LayerTextItemElement* e = TextItem(args)) e->wrap = Arg_GetBool(args, 1);
}

// ---- getters ----

template <auto Field, int Initial, int Missing>
void Getter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Two defaults follow each other: Initial stays when the count is wrong, and Missing replaces it
  // once the count is right. For the alpha getter, a wrong count gives -1 and an unknown element
  // gives 1, the look of an opaque item.
  LayerResult_Real(result, Initial);
  if (!Layer_CountOk(argc, 1)) return;
  LayerResult_Real(result, Missing);
  if (LayerTextItemElement* e = TextItem(args)) LayerResult_Real(result, static_cast<double>(e->*Field));
}

// layer_text_get_x/y: no count check of their own.
template <bool Vertical>
void F_GetPosition(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (argc < 1) return;
  // Reads the element's own fields and does not ask the UI hooks, even though the position setters
  // may go through them.
  if (LayerTextItemElement* e = TextItem(args)) LayerResult_Real(result, Vertical ? e->y : e->x);
}

void F_GetFont(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  // A found element gives a font reference, while a missing one leaves the plain number 0. A
  // script that tests the type can tell the two apart.
  if (LayerTextItemElement* e = TextItem(args)) LayerResult_Ref(result, kRefFont, e->font);
}

void F_GetText(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  // Until an element is found the result is the number 0, not a string.
  if (LayerTextItemElement* e = TextItem(args)) {
    RValue_Free(&result);
    RValue_SetString(&result, e->text.c_str());
  }
}

template <int Shift>
void F_GetAlign(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, 0);
  if (!Layer_CountOk(argc, 1)) return;
  // Undoes the packing of the two alignment setters: from 0x0201, a shift of 0 gives 1 and a shift
  // of 8 gives 2. The mask drops the other byte, and the result is an int32 where the default is a
  // real.
  if (LayerTextItemElement* e = TextItem(args)) SetInt32(result, static_cast<int32_t>((e->alignment >> Shift) & 0xFFu));
}

void F_GetWrap(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  LayerResult_Real(result, -1);
  if (!Layer_CountOk(argc, 1)) return;
  // With a correct count, an unknown element gives the same 0 as an item with wrapping off; only a
  // wrong count shows as -1.
  LayerResult_Real(result, 0);
  if (LayerTextItemElement* e = TextItem(args)) LayerResult_Real(result, e->wrap ? 1 : 0);
}

using T = LayerTextItemElement;
constexpr LayerBuiltinOwner R = LayerBuiltinOwner::kRooms;

// The numbers in the template arguments are the defaults scripts see: one for a setter, its fixed
// result, and two for a getter, first for a wrong count and then for a missing element. Fields
// that need packing, a UI hook or a result that is not a plain number have functions of their own.
const LayerBuiltinEntry kTable[] = {
    {"layer_text_get_id", F_GetId, 2, R},
    {"layer_text_exists", F_Exists, 2, R},
    {"layer_text_create", F_Create, 5, R},
    {"layer_text_destroy", F_LayerElementDestroy, 1, R},
    {"layer_text_x", F_Position<false>, 2, R},
    {"layer_text_y", F_Position<true>, 2, R},
    {"layer_text_angle", FloatSetter<&T::angle, -1>, 2, R},
    {"layer_text_xscale", F_Scale<false>, 2, R},
    {"layer_text_yscale", F_Scale<true>, 2, R},
    {"layer_text_blend", IntSetter<&T::blend>, 2, R},
    {"layer_text_alpha", FloatSetter<&T::alpha, -1>, 2, R},
    {"layer_text_font", F_Font, 2, R},
    {"layer_text_xorigin", FloatSetter<&T::xOrigin, -1>, 2, R},
    {"layer_text_yorigin", FloatSetter<&T::yOrigin, -1>, 2, R},
    {"layer_text_origin", IntSetter<&T::originAnchor>, 2, R},
    {"layer_text_text", F_Text, 2, R},
    {"layer_text_halign", F_Halign, 2, R},
    {"layer_text_valign", F_Valign, 2, R},
    {"layer_text_charspacing", FloatSetter<&T::charSpacing, -1>, 2, R},
    {"layer_text_linespacing", FloatSetter<&T::lineSpacing, -1>, 2, R},
    {"layer_text_paragraphspacing", FloatSetter<&T::paragraphSpacing, -1>, 2, R},
    {"layer_text_framew", FloatSetter<&T::frameWidth, -1>, 2, R},
    {"layer_text_frameh", FloatSetter<&T::frameHeight, -1>, 2, R},
    {"layer_text_wrap", F_Wrap, 2, R},
    {"layer_text_wrapmode", IntSetter<&T::wrapMode>, 2, R},
    {"layer_text_get_x", F_GetPosition<false>, 1, R},
    {"layer_text_get_y", F_GetPosition<true>, 1, R},
    {"layer_text_get_xscale", Getter<&T::xScale, -1, 1>, 1, R},
    {"layer_text_get_yscale", Getter<&T::yScale, -1, 1>, 1, R},
    {"layer_text_get_angle", Getter<&T::angle, -1, 0>, 1, R},
    {"layer_text_get_blend", Getter<&T::blend, -1, 0xFFFFFF>, 1, R},
    {"layer_text_get_alpha", Getter<&T::alpha, -1, 1>, 1, R},
    {"layer_text_get_font", F_GetFont, 1, R},
    {"layer_text_get_xorigin", Getter<&T::xOrigin, -1, 0>, 1, R},
    {"layer_text_get_yorigin", Getter<&T::yOrigin, -1, 0>, 1, R},
    {"layer_text_get_origin", Getter<&T::originAnchor, -1, 0>, 1, R},
    {"layer_text_get_text", F_GetText, 1, R},
    {"layer_text_get_halign", F_GetAlign<0>, 1, R},
    {"layer_text_get_valign", F_GetAlign<8>, 1, R},
    {"layer_text_get_charspacing", Getter<&T::charSpacing, -1, 0>, 1, R},
    {"layer_text_get_linespacing", Getter<&T::lineSpacing, -1, 0>, 1, R},
    {"layer_text_get_paragraphspacing", Getter<&T::paragraphSpacing, -1, 0>, 1, R},
    {"layer_text_get_framew", Getter<&T::frameWidth, -1, -1>, 1, R},
    {"layer_text_get_frameh", Getter<&T::frameHeight, -1, -1>, 1, R},
    {"layer_text_get_wrap", F_GetWrap, 1, R},
    {"layer_text_get_wrapmode", Getter<&T::wrapMode, -1, 0>, 1, R},
};

}  // namespace

// The span refers to a constant table that lasts as long as the program, so callers may keep it.
std::span<const LayerBuiltinEntry> Layer_TextBuiltins() { return kTable; }
