#include "core/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Hash = key, so a test places entries at the cells it wants.
struct IdentityKey {
  using Key = uint32_t;
  static uint32_t Hash(Key key) { return key; }
  static bool Equal(Key a, Key b) { return a == b; }
};

using IdentityTable = CHashTable<IdentityKey, void*>;
using IdentityMemberMap = CHashTable<IdentityKey, void*, CHashForm::Reduced>;
using IntTable = CHashTable<CHashIntKey, void*>;

void* Ptr(uintptr_t n) { return reinterpret_cast<void*>(n * 16 + 16); }

// Checks everything a table promises between operations: marks, count, stored
// hashes, the displacement order (a run's distances rise by at most one per
// cell and start at 0 after an empty cell) and that Find reaches every entry.
template <class Table>
void ExpectSound(const Table& table) {
  using Traits = typename Table::KeyTraits;
  const int32_t size = table.Size();
  ASSERT_GT(size, 0);
  ASSERT_EQ(size & (size - 1), 0) << "size " << size;
  ASSERT_EQ(table.Mask(), size - 1);
  ASSERT_EQ(table.GrowAt(), CHashTable_GrowMark(size));
  if constexpr (Table::kFull) {
    ASSERT_EQ(table.ShrinkAt(), CHashTable_ShrinkMark(size));
  }
  int32_t live = 0;
  for (int32_t i = 0; i < size; ++i) {
    const auto& cell = table.Cells()[i];
    ASSERT_GE(cell.hash, 0);
    if (!cell.IsLive()) continue;
    ++live;
    ASSERT_EQ(cell.hash, CHashTable_StoredHash(Traits::Hash(cell.key))) << "cell " << i;
    const int32_t previous = (i + size - 1) & (size - 1);
    if (table.Cells()[previous].IsLive()) {
      ASSERT_LE(table.ProbeDistance(i), table.ProbeDistance(previous) + 1) << "cell " << i;
    } else {
      ASSERT_EQ(table.ProbeDistance(i), 0) << "cell " << i;
    }
    ASSERT_EQ(table.FindCell(cell.key), &cell) << "cell " << i;
  }
  ASSERT_EQ(live, table.Count());
}

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

TEST(HashMurmur3, MatchesPublishedVectors) {
  struct Case {
    std::string bytes;
    uint32_t seed;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xFFFFFFFF, 0x81F16F39},
      {std::string("\xFF\xFF\xFF\xFF", 4), 0, 0x76293B50},
      {std::string("\x21\x43\x65\x87", 4), 0, 0xF55B516B},
      {std::string("\x21\x43\x65\x87", 4), 0x5082EDEE, 0x2362F9DE},
      {std::string("\x21\x43\x65", 3), 0, 0x7E4A8634},
      {std::string("\x21\x43", 2), 0, 0xA0F7B07A},
      {std::string("\x21", 1), 0, 0x72661CF4},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {std::string("\0\0\0", 3), 0, 0x85F0B427},
      {std::string("\0\0", 2), 0, 0x30F4C306},
      {std::string("\0", 1), 0, 0x514E28B7},
      {"a", 0x9747B28C, 0x7FA09EA6},
      {"aa", 0x9747B28C, 0x5D211726},
      {"aaa", 0x9747B28C, 0x283E0130},
      {"aaaa", 0x9747B28C, 0x5A97808A},
      {"abc", 0x9747B28C, 0xC84A62DD},
      {"abcd", 0x9747B28C, 0xF0478627},
      {"Hello, world!", 0x9747B28C, 0x24884CBA},
      {"\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80", 0x9747B28C, 0xD58063C1},
      {std::string(256, 'a'), 0x9747B28C, 0x37405BDC},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hash_Murmur3(c.bytes.data(), c.bytes.size(), c.seed), c.expected)
        << "bytes of length " << c.bytes.size() << ", seed " << c.seed;
  }
}

TEST(HashKeys, TextHashStopsAtTheTerminatorAndTreatsNullAsEmpty) {
  EXPECT_EQ(CHashTable_HashText("The quick brown fox jumps over the lazy dog"), 0x2E4FF723u);
  EXPECT_EQ(CHashTable_HashText(""), 0u);
  EXPECT_EQ(CHashTable_HashText(nullptr), 0u);
  const char withTail[] = "abc\0def";
  EXPECT_EQ(CHashTable_HashText(withTail), Hash_Murmur3("abc", 3, 0));
}

TEST(HashKeys, EachKindMixesItsKeyAsDocumented) {
  EXPECT_EQ(CHashTable_HashSlot(100005), 100006u);
  EXPECT_EQ(CHashTable_HashInt(0), 1u);
  EXPECT_EQ(CHashTable_HashInt(1), 0x9E3779B2u);
  EXPECT_EQ(CHashTable_HashInt(-1), 0x61C88650u);  // 1 - 0x9E3779B1
  EXPECT_EQ(CHashTable_HashObject(reinterpret_cast<void*>(0x1000)), 0x40u * 7 + 1);
  EXPECT_EQ(CHashTable_HashObject(reinterpret_cast<void*>(0x1010)), 0x40u * 7 + 1);  // same 64-byte line
  // Arithmetic shift: the all-ones address is -1 after the shift.
  EXPECT_EQ(CHashTable_HashObject(reinterpret_cast<void*>(UINTPTR_MAX)), static_cast<uint32_t>(-7 + 1));
  EXPECT_EQ(CHashTable_HashRoutine(0x123456FF), 0x123457u);
  EXPECT_EQ(CHashTable_HashRoutine(UINTPTR_MAX), 0u);
  EXPECT_EQ(CHashTable_HashEvent(1), 0x9E3779B9u + 1);
  EXPECT_EQ(CHashTable_HashEvent(uint64_t{1} << 32), 0x7F4A7C55u + 1);
}

