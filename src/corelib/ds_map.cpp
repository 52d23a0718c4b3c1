// CDS_Map: buckets, hashing, lookup, iteration, clearing with the cascade, and
// the index-taking services other subsystems and extensions use.
#include "corelib/ds_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "base/console.h"
#include "base/mutex.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/value_compare.h"
#include "core/value_convert.h"
#include "corelib/digest.h"
#include "corelib/ds_list.h"
#include "corelib/ds_tables.h"
#include "platform/os/os.h"

namespace {

int32_t RoundUpPow2(int32_t n) {
  if (n <= 1) return 1;
  // Larger tables than this gain nothing and would take gigabytes of buckets.
  constexpr int32_t kMaxBuckets = 1 << 24;
  if (n >= kMaxBuckets) return kMaxBuckets;
  int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

uint32_t HashDouble(double d) { return CRC32_Calc8(&d); }

// The lookup slot hash of a number key. The CRC scatters keys that follow one
// another, so in a table larger than the cache each lookup of a run of keys
// (filling a map from a counter, reading it back in order) would miss it. A
// whole number instead lands in a run of 64 neighbouring slots, the runs
// placed by a mix of its high bits: counted keys walk the table, and keys 64
// or more apart scatter as the CRC would scatter them. Other numbers keep the
// CRC.
uint32_t NumberSlotHash(double d, uint32_t hash) {
  if (!(d >= -0x1p62 && d <= 0x1p62)) return hash;  // NaN too
  const int64_t k = static_cast<int64_t>(d);
  if (static_cast<double>(k) != d) return hash;
  uint64_t run = static_cast<uint64_t>(k >> 6) * 0x9E3779B97F4A7C15ull;
  run ^= run >> 29;
  return static_cast<uint32_t>(run) + static_cast<uint32_t>(k & 63);
}

// An array of node pointers for the lookup table (zeroed when asked), or null
// when memory is short: the table only speeds lookups up, so the memory
// manager's report of the failure must not stop the insert that wanted it.
// Zeroed here rather than by the memory manager: a table fills throughout,
// and an uncleared block of its size starts on a large page.
template <class Node>
Node** NewNodeArray(size_t count, bool clear) {
  Node** array = nullptr;
  try {
    array = static_cast<Node**>(MEM_ALLOC(count * sizeof(Node*), false));
  } catch (...) {
    return nullptr;
  }
  if (array != nullptr && clear) {
    os::PrefaultForWrite(array, count * sizeof(Node*));
    std::memset(array, 0, count * sizeof(Node*));
  }
  return array;
}

// Whether a stored key equals the key looked up under the map's precision. Two
// plain numbers, the most common keys, are compared here, and two strings of
// one text; a NaN difference (infinities among them) and every other pair take
// the full comparison.
[[gnu::always_inline]] inline bool KeysEqual(const RValue& stored, const RValue* key) {
  if (((stored.kind | key->kind) & kKindWordMask) == kValueNumber) {
    const double d = stored.real - key->real;
    if (std::fabs(d) <= g_DsPrecision) return true;
    if (!std::isnan(d)) return false;
  }
  if ((stored.kind & kKindWordMask) == kValueString && (key->kind & kKindWordMask) == kValueString &&
      DsMap_SameStringKey(stored.str, key->str)) {
    return true;
  }
  return RValue_Compare(&stored, key, g_DsPrecision, false) == 0;
}

// The KeyHash of a string key: the CRC-32 of its text up to the terminator.
inline uint32_t StringKeyHash(const RValue* key) {
  const RefCountedString* s = key->str;
  return s != nullptr ? CRC32_CalcStringWithin(s->text, s->Length()) : 0xFFFFFFFFu;
}

}  // namespace

CDS_Map::CDS_Map(int32_t bucketCount) {
  CRC32_InitTable();
  mask = RoundUpPow2(bucketCount) - 1;
  DropLookup();
  DropHints();
}

CDS_Map::~CDS_Map() {
  Clear();
  DropLookup();
  FreeNodeBlocks(nodeBlocks);
  delete[] buckets;
  buckets = nullptr;
  Ds_ReleaseProxy(&proxy);
}

namespace {

// The double a key hashes as, for the kinds hashed by number: a number itself,
// and every kind the list of KeyHash does not name (the numeric kinds convert;
// the others read as 0.0).
bool HashedAsNumber(const RValue* key, double* d) {
  switch (key->kind & kKindWordMask) {
    case kValueNumber: *d = key->real; return true;
    case kValueString:
    case kValueArray:
    case kValuePtr:
    case kValueVec3:
    case kValueStruct:
    case kValueVec4:
    case kValueVec44:
    case kValueAccessor:
    case kValueUndefined:
    case kValueUnset: return false;
    default: {
      ErrorSuppressScope quiet;
      *d = RValue_ToReal(key);
      return true;
    }
  }
}

}  // namespace

uint32_t CDS_Map::KeyHash(const RValue* key) {
  if ((key->kind & kKindWordMask) == kValueNumber) return HashDouble(key->real);  // the common keys
  double d;
  if (HashedAsNumber(key, &d)) return HashDouble(d);
  switch (key->kind & kKindWordMask) {
    case kValueString: return StringKeyHash(key);
    case kValueUndefined:
    case kValueUnset: return 0;
    default: return CRC32_Calc(&key->i64, sizeof key->i64);  // compared by identity of the payload
  }
}

uint32_t CDS_Map::SlotHash(const RValue* key, uint32_t hash) {
  double d;
  return HashedAsNumber(key, &d) ? NumberSlotHash(d, hash) : hash;
}

CDS_Map::Hashes CDS_Map::HashesOf(const RValue* key) {
  double d = key->real;  // numbers, the common keys, skip the kind switch
  if ((key->kind & kKindWordMask) != kValueNumber && !HashedAsNumber(key, &d)) {
    const uint32_t hash = KeyHash(key);
    return {hash, hash};
  }
  const uint32_t hash = HashDouble(d);
  return {hash, NumberSlotHash(d, hash)};
}

CDS_Map::Bucket* CDS_Map::BucketAt(uint32_t index) const {
  if (buckets != nullptr) return &buckets[index];
  auto it = std::lower_bound(sparse.begin(), sparse.end(), index,
                             [](const SparseBucket& b, uint32_t i) { return b.index < i; });
  return it != sparse.end() && it->index == index ? const_cast<Bucket*>(&it->bucket) : nullptr;
}

CDS_Map::Bucket* CDS_Map::BucketFor(uint32_t index) {
  if (buckets == nullptr && static_cast<int32_t>(sparse.size()) >= kDsMapSparseBuckets && BucketAt(index) == nullptr) {
    buckets = new Bucket[static_cast<size_t>(mask) + 1]();
    for (const SparseBucket& b : sparse) buckets[b.index] = b.bucket;
    sparse.clear();
    sparse.shrink_to_fit();
  }
  if (buckets != nullptr) return &buckets[index];
  auto it = std::lower_bound(sparse.begin(), sparse.end(), index,
                             [](const SparseBucket& b, uint32_t i) { return b.index < i; });
  if (it == sparse.end() || it->index != index) it = sparse.insert(it, SparseBucket{index, Bucket{0, 0}});
  return &it->bucket;
}

DsMapNode* CDS_Map::FirstNodeFrom(uint32_t index) const {
  if (buckets != nullptr) {
    for (uint32_t b = index; b <= static_cast<uint32_t>(mask); ++b) {
      if (buckets[b].first != 0) return At(buckets[b].first);
    }
    return nullptr;
  }
  auto it = std::lower_bound(sparse.begin(), sparse.end(), index,
                             [](const SparseBucket& b, uint32_t i) { return b.index < i; });
  for (; it != sparse.end(); ++it) {
    if (it->bucket.first != 0) return At(it->bucket.first);
  }
  return nullptr;
}

void CDS_Map::DropLookup() {
  MEM_FREE(lookup);
  lookup = nullptr;
  lookupMask = 0;
  MEM_FREE(dense);
  dense = nullptr;
  MEM_FREE(denseUsed);
  denseUsed = nullptr;
  denseSize = 0;
  denseCount = 0;
  densePrefaulted = 0;
  // A first table once there are enough entries and two a bucket.
  lookupGrowAt = std::max(kDsMapLookupMinEntries - 1, 2 * (mask + 1));
}

int32_t CDS_Map::DenseSizeFor(const int64_t* bands) const {
  // Every node of the array part lies below its size, and band b holds the
  // chained indexes from 2^(b-1) up to 2^b.
  int32_t best = denseSize;
  int64_t total = denseCount;
  for (int b = 0; (int64_t{1} << b) <= kDsMapMaxDense; ++b) {
    total += bands[b];
    const int64_t n = int64_t{1} << b;
    if (n > denseSize && total > n / 2) best = static_cast<int32_t>(n);
  }
  return best;
}

void CDS_Map::GrowLookup() {
  const int64_t slots = lookup != nullptr ? int64_t{lookupMask} + 1 : 0;
  const int32_t chained = entryCount - denseCount;
  if (chained <= lookupGrowAt) return;  // at most one chained node a slot on average
  // The chained nodes in the order a new table takes them: a first table the
  // iteration order, which keeps the nodes of one hash in insertion order
  // (without a table there is no array part: every node is chained); a
  // growing one each old chain in turn, in its order.
  auto forEachChained = [&](auto&& visit) {
    if (lookup == nullptr) {
      for (DsMapNode* node = FirstNode(); node != nullptr;) {
        DsMapNode* next = NextNode(node);  // the visit may move the node into the array part
        visit(static_cast<DsMapChainedNode*>(node));
        node = next;
      }
      return;
    }
    for (int64_t old = 0; old < slots; ++old) {
      for (DsMapChainedNode* node = lookup[old]; node != nullptr;) {
        DsMapChainedNode* next = node->lookupNext;  // the visit relinks the node
        visit(node);
        node = next;
      }
    }
  };
  // The array part grows to the largest power of two more than half of whose
  // indexes are in use; the chains keep the rest.
  int64_t bands[32] = {};
  forEachChained([&](const DsMapChainedNode* node) {
    const int32_t k = DenseIndex(&node->entry.key);
    if (k >= denseSize) ++bands[k == 0 ? 0 : 32 - std::countl_zero(static_cast<uint32_t>(k))];
  });
  int32_t newDenseSize = DenseSizeFor(bands);
  int64_t moving = 0;  // the chained nodes a larger array part takes
  if (newDenseSize > denseSize) {
    for (int b = 0; b < 32 && (int64_t{1} << b) <= newDenseSize; ++b) moving += bands[b];
  }
  int64_t size = std::max<int64_t>(slots, kDsMapLookupMinEntries);
  while (size < 2 * (chained - moving)) size *= 2;
  constexpr int64_t kMaxLookupSlots = int64_t{1} << 28;
  size = std::min(size, kMaxLookupSlots);
  if (size <= slots && newDenseSize == denseSize) {
    lookupGrowAt = INT32_MAX;  // as large as it gets
    return;
  }
  // Past here nothing can fail but the arrays below. The array part grows
  // last: once it covers an index, the index's first node must move in.
  DsMapChainedNode** table = NewNodeArray<DsMapChainedNode>(static_cast<size_t>(size), true);
  // A slot's chain keeps its nodes in insertion order. The nodes of a new slot
  // all come from the one old slot its low bits name, in that slot's order,
  // so a growing table splits each old chain.
  const size_t tailCount = lookup != nullptr ? static_cast<size_t>(size / slots) : static_cast<size_t>(size);
  DsMapChainedNode** tails = table != nullptr ? NewNodeArray<DsMapChainedNode>(tailCount, false) : nullptr;
  if (tails == nullptr) {  // the buckets alone still find every key
    MEM_FREE(table);
    return;
  }
  // Without the memory, the chains keep the new indexes (the table is then
  // smaller than they call for, which only lengthens its chains).
  if (newDenseSize > denseSize && !ResizeDense(newDenseSize)) newDenseSize = denseSize;
  const uint32_t newMask = static_cast<uint32_t>(size - 1);
  const int shift = lookup != nullptr ? std::countr_zero(static_cast<uint64_t>(slots)) : 0;
  // A tail is read only once its slot has a node, that is, once it was
  // written for this slot's chain: the tails need no clearing. The first node
  // of each new index goes to the array part; later ones of an index chain
  // behind it.
  forEachChained([&](DsMapChainedNode* node) {
    const int32_t k = DenseIndex(&node->entry.key);
    node->lookupNext = nullptr;
    if (k >= 0 && k < newDenseSize && !DenseUsed(k)) {
      MoveToArrayPart(node, k);
      return;
    }
    const uint32_t slot = node->slotHash & newMask;
    DsMapChainedNode*& tail = tails[slot >> shift];
    if (table[slot] != nullptr) tail->lookupNext = node; else table[slot] = node;
    tail = node;
  });
  MEM_FREE(tails);
  MEM_FREE(lookup);
  lookup = table;
  lookupMask = static_cast<int32_t>(newMask);
  lookupGrowAt = static_cast<int32_t>(size);
}

bool CDS_Map::ResizeDense(int32_t newSize) {
  // The bits first: more of them than the part has indexes is harmless, so a
  // failure of the part's own growth needs no undoing. The part is not
  // cleared (its bits say which nodes are there) nor faulted in: a counted
  // fill writes it page by page, and the pages of indexes never used cost
  // nothing.
  const size_t words = (static_cast<size_t>(newSize) + 63) / 64;
  try {
    void* used = MEM_REALLOC(denseUsed, words * sizeof(uint64_t), true);
    if (used == nullptr) return false;
    denseUsed = static_cast<uint64_t*>(used);
    void* nodes = MEM_REALLOC(dense, static_cast<size_t>(newSize) * sizeof(DsMapNode), false);
    if (nodes == nullptr) return false;
    dense = static_cast<DsMapNode*>(nodes);
  } catch (...) {
    return false;  // the memory manager reported it; the part only speeds lookups up
  }
  denseSize = newSize;
  return true;
}

void CDS_Map::PrefaultDense(int32_t k) {
  // A large page of nodes from k on: a counted fill then takes one fault per
  // large page instead of one per page.
  constexpr int64_t kChunk = static_cast<int64_t>(os::kLargePageBytes / sizeof(DsMapNode));
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(denseSize, k + kChunk));
  os::PrefaultForWrite(&dense[k], static_cast<size_t>(end - k) * sizeof(DsMapNode));
  densePrefaulted = end;
}

