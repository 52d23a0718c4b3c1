// The layer_sequence_* built-in routines (layer_sequence_builtins.cpp); the
// layer built-in table (layer_builtins.cpp) registers them.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;

void F_LayerSequenceCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceDestroy(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceExists(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// 0 layer_sequence_x, 1 _angle, 2 _y, 3 _xscale, 4 _yscale.
template <int Which>
void F_LayerSequencePlace(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// 0 x, 1 y, 2 x scale, 3 y scale, 4 angle.
template <int Which>
void F_LayerSequenceGetPlace(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceHeadpos(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceHeaddir(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceSpeedscale(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequencePause(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequencePlay(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// 0 head position, 1 head direction, 2 speed scale, 3 finished, 4 paused, 5 length.
template <int Which>
void F_LayerSequenceGetState(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceGetInstance(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_LayerSequenceGetSequence(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
