// String keys of CDS_Map: the text comparison that settles a match before the
// full comparison does, and the map's cache of the keys it found (by the
// records they came in), against the matching rule (the first entry whose key
// hashes as the text's CRC-32 and compares equal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/rvalue.h"
#include "core/value_compare.h"
#include "base/mutex.h"
#include "corelib/builtin_call.h"
#include "corelib/digest.h"
#include "corelib/ds_map.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_tables.h"
#include "corelib/ds_test_calls.h"
#include "support/test_values.h"

namespace {

using testvalues::Num;

// A string value of exactly these bytes (NULs included), count 1.
RValue Bytes(const std::string& bytes) {
  RValue v{};
  v.kind = kValueString;
  v.str = RefCountedString::NewCopy(bytes.data(), bytes.size());
  return v;
}

// A string value without a record, or with a record without text.
RValue NoRecord() {
  RValue v{};
  v.kind = kValueString;
  v.str = nullptr;
  return v;
}
RValue NoText() {
  RValue v{};
  v.kind = kValueString;
  v.str = RefCountedString::NewCopy(nullptr, 0);
  return v;
}

// Gives the record another text of its length, as when a record freed is made
// again at the same address with other text.
void Overwrite(RValue& record, const std::string& bytes) {
  ASSERT_EQ(record.str->Length(), bytes.size());
  std::memcpy(record.str->InlineText(), bytes.data(), bytes.size());
}

// Pairs of texts of one length with one CRC-32: only the comparison tells
// them apart. Their lengths reach each way the short-text comparison reads.
struct Collision {
  const char* a;
  const char* b;
};
constexpr Collision kCollisions[] = {
    {"58FLGg", "7Inosr"},                              // 6 bytes
    {"wNb2XIhD4YEt", "wz4ytCx1uXCP"},                  // 12
    {"wdqBLh7blgcOAHMAdFy9", "wcUDr2F6W2zNQVMYmMWb"},  // 20
};

// The key hash as the matching rule states it: a string's is the CRC-32 of
// its text up to the terminator.
uint32_t RuleHash(const RValue& key) {
  if ((key.kind & kKindWordMask) != kValueString) return CDS_Map::KeyHash(&key);
  return CRC32_CalcString(key.str != nullptr ? key.str->text : nullptr);
}

bool RuleMatches(const RValue& stored, const RValue& key) {
  return RuleHash(stored) == RuleHash(key) && RValue_Compare(&stored, &key, g_DsPrecision, false) == 0;
}

// Everything a key holds that a walk over the map shows: its kind, and its
// number's bits or its text's bytes through the record's length (a NUL and
// what follows included), or that it has no record or no text.
std::string KeyBytes(const RValue& key) {
  if ((key.kind & kKindWordMask) != kValueString) {
    std::string bits(sizeof key.real, '\0');
    std::memcpy(bits.data(), &key.real, sizeof key.real);
    return std::to_string(key.kind) + ":" + bits;
  }
  if (key.str == nullptr) return "no record";
  if (key.str->text == nullptr) return "no text";
  return "text:" + std::string(key.str->text, key.str->Length());
}

// A map of a few buckets holding `fill` other keys besides: from 64 keys on
// it finds them through its lookup table rather than the buckets.
struct FilledMap {
  explicit FilledMap(int fill) : map(16) {
    for (int i = 0; i < fill; ++i) {
      RValue k = Bytes("filler" + std::to_string(i));
      const RValue v = Num(-1);
      map.Add(&k, &v);
      RValue_Free(&k);
    }
  }
  CDS_Map map;
};

TEST(DsMapStringKey, TextsMatchAsTheComparisonSaysWhateverTheirRecords) {
  struct Case {
    RValue stored;
    RValue key;
    bool match;
    const char* what;
  };
  std::vector<Case> cases = {
      {Bytes("word12_1"), Bytes("word12_1"), true, "two records of one text"},
      {Bytes(std::string("ab\0x", 4)), Bytes("ab"), true, "a NUL ends the text"},
      {Bytes(std::string("ab\0x", 4)), Bytes(std::string("ab\0y", 4)), true, "bytes past a NUL do not count"},
      {Bytes(""), NoText(), true, "a record without text is the empty text"},
      {NoRecord(), Bytes(""), true, "no record is the empty text"},
      {Bytes("word12_1"), Bytes("word12_2"), false, "another text"},
  };
  for (const Collision& c : kCollisions) cases.push_back({Bytes(c.a), Bytes(c.b), false, c.a});
  for (int fill : {0, 100}) {
    for (const Case& c : cases) {
      ASSERT_EQ(RuleMatches(c.stored, c.key), c.match) << c.what;
      FilledMap filled(fill);
      const RValue value = Num(7);
      ASSERT_TRUE(filled.map.Add(&c.stored, &value));
      const DsMapEntry* found = filled.map.Find(&c.key);
      EXPECT_EQ(found != nullptr, c.match) << c.what << ", " << fill << " other keys";
      if (found != nullptr) {
        EXPECT_EQ(found->value.real, 7) << c.what;
      }
      EXPECT_NE(filled.map.Find(&c.stored), nullptr) << c.what;
    }
  }
  for (Case& c : cases) {
    RValue_Free(&c.stored);
    RValue_Free(&c.key);
  }
}

// A record may carry text past its length (one made on the stack for a
// moment counts none of it): only the terminator says where its text ends,
// so texts that agree up to the length are not yet one text.
TEST(DsMapStringKey, RecordsCountingLessThanTheirTextCompareTheWholeText) {
  for (const Collision& c : kCollisions) {
    auto shortRecord = [](RefCountedString& record, const char* text) {
      record.text = text;
      record.refCount.store(1, std::memory_order_relaxed);
      record.length = RefCountedString::kStaticBit;  // length 0
    };
    RefCountedString a, b, again;
    shortRecord(a, c.a);
    shortRecord(b, c.b);
    shortRecord(again, c.a);
    auto valueOf = [](RefCountedString* record) {
      RValue v{};
      v.kind = kValueString;
      v.str = record;
      return v;
    };
    const RValue keyA = valueOf(&a), keyB = valueOf(&b), keyAgain = valueOf(&again);
    RValue plain = Bytes(c.a);
    {
      CDS_Map map;
      const RValue value = Num(3);
      map.Add(&keyA, &value);
      EXPECT_EQ(map.Find(&keyB), nullptr) << c.a;
      ASSERT_NE(map.Find(&keyAgain), nullptr) << c.a;
      ASSERT_NE(map.Find(&plain), nullptr) << c.a;
    }
    RValue_Free(&plain);
    EXPECT_EQ(a.refCount.load(), 1) << "the map let its copy of the key go";
    a.text = b.text = again.text = nullptr;  // static text: nothing to free
  }
}

// The map remembers the records it found texts by; another text may come in
// a record at the same address (one freed and made again), and must be found
// as itself.
TEST(DsMapStringKey, ARecordAtTheAddressOfARememberedKeyIsFoundByItsOwnText) {
  for (int fill : {0, 100}) {
    FilledMap filled(fill);
    CDS_Map& map = filled.map;
    RValue apple = Bytes("apple"), apply = Bytes("apply");
    const RValue one = Num(1), two = Num(2);
    map.Add(&apple, &one);
    map.Add(&apply, &two);
    RValue key = Bytes("apple");
    ASSERT_EQ(map.Find(&key)->value.real, 1);
    Overwrite(key, "apply");
    ASSERT_NE(map.Find(&key), nullptr);
    EXPECT_EQ(map.Find(&key)->value.real, 2) << fill;
    Overwrite(key, std::string("appl\0", 5));
    EXPECT_EQ(map.Find(&key), nullptr) << fill;
    Overwrite(key, "apple");
    EXPECT_EQ(map.Find(&key)->value.real, 1) << fill;
    for (RValue* v : {&apple, &apply, &key}) RValue_Free(v);
  }
}

// A remembered record whose text changed is compared with its entry's key (a
// record of its own) at every byte, whatever the length: a change anywhere,
// to a terminator too, makes it another text.
TEST(DsMapStringKey, ARememberedRecordIsComparedWithItsEntrysKeyAtEveryByte) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    CDS_Map map;
    RValue stored = Bytes(text);
    const RValue one = Num(1);
    map.Add(&stored, &one);
    RValue key = Bytes(text);
    for (size_t at = 0; at < length; ++at) {
      for (char other : {'#', '\0'}) {
        ASSERT_NE(map.Find(&key), nullptr) << length;
        std::string changed = text;
        changed[at] = other;
        Overwrite(key, changed);
        ASSERT_FALSE(RuleMatches(stored, key));
        EXPECT_EQ(map.Find(&key), nullptr) << "length " << length << ", changed at " << at;
        Overwrite(key, text);
      }
    }
    EXPECT_NE(map.Find(&key), nullptr) << length;
    RValue_Free(&stored);
    RValue_Free(&key);
  }
}