void CDS_Map::TakePlace(DsMapNode* node, const DsMapNode* from, uint32_t hash) {
  node->prev = from->prev;
  node->next = from->next;
  const DsMapLink link = LinkOf(node);
  Bucket& bucket = *BucketAt(hash & static_cast<uint32_t>(mask));
  if (node->prev != 0) At(node->prev)->next = link; else bucket.first = link;
  if (node->next != 0) At(node->next)->prev = link; else bucket.last = link;
}

void CDS_Map::MoveToArrayPart(DsMapChainedNode* node, int32_t k) {
  DsMapNode* slot = &dense[k];
  slot->entry = node->entry;  // the values move: nothing is counted again
  TakePlace(slot, node, node->hash);
  denseUsed[k >> 6] |= uint64_t{1} << (k & 63);
  ++denseCount;
  FreeNode(node);
}

[[gnu::always_inline]] inline DsMapChainedNode* CDS_Map::NewNode() {
  using Node = DsMapChainedNode;
  Node* node = freeNodes;
  if (node != nullptr) {
    freeNodes = reinterpret_cast<Node*>(node->next);
  } else {
    DsMapNodeBlock* block = nodeBlocks;
    if (block == nullptr || block->used == block->capacity) {
      const int32_t capacity =
          block == nullptr ? kDsMapFirstNodeBlock : std::min(block->capacity * 2, kDsMapMaxNodeBlock);
      // Not cleared: each node is zeroed as it is taken.
      block = static_cast<DsMapNodeBlock*>(
          MEM_ALLOC(sizeof(DsMapNodeBlock) + static_cast<size_t>(capacity) * sizeof(Node), false));
      if (block == nullptr) throw std::bad_alloc();
      // Each block fills up before the next is taken: its pages are mapped
      // in together rather than one fault at a time as nodes are added.
      os::PrefaultForWrite(block->Nodes(), static_cast<size_t>(capacity) * sizeof(Node));
      block->next = nodeBlocks;
      block->capacity = capacity;
      block->used = 0;
      nodeBlocks = block;
    }
    node = block->Nodes() + block->used++;
  }
  return new (node) Node();
}

