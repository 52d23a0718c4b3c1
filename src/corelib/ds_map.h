// CDS_Map: the hash map from values to values behind the ds_map built-ins, and
// the services through which every other subsystem and extension library builds
// and fills maps (asynchronous results reach scripts as ds_maps).
//
// The bucket count is fixed for a map's life (256 unless ds_map_create asks for
// another); a new entry is appended after the last node of its bucket, so the
// iteration order is bucket 0 to mask, and within a bucket the order of
// insertion. Keys hash by kind: numbers and the numeric kinds by the CRC-32 of
// their value as a double, strings by the CRC-32 of their text, object-like
// kinds by their payload; so the number 5, the int32 5 and the int64 5 are one
// key, and the string "5" another.
//
// Every operation here runs under "DsMutex" when the map is reachable from a
// table (the built-ins and the services take it). Nodes and entries are plain
// heap records owned by the map. An entry found stays where it is until the
// map next changes: adding may move the array part, and deleting may move an
// entry into it, so no caller keeps a DsMapEntry* or DsMapNode* across a change.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rvalue.h"
#include "corelib/ds_map_keys.h"
#include "corelib/ds_tables.h"

class DS_GCProxy;
class CDS_List;

extern double g_DsPrecision;  // the tolerance of number keys (ds_tables.h)

struct DsMapEntry {
  RValue key;
  RValue value;
};

// A bucket link: null (0), the address of a chained node (even), or the
// array part's index k as 2k + 1. The array part moves when it grows (a
// reallocation of a large block remaps its pages rather than copying them);
// links by index survive that without a pass over every node, and chained
// nodes never move, so their addresses do.
using DsMapLink = uintptr_t;

// A node of the array part, held in place in the part at its index: its place
// says which key it holds and the key's hash, so it needs no more than its
// bucket links and its entry.
struct DsMapNode {
  DsMapLink prev;
  DsMapLink next;
  DsMapEntry entry;
};

// Every other node: it also keeps the key's hashes (`hash` is always
// CDS_Map::KeyHash of its key) and its lookup chain. A chained node may move
// into the array part (its entry is then copied to the part's node of its
// index, which takes its place in the bucket); the array part's nodes never
// leave it, as the part never shrinks while it lives.
struct DsMapChainedNode : DsMapNode {
  uint32_t hash;
  uint32_t slotHash;  // the key's hash in the lookup table (CDS_Map::SlotHash)
  DsMapChainedNode* lookupNext;  // the next node of its lookup chain, while the map has a lookup table
};

// A run of chained nodes taken from the heap at once: a map that grows by
// thousands of keys takes one block per thousand instead of one allocation per
// key, and its nodes lie in insertion order, as lookups in that order want them.
struct DsMapNodeBlock {
  DsMapNodeBlock* next;
  int32_t capacity;
  int32_t used;
  DsMapChainedNode* Nodes() { return reinterpret_cast<DsMapChainedNode*>(this + 1); }
};

// Indexes of the array part stay below this: its largest size.
constexpr int32_t kDsMapMaxDense = 1 << 26;

// Default bucket count: enough for the small maps that events and JSON make.
constexpr int32_t kDsMapDefaultBuckets = 256;
// Buckets in use up to which a map keeps them sparse: a binary search over this
// many is as quick as indexing, and most maps never get there.
constexpr int32_t kDsMapSparseBuckets = 32;
constexpr int32_t kDsMapLookupMinEntries = 64;
// Nodes of a map's first block, and the most a block holds (blocks double up
// to it): a map of a few keys wastes little, a large one allocates rarely and
// its blocks (4 MB) are big enough for large pages.
constexpr int32_t kDsMapFirstNodeBlock = 4;
constexpr int32_t kDsMapMaxNodeBlock = 65536;
// Slots of a map's cache of string keys: a loop over up to this many keys
// finds each without hashing when their records were made one after another
// (see HintSlot), and emptying every slot when a node goes stays a few
// vector stores.
constexpr int32_t kDsMapStringHints = 16;
// The record address of an empty slot: odd, so no record lies there (and not
// 0, which a key without a record has).
constexpr uintptr_t kDsMapNoHint = 1;

