// The asset built-ins: asset_get_index, asset_get_type and asset_get_ids over
// the asset lookup, and the tag built-ins over the runner's tag store, with
// the string-list reader they share.
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "drawing/asset_lookup.h"
#include "drawing/graphics_values.h"
#include "drawing/resource_builtins.h"
#include "runner/language_tags.h"

namespace {

// The tag store keys an asset by its type in the top 8 bits and its index in
// the low 24: anything wider would alias another asset, so it is refused.
constexpr int32_t kMaxTaggedIndex = 0xFFFFFF;

// The -1 that ReadTaggedAsset leaves for an asset it could not resolve fails here, as does a
// numeric index and type taken straight from the script. Index 0xFFFFFF passes and 0x1000000 is
// refused.
bool TaggableKey(int32_t index, int32_t kind) {
  return index >= 0 && index <= kMaxTaggedIndex && kind >= 0 && kind < kAssetKindCount;
}

int32_t KindOf(const RValue* v) { return RValue_GetKind(v); }

// The built-ins that answer with an array call this before their argument checks, so an early
// return leaves an empty array in the result.
void SetEmptyArray(RValue& result) {
  RValue_Free(&result);
  Array_SetReals(&result, 0, static_cast<const double*>(nullptr));
}

// The local value starts zeroed because Asset_SetRef frees the old contents before it writes. It
// needs no free afterwards: a reference is a packed integer and owns nothing.
void PushRef(RValue& array, int32_t kind, int32_t index) {
  RValue ref{};
  Asset_SetRef(&ref, kind, index);
  Array_PushValue(&array, &ref);
}

// Unlike a reference, the local string holds storage of its own, so it is released once it has
// been pushed.
void PushString(RValue& array, const char* text) {
  RValue s{};
  RValue_CreateString(&s, text);
  Array_PushValue(&array, &s);
  RValue_Free(&s);
}

}  // namespace

// The texts of a string or an array of strings (not copied; valid while the
// argument lives). False, with a console line, for anything else.
bool Arg_GetStringList(RValue* args, int32_t position, const char* builtin, std::vector<const char*>* out) {
  RValue* v = &args[position];
  if (KindOf(v) == kValueString) {
    // A null text becomes "", so the list never holds a null pointer.
    out->push_back(v->str && v->str->text ? v->str->text : "");
    return true;
  }
  if (KindOf(v) == kValueArray) {
    if (v->arr == nullptr || v->arr->items == nullptr) {
      // Positions count from 0 in the code and from 1 in the message: position 1 is reported as
      // parameter 2.
      g_pDebugConsole->Output("%s: array parameter %d invalid\n", builtin, position + 1);
      return false;
    }
    for (int32_t i = 0; i < v->arr->length; i++) {
      const RValue& e = v->arr->items[i];
      // Elements that are not strings are skipped without a message: ["a", 5, "b"] gives two
      // texts. An empty array still succeeds, with no texts.
      if (KindOf(&e) == kValueString) out->push_back(e.str && e.str->text ? e.str->text : "");
    }
    return true;
  }
  g_pDebugConsole->Output("%s: parameter %d should be string or array of strings\n", builtin, position + 1);
  return false;
}

namespace {

// The asset argument of the tag built-ins: false when an error was raised.
// typeAt: the position of the optional asset type.
bool ReadTaggedAsset(const char* builtin, int argc, RValue* args, int minArgs, int typeAt, int32_t* index,
                     int32_t* kind) {
  // One optional argument may follow the required ones: with minArgs 2 a call may have 2 or 3
  // arguments, with minArgs 1 it may have 1 or 2.
  if (argc < minArgs || argc > minArgs + 1) {
    Error_Raise("%s() - wrong number of arguments", builtin);
    return false;
  }
  const bool hasType = argc > typeAt;
  RValue* asset = &args[0];
  const bool byName = KindOf(asset) == kValueString;
  const bool byRef = KindOf(asset) == kValueRef;
  // A name or a reference leads to its own type, but a bare number such as 5 could be index 5 of
  // several types.
  if (!byName && !byRef && !hasType) {
    Error_Raise("%s() - asset type argument is required for numeric asset indexes", builtin);
    return false;
  }
  *index = -1;
  *kind = -1;
  if (byName) {
    *index = Asset_FindByName(asset->str && asset->str->text ? asset->str->text : "", kind);
    if (*index < 0) *kind = -1;
  } else if (byRef) {
    *index = Asset_FromRef(asset, kind);
    // A reference of a known type may carry a negative index, and Asset_FromRef has then already
    // written the type. Resetting it keeps a half-resolved pair from reaching the callers.
    if (*index < 0) *kind = -1;
  } else {
    *index = Arg_GetInt32(args, 0);
    *kind = Arg_GetInt32(args, typeAt);
    // The numeric pair is handed back as given. Its range is checked later by TaggableKey, and
    // whether the asset exists is not checked here.
    return true;
  }
  // For a name or a reference the optional type is only compared with the resolved one and never
  // replaces it. An unresolved asset skips the comparison and still returns true, since false is
  // kept for raised errors.
  if (*index >= 0 && hasType) {
    const int32_t given = Arg_GetInt32(args, typeAt);
    if (given != *kind) {
      const char* name = Asset_GetName(*index, *kind);
      Error_Raise("%s() - asset '%s' is a %s, but optional asset type argument specified a %s", builtin,
                  name ? name : "", AssetKind_GetName(*kind), AssetKind_GetName(given));
      return false;
    }
  }
  return true;
}

// asset_add_tags / _remove_tags / _has_tags / _has_any_tag share one shape.
enum class TagOp { kAdd, kRemove, kHasAll, kHasAny };

// The result is set to 0 first, so each early return answers false. The asset is read before the
// tags, so an argument error is raised before any console line about the tag list.
void TagBuiltin(const char* builtin, TagOp op, RValue& result, int argc, RValue* args) {
  RValue_SetReal(&result, 0.0);
  int32_t index = -1, kind = -1;
  if (!ReadTaggedAsset(builtin, argc, args, 2, 2, &index, &kind)) return;
  std::vector<const char*> texts;
  if (!Arg_GetStringList(args, 1, builtin, &texts)) return;
  // An asset that was not found ends here with 0 and no error.
  if (!TaggableKey(index, kind)) return;
  const int32_t n = int32_t(texts.size());
  bool done = false;
  switch (op) {
    case TagOp::kAdd: done = Tags_AddToAsset(index, kind, texts.data(), n); break;
    case TagOp::kRemove: done = Tags_RemoveFromAsset(index, kind, texts.data(), n); break;
    // The last argument chooses between requiring all the tags (true) and any one of them (false).
    case TagOp::kHasAll: done = Tags_AssetHas(index, kind, texts.data(), n, true); break;
    case TagOp::kHasAny: done = Tags_AssetHas(index, kind, texts.data(), n, false); break;
  }
  RValue_SetReal(&result, done ? 1.0 : 0.0);
}

}  // namespace