void CDS_Map::FreeNode(DsMapChainedNode* node) {
  DropHints();
  node->next = reinterpret_cast<DsMapLink>(freeNodes);
  freeNodes = node;
}

void CDS_Map::FreeNodeBlocks(DsMapNodeBlock* blocks) {
  while (blocks != nullptr) {
    DsMapNodeBlock* next = blocks->next;
    MEM_FREE(blocks);
    blocks = next;
  }
}

int32_t CDS_Map::DenseIndex(const RValue* key) {
  switch (key->kind & kKindWordMask) {
    case kValueNumber:
    case kValueBool: return DenseIndexOfReal(key->real);
    case kValueInt32:
    case kValueInt64:
    case kValueRef: return DenseIndexOfReal(RValue_ToReal(key));  // none of these reports
    default: return -1;
  }
}

[[gnu::always_inline]] inline int32_t CDS_Map::DenseSlot(const RValue* key) const {
  const uint32_t kind = key->kind & kKindWordMask;
  if (dense == nullptr || kind == kValueString) return -1;
  const int32_t k = kind == kValueNumber ? DenseIndexOfReal(key->real) : DenseIndex(key);
  return k < denseSize ? k : -1;
}

[[gnu::always_inline]] inline DsMapNode* CDS_Map::FindString(const RValue* key) const {
  if (DsMapChainedNode* node = HintedNode(key)) return node;
  return FindStringChained(key);
}

