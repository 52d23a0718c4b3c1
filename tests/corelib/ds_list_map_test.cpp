#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/array.h"
#include "core/value_compare.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_tables.h"
#include "corelib/ds_test_calls.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallS;
using dstest::Owned;

class DsListMapTest : public dstest::DsFixture {};

bool Exists(const RValue& handle, int32_t code) {
  Owned r = Call("ds_exists", {handle, Num(code)});
  return r.v.real != 0;
}

// ---------------------------------------------------------------- lists

TEST_F(DsListMapTest, ListGrowsByAnEighthButAtLeastSixteen) {
  CDS_List list;
  const RValue one = Num(1);
  for (int i = 0; i < 16; ++i) list.Add(&one);
  EXPECT_EQ(list.capacity, 16);
  list.Add(&one);
  EXPECT_EQ(list.capacity, 32);
  CDS_List big;
  big.Set(239, &one, nullptr);  // Set grows to the new count + 16
  ASSERT_EQ(big.capacity, 256);
  while (big.count < 256) big.Add(&one);
  ASSERT_EQ(big.capacity, 256);
  big.Add(&one);
  EXPECT_EQ(big.capacity, 288);
}

TEST_F(DsListMapTest, SetPastTheEndExtendsWithZerosAndInsertStopsAtCount) {
  Owned list = Call("ds_list_create");
  Call("ds_list_set", {list.v, Num(5), Num(7)});
  EXPECT_EQ(Call("ds_list_size", {list.v}).Real(), 6);
  for (int i = 0; i < 5; ++i) {
    Owned v = Call("ds_list_find_value", {list.v, Num(i)});
    EXPECT_EQ(v.Kind(), kValueNumber);
    EXPECT_EQ(v.Real(), 0);
  }
  Call("ds_list_insert", {list.v, Num(6), Num(9)});  // == count: appends
  Call("ds_list_insert", {list.v, Num(8), Num(9)});  // count + 1: nothing
  EXPECT_EQ(Call("ds_list_size", {list.v}).Real(), 7);
  EXPECT_EQ(Call("ds_list_find_value", {list.v, Num(6)}).Real(), 9);
  EXPECT_EQ(Call("ds_list_find_value", {list.v, Num(7)}).Kind(), kValueUndefined);

  auto raised = RaisedDuring([&] { Call("ds_list_replace", {list.v, Num(7), Num(1)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "ds_list_replace :: Trying to access an out-of-bounds index [| 7]");
  Owned post = Call("ds_list_set_post", {list.v, Num(9), Num(4)});
  EXPECT_EQ(post.Real(), 0);  // past the end: the old value is 0
}

TEST_F(DsListMapTest, SetRefusesPositionsTheListCannotReach) {
  // A count of position + 1 and a capacity 16 beyond it must stay in 32 bits.
  for (const char* name : {"ds_list_set", "ds_list_set_pre", "ds_list_set_post"}) {
    for (double position : {2147483647.0, 2147483647.0 - 16}) {
      Owned list = Call("ds_list_create");
      Call("ds_list_add", {list.v, Num(3)});
      Owned result;
      auto raised = RaisedDuring([&] { result = Call(name, {list.v, Num(position), Num(7)}); });
      ASSERT_EQ(raised.size(), 1u) << name << " " << position;
      EXPECT_EQ(raised[0], "DS_LIST index is too large (" + std::to_string(static_cast<int64_t>(position)) + ")\n");
      EXPECT_EQ(result.Kind(), kValueUndefined) << name;
      EXPECT_EQ(Call("ds_list_size", {list.v}).Real(), 1) << name;
      EXPECT_EQ(Call("ds_list_find_value", {list.v, Num(0)}).Real(), 3) << name;
      Call("ds_list_destroy", {list.v});
    }
  }
}

TEST_F(DsListMapTest, SortWithContradictoryComparisonsStaysInBounds) {
  // NaN, undefined and strings give unordered answers that would mislead a
  // sort that trusts its comparison; every value must survive.
  CDS_List list;
  for (int i = 0; i < 200; ++i) {
    RValue v = i % 3 == 0 ? Num(std::nan("")) : i % 3 == 1 ? Undef() : Num(200 - i);
    list.Add(&v);
  }
  list.Sort(true);
  list.Sort(false);
  EXPECT_EQ(list.count, 200);
  int nans = 0, undefs = 0;
  for (int i = 0; i < list.count; ++i) {
    if ((list.items[i].kind & kKindWordMask) == kValueUndefined) ++undefs;
    else if (std::isnan(list.items[i].real)) ++nans;
  }
  EXPECT_EQ(nans, 67);
  EXPECT_EQ(undefs, 67);
}

TEST_F(DsListMapTest, ListKeepsACollectorProxyOnlyWhileItHoldsObjects) {
  Owned list = Call("ds_list_create");
  CDS_List* l = g_DsLists.slots[list.Index()];
  Call("ds_list_add", {list.v, Num(1)});
  EXPECT_EQ(l->proxy, nullptr);
  Owned arr(Arr(Array_Create()));
  Call("ds_list_add", {list.v, arr.v});
  ASSERT_NE(l->proxy, nullptr);
  EXPECT_EQ(l->proxy->typeCode, kDsTypeList);
  DS_GCProxy* proxy = l->proxy;
  Call("ds_list_clear", {list.v});
  EXPECT_EQ(l->proxy, nullptr);
  EXPECT_EQ(proxy->typeCode, -1);  // the collector frees it; it no longer names the list
}

// The interpreter's in-place find hands a text out with a reference of its
// own: the list's copy and the one found are let go of apart, and the
// record lasts until both are. Marks stay with the stored item.
TEST_F(DsListMapTest, QuietFindOfATextTakesItsOwnReference) {
  Owned list = Call("ds_list_create");
  RValue text = Str("lantern");
  Call("ds_list_add", {list.v, text});
  Call("ds_list_mark_as_list", {list.v, Num(0)});
  RefCountedString* record = text.str;
  const int32_t before = record->refCount.load();
  RValue args[2] = {list.v, Num(0)};
  ASSERT_TRUE(DsList_QuietFindPlain(args));
  EXPECT_EQ(args[1].kind, static_cast<uint32_t>(kValueString));  // no mark
  EXPECT_EQ(args[1].flags, 0u);
  EXPECT_EQ(args[1].str, record);
  EXPECT_EQ(record->refCount.load(), before + 1);
  Call("ds_list_destroy", {list.v});
  EXPECT_EQ(record->refCount.load(), before);
  RValue_Free(&args[1]);
  RValue_Free(&text);
}

// ---------------------------------------------------------------- maps

TEST_F(DsListMapTest, AddSetAndReplaceKeepOrOverwriteAsDocumented) {
  Owned map = Call("ds_map_create");
  EXPECT_EQ(CallS("ds_map_add", {map.v, Str("k"), Num(1)}).Real(), 1);
  EXPECT_EQ(CallS("ds_map_add", {map.v, Str("k"), Num(2)}).Real(), 0);
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("k")}).Real(), 1);
  CallS("ds_map_set", {map.v, Str("k"), Num(3)});
  EXPECT_EQ(CallS("ds_map_find_value", {map.v, Str("k")}).Real(), 3);
  EXPECT_EQ(CallS("ds_map_replace", {map.v, Str("new"), Num(4)}).Real(), 0);
  EXPECT_EQ(CallS("ds_map_replace", {map.v, Str("new"), Num(5)}).Real(), 1);
  EXPECT_EQ(Call("ds_map_size", {map.v}).Real(), 2);
}

