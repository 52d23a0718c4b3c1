// Sequences (timeline assets: playback settings, a track list, the moment and
// message-event lanes, event functions), sequence instances (one playing copy)
// and the program-wide evaluation stack. The sequence table holds every
// sequence as a collector root; its slot is the sequence's id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sequences/sequence_track.h"

class CSequence : public CSequenceBaseClass {
 public:
  CSequence();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;

  // Track list: at the end or the front, taking the track from its previous parent.
  void AddTrack(CSequenceBaseTrack* track, bool atEnd);
  void RemoveTrack(CSequenceBaseTrack* track);
  int32_t TrackCount() const;

  int32_t id = 0;
  std::optional<std::string> name;
  int32_t playbackMode = 0;  // 0 one-shot, 1 loop, 2 ping-pong
  float playbackSpeed = 30;
  int32_t playbackSpeedType = 0;  // 0 frames per second, 1 frames per game step
  float length = 0;
  float xorigin = 0, yorigin = 0;
  float volume = 1;
  float width = 0, height = 0;  // the authored canvas
  bool asset = false;           // read from the data file; scripts cannot destroy it
  CKeyFrameStore* messageEvents = nullptr;
  CKeyFrameStore* moments = nullptr;
  CSequenceBaseTrack* firstTrack = nullptr;
  CSequenceBaseTrack* lastTrack = nullptr;
  int32_t eventFunctionCount = 0;
  std::map<int32_t, int32_t> eventFunctions;  // event index -> function id
};

class TrackEvalNode;
class CAnimCurve;

// The objects on the way from a sequence to one key (sequence, tracks,
// keyframes, keys, nested sequences): a copy of the evaluation stack. Two
// paths are equal when they hold the same objects in the same order.
using SequencePath = std::vector<QZObjectBase*>;
struct SequencePathHash {
  size_t operator()(const SequencePath& path) const;
};
// The 31-bit hash of a path over the low 32 bits of each entry.
uint32_t SequencePath_Hash(const SequencePath& path);

// An instance driven by an instance-track key.
struct SequenceInstanceEntry {
  int32_t overrideObject = -1;  // an object whose instance the next update makes; -1 none
  int32_t instanceId = -1;      // -1 while none exists
  bool owned = false;           // made by the sequence, destroyed with it
};
// The particle system of a particle track.
struct SequenceParticleEntry {
  const CTrackKeyBase* keyData = nullptr;  // the key the system was made for
  int32_t systemId = -1;
};
// The emitter and sound of an audio-track key.
struct SequenceAudioEntry {
  int32_t soundId = -1;
  int32_t directionSign = 1;  // the head direction when the sound started
  int32_t emitterId = -1;
};
template <typename T>
using SequencePathMap = std::unordered_map<SequencePath, T, SequencePathHash>;

class CSequenceInstance : public CSequenceBaseClass {
 public:
  CSequenceInstance();
  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  // Stops the sounds and frees the emitters.
  void PreFree() override;

  int32_t id = -1;
  TrackEvalNode* rootNode = nullptr;  // the node of the first evaluated track
  int32_t sequenceId = -1;
  float headPosition = 0, previousHeadPosition = 0;
  float headDirection = 1, speedScale = 1, volume = 1;
  bool paused = false, finished = false, started = false, wrapped = false;
  int32_t elementId = -1;
  // What scripts changed on the element or its head since the last update
  // (layer_sequence_* setters); any bit makes the next update run.
  uint64_t elementChanged = 0;
  bool overridesPending = false;  // an override waits for its instance to be made
  SequencePathMap<SequenceInstanceEntry> instanceMap;
  SequencePathMap<SequenceParticleEntry> particleMap;
  SequencePathMap<SequenceAudioEntry> audioMap;
};

// The eight members a new sequence gets, each the number -1.
extern const char* const kSequenceEventMembers[8];

// ---- evaluation stack ----
void SeqEvalStack_Push(QZObjectBase* object);
void SeqEvalStack_Pop();
int32_t SeqEvalStack_Count();
int32_t SeqEvalStack_Capacity();
QZObjectBase* SeqEvalStack_At(int32_t index);

// ---- sequence table ----
namespace SequenceManager {
CSequence* GetSequence(int32_t index);
// A new sequence in the lowest empty slot (the table doubles when full), a root.
CSequence* CreateSequence();
// Takes the sequence out of its slot and drops its root.
void DestroySequence(CSequence* sequence);
int32_t FindSequenceByName(const char* name);
int32_t Count();
int32_t Capacity();
int32_t FileCount();  // sequences that came from the data file
void Reset(int32_t count);
void Place(int32_t index, CSequence* sequence);
void SetFileCount(int32_t n);
void Shutdown();
}  // namespace SequenceManager

bool Sequence_Exists(int32_t index);
int32_t Sequence_FindByName(const char* name);
const char* Sequence_GetName(int32_t index);
void Sequence_ListIndices(std::vector<int32_t>& out);

// ---- script values ----
// A sequence from a struct (itself when it is a sequence), a name, or a
// handle or index; null otherwise.
CSequence* Sequence_FromValue(RValue* value);
// A curve from a struct (itself when it is a curve) or a handle or index.
CAnimCurve* AnimCurve_FromValue(RValue* value);
// A new array value of references to the objects, in order.
void SequenceView_MakeObjectArray(RValue* out, int32_t count, QZObjectBase* const* objects);
// The property rows of the "Sequence" view.
const NativePropertyRow* Sequence_ViewRows(int32_t* count);
// Game end: the sequence and curve tables let their roots go and empty.
void Sequence_Shutdown();
