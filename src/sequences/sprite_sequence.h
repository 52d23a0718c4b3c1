// Sprites whose frames their own sequence drives: the sequence read from the
// sprite entry, the animation step of instances and of layer sprite elements
// along it, and the frame and sprite events of graphic tracks that show such
// a sprite. The head of an instance lives in CInstance::sequencePos (with its
// previous value and direction), the head of an element in seqHeadPos.
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CSequence;
class CSequenceBaseTrack;
class CKeyFrameStore;
class TrackEvalNode;
struct LayerSpriteElement;

// The sprite's own sequence; null for a missing sprite or one without.
CSequence* SpriteSequence_Of(int32_t spriteIndex);
// The sequence's first track when it is a sprite-frames track holding keys.
CSequenceBaseTrack* SpriteSequence_FramesTrack(const CSequence* sequence);

// The sprite-table hooks: reads the record at `offset` (a collector root while
// the sprite holds it), and lets it go.
CSequence* SpriteSequence_Load(const uint8_t* image, uint64_t imageSize, uint64_t offset);
void SpriteSequence_Release(CSequence* sequence);
// Every sprite lets its sequence go (game end, before the collector stops).
void SpriteSequence_ReleaseAll();

// The animation step of an instance whose sprite carries a sequence: a game
// change of image_index first moves the head (firing nothing), then the head
// advances by image_speed; image_index follows the frames track, crossed
// sprite messages are queued for the instance's layer element and a wrap
// runs Animation End.
void SpriteSequence_StepInstance(CInstance* instance);
// The start of the first key of the frames track.
bool SpriteSequence_Start(int32_t spriteIndex, float* position);
// layer_sprite_index: v wrapped into the key count, its key's position plus
// the fraction of the key's length.
bool SpriteSequence_FrameToHead(int32_t spriteIndex, float value, float* frame, float* head);
// The layer step of an element: false when its sprite has no sequence.
bool SpriteSequence_AdvanceElement(LayerSpriteElement* element, double fps);

// Sprite frames per frame of `parent` for a graphic track showing a sprite
// with sequence `own`.
float SpriteSequence_SpeedFactor(const CSequence* own, const CSequence* parent);
// The frame a graphic track shows of a sprite with sequence `own` at frame
// position p (already scaled to the sprite's time), the head moving in
// `direction`: the frames track's image index there, -1 where no key covers
// it, 0 without a frames track.
float SpriteSequence_GraphicFrame(const CSequence* own, float p, float direction);
// Queues the sprite messages a graphic track's sprite crossed on its key
// between the previous head and the head of `parent`, the track's sequence.
void SpriteSequence_QueueGraphicEvents(const TrackEvalNode* node, const CKeyFrameStore* store,
                                       const CSequence* parent, int32_t spriteIndex, int32_t instanceId,
                                       float previousHead, float head, float measuredFps);