TEST_F(DsListMapTest, KeysMatchByKindRulesNotByPrecision) {
  Owned map = Call("ds_map_create");
  Call("ds_map_set", {map.v, Num(0.1 + 0.2), Num(1)});
  EXPECT_EQ(Call("ds_map_exists", {map.v, Num(0.3)}).Real(), 0);
  Call("ds_map_set", {map.v, Num(5), Num(50)});
  EXPECT_EQ(Call("ds_map_find_value", {map.v, I32(5)}).Real(), 50);
  EXPECT_EQ(Call("ds_map_find_value", {map.v, I64(5)}).Real(), 50);
  EXPECT_EQ(CallS("ds_map_exists", {map.v, Str("5")}).Real(), 0);
}

TEST_F(DsListMapTest, SetRefusesKeysThatAddAccepts) {
  Owned map = Call("ds_map_create");
  for (uint32_t kind : {kValueVec3, kValueNull, kValueIterator}) {
    auto raised = RaisedDuring([&] { Call("ds_map_set", {map.v, Kind(kind), Num(1)}); });
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised[0], "Illegal key type for ds_map");
    auto none = RaisedDuring([&] { Call("ds_map_add", {map.v, Kind(kind), Num(1)}); });
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(DsListMapTest, WalkVisitsEveryKeyOnceAndEndsOnDeletedKey) {
  Owned map = Call("ds_map_create", {Num(4)});  // few buckets: several keys share one
  for (int i = 0; i < 20; ++i) Call("ds_map_add", {map.v, Num(i), Num(i)});
  std::vector<double> seen;
  Owned key = Call("ds_map_find_first", {map.v});
  while (key.Kind() != kValueUndefined) {
    seen.push_back(key.Real());
    key = Call("ds_map_find_next", {map.v, key.v});
  }
  ASSERT_EQ(seen.size(), 20u);
  std::vector<double> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_EQ(Call("ds_map_find_previous", {map.v, Num(seen.front())}).Kind(), kValueUndefined);
  EXPECT_EQ(Call("ds_map_find_next", {map.v, Num(seen.back())}).Kind(), kValueUndefined);
  EXPECT_EQ(Call("ds_map_find_last", {map.v}).Real(), seen.back());
  // Deleting the current key while walking: the walk from it ends, as for any absent key.
  Call("ds_map_delete", {map.v, Num(seen[3])});
  EXPECT_EQ(Call("ds_map_find_next", {map.v, Num(seen[3])}).Kind(), kValueUndefined);
  EXPECT_EQ(Call("ds_map_find_next", {map.v, Num(seen[2])}).Real(), seen[4]);
}

// Far more keys than buckets: lookups, deletions and walks must give what the
// bucket chains give (a walk in bucket order, insertion order within one)
// while the map grows through its lookup sizes and after it is cleared.
TEST_F(DsListMapTest, ManyKeysInFewBucketsAreFoundAndWalkedInBucketOrder) {
  CDS_Map map(2);
  struct Model {
    double key;
    int64_t order;
  };
  std::vector<Model> live;
  int64_t next = 0;
  auto add = [&](double k) {
    const RValue key = Num(k), value = Num(k * 10);
    ASSERT_TRUE(map.Add(&key, &value));
    live.push_back({k, next++});
  };
  auto check = [&] {
    ASSERT_EQ(map.Size(), static_cast<int32_t>(live.size()));
    std::vector<Model> expected = live;
    std::stable_sort(expected.begin(), expected.end(), [&](const Model& a, const Model& b) {
      const RValue ka = Num(a.key), kb = Num(b.key);
      const uint32_t ba = CDS_Map::KeyHash(&ka) & 1u, bb = CDS_Map::KeyHash(&kb) & 1u;
      return ba != bb ? ba < bb : a.order < b.order;
    });
    std::vector<double> walked;
    for (DsMapEntry* e = map.FindFirst(); e != nullptr; e = map.FindNext(&e->key)) walked.push_back(e->key.real);
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(walked[i], expected[i].key) << i;
    for (const Model& m : live) {
      const RValue key = Num(m.key);
      DsMapEntry* e = map.Find(&key);
      ASSERT_NE(e, nullptr) << m.key;
      EXPECT_EQ(e->value.real, m.key * 10);
    }
  };
  for (int i = 0; i < 1000; ++i) add(i);
  check();
  for (int i = 0; i < 1000; i += 3) {
    const RValue key = Num(i);
    map.Delete(&key);
  }
  std::erase_if(live, [](const Model& m) { return static_cast<int>(m.key) % 3 == 0; });
  for (int i = 0; i < 1000; i += 3) {
    const RValue key = Num(i);
    EXPECT_EQ(map.Find(&key), nullptr) << i;
  }
  for (int i = 0; i < 300; i += 3) add(i);  // back in, after the others of their bucket
  check();
  map.Clear();
  live.clear();
  for (int i = 0; i < 100; ++i) add(-i);
  check();
}

// Counted keys added in order go straight into the array part, whose nodes
// lie in the part itself (which moves as it grows) and have no room for
// hashes: a chained key must never take the node of a deleted array-part
// key, the links between the two kinds must survive the part's moves, and
// iteration, finds and copies must read the array part's hashes from their
// keys as the chained nodes' from their own.
TEST_F(DsListMapTest, CountedKeysFillTheArrayPartAloneAndKeepItsNodesApart) {
  CDS_Map map(4);
  struct Model {
    RValue key;
    double value;
    int64_t order;
  };
  std::vector<Model> live;
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) texts.push_back("text" + std::to_string(i));
  int64_t next = 0;
  auto add = [&](const RValue& key) {
    const RValue value = Num(static_cast<double>(next));
    ASSERT_TRUE(map.Add(&key, &value));
    live.push_back({key, value.real, next++});
  };
  auto walkOf = [](const CDS_Map& m) {
    std::vector<double> values;
    for (const DsMapNode* node = m.FirstNode(); node != nullptr; node = m.NextNode(node)) {
      values.push_back(node->entry.value.real);
    }
    return values;
  };
  auto check = [&] {
    ASSERT_EQ(map.Size(), static_cast<int32_t>(live.size()));
    std::vector<Model> expected = live;
    std::stable_sort(expected.begin(), expected.end(), [&](const Model& a, const Model& b) {
      const uint32_t ba = CDS_Map::KeyHash(&a.key) & 3u, bb = CDS_Map::KeyHash(&b.key) & 3u;
      return ba != bb ? ba < bb : a.order < b.order;
    });
    const std::vector<double> walked = walkOf(map);
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(walked[i], expected[i].value) << i;
    for (const Model& m : live) {
      const DsMapEntry* e = map.Find(&m.key);
      ASSERT_NE(e, nullptr) << m.order;
      EXPECT_EQ(e->value.real, m.value);
    }
  };

  for (int i = 0; i < 5000; ++i) {
    add(Num(i));
    if (map.dense != nullptr) {
      ASSERT_EQ(map.denseCount, map.Size()) << "key " << i << " waited in a chain";
    }
  }
  EXPECT_EQ(map.denseSize, 8192);
  check();
  for (int i = 0; i < 5000; i += 2) {
    const RValue key = Num(i);
    map.Delete(&key);
  }
  std::erase_if(live, [](const Model& m) { return static_cast<int64_t>(m.key.real) % 2 == 0; });
  for (const std::string& t : texts) add(Str(t.c_str()));  // chained: new nodes of their own
  for (int i = 0; i < 5000; i += 2) add(Num(i));          // back into the array part's spares
  check();

  CDS_Map copy(4);
  copy.CopyFrom(&map);
  EXPECT_EQ(walkOf(copy), walkOf(map));
  const RValue last = Num(4998);
  ASSERT_NE(copy.Find(&last), nullptr);
  EXPECT_EQ(copy.Find(&last)->value.real, map.Find(&last)->value.real);
  for (Model& m : live) RValue_Free(&m.key);
}

