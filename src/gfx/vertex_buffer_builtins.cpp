// The vertex buffer built-ins: creation, the builder protocol with its checked
// and unchecked writers, submission, freezing, fills and updates.
#include <algorithm>
#include <cstring>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "gfx/vertex_batch.h"
#include "gfx/vertex_buffer.h"
#include "gfx/vertex_format.h"
#include "runner/release_mode.h"

namespace {

// Carries calls from scripts and compiled code through to the vertex buffer table. Begin empties a
// buffer and sets its building format; writers add elements until End turns that format into the
// content format, which submitting, freezing and updating rely on. Checked writers find a value's
// place by searching the format in Reserve and track the vertex in writtenMask, while unchecked
// ones go through Append and count elements. Fills and updates skip the builder and copy vertex
// bytes in bulk. Two tables near the end tie the writer, submit and freeze names to their checked
// and unchecked routines.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_FromReal(&result, d);
}

// The reference kind sits in the upper 32 bits and the index in the lower. Going through uint32_t
// keeps index -1 as 0xFFFFFFFF in the lower half; sign extension would otherwise overwrite the
// kind.
void SetRef(RValue& result, int32_t index) {
  RValue_Free(&result);
  result.i64 = int64_t(uint64_t(uint32_t(kRefVertexBuffer)) << 32 | uint32_t(index));
  result.flags = 0;
  result.kind = kValueRef;
}

int32_t BufferIndex(RValue* args, int i) { return Arg_GetHandle(args, i, kRefVertexBuffer, true); }

VertexFormat* FormatArg(RValue* args, int i) {
  return VertexFormat_Find(Arg_GetHandle(args, i, kRefVertexFormat, true));
}

// A binary buffer argument; call with the buffer table locked.
IBuffer* BinaryArg(RValue* args, int i) { return Buffer_Get(Arg_GetHandle(args, i, kRefBuffer, true)); }

// Bound to a scope, so an early return after an error still unlocks the buffer table.
struct BufferLock {
  BufferLock() { Buffer_Lock(); }
  ~BufferLock() { Buffer_Unlock(); }
};

// Leaves the buffer holding finished vertices of `format`, not building.
void EndFill(VertexBuffer* vb, const VertexFormat* f, uint64_t end) {
  vb->writtenMask = 0;
  vb->buildingFormatId = kVertexNoFormat;
  vb->buildingFormat = nullptr;
  // Taking the larger value lets an update in the middle leave the rest intact: with 10 vertices
  // at stride 24, a copy ending at byte 120 keeps length 240 and count 10, while one ending at 288
  // raises them to 288 and 12. Both callers have already refused stride 0, which the division
  // below depends on.
  vb->length = std::max<uint32_t>(vb->length, uint32_t(end));
  vb->elementCounter = 0;
  vb->vertexCount = std::max<int32_t>(vb->vertexCount, int32_t(end / f->stride));
  vb->elementsPerVertex = uint32_t(f->elements.size());
}

// ---------------------------------------------------------------------------
// The builder
// ---------------------------------------------------------------------------

bool Begin(int32_t index, VertexFormat* f) {
  VertexBuffer* vb = VertexBuffer_GetByIndex(index);
  if (!vb || vb->frozen) {
    Error_Raise("Illegal vertex buffer specified");
    return false;
  }
  if (!f) {
    Error_Raise("Illegal vertex format specified");
    return false;
  }
  vb->writtenMask = 0;
  vb->buildingFormatId = uint32_t(f->id);
  vb->buildingFormat = f;
  // Only the counters restart; data and capacity stay, so rebuilding the same geometry reuses its
  // memory. The content format also stays until End replaces it.
  vb->length = 0;
  vb->vertexCount = 0;
  vb->elementCounter = 0;
  vb->elementsPerVertex = uint32_t(f->elements.size());
  return true;
}

void End(int32_t index) {
  VertexBuffer* vb = VertexBuffer_GetByIndex(index);
  if (!vb || vb->frozen) {
    Error_Raise("Illegal vertex buffer specified.");
    return;
  }
  // Reserve clears the mask when a vertex is complete, so a remaining bit means a checked vertex
  // is missing elements. The buffer is left building, and the caller can still finish the vertex
  // and end again.
  if (vb->writtenMask != 0) {
    Error_Raise("Must finish writing vertex before end.");
    return;
  }
  vb->buildingFormat = nullptr;
  // Copied before the reset below, which would otherwise wipe the id that submit, freeze and
  // update look up.
  vb->contentFormatId = vb->buildingFormatId;
  vb->buildingFormatId = kVertexNoFormat;
}

