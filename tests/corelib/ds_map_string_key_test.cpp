// String keys of CDS_Map: the text comparison that settles a match before the
// full comparison does, and the map's memory of the key it found last, against
// the matching rule (the first entry whose key hashes as the text's CRC-32 and
// compares equal).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/rvalue.h"
#include "core/value_compare.h"
#include "corelib/digest.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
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

// The matching rule, read off the specification of the hash and the compare.
bool RuleMatches(const RValue& stored, const RValue& key) {
  auto text = [](const RValue& v) { return v.str != nullptr ? v.str->text : nullptr; };
  return CRC32_CalcString(text(stored)) == CRC32_CalcString(text(key)) &&
         RValue_Compare(&stored, &key, g_DsPrecision, false) == 0;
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

}  // namespace