// Whole numbers share runs of neighbouring lookup slots; every kind of key
// must still be found (and only under its own bits) once the map keeps a
// lookup table: run edges, keys a run apart, negatives, the ends of the
// whole-number range and past it, fractions, both zeros, and the integer and
// bool kinds that read as numbers.
TEST_F(DsListMapTest, KeysOfEveryRangeAreFoundThroughTheLookupTable) {
  CDS_Map map;
  std::vector<double> keys = {0.0, -0.0, 63, 64, 65, -1, -63, -64, -65, 0.5, -0.5, 1e-300, 0x1p62, -0x1p62,
                              0x1p62 + 2048, 0x1p63, 0x1p53 + 2, 1e300, -1e300};
  for (int i = 0; i < 3000; ++i) keys.push_back(i * 64.0);
  for (int i = 0; i < 500; ++i) keys.push_back(-7.0 - i);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(), [](double a, double b) {
               return a == b && std::signbit(a) == std::signbit(b);
             }),
             keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    const RValue key = Num(keys[i]), value = Num(static_cast<double>(i));
    ASSERT_TRUE(map.Add(&key, &value)) << keys[i];
  }
  ASSERT_NE(map.lookup, nullptr);
  auto expectAt = [&](const RValue& key, double index) {
    const DsMapEntry* e = map.Find(&key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value.real, index);
  };
  for (size_t i = 0; i < keys.size(); ++i) expectAt(Num(keys[i]), static_cast<double>(i));
  const auto indexOf = [&](double k) {
    const auto at = std::find_if(keys.begin(), keys.end(),
                                 [&](double x) { return x == k && std::signbit(x) == std::signbit(k); });
    return static_cast<double>(at - keys.begin());
  };
  expectAt(I32(64), indexOf(64));
  expectAt(I64(-65), indexOf(-65));
  expectAt(Bool(0), indexOf(0.0));
  const RValue fraction = Num(64.25);
  EXPECT_EQ(map.Find(&fraction), nullptr);
  for (size_t i = 0; i < keys.size(); i += 2) {
    const RValue key = Num(keys[i]);
    map.Delete(&key);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const RValue key = Num(keys[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(map.Find(&key), nullptr) << keys[i];
    } else {
      expectAt(key, static_cast<double>(i));
    }
  }
  EXPECT_EQ(map.Size(), static_cast<int32_t>(keys.size() / 2));
}