// Inlined into each operation: a counted key's find is then a few instructions.
[[gnu::always_inline]] inline DsMapNode* CDS_Map::FindNode(const RValue* key, int32_t k) const {
  if ((key->kind & kKindWordMask) == kValueString) return FindString(key);  // k is -1
  if (k >= 0) {
    // Only the nodes of index k hash as the key does (short of a CRC
    // collision), and the first of them is here when there is any.
    if (!DenseUsed(k)) return nullptr;
    DsMapNode* node = &dense[k];
    if (KeysEqual(node->entry.key, key)) return node;
  }
  return FindChained(key, HashesOf(key));
}

DsMapNode* CDS_Map::FindChained(const RValue* key, Hashes h) const {
  if (lookup != nullptr) {
    for (DsMapChainedNode* node = lookup[h.slot & static_cast<uint32_t>(lookupMask)]; node != nullptr;
         node = node->lookupNext) {
      if (node->hash == h.hash && KeysEqual(node->entry.key, key)) return node;
    }
    return nullptr;
  }
  // Without a table there is no array part: every node of the bucket is chained.
  const Bucket* bucket = BucketAt(h.hash & static_cast<uint32_t>(mask));
  if (bucket == nullptr) return nullptr;
  for (DsMapLink link = bucket->first; link != 0;) {
    auto* node = reinterpret_cast<DsMapChainedNode*>(link);
    if (node->hash == h.hash && KeysEqual(node->entry.key, key)) return node;
    link = node->next;
  }
  return nullptr;
}

DsMapNode* CDS_Map::FindStringChained(const RValue* key) const {
  const RefCountedString* text = key->str;
  const uint32_t hash = StringKeyHash(key);
  // FindChained, with the test of two strings of one text first.
  bool firstOfHash = true;  // no node of the key's hash came before the match
  auto matches = [&](const DsMapChainedNode* node) {
    if (node->hash != hash) return false;
    const RValue& stored = node->entry.key;
    if ((stored.kind & kKindWordMask) == kValueString && DsMap_SameStringKey(stored.str, text)) return true;
    if (RValue_Compare(&stored, key, g_DsPrecision, false) == 0) return true;
    firstOfHash = false;
    return false;
  };
  DsMapChainedNode* found = nullptr;
  if (lookup != nullptr) {
    for (DsMapChainedNode* node = lookup[hash & static_cast<uint32_t>(lookupMask)]; node != nullptr;
         node = node->lookupNext) {
      if (matches(node)) {
        found = node;
        break;
      }
    }
  } else if (const Bucket* bucket = BucketAt(hash & static_cast<uint32_t>(mask))) {
    // Without a table there is no array part: every node of the bucket is chained.
    for (DsMapLink link = bucket->first; link != 0;) {
      auto* node = reinterpret_cast<DsMapChainedNode*>(link);
      if (matches(node)) {
        found = node;
        break;
      }
      link = node->next;
    }
  }
  // Kept only when every later lookup of its text must find it: as the first
  // node of its hash, no node before it can come to match that text (nodes
  // of a hash keep their order, and a key that changes keeps its hash); and
  // as a string, the text comparison confirms it. A string matches a key of
  // another kind, or an earlier node of its hash, only through a CRC
  // collision or a NUL inside a text.
  if (found != nullptr && firstOfHash && text != nullptr && (found->entry.key.kind & kKindWordMask) == kValueString) {
    const uint32_t slot = HintSlot(text);
    hintRecords[slot] = reinterpret_cast<uintptr_t>(text);
    hintNodes[slot] = found;
  }
  return found;
}

DsMapEntry* CDS_Map::FindStringEntry(const RValue* key) const {
  // Nothing here calls out: a hit returns without a frame, and a miss jumps
  // on to the search.
  if (DsMapChainedNode* node = HintedNode(key)) return &node->entry;
  return FindStringEntryChained(key);
}

