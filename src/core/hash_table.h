// CHashTable: the engine's one hash map. Open addressing over a flat,
// power-of-two array of cells; each cell keeps its entry's 31-bit hash so that a
// probe compares hashes and reads the key only on a match. Insertion displaces
// entries Robin Hood style (the entry farther from its home cell keeps the
// cell), lookups stop early once the walk is longer than the distance of the
// cell reached, and removal shifts the following entries back (no tombstones).
//
// One template serves every key kind through a key-traits parameter (member
// slot, int32, object pointer, routine pointer, 64-bit event key, text). The
// full form carries a deleter, the longest insertion walk and a shrink mark;
// the reduced form, used for the member map of every script object, carries
// only what a lookup needs and grows on the grow mark alone.
//
// Callers: the object model (member maps), the collector (root set and
// remembered sets), the variable-name and built-in variable tables, the script
// caches, object event tables and the other id- or name-keyed tables. A table
// owns its cell array (memory manager); it owns neither keys nor values, which
// the deleter may release. Not thread-safe: each table belongs to one thread or
// to the lock its owner names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/hash.h"

// ---------------------------------------------------------------------------
// Key hashes. Each returns the 32-bit key hash; the table clears bit 31 to get
// the stored hash.
// ---------------------------------------------------------------------------

// MurmurHash3 with seed 0 of the bytes before the terminating NUL; null hashes
// as the empty text.
uint32_t CHashTable_HashText(const char* text);

// A slot id is small and unique, so slot + 1 identifies it.
inline uint32_t CHashTable_HashSlot(uint32_t slot) { return slot + 1u; }

// Fibonacci multiplier (2^32 / golden ratio) spreads consecutive ids.
inline uint32_t CHashTable_HashInt(int32_t key) {
  return static_cast<uint32_t>(key) * 0x9E3779B1u + 1u;
}

// Objects are at least 64 bytes apart, so the low 6 bits carry nothing; the
// factor 7 spreads neighbouring objects over neighbouring cells.
inline uint32_t CHashTable_HashObject(const void* object) {
  const int64_t address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(object));
  return static_cast<uint32_t>(static_cast<uint64_t>(address >> 6) * 7u + 1u);
}

// Compiled routines are far apart; 256-byte granularity is enough.
inline uint32_t CHashTable_HashRoutine(uintptr_t address) {
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(address) >> 8) + 1u);
}

// 64-bit Fibonacci multiplier; the high half of the product mixes type and subtype.
inline uint32_t CHashTable_HashEvent(uint64_t key) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C55ull) >> 32) + 1u;
}

// The stored hash: the key hash with bit 31 cleared. 0 marks an empty cell, so
// the few keys whose hash would be 0 are stored under 1 instead (they still
// compare by key, so they cannot be confused with the keys that hash to 1).
inline int32_t CHashTable_StoredHash(uint32_t keyHash) {
  const int32_t h = static_cast<int32_t>(keyHash & 0x7FFFFFFFu);
  return h != 0 ? h : 1;
}

// ---------------------------------------------------------------------------
// Key traits: Key, Hash (key hash before bit 31 is cleared) and Equal.
// ---------------------------------------------------------------------------

// Member slot ids of the object model. Keys are compared as well as hashes so
// that no slot id (not even -1, whose hash is 0) can alias another.
struct CHashSlotKey {
  using Key = uint32_t;
  static uint32_t Hash(Key key) { return CHashTable_HashSlot(key); }
  static bool Equal(Key a, Key b) { return a == b; }
};

struct CHashIntKey {
  using Key = int32_t;
  static uint32_t Hash(Key key) { return CHashTable_HashInt(key); }
  static bool Equal(Key a, Key b) { return a == b; }
};

// Keyed by the address of a collector object; T is the object type.
template <class T>
struct CHashObjectKey {
  using Key = T*;
  static uint32_t Hash(Key key) { return CHashTable_HashObject(key); }
  static bool Equal(Key a, Key b) { return a == b; }
};

// Keyed by the address of a routine; Fn is the routine pointer type.
template <class Fn>
struct CHashRoutineKey {
  static_assert(std::is_pointer_v<Fn>, "a routine key is a pointer");
  using Key = Fn;
  static uint32_t Hash(Key key) { return CHashTable_HashRoutine(reinterpret_cast<uintptr_t>(key)); }
  static bool Equal(Key a, Key b) { return a == b; }
};