// ---------------------------------------------------------------------------
// Marks and growth
// ---------------------------------------------------------------------------

TEST(HashTableMarks, AreSinglePrecisionTruncated) {
  struct Case {
    int32_t size, growAt, shrinkAt;
  };
  const Case cases[] = {{1, 0, 0}, {2, 1, 0}, {4, 2, 1}, {8, 4, 3}, {16, 9, 6}, {32, 19, 12}, {1024, 614, 409}};
  for (const Case& c : cases) {
    IntTable table(c.size);
    EXPECT_EQ(table.Size(), c.size);
    EXPECT_EQ(table.GrowAt(), c.growAt) << "size " << c.size;
    EXPECT_EQ(table.ShrinkAt(), c.shrinkAt) << "size " << c.size;
  }
  EXPECT_EQ(IntTable(5).Size(), 8);  // sizes round up to a power of two
  EXPECT_EQ(IntTable(0).Size(), 1);
}

TEST(HashTableGrowth, SizeOneTakesOneEntryThenDoublesBeforeTheSecond) {
  IntTable table(1);
  table.Insert(7, Ptr(7));
  EXPECT_EQ(table.Size(), 1);
  EXPECT_EQ(table.Count(), 1);
  table.Insert(7, Ptr(70));  // a replacement checks growth too: count 1 > mark 0
  EXPECT_EQ(table.Size(), 2);
  table.Insert(8, Ptr(8));
  EXPECT_EQ(table.Size(), 2);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Find(7), Ptr(70));
  EXPECT_EQ(table.Find(8), Ptr(8));
  ExpectSound(table);

  IntTable fresh(1);
  fresh.Insert(1, Ptr(1));
  fresh.Insert(2, Ptr(2));
  EXPECT_EQ(fresh.Size(), 2);
  EXPECT_EQ(fresh.Count(), 2);
  EXPECT_EQ(fresh.Find(1), Ptr(1));
  EXPECT_EQ(fresh.Find(2), Ptr(2));
}

TEST(HashTableGrowth, SizeEightGrowsOnTheSixthDistinctKey) {
  IntTable table(8);
  for (int32_t k = 1; k <= 5; ++k) table.Insert(k, Ptr(k));
  EXPECT_EQ(table.Size(), 8);
  EXPECT_EQ(table.Count(), 5);
  table.Insert(6, Ptr(6));
  EXPECT_EQ(table.Size(), 16);
  EXPECT_EQ(table.Count(), 6);
  EXPECT_EQ(table.GrowAt(), 9);
  for (int32_t k = 1; k <= 6; ++k) EXPECT_EQ(table.Find(k), Ptr(k)) << k;
  ExpectSound(table);
}

// 18 keys sharing home cell 1 of a 64-cell table: the last walks 17 cells.
template <class Table>
void FillLongCluster(Table& table) {
  for (uint32_t j = 1; j <= 18; ++j) table.Insert(64 * j + 1, Ptr(j));
  // Eight keys with homes of their own bring the count to 26 (shrink mark 25).
  for (uint32_t k = 40; k < 48; ++k) table.Insert(k, Ptr(k));
}

TEST(HashTableGrowth, LongWalkGrowsEarlyOncePastTheShrinkMark) {
  IdentityTable table(64);
  for (uint32_t j = 1; j <= 18; ++j) table.Insert(64 * j + 1, Ptr(j));
  EXPECT_EQ(table.MaxProbe(), 17);
  for (uint32_t k = 40; k < 48; ++k) {
    table.Insert(k, Ptr(k));
    EXPECT_EQ(table.Size(), 64) << "count " << table.Count() << " is not past the shrink mark yet";
  }
  EXPECT_EQ(table.Count(), 26);
  table.Insert(100, Ptr(100));  // 26 > 25 with a walk of 17: grow, though far below the grow mark
  EXPECT_EQ(table.Size(), 128);
  EXPECT_EQ(table.Count(), 27);
  // Re-insertion in old cell order splits the cluster over homes 1 and 65:
  // nine keys each, so the longest walk is now 8.
  EXPECT_EQ(table.MaxProbe(), 8);
  for (uint32_t j = 1; j <= 18; ++j) EXPECT_EQ(table.Find(64 * j + 1), Ptr(j)) << j;
  ExpectSound(table);
}