DsMapEntry* CDS_Map::FindStringEntryChained(const RValue* key) const {
  DsMapNode* node = FindStringChained(key);
  return node != nullptr ? &node->entry : nullptr;
}

uint32_t CDS_Map::NodeHash(const DsMapNode* node) const {
  return InArrayPart(node) ? KeyHash(&node->entry.key) : static_cast<const DsMapChainedNode*>(node)->hash;
}

DsMapChainedNode* CDS_Map::TakeChained(int32_t k, uint32_t slotHash) {
  if (lookup == nullptr) return nullptr;
  for (DsMapChainedNode** link = &lookup[slotHash & static_cast<uint32_t>(lookupMask)]; *link != nullptr;
       link = &(*link)->lookupNext) {
    DsMapChainedNode* node = *link;
    if (DenseIndex(&node->entry.key) == k) {
      *link = node->lookupNext;
      node->lookupNext = nullptr;
      return node;
    }
  }
  return nullptr;
}

DsMapEntry* CDS_Map::FindSearching(const RValue* key) const {
  DsMapNode* node = FindNode(key, DenseSlot(key));
  return node != nullptr ? &node->entry : nullptr;
}

void CDS_Map::Insert(uint32_t hash, const RValue* key, const RValue* value) {
  InsertNode(&hash, key, value, DenseSlot(key));
}

int32_t CDS_Map::GrowDenseFor(const RValue* key) {
  const int32_t k = DenseIndex(key);
  if (k < denseSize || k >= 2 * static_cast<int64_t>(denseSize) || 2 * static_cast<int64_t>(denseSize) > kDsMapMaxDense) {
    return -1;
  }
  return ResizeDense(2 * denseSize) ? k : -1;  // else the chains take the key
}

void CDS_Map::AppendToBucket(Bucket& bucket, DsMapNode* node, DsMapLink link) {
  node->prev = bucket.last;
  node->next = 0;
  if (bucket.last != 0) {
    At(bucket.last)->next = link;
  } else {
    bucket.first = link;
  }
  bucket.last = link;
}

void CDS_Map::LinkPending() {
  while (pendingFirst != 0) {
    const DsMapLink link = pendingFirst;
    DsMapNode* node = At(link);
    const uint32_t index = KeyHash(&node->entry.key) & static_cast<uint32_t>(mask);
    // Taken before the node leaves the pending run: a bucket that cannot be
    // made leaves the map as it was.
    Bucket& bucket = buckets != nullptr ? buckets[index] : *BucketFor(index);
    pendingFirst = node->next;
    AppendToBucket(bucket, node, link);
  }
  pendingLast = 0;
  pendingMarked = false;
}

[[gnu::always_inline]] inline void CDS_Map::AddToArrayPart(int32_t k, const RValue* key, const RValue* value) {
  if (k >= densePrefaulted) [[unlikely]] PrefaultDense(k);
  DsMapNode* node = &dense[k];
  // An empty node of the part holds whatever its memory held.
  Ds_StoreFresh(&node->entry.key, key, &proxy, kDsTypeMap, this);
  Ds_StoreFresh(&node->entry.value, value, &proxy, kDsTypeMap, this);
  TakeArrayNode(k, value);
}

void CDS_Map::InsertNode(const uint32_t* hash, const RValue* key, const RValue* value, int32_t k) {
  // A counted key past the end of a full array part, with no key waiting in
  // a chain: the part doubles now, which is what GrowLookup would make of it
  // (more than half of the larger part is in use), without the key ever
  // entering a chain. Maps filled from a counter grow this way alone.
  if (k < 0 && denseCount == denseSize && entryCount == denseCount && dense != nullptr) k = GrowDenseFor(key);
  if (k >= 0 && !DenseUsed(k)) {
    AddToArrayPart(k, key, value);
    return;
  }
  // The waiting entries came first, so they go into their buckets first.
  LinkPending();
  const uint32_t keyHash = hash != nullptr ? *hash : KeyHash(key);
  DsMapChainedNode* chained = NewNode();
  Ds_Store(&chained->entry.key, key, &proxy, kDsTypeMap, this);
  Ds_Store(&chained->entry.value, value, &proxy, kDsTypeMap, this);
  const uint32_t index = keyHash & static_cast<uint32_t>(mask);
  AppendToBucket(buckets != nullptr ? buckets[index] : *BucketFor(index), chained,
                 reinterpret_cast<DsMapLink>(chained));
  ++entryCount;
  chained->hash = keyHash;
  chained->slotHash = SlotHash(key, keyHash);
  chained->lookupNext = nullptr;
  if (lookup != nullptr) {
    DsMapChainedNode** link = &lookup[chained->slotHash & static_cast<uint32_t>(lookupMask)];
    while (*link != nullptr) link = &(*link)->lookupNext;
    *link = chained;
  }
  if (entryCount - denseCount > lookupGrowAt) GrowLookup();
}

bool CDS_Map::Add(const RValue* key, const RValue* value) {
  const int32_t k = DenseSlot(key);
  if (FindNode(key, k) != nullptr) return false;
  InsertNode(nullptr, key, value, k);
  return true;
}

namespace {

bool SameStringText(const RValue& a, const RValue& b) {
  return a.kind == kValueString && b.kind == kValueString && DsMap_SameStringKey(a.str, b.str);
}

}  // namespace