// After each change that frees or empties entries, a text found before is
// looked up afresh: the entry it names is gone (or stands elsewhere now, or
// its memory holds another entry: a node freed is the first taken again, and
// the blocks of a cleared map come back for the same sizes).
TEST(DsMapStringKey, RememberedKeysAreForgottenWhenEntriesGo) {
  struct Case {
    const char* what;
    void (*change)(CDS_Map& map, const RValue& key);
    double expected;  // the value found afterwards; NaN: none
  };
  const double kNone = std::nan("");
  const Case cases[] = {
      {"delete", [](CDS_Map& map, const RValue& key) { map.Delete(&key); }, kNone},
      {"delete and add again",
       [](CDS_Map& map, const RValue& key) {
         map.Delete(&key);
         const RValue v = Num(5);
         map.Add(&key, &v);
       },
       5},
      {"clear", [](CDS_Map& map, const RValue&) { map.Clear(); }, kNone},
      {"clear, then the text twice",
       [](CDS_Map& map, const RValue& key) {
         map.Clear();
         const RValue first = Num(6), second = Num(7);
         map.Add(&key, &first);
         map.Insert(CDS_Map::KeyHash(&key), &key, &second);
       },
       6},
      {"copy over",
       [](CDS_Map& map, const RValue& key) {
         CDS_Map other;
         const RValue v = Num(6);
         other.Add(&key, &v);
         map.CopyFrom(&other);
       },
       6},
      {"copy over the text twice",
       [](CDS_Map& map, const RValue& key) {
         CDS_Map other;
         const RValue first = Num(6), second = Num(7);
         other.Add(&key, &first);
         other.Insert(CDS_Map::KeyHash(&key), &key, &second);
         map.CopyFrom(&other);
       },
       6},
      {"the first of two equal keys deleted",
       [](CDS_Map& map, const RValue& key) {
         const RValue v = Num(8);
         map.Insert(CDS_Map::KeyHash(&key), &key, &v);
         ASSERT_EQ(map.Find(&key)->value.real, 1);
         map.Delete(&key);
       },
       8},
  };
  for (int fill : {0, 100}) {
    for (const Case& c : cases) {
      FilledMap filled(fill);
      CDS_Map& map = filled.map;
      // The text's node is not the first: a second node of the text made
      // later takes its memory.
      RValue plum = Bytes("plum"), key = Bytes("pear");
      const RValue none = Num(-1), one = Num(1);
      map.Add(&plum, &none);
      map.Add(&key, &one);
      ASSERT_EQ(map.Find(&key)->value.real, 1);
      c.change(map, key);
      const DsMapEntry* found = map.Find(&key);
      if (std::isnan(c.expected)) {
        EXPECT_EQ(found, nullptr) << c.what << ", " << fill << " other keys";
      } else {
        ASSERT_NE(found, nullptr) << c.what << ", " << fill << " other keys";
        EXPECT_EQ(found->value.real, c.expected) << c.what << ", " << fill << " other keys";
      }
      RValue_Free(&plum);
      RValue_Free(&key);
    }
  }
}

