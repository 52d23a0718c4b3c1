// Language chunk and asset-tag store.
#include "runner/language_tags.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/console.h"
#include "base/hash.h"

namespace {

// Loads the language table and keeps the store that links assets to tags. The store holds one
// canonical pointer per tag text; Tags_Resolve turns callers' texts into these pointers, and asset
// lists are then compared by address alone. Both loaders fill a local object and move it into the
// global only on success. Queries go from the texts to canonical tags and then to the asset lists,
// while names and script indices come from the hooks, which have to be set beforehand.
LanguageState g_language;

// Hashes and compares the characters, since the default for const char* uses the address and a
// caller's text would never match the stored one.
struct TextHash {
  size_t operator()(const char* text) const { return Hash_String(text); }
};
struct TextEqual {
  bool operator()(const char* a, const char* b) const { return String_Equal(a, b); }
};

// The TAGS chunk's layout version.
constexpr uint32_t kTagsVersion = 1;

// The keys of the tag map are the canonical pointers themselves, so the characters they point to
// must outlive the store's use of them. Chunk texts are not copied, which means the chunk's memory
// has to stay in place.
struct TagStore {
  // Tag text -> canonical text (chunk texts, or copies owned by `added`).
  std::unordered_map<const char*, const char*, TextHash, TextEqual> tags;
  // Asset key -> its tag list (canonical pointers).
  std::map<uint32_t, std::vector<const char*>> assets;
  // Each copy has its own heap block, so growing this vector or moving the store doesn't move the
  // characters.
  std::vector<std::unique_ptr<char[]>> added;
};
TagStore g_tags;
TagAssetHooks g_hooks;

// The kind takes the top 8 bits and the index the low 24: index 5 of kind 2 gives 0x02000005. A
// negative index would be masked into a valid-looking one, so the public functions refuse it
// themselves.
uint32_t AssetKey(int32_t index, int32_t kind) {
  return static_cast<uint32_t>(kind) << 24 | (static_cast<uint32_t>(index) & 0xFFFFFF);
}

// Canonical tags of texts (resolved without adding), unknown ones dropped.
std::vector<const char*> Canonical(const char* const* texts, int32_t count, bool add) {
  // Works on a copy of the pointer list because Tags_Resolve overwrites its input. A negative
  // count is taken as 0.
  std::vector<const char*> resolved(texts, texts + (count > 0 ? count : 0));
  resolved.resize(static_cast<size_t>(Tags_Resolve(resolved.data(), static_cast<int32_t>(resolved.size()), add)));
  return resolved;
}

// Compares addresses, so the tag must be canonical; an equal text at another address is not found.
bool Holds(const std::vector<const char*>& list, const char* tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

}  // namespace

LanguageState& Language_State() { return g_language; }

bool Language_LoadChunk(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  r.Skip(4);
  const int32_t languages = r.S32();
  const int32_t keys = r.S32();
  if (!r.Ok()) return false;
  LanguageState state;
  // With no languages or no keys the load still succeeds and installs an empty state.
  if (languages > 0 && keys > 0) {
    // Every language record holds (keys + 2) words; all must fit the chunk.
    const uint64_t words = static_cast<uint64_t>(keys) + static_cast<uint64_t>(languages) * (keys + 2ull);
    // Checked before the loops so that a damaged count can't make them run on. For example, 2
    // languages and 3 keys need 3 + 2 * 5 = 13 words, or 52 bytes.
    if (words > r.Left() / 4) return false;
    for (int32_t k = 0; k < keys; ++k) state.keys.push_back(r.Text());
    for (int32_t l = 0; l < languages; ++l) {
      LanguageEntry entry;
      entry.name = r.Text();
      entry.region = r.Text();
      for (int32_t k = 0; k < keys; ++k) entry.values.push_back(r.Text());
      state.languages.push_back(std::move(entry));
    }
    if (!r.Ok()) return false;
    state.current = 0;
  }
  // Replaced only here, so a failed load keeps the earlier languages.
  g_language = std::move(state);
  return true;
}

// Frees the added copies too, so canonical pointers and list pointers obtained earlier must not be
// used afterwards. The hooks stay set.
void Tags_Clear() { g_tags = TagStore{}; }

void Tags_SetAssetHooks(const TagAssetHooks& hooks) { g_hooks = hooks; }

bool Tags_LoadChunk(const ChunkView& chunk, bool* damaged) {
  bool ignored = false;
  if (damaged == nullptr) damaged = &ignored;
  *damaged = false;
  // Unlike the language table, the old tags go first: a failed load leaves an empty store. An
  // unknown version returns false with damaged still false, and a broken layout sets it.
  Tags_Clear();
  ByteReader r = chunk.Reader();
  const uint32_t version = r.U32();
  if (version != kTagsVersion) {
    g_pReleaseConsole->Output("unknown TAGS_VERSION:%d expected:%d\n", static_cast<int>(version),
                              static_cast<int>(kTagsVersion));
    return false;
  }
  TagStore store;
  const uint32_t tagCount = r.Count(4);
  for (uint32_t i = 0; i < tagCount; ++i) {
    const char* tag = r.Text(false);
    // If a text occurs twice, emplace keeps the first pointer as the canonical one.
    if (tag != nullptr) store.tags.emplace(tag, tag);
  }
  const uint32_t assetCount = r.Count(4);
  for (uint32_t i = 0; i < assetCount && r.Ok(); ++i) {
    ByteReader record = r.At(r.U32());
    const uint32_t key = record.U32();
    const uint32_t count = record.Count(4);
    // Records with the same key share one list, and a record without tags still creates an entry.
    std::vector<const char*>& list = store.assets[key];
    for (uint32_t t = 0; t < count; ++t) {
      const char* text = record.Text(false);
      // Records name tags by the same offsets as the tag list; the canonical
      // pointer is the one the tag map holds.
      auto found = text ? store.tags.find(text) : store.tags.end();
      if (found != store.tags.end() && !Holds(list, found->second)) list.push_back(found->second);
    }
    // Passes the record's failure to the main reader, which ends the loop and rejects the whole
    // chunk.
    if (!record.Ok()) r.Fail();
  }
  if (!r.Ok()) {
    *damaged = true;
    return false;
  }
  g_tags = std::move(store);
  return true;
}

// Compacts the array in place and returns how many entries at the front are valid. Nulls and,
// without add, unknown texts are dropped, while repeats stay. The write position never passes the
// read position, so no unread entry is lost.
int32_t Tags_Resolve(const char** texts, int32_t count, bool add) {
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* text = texts[i];
    if (text == nullptr) continue;
    auto found = g_tags.tags.find(text);
    if (found != g_tags.tags.end()) {
      texts[kept++] = found->second;
    } else if (add && text[0] != '\0') {
      const size_t length = std::strlen(text);
      auto copy = std::make_unique<char[]>(length + 1);
      std::memcpy(copy.get(), text, length + 1);
      // Taken before the move below, which empties the owning pointer.
      const char* canonical = copy.get();
      g_tags.added.push_back(std::move(copy));
      g_tags.tags.emplace(canonical, canonical);
      texts[kept++] = canonical;
    }
  }
  return kept;
}