void F_AssetGetIndex(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1.0);
  // A reference is answered with its bare index as a number, while a name goes through
  // Asset_GetIndexRef and yields a reference, or -1 when nothing matches.
  if (KindOf(&args[0]) == kValueRef) {
    int32_t kind = -1;
    const int32_t index = Asset_FromRef(&args[0], &kind);
    if (index != -1 || kind != -1) RValue_SetReal(&result, double(index));
    return;
  }
  const char* name = Arg_GetString(args, 0);
  Asset_GetIndexRef(name ? name : "", &result);
}

void F_AssetGetType(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_SetReal(&result, -1.0);
  int32_t kind = -1;
  if (KindOf(&args[0]) == kValueRef) {
    // Asset_FromRef returns -1 both for a value it refuses and for a reference whose stored index
    // is -1. Only the second writes the type, so testing kind as well still reports the type of
    // such a reference.
    if (Asset_FromRef(&args[0], &kind) != -1 || kind != -1) RValue_SetReal(&result, double(kind));
    return;
  }
  const char* name = Arg_GetString(args, 0);
  if (Asset_FindByName(name ? name : "", &kind) >= 0) RValue_SetReal(&result, double(kind));
}

// An unknown type, or one whose owner has no lister, gives an empty array rather than an error.
// Each id is wrapped with the requested type.
void F_AssetGetIds(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  const int32_t kind = Arg_GetInt32(args, 0);
  SetEmptyArray(result);
  std::vector<int32_t> ids;
  Asset_ListIds(kind, &ids);
  for (int32_t id : ids) PushRef(result, kind, id);
}

void F_AssetAddTags(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  TagBuiltin("asset_add_tags", TagOp::kAdd, result, argc, args);
}
void F_AssetRemoveTags(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  TagBuiltin("asset_remove_tags", TagOp::kRemove, result, argc, args);
}
void F_AssetHasTags(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  TagBuiltin("asset_has_tags", TagOp::kHasAll, result, argc, args);
}
void F_AssetHasAnyTag(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  TagBuiltin("asset_has_any_tag", TagOp::kHasAny, result, argc, args);
}

void F_AssetGetTags(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetEmptyArray(result);
  int32_t index = -1, kind = -1;
  if (!ReadTaggedAsset("asset_get_tags", argc, args, 1, 1, &index, &kind)) return;
  if (!TaggableKey(index, kind)) return;
  // A null list leaves the empty array as the answer.
  if (const std::vector<const char*>* tags = Tags_GetAssetList(index, kind)) {
    for (const char* tag : *tags) PushString(result, tag);
  }
}

void F_AssetClearTags(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_SetReal(&result, 0.0);
  int32_t index = -1, kind = -1;
  if (!ReadTaggedAsset("asset_clear_tags", argc, args, 1, 1, &index, &kind)) return;
  // The answer is 1 only when the key fits the store and Tags_ClearAsset reports success; an
  // unresolved asset gives 0.
  if (TaggableKey(index, kind) && Tags_ClearAsset(index, kind)) RValue_SetReal(&result, 1.0);
}

// The tags are the first argument and the type the second, and here the type is required.
void F_TagGetAssetIds(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetEmptyArray(result);
  if (argc != 2) {
    Error_Raise("tag_get_asset_ids() - wrong number of arguments");
    return;
  }
  const int32_t kind = Arg_GetInt32(args, 1);
  std::vector<const char*> texts;
  if (!Arg_GetStringList(args, 0, "tag_get_asset_ids", &texts)) return;
  // Only -1 is accepted as a wildcard; any other type out of range gives an empty array without an
  // error.
  if (kind != -1 && (kind < 0 || kind >= kAssetKindCount)) return;
  // With the type -1 every asset keeps its own type in its reference.
  for (const auto& [assetKind, index] : Tags_GetAssetRefs(texts.data(), kind, int32_t(texts.size())))
    PushRef(result, assetKind, index);
}

// Takes no type filter and answers with names, where tag_get_asset_ids answers with references.
void F_TagGetAssets(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetEmptyArray(result);
  if (argc != 1) {
    Error_Raise("tag_get_assets() - wrong number of arguments");
    return;
  }
  std::vector<const char*> texts;
  if (!Arg_GetStringList(args, 0, "tag_get_assets", &texts)) return;
  for (const std::string& name : Tags_GetAssetNames(texts.data(), int32_t(texts.size())))
    PushString(result, name.c_str());
}