// A new map remembers nothing, whatever its memory held before: here the
// address of the very record looked up, everywhere, and a node of its text.
TEST(DsMapStringKey, ANewMapRemembersNothing) {
  RValue key = Bytes("pear");
  DsMapChainedNode stale{};
  stale.entry.key = key;
  stale.entry.value = Num(13);
  alignas(CDS_Map) unsigned char storage[sizeof(CDS_Map)];
  const auto address = reinterpret_cast<uintptr_t>(key.str);
  for (size_t i = 0; i + sizeof address <= sizeof storage; i += sizeof address) {
    std::memcpy(storage + i, &address, sizeof address);
  }
  CDS_Map* map = new (storage) CDS_Map(16);
  for (DsMapChainedNode*& node : map->hintNodes) node = &stale;
  EXPECT_EQ(map->Find(&key), nullptr);
  map->~CDS_Map();
  RValue_Free(&key);
}

// The text below reads as 1 and hashes as the number 1.000001 does (its last
// ten digits were chosen so). Stored first, the number does not match the
// text under the default precision, but does under a coarser one: it is then
// the text's first match, though the text's own entry was found before.
TEST(DsMapStringKey, AFindPastAnotherKeyOfItsHashIsNotTakenAsTheKeysFirstMatch) {
  const RValue number = Num(1.000001), one = Num(1), two = Num(2);
  RValue text = Bytes("1.000000000000000000003008778455");
  ASSERT_EQ(CDS_Map::KeyHash(&text), CDS_Map::KeyHash(&number));
  CDS_Map map;
  map.Add(&number, &one);
  ASSERT_TRUE(map.Add(&text, &two));
  EXPECT_EQ(map.Find(&text)->value.real, 2);
  EXPECT_EQ(map.Find(&text)->value.real, 2);
  const double precision = g_DsPrecision;
  g_DsPrecision = 1e-5;
  EXPECT_EQ(map.Find(&text)->value.real, 1);
  g_DsPrecision = precision;
  RValue_Free(&text);
}