// A map under random sets, adds, replaces, deletes, raw inserts of equal
// keys, copies and clears answers every find as the matching rule does, read
// literally off a list of the entries in insertion order: the first entry of
// the key's hash that compares equal. The keys mix counted whole numbers
// (which the map keeps in its array part once it is large), their int32,
// int64, bool and reference forms (references of two kinds compare unequal
// to each other, equal to the number), -0, fractions, far numbers and texts.
TEST_F(DsListMapTest, RandomOperationsFindWhatTheMatchingRuleFinds) {
  struct Entry {
    RValue key;
    double value;
    uint32_t hash;
  };
  std::vector<RValue> pool;
  for (int i = 0; i < 1500; ++i) pool.push_back(Num(i));
  for (int i = 0; i < 1500; i += 7) {
    pool.push_back(I32(i));
    pool.push_back(I64(i + 3));
    pool.push_back(Ref(kRefDsList, i + 1));
    pool.push_back(Ref(kRefDsGrid, i + 1));
    pool.push_back(Num(i + 0.5));
    pool.push_back(Num(-1.0 - i));
    pool.push_back(Num(1e9 + i));
  }
  pool.push_back(Num(-0.0));
  pool.push_back(Bool(0));
  pool.push_back(Bool(1));
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("key" + std::to_string(i));
  for (const std::string& t : texts) pool.push_back(Str(t.c_str()));

  auto describe = [](const RValue& key) {
    return "kind " + std::to_string(key.kind & kKindWordMask) + " real " + std::to_string(key.real) + " bits " +
           std::to_string(key.i64);
  };
  auto modelFind = [&](std::vector<Entry>& model, const RValue& key) -> Entry* {
    const uint32_t hash = CDS_Map::KeyHash(&key);
    for (Entry& e : model) {
      if (e.hash == hash && RValue_Compare(&e.key, &key, g_DsPrecision, false) == 0) return &e;
    }
    return nullptr;
  };
  // Iteration order: buckets in turn, each in insertion order.
  auto ordered = [](const CDS_Map& map, std::vector<Entry> model) {
    std::stable_sort(model.begin(), model.end(), [&](const Entry& a, const Entry& b) {
      return (a.hash & static_cast<uint32_t>(map.mask)) < (b.hash & static_cast<uint32_t>(map.mask));
    });
    return model;
  };
  auto check = [&](const CDS_Map& map, std::vector<Entry>& model, int step) {
    ASSERT_EQ(map.Size(), static_cast<int32_t>(model.size())) << step;
    for (const RValue& key : pool) {
      const DsMapEntry* got = map.Find(&key);
      const Entry* want = modelFind(model, key);
      ASSERT_EQ(got != nullptr, want != nullptr) << step << " " << describe(key);
      if (want != nullptr) {
        ASSERT_EQ(got->value.real, want->value) << step << " " << describe(key);
      }
    }
    const std::vector<Entry> walk = ordered(map, model);
    size_t i = 0;
    for (const DsMapNode* node = map.FirstNode(); node != nullptr; node = map.NextNode(node), ++i) {
      ASSERT_LT(i, walk.size()) << step;
      ASSERT_EQ(node->entry.value.real, walk[i].value) << step << " at " << i;
    }
    ASSERT_EQ(i, walk.size()) << step;
  };

  std::mt19937 random(45);
  CDS_Map map;
  std::vector<Entry> model;
  double nextValue = 1;
  for (int step = 0; step < 40000; ++step) {
    const RValue& key = pool[random() % pool.size()];
    const RValue value = Num(nextValue++);
    const uint32_t hash = CDS_Map::KeyHash(&key);
    const uint32_t op = random() % 100;
    Entry* found = modelFind(model, key);
    if (op < 45) {
      map.Set(&key, &value, nullptr);
      if (found != nullptr) {
        *found = {key, value.real, hash};
      } else {
        model.push_back({key, value.real, hash});
      }
    } else if (op < 55) {
      EXPECT_EQ(map.Add(&key, &value), found == nullptr);
      if (found == nullptr) model.push_back({key, value.real, hash});
    } else if (op < 60) {
      EXPECT_EQ(map.Replace(&key, &value), found != nullptr);
      if (found != nullptr) {
        found->value = value.real;
      } else {
        model.push_back({key, value.real, hash});
      }
    } else if (op < 85) {
      map.Delete(&key);
      if (found != nullptr) model.erase(model.begin() + (found - model.data()));
    } else if (op < 90) {
      map.Insert(hash, &key, &value);  // an equal key again, behind the first
      model.push_back({key, value.real, hash});
    } else if (op == 90 && step % 4000 == 3990) {
      CDS_Map copy;
      copy.CopyFrom(&map);
      model = ordered(map, model);
      map.CopyFrom(&copy);
    } else if (op == 91 && step % 9000 == 8991) {
      map.Clear();
      model.clear();
    }
    if (step % 2000 == 1999) {
      check(map, model, step);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_NE(map.dense, nullptr) << "the counted keys should have filled an array part";
  check(map, model, -1);
}

// The pair-text reader appends equal keys without looking: the first of them
// is the one found, also once the map keeps a lookup table.
TEST_F(DsListMapTest, EqualKeysInsertedTwiceFindTheFirstUntilItIsDeleted) {
  CDS_Map map(1);
  const RValue key = Num(7), first = Num(1), second = Num(2);
  const uint32_t hash = CDS_Map::KeyHash(&key);
  // The copies go in before and after the lookup table is made; the table
  // then grows with both in one chain.
  for (int i = 0; i < 600; ++i) {
    const RValue other = Num(1000 + i);
    map.Insert(CDS_Map::KeyHash(&other), &other, &other);
    if (i == 50) map.Insert(hash, &key, &first);
    if (i == 150) map.Insert(hash, &key, &second);
  }
  EXPECT_EQ(map.Find(&key)->value.real, 1);
  map.Delete(&key);
  EXPECT_EQ(map.Find(&key)->value.real, 2);
  map.Delete(&key);
  EXPECT_EQ(map.Find(&key), nullptr);
  EXPECT_EQ(map.Size(), 600);
}

// The array part's new entries join their buckets only once something reads
// or changes the order. Each reader, on a map whose last hundred counted keys
// came after the last walk, must see them where adding them at once would
// have put them: the walk, the last entry, next and previous of a waiting
// key, a copy (into one bucket, where its order is the source's walk), and
// the changes that relink (a delete, a chained key after them).
TEST_F(DsListMapTest, ReadersOfTheOrderSeeNewCountedKeysWhereTheirBucketsPutThem) {
  const RValue text = Str("after");
  auto build = [](CDS_Map& map) {
    for (int i = 0; i < 400; ++i) {
      const RValue key = Num(i);
      map.Set(&key, &key, nullptr);
      if (i == 300) {
        ASSERT_NE(map.FirstNode(), nullptr);  // the walk so far
      }
    }
    ASSERT_NE(map.dense, nullptr);
  };
  // The walk of the keys as values, in bucket order then insertion order.
  auto expected = [](std::vector<RValue> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const RValue& a, const RValue& b) {
      return (CDS_Map::KeyHash(&a) & 3u) < (CDS_Map::KeyHash(&b) & 3u);
    });
    std::vector<double> values;
    for (const RValue& k : keys) values.push_back(k.kind == kValueString ? -1 : k.real);
    return values;
  };
  auto walkOf = [](const CDS_Map& map) {
    std::vector<double> values;
    for (const DsMapNode* node = map.FirstNode(); node != nullptr; node = map.NextNode(node)) {
      values.push_back(node->entry.value.real);
    }
    return values;
  };
  std::vector<RValue> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(Num(i));
  const std::vector<double> order = expected(keys);
  // A waiting key with keys on both sides of it in the order.
  size_t at = 1;
  while (order[at] < 300 || at + 1 == order.size()) ++at;
  const RValue waiting = Num(order[at]);

  struct Reader {
    const char* name;
    std::function<std::vector<double>(CDS_Map&)> read;
    std::vector<double> want;
  };
  std::vector<RValue> withText = keys;
  withText.push_back(text);
  std::vector<double> withoutWaiting = order;
  withoutWaiting.erase(withoutWaiting.begin() + static_cast<std::ptrdiff_t>(at));
  const std::vector<Reader> readers = {
      {"walk", [&](CDS_Map& map) { return walkOf(map); }, order},
      {"last", [](CDS_Map& map) { return std::vector<double>{map.FindLast()->value.real}; }, {order.back()}},
      {"next", [&](CDS_Map& map) { return std::vector<double>{map.FindNext(&waiting)->value.real}; }, {order[at + 1]}},
      {"previous",
       [&](CDS_Map& map) { return std::vector<double>{map.FindPrevious(&waiting)->value.real}; },
       {order[at - 1]}},
      {"copy",
       [&](CDS_Map& map) {
         CDS_Map one(1);
         one.CopyFrom(&map);
         return walkOf(one);
       },
       order},
      {"delete",
       [&](CDS_Map& map) {
         map.Delete(&waiting);
         return walkOf(map);
       },
       withoutWaiting},
      {"chained key",
       [&](CDS_Map& map) {
         const RValue minusOne = Num(-1);
         map.Set(&text, &minusOne, nullptr);
         return walkOf(map);
       },
       expected(withText)},
  };
  for (const Reader& reader : readers) {
    CDS_Map map(4);
    build(map);
    if (HasFatalFailure()) return;
    EXPECT_EQ(reader.read(map), reader.want) << reader.name;
  }
}