TEST(HashTableGrowth, LongestWalkCountsEveryStepOfADisplacingInsertion) {
  IdentityTable table(64);
  table.Insert(65, Ptr(1));  // home 1
  table.Insert(2, Ptr(2));   // home 2
  // 129 (home 1) walks to cell 2 and takes it; 2 walks on to cell 3. Three
  // cells were walked although no entry ends more than one from home.
  table.Insert(129, Ptr(3));
  EXPECT_EQ(table.Cells()[2].key, 129u);
  EXPECT_EQ(table.Cells()[3].key, 2u);
  EXPECT_EQ(table.MaxProbe(), 2);
}

TEST(HashTableGrowth, WalkOfExactlySixteenDoesNotGrowEarly) {
  IdentityTable table(64);
  for (uint32_t j = 1; j <= 17; ++j) table.Insert(64 * j + 1, Ptr(j));
  EXPECT_EQ(table.MaxProbe(), 16);
  for (uint32_t k = 40; k < 50; ++k) table.Insert(k, Ptr(k));
  EXPECT_EQ(table.Count(), 27);
  EXPECT_EQ(table.Size(), 64);
}

TEST(HashTableGrowth, MemberMapGrowsOnTheGrowMarkAlone) {
  IdentityMemberMap map(64);
  FillLongCluster(map);
  map.Insert(100, Ptr(100));
  EXPECT_EQ(map.Size(), 64);
  for (uint32_t k = 101; map.Count() <= 38; ++k) map.Insert(k, Ptr(k));
  EXPECT_EQ(map.Count(), 39);
  EXPECT_EQ(map.Size(), 64);
  map.Insert(200, Ptr(200));
  EXPECT_EQ(map.Size(), 128);
  for (uint32_t j = 1; j <= 18; ++j) EXPECT_EQ(map.Find(64 * j + 1), Ptr(j)) << j;
  ExpectSound(map);
}

// ---------------------------------------------------------------------------
// Replacement, removal, deleter
// ---------------------------------------------------------------------------

struct DeleterLog {
  int calls = 0;
  uint32_t key = 0;
  void* value = nullptr;
  bool keyAddressIsTheCells = false;
};
DeleterLog g_deleterLog;

void LogDeleter(uint32_t* key, CHashCell<uint32_t, void*>* cell) {
  ++g_deleterLog.calls;
  g_deleterLog.key = *key;
  g_deleterLog.value = cell->value;
  g_deleterLog.keyAddressIsTheCells = key == &cell->key;
}

class HashTableDeleterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_deleterLog = {}; }
};

TEST_F(HashTableDeleterTest, ReplacingAKeyCallsTheDeleterOnceOnTheOldEntry) {
  IdentityTable table(8);
  table.SetDeleter(LogDeleter);
  table.Insert(3, Ptr(1));
  table.Insert(11, Ptr(2));  // same home, so the replaced key is one step in
  table.Insert(11, Ptr(3));
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(g_deleterLog.calls, 1);
  EXPECT_EQ(g_deleterLog.key, 11u);
  EXPECT_EQ(g_deleterLog.value, Ptr(2));
  EXPECT_TRUE(g_deleterLog.keyAddressIsTheCells);
  EXPECT_EQ(table.Find(11), Ptr(3));
  EXPECT_EQ(table.Find(3), Ptr(1));
  ExpectSound(table);
}

TEST_F(HashTableDeleterTest, RemovingAnAbsentKeyChangesNothing) {
  IdentityTable table(16);
  for (uint32_t k : {3u, 19u, 35u, 4u}) table.Insert(k, Ptr(k));
  table.SetDeleter(LogDeleter);
  std::vector<CHashCell<uint32_t, void*>> before(table.Cells(), table.Cells() + table.Size());
  for (uint32_t absent : {51u, 5u, 20u, 7u}) table.Remove(absent);
  EXPECT_EQ(table.Count(), 4);
  EXPECT_EQ(g_deleterLog.calls, 0);
  for (int32_t i = 0; i < table.Size(); ++i) {
    EXPECT_EQ(table.Cells()[i].hash, before[i].hash) << i;
    if (before[i].IsLive()) {
      EXPECT_EQ(table.Cells()[i].key, before[i].key) << i;
    }
  }
}

TEST_F(HashTableDeleterTest, RemovingFromTheMiddleOfAClusterShiftsTheRestBack) {
  IdentityTable table(16);
  // Homes: 19, 35, 51 -> 3; 20 -> 4; 8 -> 8; 22 -> 6. Layout: 3:19 4:35 5:51
  // 6:20 7:22 8:8 (20 and 22 displaced by the cluster, 8 at home).
  for (uint32_t k : {19u, 35u, 51u, 20u, 8u, 22u}) table.Insert(k, Ptr(k));
  const uint32_t layout[] = {19, 35, 51, 20, 22, 8};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(table.Cells()[3 + i].key, layout[i]) << "cell " << 3 + i;
  table.SetDeleter(LogDeleter);

  table.Remove(35);
  EXPECT_EQ(g_deleterLog.calls, 1);
  EXPECT_EQ(g_deleterLog.key, 35u);
  EXPECT_EQ(g_deleterLog.value, Ptr(35));
  EXPECT_EQ(table.Count(), 5);
  // Each displaced entry moved one cell back; 8 sits at home and stops the shift.
  EXPECT_EQ(table.Cells()[3].key, 19u);
  EXPECT_EQ(table.Cells()[4].key, 51u);
  EXPECT_EQ(table.Cells()[5].key, 20u);
  EXPECT_EQ(table.Cells()[6].key, 22u);
  EXPECT_FALSE(table.Cells()[7].IsLive());
  EXPECT_EQ(table.Cells()[8].key, 8u);
  for (uint32_t k : {19u, 51u, 20u, 8u, 22u}) EXPECT_EQ(table.Find(k), Ptr(k)) << k;
  EXPECT_EQ(table.Find(35), nullptr);
  ExpectSound(table);
}

