// A struct as a JSON object: one entry per member of the struct and of its
// prototype chain, nearest first, each value converted by the JSON writer's
// value converter. Used by that converter (json_stringify and the other JSON
// writers of the files subsystem) for struct values.
//
// Owns the converter seam: the JSON writer installs Json_FromRValue. Main
// thread only (the writer holds the ds lock around a conversion).
#pragma once

#include "core/rvalue.h"

class QZObjectBase;
struct json_object;

// The JSON writer's value converter (Json_FromRValue): the JSON form of value,
// with key the member name; null for JSON null.
using JsonValueConverter = json_object* (*)(const char* key, const RValue* value);
void Json_SetValueConverter(JsonValueConverter converter);

// A new JSON object (the caller owns it) with one entry per member of object
// and of its prototype chain, nearest first: unset members, method values, the
// static-initialised marker, names beginning with "@@" and names already
// present are skipped; accessors are read through their getter. While no
// converter is installed every value is JSON null. A null object gives an
// empty JSON object.
json_object* Struct_ToJsonObject(QZObjectBase* object);