// Clearing releases the values of entries no walk has seen yet (they are in
// no bucket), and a cascade reaches their containers.
TEST_F(DsListMapTest, ClearReleasesCountedKeysAddedSinceTheLastWalk) {
  CDS_Map map;
  for (int i = 0; i < 600; ++i) {
    const RValue key = Num(i);
    map.Set(&key, &key, nullptr);
  }
  RValue held = Str("held");
  for (int i = 600; i < 610; ++i) {
    const RValue key = Num(i);
    map.Set(&key, &held, nullptr);
  }
  ASSERT_EQ(held.str->refCount.load(), 11);
  map.Clear();
  EXPECT_EQ(held.str->refCount.load(), 1);
  EXPECT_EQ(map.FirstNode(), nullptr);
  RValue_Free(&held);
}

TEST_F(DsListMapTest, DestroyCascadesIntoListsOfCountedKeysAddedSinceTheLastWalk) {
  Owned map = Call("ds_map_create");
  for (int i = 0; i < 600; ++i) Call("ds_map_add", {map.v, Num(i), Num(i)});  // past the array part's start
  Owned early = Call("ds_list_create");
  CallS("ds_map_add_list", {map.v, Num(600), early.v});
  Call("ds_map_find_first", {map.v});
  Owned late = Call("ds_list_create");
  CallS("ds_map_add_list", {map.v, Num(601), late.v});
  Call("ds_map_add", {map.v, Num(602), Num(602)});
  Call("ds_map_destroy", {map.v});
  EXPECT_FALSE(Exists(early.v, kDsTypeList));
  EXPECT_FALSE(Exists(late.v, kDsTypeList));
}

