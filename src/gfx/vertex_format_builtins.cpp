// The vertex format built-ins: building formats element by element.
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "gfx/vertex_format.h"

namespace {

// The format being built (none outside begin ... end) and the next element
// bit (0 when no format is open or after 32 elements).
VertexFormat* g_building = nullptr;
uint32_t g_nextBit = 0;

void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_FromReal(&result, d);
}

void F_Begin(RValue& result, CInstance*, CInstance*, int argc, RValue*) {
  // Set before the checks, so the result is -1 on the error paths and on success alike; the id
  // comes only from F_End.
  SetReal(result, -1);
  if (argc > 0) {
    Error_Raise("vertex_format_begin(): Illegal argument count");
    return;
  }
  if (g_building) {
    Error_Raise("vertex_format_begin(): Can't start a new format, still creating another one.");
    return;
  }
  g_building = new VertexFormat();
  g_nextBit = 1;
}

// Shared by the fixed-type adders, which differ only in type and usage. The open-format test has
// to come first: g_nextBit is also 0 when nothing is being built, and the other order would report
// too many elements instead.
void Add(const char* name, uint32_t type, uint32_t usage) {
  if (!g_building) {
    Error_Raise("%s(): haven't started a new format.", name);
    return;
  }
  if (g_nextBit == 0) {
    Error_Raise("%s(): Too many elements", name);
    return;
  }
  VertexFormat_AddElement(g_building, type, usage, g_nextBit);
  // The 32nd element uses 0x80000000; shifting that left gives 0, which the check above then
  // treats as full.
  g_nextBit <<= 1;
}

void F_AddPosition(RValue&, CInstance*, CInstance*, int, RValue*) { Add("vertex_format_add_position", 2, 1); }
void F_AddPosition3d(RValue&, CInstance*, CInstance*, int, RValue*) { Add("vertex_format_add_position_3d", 3, 1); }
void F_AddColour(RValue&, CInstance*, CInstance*, int, RValue*) { Add("vertex_format_add_colour", 5, 2); }
void F_AddNormal(RValue&, CInstance*, CInstance*, int, RValue*) { Add("vertex_format_add_normal", 3, 3); }
void F_AddTexcoord(RValue&, CInstance*, CInstance*, int, RValue*) { Add("vertex_format_add_textcoord", 2, 4); }

void F_AddCustom(RValue&, CInstance*, CInstance*, int, RValue* args) {
  int32_t type = Arg_GetInt32(args, 0), usage = Arg_GetInt32(args, 1);
  if (type < 1 || type > 6) {
    Error_Raise("vertex_format_add_custom(): illegal types");
    return;
  }
  if (usage < 1 || usage > 14) {
    Error_Raise("vertex_format_add_custom(): illegal usage");
    return;
  }
  // Blend weights and blend indices are stored as TEXCOORD, so they share its semantic numbering.
  // Added after one ordinary texture coordinate, a usage 5 element becomes TEXCOORD 1.
  if (usage == 5 || usage == 6) usage = 4;
  // Without an open format, or with 32 elements, nothing is added.
  if (!g_building || g_nextBit == 0) return;
  VertexFormat_AddElement(g_building, uint32_t(type), uint32_t(usage), g_nextBit);
  g_nextBit <<= 1;
}

void F_End(RValue& result, CInstance*, CInstance*, int, RValue*) {
  if (!g_building) {
    Error_Raise("vertex_format_end(): Can't end format, you haven't started one yet.");
    return;
  }
  // Ownership passes to the table, so clearing g_building below only forgets the pointer and lets
  // the next begin succeed. A format with no elements is stored too, with stride 0.
  int32_t id = VertexFormat_Store(g_building);
  g_building = nullptr;
  g_nextBit = 0;
  RValue_Free(&result);
  // The reference kind goes in the upper 32 bits and the id in the lower 32. Casting the id
  // through uint32_t first stops a sign extension from spilling into the kind.
  result.i64 = int64_t(uint64_t(uint32_t(kRefVertexFormat)) << 32 | uint32_t(id));
  result.flags = 0;
  result.kind = kValueRef;
}

// Accepts either a reference made by F_End, whose low 32 bits are the id, or a plain number
// holding the id itself.
int32_t FormatId(RValue* v) {
  if ((v->kind & kKindWordMask) == kValueRef) return int32_t(uint32_t(v->i64));
  return int32_t(Arg_GetUint32(v, 0));
}

// An unknown id is ignored without an error, as the false return is dropped, but the batch flush
// still happens.
void F_Delete(RValue&, CInstance*, CInstance*, int, RValue* args) { VertexFormat_Delete(FormatId(&args[0])); }

void F_Exists(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  RValue_Free(&result);
  // The lookup goes through VertexFormat_Find, so asking about a format also replaces the cached
  // entry, with null if the id is unknown.
  RValue_FromBool(&result, VertexFormat_Find(FormatId(&args[0])) != nullptr);
}

}  // namespace

// The colour/color and textcoord/texcoord pairs share one handler each, so an error names the
// first spelling whichever one was called.
void VertexFormat_RegisterBuiltins() {
  Function_Add("vertex_format_begin", F_Begin, 0, 1);
  Function_Add("vertex_format_delete", F_Delete, 1, 1);
  Function_Add("vertex_format_end", F_End, 0, 1);
  Function_Add("vertex_format_add_position", F_AddPosition, 0, 1);
  Function_Add("vertex_format_add_position_3d", F_AddPosition3d, 0, 1);
  Function_Add("vertex_format_add_colour", F_AddColour, 0, 1);
  Function_Add("vertex_format_add_color", F_AddColour, 0, 1);
  Function_Add("vertex_format_add_normal", F_AddNormal, 0, 1);
  Function_Add("vertex_format_add_textcoord", F_AddTexcoord, 0, 1);
  Function_Add("vertex_format_add_texcoord", F_AddTexcoord, 0, 1);
  Function_Add("vertex_format_add_custom", F_AddCustom, 2, 1);
  Function_Add("vertex_format_exists", F_Exists, 1, 1);
}