void F_Begin(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 2) {
    Error_Raise("vertex_begin: Illegal argument count");
    return;
  }
  VertexFormat* f = FormatArg(args, 1);
  Begin(BufferIndex(args, 0), f);
}

void F_End(RValue&, CInstance*, CInstance*, int argc, RValue* args) {
  if (argc < 1) {
    Error_Raise("vertex_end: Illegal argument count");
    return;
  }
  End(BufferIndex(args, 0));
}

// The checks every checked writer starts with; the buffer, or null after the
// error.
VertexBuffer* BeginWrite(RValue& result, int argc, RValue* args, int expected) {
  SetReal(result, 0);
  if (argc != expected) {
    Error_Raise("VERTEX BUILDER: Illegal argument count");
    return nullptr;
  }
  VertexBuffer* vb = VertexBuffer_GetByIndex(BufferIndex(args, 0));
  if (!vb || vb->frozen) {
    Error_Raise("VERTEX BUILDER: Illegal vertex buffer specified.");
    return nullptr;
  }
  // This id is what tells an idle buffer from one being built; End and the fills set it back to
  // kVertexNoFormat.
  if (vb->buildingFormatId == kVertexNoFormat) {
    Error_Raise("VERTEX BUILDER: Must use vertex_begin() before writing to buffer");
    return nullptr;
  }
  return vb;
}

// Takes the first unwritten element of the type (and usage, unless byTypeOnly)
// and returns where its value goes; null after the error.
uint8_t* Reserve(VertexBuffer* vb, uint32_t usage, uint32_t type, bool byTypeOnly, const char* name) {
  // Looked up by id: the format may have been deleted while the buffer builds.
  VertexFormat* f = VertexFormat_Find(int32_t(vb->buildingFormatId));
  if (!f) {
    Error_Raise("VERTEX BUILDER: vertex format invalid\n\n");
    return nullptr;
  }
  const VertexFormatElement* taken = nullptr;
  bool present = false;
  // Elements are tried in the order the format lists them, so when two share a usage and type, the
  // first call of a vertex fills the first and the second call the next.
  for (const VertexFormatElement& e : f->elements) {
    if (e.type != type || (!byTypeOnly && e.usage != usage)) continue;
    present = true;
    if ((uint32_t(vb->writtenMask) & e.bit) == 0) {
      taken = &e;
      break;
    }
  }
  if (!taken) {
    Error_Raise(present ? "VERTEX BUILDER: element already written, must write the whole vertex first\n\n"
                        : "VERTEX BUILDER: Vertex format does not contain selected type.\n\n");
    return nullptr;
  }
  // Room for the whole vertex before its first byte is written (checked
  // here for every element, so a switch of writers mid-vertex stays inside).
  if (!vb->Reserve(f->stride, f->stride)) {
    Error_Raise("VERTEX BUILDER: out of memory growing the vertex buffer");
    return nullptr;
  }
  // Set only once the room is there, so a failed growth does not mark the element as written.
  vb->writtenMask |= int32_t(taken->bit);
  if (!byTypeOnly) {
    // One warning goes out per lower bit still clear: taking bit 4 on an empty mask warns twice,
    // for bits 1 and 2. The write still goes ahead, since the value lands at its own offset and
    // call order does not change the layout. Writers that match by type alone skip this.
    for (uint32_t bit = 1; bit < taken->bit; bit <<= 1) {
      if ((uint32_t(vb->writtenMask) & bit) == 0) {
        g_pReleaseConsole->Output(
            "warning - %s - vertex buffer is being filled out of order, should be filled in same order as format "
            "declaration\n",
            name);
      }
    }
  }
  // Computed after the growth, which may have moved data, and before length moves on to the next
  // vertex. With length 48 and offset 12 the value goes to byte 60.
  uint8_t* at = vb->data + vb->length + taken->offset;
  // The last missing element completes the vertex here, before the caller has stored its value
  // through the returned pointer. The caller must therefore store at once, ahead of any other call
  // that could reallocate data.
  if (uint32_t(vb->writtenMask) == f->elementBits) {
    vb->writtenMask = 0;
    vb->vertexCount++;
    vb->length += f->stride;
  }
  return at;
}