TEST_F(HashTableDeleterTest, RemovalShiftsAcrossTheWrap) {
  IdentityTable table(16);
  for (uint32_t k : {15u, 31u, 47u}) table.Insert(k, Ptr(k));  // cells 15, 0, 1
  ASSERT_EQ(table.Cells()[0].key, 31u);
  table.Remove(15);
  EXPECT_EQ(table.Cells()[15].key, 31u);
  EXPECT_EQ(table.Cells()[0].key, 47u);
  EXPECT_FALSE(table.Cells()[1].IsLive());
  EXPECT_EQ(table.Find(47), Ptr(47));
  ExpectSound(table);
}

TEST_F(HashTableDeleterTest, ClearAndDestructionCallTheDeleterOnEveryEntry) {
  {
    IdentityTable table(8);
    table.SetDeleter(LogDeleter);
    for (uint32_t k = 1; k <= 4; ++k) table.Insert(k, Ptr(k));
    table.Clear();
    EXPECT_EQ(g_deleterLog.calls, 4);
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Size(), 8);
    EXPECT_EQ(table.Find(2), nullptr);
    table.Insert(9, Ptr(9));  // still usable
    EXPECT_EQ(table.Find(9), Ptr(9));
    ExpectSound(table);
  }
  EXPECT_EQ(g_deleterLog.calls, 5);
}

// Clear stops at the last live cell: entries in the last cells, one wrapped
// round to cell 0 and a gap left by a removal must all go.
TEST(HashTableClear, EmptiesEveryCellUpToTheLastLiveOne) {
  IdentityMemberMap table(8);
  for (uint32_t key : {6u, 7u, 15u, 23u, 3u}) table.Insert(key, Ptr(key));
  table.Remove(7);  // 15 and 23 shift back; the count stays exact
  ASSERT_EQ(table.Count(), 4);
  table.Clear();
  EXPECT_EQ(table.Count(), 0);
  for (int32_t i = 0; i < table.Size(); ++i) EXPECT_FALSE(table.Cells()[i].IsLive()) << "cell " << i;
  for (uint32_t key : {6u, 15u, 23u, 3u}) EXPECT_EQ(table.Find(key), nullptr) << key;
  table.Insert(14, Ptr(14));
  EXPECT_EQ(table.Find(14), Ptr(14));
  ExpectSound(table);
}

// Drain visits each live entry once, including one wrapped round to cell 0
// and those past a gap, and leaves the table as Clear does.
TEST(HashTableClear, DrainVisitsEveryLiveEntryOnceAndEmptiesTheTable) {
  IdentityMemberMap table(8);
  for (uint32_t key : {6u, 7u, 15u, 23u, 3u}) table.Insert(key, Ptr(key));
  table.Remove(7);
  std::vector<uint32_t> seen;
  table.Drain([&](IdentityMemberMap::Cell& cell) {
    EXPECT_TRUE(cell.IsLive());
    EXPECT_EQ(cell.value, Ptr(cell.key));
    seen.push_back(cell.key);
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{3u, 6u, 15u, 23u}));
  EXPECT_EQ(table.Count(), 0);
  for (int32_t i = 0; i < table.Size(); ++i) EXPECT_FALSE(table.Cells()[i].IsLive()) << "cell " << i;
  table.Insert(14, Ptr(14));
  EXPECT_EQ(table.Find(14), Ptr(14));
  ExpectSound(table);
}

// ---------------------------------------------------------------------------
// Insertion of keys known to be absent
// ---------------------------------------------------------------------------

