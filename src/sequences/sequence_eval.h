// The evaluation tree: evaluating a sequence instance at a head position turns
// the sequence's track tree into a parallel tree of TrackEvalNode objects,
// one per evaluated track, holding what the track produces there (transform,
// colour, audio values, image speed and index, text settings, and the result
// of its type: sprite, instance, particle system, nested sequence, sound).
// Parameter tracks (real, colour, bool, string, audio effect) get no node of
// their own: they write into their parent's node by parameter kind. Nodes are
// reused step to step by position in their chains. Called by the manager's
// instance update; drawing reads the nodes. Main thread only.
#pragma once

#include <cstdint>

#include "sequences/sequence.h"

class CKeyFrameStore;
class CSequenceInstance;
class CSequenceParameterTrack;
struct LayerSequenceElement;

// Parameter kinds (what a parameter sub-track drives in its parent's node).
enum SequenceParamKind : int32_t {
  kParamGain = 5, kParamPitch = 6, kParamFalloff = 7, kParamRotation = 8, kParamBlendAdd = 9,
  kParamBlendMultiply = 10, kParamPosition = 14, kParamScale = 15, kParamOrigin = 16, kParamImageSpeed = 17,
  kParamImageIndex = 18, kParamFrameSize = 20, kParamCharacterSpacing = 21, kParamLineSpacing = 22,
  kParamParagraphSpacing = 23, kParamThickness = 24, kParamCoreColour = 25, kParamGlowStart = 26,
  kParamGlowEnd = 27, kParamGlowColour = 28, kParamOutlineDist = 29, kParamOutlineColour = 30,
  kParamShadowSoftness = 31, kParamShadowOffset = 32, kParamShadowColour = 33, kParamAudioBus = 34,
  kParamAudioEffectFirst = 35, kParamAudioEffectLast = 45,
};

// Override bits of a node: the value was given by a script or a parameter
// track, so the track type's own contribution is not added.
constexpr uint8_t kNodeOverrideXOrigin = 1, kNodeOverrideYOrigin = 2, kNodeOverrideImageSpeed = 4,
                  kNodeOverrideImageIndex = 8;

struct TextEffects {
  bool any = false;
  float thickness = 0;
  uint32_t coreColour = 0xFFFFFFFFu;
  float coreAlpha = 1;
  bool glow = false;
  float glowStart = 0, glowEnd = 32;
  uint32_t glowColour = 0xFFFFFFFFu;
  float glowAlpha = 1;
  bool outline = false;
  float outlineDist = 1;
  uint32_t outlineColour = 0xFF000000u;
  float outlineAlpha = 1;
  bool shadow = false;
  float shadowSoftness = 0, shadowOffsetX = 0, shadowOffsetY = 0;
  uint32_t shadowColour = 0xFF000000u;
  float shadowAlpha = 1;
};

class TrackEvalNode : public CSequenceBaseClass {
 public:
  TrackEvalNode();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;

  CSequenceBaseTrack* track = nullptr;
  float matrix[16] = {};        // local matrix, row-major, row vectors
  float lastHead = -1;          // head of the last parameter evaluation
  uint8_t overrides = 0;        // kNodeOverride* bits
  uint64_t appliedMask = 0;     // kinds whose creation-flagged value is kept
  uint64_t setMask = 0;         // kinds written by the last parameter evaluation
  float posx = 0, posy = 0, rotation = 0, scalex = 1, scaley = 1;
  float colourMultiply[4] = {1, 1, 1, 1};  // R, G, B, A in 0..1
  float colourAdd[4] = {0, 0, 0, 0};
  float xorigin = 0, yorigin = 0;
  float gain = 1, pitch = 1;
  float falloffRef = 100, falloffMax = 10000, falloffFactor = 1;
  float imageIndex = 0, imageSpeed = 1;
  float framesOnKey = 0;  // image-speed frames since the current key's start; -1 none
  TextEffects textEffects;
  // The result of the track's type.
  int32_t spriteIndex = 0;
  int32_t emitterIndex = 0, soundIndex = 0;
  int32_t instanceID = 0;
  int32_t particleSystemID = 0;
  CSequence* sequence = nullptr;  // nested sequence
  int32_t sequenceID = 0;
  float frameSizeX = 0, frameSizeY = 0, characterSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
  float nestedHead = 0;  // the head the nested sequence was evaluated at (drawing)
  TrackEvalNode* next = nullptr;
  TrackEvalNode* parentNode = nullptr;
  TrackEvalNode* firstChild = nullptr;
};

// What a walk needs besides the tracks: the playing instance, its element and
// its sequence at the top level.
struct SequenceEvalContext {
  CSequenceInstance* instance = nullptr;
  LayerSequenceElement* element = nullptr;  // may be null (a script-made evaluation)
  CSequence* sequence = nullptr;            // the top-level sequence
  float gameSpeed = 60;                     // frames per second
  float measuredFps = 60;                   // fps of the last whole second
};

// Evaluates a track list into the node chain starting at *slot. `world` is
// the parent's world matrix (restored before returning); `parentObject` the
// instance at the top, the parent node below.
void SequenceEval_EvaluateTracks(SequenceEvalContext& ctx, CSequence* sequence, TrackEvalNode** slot,
                                 TrackEvalNode* parentNode, float world[16], CSequenceBaseTrack* parentTrack,
                                 CSequenceBaseTrack* firstTrack, float head, float previousHead, float direction,
                                 bool force);

// Forgets that the one-time "nests itself" line was written, so a new set of
// sequences reports its own; the sequence table calls it when it is emptied.
void SequenceEval_ResetNestingNotice();

// Evaluates the parameter sub-tracks of a track into its node.
void TrackEvalNode_EvaluateParameters(CSequenceBaseTrack* track, float head, float length, TrackEvalNode* node,
                                      uint64_t inheritedMask);

// The keyframe covering a head position, or -1; the span of a keyframe.
int32_t KeyframeStore_FindKeyAt(const CKeyFrameStore* store, float head, float length);
float KeyframeStore_KeySpan(const CKeyFrameStore* store, int32_t index, float length);
// The key of a keyframe's first occupied channel, or null.
CTrackKeyBase* Keyframe_FirstKey(const Keyframe* keyframe);

// Applies a playback mode to a position on a sequence of length `length`
// (length <= 0 holds the head at 0); the direction is set by ping-pong.
void Sequence_WrapPosition(int32_t mode, float length, float* head, float* direction);

// The local matrix: translate(-origin) (when not 0) x scale x rotate(z, degrees) x translate(pos).
void SequenceMatrix_Compose(float out[16], float posx, float posy, float scalex, float scaley, float rotation,
                            float xorigin, float yorigin);
void SequenceMatrix_Multiply(float out[16], const float a[16], const float b[16]);
void SequenceMatrix_Identity(float out[16]);

// The angle and scales an instance gets from a world matrix (mirroring goes
// to x when the angle differs from the node's rotation, else to y).
void SequenceMatrix_Decompose(const float m[16], float nodeRotation, float* angle, float* sx, float* sy);

// Nesting deeper than this stops the walk (logged once): a sequence that
// nests others without end, past what the cycle check catches.
constexpr int32_t kSequenceMaxNesting = 32;
