// The UI layer tree: containers, elements, attaching, layout and placement.
#include "uilayers/ui_layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "base/console.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/array.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/builtin_variables.h"
#include "core/code.h"
#include "core/x86_math.h"
#include "corelib/variable_builtins.h"
#include "objects/event_dispatch.h"
#include "drawing/font.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "drawing/text_layout.h"
#include "gfx/surface.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/camera.h"
#include "rooms/gui_settings.h"
#include "rooms/layer_builtins.h"
#include "rooms/layer_draw.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"
#include "rooms/room_render.h"
#include "sequences/sequence.h"
#include "uilayers/flex_registry.h"

namespace vd::uilayer {

// Keeps trees of UI containers in step with the current room's layers. A flex node's context
// points to its container, containers own their elements, and an element knows its room
// counterpart by id. Attaching creates the room layer and its elements. A layout then measures the
// leaf nodes, runs the flex calculation and walks down the tree, turning parent-relative boxes
// into positions, scales and clip rectangles. Placing changes just what is already attached, so
// attaching comes first, and layers are detached before their nodes are freed. One shared state
// holds the layer list, the id map and the order counter.
const char* const kAnchorNames[10] = {"TopLeft",    "TopCentre",    "TopRight",   "MiddleLeft",   "MiddleCentre",
                                      "MiddleRight", "BottomLeft", "BottomCentre", "BottomRight", "Custom"};

namespace {

struct State {
  // Kept in creation order, which UILayer_AttachAll turns into room depths. A layer removes itself
  // from here in its destructor.
  std::vector<UILayer*> layers;
  // Set at the end of UILayer_AttachAll and cleared by UILayer_DestroyAll; while it is set,
  // another UILayer_AttachAll does nothing.
  bool attached = false;
  // Elements of data-file layers are numbered 10, 20, 30, ... per layer,
  // leaving room for elements inserted between them later.
  int32_t nextOrder = 10;
  // Plain pointers that own nothing. An entry has to go when its element dies or loses its room
  // element, or UILayer_ElementOf would hand out a stale pointer.
  std::unordered_map<int32_t, UILayerElement*> byElementId;
};

// The state is built on first use, so it does not depend on the order in which globals are
// initialised.
State& S() {
  static State s;
  return s;
}

constexpr int32_t kOrderStep = 10;

uint32_t BlendOf(uint32_t colour) { return colour & 0xFFFFFFu; }
// Alpha is the top byte of the colour and the blend is the low 24 bits: 0x80FFFFFF gives blend
// 0xFFFFFF and alpha 128 / 255, about 0.5.
float AlphaOf(uint32_t colour) { return static_cast<float>(colour >> 24) / 255.0f; }

bool IsAuto(const flex::Value& v) { return v.unit == flex::kUnitAuto || v.unit == flex::kUnitUndefined; }

// The element's size kept to its aspect ratio when it stretches with keep
// aspect set.
flex::Size AspectFit(flex::Node* node, float aw, float ah, const ElementFlexProperties& fp, flex::Size s) {
  // A zero height would make the ratio below a division by zero, so such a size is returned as it
  // is.
  if (!(fp.keepAspect && (fp.stretchWidth || fp.stretchHeight)) || s.height == 0) return s;
  const float ratio = s.width / s.height;
  // An axis with a size set in the style leads and the other follows from the space available, the
  // width being tried first. A 200 x 100 graphic has ratio 2, so with 300 available its height
  // becomes 150. The absolute value keeps the result positive when the ratio is negative.
  if (!IsAuto(node->style.size[0])) return {s.width, std::fabs(aw / ratio)};
  if (!IsAuto(node->style.size[1])) return {std::fabs(ratio * ah), s.height};
  return s;
}

// Rotated size of a w x h frame scaled by (sx, sy) about its scaled origin.
flex::Size RotatedSize(float w, float h, float ox, float oy, float sx, float sy, float angle) {
  // Rectangles here include their last pixel, hence the -1 going in and the +1 coming out: a 32 x
  // 16 frame at scale 2 spans 0..63 by 0..31 and measures 64 x 32 when not rotated.
  CameraRect r{0, 0, w * sx - 1, h * sy - 1};
  CameraRect b = Rect_RotatedBounds(r, ox * sx, oy * sy, -angle);
  return {b.right - b.left + 1, b.bottom - b.top + 1};
}

// W and H for a graphic of natural size (nw, nh) in a box (bw, bh).
void StretchSize(const ElementFlexProperties& fp, float bw, float bh, float nw, float nh, float* W, float* H) {
  *W = fp.stretchWidth ? bw : nw;
  *H = fp.stretchHeight ? bh : nh;
  // Without keep aspect the two axes are independent, and an axis that does not stretch stays at
  // its natural size.
  if (!fp.keepAspect || nh == 0) return;
  const float r = nw / nh;
  // When both axes stretch, the largest size of the right shape that fits the box is taken. A 50 x
  // 50 graphic in a 200 x 100 box gives m = 100, so W drops from 200 to 100; in an 80 x 100 box W
  // stays 80 and H becomes 80.
  if (fp.stretchHeight) {
    const float m = r * *H;
    if (!fp.stretchWidth || *W > m) {
      *W = m;
    } else if (r != 0) {
      *H = *W / r;
    }
  } else if (r != 0) {
    *H = *W / r;
  }
}

// Rectangles that do not overlap give a result with right below left or bottom below top; it is
// passed on like that, not turned into a zero rectangle.
Rect Intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// Null for a node that has no context or whose context has no UI object; the tree walks below skip
// such a node together with its whole subtree.
UILayerContainer* ContainerOf(const flex::Node* n) {
  const FlexNodeContext* ctx = FlexNode_Context(n);
  return ctx != nullptr ? ctx->uiObject : nullptr;
}

// The kit's callback for a leaf node of a UI tree: its script function first,
// then the largest size any of its elements asks for.
flex::Size LeafMeasure(flex::Node* node, float w, flex::MeasureMode wm, float h, flex::MeasureMode hm) {
  if (FlexNode_HasMeasureFunction(node)) {
    flex::Size s = FlexNode_CallMeasureFunction(node, w, wm, h, hm);
    w = s.width;
    h = s.height;
  }
  // An undefined mode means there is no limit, and FLT_MAX stands for that in the elements' own
  // arithmetic.
  const float aw = wm == flex::kMeasureUndefined ? FLT_MAX : w;
  const float ah = hm == flex::kMeasureUndefined ? FLT_MAX : h;
  float mw = 0, mh = 0;
  if (UILayerContainer* c = ContainerOf(node)) {
    for (auto& e : c->elements) {
      flex::Size s = e->Measure(node, aw, ah);
      mw = std::max(mw, s.width);
      mh = std::max(mh, s.height);
    }
  }
  // Settles one axis. With 100 given and 60 as the largest element, exact mode answers 100, while
  // the at-most and undefined modes answer 60. With 150 as the largest, at-most answers 100 and
  // undefined answers 150.
  auto pick = [](flex::MeasureMode m, float given, float largest) {
    if (m == flex::kMeasureUndefined) return largest;
    if (m == flex::kMeasureExactly) return given;
    return std::min(given, largest);
  };
  return {pick(wm, w, mw), pick(hm, h, mh)};
}


// Writes an instance variable through its built-in setter, so the flags that
// follow it (plain drawing, the box) stay right; a plain write of the field
// when the variable table is not built (no game runs).
template <typename T>
void SetThroughVariable(CInstance* inst, const char* name, T CInstance::*field, double value) {
  const BuiltinVariable* v = Variable_BuiltIn_Entry(Variable_BuiltIn_Find(name));
  if (v == nullptr || v->setter == nullptr) {
    inst->*field = static_cast<T>(value);
    return;
  }
  RValue r{};
  RValue_SetReal(&r, value);
  v->setter(inst, 0, &r);
}

void RunCode(CInstance* inst, CCode* code, int32_t event) {
  // Null code does nothing, so callers can pass on what Code_Get returned without checking it.
  if (code != nullptr) Event_ExecuteCode(inst, inst, code, event, 0, inst->object_index);
}

}  // namespace

// Anchors 0 to 8 number a 3 x 3 grid row by row: 5 is column 2, row 1, the middle of the right
// edge. Other values, Custom included, give (0, 0), so the element's offset alone is its position.
// With edges 0..99 the centre is 50 and the far edge is 99.
void AnchorPoint(const Rect& box, int32_t anchor, float* x, float* y) {
  if (anchor < 0 || anchor > 8) {
    *x = *y = 0;
    return;
  }
  const int32_t col = anchor % 3, row = anchor / 3;
  *x = col == 0 ? box.left : col == 1 ? box.left + (box.right - box.left + 1) * 0.5f : box.right;
  *y = row == 0 ? box.top : row == 1 ? box.top + (box.bottom - box.top + 1) * 0.5f : box.bottom;
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

UILayerElement::~UILayerElement() {
  // A negative id means there is no room element. ForgetElements sets that when the whole room
  // layer has gone, so nothing is destroyed a second time here.
  if (elementId < 0) return;
  S().byElementId.erase(elementId);
  CRoom* room = Room_CurrentRoom();
  if (room != nullptr) Layer_DestroyElement(room, elementId, false, false);
}

// The room element is looked up by id at each use and no pointer is kept, since the room can drop
// or replace it between calls.
LayerElementBase* UILayerElement::RoomElement() const {
  if (elementId < 0) return nullptr;
  return Layer_FindElement(Room_CurrentRoom(), elementId);
}

// A failed add passes in a negative id, which is stored but not mapped; the element then still
// counts as unattached and a later Attach may try again.
void UILayerElement::Adopt(int32_t id) {
  elementId = id;
  if (id >= 0) S().byElementId[id] = this;
}

void UILayerElement::AddCommonKeys(QZObjectBase* o, const char* type) {
  o->AddString("type", type);
  o->AddInt("elementOrder", order);
  o->AddInt("elementId", elementId);
  o->AddBool("flexVisible", flex.visible);
  // The anchor is range-checked before it indexes the ten names, because nothing in this code
  // limits the stored value.
  o->AddString("flexAnchor", flex.anchor >= 0 && flex.anchor <= 9 ? kAnchorNames[flex.anchor] : "");
  o->AddBool("flexStretchWidth", flex.stretchWidth);
  o->AddBool("flexStretchHeight", flex.stretchHeight);
  o->AddBool("flexTileHorizontal", flex.tileHorizontal);
  o->AddBool("flexTileVertical", flex.tileVertical);
  o->AddBool("flexStretchKeepAspect", flex.keepAspect);
}

// ---- sprite ----

void UILayerSpriteGraphic::Attach(CLayer* layer, bool) {
  // An element that already has a room counterpart is left alone, so attaching a tree again
  // creates counterparts just for the elements that lack one.
  if (elementId >= 0 || layer == nullptr) return;
  auto* e = Layer_Take<LayerSpriteElement>();
  e->spriteIndex = sprite;
  e->imageIndex = imageIndex;
  e->imageSpeed = imageSpeed;
  e->speedType = speedType;
  e->xScale = scaleX;
  e->yScale = scaleY;
  // A stretched sprite is shown unrotated: Place works out its scale from the unrotated frame, and
  // a turned frame would no longer match the box.
  e->angle = (flex.stretchWidth || flex.stretchHeight) ? 0.0f : angle;
  e->blend = BlendOf(colour);
  e->alpha = AlphaOf(colour);
  // The bare offsets serve until the first Place adds the anchor point to them.
  e->x = offsetX;
  e->y = offsetY;
  e->name = name;
  e->tileHorizontal = flex.tileHorizontal;
  e->tileVertical = flex.tileVertical;
  e->order = order;
  const int32_t id = Layer_AddElement(Room_CurrentRoom(), layer, e);
  if (id == -1 && g_pDebugConsole != nullptr) {
    g_pDebugConsole->Output("Attempting to add a sprite element with an index of -1\n");
  }
  Adopt(id);
}

// Asks for the size of the rotated, scaled frame. A sprite that does not exist asks for no space.
flex::Size UILayerSpriteGraphic::Measure(flex::Node* node, float aw, float ah) {
  CSprite* s = Sprite_Get(sprite);
  if (s == nullptr) return {0, 0};
  flex::Size size = RotatedSize(static_cast<float>(s->m_width), static_cast<float>(s->m_height),
                                static_cast<float>(s->m_xorigin), static_cast<float>(s->m_yorigin), scaleX, scaleY,
                                angle);
  return AspectFit(node, aw, ah, flex, size);
}

void UILayerSpriteGraphic::Place(const Rect& box, const Rect& clipIn, bool clipping) {
  auto* e = static_cast<LayerSpriteElement*>(RoomElement());
  // The cast above checks nothing, so the kind must be confirmed before any sprite field is
  // written.
  if (e == nullptr || e->Kind() != LayerElementKind::kSprite) return;
  const float bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  float ax, ay;
  AnchorPoint(box, flex.anchor, &ax, &ay);
  e->x = ax + offsetX;
  e->y = ay + offsetY;
  CSprite* s = Sprite_Get(sprite);
  // An unstretched sprite keeps the scale it already has. The size checks also protect the two
  // divisions below.
  if ((flex.stretchWidth || flex.stretchHeight) && s != nullptr && s->m_width > 0 && s->m_height > 0) {
    const float spw = static_cast<float>(s->m_width), sph = static_cast<float>(s->m_height);
    float W, H;
    StretchSize(flex, bw, bh, spw * scaleX, sph * scaleY, &W, &H);
    // Scale is target size over frame size: a frame 50 wide stretched across a box 200 wide gets
    // an xScale of 4.
    e->xScale = W / spw;
    e->yScale = H / sph;
  }
  tileArea = {box.left, box.top, bw, bh};
  e->tileArea[0] = box.left;
  e->tileArea[1] = box.top;
  e->tileArea[2] = bw;
  e->tileArea[3] = bh;
  clipped = false;
  // Tiling also limits the clip to the box along the tiled axis, or the copies would run on past
  // it. The other axis keeps the inherited clip.
  if (clipping) {
    clipRect = clipIn;
    if (flex.tileHorizontal) {
      clipRect.left = std::max(clipRect.left, box.left);
      clipRect.right = std::min(clipRect.right, box.right);
    }
    if (flex.tileVertical) {
      clipRect.top = std::max(clipRect.top, box.top);
      clipRect.bottom = std::min(clipRect.bottom, box.bottom);
    }
    // With no clipping container above, clipIn is the rectangle the layer was laid out in. The
    // tiled axis takes the box edges and the other axis keeps the layer's, so an element tiled
    // across is not cut to its box height.
    clipped = true;
  } else if (flex.tileHorizontal || flex.tileVertical) {
    clipRect = clipIn;
    if (flex.tileHorizontal) {
      clipRect.left = box.left;
      clipRect.right = box.right;
    }
    if (flex.tileVertical) {
      clipRect.top = box.top;
      clipRect.bottom = box.bottom;
    }
    clipped = true;
  }
}

void UILayerSpriteGraphic::ToStruct(RValue* out) {
  QZObjectBase* o = Struct_MakeInto(out);
  AddCommonKeys(o, "Sprite");
  // A reference holds its kind in the high 32 bits and the index in the low 32. The unsigned cast
  // stops an index of -1 from being sign-extended over the kind.
  o->AddRef("spriteIndex", (static_cast<int64_t>(kRefSprite) << 32) | static_cast<uint32_t>(sprite));
  o->AddReal("spriteOffsetX", offsetX);
  o->AddReal("spriteOffsetY", offsetY);
  o->AddReal("spriteScaleX", scaleX);
  o->AddReal("spriteScaleY", scaleY);
  // The colour goes out as a signed 32-bit number, so an alpha byte of 128 or more makes it
  // negative; 0xFFFFFFFF becomes -1.
  o->AddInt("spriteColour", static_cast<int32_t>(colour));
  o->AddReal("spriteImageSpeed", imageSpeed);
  o->AddInt("spriteSpeedType", speedType);
  o->AddReal("spriteImageIndex", imageIndex);
  o->AddReal("spriteAngle", angle);
}

// ---- sequence ----

void UILayerSequenceGraphic::Attach(CLayer* layer, bool) {
  if (elementId >= 0 || layer == nullptr) return;
  auto* e = Layer_Take<LayerSequenceElement>();
  e->sequenceIndex = sequence;
  e->headPosition = headPosition;
  e->speedType = speedType;
  e->xScale = scaleX;
  e->yScale = scaleY;
  e->angle = (flex.stretchWidth || flex.stretchHeight) ? 0.0f : angle;
  e->blend = BlendOf(colour);
  e->alpha = AlphaOf(colour);
  e->x = offsetX;
  e->y = offsetY;
  e->speedScale = imageSpeed;
  e->name = name;
  e->order = order;
  Adopt(Layer_AddElement(Room_CurrentRoom(), layer, e));
}

// Asks for the sequence's own width and height; the element's scale and angle play no part in the
// space requested.
flex::Size UILayerSequenceGraphic::Measure(flex::Node* node, float aw, float ah) {
  CSequence* s = SequenceManager::GetSequence(sequence);
  if (s == nullptr) return {0, 0};
  return AspectFit(node, aw, ah, flex, {s->width, s->height});
}

void UILayerSequenceGraphic::Place(const Rect& box, const Rect& clipIn, bool clipping) {
  auto* e = static_cast<LayerSequenceElement*>(RoomElement());
  if (e == nullptr || e->Kind() != LayerElementKind::kSequence) return;
  const float bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  float ax, ay;
  AnchorPoint(box, flex.anchor, &ax, &ay);
  e->x = ax + offsetX;
  e->y = ay + offsetY;
  CSequence* s = SequenceManager::GetSequence(sequence);
  // When stretching, the new scale comes from the sequence's natural size and replaces scaleX and
  // scaleY; otherwise the scale given at Attach stays.
  if ((flex.stretchWidth || flex.stretchHeight) && s != nullptr && s->width > 0 && s->height > 0) {
    float W, H;
    StretchSize(flex, bw, bh, s->width, s->height, &W, &H);
    e->xScale = W / s->width;
    e->yScale = H / s->height;
  }
  clipped = clipping;
  if (clipping) clipRect = clipIn;
}

void UILayerSequenceGraphic::ToStruct(RValue* out) {
  QZObjectBase* o = Struct_MakeInto(out);
  AddCommonKeys(o, "Sequence");
  o->AddRef("sequenceIndex", (static_cast<int64_t>(kRefSequence) << 32) | static_cast<uint32_t>(sequence));
  o->AddReal("sequenceOffsetX", offsetX);
  o->AddReal("sequenceOffsetY", offsetY);
  o->AddReal("sequenceScaleX", scaleX);
  o->AddReal("sequenceScaleY", scaleY);
  o->AddInt("sequenceColour", static_cast<int32_t>(colour));
  o->AddReal("sequenceImageSpeed", imageSpeed);
  o->AddInt("sequenceSpeedType", speedType);
  o->AddReal("sequenceHeadPosition", headPosition);
  o->AddReal("sequenceAngle", angle);
}

// ---- text ----

void UILayerTextItem::Attach(CLayer* layer, bool) {
  if (elementId >= 0 || layer == nullptr) return;
  auto* e = Layer_Take<LayerTextItemElement>();
  e->x = offsetX;
  e->y = offsetY;
  e->font = font;
  e->xScale = scaleX;
  e->yScale = scaleY;
  e->angle = angle;
  e->blend = BlendOf(colour);
  e->alpha = AlphaOf(colour);
  e->xOrigin = originX;
  e->yOrigin = originY;
  e->originAnchor = origin;
  e->text = text;
  e->alignment = static_cast<uint32_t>(alignment);
  e->charSpacing = charSpacing;
  e->lineSpacing = lineSpacing;
  e->paragraphSpacing = paragraphSpacing;
  e->frameWidth = frameWidth;
  e->frameHeight = frameHeight;
  e->wrap = wrap;
  e->wrapMode = wrapMode ? 1 : 0;
  e->name = name;
  e->order = order;
  Adopt(Layer_AddElement(Room_CurrentRoom(), layer, e));
}

// The size returned is before scaling, so callers apply the scale themselves. Nothing is measured
// until the element has a room counterpart.
flex::Size UILayerTextItem::MeasureText(float aw) const {
  if (RoomElement() == nullptr) return {0, 0};
  float w = 0, h = 0;
  if (wrap) {
    float width = frameWidth;
    // The wrap width is in unscaled text units: 300 available at scale 2 wraps at 150. A scale of
    // 0 uses the width as it is, to avoid dividing by zero.
    if (flex.stretchWidth) width = scaleX != 0 ? aw / scaleX : aw;
    // The frame is whole pixels; an open box wraps nowhere. A script's width
    // or scale can make it NaN or -inf, which converts as the machine does.
    const float capped = std::min(width, 1.0e9f);
    GR_Text_MeasureWithFontExt(text.c_str(), font, Real_ToInt32Trunc(capped), true, wrapMode ? 1 : 0, charSpacing,
                               lineSpacing, paragraphSpacing, &w, &h);
  } else {
    GR_Text_MeasureWithFont(text.c_str(), font, charSpacing, lineSpacing, paragraphSpacing, &w, &h);
  }
  return {w, h};
}

flex::Size UILayerTextItem::Measure(flex::Node* node, float aw, float ah) {
  flex::Size s = MeasureText(aw);
  s.width *= scaleX;
  s.height *= scaleY;
  // Wrapped text skips the aspect fit because its height already follows from the width it wraps
  // at.
  return wrap ? s : AspectFit(node, aw, ah, flex, s);
}

void UILayerTextItem::Place(const Rect& box, const Rect& clipIn, bool clipping) {
  auto* e = static_cast<LayerTextItemElement*>(RoomElement());
  if (e == nullptr || e->Kind() != LayerElementKind::kTextItem) return;
  const float bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  const flex::Size t = MeasureText(bw);
  float xs = scaleX, ys = scaleY;
  // Only unwrapped text is scaled to fill the box. Wrapped text keeps its scale and gets a wider
  // or taller frame further down.
  if (!wrap && (flex.stretchWidth || flex.stretchHeight) && t.width > 0 && t.height > 0) {
    float W = flex.stretchWidth ? bw : t.width, H = flex.stretchHeight ? bh : t.height;
    if (flex.keepAspect) {
      const float r = t.width / t.height;
      // Works like StretchSize: text of 200 x 50 has ratio 4, and in a 100 x 100 box 25 x 100 / 25
      // is not needed, since H * r = 400 is not below W = 100, so W stays 100 and H becomes 25.
      if (flex.stretchHeight) {
        if (!flex.stretchWidth || H * r < W) {
          W = H * r;
        } else {
          H = W / r;
        }
      } else {
        H = W / r;
      }
    }
    if (flex.stretchWidth || flex.keepAspect) xs = W / t.width;
    if (flex.stretchHeight || flex.keepAspect) ys = H * scaleY / t.height;
  }
  e->xScale = xs;
  e->yScale = ys;
  float ax, ay;
  AnchorPoint(box, flex.anchor, &ax, &ay);
  e->x = ax + offsetX;
  e->y = ay + offsetY;
  // The frame is held in unscaled units, so the box size is divided by the scale: a box 300 wide
  // at scale 2 gives a frame of 150, the same width MeasureText wraps at.
  e->frameWidth = flex.stretchWidth && xs != 0 ? bw / xs : frameWidth;
  e->frameHeight = flex.stretchHeight && ys != 0 ? bh / ys : frameHeight;
  clipped = clipping;
  if (clipping) clipRect = clipIn;
}

void UILayerTextItem::ToStruct(RValue* out) {
  QZObjectBase* o = Struct_MakeInto(out);
  AddCommonKeys(o, "Text");
  o->AddRef("textFontIndex", (static_cast<int64_t>(kRefFont) << 32) | static_cast<uint32_t>(font));
  o->AddReal("textOffsetX", offsetX);
  o->AddReal("textOffsetY", offsetY);
  o->AddReal("textScaleX", scaleX);
  o->AddReal("textScaleY", scaleY);
  o->AddReal("textAngle", angle);
  o->AddInt("textColour", static_cast<int32_t>(colour));
  o->AddReal("textOriginX", originX);
  o->AddReal("textOriginY", originY);
  o->AddInt("textOrigin", origin);
  o->AddString("textText", text.c_str());
  o->AddInt("textAlignment", alignment);
  o->AddReal("textCharacterSpacing", charSpacing);
  o->AddReal("textLineSpacing", lineSpacing);
  o->AddReal("textParagraphSpacing", paragraphSpacing);
  o->AddReal("textFrameWidth", frameWidth);
  o->AddReal("textFrameHeight", frameHeight);
  o->AddBool("textWrap", wrap);
  o->AddBool("textWrapMode", wrapMode);
}

// ---- instance ----

UILayerInstance::~UILayerInstance() {
  // The element holds its variables struct as a collector root and has to give it up here, or the
  // struct would never be collected.
  if (variables != nullptr) GC_RemoveRoot(variables);
}

// Gives the element a struct of its own, filled from the live members of the source, in place of
// the previous one. A null source just clears it.
void UILayerInstance::SetVariables(QZObjectBase* source) {
  if (variables != nullptr) GC_RemoveRoot(variables);
  variables = nullptr;
  if (source == nullptr) return;
  RValue copy{};
  QZObjectBase* o = Struct_MakeInto(&copy);
  if (source->members != nullptr) {
    std::vector<int32_t> slots;
    const MemberMap::Cell* cells = source->members->Cells();
    for (int32_t i = 0; i < source->members->Size(); ++i) {
      if (cells[i].IsLive()) slots.push_back(static_cast<int32_t>(cells[i].key));
    }
    for (int32_t slot : slots) {
      const RValue* v = source->FindSlot(slot);
      if (v != nullptr) o->AddRValueAtSlot(slot, v);
    }
  }
  variables = o;
  // The root is added before the local value is released, so something holds the new struct
  // throughout.
  GC_AddRoot(o);
  RValue_Free(&copy);
}

void UILayerInstance::Attach(CLayer* layer, bool runEvents) {
  if (elementId >= 0 || layer == nullptr) return;
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  // A data file may name an object that does not exist: the element stays
  // empty rather than ending the game at room start.
  if (!Object_Exists(object)) {
    DebugConsole_Output("UI layer instance of object %d skipped: no such object\n", object);
    return;
  }
  int32_t id = instanceId;
  // Two instances under one id would break the id map; a data file's id that
  // is taken already gives way to a fresh one.
  if (id >= 0 && Instance_FindById(id) != nullptr) {
    DebugConsole_Output("UI layer instance id %d is in use; a new id is given\n", id);
    id = -1;
  }
  if (id < 0) {
    // A fresh id is one above the last: after 100004 comes 100005. It is recorded at once so that
    // the next instance cannot be given the same one.
    id = Instance_LastId() + 1;
    Instance_SetLastId(id);
  } else if (id > Instance_LastId()) {
    // Later instances count on from here, never onto this id.
    Instance_SetLastId(id);
  }
  auto* inst = new CInstance(offsetX, offsetY, id, object, true);
  // The id really used, which differs from instanceId when that was negative or already taken.
  // Later lookups go by this one.
  madeInstanceId = id;
  inst->creationCode = Code_Get(createCode);
  inst->preCreateCode = Code_Get(preCreateCode);
  SetThroughVariable(inst, "image_xscale", &CInstance::image_xscale, scaleX);
  SetThroughVariable(inst, "image_yscale", &CInstance::image_yscale, scaleY);
  inst->image_speed = imageSpeed;
  inst->image_index = imageIndex;
  SetThroughVariable(inst, "image_blend", &CInstance::image_blend, BlendOf(colour));
  SetThroughVariable(inst, "image_alpha", &CInstance::image_alpha, AlphaOf(colour));
  SetThroughVariable(inst, "image_angle", &CInstance::image_angle, (flex.stretchWidth || flex.stretchHeight) ? 0.0f : angle);
  inst->instFlags |= kInstFlagBBoxDirty;
  Layer_AddInstance(room, layer, inst, order);
  // Layer_AddInstance does not hand back the element's id, so it is found through the instance. If
  // none is found the element stays unattached and Place passes over it.
  if (LayerInstanceElement* le = Layer_FindInstanceElement(room, id)) Adopt(le->id);
  room->InsertInstance(inst);
  // The order matters: the pre-create event and code come first, then the stored variables, so
  // that the create event and the creation code can already read them.
  if (runEvents) {
    Event_Perform(inst, inst, kEventPreCreate, 0);
    RunCode(inst, inst->preCreateCode, kEventPreCreate);
    if (variables != nullptr) Object_CloneVariables(inst, variables, 0);
    inst->instFlags |= kInstFlagActive;
    Event_Perform(inst, inst, kEventCreate, 0);
    RunCode(inst, inst->creationCode, kEventCreate);
  } else {
    // The variables are set now because the create events run later, outside this function, and
    // need to find them in place.
    if (variables != nullptr) Object_CloneVariables(inst, variables, 0);
    // Attached at room start: the room's creation pass runs its events and
    // codes after the room's own instances.
    room->AddCreationOrder(id, 0);
  }
  // Done last, so an instance on a hidden layer has been inserted, and has run its events where
  // those run here, before it is deactivated.
  if (!layer->visible) Instance_Deactivate(inst);
}

// Uses the sprite the instance has now, so a sprite changed by a script counts. Scale and angle
// come from the element, since Place overwrites the instance's scale and a stretched result would
// otherwise feed into the next measurement.
flex::Size UILayerInstance::Measure(flex::Node* node, float aw, float ah) {
  CInstance* inst = Instance_FindById(madeInstanceId);
  CSprite* s = inst != nullptr ? Sprite_Get(inst->sprite_index) : nullptr;
  if (s == nullptr) return {0, 0};
  flex::Size size = RotatedSize(static_cast<float>(s->m_width), static_cast<float>(s->m_height),
                                static_cast<float>(s->m_xorigin), static_cast<float>(s->m_yorigin), scaleX, scaleY,
                                angle);
  return AspectFit(node, aw, ah, flex, size);
}

void UILayerInstance::Place(const Rect& box, const Rect& clipIn, bool clipping) {
  if (elementId < 0) return;
  // The room element can be gone while the instance lives on under a different one. The element is
  // then found again through the instance and the map entry moves to the new id.
  if (RoomElement() == nullptr) {
    LayerInstanceElement* le = Layer_FindInstanceElement(Room_CurrentRoom(), madeInstanceId);
    if (le == nullptr) return;
    S().byElementId.erase(elementId);
    Adopt(le->id);
  }
  CInstance* inst = Instance_FindById(madeInstanceId);
  if (inst == nullptr) return;
  const float bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
  // Each layout starts from the stored offsets, so the centring corrections below do not add up
  // over repeated layouts.
  float x = offsetX, y = offsetY;
  CSprite* s = Sprite_Get(inst->sprite_index);
  if (s != nullptr) {
    // Measured at scale 1 with the instance's current angle, because the box size is divided by
    // this to get the scale.
    flex::Size n = RotatedSize(static_cast<float>(s->m_width), static_cast<float>(s->m_height),
                               static_cast<float>(s->m_xorigin), static_cast<float>(s->m_yorigin), 1, 1, inst->image_angle);
    const float w = n.width, h = n.height;
    if (w > 0 && h > 0) {
      // An axis that is not stretched keeps the instance's current scale, including one set by a
      // script.
      float xs = inst->image_xscale, ys = inst->image_yscale;
      if (flex.stretchWidth && flex.stretchHeight) {
        float W = bw, H = bh;
        if (flex.keepAspect) {
          // Takes the largest fit inside the box: a 50 x 50 sprite in a 200 x 100 box has H * w /
          // h = 100, so W drops to 100 and both scales become 2.
          if (W > H * w / h) {
            W = H * w / h;
          } else {
            H = W / (w / h);
          }
        }
        xs = W / w;
        ys = H / h;
        if (flex.keepAspect) {
          // Centres the fitted sprite in the space left over; in a 200 x 100 box a width of 100
          // moves it right by 50.
          x += (bw - W) / 2;
          y += (bh - H) / 2;
        }
      } else if (flex.stretchWidth) {
        xs = bw / w;
        // The height follows the width and is centred on the box: a 50 x 20 sprite in a 100 x 100
        // box gets scale 2 and height 40, so y grows by 30. A sprite taller than the box moves up
        // instead.
        if (flex.keepAspect) {
          ys = xs;
          y -= (h * ys - bh) / 2;
        }
      } else if (flex.stretchHeight) {
        ys = bh / h;
        // The same with the axes swapped: the width follows the height and the sprite is centred
        // across the box.
        if (flex.keepAspect) {
          xs = ys;
          x -= (w * xs - bw) / 2;
        }
      }
      SetThroughVariable(inst, "image_xscale", &CInstance::image_xscale, xs);
      SetThroughVariable(inst, "image_yscale", &CInstance::image_yscale, ys);
    }
  }
  float ax, ay;
  AnchorPoint(box, flex.anchor, &ax, &ay);
  Instance_SetPosition(inst, ax + x, ay + y);
  clipped = clipping;
  if (clipping) clipRect = clipIn;
}

void UILayerInstance::ToStruct(RValue* out) {
  QZObjectBase* o = Struct_MakeInto(out);
  AddCommonKeys(o, "Instance");
  o->AddRef("instanceObjectIndex", (static_cast<int64_t>(kRefObject) << 32) | static_cast<uint32_t>(object));
  o->AddRef("instanceId", (static_cast<int64_t>(kRefInstance) << 32) | static_cast<uint32_t>(madeInstanceId));
  if (variables != nullptr) {
    o->AddObject("instanceVariables", variables);
  } else {
    // The key is written even without variables, as undefined, so a script can read it without
    // testing that it exists.
    RValue u{};
    u.kind = kValueUndefined;
    o->AddRValue("instanceVariables", &u);
  }
  o->AddReal("instanceOffsetX", offsetX);
  o->AddReal("instanceOffsetY", offsetY);
  o->AddReal("instanceScaleX", scaleX);
  o->AddReal("instanceScaleY", scaleY);
  o->AddReal("instanceImageSpeed", imageSpeed);
  o->AddReal("instanceImageIndex", imageIndex);
  o->AddInt("instanceColour", static_cast<int32_t>(colour));
  o->AddReal("instanceAngle", angle);
}

// ---------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------

void ContainerFlexProperties::ApplyTo(flex::Node* n) const {
  // Reports a value outside its enumeration and answers false, so the node keeps the setting it
  // had and the remaining properties are still applied.
  auto check = [](bool ok, const char* what, int32_t v) {
    if (!ok && g_pDebugConsole != nullptr) g_pDebugConsole->Output("UI layer: invalid %s %d skipped\n", what, v);
    return ok;
  };
  if (check(flex::IsValidAlign(alignItems), "align items", alignItems)) n->style.alignItems = alignItems;
  if (check(flex::IsValidFlexDirection(flexDirection), "flex direction", flexDirection)) {
    n->style.flexDirection = flexDirection;
  }
  if (check(flex::IsValidWrap(flexWrap), "flex wrap", flexWrap)) n->style.flexWrap = flexWrap;
  if (check(flex::IsValidAlign(alignContent), "align content", alignContent)) n->style.alignContent = alignContent;
  n->style.gap[flex::kGutterRow] = rowGap;
  n->style.gap[flex::kGutterColumn] = columnGap;
  // Gives the order of the padding array: left, right, top, bottom.
  const int32_t edges[4] = {flex::kEdgeLeft, flex::kEdgeRight, flex::kEdgeTop, flex::kEdgeBottom};
  for (int i = 0; i < 4; ++i) {
    // Padding in any other unit counts as not given and leaves the node's value alone.
    if (padding[i].unit == flex::kUnitPoint || padding[i].unit == flex::kUnitPercent) {
      n->style.padding[edges[i]] = padding[i];
    }
  }
  if (check(flex::IsValidJustify(justifyContent), "justify content", justifyContent)) {
    n->style.justifyContent = justifyContent;
  }
  if (check(flex::IsValidDirection(direction), "direction", direction)) n->style.direction = direction;
  // The style fields are written directly, so the node has to be marked for the next layout to
  // take them up.
  n->MarkDirty();
}

UILayerContainer::~UILayerContainer() = default;

// The container takes ownership and the element gets a plain pointer back. No room element is made
// here; that needs an Attach.
void UILayerContainer::AddElement(std::unique_ptr<UILayerElement> element) {
  element->owner = this;
  elements.push_back(std::move(element));
}

// Goes depth first: the elements of child containers are attached before the container's own.
void UILayerContainer::AttachElements(CLayer* layer, bool runEvents) {
  if (node != nullptr) {
    for (flex::Node* c : node->Children()) {
      if (UILayerContainer* ui = ContainerOf(c)) ui->AttachElements(layer, runEvents);
    }
  }
  for (auto& e : elements) e->Attach(layer, runEvents);
}

// Nodes can gain or lose children between layouts, so each pass decides afresh which are leaves.
// Nodes with children are sized by the kit from their children and carry no measure function.
void UILayerContainer::PrepareMeasure() {
  if (node == nullptr) return;
  for (flex::Node* c : node->Children()) {
    if (UILayerContainer* ui = ContainerOf(c)) ui->PrepareMeasure();
  }
  if (node->ChildCount() > 0) {
    node->SetMeasureFunc(nullptr);
  } else {
    node->SetMeasureFunc(LeafMeasure);
    // Text, sprites or scales may have changed without the kit knowing, so leaves are marked to
    // keep it from reusing an old measurement.
    node->MarkDirty();
  }
}

// Layout positions are relative to the parent, so each level adds its parent's corner on the way
// down; the parent's right and bottom are not used for the box. Edges include the last pixel: left
// 10 and width 100 give right 109.
void UILayerContainer::Place(const Rect& origin, const Rect& clipIn, bool clipping) {
  if (node == nullptr) return;
  const flex::Layout& L = node->layout;
  Rect box;
  box.left = L.left + origin.left;
  box.top = L.top + origin.top;
  box.right = box.left + L.width - 1;
  box.bottom = box.top + L.height - 1;
  Rect c = clipIn;
  // A clipping container narrows the inherited rectangle and turns clipping on for everything
  // below it, so nested clips can only shrink.
  if (clip) {
    c = Intersect(box, clipIn);
    clipping = true;
  }
  for (flex::Node* child : node->Children()) {
    if (UILayerContainer* ui = ContainerOf(child)) ui->Place(box, c, clipping);
  }
  for (auto& e : elements) e->Place(box, c, clipping);
}

void UILayerContainer::SetVisible(bool visible) {
  // A node with display none hides its whole subtree even when showing is asked for, because the
  // combined result is what gets passed down.
  const bool effective = visible && (node == nullptr || node->style.display != flex::kDisplayNone);
  if (node != nullptr) {
    for (flex::Node* c : node->Children()) {
      if (UILayerContainer* ui = ContainerOf(c)) ui->SetVisible(effective);
    }
  }
  for (auto& e : elements) {
    if (LayerElementBase* le = e->RoomElement()) le->visible = effective;
  }
}

// Looks at this container's own elements, not those of its children. With no elements, or only
// negative orders, the answer is 0.
int32_t UILayerContainer::MaxElementOrder() const {
  int32_t m = 0;
  for (const auto& e : elements) m = std::max(m, e->order);
  return m;
}

void UILayerContainer::ShiftElementOrder(int32_t delta) {
  for (auto& e : elements) {
    e->order += delta;
    // The room element has its own copy of the order, which has to move along with it.
    if (LayerElementBase* le = e->RoomElement()) le->order = e->order;
  }
}

void UILayerContainer::ElementsToArray(RValue* out) {
  // Releases what the caller's value held before, so it must be an initialised value on entry.
  RValue_Free(out);
  out->kind = kValueArray;
  out->arr = Array_Create();
  for (size_t i = 0; i < elements.size(); ++i) {
    RValue e{};
    elements[i]->ToStruct(&e);
    Array_SetElement(out, &e, nullptr, static_cast<int32_t>(i));
    RValue_Free(&e);
  }
}

// Links the panel to the node in this direction only. ContainerOf finds a panel through the node's
// context, which is not set here.
UILayerFlexPanel* UILayerFlexPanel::CreateEmpty(flex::Node* node) {
  auto* p = new UILayerFlexPanel;
  p->node = node;
  return p;
}

// Takes the owned elements with it, and those still attached drop their room elements. Null does
// nothing.
void UILayerContainer_Destroy(UILayerContainer* container) { delete container; }

// ---------------------------------------------------------------------------
// UI layers
// ---------------------------------------------------------------------------

UILayer::UILayer() = default;

UILayer::~UILayer() {
  // Must run while the elements still exist: it clears their ids, so their destructors, which run
  // afterwards, leave the room alone.
  Detach();
  auto& v = S().layers;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

CLayer* UILayer::RoomLayer() const {
  if (roomLayerId < 0) return nullptr;
  return Layer_FindLayer(Room_CurrentRoom(), roomLayerId);
}

void UILayer::Attach(int32_t depth) {
  // Space 1 is drawn with the GUI and space 2 with the view. A layer with any other value is
  // reported and gets no room layer.
  if (space != 1 && space != 2) {
    if (g_pDebugConsole != nullptr) {
      g_pDebugConsole->Output("UI layer %s has space %d and is not shown\n", name.c_str(), space);
    }
    return;
  }
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  CLayer* layer = Layer_CreateLayer(room, depth, name.c_str(), space == 1 ? kLayerKindUIGui : kLayerKindUIView);
  if (layer == nullptr) return;
  // Visibility is set before the elements are attached, because an instance is deactivated at that
  // point when its layer is hidden.
  layer->visible = visible;
  roomLayerId = layer->id;
  // Passing false leaves the instances' create events to the room's creation pass.
  AttachElements(layer, false);
}

namespace {
// Forgets the room elements of every element below a container (their layer
// went with them).
void ForgetElements(UILayerContainer* c) {
  std::vector<UILayerContainer*> stack{c};
  while (!stack.empty()) {
    UILayerContainer* x = stack.back();
    stack.pop_back();
    for (auto& e : x->elements) {
      if (e->elementId >= 0) S().byElementId.erase(e->elementId);
      // A negative id makes the element attachable again and stops its destructor from looking for
      // a room element that has gone.
      e->elementId = -1;
    }
    if (x->node == nullptr) continue;
    for (flex::Node* n : x->node->Children()) {
      if (UILayerContainer* ui = ContainerOf(n)) stack.push_back(ui);
    }
  }
}
}  // namespace

void UILayer::Detach() {
  if (roomLayerId < 0) return;
  CRoom* room = Room_CurrentRoom();
  if (room != nullptr) Layer_RemoveLayer(room, roomLayerId);
  ForgetElements(this);
  roomLayerId = -1;
}

// Lays the tree out in the given rectangle and moves the room elements to match. The mode says
// which kind of space is being laid out, and layers of the other kind return without change.
void UILayer::Layout(const Rect& rect, int32_t mode) {
  if (node == nullptr) return;
  if (CLayer* rl = RoomLayer()) {
    // A hidden layer is laid out once, so its elements have positions, and then not again until it
    // is shown.
    if (mode != rl->spaceKind || (!rl->visible && laidOut)) return;
  }
  lastRect = rect;
  lastMode = mode;
  PrepareMeasure();
  // This rectangle's right and bottom lie just past the area, unlike the container boxes: 0..640
  // gives a width of 640 with no +1.
  FlexPanel_CalculateLayout(node, rect.right - rect.left, rect.bottom - rect.top, direction);
  Rect origin = rect;
  const GuiDisplaySettings& gui = GUI_Settings();
  // Offsets are applied after the calculation, so they move the finished layout without changing
  // its size. The unset marker is a special value and must not be added as a distance.
  if (gui.xOffset != kGuiOffsetUnset) {
    origin.left += gui.xOffset;
    origin.right += gui.xOffset;
  }
  if (gui.yOffset != kGuiOffsetUnset) {
    origin.top += gui.yOffset;
    origin.bottom += gui.yOffset;
  }
  origin.left += xOffset;
  origin.right += xOffset;
  origin.top += yOffset;
  origin.bottom += yOffset;
  // Clipping starts switched off, with the layer's rectangle as the limit that a clipping
  // container or a tiled sprite further down starts from.
  Place(origin, origin, false);
  laidOut = true;
}

// This is the live list. Creating or destroying a layer changes it, so a caller that may do either
// should loop over a copy.
const std::vector<UILayer*>& UILayer_All() { return S().layers; }

UILayer* UILayer_Create() {
  auto* layer = new UILayer;
  // The layer becomes the context of its root node, which is how ContainerOf and UILayer_OfNode
  // find it and why freeing that node destroys the layer.
  layer->node = FlexNode_Create(layer);
  S().layers.push_back(layer);
  return layer;
}

Rect UILayer_GetGuiRect() {
  VisibleRect r;
  GUI_GetVisibleRect(&r);
  return {r.left, r.top, r.right, r.bottom};
}

// Gives a size with its corner at (0, 0), never the camera's position. The first visible view
// decides, using its camera, then its surface, then its port. Without a visible view the room's
// size is used, and without a room the result is all zeros.
Rect UILayer_GetViewRect() {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return {};
  if (room->viewsEnabled) {
    for (int i = 0; i < 8; ++i) {
      const RoomViewState& v = room->views[i];
      if (!v.visible) continue;
      if (CCamera* cam = Camera_Manager().GetCamera(v.cameraId)) return {0, 0, cam->GetViewWidth(), cam->GetViewHeight()};
      if (v.surfaceId >= 0 && GR_Surface_Exists(v.surfaceId)) {
        return {0, 0, static_cast<float>(GR_Surface_GetWidth(v.surfaceId)),
                static_cast<float>(GR_Surface_GetHeight(v.surfaceId))};
      }
      return {0, 0, static_cast<float>(v.wport), static_cast<float>(v.hport)};
    }
  }
  return {0, 0, static_cast<float>(room->width), static_cast<float>(room->height)};
}

void UILayer_AttachAll() {
  State& s = S();
  if (s.attached) return;
  const Rect gui = UILayer_GetGuiRect();
  const Rect view = UILayer_GetViewRect();
  const std::vector<UILayer*> layers = s.layers;
  int32_t depth = 1;
  for (UILayer* l : layers) {
    // Depths count up from 1 in creation order, so three layers get 1, 2 and 3. A layer that fails
    // to attach still uses up its number.
    l->Attach(depth++);
    if (l->space == 1) l->Layout(gui, kLayerKindUIGui);
    else if (l->space == 2) l->Layout(view, kLayerKindUIView);
  }
  s.attached = true;
}

void UILayer_LayoutAll(const Rect& rect, int32_t mode) {
  // Measuring can run script functions. Looping over a copy keeps the iteration valid if the list
  // grows meanwhile; a layer added then waits for the next call.
  const std::vector<UILayer*> layers = S().layers;
  for (UILayer* l : layers) l->Layout(rect, mode);
}

void UILayer_DestroyAll() {
  State& s = S();
  // The copy is needed because the UILayer destructor erases the layer from the shared list while
  // the loop is running.
  const std::vector<UILayer*> layers = s.layers;
  // Detaching first clears the room layer id, so the Detach inside the destructor returns at once
  // instead of walking a tree that is being freed.
  for (UILayer* l : layers) l->Detach();
  for (UILayer* l : layers) FlexNode_Free(l->node, true);  // destroys the layer with its root
  s.layers.clear();
  s.nextOrder = 10;
  s.attached = false;
}

bool UILayer_Attached() { return S().attached; }

UILayer* UILayer_FindByLayer(const CLayer* layer) {
  if (layer == nullptr) return nullptr;
  for (UILayer* l : S().layers) {
    // Compares ids rather than pointers, and skips unattached layers, whose id is negative.
    if (l->roomLayerId >= 0 && l->roomLayerId == layer->id) return l;
  }
  return nullptr;
}

UILayer* UILayer_FindByName(const char* name) {
  if (name == nullptr) return nullptr;
  for (UILayer* l : S().layers) {
    // The match is exact, case included. If two layers share a name, the one created first is
    // found.
    if (l->name == name) return l;
  }
  return nullptr;
}

// Climbs from the node itself through its parents, so passing a root node finds its own layer. A
// tree that does not hang under a UI layer gives null.
UILayer* UILayer_OfNode(flex::Node* node) {
  for (flex::Node* n = node; n != nullptr; n = n->Parent()) {
    UILayerContainer* c = ContainerOf(n);
    if (c != nullptr && c->IsLayerRoot()) return static_cast<UILayer*>(c);
  }
  return nullptr;
}

// Null for a room element that does not belong to a UI layer, which lets drawing code ask about
// any element.
UILayerElement* UILayer_ElementOf(const LayerElementBase* element) {
  if (element == nullptr) return nullptr;
  auto it = S().byElementId.find(element->id);
  return it != S().byElementId.end() ? it->second : nullptr;
}

bool UILayer_ElementClip(const LayerElementBase* element, float clip[4]) {
  const UILayerElement* e = UILayer_ElementOf(element);
  // On false the clip array is left untouched, so the caller must not read it.
  if (e == nullptr || !e->clipped) return false;
  clip[0] = e->clipRect.left;
  clip[1] = e->clipRect.top;
  clip[2] = e->clipRect.right;
  clip[3] = e->clipRect.bottom;
  return true;
}

int32_t UILayer_NextOrder() {
  const int32_t v = S().nextOrder;
  S().nextOrder += kOrderStep;
  return v;
}

// Called before a layer's elements are numbered, it makes them start at 10 again and not continue
// from the previous layer.
void UILayer_ResetOrder() { S().nextOrder = 10; }

}  // namespace vd::uilayer