TEST_F(DsListMapTest, KeysToArrayAppendsToTheGivenArray) {
  Owned map = Call("ds_map_create");
  Call("ds_map_add", {map.v, Num(1), Num(10)});
  Call("ds_map_add", {map.v, Num(2), Num(20)});
  RefCountedArray* a = Array_Create();
  Owned arr(Arr(a));
  const RValue minusOne = Num(-1);
  for (int i = 0; i < 3; ++i) Array_SetElement(&arr.v, &minusOne, nullptr, i);
  ASSERT_EQ(arr.v.arr->length, 3);
  Owned result = Call("ds_map_keys_to_array", {map.v, arr.v});
  ASSERT_EQ(result.Kind(), kValueArray);
  EXPECT_EQ(result.v.arr->length, 5);
  auto raised = RaisedDuring([&] { Call("ds_map_values_to_array", {map.v, Num(1)}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "expected array got number\n");
}

TEST_F(DsListMapTest, ReplaceMapRefusesItselfAndDeadMaps) {
  Owned map = Call("ds_map_create");
  auto self = RaisedDuring([&] { CallS("ds_map_replace_map", {map.v, Str("k"), map.v}); });
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0], "Unable to use same map for replace");
  auto dead = RaisedDuring([&] { CallS("ds_map_replace_map", {map.v, Str("k"), Num(40)}); });
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0], "Invalid map index for value");
}

// ---------------------------------------------------------------- nesting

TEST_F(DsListMapTest, DestroyCascadesIntoMarkedMapsAndLists) {
  Owned outer = Call("ds_map_create");
  Owned inner = Call("ds_map_create");
  Owned list = Call("ds_list_create");
  CallS("ds_map_add_map", {outer.v, Str("m"), inner.v});
  CallS("ds_map_add_list", {outer.v, Str("l"), list.v});
  EXPECT_TRUE(CallS("ds_map_is_map", {outer.v, Str("m")}).v.real != 0);
  EXPECT_TRUE(CallS("ds_map_is_list", {outer.v, Str("l")}).v.real != 0);
  // What scripts read carries no mark.
  Owned read = CallS("ds_map_find_value", {outer.v, Str("m")});
  EXPECT_EQ(read.v.kind & kDsMarkBits, 0u);
  Call("ds_map_destroy", {outer.v});
  EXPECT_FALSE(Exists(outer.v, kDsTypeMap));
  EXPECT_FALSE(Exists(inner.v, kDsTypeMap));
  EXPECT_FALSE(Exists(list.v, kDsTypeList));
}

TEST_F(DsListMapTest, CascadeSparesAContainerThatReusedTheSlot) {
  Owned outer = Call("ds_map_create");
  Owned list = Call("ds_list_create");
  CallS("ds_map_add_list", {outer.v, Str("l"), list.v});
  Call("ds_list_destroy", {list.v});      // destroyed elsewhere
  Owned reused = Call("ds_list_create");  // takes the same slot
  ASSERT_EQ(reused.Index(), list.Index());
  Call("ds_list_add", {reused.v, Num(42)});
  Call("ds_map_destroy", {outer.v});
  ASSERT_TRUE(Exists(reused.v, kDsTypeList));
  EXPECT_EQ(Call("ds_list_find_value", {reused.v, Num(0)}).Real(), 42);
}

