// Flex node descriptions: a script struct (or the same written as JSON) that
// gives a node's style, name, user data, child nodes and, for nodes of UI
// layers, the layer elements the node lays out. FlexNode_FromStruct applies
// one to a node; FlexNode_ToStruct writes one from a node. Both directions use
// the enumeration names below; the two are not exact inverses (defaults are
// not written, some keys have two names).
//
// Callers: flexpanel_create_node and flexpanel_node_get_struct, the debugger's
// node view. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"
#include "platform/flex/flex_layout.h"

class QZObjectBase;

// Applies a description. False when a key was unknown somewhere in the
// subtree (each prints "unknown flexpanel style key <name>" and becomes the
// last description error); element errors are raised. A value that is not a
// struct changes nothing.
bool FlexNode_FromStruct(flex::Node* node, const RValue* value);
// A new struct describing the node and its subtree.
void FlexNode_ToStruct(flex::Node* node, RValue* out);
// Writes a dimension: points as a real, percent as a text ("50%", "12.50%"),
// auto as "auto"; undefined writes nothing.
void FlexNode_WriteValue(QZObjectBase* object, const char* key, flex::Value value);
// The text of the last unknown-key line.
const std::string& FlexNode_LastDescriptionError();

// The enumeration names of descriptions: number for a name (-1 when none) and
// the first name for a number ("" when none). Tables: "align", "wrap",
// "display", "flexDirection", "justify", "direction", "positionType".
int32_t FlexEnum_FromName(const char* table, const char* name);
const char* FlexEnum_Name(const char* table, int32_t value);
// A dimension text or value as descriptions read it.
flex::Value FlexDescription_ReadDimension(const RValue* value, bool allowAuto);
