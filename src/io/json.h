// JSON: the mapping between json-c's object tree and the engine's values, and
// the built-ins json_encode, json_decode, json_stringify and json_parse.
//
// Two forms. The container form (json_encode/json_decode, the secure save of
// ds_maps) maps a JSON object to a ds_map and nested objects and arrays to
// ds_maps and ds_lists marked as owned by their parent. The struct form
// (json_stringify/json_parse) maps objects to structs and arrays to arrays, with
// an optional script filter or reviver. Values JSON cannot hold travel as marked
// strings so that a round trip restores them: "@ref kind(...)" references,
// "@i64@<hex>$i64$" for 64-bit integers a double cannot hold, "@@nan$$",
// "@@infinity$$" and "@@-infinity$$".
//
// Texts come from files written by hand and from the network: parsing takes
// json-c's lenient forms (trailing commas, single quotes, comments, NaN and
// Infinity, bytes that are not UTF-8) with a nesting limit of 128; text after
// the value other than white space is refused; integers beyond 64 bits become
// the nearest double. Anything else is the documented failure.
// Main thread; "DsMutex" is held around every conversion that touches ds
// containers.
#pragma once

#include <cstdint>
#include <string>

#include "core/rvalue.h"

struct json_object;
class CInstance;

// Deepest nesting a parse accepts.
constexpr int kJsonMaxDepth = 128;

// Characters after the JSON value of json_parse are an error unless this is
// set (bit 30 of the options chunk's flag word; the runner sets it at load).
extern bool g_JsonAllowTrailingText;

// Value to JSON with the running filter; null for JSON null. key names the
// member (the array index in decimal, the empty text at the top).
json_object* Json_FromRValue(const char* key, const RValue* value);
// JSON to a value in the struct form, with the running reviver; *result is an
// empty slot.
void Json_ToRValue(RValue* result, const char* key, json_object* object);
// The members of a ds_map as a JSON object (the caller owns it).
json_object* Json_DsMapToObject(int32_t map);
// A new ds_map / ds_list from a JSON object / array; returns its index.
int32_t Json_ObjectToDsMap(json_object* object);
int32_t Json_ArrayToDsList(json_object* array);
// Adds members into an existing container (keys present keep their values).
void Json_FillDsMap(json_object* object, int32_t map);
void Json_FillDsList(json_object* array, int32_t list);
// A leaf in the container form into *out (an empty slot).
void Json_ScalarToRValue(json_object* object, RValue* out);
// The map's JSON text in json-c's spaced form; false (text untouched) for a
// map that does not exist.
bool Json_EncodeDsMap(int32_t map, std::string* text);
// Parses a JSON object text: with map < 0 into a new map whose index is
// returned; otherwise into that map, returning -1. -1 for anything but an object
// (text after it included).
int32_t Json_DecodeToDsMap(const char* text, int32_t map);
// json_parse's conversion without reviver or keep-markers and without raising;
// false with the parser's error text (or "extra characters at the end of JSON").
bool Json_TextToRValue(RValue* result, const char* text, std::string* error);
// A "@ref ..." text back into a typed reference (undefined when unreadable).
void Json_RefFromText(RValue* result, const char* text);

// Wiring points. Asset lookup by name for "@ref" texts of asset kinds (-1 when
// none); validity of other references (groups 0x4000000 and 0x8000000). While
// null, asset names resolve to -1 and other indices are taken as they are.
using JsonAssetFindHook = int32_t (*)(const char* name, int32_t refKind);
using JsonRefValidHook = bool (*)(int32_t refKind, int32_t index);
void Json_SetRefHooks(JsonAssetFindHook findAsset, JsonRefValidHook isValid);

// Registers json_encode, json_decode, json_stringify and json_parse, and
// installs the JSON layer's hooks in the struct writer and the secure save.
void Json_RegisterBuiltins();

void F_JsonEncode(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JsonDecode(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JsonStringify(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_JsonParse(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
