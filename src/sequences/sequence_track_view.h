// The property rows of the track, keyframe and key script views, and the
// "keyframes" member each keyframe store carries. The model's constructors
// set the views up with these rows (sequence_track.cpp, keyframe_store.cpp,
// track_keys.cpp).
#pragma once

#include <cstdint>

#include "core/object.h"
#include "sequences/track_keys.h"

class CKeyFrameStore;

// The rows of a track's view by track type: real, colour and audio-effect
// tracks add "interpolation", clip masks "mask" and "subject".
const NativePropertyRow* Track_ViewRows(int32_t type, int32_t* count);
const NativePropertyRow* Keyframe_ViewRows(int32_t* count);
const NativePropertyRow* TrackKey_ViewRows(KeyClass keyClass, int32_t* count);
// Adds the store's own "keyframes" accessor member.
void KeyFrameStore_AddKeyframesMember(CKeyFrameStore* store);