bool Tags_AddToAsset(int32_t index, int32_t kind, const char* const* texts, int32_t count) {
  if (index < 0) return false;
  // Creates the asset's entry even if no tag ends up in it. The reference stays valid because
  // resolving tags doesn't touch the asset map.
  std::vector<const char*>& list = g_tags.assets[AssetKey(index, kind)];
  bool appended = false;
  for (const char* tag : Canonical(texts, count, true)) {
    if (!Holds(list, tag)) {
      list.push_back(tag);
      appended = true;
    }
  }
  return appended;
}

bool Tags_AssetHas(int32_t index, int32_t kind, const char* const* texts, int32_t count, bool all) {
  auto it = g_tags.assets.find(AssetKey(index, kind));
  if (index < 0 || it == g_tags.assets.end()) return false;
  const std::vector<const char*> tags = Canonical(texts, count, false);
  if (all) {
    // Dropped texts show up as a smaller size: 3 texts with one unknown resolve to 2, so the asset
    // can't hold them all. With a count of 0, an asset that has an entry passes.
    if (static_cast<int32_t>(tags.size()) != (count > 0 ? count : 0)) return false;  // an unknown tag
    for (const char* tag : tags) {
      if (!Holds(it->second, tag)) return false;
    }
    return true;
  }
  for (const char* tag : tags) {
    if (Holds(it->second, tag)) return true;
  }
  return false;
}