// InsertAbsent must leave every cell, mark and walk length exactly as Insert
// would: a free home cell, a home taken by an entry nearer its own home (a
// displacement), a run across the wrap, and growth on the way (in a table made
// inline, growth leaves the inline cells).
TEST(HashTableInsertAbsent, LeavesTheTableAsInsertWould) {
  const std::vector<std::vector<uint32_t>> sequences = {
      {3},
      {1, 9, 17},              // one home, a run
      {2, 1, 9},               // 9 displaces 2
      {7, 15, 23, 0},          // a run across the wrap
      {1, 2, 3, 4, 5, 6, 7},   // grows on the sixth key
      {65, 2, 129, 193, 3, 4}, // displacements before a growth
  };
  for (const auto& keys : sequences) {
    IdentityTable byInsert(8);
    IdentityTable byAbsent(8);
    for (uint32_t key : keys) {
      byInsert.Insert(key, Ptr(key));
      byAbsent.InsertAbsent(key, Ptr(key));
    }
    ASSERT_EQ(byAbsent.Size(), byInsert.Size());
    EXPECT_EQ(byAbsent.Count(), byInsert.Count());
    EXPECT_EQ(byAbsent.MaxProbe(), byInsert.MaxProbe());
    for (int32_t i = 0; i < byInsert.Size(); ++i) {
      EXPECT_EQ(byAbsent.Cells()[i].hash, byInsert.Cells()[i].hash) << "cell " << i << " of " << keys.size();
      EXPECT_EQ(byAbsent.Cells()[i].key, byInsert.Cells()[i].key) << "cell " << i << " of " << keys.size();
      EXPECT_EQ(byAbsent.Cells()[i].value, byInsert.Cells()[i].value) << "cell " << i << " of " << keys.size();
    }
    ExpectSound(byAbsent);

    alignas(16) unsigned char block[IdentityMemberMap::InlineBlockBytes(1)] = {};
    auto* inlineMap = new (block) IdentityMemberMap(IdentityMemberMap::InlineCellsTag{}, 1);
    for (uint32_t key : keys) inlineMap->InsertAbsent(key, Ptr(key));
    EXPECT_EQ(inlineMap->Count(), static_cast<int32_t>(keys.size()));
    for (uint32_t key : keys) EXPECT_EQ(inlineMap->Find(key), Ptr(key)) << key;
    ExpectSound(*inlineMap);
    inlineMap->~IdentityMemberMap();
  }
}

// The same through FindForInsert and InsertAt, in both forms: each key is
// searched first (a key met again is found, and the table is left as it was),
// and an absent one goes in where the search ended, or the long way when the
// table must grow first. Random keys from a small range make long runs,
// displacement chains and repeats.
template <class Table>
void ExpectSearchThenInsertMatchesInsert(const std::vector<uint32_t>& keys, const char* label) {
  SCOPED_TRACE(label);
  Table byInsert(8);
  Table bySearch(8);
  for (uint32_t key : keys) {
    typename Table::InsertPoint at;
    typename Table::Cell* found = bySearch.FindForInsert(key, &at);
    ASSERT_EQ(found, bySearch.FindCell(key)) << key;
    if (found != nullptr) {
      EXPECT_EQ(found->value, Ptr(key));
      continue;
    }
    byInsert.Insert(key, Ptr(key));
    bySearch.InsertAt(at, key, Ptr(key));
  }
  ASSERT_EQ(bySearch.Size(), byInsert.Size());
  EXPECT_EQ(bySearch.Count(), byInsert.Count());
  if constexpr (Table::kFull) {
    EXPECT_EQ(bySearch.MaxProbe(), byInsert.MaxProbe());
  }
  for (int32_t i = 0; i < byInsert.Size(); ++i) {
    EXPECT_EQ(bySearch.Cells()[i].hash, byInsert.Cells()[i].hash) << "cell " << i;
    EXPECT_EQ(bySearch.Cells()[i].key, byInsert.Cells()[i].key) << "cell " << i;
    EXPECT_EQ(bySearch.Cells()[i].value, byInsert.Cells()[i].value) << "cell " << i;
  }
  ExpectSound(bySearch);
}

TEST(HashTableInsertAbsent, SearchThenInsertAtLeavesTheTableAsInsertWould) {
  std::vector<std::vector<uint32_t>> sequences = {
      {3},
      {1, 9, 17},              // one home, a run
      {2, 1, 9},               // 9 displaces 2
      {7, 15, 23, 0},          // a run across the wrap
      {1, 2, 3, 4, 5, 6, 7},   // grows on the sixth key
      {65, 2, 129, 193, 3, 4}, // displacements before a growth
      {9, 1, 9, 17, 1},        // keys met again
  };
  std::mt19937 random(7);
  for (int n = 0; n < 20; ++n) {
    std::vector<uint32_t> keys;
    for (int i = 0; i < 60; ++i) keys.push_back(static_cast<uint32_t>(random() % 48) * (n % 2 == 0 ? 1 : 8));
    sequences.push_back(keys);
  }
  for (size_t i = 0; i < sequences.size(); ++i) {
    const std::string label = "sequence " + std::to_string(i);
    ExpectSearchThenInsertMatchesInsert<IdentityTable>(sequences[i], label.c_str());
    ExpectSearchThenInsertMatchesInsert<IdentityMemberMap>(sequences[i], label.c_str());
  }
}