// Event table key: event type in the high 32 bits, subtype in the low 32.
struct CHashEventKey {
  using Key = uint64_t;
  static uint32_t Hash(Key key) { return CHashTable_HashEvent(key); }
  static bool Equal(Key a, Key b) { return a == b; }
};

// NUL-terminated text, compared by content. The table keeps the pointer only.
struct CHashTextKey {
  using Key = const char*;
  static uint32_t Hash(Key key) { return CHashTable_HashText(key); }
  static bool Equal(Key a, Key b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
  }
};

// ---------------------------------------------------------------------------
// Cells, marks and cell memory (non-template helpers, hash_table.cpp)
// ---------------------------------------------------------------------------

template <class Key, class Value>
struct CHashCell {
  using KeyType = Key;
  Value value;
  Key key;
  int32_t hash;  // stored hash; 0 = empty cell, never negative
  bool IsLive() const { return hash > 0; }
};

enum class CHashForm {
  Full,     // deleter, longest walk and shrink mark; grows early on long walks
  Reduced,  // member maps: size, count, mask, grow mark and cells only
};

// A walk longer than this many cells grows a full table early (once it is past
// its shrink mark): clustered keys would otherwise make every lookup long.
constexpr int32_t kHashLongWalk = 16;
// The largest table; doubling past it would overflow the 32-bit size.
constexpr int32_t kHashMaxSize = 1 << 30;

// int(size x 0.6) and int(size x 0.4), single precision, truncated.
int32_t CHashTable_GrowMark(int32_t size);
int32_t CHashTable_ShrinkMark(int32_t size);
// The smallest power of two not below max(floorSize, int(count x 1.6666666)).
int32_t CHashTable_FitSize(int32_t count, int32_t floorSize);
// The power of two a constructor uses for the size it is given (at least 1).
int32_t CHashTable_RoundSize(int32_t size);
// Zero-filled cell memory from the memory manager (null when exhausted).
void* CHashTable_AllocCells(int32_t size, size_t cellBytes);
void CHashTable_FreeCells(void* cells);

namespace hash_table_detail {

template <class Cell, CHashForm Form>
struct Extras {};

template <class Cell>
struct Extras<Cell, CHashForm::Full> {
  using Deleter = void (*)(typename Cell::KeyType* key, Cell* cell);
  Deleter deleter = nullptr;  // called on an entry that is replaced or removed; may be null
  int32_t maxProbe = 0;       // longest insertion walk (in steps) since the cells were made
  int32_t shrinkAt = 0;       // int(size x 0.4)
};

template <class Value>
constexpr Value AbsentValue() {
  static_assert(std::is_pointer_v<Value> || std::is_arithmetic_v<Value>,
                "values are pointers or numbers");
  if constexpr (std::is_pointer_v<Value>) {
    return nullptr;
  } else {
    return static_cast<Value>(-1);
  }
}

}  // namespace hash_table_detail

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

template <class Traits, class Value, CHashForm Form = CHashForm::Full>
class CHashTable {
 public:
  using KeyTraits = Traits;
  using Key = typename Traits::Key;
  using Cell = CHashCell<Key, Value>;
  using Deleter = typename hash_table_detail::Extras<Cell, CHashForm::Full>::Deleter;
  static constexpr bool kFull = Form == CHashForm::Full;
  // What Find answers for an absent key: null, or -1 for numeric values.
  static constexpr Value kAbsent = hash_table_detail::AbsentValue<Value>();

  static_assert(std::is_trivially_copyable_v<Cell>, "cells are moved as plain bytes");

  // initialSize is rounded up to a power of two (sizes in use: 1, 8, 16).
  explicit CHashTable(int32_t initialSize = 8) {
    size_ = CHashTable_RoundSize(initialSize);
    Reset(static_cast<Cell*>(CHashTable_AllocCells(size_, sizeof(Cell))));
  }
  // A table whose first cells share its own block, right behind it, so that
  // reaching a small table's entries costs one cache line rather than two: the
  // caller constructs it at the start of a zero-filled block of
  // InlineBlockBytes(size) bytes (size a power of two). Growing moves the
  // entries to separate cells of at least kInlineGrowSize, the size tables
  // usually start at, so that a table grown out of its inline cells lays its
  // entries out exactly as one made at that size would (same cells, same
  // iteration order); the inline cells then lie unused until the block goes.
  // While the entries are inline they iterate as in that larger table too
  // (AddToPairInOrder).
  struct InlineCellsTag {};
  CHashTable(InlineCellsTag, int32_t size) {
    size_ = CHashTable_RoundSize(size);
    cellsInline_ = true;
    Reset(InlineCellArray());
  }
  static constexpr int32_t kInlineGrowSize = 8;
  static constexpr size_t InlineBlockBytes(int32_t size) {
    return sizeof(CHashTable) + static_cast<size_t>(size) * sizeof(Cell);
  }
  ~CHashTable() {
    CallDeleterOnAll();
    if (cells_ != InlineCellArray()) CHashTable_FreeCells(cells_);
  }
  CHashTable(const CHashTable&) = delete;
  CHashTable& operator=(const CHashTable&) = delete;

