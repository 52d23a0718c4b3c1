// The UI layer tree: a UI layer is a tree of flex nodes laid out by the
// flexbox layer and shown above the room, in GUI space (the GUI pass) or in
// view space (each view). Nodes may own layer elements (an instance, a
// sequence, a sprite or a text); those are ordinary room layer elements on one
// room layer per UI layer. This module makes them, sizes leaf nodes from them
// and every frame moves, scales and clips them to the boxes the layout gives.
// Drawing them is the room layer drawing; nothing here draws.
//
// Ownership: a container (UILayer or UILayerFlexPanel) belongs to the context
// of the flex node it lays out (flex_registry), so releasing the node destroys
// it. The list of UI layers only points at them. Destroying a UI layer
// releases its whole node tree, so no handle reaches a destroyed UI object.
//
// Callers: the UILR reader, the description reader, the flexpanel_* built-ins,
// the runner (room start, room drawing, game end) and the layer built-ins
// through LayerUIHooks. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rvalue.h"
#include "platform/flex/flex_layout.h"

class CLayer;
class CRoom;
class QZObjectBase;
struct LayerElementBase;

namespace vd::uilayer {

// A rectangle by its edges; right and bottom are inclusive pixels as the
// placement counts them (width = right - left + 1).
struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Where an element sits in its node's box.
struct ElementFlexProperties {
  bool visible = true;  // kept and written back; placement does not consult it
  int32_t anchor = 0;   // Origin number 0..9 (9 Custom: offsets alone)
  bool stretchWidth = false, stretchHeight = false;
  bool tileHorizontal = false, tileVertical = false;  // sprites: drawing kept to the box on that axis
  bool keepAspect = false;
};

// Anchor names in number order.
extern const char* const kAnchorNames[10];
// The anchor point of a box.
void AnchorPoint(const Rect& box, int32_t anchor, float* x, float* y);

class UILayerContainer;

class UILayerElement {
 public:
  virtual ~UILayerElement();
  virtual void Attach(CLayer* layer, bool runEvents) = 0;
  virtual flex::Size Measure(flex::Node* node, float availableWidth, float availableHeight) = 0;
  virtual void Place(const Rect& box, const Rect& clip, bool clipping) = 0;
  virtual void ToStruct(RValue* out) = 0;
  // The room layer element this element made, in the current room; null when
  // not attached or gone.
  LayerElementBase* RoomElement() const;

  int32_t order = 0;
  int32_t elementId = -1;  // room layer element id; -1 while not attached
  ElementFlexProperties flex;
  bool clipped = false;    // the last placement clipped it to clipRect
  Rect clipRect;
  UILayerContainer* owner = nullptr;

 protected:
  void AddCommonKeys(QZObjectBase* o, const char* type);
  // Enters the room element in the element map (id -> this) and sets order.
  void Adopt(int32_t id);
};

class UILayerSpriteGraphic : public UILayerElement {
 public:
  void Attach(CLayer* layer, bool runEvents) override;
  flex::Size Measure(flex::Node* node, float availableWidth, float availableHeight) override;
  void Place(const Rect& box, const Rect& clip, bool clipping) override;
  void ToStruct(RValue* out) override;

  std::string name;
  int32_t sprite = -1;
  float offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
  uint32_t colour = 0;  // low 24 bits blend (0xBBGGRR), top byte alpha
  float imageSpeed = 1;
  int32_t speedType = 0;
  float imageIndex = 0;
  float angle = 0;
  Rect tileArea;  // the box the last placement gave (left, top, width, height in the room element)
};

class UILayerSequenceGraphic : public UILayerElement {
 public:
  void Attach(CLayer* layer, bool runEvents) override;
  flex::Size Measure(flex::Node* node, float availableWidth, float availableHeight) override;
  void Place(const Rect& box, const Rect& clip, bool clipping) override;
  void ToStruct(RValue* out) override;

  std::string name;
  int32_t sequence = -1;
  float offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
  uint32_t colour = 0;
  float imageSpeed = 1;
  int32_t speedType = 0;
  float headPosition = 0;
  float angle = 0;
};

class UILayerTextItem : public UILayerElement {
 public:
  void Attach(CLayer* layer, bool runEvents) override;
  flex::Size Measure(flex::Node* node, float availableWidth, float availableHeight) override;
  void Place(const Rect& box, const Rect& clip, bool clipping) override;
  void ToStruct(RValue* out) override;
  // The text's size at scale 1 for a box of that width (wrap) or unwrapped.
  flex::Size MeasureText(float availableWidth) const;

