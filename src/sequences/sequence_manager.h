// Sequence playback: the sequence-instance table, the per-step update of each
// playing instance (head, playback mode, track evaluation, the message events
// and moments the head crossed), firing those events, the sequence's own
// event functions, pausing and playing, the instances and emitters an
// instance prepares on its first update, and its clean-up. The frame calls
// Step and PerformEvent through the runner's sequence hooks; the layer code
// makes and destroys instances with their elements. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "sequences/sequence.h"

class CRoom;
class TrackEvalNode;
struct LayerSequenceElement;

// Bits of CSequenceInstance::elementChanged: the element's position, angle
// and scale bits use the parameter kinds of the values they change.
constexpr uint64_t kElementChangedPosition = uint64_t{1} << 14;
constexpr uint64_t kElementChangedRotation = uint64_t{1} << 8;
constexpr uint64_t kElementChangedScale = uint64_t{1} << 15;
constexpr uint64_t kElementChangedHead = uint64_t{1} << 0;
// A script moved the head: evaluate there even when paused.
constexpr uint64_t kElementChangedHeadPosition = uint64_t{1} << 48;

namespace SequenceManager {
CSequenceInstance* GetInstance(int32_t id);
// A new instance in the lowest empty slot (the table doubles when full); a root.
CSequenceInstance* CreateInstance();
// Releases its driven instances (destroying those it made), stops its sounds
// and frees their emitters, destroys its particle systems, empties its slot.
void DestroyInstance(CSequenceInstance* instance);
int32_t InstanceCount();
int32_t InstanceCapacity();
bool ContainsSequence(const QZObjectBase* object);
// Every instance root dropped and the instance table emptied.
void ClearInstances();

// One update of an element's instance; `draw` re-evaluates a changed
// element without moving its head.
void UpdateInstance(LayerSequenceElement* element, bool draw);
// The frame's sequence step: every sequence element of the room updated, then
// the crossed message events and moments fired.
void Step(CRoom* room);
// Calls the sequence member event_step (3, 0), event_step_begin (3, 1),
// event_step_end (3, 2), event_async_system (7, 75) or
// event_broadcast_message (7, 76) on every playing instance of the room.
void PerformEvent(CRoom* room, int32_t type, int32_t subtype);
// event_create (0), event_destroy (1), event_step* (3, 0..2), event_clean_up (12).
void CallInstanceEvent(CSequenceInstance* instance, int32_t event, int32_t subtype);
}  // namespace SequenceManager

// Sequence frames the head moves per game step at speed 1: the playback
// speed itself per frame, or per second divided by the game speed (0 at a game
// speed of 0, so the head holds).
float Sequence_StepSpeed(const CSequence* sequence, double gameSpeed);

// The playback mode on a head moved past an end: one-shot clamps (finished
// when moving outwards), loop wraps, ping-pong reflects and sets the
// direction. A length of 0 or less holds the head at 0.
void Sequence_ApplyPlaybackMode(const CSequence* sequence, float* head, float* direction, bool* finished,
                                bool* wrapped);

// Queues the message-event / moment keyframes the instance's head crossed.
void SequenceInstance_QueueMessageEvents(CSequenceInstance* instance, CSequence* sequence, int32_t elementId,
                                         float gameSpeed);
void SequenceInstance_QueueMoments(CSequenceInstance* instance, CSequence* sequence, float gameSpeed);
// The same over a sprite's own sequence, for the sprite-message list.
void SpriteSequence_QueueMessageEvents(CSequence* sequence, int32_t id, float gameSpeed, float speedScale,
                                       float direction, float previousHead, float head);

// Fires the pending messages: one broadcast pass per message text with
// async_load holding "event_type", "element_id" and "message".
void Sequence_FireSequenceMessages();
void Sequence_FireSpriteMessages();
void Sequence_ClearSpriteMessages();
int32_t Sequence_PendingMessageCount();
int32_t Sequence_PendingMomentCount();

void SequenceInstance_Pause(CSequenceInstance* instance);
void SequenceInstance_Play(CSequenceInstance* instance);
// Sets or clears in_sequence and sequence_instance on every driven instance.
void SequenceInstance_BindInstances(CSequenceInstance* instance, bool bind);
// Walks the instance tracks: with filter -1 creates missing instances; with an
// object index (or -3 for all) replaces the keys' instances by `override` (an
// instance id above 9999, else an object made at the next update).
void SequenceInstance_UpdateTrackInstances(CSequenceInstance* instance, CSequenceBaseTrack* tracks, int32_t filter,
                                           int32_t override, int32_t layerId);
// One emitter per audio key path.
void SequenceInstance_PrepareAudioEmitters(CSequenceInstance* instance, CSequenceBaseTrack* tracks);
void SequenceInstance_StopAudio(CSequenceInstance* instance);
void SequenceInstance_ReleaseTrackInstances(CSequenceInstance* instance);
void SequenceInstance_DestroyParticleSystems(CSequenceInstance* instance);

// The image index a sprite-frames track gives at x, or -1.
float SpriteFramesTrack_GetFrameAt(CSequenceBaseTrack* track, float x);
// The object indexes the sequence's instance tracks name, each once, in order of discovery.
std::vector<int32_t> Sequence_GetObjects(CSequence* sequence);

// What playback needs from the world around it. Empty entries: the built-in
// behaviour (broadcast runs the Broadcast Message event of every object that
// has one; the measured rate is the game speed).
struct SequencePlaybackHooks {
  void (*broadcast)(int64_t stamp) = nullptr;
  float (*measuredFps)() = nullptr;
};
SequencePlaybackHooks& Sequence_PlaybackHooks();

// The layer runtime entries: an instance for an element (its create event
// run), and its clean-up and destruction.
int32_t Sequence_CreateElementInstance(LayerSequenceElement* element);
void Sequence_DestroyElementInstance(int32_t id);
// The async dispatcher's entry: event_async_system for subtype 75.
void Sequence_AsyncEvent(int32_t subtype);
// The sequence-instance struct driving an instance (in sequence), or null.
QZObjectBase* Sequence_InstanceStructOf(CInstance* instance);