// memcpy allows a destination at any byte offset, which a float store through a cast pointer would
// not.
void StoreFloats(uint8_t* at, RValue* args, int first, int count) {
  for (int i = 0; i < count; i++) {
    float v = Arg_GetFloat(args, first + i);
    std::memcpy(at + 4 * i, &v, 4);
  }
}

// kUsage 0 selects the match by type alone. The expected count is kFloats + 1 because argument 0
// is the buffer, and the values are read only after Reserve has found a place, so a refused write
// reads none of them.
template <uint32_t kUsage, uint32_t kType, int kFloats>
void CheckedFloats(RValue& result, int argc, RValue* args, const char* name) {
  VertexBuffer* vb = BeginWrite(result, argc, args, kFloats + 1);
  if (!vb) return;
  uint8_t* at = Reserve(vb, kUsage, kType, kUsage == 0, name);
  if (at) StoreFloats(at, args, 1, kFloats);
}

// The two position writers ask for the same usage but different types, so a format whose position
// has three floats refuses vertex_position with an error rather than leaving one float unset.
void F_Position(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedFloats<1, 2, 2>(r, argc, a, "vertex_position");
}
void F_Position3d(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedFloats<1, 3, 3>(r, argc, a, "vertex_position_3d");
}
void F_Texcoord(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedFloats<4, 2, 2>(r, argc, a, "vertex_texcoord");
}
void F_Normal(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedFloats<3, 3, 3>(r, argc, a, "vertex_normal");
}
// These match on type alone, so vertex_float2 can fill any unwritten element of type 2, including
// one that vertex_position or vertex_texcoord would take.
void F_Float1(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CheckedFloats<0, 1, 1>(r, argc, a, "vertex_float1"); }
void F_Float2(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CheckedFloats<0, 2, 2>(r, argc, a, "vertex_float2"); }
void F_Float3(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CheckedFloats<0, 3, 3>(r, argc, a, "vertex_float3"); }
void F_Float4(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CheckedFloats<0, 4, 4>(r, argc, a, "vertex_float4"); }

// The word is already computed by the time BeginWrite checks the argument count, which is why
// ColourArgs and F_Argb look at argc themselves before they read.
void CheckedWord(RValue& result, int argc, RValue* args, int expected, uint32_t word, const char* name) {
  VertexBuffer* vb = BeginWrite(result, argc, args, expected);
  if (!vb) return;
  uint8_t* at = Reserve(vb, 2, 5, false, name);
  if (at) std::memcpy(at, &word, 4);
}

uint32_t ColourArgs(int argc, RValue* args) {
  return argc == 3 ? VertexBuffer_PackColour(int32_t(Arg_GetUint32(args, 1)), Arg_GetReal(args, 2)) : 0;
}
uint32_t ByteArgs(int argc, RValue* args) {
  uint32_t word = 0;
  // The first argument lands in the lowest byte: 1, 2, 3, 4 give 0x04030201. The mask wraps values
  // past a byte, so 257 becomes 1.
  for (int i = 0; i < 4 && argc == 5; i++) word |= (Arg_GetUint32(args, 1 + i) & 0xFF) << (8 * i);
  return word;
}

void F_Colour(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedWord(r, argc, a, 3, ColourArgs(argc, a), "vertex_colour");
}
void F_Color(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedWord(r, argc, a, 3, ColourArgs(argc, a), "vertex_color");
}
void F_Argb(RValue& r, CInstance*, CInstance*, int argc, RValue* a) {
  CheckedWord(r, argc, a, 2, argc == 2 ? Arg_GetUint32(a, 1) : 0, "vertex_argb");
}
void F_Ubyte4(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  VertexBuffer* vb = BeginWrite(result, argc, args, 5);
  if (!vb) return;
  uint32_t word = ByteArgs(argc, args);
  uint8_t* at = Reserve(vb, 0, 6, true, "vertex_ubyte4");
  if (at) std::memcpy(at, &word, 4);
}

// ---------------------------------------------------------------------------
// Unchecked writers: append in call order. A buffer that is missing, frozen
// or not being built takes nothing.
// ---------------------------------------------------------------------------