class CDS_Map {
 public:
  // buckets is rounded up to a power of two (at least 1).
  explicit CDS_Map(int32_t buckets = kDsMapDefaultBuckets);
  ~CDS_Map();
  CDS_Map(const CDS_Map&) = delete;
  CDS_Map& operator=(const CDS_Map&) = delete;

  static uint32_t KeyHash(const RValue* key);
  // The key's hash in the lookup table, given its KeyHash. Keys that convert
  // to the same double share it, so a lookup chain holds every node of the
  // key's own bit pattern (as the buckets, it finds numbers by their bits).
  static uint32_t SlotHash(const RValue* key, uint32_t hash);
  // The key's place in an array part: the whole number 0 <= k < 2^26 it reads
  // as, for the kinds that equal that number (numbers, int32, int64, bools
  // and references; not -0, which has bits of its own); else -1.
  static int32_t DenseIndex(const RValue* key);
  // Both hashes of a key, each computed once.
  struct Hashes {
    uint32_t hash;  // KeyHash: the bucket, and the test before a comparison
    uint32_t slot;  // SlotHash: the lookup table's slot
  };
  static Hashes HashesOf(const RValue* key);
  // The array index of a whole number 0 <= d < kDsMapMaxDense, else -1 (-0
  // too, whose bits are not those of 0).
  static int32_t DenseIndexOfReal(double d) {
    // Doubles without the sign bit order as their bits do: one comparison
    // leaves out negatives, -0, NaN and everything from the limit on.
    constexpr uint64_t kLimitBits = std::bit_cast<uint64_t>(static_cast<double>(kDsMapMaxDense));
    if (std::bit_cast<uint64_t>(d) >= kLimitBits) return -1;
    const int32_t k = static_cast<int32_t>(d);
    return static_cast<double>(k) == d ? k : -1;
  }
  // Find's commonest case, a number inside the array part (the same test as
  // FindNode's for two numbers): true with *found the entry (null: the key
  // is absent); false when Find must search.
  bool FindInArrayPart(const RValue* key, DsMapEntry** found) const {
    if ((key->kind & kKindWordMask) != kValueNumber) return false;
    const int32_t k = DenseIndexOfReal(key->real);
    if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(denseSize)) return false;
    if (!DenseUsed(k)) {
      *found = nullptr;
      return true;
    }
    DsMapEntry* entry = &dense[k].entry;
    if ((entry->key.kind & kKindWordMask) != kValueNumber || !(std::fabs(entry->key.real - key->real) <= g_DsPrecision)) {
      return false;
    }
    *found = entry;
    return true;
  }
  // Inline for its commonest case (FindInArrayPart); anything else searches,
  // strings by a search of their own.
  DsMapEntry* Find(const RValue* key) const {
    DsMapEntry* found;
    if (FindInArrayPart(key, &found)) return found;
    return (key->kind & kKindWordMask) == kValueString ? FindStringEntry(key) : FindSearching(key);
  }
  // Set's commonest cases, of a number key inside the faulted-in array part
  // to a value that holds nothing counted or collected: a new key, or one
  // whose value holds nothing either. Nothing here calls out. False, with
  // the map unchanged, for any other set.
  [[gnu::always_inline]] bool SetInArrayPart(const RValue* key, const RValue* value) {
    if ((key->kind & kKindWordMask) != kValueNumber || RValue_KindInSet(value->kind, kDsHoldingKinds)) return false;
    const int32_t k = DenseIndexOfReal(key->real);
    if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(densePrefaulted)) return false;
    DsMapEntry* entry = &dense[k].entry;
    if (!DenseUsed(k)) {
      entry->key = *key;
      entry->value = *value;
      TakeArrayNode(k, value);
      return true;
    }
    // As Set over a found entry: it takes the given key and the value.
    if ((entry->key.kind & kKindWordMask) != kValueNumber || !(std::fabs(entry->key.real - key->real) <= g_DsPrecision) ||
        RValue_KindInSet(entry->value.kind, kDsHoldingKinds)) {
      return false;
    }
    entry->key = *key;
    entry->value = *value;
    if ((value->kind & kDsMarkBits) != 0 && pendingFirst != 0) pendingMarked = true;
    return true;
  }
  // Find of a string key whose record the cache of string keys holds with
  // its text (see hintRecords): the entry. Null says only that the cache
  // cannot tell, and Find must search. Nothing here calls out.
  DsMapEntry* FindCachedString(const RValue* key) const {
    DsMapChainedNode* node = HintedNode(key);
    return node != nullptr ? &node->entry : nullptr;
  }
  // Set's commonest case of a string key: a key that FindCachedString finds,
  // whose entry then keeps its key (both are plain string values, of one
  // text), to a value that holds nothing counted or collected over one that
  // holds nothing either, so the value's bits replace the old. Nothing here
  // calls out. False, with the map unchanged, for any other set.
  [[gnu::always_inline]] bool SetCachedString(const RValue* key, const RValue* value) {
    if (key->kind != kValueString || RValue_KindInSet(value->kind, kDsHoldingKinds)) return false;
    DsMapChainedNode* node = HintedNode(key);
    if (node == nullptr) return false;
    DsMapEntry& entry = node->entry;
    if (entry.key.kind != kValueString || RValue_KindInSet(entry.value.kind, kDsHoldingKinds)) return false;
    entry.value = *value;
    if ((value->kind & kDsMarkBits) != 0 && pendingFirst != 0) pendingMarked = true;
    return true;
  }
  // Appends a node for the entry (key and value copied by the store rule) under
  // hash, which must be the key's KeyHash; nothing looks for an equal key.
  void Insert(uint32_t hash, const RValue* key, const RValue* value);
  // False (nothing changes) when the key is present.
  bool Add(const RValue* key, const RValue* value);
  // Replaces or adds; refuses vec3, vec4, vec44, accessor, null, iterator and
  // unknown kinds as keys with "Illegal key type for ds_map" (and goes on when
  // that returns). oldValue: the previous value, or the new one when added.
  void Set(const RValue* key, const RValue* value, RValue* oldValue);
  // True when an existing value was replaced, false when the entry was added.
  bool Replace(const RValue* key, const RValue* value);
  void Delete(const RValue* key);
  // Releases every entry, destroying the inner containers of marked values.
  void Clear();
  // Copies the source's entries in its iteration order under this map's own
  // mask, marks included: both maps own the inner containers, and the first to
  // be cleared destroys them.
  void CopyFrom(const CDS_Map* source);
  int32_t Size() const { return entryCount; }

  DsMapEntry* FindFirst() const;
  DsMapEntry* FindLast() const;
  DsMapEntry* FindNext(const RValue* key) const;
  DsMapEntry* FindPrevious(const RValue* key) const;

  // Add with a string key and the text (when not null) or the number as value.
  bool AddPair(const char* key, double number, const char* text);

  // Iteration: the first node, and the node after a node, in iteration order.
  DsMapNode* FirstNode() const;
  DsMapNode* NextNode(const DsMapNode* node) const;

  // The hexadecimal text form. ReadText clears the map first, then reads a
  // record text or the older pair text; false when nothing was accepted.
  std::string WriteText() const;
  bool ReadText(const char* text);
  void QueueForScan() const;

  struct Bucket {
    DsMapLink first;
    DsMapLink last;
  };
  // A bucket in use, while the map keeps its buckets sparse.
  struct SparseBucket {
    uint32_t index;
    Bucket bucket;
  };
  // The buckets: while few are in use, only those, sorted by index (a map of 256
  // buckets holding three keys needs no 4 KB array); past kDsMapSparseBuckets the
  // whole array. The order of iteration is the same either way.
  Bucket* buckets = nullptr;           // the whole array, or null while sparse
  std::vector<SparseBucket> sparse;    // the buckets in use while `buckets` is null
  int32_t mask = 0;         // bucket count - 1
  int32_t entryCount = 0;
  // The buckets never change in number, so a map holding many more keys than
  // buckets walks long chains. Past kDsMapLookupMinEntries and two keys a
  // bucket it also keeps a table by the slot hash, grown with the entries:
  // each slot chains its nodes (lookupNext) in the order they were inserted,
  // which is also their order within a bucket, so a lookup finds the node
  // the bucket walk would among the keys of its own bit pattern (a key of
  // another pattern whose CRC collides is not in its chain). Iteration still
  // follows the buckets.
  DsMapChainedNode** lookup = nullptr;
  int32_t lookupMask = 0;  // lookup slots - 1
  // Chained entries past which GrowLookup has work: the threshold for a first
  // table, then the table's slot count.
  int32_t lookupGrowAt = 0;
  // With the lookup table, an array part for counted keys: dense[k] holds the
  // first node of DenseIndex k in place (while bit k of denseUsed is set), so
  // finding it needs neither hash nor chain nor a load of a node pointer. Its
  // nodes are in no lookup chain; a later node of the same index waits in its
  // chain, and moves into dense[k] when the first is deleted, so dense[k] is
  // empty only while no node of index k exists. An empty node's memory is
  // never read (nor written, nor zeroed: the part's pages are faulted in as
  // entries reach them). It covers the largest power of two of which more
  // than half the indexes are in use, never shrinks while the table lives,
  // and grows when GrowLookup runs; growing may move it.
  DsMapNode* dense = nullptr;
  uint64_t* denseUsed = nullptr;  // a bit per index of the array part: set while dense[k] holds a node
  int32_t denseSize = 0;
  int32_t denseCount = 0;  // nodes in the array part
  int32_t densePrefaulted = 0;  // the indexes below it have their memory faulted in
  // The array part's entries added since its last bucket change, in the
  // order they came, chained by `next` (links; 0 when none): the first and
  // last. Nothing but the iteration order needs a node's bucket, so these
  // wait for their key's hash and their bucket links until something reads
  // or changes the order (a walk, a delete, an insert of a chained key, a
  // cascade), and then join their buckets in that order, behind the nodes
  // there: which is where adding each at once would have put them, since
  // every other change to the buckets comes after. Counted fills thus take
  // no hash at all.
  DsMapLink pendingFirst = 0;
  DsMapLink pendingLast = 0;
  bool pendingMarked = false;  // a waiting entry may hold a marked value (a cascade must walk in order)
  // The chained node blocks, newest first, and the chained nodes of deleted
  // entries (chained by their address in `next`), which new entries take
  // before the newest block's spare ones.
  DsMapNodeBlock* nodeBlocks = nullptr;
  DsMapChainedNode* freeNodes = nullptr;
  DS_GCProxy* proxy = nullptr;
  bool destroying = false;  // set while the map is being cleared or destroyed
  // A small direct-mapped cache of string keys found by their text: the
  // string record a key came in, and the node found (chained: no string key
  // enters the array part), in the slot that the record's address picks. A
  // script that cycles over a few keys (an inventory's item names, the
  // fields of a record) hands the map the same records again and again; a
  // lookup by a record held here compares its node's text instead of
  // hashing and walking a chain. Only a hint: a record may be freed and its
  // address reused, so a hit holds only when the node's key has the
  // record's text. A node is kept only when it was the first of its hash in
  // its chain, so it stays the first match of its text (FindStringChained).
  // Every slot is emptied once any chained node is freed (see FreeNode and
  // FreeNodes), as a node's memory may then hold another key.
  mutable uintptr_t hintRecords[kDsMapStringHints];   // record addresses; kDsMapNoHint when empty
  mutable DsMapChainedNode* hintNodes[kDsMapStringHints];  // read only when its record matches

 private:
  // The index of the key in the array part, or -1 when the part does not
  // cover it.
  int32_t DenseSlot(const RValue* key) const;
  // The node the key matches: its array-part node (k from DenseSlot) when
  // that one equals it, else the first match of its lookup chain or bucket.
  DsMapNode* FindNode(const RValue* key, int32_t k) const;
  DsMapNode* FindChained(const RValue* key, Hashes h) const;
  // The cache slot of a string record: its address in 16-byte units, the low
  // four bits folded with the next four. Records come from cells of a power
  // of two bytes, so records in consecutive cells of 32 to 512 bytes take
  // distinct slots, any 8 of them in a row (16 from a multiple of 16 cells
  // up to 256 bytes): the low bits tell the records of a run apart, the next
  // bits the runs.
  static uint32_t HintSlot(const RefCountedString* text) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(text);
    return static_cast<uint32_t>((p >> 4) ^ (p >> 8)) & (kDsMapStringHints - 1);
  }
  // Empties every slot of the cache of string keys.
  void DropHints() const {
    for (uintptr_t& record : hintRecords) record = kDsMapNoHint;
  }
  // The cached node of a string key's record when it holds the key's text,
  // else null.
  DsMapChainedNode* HintedNode(const RValue* key) const;
  // FindNode of a string key: HintedNode, else FindStringChained, which
  // hashes and walks.
  DsMapNode* FindString(const RValue* key) const;
  [[gnu::noinline]] DsMapNode* FindStringChained(const RValue* key) const;
  // Find of a string key (FindString), and its search past HintedNode.
  [[gnu::noinline]] DsMapEntry* FindStringEntry(const RValue* key) const;
  [[gnu::noinline]] DsMapEntry* FindStringEntryChained(const RValue* key) const;
  // Find past its quick case.
  [[gnu::noinline]] DsMapEntry* FindSearching(const RValue* key) const;
  // Whether the node is the array part's node of its index.
  bool InArrayPart(const DsMapNode* node) const {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(node) - reinterpret_cast<uintptr_t>(dense);
    return offset < static_cast<uintptr_t>(denseSize) * sizeof(DsMapNode);
  }
  bool DenseUsed(int32_t k) const { return ((denseUsed[k >> 6] >> (k & 63)) & 1) != 0; }
  // The node a non-null link names, and the link naming a node.
  DsMapNode* At(DsMapLink link) const {
    return (link & 1) != 0 ? &dense[link >> 1] : reinterpret_cast<DsMapNode*>(link);
  }
  DsMapLink LinkOf(const DsMapNode* node) const {
    return InArrayPart(node) ? static_cast<DsMapLink>(node - dense) << 1 | 1 : reinterpret_cast<DsMapLink>(node);
  }
  // Puts node into the place that `from` held in the bucket of hash (their
  // key's KeyHash): node takes from's links, and its neighbours and the
  // bucket then name it.
  void TakePlace(DsMapNode* node, const DsMapNode* from, uint32_t hash);
  // Moves a chained node of index k into the empty dense[k], in its place in
  // its bucket, and frees the chained node.
  void MoveToArrayPart(DsMapChainedNode* node, int32_t k);
  // Resizes the array part to newSize indexes (larger); false, with nothing
  // changed, when memory is short.
  bool ResizeDense(int32_t newSize);
  // Faults in the array part's memory from index k on (a run of it).
  void PrefaultDense(int32_t k);
  // The KeyHash of the node's key: kept by a chained node, computed for the
  // array part's (whose keys are numbers).
  uint32_t NodeHash(const DsMapNode* node) const;
  // Adds a node for the key; k is the key's DenseSlot, hash its KeyHash when
  // the caller has it (else it is taken when a bucket needs it).
  void InsertNode(const uint32_t* hash, const RValue* key, const RValue* value, int32_t k);
  // InsertNode of a key for the empty dense[k].
  void AddToArrayPart(int32_t k, const RValue* key, const RValue* value);
  // The rest of an add to the empty dense[k] once its entry holds `value`:
  // the node joins the entries waiting for their buckets, and is counted.
  void TakeArrayNode(int32_t k, const RValue* value) {
    // Its bucket waits (see pendingFirst): no hash is taken now.
    const DsMapLink link = static_cast<DsMapLink>(k) << 1 | 1;
    dense[k].next = 0;
    if (pendingLast != 0) At(pendingLast)->next = link; else pendingFirst = link;
    pendingLast = link;
    if ((value->kind & kDsMarkBits) != 0) pendingMarked = true;
    denseUsed[k >> 6] |= uint64_t{1} << (k & 63);
    ++denseCount;
    // The chained count stays as it was, so the lookup table has nothing to do.
    ++entryCount;
  }
  void AppendToBucket(Bucket& bucket, DsMapNode* node, DsMapLink link);
  // Puts the waiting entries into their buckets (see pendingFirst).
  void LinkPending();
  // LinkPending for the readers of the order.
  void SettleOrder() const;
  // NextNode over the buckets as they are.
  DsMapNode* NextLinked(const DsMapNode* node) const;
  // Doubles the full array part when the key's index lies in the half it
  // adds; the index, or -1 when the part stays (another index, no memory).
  int32_t GrowDenseFor(const RValue* key);
  // Unlinks and returns the first chained node of array index k (whose slot
  // hash is slotHash), or null.
  DsMapChainedNode* TakeChained(int32_t k, uint32_t slotHash);
  // The array part's size for the chained nodes' indexes, counted by bands.
  int32_t DenseSizeFor(const int64_t* bands) const;
  // Builds or grows the lookup table when the entries call for it.
  void GrowLookup();
  void DropLookup();
  // A zeroed chained node from the blocks (spares first), and its return when
  // its entry goes.
  DsMapChainedNode* NewNode();
  void FreeNode(DsMapChainedNode* node);
  // Frees every block: no node of this map may be in use.
  static void FreeNodeBlocks(DsMapNodeBlock* blocks);
  void FreeNodes(bool cascade);
  // The bucket at index, or null when it holds nothing and the map is sparse.
  Bucket* BucketAt(uint32_t index) const;
  // The bucket at index, made when needed (the map may turn dense).
  Bucket* BucketFor(uint32_t index);
  // The first node of the first bucket with nodes at or after index, or null.
  DsMapNode* FirstNodeFrom(uint32_t index) const;
};