// A table in two inline cells iterates its entries in the order a table of
// eight cells given the same operations would, and grows into exactly that
// table. Keys are their hashes: 1 and 2 sit in the wrong order for two cells'
// own homes, 3 and 11 share a home of eight, 7 and 15 share the last one (the
// second wraps). A negative step removes the key; every key is added by
// InsertAbsent, Insert or FindForInsert/InsertAt in turn.
TEST(HashTableInlinePair, IteratesAndGrowsAsAnEightCellTable) {
  const std::vector<std::vector<int32_t>> sequences = {
      {1, 2},        {2, 1},         {5, 4, 9},    {3, 11},     {11, 3, 6},  {7, 15},
      {15, 7, 1},    {6, 0},         {1, -1, 2},   {1, 2, -1, 0}, {4, 5, -5, 3}, {2, 1, -2, 9, 10},
      {8, 16, -8, 0}, {0, 1, 2, 3, 4, 5, 6, 7},
  };
  for (const auto& steps : sequences) {
    std::string label;
    for (int32_t step : steps) label += std::to_string(step) + " ";
    SCOPED_TRACE(label);
    alignas(16) unsigned char block[IdentityMemberMap::InlineBlockBytes(2)] = {};
    auto* pair = new (block) IdentityMemberMap(IdentityMemberMap::InlineCellsTag{}, 2);
    IdentityMemberMap eight(8);
    int32_t how = 0;
    for (int32_t step : steps) {
      if (step < 0) {
        pair->Remove(static_cast<uint32_t>(-step));
        eight.Remove(static_cast<uint32_t>(-step));
      } else {
        const uint32_t key = static_cast<uint32_t>(step);
        eight.Insert(key, Ptr(key));
        switch (how++ % 3) {
          case 0:
            pair->InsertAbsent(key, Ptr(key));
            break;
          case 1:
            pair->Insert(key, Ptr(key));
            break;
          default: {
            IdentityMemberMap::InsertPoint at;
            ASSERT_EQ(pair->FindForInsert(key, &at), nullptr);
            pair->InsertAt(at, key, Ptr(key));
          }
        }
      }
      std::vector<uint32_t> inPair, inEight;
      for (int32_t i = 0; i < pair->Size(); ++i) {
        if (pair->Cells()[i].IsLive()) inPair.push_back(pair->Cells()[i].key);
      }
      for (int32_t i = 0; i < eight.Size(); ++i) {
        if (eight.Cells()[i].IsLive()) inEight.push_back(eight.Cells()[i].key);
      }
      ASSERT_EQ(inPair, inEight) << "after step " << step;
      for (uint32_t key : inEight) EXPECT_EQ(pair->Find(key), Ptr(key)) << key;
      EXPECT_EQ(pair->Find(99), nullptr);
    }
    if (pair->Size() == eight.Size()) {
      for (int32_t i = 0; i < eight.Size(); ++i) {
        EXPECT_EQ(pair->Cells()[i].key, eight.Cells()[i].key) << "cell " << i;
        EXPECT_EQ(pair->Cells()[i].hash, eight.Cells()[i].hash) << "cell " << i;
      }
    }
    pair->~IdentityMemberMap();
  }
}

// ---------------------------------------------------------------------------
// Shrinking
// ---------------------------------------------------------------------------

TEST_F(HashTableDeleterTest, ShrinkNeverGoesBelowItsFloorAndKeepsEveryEntry) {
  struct Case {
    int32_t floorSize;
    int32_t entries;
    int32_t expectedSize;
  };
  const Case cases[] = {
      {8, 0, 8},   {8, 2, 8},   {8, 5, 8},    {8, 6, 16},   // 6 entries fit no fewer than 9 cells
      {16, 0, 16}, {16, 5, 16}, {16, 10, 16}, {16, 20, 64},  // 20 entries: 33 cells
  };
  for (const Case& c : cases) {
    IntTable table(256);
    table.SetDeleter(+[](int32_t*, IntTable::Cell*) { ++g_deleterLog.calls; });
    for (int32_t k = 0; k < c.entries; ++k) table.Insert(k * 64, Ptr(k));
    g_deleterLog.calls = 0;
    table.ShrinkToFit(c.floorSize);
    EXPECT_EQ(g_deleterLog.calls, 0) << "a rebuild moves entries, it does not delete them";
    EXPECT_EQ(table.Size(), c.expectedSize) << "floor " << c.floorSize << ", " << c.entries << " entries";
    EXPECT_EQ(table.Count(), c.entries);
    for (int32_t k = 0; k < c.entries; ++k) EXPECT_EQ(table.Find(k * 64), Ptr(k));
    ExpectSound(table);
  }
}

TEST(HashTableShrink, NeverGrowsATable) {
  // Five entries fit 8 cells; at floor 16 the fit is 16, larger than the table,
  // so the table stays as it is.
  IntTable table(8);
  for (int32_t k = 0; k < 5; ++k) table.Insert(k, Ptr(k));
  table.ShrinkToFit(16);
  EXPECT_EQ(table.Size(), 8);
  table.ShrinkToFit(8);
  EXPECT_EQ(table.Size(), 8);
  EXPECT_EQ(table.Count(), 5);
  ExpectSound(table);
}

TEST(HashTableShrink, RebuildRestartsTheLongestWalk) {
  IdentityTable table(64);
  for (uint32_t j = 1; j <= 18; ++j) table.Insert(64 * j + 1, Ptr(j));
  for (uint32_t j = 3; j <= 18; ++j) table.Remove(64 * j + 1);
  EXPECT_EQ(table.MaxProbe(), 17);
  table.ShrinkToFit(8);
  EXPECT_EQ(table.Size(), 8);
  EXPECT_EQ(table.MaxProbe(), 1);
  // A fit equal to the size still rebuilds.
  table.Remove(65);
  table.ShrinkToFit(8);
  EXPECT_EQ(table.Size(), 8);
  EXPECT_EQ(table.MaxProbe(), 0);
  EXPECT_EQ(table.Find(129), Ptr(2));
}

