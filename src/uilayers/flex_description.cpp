// Flex node descriptions: reading and writing node structs and the element
// descriptions of UI panels.
#include "uilayers/flex_description.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "drawing/font.h"
#include "drawing/sprite_table.h"
#include "objects/object_class.h"
#include "sequences/sequence.h"
#include "uilayers/flex_registry.h"
#include "uilayers/ui_layer.h"

namespace {

using namespace flex;

// One name and its number. Both lookups take the first hit, so order matters when two names share
// a number: in "align", "stretch" stands before "initial", and 4 is therefore written back as
// "stretch".
struct EnumEntry {
  const char* name;
  int32_t value;
};
// The names one kind of setting accepts. The same word can have different numbers in different
// tables: "center" is 2 in "align" and 1 in "justify".
struct EnumTable {
  const char* id;
  std::vector<EnumEntry> entries;
};

// Built on the first call, so it can be used regardless of the order in which static objects are
// initialised.
const std::vector<EnumTable>& Tables() {
  static const std::vector<EnumTable> tables = {
      {"align",
       {{"auto", 0},
        {"stretch", 4},
        {"center", 2},
        {"flex-start", 1},
        {"flex-end", 3},
        {"space-between", 6},
        {"space-around", 7},
        {"space-evenly", 8},
        {"initial", 4}}},
      {"wrap", {{"initial", 0}, {"no-wrap", 0}, {"wrap", 1}, {"wrap-reverse", 2}}},
      {"display", {{"flex", 0}, {"none", 1}}},
      {"flexDirection", {{"row", 2}, {"row-reverse", 3}, {"column", 0}, {"column-reverse", 1}}},
      {"justify",
       {{"flex-start", 0},
        {"flex-end", 2},
        {"center", 1},
        {"space-between", 3},
        {"space-around", 4},
        {"space-evenly", 5}}},
      {"direction", {{"ltr", 1}, {"rtl", 2}, {"inherit", 0}}},
      {"positionType", {{"static", 0}, {"relative", 1}, {"absolute", 2}}},
  };
  return tables;
}

// Ids are compared exactly. An unknown id gives null, which the callers turn into -1 or an empty
// name.
const EnumTable* FindTable(const char* id) {
  for (const EnumTable& t : Tables()) {
    if (std::strcmp(t.id, id) == 0) return &t;
  }
  return nullptr;
}

// Holds the message for an unknown style key. Each new one replaces the last, so after a
// description with several unknown keys only the final one remains; raised errors do not write
// here.
std::string g_lastError;

// Keys of node descriptions.
enum Key : int32_t {
  // The order is part of the logic: ApplyKey subtracts the first key of a family and uses the
  // result as an index into kKeyEdges. The margin, padding and border runs must stay contiguous
  // and in that table's order, and extra keys such as kMarginInline and kBorderWidth must stay
  // behind them.
  kAlignContent, kAlignItems, kAlignSelf, kAspectRatio, kDisplay, kFlex, kFlexGrow, kFlexBasis, kFlexShrink,
  kFlexDirection, kFlexWrap, kGapColumn, kGapRow, kRowGap, kGap, kJustifyContent, kDirection,
  kMarginLeft, kMarginTop, kMarginRight, kMarginBottom, kMarginStart, kMarginEnd, kMarginHorizontal,
  kMarginVertical, kMargin, kMarginInline,
  kPaddingLeft, kPaddingTop, kPaddingRight, kPaddingBottom, kPaddingStart, kPaddingEnd, kPaddingHorizontal,
  kPaddingVertical, kPadding,
  kBorderLeft, kBorderTop, kBorderRight, kBorderBottom, kBorderStart, kBorderEnd, kBorderHorizontal,
  kBorderVertical, kBorder, kBorderWidth,
  kLeft, kTop, kRight, kBottom, kStart, kEnd, kHorizontal, kVertical,
  kPosition, kPositionType, kMinWidth, kMaxWidth, kMinHeight, kMaxHeight, kWidth, kHeight,
  kNodes, kName, kData, kHadOverflow, kValue, kUnit, kLayerElements, kClipContent,
};

// A name must be listed here to be accepted in a node description; FromStructAt reports any other
// member as an unknown style key. A new key needs an enumerator, a row here and a case in
// ApplyKey.
const std::unordered_map<std::string, int32_t>& Keys() {
  static const std::unordered_map<std::string, int32_t> keys = {
      {"alignContent", kAlignContent}, {"alignItems", kAlignItems}, {"alignSelf", kAlignSelf},
      {"aspectRatio", kAspectRatio}, {"display", kDisplay}, {"flex", kFlex}, {"flexGrow", kFlexGrow},
      {"flexBasis", kFlexBasis}, {"flexShrink", kFlexShrink}, {"flexDirection", kFlexDirection},
      {"flexWrap", kFlexWrap}, {"gapColumn", kGapColumn}, {"gapRow", kGapRow}, {"rowGap", kRowGap},
      {"gap", kGap}, {"justifyContent", kJustifyContent}, {"direction", kDirection},
      {"marginLeft", kMarginLeft}, {"marginTop", kMarginTop}, {"marginRight", kMarginRight},
      {"marginBottom", kMarginBottom}, {"marginStart", kMarginStart}, {"marginEnd", kMarginEnd},
      {"marginHorizontal", kMarginHorizontal}, {"marginVertical", kMarginVertical}, {"margin", kMargin},
      {"marginInline", kMarginInline},
      {"paddingLeft", kPaddingLeft}, {"paddingTop", kPaddingTop}, {"paddingRight", kPaddingRight},
      {"paddingBottom", kPaddingBottom}, {"paddingStart", kPaddingStart}, {"paddingEnd", kPaddingEnd},
      {"paddingHorizontal", kPaddingHorizontal}, {"paddingVertical", kPaddingVertical}, {"padding", kPadding},
      {"borderLeft", kBorderLeft}, {"borderTop", kBorderTop}, {"borderRight", kBorderRight},
      {"borderBottom", kBorderBottom}, {"borderStart", kBorderStart}, {"borderEnd", kBorderEnd},
      {"borderHorizontal", kBorderHorizontal}, {"borderVertical", kBorderVertical}, {"border", kBorder},
      {"borderWidth", kBorderWidth},
      {"left", kLeft}, {"top", kTop}, {"right", kRight}, {"bottom", kBottom}, {"start", kStart}, {"end", kEnd},
      {"horizontal", kHorizontal}, {"vertical", kVertical},
      {"position", kPosition}, {"positionType", kPositionType}, {"minWidth", kMinWidth}, {"maxWidth", kMaxWidth},
      {"minHeight", kMinHeight}, {"maxHeight", kMaxHeight}, {"width", kWidth}, {"height", kHeight},
      {"nodes", kNodes}, {"name", kName}, {"data", kData}, {"hadOverflow", kHadOverflow}, {"value", kValue},
      {"unit", kUnit}, {"layerElements", kLayerElements}, {"clipContent", kClipContent},
  };
  return keys;
}

// Edges of the nine edge-keyed families in key order (left, top, right,
// bottom, start, end, horizontal, vertical, all).
constexpr int32_t kKeyEdges[9] = {kEdgeLeft, kEdgeTop, kEdgeRight, kEdgeBottom, kEdgeStart,
                                  kEdgeEnd,  kEdgeHorizontal, kEdgeVertical, kEdgeAll};

// The Arg getters take an argument array and an index. A single value is passed as an array of
// one, which is why they are called with index 0 throughout this code.
RValue* AsArgs(const RValue* v) { return const_cast<RValue*>(v); }

// Callers use or copy the text at once instead of holding the pointer across further conversions.
const char* TextOf(const RValue* v) { return Arg_GetString(AsArgs(v), 0); }

// Numbers are taken directly and everything else goes through the general conversion; the result
// is narrowed to float, the precision styles are kept in.
float NumberOf(const RValue* v) {
  return static_cast<float>(RValue_GetKind(v) == kValueNumber ? v->real : RValue_ToReal(v));
}

// The value kind alone is not enough, because the object behind it may be null or of another
// object kind. The object's own kind has to say struct as well.
bool IsStruct(const RValue* v) {
  return RValue_GetKind(v) == kValueStruct && v->obj != nullptr && v->obj->kind == kObjKindStruct;
}

// Valid numbers in the tables start at 0, so the -1 for "not found" cannot be confused with a
// setting.
void ReadEnum(const RValue* v, const char* table, int32_t* target) {
  const int32_t n = FlexEnum_FromName(table, TextOf(v));
  if (n >= 0) *target = n;  // an unknown name leaves the setting alone
}

// Member slots of a struct in member-table order.
std::vector<int32_t> MemberSlots(QZObjectBase* o) {
  // The slots are copied out first, so callers can convert values and raise errors without holding
  // on to the cell array of the member table.
  std::vector<int32_t> slots;
  if (o == nullptr || o->members == nullptr) return slots;
  const MemberMap::Cell* cells = o->members->Cells();
  for (int32_t i = 0; i < o->members->Size(); ++i) {
    // The table also has cells without a live member, whose keys must not be taken for slots.
    if (cells[i].IsLive()) slots.push_back(static_cast<int32_t>(cells[i].key));
  }
  return slots;
}

// A member that exists but is unset counts as missing, so giving a key an unset value has the same
// effect as leaving it out.
const RValue* Member(QZObjectBase* o, int32_t slot) {
  const RValue* v = o->FindSlot(slot);
  return v != nullptr && RValue_GetKind(v) != kValueUnset ? v : nullptr;
}

// ---------------------------------------------------------------------------
// Element descriptions
// ---------------------------------------------------------------------------

// Reads members of one element struct, remembering which it consulted.
class ElementReader {
 public:
  // Keeps the pointer without owning the struct and uses it unchecked, so it must not be null;
  // BuildPanel makes sure of that with IsStruct.
  explicit ElementReader(QZObjectBase* o) : o_(o) {}
  // The key is noted before the lookup, even if the member turns out to be missing. Calling this
  // and dropping the result is how a key is accepted without being used.
  const RValue* Get(const char* key) {
    consulted_.insert(key);
    const RValue* v = o_->FindMember(key);
    return v != nullptr && RValue_GetKind(v) != kValueUnset ? v : nullptr;
  }
  // False means the error has already been raised; the caller only has to give up.
  bool Required(const char* key, const RValue** out) {
    *out = Get(key);
    if (*out == nullptr) {
      Error_Raise("Required key '%s' missing in flexpanel struct", key);
      return false;
    }
    return true;
  }
  // The default applies only when the member is missing or unset. A value that is present is
  // converted, even when it is of another type.
  float Real(const char* key, float def) {
    const RValue* v = Get(key);
    return v != nullptr ? static_cast<float>(Arg_GetReal(AsArgs(v), 0)) : def;
  }
  int32_t Int(const char* key, int32_t def) {
    const RValue* v = Get(key);
    return v != nullptr ? Arg_GetInt32(AsArgs(v), 0) : def;
  }
  bool Bool(const char* key, bool def) {
    const RValue* v = Get(key);
    return v != nullptr ? Arg_GetBool(AsArgs(v), 0) : def;
  }
  // Reads the members that all element types share. Each type's branch calls it last, once its own
  // members have been read, and drops the element if it returns false.
  bool Flex(vd::uilayer::ElementFlexProperties* fp) {
    fp->visible = Bool("flexVisible", true);
    if (const RValue* a = Get("flexAnchor")) {
      const char* text = TextOf(a);
      int32_t found = -1;
      // Names are matched exactly, including case. Without a "flexAnchor" member this block is
      // skipped and the anchor keeps its initial value.
      for (int32_t i = 0; i < 10; ++i) {
        if (std::strcmp(vd::uilayer::kAnchorNames[i], text) == 0) found = i;
      }
      if (found < 0) {
        Error_Raise("Invalid enum constant '%s' in flexpanel struct", text);
        return false;
      }
      fp->anchor = found;
    }
    fp->stretchWidth = Bool("flexStretchWidth", false);
    fp->stretchHeight = Bool("flexStretchHeight", false);
    fp->tileHorizontal = Bool("flexTileHorizontal", false);
    fp->tileVertical = Bool("flexTileVertical", false);
    fp->keepAspect = Bool("flexStretchKeepAspect", false);
    return true;
  }
  // The first member nobody consulted, or null.
  const char* Unconsulted() {
    // Meaningful only after ReadElement has succeeded, since until then keys that are yet to be
    // read would look unknown. Unset members are passed over, in line with Get.
    for (int32_t slot : MemberSlots(o_)) {
      const char* name = Variable_GetName(kMemberScopeKind, slot);
      if (consulted_.count(name) == 0 && Member(o_, slot) != nullptr) return name;
    }
    return nullptr;
  }

