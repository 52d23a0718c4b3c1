// The per-instance part of a frame's Update: before the event passes every
// active instance of the current room keeps its previous position (and its
// time line's previous position) and advances its animation by one step.
// Frame_InstanceStep is the frame table's default instanceStep entry.
//
// A sprite animated by its own sequence moves along that sequence, which the
// sequences module does through a hook; without it such an instance's
// animation does not advance. Main thread only.
#pragma once

#include "runner/frame.h"

class CInstance;

// The step of one instance whose sprite carries a sequence (the head moved to
// image_index when the game changed it, then advanced and its events sent).
using SequenceSpriteStep = void (*)(CInstance* instance);
void Frame_SetSequenceSpriteStep(SequenceSpriteStep step);

// CInstance::AdvanceAnimation: one step of image_index at the sprite's speed
// (frames per game frame or per second), wrapped once into the frame count
// with Animation End run on a wrap; without a sprite image_index just grows by
// image_speed.
void Instance_AdvanceAnimation(CInstance* instance);

// Every active instance of the current room: previous positions, then the
// animation step. Notes whether any time line runs or is assigned.
InstanceStepNotes Frame_InstanceStep();