namespace {
// Visits assets by ascending key, so by kind and then index. The break reports an asset once
// however many tags match. The callback must not add or remove assets during the walk.
template <typename Fn>
void ForAssetsHoldingAny(const std::vector<const char*>& tags, Fn fn) {
  for (const auto& [key, list] : g_tags.assets) {
    for (const char* tag : tags) {
      if (Holds(list, tag)) {
        fn(static_cast<int32_t>(key >> 24), static_cast<int32_t>(key & 0xFFFFFF));
        break;
      }
    }
  }
}
}  // namespace

std::vector<std::string> Tags_GetAssetNames(const char* const* texts, int32_t count) {
  std::vector<std::string> names;
  const std::vector<const char*> tags = Canonical(texts, count, false);
  ForAssetsHoldingAny(tags, [&](int32_t kind, int32_t index) {
    const char* name = g_hooks.assetName ? g_hooks.assetName(kind, index) : nullptr;
    if (name != nullptr) names.emplace_back(name);
  });
  return names;
}

// The kind comes before the count here, and as both are int32_t a swap would compile unnoticed.
// Kind -1 accepts every kind.
std::vector<std::pair<int32_t, int32_t>> Tags_GetAssetRefs(const char* const* texts, int32_t kind, int32_t count) {
  std::vector<std::pair<int32_t, int32_t>> refs;
  const std::vector<const char*> tags = Canonical(texts, count, false);
  ForAssetsHoldingAny(tags, [&](int32_t assetKind, int32_t index) {
    if (kind != -1 && assetKind != kind) return;
    if (assetKind == kAssetKindScript && g_hooks.assetName && g_hooks.findByName) {
      // A script's recorded index may differ from its run-time index: look
      // it up again by name.
      const char* name = g_hooks.assetName(assetKind, index);
      if (name != nullptr) index = g_hooks.findByName(name);
    }
    refs.emplace_back(assetKind, index);
  });
  return refs;
}

// Drops the kind, so with kind -1 equal indices of different kinds can't be told apart.
std::vector<int32_t> Tags_GetAssetIds(const char* const* texts, int32_t kind, int32_t count) {
  std::vector<int32_t> ids;
  for (const auto& ref : Tags_GetAssetRefs(texts, kind, count)) ids.push_back(ref.second);
  return ids;
}

const std::vector<const char*>* Tags_GetAssetList(int32_t index, int32_t kind) {
  auto it = g_tags.assets.find(AssetKey(index, kind));
  return index < 0 || it == g_tags.assets.end() ? nullptr : &it->second;
}

// Empties the list but keeps the entry, so Tags_GetAssetList then gives an empty list, not null.
// Returns true even if the list was empty already.
bool Tags_ClearAsset(int32_t index, int32_t kind) {
  auto it = g_tags.assets.find(AssetKey(index, kind));
  if (index < 0 || it == g_tags.assets.end()) return false;
  it->second.clear();
  return true;
}

// Doesn't keep the order: removing b from a, b, c, d leaves a, d, c. A text given twice finds
// nothing the second time, as lists hold no repeats.
bool Tags_RemoveFromAsset(int32_t index, int32_t kind, const char* const* texts, int32_t count) {
  auto it = g_tags.assets.find(AssetKey(index, kind));
  if (index < 0 || it == g_tags.assets.end()) return false;
  std::vector<const char*>& list = it->second;
  bool removed = false;
  for (const char* tag : Canonical(texts, count, false)) {
    auto at = std::find(list.begin(), list.end(), tag);
    if (at == list.end()) continue;
    *at = list.back();  // the last tag moves into the gap
    list.pop_back();
    removed = true;
  }
  return removed;
}