// ---------------------------------------------------------------------------
// Keys whose hash would mark an empty cell
// ---------------------------------------------------------------------------

uint32_t Inverse(uint32_t odd) {
  uint32_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

TEST(HashTableZeroHash, KeysHashingToZeroAreStoredAndKeptApartFromHashOne) {
  // k x 0x9E3779B1 + 1 == 0: without care this entry would look like an empty cell.
  const int32_t zeroKey = static_cast<int32_t>(0u - Inverse(0x9E3779B1u));
  ASSERT_EQ(CHashTable_HashInt(zeroKey), 0u);
  IntTable ints(8);
  ints.Insert(zeroKey, Ptr(1));
  ints.Insert(0, Ptr(2));  // hash 1: the same stored hash, a different key
  EXPECT_EQ(ints.Count(), 2);
  EXPECT_EQ(ints.Find(zeroKey), Ptr(1));
  EXPECT_EQ(ints.Find(0), Ptr(2));
  ExpectSound(ints);
  ints.Remove(zeroKey);
  EXPECT_EQ(ints.Find(zeroKey), nullptr);
  EXPECT_EQ(ints.Find(0), Ptr(2));

  CHashTable<CHashSlotKey, void*, CHashForm::Reduced> members(8);
  for (uint32_t slot : {0xFFFFFFFFu, 0u, 0x7FFFFFFFu, 0x80000000u}) members.Insert(slot, Ptr(slot & 0xFF));
  EXPECT_EQ(members.Count(), 4);
  for (uint32_t slot : {0xFFFFFFFFu, 0u, 0x7FFFFFFFu, 0x80000000u}) {
    EXPECT_EQ(members.Find(slot), Ptr(slot & 0xFF)) << slot;
  }
  ExpectSound(members);

  CHashTable<CHashTextKey, int32_t> names(8);
  names.Insert("", 4);  // MurmurHash3 of no bytes is 0
  names.Insert("x", 5);
  EXPECT_EQ(names.Find(""), 4);
  EXPECT_EQ(names.Find("x"), 5);
  EXPECT_EQ(names.Find("y"), -1);
}

// ---------------------------------------------------------------------------
// Property test: every key kind against std::unordered_map
// ---------------------------------------------------------------------------

uint64_t Mix64(uint64_t x) {  // splitmix64 finaliser: a key per id, repeatable
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct SlotKind {
  using Table = CHashTable<CHashSlotKey, void*, CHashForm::Reduced>;
  using RefKey = uint32_t;
  uint32_t Make(int id, bool clustered) {
    if (clustered) return id % 2 ? id / 2 : 100000 + id / 2;  // built-ins and named slots
    return static_cast<uint32_t>(Mix64(id)) & 0x7FFFFFFE;
  }
  RefKey Ref(uint32_t key) { return key; }
  void* Value(uint32_t n) { return Ptr(n); }
};

struct IntKind {
  using Table = CHashTable<CHashIntKey, void*>;
  using RefKey = int32_t;
  int32_t Make(int id, bool clustered) {
    return clustered ? id - 500 : static_cast<int32_t>(Mix64(id));
  }
  RefKey Ref(int32_t key) { return key; }
  void* Value(uint32_t n) { return Ptr(n); }
};

struct Obj;
struct ObjectKind {
  using Table = CHashTable<CHashObjectKey<Obj>, void*>;
  using RefKey = Obj*;
  Obj* Make(int id, bool clustered) {
    // Addresses only: never dereferenced.
    const uintptr_t address = clustered ? 0x7F0000001000ull + 64ull * id : (Mix64(id) & 0x7FFFFFFFFFF0ull);
    return reinterpret_cast<Obj*>(address);
  }
  RefKey Ref(Obj* key) { return key; }
  void* Value(uint32_t n) { return Ptr(n); }
};

using Routine = void (*)();
struct RoutineKind {
  using Table = CHashTable<CHashRoutineKey<Routine>, void*>;
  using RefKey = Routine;
  Routine Make(int id, bool clustered) {
    // Clustered routines 16 bytes apart: sixteen share each key hash.
    const uintptr_t address = clustered ? 0x401000ull + 16ull * id : (Mix64(id) & 0x7FFFFFFFFFF0ull);
    return reinterpret_cast<Routine>(address);
  }
  RefKey Ref(Routine key) { return key; }
  void* Value(uint32_t n) { return Ptr(n); }
};

struct EventKind {
  using Table = CHashTable<CHashEventKey, int32_t>;
  using RefKey = uint64_t;
  uint64_t Make(int id, bool clustered) {
    if (clustered) return (static_cast<uint64_t>(id % 16) << 32) | static_cast<uint64_t>(id / 16);
    return Mix64(id);
  }
  RefKey Ref(uint64_t key) { return key; }
  int32_t Value(uint32_t n) { return static_cast<int32_t>(n); }
};

struct TextKind {
  using Table = CHashTable<CHashTextKey, int32_t>;
  using RefKey = std::string;
  std::deque<std::string> texts;  // every text made stays alive: the table keeps pointers
  const char* Make(int id, bool clustered) {
    if (clustered) {
      texts.push_back("var_" + std::to_string(id));
    } else {
      std::string text;
      uint64_t bits = Mix64(id);
      const size_t length = bits % 24;
      for (size_t i = 0; i < length; ++i) {
        bits = Mix64(bits);
        text.push_back(static_cast<char>(1 + bits % 255));
      }
      texts.push_back(text + "#" + std::to_string(id));
    }
    return texts.back().c_str();  // a new copy each time: equality must be by content
  }
  RefKey Ref(const char* key) { return key; }
  int32_t Value(uint32_t n) { return static_cast<int32_t>(n); }
};

template <class Kind>
struct DeleterSpy {
  using Table = typename Kind::Table;
  static inline int calls = 0;
  static inline typename Table::Key key{};
  static inline decltype(Table::Cell::value) value{};
  static void Delete(typename Table::Key* k, typename Table::Cell* cell) {
    ++calls;
    key = *k;
    value = cell->value;
  }
};

template <class Kind>
class HashTableProperty : public ::testing::Test {};

using Kinds = ::testing::Types<SlotKind, IntKind, ObjectKind, RoutineKind, EventKind, TextKind>;
TYPED_TEST_SUITE(HashTableProperty, Kinds);

TYPED_TEST(HashTableProperty, AgreesWithUnorderedMapUnderRandomOperations) {
  using Kind = TypeParam;
  using Table = typename Kind::Table;
  using Value = decltype(Table::Cell::value);
  using Spy = DeleterSpy<Kind>;
  constexpr int kKeys = 3000;
  constexpr int kOps = 24000;

  for (bool clustered : {false, true}) {
    for (int32_t initialSize : {1, 8, 16}) {
      SCOPED_TRACE(testing::Message() << (clustered ? "clustered" : "uniform") << " keys, size "
                                      << initialSize);
      Kind kind;
      Table table(initialSize);
      if constexpr (Table::kFull) table.SetDeleter(Spy::Delete);
      Spy::calls = 0;
      int expectedDeletes = 0;
      std::unordered_map<typename Kind::RefKey, Value> reference;
      std::mt19937 rng(static_cast<uint32_t>(initialSize * 2 + clustered));
      uint32_t nextValue = 0;

      for (int op = 0; op < kOps; ++op) {
        // Insert-heavy, then remove-heavy, then mixed: the table grows, drains and refills.
        const int phase = op * 3 / kOps;
        const int insertShare = phase == 0 ? 60 : phase == 1 ? 15 : 40;
        const int removeShare = phase == 0 ? 10 : phase == 1 ? 60 : 30;
        const int id = static_cast<int>(rng() % kKeys);
        const auto key = kind.Make(id, clustered);
        const auto ref = kind.Ref(key);
        const int roll = static_cast<int>(rng() % 100);

        if (roll < insertShare) {
          const Value value = kind.Value(nextValue++);
          const auto found = reference.find(ref);
          table.Insert(key, value);
          if (found != reference.end()) {
            ++expectedDeletes;
            if constexpr (Table::kFull) {
              ASSERT_EQ(Spy::value, found->second) << "the deleter sees the old entry";
              ASSERT_EQ(kind.Ref(Spy::key), ref);
            }
          }
          reference[ref] = value;
        } else if (roll < insertShare + removeShare) {
          const auto found = reference.find(ref);
          table.Remove(key);
          if (found != reference.end()) {
            ++expectedDeletes;
            if constexpr (Table::kFull) {
              ASSERT_EQ(Spy::value, found->second);
              ASSERT_EQ(kind.Ref(Spy::key), ref);
            }
            reference.erase(found);
          }
        } else {
          const auto found = reference.find(ref);
          ASSERT_EQ(table.Find(key), found == reference.end() ? Table::kAbsent : found->second);
        }
        ASSERT_EQ(table.Count(), static_cast<int32_t>(reference.size()));
        if constexpr (Table::kFull) {
          ASSERT_EQ(Spy::calls, expectedDeletes);
        }

        if (op % 997 == 0 && table.Size() > 4 * table.Count()) {
          // The collector's root-set rule; the rebuild must not call the deleter.
          const int32_t fit = CHashTable_FitSize(table.Count(), 8);
          const int32_t expected = fit <= table.Size() ? fit : table.Size();
          table.ShrinkToFit(8);
          ASSERT_EQ(table.Size(), expected);
        }
        if (op % 499 == 0) {
          ASSERT_NO_FATAL_FAILURE(ExpectSound(table));
        }
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSound(table));
      // Every key of the universe answers as the reference does.
      for (int id = 0; id < kKeys; ++id) {
        const auto key = kind.Make(id, clustered);
        const auto found = reference.find(kind.Ref(key));
        ASSERT_EQ(table.Find(key), found == reference.end() ? Table::kAbsent : found->second) << "id " << id;
      }
      if constexpr (Table::kFull) {
        ASSERT_EQ(Spy::calls, expectedDeletes);
      }
    }
  }
}

}  // namespace