void CDS_Map::Set(const RValue* key, const RValue* value, RValue* oldValue) {
  constexpr uint32_t kIllegalKeys = 1u << kValueVec3 | 1u << kValueVec4 | 1u << kValueVec44 | 1u << kValueAccessor |
                                    1u << kValueNull | 1u << kValueIterator;
  const uint32_t kind = key->kind & kKindWordMask;
  if (kind > kValueKindLast || ((kIllegalKeys >> kind) & 1) != 0) Error_Raise("Illegal key type for ds_map");
  const int32_t k = DenseSlot(key);
  // FindNode, keeping what a cache hit proves: the node's key has the key's
  // text, which the test below then need not compare again.
  DsMapNode* node;
  bool sameText = false;
  if (kind == kValueString) {
    node = HintedNode(key);
    sameText = node != nullptr;
    if (node == nullptr) node = FindStringChained(key);
  } else {
    node = FindNode(key, k);
  }
  if (node != nullptr) {
    if (oldValue != nullptr) {
      RValue_CopyConstruct(oldValue, &node->entry.value);
      Ds_StripMarks(oldValue);
    }
    // The entry takes the given key; a string key of the same text is already
    // what it holds, and keeping it spares a release and a copy per update.
    const RValue& held = node->entry.key;
    const bool keep = sameText ? held.kind == kValueString && key->kind == kValueString : SameStringText(held, *key);
    if (!keep) Ds_Store(&node->entry.key, key, &proxy, kDsTypeMap, this);
    Ds_Store(&node->entry.value, value, &proxy, kDsTypeMap, this);
    if ((value->kind & kDsMarkBits) != 0 && pendingFirst != 0) pendingMarked = true;
    return;
  }
  if (oldValue != nullptr) {
    RValue_CopyConstruct(oldValue, value);
    Ds_StripMarks(oldValue);
  }
  // A counted key new to the array part, the commonest add, is added here.
  if (k >= 0 && !DenseUsed(k)) {
    AddToArrayPart(k, key, value);
    return;
  }
  InsertNode(nullptr, key, value, k);
}

bool CDS_Map::Replace(const RValue* key, const RValue* value) {
  const int32_t k = DenseSlot(key);
  DsMapNode* node = FindNode(key, k);
  if (node == nullptr) {
    InsertNode(nullptr, key, value, k);
    return false;
  }
  Ds_Store(&node->entry.value, value, &proxy, kDsTypeMap, this);
  if ((value->kind & kDsMarkBits) != 0 && pendingFirst != 0) pendingMarked = true;
  return true;
}

void CDS_Map::Delete(const RValue* key) {
  const int32_t k = DenseSlot(key);
  DsMapNode* node = FindNode(key, k);
  if (node == nullptr) return;
  LinkPending();  // the node leaves its bucket, and the nodes of its index may move
  const bool inArray = InArrayPart(node);
  const uint32_t hash = inArray ? KeyHash(&node->entry.key) : static_cast<DsMapChainedNode*>(node)->hash;
  Bucket& bucket = *BucketAt(hash & static_cast<uint32_t>(mask));
  if (node->prev != 0) At(node->prev)->next = node->next; else bucket.first = node->next;
  if (node->next != 0) At(node->next)->prev = node->prev; else bucket.last = node->prev;
  // Released once the map is whole again: the node may take another entry.
  DsMapEntry gone = node->entry;
  if (inArray) {
    // The next node of the index, if any, takes its place.
    if (DsMapChainedNode* next = TakeChained(k, SlotHash(&gone.key, hash))) {
      node->entry = next->entry;
      TakePlace(node, next, hash);
      FreeNode(next);
    } else {
      denseUsed[k >> 6] &= ~(uint64_t{1} << (k & 63));
      --denseCount;
    }
  } else {
    auto* chained = static_cast<DsMapChainedNode*>(node);
    if (lookup != nullptr) {
      DsMapChainedNode** link = &lookup[chained->slotHash & static_cast<uint32_t>(lookupMask)];
      while (*link != chained) link = &(*link)->lookupNext;
      *link = chained->lookupNext;
    }
    FreeNode(chained);
  }
  --entryCount;
  gone.key.kind &= kKindWordMask;
  gone.value.kind &= kKindWordMask;
  RValue_Free(&gone.key);
  RValue_Free(&gone.value);
}

void CDS_Map::FreeNodes(bool cascade) {
  // The nodes are detached first, so a cascade that reaches back into this map
  // (a cycle of marks) finds it empty instead of half freed.
  // The links are read against the array part taken from the map with them.
  DsMapNode* const arrayPart = dense;
  uint64_t* const arrayUsed = denseUsed;
  auto at = [arrayPart](DsMapLink link) {
    return (link & 1) != 0 ? &arrayPart[link >> 1] : reinterpret_cast<DsMapNode*>(link);
  };
  DsMapLink chain = 0;
  DsMapNode* chainLast = nullptr;
  // Waiting entries are released after the others, in the order they came,
  // unless a cascade is to come: then the inner containers go in the order
  // of iteration.
  if (cascade && pendingMarked) LinkPending();
  auto take = [&](Bucket& bucket) {
    if (bucket.first == 0) return;
    if (chainLast != nullptr) chainLast->next = bucket.first; else chain = bucket.first;
    chainLast = at(bucket.last);
    bucket.first = bucket.last = 0;
  };
  if (buckets != nullptr) {
    for (int32_t b = 0; b <= mask; ++b) take(buckets[b]);
  } else {
    for (SparseBucket& b : sparse) take(b.bucket);
    sparse.clear();
  }
  if (pendingFirst != 0) {
    if (chainLast != nullptr) chainLast->next = pendingFirst; else chain = pendingFirst;
  }
  pendingFirst = pendingLast = 0;
  pendingMarked = false;
  entryCount = 0;
  dense = nullptr;
  denseUsed = nullptr;
  DropLookup();
  // The nodes' blocks and the array part go too, once their values are
  // released; anything a cascade adds to this map meanwhile takes new ones.
  DsMapNodeBlock* blocks = nodeBlocks;
  nodeBlocks = nullptr;
  freeNodes = nullptr;
  DropHints();
  while (chain != 0) {
    DsMapNode* node = at(chain);
    chain = node->next;
    if (cascade && (node->entry.value.kind & kDsMarkBits) != 0) Ds_DestroyNested(&node->entry.value);
    node->entry.key.kind &= kKindWordMask;
    node->entry.value.kind &= kKindWordMask;
    RValue_Free(&node->entry.key);
    RValue_Free(&node->entry.value);
  }
  FreeNodeBlocks(blocks);
  MEM_FREE(arrayPart);
  MEM_FREE(arrayUsed);
}

