// The property rows of the "SequenceInstance" and "SequenceEvalNode" script
// views, and what the instance view shares with the layer_sequence_*
// built-ins (the head clamp, the element lookup). Set up by the instance's
// constructor and the evaluation node's.
#pragma once

#include <cstdint>

#include "core/object.h"

class CSequenceInstance;

const NativePropertyRow* SequenceInstance_ViewRows(int32_t* count);
const NativePropertyRow* TrackEvalNode_ViewRows(int32_t* count);

// A head position for the instance: not above 0 (or not a number) gives 0;
// when its sequence exists, not below the length gives the length.
float SequenceInstance_ClampHead(const CSequenceInstance* instance, double value);
// The id of the sequence element of the current room that holds the
// instance (cached on the instance), or -1.
int32_t SequenceInstance_FindElementId(CSequenceInstance* instance);
// Marks a head written by a script on the instance and on its element, so
// that the next update (or drawing) evaluates at the new head even paused.
void SequenceInstance_MarkHeadWritten(CSequenceInstance* instance);