// Inline for the quiet map calls, which must not need a frame.
[[gnu::always_inline]] inline DsMapChainedNode* CDS_Map::HintedNode(const RValue* key) const {
  const RefCountedString* text = key->str;
  const uint32_t slot = HintSlot(text);
  if (hintRecords[slot] != reinterpret_cast<uintptr_t>(text)) return nullptr;
  if (text == nullptr) __builtin_unreachable();  // no slot holds a null record
  DsMapChainedNode* node = hintNodes[slot];
  const RValue& stored = node->entry.key;
  return (stored.kind & kKindWordMask) == kValueString && DsMap_SameStringKey<false>(stored.str, text) ? node : nullptr;
}

// ---------------------------------------------------------------------------
// Services for other subsystems and extensions (by table index)
// ---------------------------------------------------------------------------

// One (key, number, text) triple of DsMap_CreateWith: the value is the text
// when it is not null, else the number.
struct DsMapTriple {
  const char* key;
  double number;
  const char* text;
};
// A new 256-bucket map holding the triples (the first of two equal keys wins),
// stored in the lowest free ds_map slot; returns its index.
int32_t DsMap_CreateWith(int32_t n, const DsMapTriple* triples);
// A new empty map in a slot; returns its index.
int32_t DsMap_Create();
// Add a member under "DsMutex". The index is checked against the table: a map
// that does not exist gives false and changes nothing.
bool DsMap_AddString(int32_t map, const char* key, const char* text);
bool DsMap_AddReal(int32_t map, const char* key, double number);
bool DsMap_AddInt64(int32_t map, const char* key, int64_t number);
// As the adds, but true whether or not the key was present; a null key or a
// bad index gives false.
bool DsMap_TryAddReal(int32_t map, const char* key, double number);
bool DsMap_TryAddBool(int32_t map, const char* key, bool flag);
// Raises "Data structure with index %d, does not exist" for a missing map.
bool DsMap_AddValue(int32_t map, const RValue* key, const RValue* value);
void DsMap_AddNamed(int32_t map, const char* key, const RValue* value);
// Adds the list at `list` under key, marked as owned by the map.
bool DsMap_AddList(int32_t map, const char* key, int32_t list);
// A copy of the member (marks removed) into *out; false (out undefined) when
// the map or key is missing.
bool DsMap_FindValue(int32_t map, const char* key, RValue* out);
CDS_Map* DsMap_Get(int32_t map);
// Destroys the map as ds_map_destroy does; unless quiet, a missing map is
// reported on the debug console.
void DestroyDsMap(int32_t map, bool quiet);
void DsMap_ClearIndex(int32_t map);

// A new empty list in a slot; returns its index.
int32_t DsList_CreateIndex();
// The list, or null after raising "Data structure with index does not exist.".
CDS_List* DsList_Get(int32_t list);
void DsList_AddInt64(int32_t list, int64_t value);
// Appends the number map index and marks it as a map the list owns.
void DsList_AddMap(int32_t list, int32_t map);
void DsList_ClearIndex(int32_t list);