  std::string name;
  float offsetX = 0, offsetY = 0;
  int32_t font = -1;
  float scaleX = 1, scaleY = 1, angle = 0;
  uint32_t colour = 0;
  float originX = 0, originY = 0;
  int32_t origin = 0;
  std::string text;
  int32_t alignment = 0;
  float charSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
  float frameWidth = 0, frameHeight = 0;
  bool wrap = false;
  bool wrapMode = false;
};

class UILayerInstance : public UILayerElement {
 public:
  ~UILayerInstance() override;
  void Attach(CLayer* layer, bool runEvents) override;
  flex::Size Measure(flex::Node* node, float availableWidth, float availableHeight) override;
  void Place(const Rect& box, const Rect& clip, bool clipping) override;
  void ToStruct(RValue* out) override;
  // Takes a copy of the struct's members (a collector root while held).
  void SetVariables(QZObjectBase* source);

  int32_t object = -1;
  int32_t instanceId = -1;  // below 0: a new id when attached
  QZObjectBase* variables = nullptr;
  int32_t preCreateCode = -1, createCode = -1;
  float offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
  float imageSpeed = 1, imageIndex = 1;
  uint32_t colour = 0;
  float angle = 0;
  int32_t madeInstanceId = -1;  // the instance made for it
};

// The container style of a UI layer or panel (sixteen 32-bit values in
// data-file order).
struct ContainerFlexProperties {
  int32_t alignItems = flex::kAlignStretch;
  int32_t flexDirection = flex::kColumn;
  int32_t flexWrap = flex::kNoWrap;
  int32_t alignContent = flex::kAlignFlexStart;
  float rowGap = flex::kUndefined, columnGap = flex::kUndefined;
  flex::Value padding[4];  // left, right, top, bottom
  int32_t justifyContent = flex::kJustifyFlexStart;
  int32_t direction = flex::kInherit;
  // Sets them on the node; values outside the enumerations are skipped (a
  // data file is outside input) with a message.
  void ApplyTo(flex::Node* node) const;
};

class UILayerContainer {
 public:
  virtual ~UILayerContainer();
  virtual bool IsLayerRoot() const = 0;

  void AttachElements(CLayer* layer, bool runEvents);
  void PrepareMeasure();
  void Place(const Rect& origin, const Rect& clip, bool clipping);
  void SetVisible(bool visible);
  int32_t MaxElementOrder() const;  // at least 0
  void ShiftElementOrder(int32_t delta);
  void ElementsToArray(RValue* out);
  void AddElement(std::unique_ptr<UILayerElement> element);

  std::vector<std::unique_ptr<UILayerElement>> elements;
  flex::Node* node = nullptr;  // its context's UI object is this container
  bool clip = false;
};

class UILayer : public UILayerContainer, public ContainerFlexProperties {
 public:
  UILayer();
  ~UILayer() override;
  bool IsLayerRoot() const override { return true; }
  void Attach(int32_t depth);
  void Detach();
  void Layout(const Rect& rect, int32_t mode);
  void Relayout() { Layout(lastRect, lastMode); }
  CLayer* RoomLayer() const;

  std::string name;
  int32_t space = 1;      // 1 GUI space, 2 view space
  bool visible = true;
  int32_t roomLayerId = -1;  // -1 until attached
  Rect lastRect;
  int32_t lastMode = 0;
  float xOffset = 0, yOffset = 0;
  bool laidOut = false;
};

class UILayerFlexPanel : public UILayerContainer {
 public:
  bool IsLayerRoot() const override { return false; }
  // A panel with no elements, clipping off, for a node that has none.
  static UILayerFlexPanel* CreateEmpty(flex::Node* node);
};

// Destroys a container (the registry's release of a node).
void UILayerContainer_Destroy(UILayerContainer* container);

// ---- the list of UI layers ----
const std::vector<UILayer*>& UILayer_All();
// Makes a UI layer over a new root node and appends it to the list.
UILayer* UILayer_Create();
void UILayer_AttachAll();
void UILayer_LayoutAll(const Rect& rect, int32_t mode);
// Every layer detached, then destroyed with its node tree; the list emptied,
// the element order counter back to 10, the attached flag cleared.
void UILayer_DestroyAll();
bool UILayer_Attached();
UILayer* UILayer_FindByLayer(const CLayer* layer);
UILayer* UILayer_FindByName(const char* name);
// (0, 0, w, h) of view space.
Rect UILayer_GetViewRect();
Rect UILayer_GetGuiRect();
// The UI layer whose tree holds node, walking up; null when none.
UILayer* UILayer_OfNode(flex::Node* node);
// The UI element that made a room element, or null.
UILayerElement* UILayer_ElementOf(const LayerElementBase* element);
// The clip rectangle the last placement gave the UI element that made a room
// element (left, top, right, bottom); false when it is drawn whole.
bool UILayer_ElementClip(const LayerElementBase* element, float clip[4]);

// The element order counter of data-file elements.
int32_t UILayer_NextOrder();
void UILayer_ResetOrder();

}  // namespace vd::uilayer