TEST_F(DsListMapTest, CopiesKeepMarksAndShareTheNestedContainers) {
  Owned first = Call("ds_map_create");
  Owned second = Call("ds_map_create");
  Owned list = Call("ds_list_create");
  CallS("ds_map_add_list", {first.v, Str("l"), list.v});
  Call("ds_map_copy", {second.v, first.v});
  EXPECT_TRUE(CallS("ds_map_is_list", {first.v, Str("l")}).v.real != 0);
  EXPECT_TRUE(CallS("ds_map_is_list", {second.v, Str("l")}).v.real != 0);
  EXPECT_EQ(CallS("ds_map_find_value", {second.v, Str("l")}).Index(), list.Index());
  // Both own it: destroying the first destroys it, and the second's mark then
  // names an empty slot that a newer list may take without being destroyed.
  Call("ds_map_destroy", {first.v});
  EXPECT_FALSE(Exists(list.v, kDsTypeList));
  Owned reused = Call("ds_list_create");
  ASSERT_EQ(reused.Index(), list.Index());
  Call("ds_map_destroy", {second.v});
  EXPECT_TRUE(Exists(reused.v, kDsTypeList));

  Owned from = Call("ds_list_create");
  Owned to = Call("ds_list_create");
  Owned inner = Call("ds_map_create");
  Call("ds_list_add", {from.v, Num(1), inner.v});
  Call("ds_list_mark_as_map", {from.v, Num(1)});
  Call("ds_list_copy", {to.v, from.v});
  EXPECT_TRUE(Call("ds_list_is_map", {to.v, Num(1)}).v.real != 0);
  EXPECT_FALSE(Call("ds_list_is_map", {to.v, Num(0)}).v.real != 0);
  Call("ds_list_destroy", {to.v});
  EXPECT_FALSE(Exists(inner.v, kDsTypeMap));
  Call("ds_list_destroy", {from.v});  // the copy destroyed it already: nothing twice
  EXPECT_FALSE(Exists(from.v, kDsTypeList));
}

// Copying a list that was never filled (no storage at all) empties the
// destination for good: its old storage is gone, and later stores make new.
TEST_F(DsListMapTest, CopyingAnUnfilledListLeavesAnEmptyListThatStillGrows) {
  Owned empty = Call("ds_list_create");
  Owned to = Call("ds_list_create");
  for (int k = 0; k < 3; ++k) Call("ds_list_add", {to.v, Num(k)});
  Call("ds_list_copy", {to.v, empty.v});
  EXPECT_EQ(Call("ds_list_size", {to.v}).v.real, 0);
  Call("ds_list_set", {to.v, Num(2), Num(7)});
  Call("ds_list_add", {to.v, Num(8)});
  EXPECT_EQ(Call("ds_list_size", {to.v}).v.real, 4);
  EXPECT_EQ(Call("ds_list_find_value", {to.v, Num(2)}).v.real, 7);
  EXPECT_EQ(Call("ds_list_find_value", {to.v, Num(3)}).v.real, 8);
}

TEST_F(DsListMapTest, CyclesOfMarksAreDestroyedOnce) {
  Owned a = Call("ds_map_create");
  Owned b = Call("ds_map_create");
  CallS("ds_map_add_map", {a.v, Str("b"), b.v});
  CallS("ds_map_add_map", {b.v, Str("a"), a.v});
  CallS("ds_map_add_map", {a.v, Str("self"), a.v});
  Owned l = Call("ds_list_create");
  Call("ds_list_add", {l.v, l.v});
  Call("ds_list_mark_as_list", {l.v, Num(0)});
  Call("ds_map_destroy", {a.v});
  EXPECT_FALSE(Exists(a.v, kDsTypeMap));
  EXPECT_FALSE(Exists(b.v, kDsTypeMap));
  Call("ds_list_clear", {l.v});  // owning itself: the mark goes, the list stays
  EXPECT_TRUE(Exists(l.v, kDsTypeList));
  EXPECT_EQ(Call("ds_list_size", {l.v}).Real(), 0);
  // Clearing a map whose inner map owns it back leaves the cleared map alive.
  Owned c = Call("ds_map_create");
  Owned d = Call("ds_map_create");
  CallS("ds_map_add_map", {c.v, Str("d"), d.v});
  CallS("ds_map_add_map", {d.v, Str("c"), c.v});
  Call("ds_map_clear", {c.v});
  EXPECT_TRUE(Exists(c.v, kDsTypeMap));
  EXPECT_FALSE(Exists(d.v, kDsTypeMap));
}

TEST_F(DsListMapTest, ListMarksAnswerAndOutOfRangeGivesMinusOne) {
  Owned list = Call("ds_list_create");
  Owned inner = Call("ds_map_create");
  Call("ds_list_add", {list.v, inner.v});
  Owned marked = Call("ds_list_mark_as_map", {list.v, Num(0)});
  EXPECT_EQ(marked.v.kind & kDsMarkBits, 0u);
  EXPECT_TRUE(Call("ds_list_is_map", {list.v, Num(0)}).v.real != 0);
  EXPECT_FALSE(Call("ds_list_is_list", {list.v, Num(0)}).v.real != 0);
  EXPECT_EQ(Call("ds_list_mark_as_list", {list.v, Num(3)}).Real(), -1);
  EXPECT_EQ(Call("ds_list_is_map", {list.v, Num(3)}).Kind(), kValueUndefined);
  Call("ds_list_clear", {list.v});
  EXPECT_FALSE(Exists(inner.v, kDsTypeMap));
}