  void SetDeleter(Deleter deleter)
    requires kFull
  {
    extra_.deleter = deleter;
  }

  // Adds the entry, or replaces the entry of an equal key (calling the deleter
  // on the old one first).
  void Insert(Key key, Value value);
  // Adds an entry whose key the caller knows is absent: no equal key is looked
  // for, and a key whose home cell is empty goes straight there (a new
  // object's members usually land so). The table ends as Insert would leave it.
  void InsertAbsent(Key key, Value value);

  // The value stored under the key, or kAbsent.
  Value Find(Key key) const {
    const Cell* cell = FindCell(key);
    return cell != nullptr ? cell->value : kAbsent;
  }
  // The cell holding the key, or null: for callers that update the value in
  // place or keep kAbsent as a value of its own.
  Cell* FindCell(Key key) { return const_cast<Cell*>(std::as_const(*this).FindCell(key)); }
  const Cell* FindCell(Key key) const;

  // Where a search for an absent key ended, for InsertAt.
  struct InsertPoint {
    int32_t hash = 0;      // the key's stored hash
    uint32_t index = 0;    // the cell the search stopped at
    int32_t distance = 0;  // of that cell from the key's home cell
    bool usable = false;   // the table takes the key there without growing
  };
  // The cell holding the key, as FindCell finds it. Null when it is absent,
  // with *at telling where the search ended: an insert of the key may start
  // there instead of walking from the home cell again.
  Cell* FindForInsert(Key key, InsertPoint* at);
  // Adds the entry of a key FindForInsert did not find, at the point it gave
  // when usable (nothing changed the table since): the table ends as
  // InsertAbsent would leave it.
  void InsertAt(const InsertPoint& at, Key key, Value value);

  // Removes the key (calling the deleter on it) when present. Never shrinks.
  void Remove(Key key);

  // Rebuilds the table at the smallest power of two not below
  // max(floorSize, int(count x 1.6666666)) when that is not larger than the
  // current size. The collector calls it for the root set (floor 8, when
  // size > 4 x count) and for remembered sets (floor 16, when size > 16 and
  // 16 x count < size). Entries move without the deleter.
  void ShrinkToFit(int32_t floorSize);

  // Calls the deleter on every entry and empties the table; the size stays.
  // Cells past the last live one are not touched.
  void Clear();
  // Calls f on every live cell, emptying it, then leaves the table as Clear
  // would: one pass for callers that release the entries as the table empties.
  template <class F>
  void Drain(F&& f);

  // Iteration: walk Cells()[0 .. Size() - 1] and take the live cells. The order
  // is cell order and changes whenever the table is rebuilt.
  int32_t Size() const { return size_; }
  int32_t Count() const { return count_; }
  int32_t Mask() const { return mask_; }
  int32_t GrowAt() const { return growAt_; }
  Cell* Cells() { return cells_; }
  const Cell* Cells() const { return cells_; }
  int32_t MaxProbe() const
    requires kFull
  {
    return extra_.maxProbe;
  }
  int32_t ShrinkAt() const
    requires kFull
  {
    return extra_.shrinkAt;
  }

  // How far the live cell at index sits from its home cell.
  int32_t ProbeDistance(int32_t index) const { return Distance(cells_[index].hash, index); }
  // The entries are in the inline cells (the table has not grown out of them).
  bool CellsInline() const { return cellsInline_ && cells_ == InlineCellArray(); }
  // Made at the start of a block with its cells (InlineCellsTag): the block is
  // the memory manager's, freed with the table by MemberMap_Delete, never delete.
  bool MadeInline() const { return cellsInline_; }

