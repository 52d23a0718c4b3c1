// The UILR chunk writer: UI layers, each a tree of flex panels whose nodes
// carry their flex style and their layer elements (instances, sequences,
// sprites, texts). Also the description-file lines that build them:
//
//   uilayer NAME SPACE [hidden]         a UI layer (space 1 GUI, 2 view)
//   uipanel LEVEL [KEY=VALUE ...]       a flex panel under the panel at
//                                       LEVEL - 1 of the last layer (level 1:
//                                       directly on the layer)
//   uisprite LEVEL SPRITE [KEY=VALUE ...]  a sprite element on the panel at
//                                       LEVEL (0: the layer itself)
//
// Panel keys: name, width, height (a number, N% or auto), grow, shrink,
// direction (row, column, row-reverse, column-reverse), gap (column gap),
// rowgap, padding (all four edges), clip (0/1). Sprite keys: anchor (0..9),
// stretch (none, width, height, both), keepaspect (0/1), x, y, colour.
// The layer line takes the same direction, gap, rowgap and padding keys
// after its space.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct UIValueDesc {
  float value = 0;
  int32_t unit = 0;  // 0 undefined, 1 points, 2 percent, 3 auto
};

// The sixteen words of a container's style.
struct UIContainerStyleDesc {
  int32_t alignItems = 4, flexDirection = 0, flexWrap = 0, alignContent = 1;
  float rowGap = 0, columnGap = 0;
  UIValueDesc padding[4];  // left, right, top, bottom
  int32_t justifyContent = 0, direction = 0;
};

struct UIElementFlexDesc {
  bool visible = true;
  int32_t anchor = 0;
  bool stretchWidth = false, stretchHeight = false, tileHorizontal = false, tileVertical = false;
  bool keepAspect = false;
};

// One child node: a panel (type 1) or an element (3 instance, 4 sequence,
// 5 sprite, 6 text). Any other type is written as a bare three-word node.
struct UINodeDesc {
  uint32_t type = 1;
  // ---- panels ----
  std::optional<std::string> name;
  UIValueDesc width, height, minWidth, minHeight, maxWidth, maxHeight;
  UIValueDesc left, right, top, bottom;
  bool clip = false;
  int32_t positionType = 1, alignSelf = 0;
  UIValueDesc marginLeft, marginRight, marginTop, marginBottom;
  float grow = 0, shrink = 0;
  UIContainerStyleDesc style;
  std::vector<UINodeDesc> children;
  // ---- elements ----
  std::optional<std::string> elementName;  // sequences, sprites, texts
  int32_t index = 0;                       // object, sequence, sprite or font
  int32_t offsetX = 0, offsetY = 0;
  float scaleX = 1, scaleY = 1;
  uint32_t colour = 0xFFFFFFFFu;
  float imageSpeed = 1;
  int32_t speedType = 0;
  float frame = 0;  // head position or image index (sprites, sequences); instances take it whole
  float angle = 0;
  int32_t instanceId = -1, createCode = -1, preCreateCode = -1;
  std::string text;
  float originX = 0, originY = 0;
  int32_t alignment = 0, origin = 0;
  float charSpacing = 0, lineSpacing = 0, paragraphSpacing = 0, frameWidth = 0, frameHeight = 0;
  bool wrap = false, wrapMode = false;
  UIElementFlexDesc flex;
};

struct UILayerDesc {
  bool present = true;  // false writes a 0 entry
  std::string name;
  int32_t space = 1;
  bool visible = true;
  UIContainerStyleDesc style;
  std::vector<UINodeDesc> children;
};

bool Chunk_AddUILayers(DataFile& file, const std::vector<UILayerDesc>& layers);

// One description line (already split into words) whose first word begins
// with "ui"; false with a message when it cannot be read.
bool UILayer_DescribeLine(const std::vector<std::string>& words, std::vector<UILayerDesc>* layers,
                          std::string* error);

}  // namespace packer