void Append(int32_t index, const void* bytes, uint32_t size) {
  VertexBuffer* vb = VertexBuffer_GetByIndex(index);
  if (!vb || vb->frozen || vb->buildingFormatId == kVertexNoFormat) return;
  // Found by id rather than through buildingFormat, since that pointer would dangle if the format
  // were deleted while the buffer builds.
  VertexFormat* f = VertexFormat_Find(int32_t(vb->buildingFormatId));
  if (!f || !vb->Reserve(f->stride, size)) return;
  std::memcpy(vb->data + vb->length, bytes, size);
  // length grows by element here, where Reserve moves it a whole stride at a time. Three elements
  // of 8, 4 and 12 bytes advance it by 24, and the third call counts the vertex. The format's
  // offsets are not consulted, so calls must follow its declaration order with matching sizes to
  // give the right layout.
  vb->length += size;
  if (++vb->elementCounter >= vb->elementsPerVertex) {
    vb->vertexCount++;
    vb->elementCounter = 0;
  }
}

// argc is ignored, so the caller must supply the buffer and kFloats values. The floats go out in a
// single Append, because a vector counts as one element however many floats it has.
template <int kFloats>
void UncheckedFloats(RValue&, CInstance*, CInstance*, int, RValue* args) {
  float v[kFloats];
  for (int i = 0; i < kFloats; i++) v[i] = Arg_GetFloat(args, 1 + i);
  Append(BufferIndex(args, 0), v, sizeof v);
}
void U_Colour(RValue&, CInstance*, CInstance*, int, RValue* args) {
  uint32_t word = VertexBuffer_PackColour(int32_t(Arg_GetUint32(args, 1)), Arg_GetReal(args, 2));
  Append(BufferIndex(args, 0), &word, 4);
}
void U_Argb(RValue&, CInstance*, CInstance*, int, RValue* args) {
  uint32_t word = Arg_GetUint32(args, 1);
  Append(BufferIndex(args, 0), &word, 4);
}
void U_Ubyte4(RValue&, CInstance*, CInstance*, int, RValue* args) {
  uint32_t word = ByteArgs(5, args);
  Append(BufferIndex(args, 0), &word, 4);
}

// ---------------------------------------------------------------------------
// Submitting and freezing
// ---------------------------------------------------------------------------

// The checks of vertex_submit(_ext); the buffer index, or -1 after the error.
int32_t SubmitChecks(int argc, RValue* args, int expected, const char* name) {
  if (argc != expected) {
    Error_Raise("%s: Illegal argument count", name);
    return -1;
  }
  int32_t index = BufferIndex(args, 0);
  VertexBuffer* vb = VertexBuffer_GetByIndex(index);
  if (!vb) {
    Error_Raise("%s: Illegal vertex buffer specified.", name);
    return -1;
  }
  // The id is set by End or by a fill; a buffer that has only been created has no layout to draw
  // with.
  if (vb->contentFormatId == kVertexNoFormat) {
    Error_Raise("%s: Must finish with vertex_end() before submitting.", name);
    return -1;
  }
  int32_t kind = Arg_GetInt32(args, 1);
  // A frozen buffer draws straight from its device buffer, which VertexBuilder_CanDrawDirect rules
  // out for fans, so its upper limit is PR_TRIANGLESTRIP (5) instead of PR_TRIANGLEFAN (6).
  if (kind < PR_POINTLIST || kind > (vb->frozen ? PR_TRIANGLESTRIP : PR_TRIANGLEFAN)) {
    Error_Raise("%s: Primitive type error.", name);
    return -1;
  }
  return index;
}

void F_Submit(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  int32_t index = SubmitChecks(argc, args, 3, "vertex_submit");
  if (index >= 0) VertexBuffer_Submit(index, Arg_GetInt32(args, 1), Arg_GetNumberOrPtr(args, 2), 0, -1);
}

void F_SubmitExt(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  int32_t index = SubmitChecks(argc, args, 5, "vertex_submit_ext");
  if (index < 0) return;
  int64_t offset = Arg_GetInt64(args, 3);
  if (offset < 0) {
    Error_Raise("vertex_submit_ext: offset cannot be a negative number!");
    return;
  }
  VertexBuffer_Submit(index, Arg_GetInt32(args, 1), Arg_GetNumberOrPtr(args, 2), offset, Arg_GetInt64(args, 4));
}

void U_Submit(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SetReal(result, -1);
  // Leans on the checks inside VertexBuffer_Submit, which draws nothing for a deleted buffer or a
  // bad primitive kind and raises an error for an index outside the table.
  VertexBuffer_Submit(BufferIndex(args, 0), Arg_GetInt32(args, 1), Arg_GetNumberOrPtr(args, 2), 0, -1);
}