 private:
  // The cells behind the table in its block; null when it was not made inline.
  Cell* InlineCellArray() const {
    return cellsInline_ ? reinterpret_cast<Cell*>(const_cast<CHashTable*>(this) + 1) : nullptr;
  }
  int32_t Distance(int32_t hash, int32_t index) const {
    return static_cast<int32_t>((static_cast<uint32_t>(size_) + static_cast<uint32_t>(index) -
                                 (static_cast<uint32_t>(hash) & static_cast<uint32_t>(mask_))) &
                                static_cast<uint32_t>(mask_));
  }
  // Takes fresh empty cells for size_ and sets the marks that go with them.
  void Reset(Cell* cells);
  // Moves every live entry into a fresh array of newSize cells. On exhaustion
  // the table stays as it was and false is returned.
  bool Rebuild(int32_t newSize);
  // The walk of Insert. With checkSame an entry of an equal key is replaced;
  // re-insertion during a rebuild skips that test (its keys are distinct).
  void Place(Cell entry, bool checkSame);
  // The table is still in inline cells fewer than kInlineGrowSize.
  bool InSmallInlineCells() const {
    return cellsInline_ && size_ < kInlineGrowSize && cells_ == InlineCellArray();
  }
  // Adds the entry of an absent key to a table in small inline cells that
  // holds entries already, so that they iterate as in a table of
  // kInlineGrowSize cells (and a growth re-inserting them in cell order lays
  // them out as that table would). There, an entry sits at its home unless it
  // met one of the same home, which came first; so the order is ascending
  // home, equal homes in arrival order, with one exception: a second entry of
  // home kInlineGrowSize - 1 wraps to the first cell. Two cells hold their two
  // entries in that order, whichever cell the new one would take: both cells
  // are searched in any order, and the entry left by a removal shifts back to
  // its home. A wrap, and any larger inline table, moves out of the inline
  // cells first. True when the entry was added here.
  bool AddToPairInOrder(const Cell& entry) {
    static_assert(kInlineGrowSize > 2, "inline tables of two cells grow into a larger one");
    const uint32_t grownMask = static_cast<uint32_t>(kInlineGrowSize - 1);
    if (size_ == 2 && count_ == 1) {
      const int32_t old = cells_[0].hash != 0 ? 0 : 1;
      const uint32_t oldHome = static_cast<uint32_t>(cells_[old].hash) & grownMask;
      const uint32_t newHome = static_cast<uint32_t>(entry.hash) & grownMask;
      if (oldHome != newHome || oldHome != grownMask) {
        const Cell kept = cells_[old];
        const bool newFirst = newHome < oldHome;
        cells_[newFirst ? 0 : 1] = entry;
        cells_[newFirst ? 1 : 0] = kept;
        ++count_;
        return true;
      }
    }
    Rebuild(kInlineGrowSize);
    return false;
  }
  // Whether the next insertion grows the table first: past the load limit, or
  // (full form) walks grown long in a table not much emptied.
  bool GrowDue() const {
    if constexpr (kFull) {
      if (extra_.maxProbe > kHashLongWalk && count_ > extra_.shrinkAt) return true;
    }
    return count_ > growAt_;
  }
  void CallDeleterOnAll();

  int32_t size_ = 0;       // number of cells, a power of two
  int32_t count_ = 0;      // live entries
  int32_t mask_ = 0;       // size_ - 1
  int32_t growAt_ = 0;     // grow once count_ exceeds this: int(size x 0.6)
  Cell* cells_ = nullptr;  // null only when the memory manager is exhausted
  bool cellsInline_ = false;  // made with inline cells (see InlineCellsTag)
  [[no_unique_address]] hash_table_detail::Extras<Cell, Form> extra_;
};

// ---------------------------------------------------------------------------
// Implementation
// ---------------------------------------------------------------------------

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::Reset(Cell* cells) {
  mask_ = size_ - 1;
  cells_ = cells;
  count_ = 0;
  growAt_ = CHashTable_GrowMark(size_);
  if constexpr (kFull) {
    extra_.maxProbe = 0;
    extra_.shrinkAt = CHashTable_ShrinkMark(size_);
  }
}

