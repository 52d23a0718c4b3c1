// Fuzzes a map with runs of sets (the quick array-part set among them), adds,
// replaces, deletes, raw inserts of equal keys, copies and clears, and checks
// every find and the iteration order against a plain list of the entries in
// insertion order (the first entry of the key's hash that compares equal is
// the match; iteration is bucket by bucket, each in insertion order). Counted
// runs of whole numbers, upwards, downwards and out of order, reach the map's
// array part and make it grow (and move); texts and fractions stay in its
// chains. The walk also checks each key's kind, which the array part must
// keep as it was given (an int32 5 stays an int32 when its entry moves into
// the part or within it). Walks, last and next finds come between the changes
// as well as at the end: the part's new entries take their buckets late, and
// every reader of the order must find them where adding them at once would
// have put them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/rvalue.h"
#include "core/value_compare.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "support/test_values.h"

namespace {

using testvalues::I32;
using testvalues::I64;
using testvalues::Num;
using testvalues::Str;

struct Entry {
  RValue key;
  double value;
  uint32_t hash;
};

// Keys by a byte pair: mostly counted numbers, some of the other kinds that
// read as them, fractions and far numbers, and a few texts.
class Keys {
 public:
  Keys() {
    for (int i = 0; i < 24; ++i) texts_.push_back(Str(("key" + std::to_string(i)).c_str()));
  }
  ~Keys() {
    for (RValue& t : texts_) RValue_Free(&t);
  }
  RValue At(uint8_t form, uint16_t n) const {
    switch (form % 8) {
      case 0:
      case 1:
      case 2: return Num(n % 3000);
      case 3: return I32(n % 3000);
      case 4: return I64(n % 3000);
      case 5: return Num((n % 64) + 0.5);
      case 6: return Num(n % 2 == 0 ? -1.0 - (n % 50) : 1e12 + n);
      default: return texts_[n % texts_.size()];
    }
  }