void U_SubmitExt(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SetReal(result, -1);
  int64_t offset = Arg_GetInt64(args, 3);
  // Kept in the unchecked routine too, because VertexBuffer_Submit returns silently on a negative
  // start and the script would get no error.
  if (offset < 0) {
    Error_Raise("vertex_submit_ext: offset cannot be a negative number!");
    return;
  }
  VertexBuffer_Submit(BufferIndex(args, 0), Arg_GetInt32(args, 1), Arg_GetNumberOrPtr(args, 2), offset,
                      Arg_GetInt64(args, 4));
}

void F_Freeze(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_Raise("vertex_freeze: Illegal argument count");
    return;
  }
  VertexBuffer* vb = VertexBuffer_GetByIndex(BufferIndex(args, 0));
  if (!vb || vb->frozen) {
    Error_Raise("vertex_freeze: Illegal vertex buffer specified.");
    return;
  }
  // Freezing frees data, which the writers still need, and takes its layout from the content
  // format, which is not set for this geometry until End.
  if (vb->buildingFormatId != kVertexNoFormat) {
    Error_Raise("vertex_freeze: must end the vertex builder first");
    return;
  }
  SetReal(result, VertexBuffer_Freeze(vb));
}

void U_Freeze(RValue& result, CInstance*, CInstance*, int, RValue* args) {
  SetReal(result, -1);
  VertexBuffer* vb = VertexBuffer_GetByIndex(BufferIndex(args, 0));
  if (vb && !vb->frozen && vb->buildingFormatId == kVertexNoFormat) SetReal(result, VertexBuffer_Freeze(vb));
}

// ---------------------------------------------------------------------------
// Creation, queries, deletion
// ---------------------------------------------------------------------------

void F_Create(RValue& result, CInstance*, CInstance*, int argc, RValue*) {
  if (argc != 0) {
    Error_Raise("vertex_create_buffer: Illegal argument count");
    SetRef(result, -1);
    return;
  }
  // 32768 bytes hold 1365 vertices of 24 bytes before the first growth. A failed creation gives
  // -1, which SetRef stores as a reference to no buffer.
  SetRef(result, VertexBuffer_Create(32768));
}

void F_CreateExt(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  uint64_t size = argc >= 1 ? std::max<uint32_t>(Arg_GetUint32(args, 0), 256) : 256;
  int32_t index = VertexBuffer_Create(size);
  if (index < 0) DebugConsole_Output("vertex_create_buffer_ext: cannot allocate %llu bytes\n", (unsigned long long)size);
  SetRef(result, index);
}

void F_Delete(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  if (argc != 1) {
    Error_Raise("vertex_delete_buffer: Illegal argument count");
    return;
  }
  if (!VertexBuffer_Delete(BufferIndex(args, 0))) Error_Raise("vertex_delete_buffer: Invalid vertex buffer specified");
}

void F_GetNumber(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, 0);
  if (argc != 1) {
    Error_Raise("vertex_get_number: Illegal argument count");
    return;
  }
  VertexBuffer* vb = VertexBuffer_GetByIndex(BufferIndex(args, 0));
  if (!vb) {
    Error_Raise("vertex_get_number: specified vertex buffer doesn't exists");
    return;
  }
  SetReal(result, vb->vertexCount);
}

void F_GetBufferSize(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  SetReal(result, -1);
  VertexBuffer* vb = argc >= 1 ? VertexBuffer_GetByIndex(BufferIndex(args, 0)) : nullptr;
  if (!vb) {
    Error_Raise("Vertex Buffer index is out of range");
    return;
  }
  SetReal(result, vb->capacity);
}

void F_Exists(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_Free(&result);
  RValue_FromBool(&result, argc >= 1 && VertexBuffer_GetByIndex(BufferIndex(args, 0)) != nullptr);
}

// ---------------------------------------------------------------------------
// Fills and updates
// ---------------------------------------------------------------------------

