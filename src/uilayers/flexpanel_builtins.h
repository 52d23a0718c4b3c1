// The flexpanel_* built-ins: scripts make, delete and arrange flex nodes,
// name them, attach data and measure functions, read and write every style
// property, lay trees out and read the results. Node arguments are handles of
// the reference kind flexpanel (flex_registry). Enumeration values, edges and
// gutters are checked before they reach the style (a run-time error naming
// the built-in), and tree changes that would form a cycle, grow a tree past
// kFlexMaxDepth or happen during a layout are refused.
// Main thread only.
#pragma once

// Registers the 70 built-ins in their documented order.
void FlexPanel_RegisterBuiltins();
