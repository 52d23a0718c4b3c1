// The instance-id map: every live instance by its id, so that scripts can name
// an instance by number. A chained hash table of a fixed 512 buckets chosen by
// id AND 511; each bucket is a doubly linked list of nodes {previous, next, id,
// instance} appended at its tail. Nodes come from the memory manager.
//
// The rooms add and remove instances as they create and drop them
// (InstanceMap_Add, InstanceMap_Remove); the runtime finds them by id
// (Instance_FindById); Instance_DeleteAll (instance.h) empties the map at game
// end. The map owns its nodes and bucket array, not the instances. This is the
// least of the objects subsystem's map: adding, removing and finding.
//
// Main thread only: the map is an unguarded global.
#pragma once

#include <cstdint>

class CInstance;

// Fixed for the whole run: the mask is never changed, the map never rehashed.
constexpr int32_t kInstanceMapBucketCount = 512;
constexpr int32_t kInstanceMapMask = kInstanceMapBucketCount - 1;

struct InstanceMapNode {
  InstanceMapNode* previous;
  InstanceMapNode* next;
  int32_t id;           // the key: the instance's id when it was added
  CInstance* instance;  // may be null (such a node ends the first pass of Instance_DeleteAll)
};

struct InstanceMapBucket {
  InstanceMapNode* first;  // null when the bucket is empty
  InstanceMapNode* last;
};

struct InstanceIdMap {
  InstanceMapBucket* buckets;  // kInstanceMapBucketCount zeroed buckets; null until InstanceMap_Init
  int32_t mask;                // kInstanceMapMask
  int32_t count;               // nodes in all buckets
};
extern constinit InstanceIdMap g_InstanceIdMap;

// Makes the zeroed bucket array (once; later calls do nothing). Before the game
// starts; the first add makes it too.
void InstanceMap_Init();
// Appends a node {instance's id, instance} at the tail of its bucket.
void InstanceMap_Add(CInstance* instance);
// Unlinks and frees the first node of the instance's bucket whose id is the
// instance's id; nothing when there is none, or while Instance_DeleteAll
// empties the map (an instance being deleted must not reshape it).
void InstanceMap_Remove(CInstance* instance);
// The instance with that id (in any state); null for a negative id or one not
// in the map.
CInstance* Instance_FindById(int32_t id);
int32_t InstanceMap_Count();

// ---- for the instance module ----
// Unlinks and frees every node of the instance's bucket that holds this very
// instance: an instance that is freed must not stay findable. Does nothing
// while Instance_DeleteAll empties the map.
void InstanceMap_Forget(CInstance* instance);
// Unlinks a node from its bucket (it is not freed).
void InstanceMap_Unlink(InstanceMapNode* node);
void InstanceMap_FreeNode(InstanceMapNode* node);
// Set while Instance_DeleteAll runs.
extern bool g_InstanceMapEmptying;
