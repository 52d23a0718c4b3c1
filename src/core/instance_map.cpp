// The instance-id map: buckets of linked nodes keyed by instance id.
#include "core/instance_map.h"

#include "core/instance.h"
#include "core/memory_manager.h"

// Maps an instance id to its instance through chained buckets, so a lookup walks one bucket's list
// and not all instances. Adding allocates a node and hangs it at the tail; removal unlinks the
// node first and frees it second, and the count drops only when it is freed. Until the bucket
// array exists, the lookup and removal routines treat the map as empty. While
// g_InstanceMapEmptying is set, InstanceMap_Remove and InstanceMap_Forget do nothing.
constinit InstanceIdMap g_InstanceIdMap{nullptr, kInstanceMapMask, 0};
bool g_InstanceMapEmptying = false;

namespace {

// With mask 511, id 100000 lands in bucket 160 and shares it with 100512. The array must exist
// before this is called.
InstanceMapBucket& BucketOf(int32_t id) {
  // The id's low bits choose the bucket; a negative id uses them the same way.
  return g_InstanceIdMap.buckets[static_cast<uint32_t>(id) & static_cast<uint32_t>(g_InstanceIdMap.mask)];
}

}  // namespace

void InstanceMap_Init() {
  if (g_InstanceIdMap.buckets != nullptr) return;
  g_InstanceIdMap.buckets =
      static_cast<InstanceMapBucket*>(MEM_ALLOC(sizeof(InstanceMapBucket) * kInstanceMapBucketCount, true));
  g_InstanceIdMap.mask = kInstanceMapMask;
  g_InstanceIdMap.count = 0;
}

void InstanceMap_Add(CInstance* instance) {
  if (instance == nullptr) return;
  InstanceMap_Init();
  // Ids are not checked for duplicates: a second node with the same id goes behind the first,
  // which lookups keep returning.
  auto* node = static_cast<InstanceMapNode*>(MEM_ALLOC(sizeof(InstanceMapNode), false));
  node->id = instance->id;
  node->instance = instance;
  node->next = nullptr;
  InstanceMapBucket& bucket = BucketOf(node->id);
  node->previous = bucket.last;
  if (bucket.last != nullptr) {
    bucket.last->next = node;
  } else {
    bucket.first = node;
  }
  bucket.last = node;
  ++g_InstanceIdMap.count;
}

// The bucket comes from the id stored in the node, so unlinking still works if the instance's own
// id has changed.
void InstanceMap_Unlink(InstanceMapNode* node) {
  InstanceMapBucket& bucket = BucketOf(node->id);
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    bucket.first = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    bucket.last = node->previous;
  }
  node->previous = nullptr;
  node->next = nullptr;
}

void InstanceMap_FreeNode(InstanceMapNode* node) {
  MEM_FREE(node);
  --g_InstanceIdMap.count;
}

void InstanceMap_Remove(CInstance* instance) {
  if (g_InstanceMapEmptying || instance == nullptr || g_InstanceIdMap.buckets == nullptr) return;
  const int32_t id = instance->id;
  for (InstanceMapNode* node = BucketOf(id).first; node != nullptr; node = node->next) {
    if (node->id == id) {
      InstanceMap_Unlink(node);
      InstanceMap_FreeNode(node);
      return;
    }
  }
}

void InstanceMap_Forget(CInstance* instance) {
  if (g_InstanceMapEmptying || instance == nullptr || g_InstanceIdMap.buckets == nullptr) return;
  InstanceMapNode* node = BucketOf(instance->id).first;
  while (node != nullptr) {
    // Read before the node can be freed below.
    InstanceMapNode* next = node->next;
    if (node->instance == instance) {
      InstanceMap_Unlink(node);
      InstanceMap_FreeNode(node);
    }
    node = next;
  }
}

CInstance* Instance_FindById(int32_t id) {
  if (id < 0 || g_InstanceIdMap.buckets == nullptr) return nullptr;
  for (const InstanceMapNode* node = BucketOf(id).first; node != nullptr; node = node->next) {
    if (node->id == id) return node->instance;
  }
  return nullptr;
}

int32_t InstanceMap_Count() { return g_InstanceIdMap.count; }