void CDS_Map::Clear() {
  MutexGuard guard(Ds_Mutex());
  // A cycle of owners leading back here must not destroy the map mid-clear.
  const bool wasBusy = destroying;
  destroying = true;
  FreeNodes(true);
  Ds_ReleaseProxy(&proxy);
  destroying = wasBusy;
}

void CDS_Map::CopyFrom(const CDS_Map* source) {
  if (source == this) return;
  FreeNodes(false);
  if (source->proxy != nullptr) Ds_EnsureProxy(&proxy, kDsTypeMap, this);
  // Marks come along (with their generations): both maps then own the inner
  // containers, and whichever is cleared first destroys them.
  for (DsMapNode* node = source->FirstNode(); node != nullptr; node = source->NextNode(node)) {
    const uint32_t hash = source->NodeHash(node);
    InsertNode(&hash, &node->entry.key, &node->entry.value, DenseSlot(&node->entry.key));
  }
}

void CDS_Map::SettleOrder() const {
  // A map is never made const: the readers of a const map only see it so.
  if (pendingFirst != 0) [[unlikely]] const_cast<CDS_Map*>(this)->LinkPending();
}

DsMapNode* CDS_Map::FirstNode() const {
  SettleOrder();
  return FirstNodeFrom(0);
}

DsMapNode* CDS_Map::NextNode(const DsMapNode* node) const {
  SettleOrder();  // a walk that adds entries meets them where their buckets put them
  return NextLinked(node);
}

DsMapNode* CDS_Map::NextLinked(const DsMapNode* node) const {
  if (node->next != 0) return At(node->next);
  const uint32_t b = NodeHash(node) & static_cast<uint32_t>(mask);
  return b < static_cast<uint32_t>(mask) ? FirstNodeFrom(b + 1) : nullptr;
}

DsMapEntry* CDS_Map::FindFirst() const {
  DsMapNode* node = FirstNode();
  return node != nullptr ? &node->entry : nullptr;
}

DsMapEntry* CDS_Map::FindLast() const {
  SettleOrder();
  if (buckets == nullptr) {
    for (auto it = sparse.rbegin(); it != sparse.rend(); ++it) {
      if (it->bucket.last != 0) return &At(it->bucket.last)->entry;
    }
    return nullptr;
  }
  for (int32_t b = mask; b >= 0; --b) {
    if (buckets[b].last != 0) return &At(buckets[b].last)->entry;
  }
  return nullptr;
}

DsMapEntry* CDS_Map::FindNext(const RValue* key) const {
  // The first node of the key in iteration order is the first in its bucket:
  // a walk over the whole map from the start would make iteration quadratic.
  const DsMapNode* node = FindNode(key, DenseSlot(key));
  if (node == nullptr) return nullptr;
  DsMapNode* next = NextNode(node);  // after settling, also when the node waited
  return next != nullptr ? &next->entry : nullptr;
}

DsMapEntry* CDS_Map::FindPrevious(const RValue* key) const {
  DsMapNode* previous = nullptr;
  for (DsMapNode* node = FirstNode(); node != nullptr; node = NextNode(node)) {
    if (RValue_Compare(&node->entry.key, key, g_DsPrecision, false) == 0) {
      return previous != nullptr ? &previous->entry : nullptr;
    }
    previous = node;
  }
  return nullptr;
}

bool CDS_Map::AddPair(const char* key, double number, const char* text) {
  RValue k{};
  RValue_CreateString(&k, key);
  RValue v{};
  if (text != nullptr) RValue_CreateString(&v, text); else RValue_FromReal(&v, number);
  const bool added = Add(&k, &v);
  RValue_Free(&k);
  RValue_Free(&v);
  return added;
}

void CDS_Map::QueueForScan() const {
  // In no particular order, and without changing the map: the collector's
  // marking only reads it.
  auto queue = [](const DsMapNode* node) {
    RValue_AddToScanList(&node->entry.key, nullptr);
    RValue_AddToScanList(&node->entry.value, nullptr);
  };
  for (const DsMapNode* node = FirstNodeFrom(0); node != nullptr; node = NextLinked(node)) queue(node);
  for (DsMapLink link = pendingFirst; link != 0; link = At(link)->next) queue(At(link));
}

// ============================================================ services

namespace {
int32_t StoreNewMap(CDS_Map* map) {
  MutexGuard guard(Ds_Mutex());
  const int32_t index = g_DsMaps.AllocSlot();
  g_DsMaps.slots[index] = map;
  return index;
}

// Under "DsMutex": the live map at the index, or null.
CDS_Map* LiveMap(int32_t index) { return g_DsMaps.Get(index); }

bool AddTyped(int32_t index, const char* key, const RValue* value) {
  if (key == nullptr) return false;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = LiveMap(index);
  if (map == nullptr) return false;
  RValue k{};
  RValue_CreateString(&k, key);
  const bool added = map->Add(&k, value);
  RValue_Free(&k);
  return added;
}
}  // namespace