 private:
  std::vector<RValue> texts_;
};

const Entry* ModelFind(const std::vector<Entry>& model, const RValue& key) {
  const uint32_t hash = CDS_Map::KeyHash(&key);
  for (const Entry& e : model) {
    if (e.hash == hash && RValue_Compare(&e.key, &key, g_DsPrecision, false) == 0) return &e;
  }
  return nullptr;
}

std::vector<Entry> Ordered(const CDS_Map& map, std::vector<Entry> model) {
  std::stable_sort(model.begin(), model.end(), [&](const Entry& a, const Entry& b) {
    return (a.hash & static_cast<uint32_t>(map.mask)) < (b.hash & static_cast<uint32_t>(map.mask));
  });
  return model;
}

void CheckWalk(const CDS_Map& map, const std::vector<Entry>& model) {
  const std::vector<Entry> walk = Ordered(map, model);
  size_t i = 0;
  for (const DsMapNode* node = map.FirstNode(); node != nullptr; node = map.NextNode(node), ++i) {
    if (i >= walk.size() || node->entry.value.real != walk[i].value) std::abort();
    if (node->entry.key.kind != walk[i].key.kind || node->entry.key.i64 != walk[i].key.i64) std::abort();
  }
  if (i != walk.size()) std::abort();
}

void Check(const CDS_Map& map, const std::vector<Entry>& model, const Keys& keys) {
  if (map.Size() != static_cast<int32_t>(model.size())) std::abort();
  for (const Entry& e : model) {
    const DsMapEntry* got = map.Find(&e.key);
    const Entry* want = ModelFind(model, e.key);
    if (got == nullptr || got->value.real != want->value) std::abort();
  }
  for (uint16_t n = 0; n < 64; ++n) {
    const RValue key = keys.At(static_cast<uint8_t>(n), static_cast<uint16_t>(n * 37));
    if ((map.Find(&key) != nullptr) != (ModelFind(model, key) != nullptr)) std::abort();
  }
  CheckWalk(map, model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DummyConsole quiet;
  g_pDebugConsole = &quiet;
  static const Keys keys;
  if (size < 1) return 0;
  // A few buckets make long chains; the default count keeps them short.
  CDS_Map map(data[0] & 1 ? 4 : 256);
  std::vector<Entry> model;
  double nextValue = 1;
  size_t at = 1;
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = byte();
    const uint8_t form = byte();
    const uint16_t n = static_cast<uint16_t>(byte() | byte() << 8);
    const RValue key = keys.At(form, n);
    const uint32_t hash = CDS_Map::KeyHash(&key);
    const RValue value = Num(nextValue++);
    Entry* found = const_cast<Entry*>(ModelFind(model, key));
    switch (op % 14) {
      case 0:
      case 1:
        // The quick set where it takes the key, as the interpreter calls it.
        if (op % 14 == 0 || !map.SetInArrayPart(&key, &value)) map.Set(&key, &value, nullptr);
        if (found != nullptr) *found = {key, value.real, hash}; else model.push_back({key, value.real, hash});
        break;
      case 2:
        if (map.Add(&key, &value) != (found == nullptr)) std::abort();
        if (found == nullptr) model.push_back({key, value.real, hash});
        break;
      case 3:
        if (map.Replace(&key, &value) != (found != nullptr)) std::abort();
        if (found != nullptr) found->value = value.real; else model.push_back({key, value.real, hash});
        break;
      case 4:
      case 5:
        map.Delete(&key);
        if (found != nullptr) model.erase(model.begin() + (found - model.data()));
        break;
      case 6:
        map.Insert(hash, &key, &value);
        model.push_back({key, value.real, hash});
        break;
      case 7: {
        // A run of counted keys from n, up (the array part grows at its end)
        // or down (the chains take them until a lookup growth moves them in).
        const int32_t count = form % 128 + 1;
        const int32_t step = form & 128 ? -1 : 1;
        for (int32_t i = 0; i < count; ++i) {
          const RValue k = Num((n + 3000 + step * i) % 3000);
          const RValue v = Num(nextValue++);
          Entry* f = const_cast<Entry*>(ModelFind(model, k));
          if ((form & 64) == 0 || !map.SetInArrayPart(&k, &v)) map.Set(&k, &v, nullptr);
          // A set stores the key given, as it stores the value.
          if (f != nullptr) *f = {k, v.real, f->hash}; else model.push_back({k, v.real, CDS_Map::KeyHash(&k)});
        }
        break;
      }
      case 8: {
        CDS_Map copy(form & 1 ? 4 : 256);
        copy.CopyFrom(&map);
        model = Ordered(copy, Ordered(map, model));  // the order each copy is made in
        map.CopyFrom(&copy);
        break;
      }
      case 9:
        if (form == 0) {
          map.Clear();
          model.clear();
        }
        break;
      case 10:
        CheckWalk(map, model);
        break;
      case 11: {
        // The entry after the key's first entry in the order, and the last.
        const std::vector<Entry> walk = Ordered(map, model);
        const DsMapEntry* last = map.FindLast();
        if ((last == nullptr) != walk.empty() || (last != nullptr && last->value.real != walk.back().value)) {
          std::abort();
        }
        const DsMapEntry* next = map.FindNext(&key);
        if (found == nullptr) {
          if (next != nullptr) std::abort();
          break;
        }
        size_t at = 0;
        while (walk[at].value != found->value) ++at;
        const bool hasNext = at + 1 < walk.size();
        if ((next != nullptr) != hasNext || (hasNext && next->value.real != walk[at + 1].value)) std::abort();
        break;
      }
      default: {
        // The whole check is quadratic in the entries: once at the end; here
        // the op's own key.
        const DsMapEntry* got = map.Find(&key);
        if ((got != nullptr) != (found != nullptr) || (got != nullptr && got->value.real != found->value)) {
          std::abort();
        }
        break;
      }
    }
  }
  Check(map, model, keys);
  return 0;
}
