// The UILR chunk writer and its description lines.
#include "packer/uilayer_chunk.h"

#include <cstdlib>
#include <functional>

#include "packer/emitter.h"

namespace packer {

namespace {

// Builds a tree of layers, panels and elements from split text lines, and writes such a tree as a
// chunk. UILayer_DescribeLine takes one line per call and adds to the last layer, so a layer must
// come before its panels and a panel before its contents. ChildrenAt finds the parent from the
// level by following the latest panel at each depth. Chunk_AddUILayers then walks the tree through
// WriteChildren and WriteNode, which call each other and link nodes and properties by labels.
void WriteValue(Emitter& out, const UIValueDesc& v) {
  out.F32(v.value);
  out.I32(v.unit);
}

// Layers and panels both end with this block, so a change here alters both records.
void WriteStyle(Emitter& out, const UIContainerStyleDesc& s) {
  out.I32(s.alignItems);
  out.I32(s.flexDirection);
  out.I32(s.flexWrap);
  out.I32(s.alignContent);
  out.F32(s.rowGap);
  out.F32(s.columnGap);
  for (const UIValueDesc& p : s.padding) WriteValue(out, p);
  out.I32(s.justifyContent);
  out.I32(s.direction);
}

// Closes the record of each element type (3 to 6). The flags take a whole word each.
void WriteFlex(Emitter& out, const UIElementFlexDesc& f) {
  out.U32(f.visible);
  out.I32(f.anchor);
  out.U32(f.stretchWidth);
  out.U32(f.stretchHeight);
  out.U32(f.tileHorizontal);
  out.U32(f.tileVertical);
  out.U32(f.keepAspect);
}

// Nodes are written one after another; each container's properties and
// children follow it, reached through labels.
void WriteNode(Emitter& out, const UINodeDesc& n, Label at);

// Bodies go out depth first: the first child with all its descendants comes before the second. An
// empty list writes just the count 0.
void WriteChildren(Emitter& out, const std::vector<UINodeDesc>& children) {
  std::vector<Label> labels;
  for (size_t i = 0; i < children.size(); ++i) labels.push_back(out.NewLabel());
  out.U32(static_cast<uint32_t>(children.size()));
  for (const Label& l : labels) out.Offset(l);
  for (size_t i = 0; i < children.size(); ++i) WriteNode(out, children[i], labels[i]);
}

void WriteNode(Emitter& out, const UINodeDesc& n, Label at) {
  // Aligned before the bind so that the parent's offset meets the type word and not the padding.
  out.Align(4);
  out.Bind(at);
  out.U32(n.type);
  switch (n.type) {
    case 1: {
      Label props = out.NewLabel();
      out.Offset(props);
      // Must come right after the properties offset, because the child count and child offsets
      // belong to the node's head. The properties therefore land behind all descendants.
      WriteChildren(out, n.children);
      out.Align(4);
      out.Bind(props);
      out.OptionalText(n.name);
      for (const UIValueDesc* v : {&n.width, &n.height, &n.minWidth, &n.minHeight, &n.maxWidth, &n.maxHeight,
                                   &n.left, &n.right, &n.top, &n.bottom}) {
        WriteValue(out, *v);
      }
      out.U32(n.clip);
      out.I32(n.positionType);
      out.I32(n.alignSelf);
      for (const UIValueDesc* v : {&n.marginLeft, &n.marginRight, &n.marginTop, &n.marginBottom}) WriteValue(out, *v);
      out.F32(n.grow);
      out.F32(n.shrink);
      WriteStyle(out, n.style);
      break;
    }
    case 3:
      // These two zeros take the places of a container's properties offset and child count, so
      // each node type starts with the same three words.
      out.U32(0);
      out.U32(0);
      out.I32(n.offsetX);
      out.I32(n.offsetY);
      out.I32(n.index);
      out.I32(n.instanceId);
      out.I32(n.createCode);
      out.F32(n.scaleX);
      out.F32(n.scaleY);
      out.F32(n.imageSpeed);
      // This type stores the frame as an integer, cut toward zero: 2.7 becomes 2. Types 4 and 5
      // keep the float.
      out.I32(static_cast<int32_t>(n.frame));
      out.U32(n.colour);
      out.F32(n.angle);
      out.I32(n.preCreateCode);
      WriteFlex(out, n.flex);
      break;
    case 4:
    // Both types share one layout, which differs from type 3: the name comes first, and the index
    // stands before the offsets.
    case 5:
      out.U32(0);
      out.U32(0);
      out.OptionalText(n.elementName);
      out.I32(n.index);
      out.I32(n.offsetX);
      out.I32(n.offsetY);
      out.F32(n.scaleX);
      out.F32(n.scaleY);
      out.U32(n.colour);
      out.F32(n.imageSpeed);
      out.I32(n.speedType);
      out.F32(n.frame);
      out.F32(n.angle);
      WriteFlex(out, n.flex);
      break;
    // Here the offsets stand before the index, the reverse of types 4 and 5.
    case 6:
      out.U32(0);
      out.U32(0);
      out.OptionalText(n.elementName);
      out.I32(n.offsetX);
      out.I32(n.offsetY);
      out.I32(n.index);
      out.F32(n.scaleX);
      out.F32(n.scaleY);
      out.F32(n.angle);
      out.U32(n.colour);
      out.F32(n.originX);
      out.F32(n.originY);
      out.Text(n.text);
      out.I32(n.alignment);
      out.F32(n.charSpacing);
      out.F32(n.lineSpacing);
      out.F32(n.paragraphSpacing);
      out.F32(n.frameWidth);
      out.F32(n.frameHeight);
      out.U32(n.wrap);
      out.U32(n.wrapMode);
      out.I32(n.origin);
      WriteFlex(out, n.flex);
      break;
    // Any other type still gets the three-word start, with no properties and no children.
    default:
      out.U32(0);
      out.U32(0);
      break;
  }
}

// ---- description lines ----

bool ReadValue(const std::string& text, bool autoAllowed, UIValueDesc* out) {
  // Gives value 0 with unit 3. Where autoAllowed is false the word falls through to the number
  // parse and is refused.
  if (autoAllowed && text == "auto") {
    *out = {0, 3};
    return true;
  }
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // The end pointer has not moved, so no number was found; *out is left as it was.
  if (end == text.c_str()) return false;
  // "50%" gives 50 with unit 2 and plain "50" gives 50 with unit 1. Anything else after the
  // number, as in "50px" or "50%x", is refused.
  if (*end == '%' && end[1] == '\0') {
    *out = {v, 2};
    return true;
  }
  if (*end != '\0') return false;
  *out = {v, 1};
  return true;
}

// The whole text must be a number. *out is overwritten even on failure: "1.5x" stores 1.5 and
// returns false.
bool ReadFloat(const std::string& text, float* out) {
  char* end = nullptr;
  *out = std::strtof(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

// Base 0 lets the text choose its base: "0x10" is 16 and "010" is 8.
bool ReadInt(const std::string& text, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(text.c_str(), &end, 0);
  return end != text.c_str() && *end == '\0';
}

// Keys that containers share; false when the key is not one of them.
bool StyleKey(const std::string& key, const std::string& value, UIContainerStyleDesc* s, bool* ok) {
  if (key == "direction") {
    // The position in this array is the number stored, so the order matters: "row" gives 2.
    static const char* const names[4] = {"column", "column-reverse", "row", "row-reverse"};
    *ok = false;
    for (int i = 0; i < 4; ++i) {
      if (value == names[i]) {
        s->flexDirection = i;
        *ok = true;
      }
    }
  } else if (key == "gap") {
    *ok = ReadFloat(value, &s->columnGap);
  } else if (key == "rowgap") {
    *ok = ReadFloat(value, &s->rowGap);
  } else if (key == "padding") {
    // One value fills all the sides. A percentage is accepted, "auto" is not.
    UIValueDesc v;
    *ok = ReadValue(value, false, &v);
    for (UIValueDesc& p : s->padding) p = v;
  } else {
    // Unknown key. A known key with a bad value returns true with *ok false instead, so callers
    // have to test both.
    return false;
  }
  return true;
}

bool SplitKey(const std::string& word, std::string* key, std::string* value) {
  // Splits at the first equals sign, so "name=a=b" gives the key "name" and the value "a=b".
  const size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  *key = word.substr(0, eq);
  *value = word.substr(eq + 1);
  return true;
}

// The panel at `level` of the last layer (0: the layer's own children list).
std::vector<UINodeDesc>* ChildrenAt(UILayerDesc& layer, long long level) {
  // Each step goes down into the last panel of the current list, so level 2 is the children of the
  // last panel inside the layer's last panel. The result points into the tree and may dangle once
  // a list above it grows, so use it at once.
  std::vector<UINodeDesc>* list = &layer.children;
  for (long long l = 0; l < level; ++l) {
    UINodeDesc* last = nullptr;
    // Searches from the back and skips elements, since a sprite may have been added after the
    // panel that is still the current one.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (it->type == 1) {
        last = &*it;
        break;
      }
    }
    // The requested level is deeper than the panels that exist.
    if (last == nullptr) return nullptr;
    list = &last->children;
  }
  return list;
}

}  // namespace

bool Chunk_AddUILayers(DataFile& file, const std::vector<UILayerDesc>& layers) {
  return file.AddCustomChunk("UILR", [layers](Emitter& out) {
    std::vector<Label> labels;
    out.U32(static_cast<uint32_t>(layers.size()));
    for (const UILayerDesc& l : layers) {
      // The placeholder for an absent layer keeps labels[i] matching layers[i] in the second loop.
      labels.push_back(l.present ? out.NewLabel() : Label{});
      if (l.present) out.Offset(labels.back()); else out.U32(0);
    }
    for (size_t i = 0; i < layers.size(); ++i) {
      const UILayerDesc& l = layers[i];
      if (!l.present) continue;
      out.Align(4);
      out.Bind(labels[i]);
      // A zero stands where a node has its type; the properties offset and the child list follow
      // as in a container.
      out.U32(0);
      Label props = out.NewLabel();
      out.Offset(props);
      // Writes the whole tree below the layer, so the layer's name and style come after its last
      // descendant.
      WriteChildren(out, l.children);
      out.Align(4);
      out.Bind(props);
      out.Text(l.name);
      out.I32(l.space);
      out.U32(l.visible);
      WriteStyle(out, l.style);
    }
  });
}

bool UILayer_DescribeLine(const std::vector<std::string>& w, std::vector<UILayerDesc>* layers, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  long long n = 0;
  std::string key, value;
  // The word list must hold at least one word; its first is read without a size check.
  if (w[0] == "uilayer") {
    if (w.size() < 3 || !ReadInt(w[2], &n)) return fail("uilayer takes NAME SPACE");
    UILayerDesc l;
    l.name = w[1];
    l.space = static_cast<int32_t>(n);
    for (size_t i = 3; i < w.size(); ++i) {
      bool ok = true;
      // The one option without a value. Any other word must split into a key that StyleKey knows
      // and a value it can read.
      if (w[i] == "hidden") {
        l.visible = false;
      } else if (!SplitKey(w[i], &key, &value) || !StyleKey(key, value, &l.style, &ok) || !ok) {
        return fail("cannot read \"" + w[i] + "\"");
      }
    }
    // Added only after each option has been read, so a refused line leaves the layers unchanged.
    // Panels and sprites do the same.
    layers->push_back(std::move(l));
    return true;
  }
  if (layers->empty()) return fail(w[0] + " before any uilayer");
  // Runs for unknown words too, so a misspelt line with no level is reported for the level and not
  // as unknown.
  if (w.size() < 2 || !ReadInt(w[1], &n) || n < 0) return fail(w[0] + " takes a LEVEL first");
  if (w[0] == "uipanel") {
    if (n < 1) return fail("a panel's level is 1 or more");
    // The level given is the panel's own, so its parent is one higher up: level 1 goes directly
    // into the layer, level 2 into the latest level 1 panel.
    std::vector<UINodeDesc>* list = ChildrenAt(layers->back(), n - 1);
    if (list == nullptr) return fail("no panel at level " + std::to_string(n - 1));
    UINodeDesc p;
    p.type = 1;
    for (size_t i = 2; i < w.size(); ++i) {
      bool ok = true;
      if (!SplitKey(w[i], &key, &value)) return fail("cannot read \"" + w[i] + "\"");
      if (key == "name") p.name = value;
      else if (key == "width") ok = ReadValue(value, true, &p.width);
      else if (key == "height") ok = ReadValue(value, true, &p.height);
      else if (key == "grow") ok = ReadFloat(value, &p.grow);
      else if (key == "shrink") ok = ReadFloat(value, &p.shrink);
      else if (key == "clip") p.clip = value == "1";
      else if (!StyleKey(key, value, &p.style, &ok)) ok = false;
      // Catches both an unreadable value and a key that neither this chain nor StyleKey knows.
      if (!ok) return fail("cannot read \"" + w[i] + "\"");
    }
    list->push_back(std::move(p));
    return true;
  }
  if (w[0] == "uisprite") {
    long long sprite = 0;
    if (w.size() < 3 || !ReadInt(w[2], &sprite)) return fail("uisprite takes LEVEL SPRITE");
    // Unlike a panel's, a sprite's level is that of its parent: 0 puts it directly in the layer, 1
    // in the latest level 1 panel.
    std::vector<UINodeDesc>* list = ChildrenAt(layers->back(), n);
    if (list == nullptr) return fail("no panel at level " + std::to_string(n));
    UINodeDesc s;
    s.type = 5;
    s.index = static_cast<int32_t>(sprite);
    for (size_t i = 3; i < w.size(); ++i) {
      long long v = 0;
      if (!SplitKey(w[i], &key, &value)) return fail("cannot read \"" + w[i] + "\"");
      // The numeric keys below read their number inside the branch test. With "x=abc" that test
      // fails and sets ok to false, and the remaining branches leave it so.
      bool ok = true;
      if (key == "stretch") {
        s.flex.stretchWidth = value == "width" || value == "both";
        s.flex.stretchHeight = value == "height" || value == "both";
        // With neither flag set only "none" is valid, so a misspelt value is refused instead of
        // being taken as no stretch.
        ok = s.flex.stretchWidth || s.flex.stretchHeight || value == "none";
      } else if (key == "anchor" && (ok = ReadInt(value, &v))) {
        s.flex.anchor = static_cast<int32_t>(v);
      } else if (key == "keepaspect") {
        s.flex.keepAspect = value == "1";
      } else if (key == "x" && (ok = ReadInt(value, &v))) {
        s.offsetX = static_cast<int32_t>(v);
      } else if (key == "y" && (ok = ReadInt(value, &v))) {
        s.offsetY = static_cast<int32_t>(v);
      } else if (key == "colour" && (ok = ReadInt(value, &v))) {
        // Parsed as a 64-bit number first, so a colour that uses all 32 bits, such as 0xFFFFFFFF,
        // survives the cast.
        s.colour = static_cast<uint32_t>(v);
      } else if (key != "anchor" && key != "x" && key != "y" && key != "colour") {
        ok = false;
      }
      if (!ok) return fail("cannot read \"" + w[i] + "\"");
    }
    list->push_back(std::move(s));
    return true;
  }
  return fail("unknown line " + w[0]);
}

}  // namespace packer