 private:
  QZObjectBase* o_;
  // Grows with each key asked for, including absent ones, and is never cleared; a reader therefore
  // serves one element struct.
  std::set<std::string> consulted_;
};

// Gives the check the plain signature taking an int32_t and returning bool, so that it can be
// passed as a function to Arg_GetRefChecked.
bool ObjectExists(int32_t i) { return Object_Exists(i); }
bool FontExists(int32_t i) { return Font_Exists(i); }

// One element from its description; null (with the error raised) when it
// cannot be made.
std::unique_ptr<vd::uilayer::UILayerElement> ReadElement(ElementReader& r) {
  using namespace vd::uilayer;
  // Every member that a type supports must be read through r in its branch, since BuildPanel
  // rejects members nobody asked for. The element is held by a unique_ptr until the end, so each
  // early return frees a half-read one.
  const RValue* typeValue = nullptr;
  if (!r.Required("type", &typeValue)) return nullptr;
  const std::string type = TextOf(typeValue);
  const int32_t order = r.Int("elementOrder", 0);
  // The value is not used; the call only keeps "elementId" from being reported as unknown. The
  // same goes for "instanceId" below.
  r.Get("elementId");
  std::unique_ptr<UILayerElement> made;
  const RValue* v = nullptr;
  if (type == "Instance") {
    auto e = std::make_unique<UILayerInstance>();
    if (!r.Required("instanceObjectIndex", &v)) return nullptr;
    e->object = Arg_GetRefChecked(AsArgs(v), 0, kRefObject, ObjectExists, false, false);
    r.Get("instanceId");
    if (const RValue* vars = r.Get("instanceVariables")) {
      // Variables of any other kind are ignored without an error, and the key still counts as
      // consulted.
      if (IsStruct(vars)) e->SetVariables(vars->obj);
    }
    e->offsetX = r.Real("instanceOffsetX", 0);
    e->offsetY = r.Real("instanceOffsetY", 0);
    e->scaleX = r.Real("instanceScaleX", 1);
    e->scaleY = r.Real("instanceScaleY", 1);
    e->imageSpeed = r.Real("instanceImageSpeed", 1);
    e->imageIndex = r.Real("instanceImageIndex", 1);
    e->colour = static_cast<uint32_t>(r.Int("instanceColour", 0));
    e->angle = r.Real("instanceAngle", 0);
    if (!r.Flex(&e->flex)) return nullptr;
    made = std::move(e);
  } else if (type == "Sequence") {
    auto e = std::make_unique<UILayerSequenceGraphic>();
    if (!r.Required("sequenceIndex", &v)) return nullptr;
    // Sequences and sprites are checked against the size of their table, whereas objects and fonts
    // go through a function that tests whether the index exists.
    e->sequence = Arg_GetRefIndex(AsArgs(v), 0, kRefSequence, SequenceManager::Count(), nullptr, false, false);
    e->offsetX = r.Real("sequenceOffsetX", 0);
    e->offsetY = r.Real("sequenceOffsetY", 0);
    e->scaleX = r.Real("sequenceScaleX", 1);
    e->scaleY = r.Real("sequenceScaleY", 1);
    e->colour = static_cast<uint32_t>(r.Int("sequenceColour", 0));
    e->imageSpeed = r.Real("sequenceImageSpeed", 1);
    e->speedType = r.Int("sequenceSpeedType", 0);
    e->headPosition = r.Real("sequenceHeadPosition", 0);
    e->angle = r.Real("sequenceAngle", 0);
    if (!r.Flex(&e->flex)) return nullptr;
    made = std::move(e);
  } else if (type == "Sprite") {
    auto e = std::make_unique<UILayerSpriteGraphic>();
    if (!r.Required("spriteIndex", &v)) return nullptr;
    e->sprite = Arg_GetRefIndex(AsArgs(v), 0, kRefSprite, Sprite_Count(), nullptr, false, false);
    e->offsetX = r.Real("spriteOffsetX", 0);
    e->offsetY = r.Real("spriteOffsetY", 0);
    e->scaleX = r.Real("spriteScaleX", 1);
    e->scaleY = r.Real("spriteScaleY", 1);
    e->colour = static_cast<uint32_t>(r.Int("spriteColour", 0));
    e->imageSpeed = r.Real("spriteImageSpeed", 1);
    e->speedType = r.Int("spriteSpeedType", 0);
    e->imageIndex = r.Real("spriteImageIndex", 0);
    e->angle = r.Real("spriteAngle", 0);
    if (!r.Flex(&e->flex)) return nullptr;
    made = std::move(e);
  } else if (type == "Text") {
    auto e = std::make_unique<UILayerTextItem>();
    if (!r.Required("textFontIndex", &v)) return nullptr;
    e->font = Arg_GetRefChecked(AsArgs(v), 0, kRefFont, FontExists, false, false);
    e->offsetX = r.Real("textOffsetX", 0);
    e->offsetY = r.Real("textOffsetY", 0);
    e->scaleX = r.Real("textScaleX", 1);
    e->scaleY = r.Real("textScaleY", 1);
    e->angle = r.Real("textAngle", 0);
    e->colour = static_cast<uint32_t>(r.Int("textColour", 0));
    e->originX = r.Real("textOriginX", 0);
    e->originY = r.Real("textOriginY", 0);
    e->origin = r.Int("textOrigin", 0);
    // A second required member, read after most of the others; when it is missing, everything read
    // so far is discarded with the element.
    if (!r.Required("textText", &v)) return nullptr;
    e->text = TextOf(v);
    e->alignment = r.Int("textAlignment", 0);
    e->charSpacing = r.Real("textCharacterSpacing", 0);
    e->lineSpacing = r.Real("textLineSpacing", 0);
    e->paragraphSpacing = r.Real("textParagraphSpacing", 0);
    e->frameWidth = r.Real("textFrameWidth", 0);
    e->frameHeight = r.Real("textFrameHeight", 0);
    e->wrap = r.Bool("textWrap", false);
    // Given as a number but kept as a flag: 0 is false and any other value is true.
    e->wrapMode = r.Int("textWrapMode", 0) != 0;
    if (!r.Flex(&e->flex)) return nullptr;
    made = std::move(e);
  } else {
    // Type names are compared exactly, so "sprite" in lower case ends up here.
    Error_Raise("Unknown layer element type '%s' in flexpanel element data", type.c_str());
    return nullptr;
  }
  // Read before the type was known and stored only now, because the element did not exist yet.
  made->order = order;
  return made;
}

// Builds the panel of a node from its element descriptions. False when an
// error was raised (the elements made so far stay with the panel).
bool BuildPanel(Node* node, const RValue* array, bool clip) {
  FlexNodeContext* ctx = FlexNode_Context(node);
  if (ctx == nullptr) return false;
  // Tested before anything is torn down, so a refused description leaves the layer's root object
  // as it was.
  if (ctx->uiObject != nullptr && ctx->uiObject->IsLayerRoot()) {
    Error_Raise("'layerElements' cannot be given to the root node of a UI layer");
    return false;
  }
  // The description replaces a panel and does not merge with it: the old one goes first, and the
  // node's context points at the new one before the first element can fail.
  if (ctx->uiObject != nullptr) vd::uilayer::UILayerContainer_Destroy(ctx->uiObject);
  auto* panel = vd::uilayer::UILayerFlexPanel::CreateEmpty(node);
  panel->clip = clip;
  ctx->uiObject = panel;
  // A missing array counts as empty, and an empty array still produces a panel, just one without
  // elements.
  const int32_t n = array->arr != nullptr ? Array_GetLength(array->arr) : 0;
  for (int32_t i = 0; i < n; ++i) {
    const RValue* entry = Array_GetItem(array->arr, i);
    if (!IsStruct(entry)) {
      Error_Raise("flexpanel element data must be a struct");
      return false;
    }
    // Each entry gets its own reader, so keys consulted for one element do not hide unknown
    // members of the next.
    ElementReader reader(entry->obj);
    std::unique_ptr<vd::uilayer::UILayerElement> e = ReadElement(reader);
    if (e == nullptr) return false;
    // The element is kept before its unknown members are reported.
    panel->AddElement(std::move(e));
    // Ends the whole array, not just this entry. If the second of three entries has an unknown
    // member, the panel keeps two elements and the third is never read.
    if (const char* unknown = reader.Unconsulted()) {
      Error_Raise("Unknown property '%s' in flexpanel element data", unknown);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Node descriptions
// ---------------------------------------------------------------------------

struct Pending {
  // Members arrive in the order of the member table, so "clipContent" may come after
  // "layerElements". These are collected while the styles are applied and acted on when all
  // members have been seen. The pointers refer to values inside the description and are used only
  // during that call.
  const RValue* nodes = nullptr;
  const RValue* elements = nullptr;
  bool clip = false;
};

// Handles the edge families first by key range and the remaining keys one by one. When two members
// touch the same setting, the one later in the member table wins.
void ApplyKey(Node* node, int32_t key, const RValue* v, Pending* p) {
  Style& s = node->style;
  if (key >= kMarginLeft && key <= kMargin) {
    // Worked through for "marginRight": its key is 2 above kMarginLeft, and kKeyEdges[2] is
    // kEdgeRight.
    s.margin[kKeyEdges[key - kMarginLeft]] = FlexDescription_ReadDimension(v, false);
    return;
  }
  if (key >= kPaddingLeft && key <= kPadding) {
    s.padding[kKeyEdges[key - kPaddingLeft]] = FlexDescription_ReadDimension(v, false);
    return;
  }
  if (key >= kBorderLeft && key <= kBorder) {
    // Borders are plain numbers without a unit, unlike margins and padding, so they do not go
    // through the dimension reader.
    s.border[kKeyEdges[key - kBorderLeft]] = NumberOf(v);
    return;
  }
  // This family has eight keys. The "position" key lies outside the range and is handled in the
  // switch, where it sets the position type.
  if (key >= kLeft && key <= kVertical) {
    s.position[kKeyEdges[key - kLeft]] = FlexDescription_ReadDimension(v, false);
    return;
  }
  switch (key) {
    case kAlignContent: ReadEnum(v, "align", &s.alignContent); break;
    case kAlignItems: ReadEnum(v, "align", &s.alignItems); break;
    case kAlignSelf: ReadEnum(v, "align", &s.alignSelf); break;
    case kDisplay: ReadEnum(v, "display", &s.display); break;
    case kFlexDirection: ReadEnum(v, "flexDirection", &s.flexDirection); break;
    case kFlexWrap: ReadEnum(v, "wrap", &s.flexWrap); break;
    case kJustifyContent: ReadEnum(v, "justify", &s.justifyContent); break;
    case kDirection: ReadEnum(v, "direction", &s.direction); break;
    case kPosition:
    case kPositionType: ReadEnum(v, "positionType", &s.positionType); break;
    case kAspectRatio: s.aspectRatio = NumberOf(v); break;
    case kFlex: s.flex = NumberOf(v); break;
    case kFlexGrow: s.flexGrow = NumberOf(v); break;
    case kFlexShrink: s.flexShrink = NumberOf(v); break;
    // The flex basis, width and height are the settings that accept "auto"; the limits below and
    // the edge families do not.
    case kFlexBasis: s.flexBasis = FlexDescription_ReadDimension(v, true); break;
    case kWidth: s.size[0] = FlexDescription_ReadDimension(v, true); break;
    case kHeight: s.size[1] = FlexDescription_ReadDimension(v, true); break;
    case kMinWidth: s.minSize[0] = FlexDescription_ReadDimension(v, false); break;
    case kMaxWidth: s.maxSize[0] = FlexDescription_ReadDimension(v, false); break;
    case kMinHeight: s.minSize[1] = FlexDescription_ReadDimension(v, false); break;
    case kMaxHeight: s.maxSize[1] = FlexDescription_ReadDimension(v, false); break;
    case kGapColumn: s.gap[kGutterColumn] = NumberOf(v); break;
    case kGapRow:
    case kRowGap: s.gap[kGutterRow] = NumberOf(v); break;
    case kGap: s.gap[kGutterAll] = NumberOf(v); break;
    // Shorthand for the left and right margins: the value is converted once and stored on both
    // edges.
    case kMarginInline: {
      const Value m = FlexDescription_ReadDimension(v, false);
      s.margin[kEdgeLeft] = m;
      s.margin[kEdgeRight] = m;
      break;
    }
    case kBorderWidth: s.border[kEdgeAll] = NumberOf(v); break;
    case kName: FlexNode_SetName(node, TextOf(v)); break;
    case kData:
      if (IsStruct(v)) {
        FlexNode_SetData(node, v->obj);
      } else {
        Error_Raise("flexpanel data must be a struct");
      }
      break;
    // Only remembered here, as are the layer elements, because children and panels are built after
    // all style members have been applied.
    case kNodes: p->nodes = v; break;
    case kLayerElements: p->elements = v; break;
    case kClipContent: p->clip = Arg_GetBool(AsArgs(v), 0); break;
    default: break;  // known keys with no effect on reading
  }
  node->MarkDirty();
}

// Reports through two channels. A false result with stop unset means an unknown key was met
// somewhere and reading went on; stop means an error was raised, and every level of the recursion
// returns at once. A value that is not a struct is accepted and leaves the node as it is.
bool FromStructAt(Node* node, const RValue* value, int32_t depth, bool* stop) {
  if (!IsStruct(value)) return true;
  QZObjectBase* o = value->obj;
  bool ok = true;
  Pending pending;
  for (int32_t slot : MemberSlots(o)) {
    const RValue* v = Member(o, slot);
    if (v == nullptr) continue;
    const char* name = Variable_GetName(kMemberScopeKind, slot);
    auto it = Keys().find(name);
    if (it == Keys().end()) {
      // An unknown key costs only itself: the message is kept and logged, the result becomes
      // false, and the other members still take effect.
      g_lastError = std::string("unknown flexpanel style key ") + name;
      if (g_pDebugConsole != nullptr) g_pDebugConsole->Output("%s\n", g_lastError.c_str());
      ok = false;
      continue;
    }
    ApplyKey(node, it->second, v, &pending);
  }
  // All members have been seen by now, so the clip flag is final wherever it stood in the struct.
  if (pending.elements != nullptr) {
    if (RValue_GetKind(pending.elements) != kValueArray) {
      Error_Raise("'layerElements' property in flexpanel data must be an array");
      *stop = true;
      return false;
    }
    if (!BuildPanel(node, pending.elements, pending.clip)) {
      *stop = true;
      return false;
    }
  }
  if (pending.nodes != nullptr) {
    if (RValue_GetKind(pending.nodes) != kValueArray) {
      Error_Raise("'nodes' property in flexpanel data must be an array");
      *stop = true;
      return false;
    }
    const int32_t n = pending.nodes->arr != nullptr ? Array_GetLength(pending.nodes->arr) : 0;
    // Checked before the existing children are removed, so a refused list leaves them in place. A
    // node at the greatest allowed depth may still have an empty list.
    if (n > 0 && depth + 1 > kFlexMaxDepth) {
      Error_Raise("flexpanel description is nested more than %d levels deep", kFlexMaxDepth);
      *stop = true;
      return false;
    }
    // The list replaces the children. An empty one removes them all, whereas a description without
    // "nodes" never gets here and keeps them.
    node->RemoveAllChildren();
    for (int32_t i = 0; i < n; ++i) {
      Node* child = FlexNode_Create(nullptr);
      // Cleared before a child goes in. As this sits inside the loop, a node given an empty list
      // keeps its measure function.
      node->SetMeasureFunc(nullptr);
      // Inserted before its description is read, so if reading stops midway the child already
      // belongs to the tree along with the settings applied so far.
      node->InsertChild(child, static_cast<size_t>(i));
      const RValue* entry = Array_GetItem(pending.nodes->arr, i);
      // One bad child marks the whole result, but its siblings are still read unless stop was set.
      if (!FromStructAt(child, entry, depth + 1, stop)) ok = false;
      if (*stop) return ok;
    }
  }
  return ok;
}

}  // namespace

// Compares exactly, including case. An unknown table, a null name or an unknown name all give -1.
int32_t FlexEnum_FromName(const char* table, const char* name) {
  const EnumTable* t = FindTable(table);
  if (t == nullptr || name == nullptr) return -1;
  for (const EnumEntry& e : t->entries) {
    if (std::strcmp(e.name, name) == 0) return e.value;
  }
  return -1;
}

// The inverse lookup, returning the first name with that number: 4 in "align" gives "stretch" and
// not "initial". An unknown table or number gives an empty text, never null.
const char* FlexEnum_Name(const char* table, int32_t value) {
  const EnumTable* t = FindTable(table);
  if (t == nullptr) return "";
  for (const EnumEntry& e : t->entries) {
    if (e.value == value) return e.name;
  }
  return "";
}

// Any value that is not text is a number of points. Text is read as a leading number plus an
// optional percent sign: "50%" gives 50 percent, "12px" gives 12 points, and "abc" gives 0 points.
Value FlexDescription_ReadDimension(const RValue* v, bool allowAuto) {
  if (RValue_GetKind(v) != kValueString) return Points(NumberOf(v));
  const char* text = RValue_GetStringOrEmpty(v);
  // Only the first four characters are compared. Where auto is not allowed, "auto" falls through
  // to the number parser, which finds no digits and yields 0 points.
  if (allowAuto && std::strncmp(text, "auto", 4) == 0) return Auto();
  char* end = nullptr;
  double d = std::strtod(text, &end);
  // When no number was found, end still points at the start, so a lone "%" becomes 0 percent.
  if (end == text) d = 0;
  // The sign has to follow the number directly. In "50 %" the character after the number is a
  // space, and the result is 50 points.
  if (end != nullptr && *end == '%') return Percent(static_cast<float>(d));
  return Points(static_cast<float>(d));
}

// Starts from the node's own depth in its tree, so the nesting limit covers the levels above it
// too. The last error is cleared first, which makes the stored message belong to this call; with a
// null node nothing happens and an earlier message stays.
bool FlexNode_FromStruct(Node* node, const RValue* value) {
  if (node == nullptr) return true;
  bool stop = false;
  g_lastError.clear();
  const bool ok = FromStructAt(node, value, node->Depth(), &stop);
  // A raised error ended the description; unknown keys before it are not
  // reported a second time.
  return stop || ok;
}

// Refers to the shared text, which the next description read changes; copy it if it has to last.
const std::string& FlexNode_LastDescriptionError() { return g_lastError; }

// Writes points as a number and the other units as text, matching what
// FlexDescription_ReadDimension takes in. A value with any other unit writes no member.
void FlexNode_WriteValue(QZObjectBase* o, const char* key, Value v) {
  switch (v.unit) {
    case kUnitPoint: o->AddReal(key, v.value); break;
    case kUnitPercent: {
      std::string text;
      // Whole percentages are formatted as integers, so 50 becomes "50%" with no decimals. The
      // finite test and the bound keep the cast to long long within range; other values use the
      // runtime's own number text.
      if (std::isfinite(v.value) && v.value == std::floor(v.value) && std::fabs(v.value) < 1e15) {
        text = std::to_string(static_cast<long long>(v.value));
      } else {
        RValue r{};
        RValue_FromReal(&r, v.value);
        text = Arg_GetString(&r, 0);
      }
      text += "%";
      o->AddString(key, text.c_str());
      break;
    }
    case kUnitAuto: o->AddString(key, "auto"); break;
    default: break;
  }
}

// Writes mainly the settings that differ from the defaults, so a missing key means the default and
// not an error. Children are written by recursion. The node must not be null, though its context
// may be.
void FlexNode_ToStruct(Node* node, RValue* out) {
  QZObjectBase* o = Struct_MakeInto(out);
  const FlexNodeContext* ctx = FlexNode_Context(node);
  const Style& s = node->style;
  if (ctx != nullptr && ctx->hasName) o->AddString("name", ctx->name.c_str());
  if (ctx != nullptr && ctx->data != nullptr) o->AddObject("data", ctx->data);
  if (s.alignContent != kAlignFlexStart) o->AddString("alignContent", FlexEnum_Name("align", s.alignContent));
  if (s.alignItems != kAlignStretch) o->AddString("alignItems", FlexEnum_Name("align", s.alignItems));
  if (s.alignSelf != kAlignAuto) o->AddString("alignSelf", FlexEnum_Name("align", s.alignSelf));
  // Undefined stands for "never set" here, so unset numbers are left out and a zero that was set
  // is written.
  if (IsDefined(s.aspectRatio)) o->AddReal("aspectRatio", s.aspectRatio);
  if (s.display != kDisplayFlex) o->AddString("display", FlexEnum_Name("display", s.display));
  if (IsDefined(s.flex)) o->AddReal("flex", s.flex);
  // For grow and shrink a zero counts as the default too and is left out, unlike for the aspect
  // ratio and flex.
  if (IsDefined(s.flexGrow) && s.flexGrow != 0) o->AddReal("flexGrow", s.flexGrow);
  if (IsDefined(s.flexShrink) && s.flexShrink != 0) o->AddReal("flexShrink", s.flexShrink);
  if (IsDefined(s.flexBasis.value)) FlexNode_WriteValue(o, "flexBasis", s.flexBasis);
  if (s.flexDirection != kColumn) o->AddString("flexDirection", FlexEnum_Name("flexDirection", s.flexDirection));
  if (s.flexWrap != kNoWrap) o->AddString("flexWrap", FlexEnum_Name("wrap", s.flexWrap));
  if (IsDefined(s.gap[kGutterColumn])) o->AddReal("gapColumn", s.gap[kGutterColumn]);
  if (IsDefined(s.gap[kGutterRow])) o->AddReal("gapRow", s.gap[kGutterRow]);
  if (IsDefined(s.gap[kGutterAll])) o->AddReal("gap", s.gap[kGutterAll]);
  if (s.justifyContent != kJustifyFlexStart) {
    o->AddString("justifyContent", FlexEnum_Name("justify", s.justifyContent));
  }
  if (s.direction != kInherit) o->AddString("direction", FlexEnum_Name("direction", s.direction));

  // Edge order of the written keys: left, right, bottom, top, start, end,
  // horizontal, vertical, all.
  static const int32_t kWriteEdges[9] = {kEdgeLeft,  kEdgeRight,      kEdgeBottom,   kEdgeTop, kEdgeStart,
                                         kEdgeEnd,   kEdgeHorizontal, kEdgeVertical, kEdgeAll};
  // The name lists run parallel to kWriteEdges and share its index. That order is not the one of
  // kKeyEdges: index 1 is the right edge here but the top edge there, so the two tables cannot be
  // exchanged.
  static const char* const kMargins[9] = {"marginLeft",  "marginRight",      "marginBottom",   "marginTop", "marginStart",
                                          "marginEnd",   "marginHorizontal", "marginVertical", "margin"};
  static const char* const kPaddings[9] = {"paddingLeft", "paddingRight",      "paddingBottom",   "paddingTop",
                                           "paddingStart", "paddingEnd",       "paddingHorizontal", "paddingVertical",
                                           "padding"};
  static const char* const kPositions[9] = {"left", "right", "bottom", "top", "start", "end", "horizontal",
                                            "vertical", "position"};
  static const char* const kBorders[9] = {"borderLeft", "borderRight",      "borderBottom",   "borderTop", "borderStart",
                                          "borderEnd",  "borderHorizontal", "borderVertical", "border"};
  for (int i = 0; i < 9; ++i) {
    if (IsDefined(s.margin[kWriteEdges[i]].value)) FlexNode_WriteValue(o, kMargins[i], s.margin[kWriteEdges[i]]);
  }
  for (int i = 0; i < 9; ++i) {
    if (IsDefined(s.padding[kWriteEdges[i]].value)) FlexNode_WriteValue(o, kPaddings[i], s.padding[kWriteEdges[i]]);
  }
  for (int i = 0; i < 9; ++i) {
    if (IsDefined(s.position[kWriteEdges[i]].value)) {
      FlexNode_WriteValue(o, kPositions[i], s.position[kWriteEdges[i]]);
    }
  }
  for (int i = 0; i < 9; ++i) {
    // Border widths have no unit, so the number itself is tested and written.
    if (IsDefined(s.border[kWriteEdges[i]])) o->AddReal(kBorders[i], s.border[kWriteEdges[i]]);
  }
  if (s.positionType != kRelative) o->AddString("positionType", FlexEnum_Name("positionType", s.positionType));
  // Pairs each key with its value; in the size arrays index 0 is the width and index 1 the height.
  const struct {
    const char* key;
    Value v;
  } sizes[] = {{"minWidth", s.minSize[0]}, {"maxWidth", s.maxSize[0]}, {"minHeight", s.minSize[1]},
               {"maxHeight", s.maxSize[1]}, {"width", s.size[0]},      {"height", s.size[1]}};
  for (const auto& z : sizes) {
    if (IsDefined(z.v.value)) FlexNode_WriteValue(o, z.key, z.v);
  }
  // A node without children gets no "nodes" member at all, so reading the result into another node
  // leaves that node's children alone.
  if (node->ChildCount() > 0) {
    RValue arr{};
    arr.kind = kValueArray;
    arr.arr = Array_Create();
    // The array is stored in the struct first and filled afterwards through the returned slot; the
    // local reference is released before the loop and must not be used again.
    RValue* slot = o->AddRValue("nodes", &arr);
    RValue_Free(&arr);
    for (size_t i = 0; i < node->ChildCount(); ++i) {
      RValue child{};
      FlexNode_ToStruct(node->Child(i), &child);
      if (slot != nullptr) Array_SetElement(slot, &child, nullptr, static_cast<int32_t>(i));
      // Releases the local hold on the child struct in each round, whether or not it was stored.
      RValue_Free(&child);
    }
  }
  if (ctx != nullptr && ctx->uiObject != nullptr) {
    RValue arr{};
    ctx->uiObject->ElementsToArray(&arr);
    o->AddRValue("layerElements", &arr);
    RValue_Free(&arr);
    // Written along with the elements even when false, so a node with a panel always states its
    // clipping.
    o->AddBool("clipContent", ctx->uiObject->clip);
  }
}
