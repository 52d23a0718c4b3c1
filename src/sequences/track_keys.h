// Track keys: what one keyframe holds for one channel of a track (the sprite
// of a graphic track, the value and curve of a real track, a nested sequence,
// a text, ...). Every key class derives from CTrackKeyBase; the key class of a
// keyframe store is named by KeyClass. Keys are collector objects; a key stays
// alive through the keyframe whose channel map holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sequences/sequence_base.h"

class CAnimCurve;

enum class KeyClass : int32_t {
  kAudioEffect, kAudio, kBool, kColour, kGraphic, kInstance, kMessageEvent, kMoment,
  kParticle, kReal, kSequence, kSpriteFrames, kString, kText,
};

class CTrackKeyBase : public CSequenceBaseClass {
 public:
  explicit CTrackKeyBase(KeyClass keyClass);
  const KeyClass keyClass;
  int32_t channel = -1;  // the channel number under which the key sits
};

// The curve of a real, colour or audio-effect key: the embedded curve when
// embedded is set and present, else the table's curve with curveId, else none.
struct KeyCurveRef {
  int32_t embedded = 0;
  int32_t curveId = -1;
  CAnimCurve* curve = nullptr;
  CAnimCurve* Resolve() const;
  void Queue() const;  // queues both curves for the collector's marking
};

class CCurveKey : public CTrackKeyBase {
 public:
  explicit CCurveKey(KeyClass keyClass);
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // A change to the curve the key uses counts as a change to the key.
  void Refresh() override;
  KeyCurveRef curveRef;
};

class CRealTrackKey : public CCurveKey {
 public:
  CRealTrackKey() : CCurveKey(KeyClass::kReal) {}
  float value = 0;
};
class CAudioEffectTrackKey : public CCurveKey {
 public:
  CAudioEffectTrackKey() : CCurveKey(KeyClass::kAudioEffect) {}
  float value = 0;
};
class CColorTrackKey : public CCurveKey {
 public:
  CColorTrackKey() : CCurveKey(KeyClass::kColour) {}
  uint32_t colour = 0xFFFFFFFFu;  // red bits 0-7 ... alpha 24-31
};
class CAudioTrackKey : public CTrackKeyBase {
 public:
  CAudioTrackKey() : CTrackKeyBase(KeyClass::kAudio) {}
  int32_t soundIndex = -1, emitterIndex = -1, playbackMode = 0;
};
class CBoolTrackKey : public CTrackKeyBase {
 public:
  CBoolTrackKey() : CTrackKeyBase(KeyClass::kBool) {}
  bool value = false;
};
class CGraphicTrackKey : public CTrackKeyBase {
 public:
  CGraphicTrackKey() : CTrackKeyBase(KeyClass::kGraphic) {}
  int32_t spriteIndex = -1;
};
class CInstanceTrackKey : public CTrackKeyBase {
 public:
  CInstanceTrackKey() : CTrackKeyBase(KeyClass::kInstance) {}
  int32_t objectIndex = -1;
};
class CParticleTrackKey : public CTrackKeyBase {
 public:
  CParticleTrackKey() : CTrackKeyBase(KeyClass::kParticle) {}
  int32_t particleSystemIndex = -1;
};
class CSpriteFramesTrackKey : public CTrackKeyBase {
 public:
  CSpriteFramesTrackKey() : CTrackKeyBase(KeyClass::kSpriteFrames) {}
  int32_t imageIndex = 0;
};
class CSequenceTrackKey : public CTrackKeyBase {
 public:
  CSequenceTrackKey() : CTrackKeyBase(KeyClass::kSequence) {}
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  int32_t sequenceId = -1;
};
class CStringTrackKey : public CTrackKeyBase {
 public:
  CStringTrackKey() : CTrackKeyBase(KeyClass::kString) {}
  std::optional<std::string> value;
};
class CTextTrackKey : public CTrackKeyBase {
 public:
  CTextTrackKey() : CTrackKeyBase(KeyClass::kText) {}
  std::optional<std::string> text;
  bool wrap = false;
  int32_t wrapMode = 0;
  int32_t alignment = 0;  // horizontal in bits 0-7, vertical above
  int32_t origin = 0;
  int32_t fontIndex = -1;
};
class CMessageEventKey : public CTrackKeyBase {
 public:
  CMessageEventKey() : CTrackKeyBase(KeyClass::kMessageEvent) {}
  std::vector<std::optional<std::string>> events;
};
class CMomentEventKey : public CTrackKeyBase {
 public:
  // Adds the member "event", the number -1 until preparation binds a method.
  CMomentEventKey();
  std::optional<std::string> eventName;  // held only between reading and preparation
};

// A new key of the class.
CTrackKeyBase* TrackKey_New(KeyClass keyClass);