int32_t DsMap_CreateWith(int32_t n, const DsMapTriple* triples) {
  CDS_Map* map = new CDS_Map(kDsMapDefaultBuckets);
  for (int32_t i = 0; i < n; ++i) map->AddPair(triples[i].key, triples[i].number, triples[i].text);
  return StoreNewMap(map);
}

int32_t DsMap_Create() { return StoreNewMap(new CDS_Map(kDsMapDefaultBuckets)); }

bool DsMap_AddString(int32_t map, const char* key, const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  const bool added = AddTyped(map, key, &v);
  RValue_Free(&v);
  return added;
}

bool DsMap_AddReal(int32_t map, const char* key, double number) {
  RValue v{};
  RValue_FromReal(&v, number);
  return AddTyped(map, key, &v);
}

bool DsMap_AddInt64(int32_t map, const char* key, int64_t number) {
  RValue v{};
  RValue_FromInt64(&v, number);
  return AddTyped(map, key, &v);
}

bool DsMap_TryAddReal(int32_t map, const char* key, double number) {
  if (key == nullptr) return false;
  MutexGuard guard(Ds_Mutex());
  if (LiveMap(map) == nullptr) return false;
  DsMap_AddReal(map, key, number);
  return true;
}

bool DsMap_TryAddBool(int32_t map, const char* key, bool flag) {
  if (key == nullptr) return false;
  MutexGuard guard(Ds_Mutex());
  if (LiveMap(map) == nullptr) return false;
  RValue v{};
  RValue_FromBool(&v, flag);
  AddTyped(map, key, &v);
  return true;
}

bool DsMap_AddValue(int32_t index, const RValue* key, const RValue* value) {
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = LiveMap(index);
  if (map == nullptr) {
    Error_Raise("Data structure with index %d, does not exist", index);
    return false;
  }
  return map->Add(key, value);
}

void DsMap_AddNamed(int32_t index, const char* key, const RValue* value) {
  RValue k{};
  RValue_CreateString(&k, key);
  RValue v{};
  RValue_CopyConstruct(&v, value);
  {
    MutexGuard guard(Ds_Mutex());
    CDS_Map* map = LiveMap(index);
    if (map == nullptr) {
      Error_Raise("Data structure with index %d, does not exist", index);
    } else {
      map->Add(&k, &v);
    }
  }
  RValue_Free(&k);
  v.kind &= kKindWordMask;
  RValue_Free(&v);
}

bool DsMap_AddList(int32_t index, const char* key, int32_t list) {
  if (key == nullptr) return false;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = LiveMap(index);
  if (map == nullptr || g_DsLists.Get(list) == nullptr) return false;
  RValue v{};
  RValue_FromIntAsReal(&v, list);
  Ds_SetMark(&v, kDsMarkList);
  RValue k{};
  RValue_CreateString(&k, key);
  const bool added = map->Add(&k, &v);
  RValue_Free(&k);
  return added;
}

bool DsMap_FindValue(int32_t index, const char* key, RValue* out) {
  out->kind = kValueUndefined;
  out->flags = 0;
  out->i64 = 0;
  if (key == nullptr) return false;
  MutexGuard guard(Ds_Mutex());
  CDS_Map* map = LiveMap(index);
  if (map == nullptr) return false;
  RValue k{};
  RValue_CreateString(&k, key);
  DsMapEntry* entry = map->Find(&k);
  RValue_Free(&k);
  if (entry == nullptr) return false;
  RValue_CopyConstruct(out, &entry->value);
  Ds_StripMarks(out);
  return true;
}

CDS_Map* DsMap_Get(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  return LiveMap(index);
}

void DestroyDsMap(int32_t index, bool quiet) {
  MutexGuard guard(Ds_Mutex());
  if (!Ds_DestroyMapAt(index) && !quiet) {
    g_pDebugConsole->Output("DestroyDsMap Attempting to destroy map that has already been destroyed %d\n", index);
  }
}

void DsMap_ClearIndex(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  if (CDS_Map* map = LiveMap(index)) map->Clear();
}

int32_t DsList_CreateIndex() {
  MutexGuard guard(Ds_Mutex());
  const int32_t index = g_DsLists.AllocSlot();
  g_DsLists.slots[index] = new CDS_List();
  return index;
}

CDS_List* DsList_Get(int32_t index) {
  CDS_List* list = g_DsLists.Get(index);
  if (list == nullptr) Error_Raise("Data structure with index does not exist.");
  return list;
}

void DsList_AddInt64(int32_t index, int64_t value) {
  CDS_List* list = g_DsLists.Get(index);
  if (list == nullptr) return;
  RValue v{};
  RValue_FromInt64(&v, value);
  list->Add(&v);
}

void DsList_AddMap(int32_t index, int32_t map) {
  MutexGuard guard(Ds_Mutex());
  CDS_List* list = g_DsLists.Get(index);
  if (list == nullptr) return;
  RValue v{};
  RValue_FromIntAsReal(&v, map);
  list->Add(&v);
  Ds_SetMark(&list->items[list->count - 1], kDsMarkMap);
}

void DsList_ClearIndex(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  if (CDS_List* list = g_DsLists.Get(index)) list->Clear();
}