template <class Traits, class Value, CHashForm Form>
bool CHashTable<Traits, Value, Form>::Rebuild(int32_t newSize) {
  // Allocate first: on exhaustion the entries we have stay where they are (the
  // memory manager has already reported).
  Cell* const fresh = static_cast<Cell*>(CHashTable_AllocCells(newSize, sizeof(Cell)));
  if (fresh == nullptr) return false;
  Cell* const old = cells_;
  const int32_t oldSize = size_;
  size_ = newSize;
  Reset(fresh);
  if (old != nullptr) {
    for (int32_t i = 0; i < oldSize; ++i) {
      if (old[i].hash > 0) {
        ++count_;
        Place(old[i], false);
      }
    }
  }
  if (old != InlineCellArray()) CHashTable_FreeCells(old);
  return true;
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::Place(Cell entry, bool checkSame) {
  const uint32_t mask = static_cast<uint32_t>(mask_);
  uint32_t index = static_cast<uint32_t>(entry.hash) & mask;
  int32_t distance = 0;  // of the entry being carried
  int32_t walked = 0;    // every step of this insertion, displacements included
  for (;;) {
    Cell& cell = cells_[index];
    if (cell.hash == 0) {
      cell = entry;
      break;
    }
    // Equal hashes share a home cell, so an equal key met here sits at the
    // distance the walk has reached: checking before displacing finds it.
    if (checkSame && cell.hash == entry.hash && Traits::Equal(cell.key, entry.key)) {
      if constexpr (kFull) {
        if (extra_.deleter != nullptr) extra_.deleter(&cell.key, &cell);
      }
      cell = entry;
      --count_;
      break;
    }
    const int32_t cellDistance = Distance(cell.hash, static_cast<int32_t>(index));
    if (cellDistance < distance) {
      // The carried entry is farther from home: it takes the cell, and the
      // entry it displaces walks on. That one's key is already unique.
      const Cell displaced = cell;
      cell = entry;
      entry = displaced;
      distance = cellDistance;
      checkSame = false;
    }
    index = (index + 1) & mask;
    ++distance;
    ++walked;
  }
  if constexpr (kFull) {
    if (walked > extra_.maxProbe) extra_.maxProbe = walked;
  }
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::Insert(Key key, Value value) {
  // Growth is decided before the new entry is counted.
  if (GrowDue() && size_ < kHashMaxSize) {
    const bool leaveInline = cells_ != nullptr && cells_ == InlineCellArray() && size_ * 2 < kInlineGrowSize;
    Rebuild(leaveInline ? kInlineGrowSize : size_ * 2);
  }
  if (cells_ == nullptr && !Rebuild(size_)) return;
  const int32_t hash = CHashTable_StoredHash(Traits::Hash(key));
  // (A key already there is replaced in place and changes no order.)
  if (InSmallInlineCells() && count_ > 0 && FindCell(key) == nullptr && AddToPairInOrder(Cell{value, key, hash})) {
    return;
  }
  // Only reachable when a growth found the memory manager exhausted: a full
  // table has no cell to end a walk in.
  if (count_ >= size_) return;
  ++count_;
  Place(Cell{value, key, hash}, true);
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::InsertAbsent(Key key, Value value) {
  if (GrowDue() || cells_ == nullptr || count_ >= size_) {
    Insert(key, value);
    return;
  }
  const int32_t hash = CHashTable_StoredHash(Traits::Hash(key));
  if (InSmallInlineCells() && count_ > 0) {
    if (AddToPairInOrder(Cell{value, key, hash})) return;
    if (count_ >= size_) return;  // no room left when the move found memory out
  }
  ++count_;
  Cell& home = cells_[static_cast<uint32_t>(hash) & static_cast<uint32_t>(mask_)];
  if (home.hash == 0) {
    home = Cell{value, key, hash};
    return;
  }
  Place(Cell{value, key, hash}, false);
}

template <class Traits, class Value, CHashForm Form>
auto CHashTable<Traits, Value, Form>::FindCell(Key key) const -> const Cell* {
  if (cells_ == nullptr) return nullptr;
  const int32_t hash = CHashTable_StoredHash(Traits::Hash(key));
  const uint32_t mask = static_cast<uint32_t>(mask_);
  uint32_t index = static_cast<uint32_t>(hash) & mask;
  for (int32_t steps = 0;; ++steps) {
    const Cell& cell = cells_[index];
    if (cell.hash == 0) return nullptr;
    if (cell.hash == hash && Traits::Equal(cell.key, key)) return &cell;
    // Cells lie in displacement order: a key farther from home than the cell
    // reached would have displaced it on insertion.
    if (steps > Distance(cell.hash, static_cast<int32_t>(index))) return nullptr;
    index = (index + 1) & mask;
  }
}

template <class Traits, class Value, CHashForm Form>
auto CHashTable<Traits, Value, Form>::FindForInsert(Key key, InsertPoint* at) -> Cell* {
  if (cells_ == nullptr) {
    *at = InsertPoint{};
    return nullptr;
  }
  const int32_t hash = CHashTable_StoredHash(Traits::Hash(key));
  const uint32_t mask = static_cast<uint32_t>(mask_);
  uint32_t index = static_cast<uint32_t>(hash) & mask;
  int32_t steps = 0;
  for (;; ++steps) {
    Cell& cell = cells_[index];
    if (cell.hash == 0) break;
    if (cell.hash == hash && Traits::Equal(cell.key, key)) return &cell;
    // The walk of FindCell; where it gives up, an insert's walk from the home
    // cell would take the cell (empty, or held by an entry nearer its home).
    if (steps > Distance(cell.hash, static_cast<int32_t>(index))) break;
    index = (index + 1) & mask;
  }
  // Small inline cells take their entries through InsertAbsent, which keeps
  // them in order (AddToPairInOrder).
  *at = InsertPoint{hash, index, steps, !GrowDue() && count_ < size_ && !InSmallInlineCells()};
  return nullptr;
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::InsertAt(const InsertPoint& at, Key key, Value value) {
  if (!at.usable) {
    InsertAbsent(key, value);
    return;
  }
  ++count_;
  const uint32_t mask = static_cast<uint32_t>(mask_);
  Cell entry{value, key, at.hash};
  uint32_t index = at.index;
  int32_t distance = at.distance;
  int32_t walked = at.distance;
  // Place's walk from the cell the search stopped at (it would have walked to
  // it without displacing anything).
  for (;;) {
    Cell& cell = cells_[index];
    if (cell.hash == 0) {
      cell = entry;
      break;
    }
    const int32_t cellDistance = Distance(cell.hash, static_cast<int32_t>(index));
    if (cellDistance < distance) {
      const Cell displaced = cell;
      cell = entry;
      entry = displaced;
      distance = cellDistance;
    }
    index = (index + 1) & mask;
    ++distance;
    ++walked;
  }
  if constexpr (kFull) {
    if (walked > extra_.maxProbe) extra_.maxProbe = walked;
  }
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::Remove(Key key) {
  Cell* found = FindCell(key);
  if (found == nullptr) return;
  if constexpr (kFull) {
    if (extra_.deleter != nullptr) extra_.deleter(&found->key, found);
  }
  const uint32_t mask = static_cast<uint32_t>(mask_);
  uint32_t i = static_cast<uint32_t>(found - cells_);
  uint32_t j = (i + 1) & mask;
  while (cells_[j].hash > 0 && Distance(cells_[j].hash, static_cast<int32_t>(j)) != 0) {
    cells_[i] = cells_[j];
    i = j;
    j = (j + 1) & mask;
  }
  cells_[i].hash = 0;
  --count_;
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::ShrinkToFit(int32_t floorSize) {
  const int32_t newSize = CHashTable_FitSize(count_, floorSize);
  if (newSize <= size_) Rebuild(newSize);
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::CallDeleterOnAll() {
  if constexpr (kFull) {
    if (extra_.deleter == nullptr || cells_ == nullptr) return;
    for (int32_t i = 0; i < size_; ++i) {
      if (cells_[i].hash > 0) extra_.deleter(&cells_[i].key, &cells_[i]);
    }
  }
}

template <class Traits, class Value, CHashForm Form>
void CHashTable<Traits, Value, Form>::Clear() {
  CallDeleterOnAll();
  if (cells_ != nullptr) {
    for (int32_t i = 0, left = count_; left > 0 && i < size_; ++i) {
      if (cells_[i].hash > 0) {
        cells_[i].hash = 0;
        --left;
      }
    }
  }
  count_ = 0;
  if constexpr (kFull) extra_.maxProbe = 0;
}

template <class Traits, class Value, CHashForm Form>
template <class F>
void CHashTable<Traits, Value, Form>::Drain(F&& f) {
  CallDeleterOnAll();
  if (cells_ != nullptr) {
    // count_ live cells lie in the array: the walk ends at the last of them
    // without a bound of its own.
    Cell* cell = cells_;
    for (int32_t left = count_; left > 0; ++cell) {
      if (cell->hash > 0) {
        f(*cell);
        cell->hash = 0;
        --left;
      }
    }
  }
  count_ = 0;
  if constexpr (kFull) extra_.maxProbe = 0;
}