void CreateFromBuffer(RValue& result, int argc, RValue* args, bool ext) {
  const char* name = ext ? "vertex_create_buffer_from_buffer_ext" : "vertex_create_buffer_from_buffer";
  SetRef(result, -1);
  if (argc != (ext ? 4 : 2)) {
    Error_Raise("%s: Illegal argument count", name);
    return;
  }
  // Taken before the lookup and held until return, because the fill still reads the binary
  // buffer's memory.
  BufferLock lock;
  IBuffer* buffer = BinaryArg(args, 0);
  if (!buffer) {
    Error_Raise("%s: specified buffer doesn't exists", name);
    return;
  }
  VertexFormat* f = FormatArg(args, 1);
  if (!f) {
    Error_Raise("%s: specified vertex format doesn't exist", name);
    return;
  }
  int64_t offset = ext ? Arg_GetInt64(args, 2) : 0;
  int64_t count = ext ? Arg_GetInt64(args, 3) : -1;
  const uint64_t vertices = uint64_t(std::max<int64_t>(count, 0));
  // Tested by division, since the product on the next line could wrap; that product is not used
  // when the vertices do not fit.
  const bool fits = !ext || f->stride == 0 || vertices <= kVertexBufferMaxBytes / f->stride;
  // Only a starting size, as the fill resizes to the exact byte count. Ten vertices at stride 24
  // start at 240; a negative count starts at 0.
  uint64_t capacity = ext ? vertices * f->stride : std::max<uint64_t>(256, buffer->m_usedSize);
  int32_t index = fits ? VertexBuffer_Create(capacity) : -1;
  if (index >= 0 && !VertexBuffer_FillFromBuffer(VertexBuffer_GetByIndex(index), buffer, f, offset, count)) {
    VertexBuffer_Delete(index);
    index = -1;
  }
  if (index < 0) {
    Error_Raise("%s: could not create vertex buffer", name);
    return;
  }
  SetRef(result, index);
}

void F_CreateFromBuffer(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CreateFromBuffer(r, argc, a, false); }
void F_CreateFromBufferExt(RValue& r, CInstance*, CInstance*, int argc, RValue* a) { CreateFromBuffer(r, argc, a, true); }

// An offset within a vertex that falls on a whole 4-byte component of one of
// the format's elements.
bool OnComponent(const VertexFormat* f, uint64_t p) {
  // With elements of 8, 4 and 12 bytes at offsets 0, 8 and 12, offsets 4 and 16 pass and 6 does
  // not.
  for (const VertexFormatElement& e : f->elements) {
    if (p >= e.offset && p < e.offset + uint64_t(VertexFormat_TypeSize(e.type)) && (p - e.offset) % 4 == 0)
      return true;
  }
  return false;
}

void F_UpdateFromBuffer(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  const char* const kName = "vertex_update_buffer_from_buffer";
  RValue_Free(&result);
  result.kind = kValueUndefined;
  if (argc < 3 || argc > 5) {
    Error_Raise("%s: Illegal argument count", kName);
    return;
  }
  VertexBuffer* vb = VertexBuffer_GetByIndex(BufferIndex(args, 0));
  if (!vb) {
    Error_Raise("%s: Vertex Buffer index is out of range", kName);
    return;
  }
  int64_t destination = Arg_GetInt64(args, 1);
  if (destination < 0) {
    Error_Raise("%s: destination offset must be a positive number", kName);
    return;
  }
  BufferLock lock;
  IBuffer* buffer = BinaryArg(args, 2);
  if (!buffer) {
    Error_Raise("%s: specified buffer doesn't exists", kName);
    return;
  }
  int64_t source = argc >= 4 ? Arg_GetInt64(args, 3) : 0;
  if (source < 0) {
    Error_Raise("%s: source offset must be a positive number", kName);
    return;
  }
  if (vb->frozen) {
    Error_Raise("%s: cannot update a frozen vertex buffer", kName);
    return;
  }
  VertexFormat* f = VertexFormat_Find(int32_t(vb->contentFormatId));
  if (!f || f->stride == 0) {
    Error_Raise("%s: unknown vertex buffer format", kName);
    return;
  }
  int64_t used = buffer->m_usedSize;
  int64_t size = argc == 5 && Arg_GetInt64(args, 4) >= 0 ? Arg_GetInt64(args, 4) : used;
  // With 100 used bytes, source 40 and size 80, n is min(80, 60) = 60. A source at or past the
  // used end gives 0 or less, and the call ends without an error.
  int64_t n = std::min(size, used - source);
  if (n <= 0) return;
  if (!OnComponent(f, uint64_t(destination) % f->stride)) {
    Error_Raise("%s: destination offset must be aligned to a vertex element", kName);
    return;
  }
  // The end is tested like the start, so a copy may stop inside a vertex but not inside a 4-byte
  // component: destination 24 plus 60 bytes ends at 84, which at stride 24 is offset 12 of the
  // fourth vertex.
  uint64_t end = uint64_t(destination) + uint64_t(n);
  if (!OnComponent(f, end % f->stride)) {
    Error_Raise("%s: destination size must be aligned to a vertex element", kName);
    return;
  }
  if (end > kVertexBufferMaxBytes || (vb->capacity < end && !vb->Resize(end))) {
    Error_Raise("%s: destination is too large", kName);
    return;
  }
  std::memcpy(vb->data + destination, buffer->m_data + source, size_t(n));
  EndFill(vb, f, end);
}

