// Sequence element drawing: the layer pass's drawSequence hook. Draws what
// the element instance's last evaluation produced (re-evaluating first when
// a script changed the element or its head since), track by track under the
// element's transform. Clip masks count their nesting in the stencil; the
// world matrix, the GPU state stack and the evaluation stack are the same
// after a draw as before it. Main thread only.
#pragma once

#include <cstdint>

#include "rooms/layer_draw.h"

class TrackEvalNode;

void Layer_DrawSequenceElement(const VisibleRect& rect, CLayer* layer, LayerElementBase* element);

// The frame a graphic track shows of a sprite of `count` frames, `t` frames
// into its key at `speedFactor` sprite frames per sequence frame: a node's
// image index first, then its image speed, else the position wrapped into
// the frames (negative positions count back from the end).
int32_t SequenceDraw_GraphicFrame(const TrackEvalNode* node, int32_t count, float speedFactor, float t);
// Clip-mask passes in progress (0 outside any drawing).
int32_t SequenceDraw_ClipMaskDepth();
