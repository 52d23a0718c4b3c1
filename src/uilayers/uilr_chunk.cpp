// The UILR chunk reader.
#include "uilayers/uilr_chunk.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/code.h"
#include "core/error.h"
#include "uilayers/flex_registry.h"
#include "uilayers/ui_layer.h"

namespace {

using namespace vd::uilayer;

// Node types of the chunk.
constexpr uint32_t kNodeLayer = 0;
// Values outside this set, a second layer node (0) inside a tree included, end in the unexpected
// type message of BuildChildren.
constexpr uint32_t kNodePanel = 1;
constexpr uint32_t kNodeInstance = 3;
constexpr uint32_t kNodeSequence = 4;
constexpr uint32_t kNodeSprite = 5;
constexpr uint32_t kNodeText = 6;

// Record sizes in bytes.
constexpr uint32_t kLayerPropsBytes = 19 * 4;
// These sizes must match the reads below word for word. A panel record is 34 words of name, node
// style, clip and margins plus the 16 of the container style, so 50; a layer record is name, space
// and visible plus the same 16, so 19.
constexpr uint32_t kPanelPropsBytes = 50 * 4;
// Element sizes include the three header words: 12 bytes, then 12 own words and 7 placement words
// give 12 + 48 + 28 = 88 for an instance. A graphic has 11 own words (84), a text 20 (120).
constexpr uint32_t kInstanceBytes = 88;
constexpr uint32_t kGraphicBytes = 84;
constexpr uint32_t kTextBytes = 120;
// A node needs its three header words at least; no honest file holds more
// nodes than that allows, so a chunk that shares children to build more is cut.
constexpr uint32_t kNodeHeaderBytes = 12;

// held tells a remembered chunk from none, so a restart before the first read builds nothing.
struct Remembered {
  bool held = false;
  ChunkView chunk{};
};
Remembered& Body() {
  static Remembered r;
  return r;
}

// One Reading serves a whole BuildAll: the budget runs on from layer to layer, while ancestors
// starts again with each layer.
struct Reading {
  ByteReader image;                 // the whole image
  std::vector<uint32_t> ancestors;  // offsets of the nodes being built
  // Taken down for each panel and element built, so a child listed by two parents costs two. An
  // image of 1200 bytes allows 1200 / 12 = 100.
  uint64_t budget = 0;              // nodes still allowed
};

void Skip(const char* what, uint32_t offset) {
  DebugConsole_Output("UILR chunk: %s at offset %u skipped\n", what, offset);
}

// Takes two words whatever they hold, so the reader stays in step. A unit outside 0..3 turns into
// undefined, which ApplyPanelStyle then ignores.
flex::Value ReadValue(ByteReader& r) {
  flex::Value v;
  v.value = r.F32();
  const int32_t unit = r.S32();
  v.unit = (unit >= 0 && unit <= 3) ? static_cast<flex::Unit>(unit) : flex::kUnitUndefined;
  return v;
}

// Takes exactly 16 words: four enumerations, two gaps, four value pairs and two more enumerations.
// Nothing is range checked here; ApplyTo does that when the style goes onto a node.
ContainerFlexProperties ReadContainerStyle(ByteReader& r) {
  ContainerFlexProperties c;
  c.alignItems = r.S32();
  c.flexDirection = r.S32();
  c.flexWrap = r.S32();
  c.alignContent = r.S32();
  c.rowGap = r.F32();
  c.columnGap = r.F32();
  for (int i = 0; i < 4; ++i) c.padding[i] = ReadValue(r);
  c.justifyContent = r.S32();
  c.direction = r.S32();
  return c;
}

// Seven words, in file order. The anchor is stored as read; ReadElement checks it once the whole
// record is in.
void ReadElementFlex(ByteReader& r, ElementFlexProperties* fp) {
  fp->visible = r.U32() != 0;
  fp->anchor = r.S32();
  fp->stretchWidth = r.U32() != 0;
  fp->stretchHeight = r.U32() != 0;
  fp->tileHorizontal = r.U32() != 0;
  fp->tileVertical = r.U32() != 0;
  fp->keepAspect = r.U32() != 0;
}

// Offset 0 means no text and is no error. ok is only ever set to false, so a caller can pass one
// flag through several reads and test it once at the end.
std::string TextOrEmpty(ByteReader& image, uint32_t offset, bool* ok) {
  if (offset == 0) return {};
  const char* t = image.TextAt(offset);
  if (t == nullptr) {
    *ok = false;
    return {};
  }
  return t;
}

std::unique_ptr<UILayerElement> ReadElement(Reading& rd, uint32_t type, uint32_t offset) {
  // BuildChildren lets only the four element types through, so what is neither instance nor text
  // is a sequence or sprite, and those two share one record layout.
  const uint32_t size = type == kNodeInstance ? kInstanceBytes : type == kNodeText ? kTextBytes : kGraphicBytes;
  ByteReader r = rd.image.At(offset, size);
  if (!r.Ok()) {
    Skip("an element that lies outside the file", offset);
    return nullptr;
  }
  // Steps over the header words. An element's fields follow its header directly, unlike a panel's,
  // which lie at the properties offset.
  r.Skip(12);
  bool ok = true;
  std::unique_ptr<UILayerElement> made;
  if (type == kNodeInstance) {
    auto e = std::make_unique<UILayerInstance>();
    // The reads below are the file layout, so their order must not change: the creation code comes
    // before the scale, the pre-creation code only after the angle.
    e->offsetX = static_cast<float>(r.S32());
    e->offsetY = static_cast<float>(r.S32());
    e->object = r.S32();
    e->instanceId = r.S32();
    e->createCode = Code_Register(r.S32(), 0);
    e->scaleX = r.F32();
    e->scaleY = r.F32();
    e->imageSpeed = r.F32();
    e->imageIndex = static_cast<float>(r.S32());
    e->colour = r.U32();
    e->angle = r.F32();
    e->preCreateCode = Code_Register(r.S32(), 0);
    ReadElementFlex(r, &e->flex);
    made = std::move(e);
  } else if (type == kNodeSequence || type == kNodeSprite) {
    // Read into locals because both types use the same words. Each declarator is evaluated in
    // turn, so ox is read before oy and sx before sy; passing the reads as arguments of one call
    // would lose that order.
    const std::string name = TextOrEmpty(rd.image, r.U32(), &ok);
    const int32_t index = r.S32();
    const float ox = static_cast<float>(r.S32()), oy = static_cast<float>(r.S32());
    const float sx = r.F32(), sy = r.F32();
    const uint32_t colour = r.U32();
    const float speed = r.F32();
    const int32_t speedType = r.S32();
    // The one word whose meaning differs: the head position of a sequence, the image index of a
    // sprite.
    const float head = r.F32();
    const float angle = r.F32();
    ElementFlexProperties fp;
    ReadElementFlex(r, &fp);
    if (type == kNodeSequence) {
      auto e = std::make_unique<UILayerSequenceGraphic>();
      e->name = name;
      e->sequence = index;
      e->offsetX = ox, e->offsetY = oy, e->scaleX = sx, e->scaleY = sy;
      e->colour = colour, e->imageSpeed = speed, e->speedType = speedType, e->headPosition = head, e->angle = angle;
      e->flex = fp;
      made = std::move(e);
    } else {
      auto e = std::make_unique<UILayerSpriteGraphic>();
      e->name = name;
      e->sprite = index;
      e->offsetX = ox, e->offsetY = oy, e->scaleX = sx, e->scaleY = sy;
      e->colour = colour, e->imageSpeed = speed, e->speedType = speedType, e->imageIndex = head, e->angle = angle;
      e->flex = fp;
      made = std::move(e);
    }
  } else {
    auto e = std::make_unique<UILayerTextItem>();
    e->name = TextOrEmpty(rd.image, r.U32(), &ok);
    e->offsetX = static_cast<float>(r.S32());
    e->offsetY = static_cast<float>(r.S32());
    e->font = r.S32();
    e->scaleX = r.F32();
    e->scaleY = r.F32();
    e->angle = r.F32();
    e->colour = r.U32();
    e->originX = r.F32();
    e->originY = r.F32();
    e->text = TextOrEmpty(rd.image, r.U32(), &ok);
    e->alignment = r.S32();
    e->charSpacing = r.F32();
    e->lineSpacing = r.F32();
    e->paragraphSpacing = r.F32();
    e->frameWidth = r.F32();
    e->frameHeight = r.F32();
    e->wrap = r.U32() != 0;
    e->wrapMode = r.U32() != 0;
    e->origin = r.S32();
    ReadElementFlex(r, &e->flex);
    made = std::move(e);
  }
  // Tested before an order number is taken, so a refused element leaves no gap in the numbering.
  if (!ok || !r.Ok()) {
    Skip("an element with a text outside the file", offset);
    return nullptr;
  }
  if (made->flex.anchor < 0 || made->flex.anchor > 9) {
    DebugConsole_Output("UILR chunk: invalid anchor %d at offset %u taken as TopLeft\n", made->flex.anchor, offset);
    made->flex.anchor = 0;
  }
  // Numbers follow the order of reading, depth first: elements of a panel are numbered before the
  // siblings listed after that panel.
  made->order = UILayer_NextOrder();
  return made;
}

// Declared ahead because BuildPanel and BuildChildren call each other.
void BuildChildren(Reading& rd, UILayerContainer* container, ByteReader& node, uint32_t offset);

// A panel's own style applied to its node (units 1 points, 2 percent, 3 auto
// where auto exists).
void ApplyPanelStyle(flex::Node* n, ByteReader& r, uint32_t offset) {
  flex::Style& s = n->style;
  // A unit that is not accepted leaves the node's own default in place. The value has been read by
  // then, so the following fields still line up.
  auto set = [](flex::Value* slot, flex::Value v, bool autoAllowed) {
    if (v.unit == flex::kUnitPoint || v.unit == flex::kUnitPercent) *slot = v;
    else if (v.unit == flex::kUnitAuto && autoAllowed) *slot = flex::Auto();
  };
  set(&s.size[0], ReadValue(r), true);
  set(&s.size[1], ReadValue(r), true);
  set(&s.minSize[0], ReadValue(r), false);
  set(&s.minSize[1], ReadValue(r), false);
  set(&s.maxSize[0], ReadValue(r), false);
  set(&s.maxSize[1], ReadValue(r), false);
  set(&s.position[flex::kEdgeLeft], ReadValue(r), false);
  set(&s.position[flex::kEdgeRight], ReadValue(r), false);
  set(&s.position[flex::kEdgeTop], ReadValue(r), false);
  set(&s.position[flex::kEdgeBottom], ReadValue(r), false);
  const bool clip = r.U32() != 0;
  // Clipping belongs to the container, not to the flex style, so it is reached through the node's
  // context.
  if (UILayerContainer* c = FlexNode_Context(n)->uiObject) c->clip = clip;
  const int32_t positionType = r.S32();
  const int32_t alignSelf = r.S32();
  if (flex::IsValidPositionType(positionType)) {
    s.positionType = positionType;
  } else {
    DebugConsole_Output("UILR chunk: invalid position type %d at offset %u skipped\n", positionType, offset);
  }
  if (flex::IsValidAlign(alignSelf)) {
    s.alignSelf = alignSelf;
  } else {
    DebugConsole_Output("UILR chunk: invalid align self %d at offset %u skipped\n", alignSelf, offset);
  }
  set(&s.margin[flex::kEdgeLeft], ReadValue(r), true);
  set(&s.margin[flex::kEdgeRight], ReadValue(r), true);
  set(&s.margin[flex::kEdgeTop], ReadValue(r), true);
  set(&s.margin[flex::kEdgeBottom], ReadValue(r), true);
  s.flexGrow = r.F32();
  s.flexShrink = r.F32();
}

// A flex panel from a type 1 node; false when it was skipped.
bool BuildPanel(Reading& rd, UILayerContainer* parent, ByteReader& node, uint32_t offset, uint32_t propsOffset) {
  // Checked before anything is made, so a skipped panel leaves no empty node in the tree.
  ByteReader props = rd.image.At(propsOffset, kPanelPropsBytes);
  if (!props.Ok()) {
    Skip("a flex panel whose properties lie outside the file", offset);
    return false;
  }
  // The node's context takes over the panel, so it is destroyed with the node and must not be
  // deleted here.
  auto* panel = new vd::uilayer::UILayerFlexPanel;
  flex::Node* n = FlexNode_Create(panel);
  panel->node = n;
  // With a child the parent is no longer a leaf sized from its elements, so its measure function
  // goes before the child is inserted.
  parent->node->SetMeasureFunc(nullptr);
  parent->node->InsertChild(n, parent->node->ChildCount());
  BuildChildren(rd, panel, node, offset);

  // A name offset of 0 leaves the node without a name.
  const uint32_t nameOffset = props.U32();
  // A bad name costs the panel only its name; its children and style are kept.
  if (nameOffset != 0) {
    bool ok = true;
    const std::string name = TextOrEmpty(rd.image, nameOffset, &ok);
    if (ok) {
      FlexNode_SetName(n, name.c_str());
    } else {
      Skip("a panel name that lies outside the file", offset);
    }
  }
  // The container style sits at the record's end.
  ByteReader style = rd.image.At(propsOffset + 34 * 4, 16 * 4);
  // This reader starts at word 34 and needs no check of its own, since the 50 words were checked
  // above. props still stands just after the name, where ApplyPanelStyle begins.
  ReadContainerStyle(style).ApplyTo(n);
  ApplyPanelStyle(n, props, offset);
  return true;
}

void BuildChildren(Reading& rd, UILayerContainer* container, ByteReader& node, uint32_t offset) {
  const uint32_t count = node.Count(4);
  if (!node.Ok()) {
    Skip("a child list that runs past the file", offset);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t child = node.U32();
    // A zero offset is an empty slot, passed over without a message.
    if (child == 0) continue;
    ByteReader head = rd.image.At(child, kNodeHeaderBytes);
    if (!head.Ok()) {
      Skip("a node that lies outside the file", child);
      continue;
    }
    const uint32_t type = head.U32();
    const uint32_t propsOffset = head.U32();
    if (type == kNodePanel) {
      // Only the path from the layer down to here is searched. A panel listed by two different
      // parents is no loop: it is built twice and charged twice to the budget.
      if (std::find(rd.ancestors.begin(), rd.ancestors.end(), child) != rd.ancestors.end()) {
        Skip("a panel that leads back to one of its ancestors", child);
        continue;
      }
      // The layer's own node counts as one level, since BuildLayer puts it in the list first.
      if (rd.ancestors.size() >= static_cast<size_t>(kFlexMaxDepth)) {
        Skip("a panel nested too deeply", child);
        continue;
      }
      if (rd.budget == 0) {
        Skip("a node beyond what the file can hold", child);
        continue;
      }
      --rd.budget;
      // Stepping over the type and properties offset leaves the reader at the child count, where
      // BuildChildren expects it.
      ByteReader body = rd.image.At(child);
      body.Skip(8);
      rd.ancestors.push_back(child);
      BuildPanel(rd, container, body, child, propsOffset);
      rd.ancestors.pop_back();
    } else if (type == kNodeInstance || type == kNodeSequence || type == kNodeSprite || type == kNodeText) {
      if (rd.budget == 0) {
        Skip("a node beyond what the file can hold", child);
        continue;
      }
      // Charged before the read, so a refused element uses up budget too.
      --rd.budget;
      if (auto e = ReadElement(rd, type, child)) container->AddElement(std::move(e));
    } else {
      DebugConsole_Output("Unexpected node type %d in UILR chunk\n", static_cast<int32_t>(type));
    }
  }
}

void BuildLayer(Reading& rd, uint32_t offset) {
  ByteReader node = rd.image.At(offset);
  const uint32_t type = node.U32();
  const uint32_t propsOffset = node.U32();
  // A node of another type is passed over without a message.
  if (!node.Ok() || type != kNodeLayer) return;
  ByteReader props = rd.image.At(propsOffset, kLayerPropsBytes);
  if (!props.Ok()) {
    Skip("a UI layer whose properties lie outside the file", offset);
    return;
  }
  bool ok = true;
  // The name is tested before UILayer_Create because that call already enters the layer in the
  // global list; a failure after it would leave a half-built layer there.
  const std::string name = TextOrEmpty(rd.image, props.U32(), &ok);
  if (!ok) {
    Skip("a UI layer whose name lies outside the file", offset);
    return;
  }
  UILayer* layer = UILayer_Create();
  // Drops whatever the previous layer left and starts the path with this one.
  rd.ancestors.assign(1, offset);
  BuildChildren(rd, layer, node, offset);
  layer->space = props.S32();
  layer->visible = props.U32() != 0;
  // The cast assigns only the container style part, leaving the node and the elements just built
  // untouched. The record's last 16 words are read here, after name, space and visible.
  static_cast<ContainerFlexProperties&>(*layer) = ReadContainerStyle(props);
  layer->ApplyTo(layer->node);
  // Comes after ApplyTo, which reports the bad value; the layer itself then keeps a valid
  // direction.
  if (!flex::IsValidDirection(layer->direction)) layer->direction = flex::kInherit;
  layer->name = name;
  FlexNode_SetName(layer->node, name.c_str());
}

// The layer list is read from the chunk, but the offsets in it count from the start of the whole
// image.
void BuildAll(const ChunkView& chunk) {
  Reading rd;
  rd.image = ByteReader(chunk.image, chunk.imageSize);
  rd.budget = chunk.imageSize / kNodeHeaderBytes;
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  if (!r.Ok()) {
    DebugConsole_Output("UILR chunk: the layer list runs past the chunk; no UI layers\n");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = r.U32();
    if (offset != 0) BuildLayer(rd, offset);
    // Runs for empty and skipped entries as well, so every layer numbers its elements from the
    // same start.
    UILayer_ResetOrder();
  }
}

}  // namespace

// The chunk is remembered before building, so a restart tries again even when layers were skipped
// this time.
bool UILayer_ReadChunk(const ChunkView& chunk) {
  Body().held = true;
  Body().chunk = chunk;
  BuildAll(chunk);
  return true;
}

// Appends to the list of layers, so calling it without emptying the list first would double them.
void UILayer_RecreateAll() {
  if (Body().held) BuildAll(Body().chunk);
}

void UILayer_ForgetChunk() { Body() = Remembered{}; }