void F_UpdateFromVertex(RValue& result, CInstance*, CInstance*, int argc, RValue* args) {
  RValue_Free(&result);
  result.kind = kValueUndefined;
  if (argc < 3 || argc > 5) {
    Error_Raise("vertex_update_buffer_from_vertex: Illegal argument count");
    return;
  }
  int32_t destIndex = BufferIndex(args, 0);
  VertexBuffer* dest = VertexBuffer_GetByIndex(destIndex);
  if (!dest) {
    Error_Raise("vertex_update_buffer_from_vertex: destination vertex buffer index is out of range");
    return;
  }
  int64_t destVertex = Arg_GetInt64(args, 1);
  if (destVertex < 0) {
    Error_Raise("vertex_update_buffer_from_buffer: destination vertex must be a positive number");
    return;
  }
  int32_t sourceIndex = BufferIndex(args, 2);
  VertexBuffer* source = VertexBuffer_GetByIndex(sourceIndex);
  if (!source) {
    Error_Raise("vertex_update_buffer_from_vertex: source vertex buffer index is out of range");
    return;
  }
  // The copy at the end uses memcpy, which needs ranges that do not overlap; one shared block
  // could not promise that.
  if (sourceIndex == destIndex) {
    Error_Raise("vertex_update_buffer_from_vertex: source and destination cannot be the same vertex buffer");
    return;
  }
  if (dest->frozen) {
    Error_Raise("vertex_update_buffer_from_vertex: destination vertex buffer cannot be frozen");
    return;
  }
  if (source->frozen) {
    Error_Raise("vertex_update_buffer_from_vertex: source vertex buffer cannot be frozen");
    return;
  }
  VertexFormat* f = VertexFormat_Find(int32_t(source->contentFormatId));
  if (!f || f->stride == 0) {
    Error_Raise("vertex_update_buffer_from_vertex: unknown source vertex buffer format");
    return;
  }
  VertexFormat* destFormat = VertexFormat_Find(int32_t(dest->contentFormatId));
  // A destination without a format of its own accepts any source and takes over its format below.
  if (destFormat && !VertexFormat_Equals(destFormat, f)) {
    Error_Raise("vertex_update_buffer_from_vertex: source and destination vertex buffers must use the same vertex format");
    return;
  }
  int64_t sourceVertex = argc >= 4 ? Arg_GetInt64(args, 3) : 0;
  if (sourceVertex < 0) {
    Error_Raise("vertex_update_buffer_from_buffer: source vertex must be a positive number");
    return;
  }
  if (!destFormat) dest->contentFormatId = source->contentFormatId;
  const int64_t stride = f->stride;
  int64_t readable = source->Readable(f->stride);
  int64_t count = argc == 5 && Arg_GetInt64(args, 4) >= 0 ? Arg_GetInt64(args, 4) : readable;
  if (sourceVertex > readable) return;
  // The count is limited before it is multiplied, so a huge request cannot overflow: of 10
  // readable vertices, source vertex 6 and count 8 give min(8, 4) = 4, or 96 bytes at stride 24.
  int64_t n = std::min(count, readable - sourceVertex) * stride;
  if (n <= 0) return;
  // The first test bounds destVertex by division, which keeps destVertex * stride in the second
  // from overflowing.
  if (destVertex > int64_t(kVertexBufferMaxBytes) / stride ||
      uint64_t(n) + uint64_t(destVertex * stride) > kVertexBufferMaxBytes) {
    Error_Raise("vertex_update_buffer_from_vertex: destination is too large");
    return;
  }
  uint64_t end = uint64_t(n) + uint64_t(destVertex * stride);
  if (dest->capacity < end && !dest->Resize(end)) {
    Error_Raise("vertex_update_buffer_from_vertex: destination is too large");
    return;
  }
  std::memcpy(dest->data + destVertex * stride, source->data + sourceVertex * stride, size_t(n));
  // Writing 96 bytes from vertex 5 at stride 24 ends at 120 + 96 = 216, so the count becomes at
  // least 9.
  EndFill(dest, f, end);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

struct Writer {
  const char* name;
  BuiltinRoutine checked;
  BuiltinRoutine unchecked;
  int32_t arguments;
};

// The argument count includes the buffer. vertex_position, vertex_texcoord and vertex_float2 share
// one unchecked routine: once the format is no longer searched, only the number of bytes tells
// such writers apart.
const Writer kWriters[] = {
    {"vertex_position", F_Position, UncheckedFloats<2>, 3},
    {"vertex_position_3d", F_Position3d, UncheckedFloats<3>, 4},
    {"vertex_colour", F_Colour, U_Colour, 3},
    {"vertex_color", F_Color, U_Colour, 3},
    {"vertex_argb", F_Argb, U_Argb, 2},
    {"vertex_texcoord", F_Texcoord, UncheckedFloats<2>, 3},
    {"vertex_normal", F_Normal, UncheckedFloats<3>, 4},
    {"vertex_float1", F_Float1, UncheckedFloats<1>, 2},
    {"vertex_float2", F_Float2, UncheckedFloats<2>, 3},
    {"vertex_float3", F_Float3, UncheckedFloats<3>, 4},
    {"vertex_float4", F_Float4, UncheckedFloats<4>, 5},
    {"vertex_ubyte4", F_Ubyte4, U_Ubyte4, 5},
};

const Writer kDrawing[] = {
    {"vertex_submit", F_Submit, U_Submit, 3},
    {"vertex_submit_ext", F_SubmitExt, U_SubmitExt, 5},
    {"vertex_freeze", F_Freeze, U_Freeze, 1},
};

}  // namespace

