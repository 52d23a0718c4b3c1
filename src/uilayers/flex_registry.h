// The flex node registry: every flex node of the game (those scripts make and
// those of the UI layer trees) lives in one table whose index is the node's
// handle, a reference of kind flexpanel. Each node carries a FlexNodeContext:
// its name, user data, the UI object that lays it out, and its script measure
// function (kept in a table beside the nodes). The registry also owns the one
// layout configuration every node shares and the bridge that lets a script
// function measure a node.
//
// Indices are never reused: a released node leaves an empty entry, so a stale
// handle stays invalid. Trees are kept acyclic and at most kFlexMaxDepth levels
// deep, so every walk over them is bounded. While a layout runs, tree changes
// are refused (a measure function may call back into scripts).
//
// Callers: the flexpanel_* built-ins, the description reader and writer, the
// UI layer tree, the UILR reader, the runner's shutdown. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"
#include "platform/flex/flex_layout.h"

class QZObjectBase;

namespace vd::uilayer {
class UILayerContainer;
}

// Deepest tree the registry lets form: deep enough for any menu, shallow
// enough that the layout's recursion stays far from the stack's end.
constexpr int32_t kFlexMaxDepth = 128;

struct FlexNodeContext {
  std::string name;                            // valid while hasName
  bool hasName = false;
  QZObjectBase* data = nullptr;                // user struct; a collector root while set
  int32_t nameSlot = 0;                        // Variable_SlotForName of the name; 0 without one
  int32_t index = -1;                          // the handle index
  vd::uilayer::UILayerContainer* uiObject = nullptr;  // owned: destroyed with the node
};

// A new node with the next index; uiObject is its owner's container or null.
flex::Node* FlexNode_Create(vd::uilayer::UILayerContainer* uiObject);
// Releases a node (with recursive, its whole subtree first); the kit detaches
// it from its parent and leaves remaining children parentless.
void FlexNode_Free(flex::Node* node, bool recursive);
// Depth-first, pre-order search of the subtree: by exact name when name is
// given, else by name slot.
flex::Node* FlexNode_Find(flex::Node* node, const char* name, int32_t hash);
void FlexNode_SetName(flex::Node* node, const char* text);
// Replaces the data struct (the old one leaves the roots; null clears).
void FlexNode_SetData(flex::Node* node, QZObjectBase* data);
FlexNodeContext* FlexNode_Context(const flex::Node* node);
int32_t FlexNode_GetIndex(const flex::Node* node);

// ---- the node table ----
int32_t FlexNode_Count();     // the next index to give out
int32_t FlexNode_Capacity();
flex::Node* FlexNode_At(int32_t index);  // null when outside the table or released
flex::Node* const* FlexNode_Table();

// ---- measure functions ----
bool FlexNode_HasMeasureFunction(const flex::Node* node);
// Stores a copy of the method value (undefined clears) and sets or removes
// the kit callback accordingly.
void FlexNode_SetMeasureFunction(flex::Node* node, const RValue* method);
// The stored value, undefined when none.
const RValue* FlexNode_MeasureFunction(const flex::Node* node);
// The kit's measure callback: calls the node's script function with (width,
// widthMode, height, heightMode); its "width"/"height" members replace the
// given sizes; a non-finite answer counts as 0.
flex::Size FlexNode_CallMeasureFunction(flex::Node* node, float width, flex::MeasureMode widthMode, float height,
                                        flex::MeasureMode heightMode);

// ---- the UI objects below a subtree ----
// Raises max to the largest element order of the UI objects of every
// descendant of node (not node itself).
void FlexNode_MaxElementOrder(flex::Node* node, int32_t* max);
// Gives every node of the subtree without a UI object an empty panel.
void FlexNode_EnsurePanels(flex::Node* node);

// ---- layout ----
// Lays the tree out with the shared configuration; tree changes are refused
// while it runs.
void FlexPanel_CalculateLayout(flex::Node* root, float width, float height, int32_t direction);
bool FlexPanel_LayoutInProgress();
// Raises "<what> cannot change a flexpanel tree during its layout" and
// returns true while a layout runs.
bool FlexPanel_RefuseDuringLayout(const char* what);

// ---- shared configuration ----
flex::Config* FlexPanel_Config();
float FlexPanel_GetRoundingScale();
void FlexPanel_SetRoundingScale(float value);
// Frees every node and the table; the next node starts a new table
// (shutdown and tests).
void FlexPanel_Shutdown();

// ---- debugger ----
// The description of the node at index into out; out stays unset for an
// index outside the table or a released node.
void FlexNode_StructByIndex(int32_t index, RValue* out);