// ---------------------------------------------------------------- tables

TEST_F(DsListMapTest, RegistersAllBuiltinsInTheirGroupOrder) {
  ASSERT_EQ(g_BuiltinFunctionCount, 137);
  const struct {
    int32_t index;
    const char* name;
  } marks[] = {{0, "ds_set_precision"}, {1, "ds_exists"},         {2, "ds_stack_create"},
               {13, "ds_queue_create"}, {25, "ds_list_create"},   {48, "ds_map_create"},
               {78, "ds_map_secure_load_buffer"}, {80, "ds_priority_create"}, {96, "ds_grid_create"},
               {136, "ds_grid_to_mp_grid"}};
  for (const auto& m : marks) EXPECT_STREQ(g_BuiltinFunctions[m.index].name, m.name);
}

TEST_F(DsListMapTest, SlotsAreReusedLowestFirstAndTablesGrowBySixteen) {
  Owned l0 = Call("ds_list_create");
  Owned l1 = Call("ds_list_create");
  Owned l2 = Call("ds_list_create");
  Call("ds_list_destroy", {l1.v});
  Owned again = Call("ds_list_create");
  EXPECT_EQ(again.Index(), 1);
  EXPECT_EQ(g_DsLists.count, 3);
  std::vector<Owned> stacks;
  for (int i = 0; i < 17; ++i) stacks.push_back(Call("ds_stack_create"));
  EXPECT_EQ(g_DsStacks.capacity, 32);
}

TEST_F(DsListMapTest, ExistsTellsKindsApartAndNeverRaises) {
  Owned map = Call("ds_map_create");
  Owned list = Call("ds_list_create");
  EXPECT_TRUE(Exists(map.v, kDsTypeMap));
  EXPECT_FALSE(Exists(map.v, kDsTypeList));
  EXPECT_TRUE(Exists(Num(0), kDsTypeList));
  EXPECT_FALSE(Exists(Undef(), kDsTypeList));
  EXPECT_FALSE(Exists(Num(0), 9));
  EXPECT_FALSE(Exists(Num(-1), kDsTypeMap));
}

TEST_F(DsListMapTest, DestroyingTwiceRaisesForGridsOnly) {
  Owned grid = Call("ds_grid_create", {Num(2), Num(2)});
  Call("ds_grid_destroy", {grid.v});
  auto raised = RaisedDuring([&] { Call("ds_grid_destroy", {grid.v}); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "ds_grid_destroy argument 1 invalid reference to (ds_grid) - requested " +
                           std::to_string(grid.Index()) + " max is " + std::to_string(g_DsGrids.count));
  Owned list = Call("ds_list_create");
  Call("ds_list_destroy", {list.v});
  EXPECT_TRUE(RaisedDuring([&] { Call("ds_list_destroy", {list.v}); }).empty());
}

TEST_F(DsListMapTest, FreeAllEmptiesEveryTableAndTellsTheEventLayer) {
  static int told = 0;
  told = 0;
  Ds_SetFreeAllHook([] { ++told; });
  Owned map = Call("ds_map_create");
  Owned grid = Call("ds_grid_create", {Num(1), Num(1)});
  Ds_FreeAll();
  Ds_SetFreeAllHook(nullptr);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(Exists(map.v, kDsTypeMap));
  EXPECT_FALSE(Exists(grid.v, kDsTypeGrid));
  EXPECT_EQ(Call("ds_map_create").Index(), 0);
}

// ---------------------------------------------------------------- services

TEST_F(DsListMapTest, ServicesCheckTheIndexAndKeepTheFirstOfEqualKeys) {
  const DsMapTriple triples[] = {{"status", 200, nullptr}, {"status", 404, nullptr}, {"url", 0, "http://x"}};
  const int32_t map = DsMap_CreateWith(3, triples);
  RValue out;
  ASSERT_TRUE(DsMap_FindValue(map, "status", &out));
  EXPECT_EQ(out.real, 200);
  ASSERT_TRUE(DsMap_FindValue(map, "url", &out));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&out), "http://x");
  RValue_Free(&out);
  EXPECT_FALSE(DsMap_AddString(map + 7, "a", "b"));
  EXPECT_FALSE(DsMap_AddReal(-1, "a", 1));
  EXPECT_FALSE(DsMap_TryAddBool(map, nullptr, true));
  EXPECT_TRUE(DsMap_TryAddReal(map, "status", 1));  // present already: still true
  EXPECT_TRUE(DsMap_AddInt64(map, "big", INT64_C(1) << 40));
  ASSERT_TRUE(DsMap_FindValue(map, "big", &out));
  EXPECT_EQ(out.kind, kValueInt64);
  auto raised = RaisedDuring([&] { EXPECT_EQ(DsList_Get(99), nullptr); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Data structure with index does not exist.");
  DestroyDsMap(map, true);
  EXPECT_EQ(DsMap_Get(map), nullptr);
}

TEST_F(DsListMapTest, WorkerThreadsFillOneMapUnderTheLock) {
  const int32_t map = DsMap_Create();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, map] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        if (i % 2 == 0) DsMap_AddReal(map, key.c_str(), i); else DsMap_AddString(map, key.c_str(), "v");
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(DsMap_Get(map)->Size(), kThreads * kPerThread);
}

}  // namespace