// Under the coarser precision a set by the number finds the text's entry and
// gives it the number as key: the text's record, remembered there before, then
// meets a number key, which only the full comparison matches.
TEST(DsMapStringKey, ATextWhoseEntryTookANumberKeyMeetsTheNumber) {
  const RValue number = Num(1.000001), two = Num(2), nine = Num(9);
  RValue text = Bytes("1.000000000000000000003008778455");
  CDS_Map map;
  map.Add(&text, &two);
  ASSERT_EQ(map.Find(&text)->value.real, 2);
  const double precision = g_DsPrecision;
  g_DsPrecision = 1e-5;
  map.Set(&number, &nine, nullptr);
  ASSERT_EQ(map.Size(), 1);
  ASSERT_EQ(map.FindFirst()->key.kind, kValueNumber);
  EXPECT_EQ(map.Find(&text)->value.real, 9);
  g_DsPrecision = precision;
  EXPECT_EQ(map.Find(&text), nullptr);
  RValue_Free(&text);
}

// Random sets, adds, replaces, deletes, raw inserts of equal keys, copies and
// clears over string keys (and a few numbers), each key either a record kept
// for the whole run or a new record of its text made for the one call (a
// new record often takes the address of the last one freed). Most keys come
// from a small set that changes now and then, as a loop cycles over a few
// keys, and in calm spells nothing is deleted, so the map's cache of keys
// fills and is hit; the precision changes now and then, which decides
// whether a number and a text of one hash match. Every find, right after
// each change and over the whole pool now and then, and the iteration order
// answer as the matching rule read off a list of the entries in insertion
// order: the first entry of the key's hash that compares equal, which a set
// gives the key it was handed; iteration bucket by bucket (hash and mask),
// each in insertion order.
TEST(DsMapStringKey, RandomOperationsFindWhatTheMatchingRuleFinds) {
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("word" + std::to_string(i % 50) + "_" + std::to_string(i / 50));
  for (const Collision& c : kCollisions) {
    texts.push_back(c.a);
    texts.push_back(c.b);
  }
  for (const char* t : {"", "5", "ab", "1.000000000000000000003008778455"}) texts.push_back(t);
  texts.push_back(std::string("ab\0x", 4));
  texts.push_back(std::string("ab\0y", 4));
  std::vector<RValue> kept;
  for (const std::string& t : texts) kept.push_back(Bytes(t));
  kept.push_back(NoText());
  kept.push_back(NoRecord());
  for (int i = 0; i < 6; ++i) kept.push_back(Num(i));
  kept.push_back(Num(1.000001));  // hashes as the text above, matches it under a coarse precision
  // A key for one call: the kept record, or a new one of its text.
  auto keyFor = [&](size_t k, bool fresh) {
    if (!fresh || k >= texts.size()) {
      RValue v{};
      RValue_CopyConstruct(&v, &kept[k]);  // the same record, one more reference
      return v;
    }
    return Bytes(texts[k]);
  };

  struct Entry {
    RValue key;  // a counted copy
    double value;
    uint32_t hash;
  };
  std::vector<Entry> model;
  auto modelFind = [&](const RValue& key) -> Entry* {
    const uint32_t hash = RuleHash(key);
    for (Entry& e : model) {
      if (e.hash == hash && RValue_Compare(&e.key, &key, g_DsPrecision, false) == 0) return &e;
    }
    return nullptr;
  };
  auto copyOf = [](const RValue& key) {
    RValue v{};
    RValue_CopyConstruct(&v, &key);
    return v;
  };
  auto release = [](Entry& e) { RValue_Free(&e.key); };
  auto checkFind = [&](const CDS_Map& map, const RValue& key, int step) {
    const DsMapEntry* got = map.Find(&key);
    const Entry* want = modelFind(key);
    ASSERT_EQ(got != nullptr, want != nullptr) << "step " << step << " " << RValue_GetStringOrEmpty(&key);
    if (want != nullptr) {
      ASSERT_EQ(got->value.real, want->value) << "step " << step;
    }
  };
  auto checkAll = [&](const CDS_Map& map, int step) {
    ASSERT_EQ(map.Size(), static_cast<int32_t>(model.size())) << step;
    for (size_t k = 0; k < kept.size(); ++k) {
      for (bool fresh : {false, true}) {
        RValue key = keyFor(k, fresh);
        checkFind(map, key, step);
        RValue_Free(&key);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    std::vector<const Entry*> walk;
    for (const Entry& e : model) walk.push_back(&e);
    std::stable_sort(walk.begin(), walk.end(), [&](const Entry* a, const Entry* b) {
      return (a->hash & static_cast<uint32_t>(map.mask)) < (b->hash & static_cast<uint32_t>(map.mask));
    });
    size_t i = 0;
    for (const DsMapNode* node = map.FirstNode(); node != nullptr; node = map.NextNode(node), ++i) {
      ASSERT_LT(i, walk.size()) << step;
      ASSERT_EQ(node->entry.value.real, walk[i]->value) << step << " at " << i;
      ASSERT_EQ(KeyBytes(node->entry.key), KeyBytes(walk[i]->key)) << step << " at " << i;
    }
    ASSERT_EQ(i, walk.size()) << step;
  };

  std::mt19937 random(7);
  CDS_Map map(16);
  const double precision = g_DsPrecision;
  double nextValue = 1;
  std::vector<size_t> cycled;  // the keys most steps take
  bool calm = false;
  size_t mostRemembered = 0;  // the most slots of the cache in use at once
  for (int step = 0; step < 40000; ++step) {
    if (step % 400 == 0) {
      cycled.resize(4 + random() % 17);
      for (size_t& k : cycled) k = random() % kept.size();
      calm = random() % 2 == 0;
      g_DsPrecision = random() % 4 == 0 ? 1e-5 : precision;
    }
    const size_t k = random() % 8 != 0 ? cycled[random() % cycled.size()] : random() % kept.size();
    RValue key = keyFor(k, random() % 4 == 0);
    const RValue value = Num(nextValue++);
    Entry* found = modelFind(key);
    uint32_t op = random() % 100;
    if (calm && op >= 55) op = 100;  // a find alone (below)
    if (op < 40) {
      map.Set(&key, &value, nullptr);
      if (found != nullptr) {
        RValue_Free(&found->key);
        *found = {copyOf(key), value.real, found->hash};
      } else {
        model.push_back({copyOf(key), value.real, RuleHash(key)});
      }
    } else if (op < 50) {
      EXPECT_EQ(map.Add(&key, &value), found == nullptr);
      if (found == nullptr) model.push_back({copyOf(key), value.real, RuleHash(key)});
    } else if (op < 55) {
      EXPECT_EQ(map.Replace(&key, &value), found != nullptr);
      if (found != nullptr) {
        found->value = value.real;
      } else {
        model.push_back({copyOf(key), value.real, RuleHash(key)});
      }
    } else if (op < 75) {
      map.Delete(&key);
      if (found != nullptr) {
        release(*found);
        model.erase(model.begin() + (found - model.data()));
      }
    } else if (op < 80) {
      map.Insert(CDS_Map::KeyHash(&key), &key, &value);  // an equal key again, behind the first
      model.push_back({copyOf(key), value.real, RuleHash(key)});
    } else if (op == 80 && step % 3000 < 100) {
      CDS_Map copy(16);
      copy.CopyFrom(&map);
      map.CopyFrom(&copy);
      // The copy went in iteration order: the model takes that order.
      std::stable_sort(model.begin(), model.end(), [&](const Entry& a, const Entry& b) {
        return (a.hash & static_cast<uint32_t>(map.mask)) < (b.hash & static_cast<uint32_t>(map.mask));
      });
    } else if (op == 81 && step % 7000 < 100) {
      map.Clear();
      for (Entry& e : model) release(e);
      model.clear();
    }
    checkFind(map, key, step);
    RValue_Free(&key);
    if (HasFatalFailure()) break;
    if (step % 1000 == 999) {
      checkAll(map, step);
      if (HasFatalFailure()) break;
    }
    const auto remembered = std::count_if(std::begin(map.hintRecords), std::end(map.hintRecords),
                                          [](uintptr_t record) { return record != kDsMapNoHint; });
    mostRemembered = std::max(mostRemembered, static_cast<size_t>(remembered));
  }
  g_DsPrecision = precision;
  if (HasFatalFailure()) return;
  EXPECT_NE(map.lookup, nullptr) << "the map should have grown a lookup table";
  EXPECT_GE(mostRemembered, 12u) << "the map's cache of keys should have filled";
  checkAll(map, -1);
  for (Entry& e : model) release(e);
  for (RValue& v : kept) RValue_Free(&v);
}

// ds_map_exists, ds_map_find_value and ds_map_set of string keys answer the
// same through their quiet routines as through the built-ins, each call with
// a new record of the key's text, as a script that builds its keys passes
// them; deletes come in between. A key the quiet routines do not take (an
// array) leaves them declining.
class DsMapStringKeyCalls : public dstest::DsFixture {};

// Whether this thread takes "DsMutex" by its favoured hold, the only way the
// in-place calls take it: a test before this one in the same process may have
// taken the lock from a worker, which ends the favouring for good (each test
// also runs in a process of its own, favoured). Without it they decline.
bool DsMutexFavoured() {
  if (!Ds_Mutex()->TryFavoured()) return false;
  Ds_Mutex()->LeaveFavoured();
  return true;
}

TEST_F(DsMapStringKeyCalls, QuietRoutinesAnswerAsTheBuiltins) {
  using dstest::Call;
  using dstest::Owned;
  const BuiltinQuickRoutine quietExists = builtincall::QuietRoutine("ds_map_exists");
  const BuiltinQuickRoutine quietFind = builtincall::QuietRoutine("ds_map_find_value");
  const BuiltinQuickRoutine quietSet = builtincall::QuietRoutine("ds_map_set");
  ASSERT_NE(quietExists, nullptr);
  ASSERT_NE(quietFind, nullptr);
  ASSERT_NE(quietSet, nullptr);
  Owned quietMap = Call("ds_map_create");
  Owned plainMap = Call("ds_map_create");
  // The quiet routine takes its arguments over; the result is the last but one
  // for a find, and nothing is left to free for a set.
  auto quiet = [](BuiltinQuickRoutine routine, std::vector<RValue> args, RValue* result) {
    for (RValue& a : args) {
      if ((a.kind & kKindWordMask) == kValueString) a.str->AddRef();
    }
    const bool taken = routine(static_cast<int32_t>(args.size()), args.data());
    *result = args.size() == 2 ? args[1] : args[2];
    return taken;
  };
  for (int i = 0; i < 6000; ++i) {
    RValue key = Bytes("word" + std::to_string(i % 97) + "_" + std::to_string(i % 3));
    const RValue value = Num(i);
    RValue got{};
    ASSERT_TRUE(quiet(quietExists, {quietMap.v, key}, &got));
    Owned want = Call("ds_map_exists", {plainMap.v, key});
    ASSERT_EQ(got.real, want.Real()) << i;
    ASSERT_TRUE(quiet(quietFind, {quietMap.v, key}, &got));
    Owned found = Call("ds_map_find_value", {plainMap.v, key});
    ASSERT_EQ(got.kind, found.Kind()) << i;
    if (got.kind == kValueNumber) {
      ASSERT_EQ(got.real, found.Real()) << i;
    }
    if (i % 7 == 3) {
      Call("ds_map_delete", {quietMap.v, key});
      Call("ds_map_delete", {plainMap.v, key});
    } else {
      ASSERT_TRUE(quiet(quietSet, {quietMap.v, key, value}, &got));
      Call("ds_map_set", {plainMap.v, key, value});
    }
    RValue_Free(&key);
  }
  EXPECT_EQ(Call("ds_map_size", {quietMap.v}).Real(), Call("ds_map_size", {plainMap.v}).Real());
  Owned array = Owned(builtincall::ArrayOf({Num(1)}));
  RValue got{};
  EXPECT_FALSE(quiet(quietFind, {quietMap.v, array.v}, &got));
  EXPECT_FALSE(quiet(quietExists, {quietMap.v, array.v}, &got));
}

// The interpreter's in-place map calls (DsMap_QuietFindInArrayPart, else
// DsMap_QuietFindValue; DsMap_QuietSetInArrayPart, else DsMap_QuietSet, else
// the built-in) over texts the map's cache finds answer as the built-ins over
// a second map: every result, and in the end the entries a walk shows and the
// text the map writes. A key comes as a record both maps hold, whose count
// each call must leave as it was, or as a new record of its text handed over
// to the call, which then lets go of its last reference (a new record often
// takes the address of the one freed before it). Values are numbers, and the
// kinds the in-place calls leave to the others or must take care with: a
// text, an array, a list the map owns.
TEST_F(DsMapStringKeyCalls, InPlaceCallsOfRememberedTextsAnswerAsTheBuiltins) {
  using dstest::Call;
  using dstest::CallWith;
  using dstest::Owned;
  Owned inPlace = Call("ds_map_create");
  Owned plain = Call("ds_map_create");
  Owned list = Call("ds_list_create");
  Owned array(builtincall::ArrayOf({Num(1)}));
  std::vector<RValue> kept;
  for (const char* name : {"sword", "shield", "potion", "arrow", "gem", "key", "map", "rope", "a",
                           "a somewhat longer item name"}) {
    kept.push_back(Bytes(name));
  }
  RValue absent = Bytes("lantern");  // in neither map
  RValue gold = Bytes("gold");       // a text value
  for (size_t k = 0; k < kept.size(); ++k) {
    for (const Owned* map : {&inPlace, &plain}) Call("ds_map_set", {map->v, kept[k], Num(k)});
  }
  auto walk = [](const Owned& map) {
    std::string shown;
    const CDS_Map* m = g_DsMaps.Named(map.v, kRefDsMap);
    for (const DsMapNode* node = m->FirstNode(); node != nullptr; node = m->NextNode(node)) {
      shown += builtincall::Text(node->entry.key) + "=" + builtincall::Form(node->entry.value) + ";";
    }
    return shown;
  };
  // A key argument of the key's text: the record itself with a reference for
  // the call, or a new record.
  auto keyArg = [](const RValue& key, bool fresh) {
    if (fresh) return Bytes(std::string(key.str->text, key.str->Length()));
    key.str->AddRef();
    return key;
  };
  std::mt19937 random(11);
  int finds = 0, sets = 0;  // the calls the in-place routines took
  for (int step = 0; step < 20000; ++step) {
    const bool find = random() % 2 == 0;
    const size_t k = random() % (kept.size() + (find ? 1 : 0));
    const RValue& key = k < kept.size() ? kept[k] : absent;
    const bool fresh = random() % 3 == 0;
    const int32_t count = key.str->refCount.load();
    if (find) {
      RValue args[2] = {inPlace.v, keyArg(key, fresh)};
      if (DsMap_QuietFindInArrayPart(args)) {
        ++finds;
      } else {
        ASSERT_TRUE(DsMap_QuietFindValue(args)) << step;
      }
      Owned got(args[1]);
      Owned want = Call("ds_map_find_value", {plain.v, key});
      ASSERT_EQ(got.v.kind, want.v.kind) << step;
      ASSERT_EQ(got.v.flags, want.v.flags) << step;
      ASSERT_EQ(builtincall::Form(got.v), builtincall::Form(want.v)) << step;
    } else if (random() % 8 == 0) {
      // A list the map owns, marked in its entry: only the built-in stores it.
      for (const Owned* map : {&inPlace, &plain}) Call("ds_map_replace_list", {map->v, key, list.v});
    } else {
      const uint32_t kind = random() % 8;
      RValue value = kind == 0 ? gold : kind == 1 ? array.v : Num(step);
      if (kind == 0) gold.str->AddRef();
      if (kind == 1) RValue_CopyConstruct(&value, &array.v);
      RValue args[3] = {inPlace.v, keyArg(key, fresh), value};
      if (DsMap_QuietSetInArrayPart(args)) {
        ++sets;
      } else if (!DsMap_QuietSet(args)) {
        CallWith("ds_map_set", {args[0], args[1], args[2]});
        RValue_Free(&args[1]);
        RValue_Free(&args[2]);
      }
      Call("ds_map_set", {plain.v, key, value});
    }
    ASSERT_EQ(key.str->refCount.load(), count) << step;
  }
  if (DsMutexFavoured()) {
    // Past the absent text, the values they leave, and the texts the cache
    // lost (where records lie decides which share its slots).
    EXPECT_GT(finds, 1000);
    EXPECT_GT(sets, 1000);
  } else {
    EXPECT_EQ(finds + sets, 0);
  }
  EXPECT_EQ(walk(inPlace), walk(plain));
  EXPECT_EQ(Call("ds_map_write", {inPlace.v}).Text(), Call("ds_map_write", {plain.v}).Text());
  // Each entry holding the text holds one reference to it.
  const size_t golden = std::count_if(kept.begin(), kept.end(), [&](const RValue& key) {
    return Call("ds_map_find_value", {plain.v, key}).Text() == "gold";
  });
  EXPECT_EQ(gold.str->refCount.load(), static_cast<int32_t>(1 + 2 * golden));
  for (RValue& v : kept) RValue_Free(&v);
  RValue_Free(&absent);
  RValue_Free(&gold);
}

// The in-place calls decline, with their arguments as they were, when the
// lock is held (they take it only by its favoured hold), when the handle
// names no map, and for a text the map has not found yet (its cache is not
// asked to search).
TEST_F(DsMapStringKeyCalls, InPlaceCallsDeclineWhatTheyDoNotTake) {
  using dstest::Call;
  using dstest::Owned;
  Owned map = Call("ds_map_create");
  Owned gone = Call("ds_map_create");
  RValue key = Bytes("shield");
  Call("ds_map_set", {map.v, key, Num(4)});
  Call("ds_map_destroy", {gone.v});
  Owned found = Call("ds_map_find_value", {map.v, key});  // the cache now holds the record
  ASSERT_EQ(found.Real(), 4);
  RValue other = Bytes("sword");  // a new text for the map
  struct Case {
    const char* what;
    const RValue& map;
    const RValue& key;
    bool locked;
  };
  const Case cases[] = {
      {"lock held", map.v, key, true},
      {"map gone", gone.v, key, false},
      {"text not found before", map.v, other, false},
  };
  for (const Case& c : cases) {
    RValue find[2] = {c.map, c.key};
    RValue set[3] = {c.map, c.key, Num(9)};
    {
      std::optional<MutexGuard> guard;
      if (c.locked) guard.emplace(Ds_Mutex());
      EXPECT_FALSE(DsMap_QuietFindInArrayPart(find)) << c.what;
      EXPECT_FALSE(DsMap_QuietSetInArrayPart(set)) << c.what;
    }
    EXPECT_EQ(find[1].str, c.key.str) << c.what;
    EXPECT_EQ(set[1].str, c.key.str) << c.what;
    EXPECT_EQ(set[2].real, 9) << c.what;
    EXPECT_EQ(key.str->refCount.load(), 2) << c.what;  // this test's and the entry's
  }
  EXPECT_EQ(Call("ds_map_find_value", {map.v, key}).Real(), 4);
  // Unlocked, the remembered text is taken in place.
  key.str->AddRef();
  RValue find[2] = {map.v, key};
  ASSERT_EQ(DsMap_QuietFindInArrayPart(find), DsMutexFavoured());
  if (find[1].kind == kValueString) {
    ASSERT_TRUE(DsMap_QuietFindValue(find));
  }
  EXPECT_EQ(find[1].real, 4);
  EXPECT_EQ(key.str->refCount.load(), 2);
  RValue_Free(&key);
  RValue_Free(&other);
}

}  // namespace