void VertexBuffer_RegisterBuiltins() {
  Function_Add("vertex_create_buffer", F_Create, 0, 1);
  Function_Add("vertex_create_buffer_ext", F_CreateExt, 1, 1);
  Function_Add("vertex_delete_buffer", F_Delete, 1, 1);
  Function_Add("vertex_begin", F_Begin, 2, 1);
  Function_Add("vertex_end", F_End, 1, 1);
  // Registers the checked routines only; the unchecked ones are handed over in
  // VertexBuffer_AddReleaseModePairs.
  for (const Writer& w : kWriters) Function_Add(w.name, w.checked, w.arguments, 1);
  for (const Writer& w : kDrawing) Function_Add(w.name, w.checked, w.arguments, 1);
  Function_Add("vertex_get_number", F_GetNumber, 1, 1);
  Function_Add("vertex_get_buffer_size", F_GetBufferSize, 1, 1);
  Function_Add("vertex_create_buffer_from_buffer", F_CreateFromBuffer, 2, 1);
  Function_Add("vertex_create_buffer_from_buffer_ext", F_CreateFromBufferExt, 4, 1);
  // The two updates pass -1 because they take 3 to 5 arguments and check the count themselves.
  Function_Add("vertex_update_buffer_from_buffer", F_UpdateFromBuffer, -1, 1);
  Function_Add("vertex_update_buffer_from_vertex", F_UpdateFromVertex, -1, 1);
  Function_Add("vertex_buffer_exists", F_Exists, 1, 1);
}

void VertexBuffer_AddReleaseModePairs() {
  for (const Writer& w : kWriters) ReleaseMode_AddPair(w.name, w.checked, w.unchecked);
  for (const Writer& w : kDrawing) ReleaseMode_AddPair(w.name, w.checked, w.unchecked);
}

// ---------------------------------------------------------------------------
// Entries for compiled game code
// ---------------------------------------------------------------------------

void VertexBuffer_BeginDirect(int32_t index, int32_t formatId) { Begin(index, VertexFormat_Find(formatId)); }
// Raises the same errors as vertex_end, unlike the writers below, which do nothing on a bad
// buffer.
void VertexBuffer_EndDirect(int32_t index) { End(index); }
void VertexBuffer_ArgbDirect(int32_t index, uint32_t value) { Append(index, &value, 4); }
void VertexBuffer_ColourDirect(int32_t index, int32_t colour, float alpha) {
  // Shares the packing of the script writers, so the same colour and alpha give identical bytes on
  // both routes.
  uint32_t word = VertexBuffer_PackColour(colour, alpha);
  Append(index, &word, 4);
}
// Both floats go in one Append because each call counts as one element of the vertex; two calls of
// 4 bytes would complete the vertex too early.
void VertexBuffer_Float2Direct(int32_t index, float a, float b) {
  const float v[2] = {a, b};
  Append(index, v, 8);
}
void VertexBuffer_Float3Direct(int32_t index, float a, float b, float c) {
  const float v[3] = {a, b, c};
  Append(index, v, 12);
}
