// The buffer table and the synchronous buffer built-ins.
#include "corelib/buffer_table.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/console.h"
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "gfx/vertex_buffer.h"
#include "gfx/vertex_format.h"

namespace {

// ==================================================================== the table

// Marks a slot taken while its buffer is being made; never dereferenced.
IBuffer* const kReservedSlot = reinterpret_cast<IBuffer*>(alignof(IBuffer));

// Guards g_slots, g_length and g_firstFree together. The lock covers the table, not the buffers: a
// pointer handed out by Buffer_Get is used after the lock is released.
Mutex g_bufferAlloc("Buffer_Alloc");
Mutex* g_frameMutex = nullptr;  // "g_pBufferMutex": the runner holds it around a frame

IBuffer** g_slots = nullptr;  // guarded by g_bufferAlloc
// Number of slots in the array, free ones included, not of live buffers. It doubles when the table
// is full and does not shrink, not even in Buffer_FreeAll.
int32_t g_length = 0;
// Every slot below this one is taken: a game holding thousands of buffers
// (one per network event) reserves without walking them all.
int32_t g_firstFree = 0;

// Empties a slot; the caller holds g_bufferAlloc.
void EmptySlot(int32_t index) {
  g_slots[index] = nullptr;
  // Lowering the mark keeps its rule true. With g_firstFree at 10, freeing slot 3 moves it to 3;
  // freeing slot 12 leaves it at 10, since a search from 10 still reaches 12.
  if (index < g_firstFree) g_firstFree = index;
}

BufferFileHooks g_fileHooks;
BufferSurfaceHooks g_surfaceHooks;
// Runs inside Buffer_RegisterBuiltins, so it has to be set before that call; while null, the step
// is skipped.
void (*g_asyncRows)() = nullptr;

// A slot has three states: null is free, kReservedSlot is claimed but not filled, anything else is
// a live buffer. Test with this before dereferencing or deleting a slot, because the reserved mark
// is not null.
bool IsBuffer(const IBuffer* b) { return b != nullptr && b != kReservedSlot; }

// Only buffer_fast has a class of its own here; Buffer_Standard gets the kind passed on and serves
// the rest. An unknown kind would also land there, so Buffer_Create checks the range first.
IBuffer* NewBuffer(uint32_t size, int32_t kind, uint32_t alignment) {
  if (kind == buffer_fast) return new Buffer_Fast(size, kind, alignment);
  return new Buffer_Standard(size, kind, alignment);
}

}  // namespace

// Lets other code hold the table still over several steps. It is the same mutex the table
// functions below take for themselves, so check that Mutex allows nested locking by one thread
// before calling them while holding it.
void Buffer_Lock() { g_bufferAlloc.Lock(); }
void Buffer_Unlock() { g_bufferAlloc.Unlock(); }

// First half of a two-step creation: the slot is marked taken under the lock, then the buffer can
// be built without holding it. Until Buffer_Store fills the slot, Buffer_Get answers null for the
// index. A caller that gives up must store null, or the slot stays taken.
int32_t Buffer_ReserveSlot() {
  MutexGuard guard(&g_bufferAlloc);
  // Slots passed over by this scan are taken, and slot i becomes taken, so i + 1 is a valid new
  // mark. With slots 0 to 6 taken and 7 free, the call returns 7 and leaves g_firstFree at 8.
  for (int32_t i = g_firstFree; i < g_length; ++i) {
    if (g_slots[i] == nullptr) {
      g_slots[i] = kReservedSlot;
      g_firstFree = i + 1;
      return i;
    }
  }
  // No free slot was found, so the array doubles and the first new slot is used. A full table of
  // 64 becomes 128, the returned index is 64 and g_firstFree becomes 65. Existing indices stay
  // valid because the old pointers keep their positions.
  const int32_t grown = g_length == 0 ? kBufferTableInitialSlots : g_length * 2;
  // The trailing () sets the entries to null; without it the new half would hold garbage that
  // reads as taken slots.
  IBuffer** slots = new IBuffer*[grown]();
  if (g_length > 0) std::memcpy(slots, g_slots, sizeof(IBuffer*) * g_length);
  delete[] g_slots;  // lookups hold the lock, so nobody reads the old table now
  g_slots = slots;
  const int32_t index = g_length;
  g_length = grown;
  g_slots[index] = kReservedSlot;
  g_firstFree = index + 1;
  return index;
}

// Second half of the creation. It takes ownership of `buffer` in every case: the table keeps it if
// the slot is still reserved, otherwise it is deleted. The second case arises when Buffer_Free or
// Buffer_FreeAll dropped the reservation meanwhile, and it keeps a late store from overwriting a
// free or live slot.
void Buffer_Store(int32_t index, IBuffer* buffer) {
  MutexGuard guard(&g_bufferAlloc);
  if (index >= 0 && index < g_length && g_slots[index] == kReservedSlot) {
    // Storing null gives the reservation back, and the index can be handed out again.
    if (buffer == nullptr) {
      EmptySlot(index);
    } else {
      g_slots[index] = buffer;
    }
    return;
  }
  delete buffer;
}

// The returned index does not prove that a buffer exists: for an unknown kind the slot is emptied
// again, yet its index is still returned. Code that goes on to use the buffer should look it up
// with Buffer_Get, as CreateFromVertices does.
int32_t Buffer_Create(int32_t size, int32_t kind, int32_t alignment) {
  const int32_t index = Buffer_ReserveSlot();
  if (kind < buffer_fixed || kind > buffer_vbuffer) {
    Error_Raise("Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, buffer_fast, "
                "buffer_vbuffer");
    Buffer_Store(index, nullptr);
    return index;
  }
  // Negative values are raised to 0 before the cast, since -1 as an unsigned size would be
  // 4294967295.
  Buffer_Store(index, NewBuffer(static_cast<uint32_t>(std::max(size, 0)), kind,
                                static_cast<uint32_t>(std::max(alignment, 0))));
  return index;
}

// With `owns` true a standard buffer takes over `memory`, so the caller must not free it
// afterwards. A fast buffer ignores `owns`, which means that a caller giving its block away must
// not ask for that kind; AdoptBlock swaps the kind for this reason.
int32_t Buffer_CreateFromMemory(void* memory, int32_t size, bool owns, int32_t kind, int32_t alignment) {
  const int32_t index = Buffer_ReserveSlot();
  const uint32_t n = static_cast<uint32_t>(std::max(size, 0));
  IBuffer* buffer;
  if (kind == buffer_fast) {
    // The caller keeps and frees its memory: the fast buffer holds a copy.
    buffer = new Buffer_Fast(n, kind, static_cast<uint32_t>(std::max(alignment, 0)));
    buffer->WriteBytes(buffer_u8, memory, n);
  } else {
    buffer = new Buffer_Standard(memory, n, kind, static_cast<uint32_t>(std::max(alignment, 0)), owns);
  }
  // Saving, base64 and compression select their bytes by m_usedSize, so the whole block has to
  // count as used or they would find nothing in it.
  buffer->m_usedSize = buffer->m_size;
  Buffer_Store(index, buffer);
  return index;
}

// Gives null for a negative index, one past the table, a free slot and a reserved one, so callers
// may pass -1 straight in. The pointer stays good only until the buffer is deleted; the lock is
// already released when the caller gets it.
IBuffer* Buffer_Get(int32_t index) {
  MutexGuard guard(&g_bufferAlloc);
  if (index < 0 || index >= g_length || !IsBuffer(g_slots[index])) return nullptr;
  return g_slots[index];
}

// An upper bound for indices, not a count of buffers. It can be out of date as soon as it is
// returned, which is why Buffer_Get and F_BufferDelete test the range again under the lock.
int32_t Buffer_TableLength() {
  MutexGuard guard(&g_bufferAlloc);
  return g_length;
}

// Deletes without looking at m_userCount, unlike the script's buffer_delete. On a reserved slot it
// cancels the reservation, and the pending Buffer_Store then deletes its buffer.
void Buffer_Free(int32_t index) {
  MutexGuard guard(&g_bufferAlloc);
  if (index < 0 || index >= g_length) return;
  if (IsBuffer(g_slots[index])) delete g_slots[index];
  EmptySlot(index);
}

// Keeps the array and its length for reuse. Reservations are wiped along with the buffers, so a
// Buffer_Store still under way finds its slot unreserved and deletes what it was given.
void Buffer_FreeAll() {
  MutexGuard guard(&g_bufferAlloc);
  for (int32_t i = 0; i < g_length; ++i) {
    if (IsBuffer(g_slots[i])) delete g_slots[i];
    g_slots[i] = nullptr;
  }
  g_firstFree = 0;
}

// Returns -1 for an index without a buffer, otherwise the status of IBuffer::Write, where 0 means
// success.
int32_t Buffer_Write(int32_t index, int32_t type, RValue* value) {
  IBuffer* b = Buffer_Get(index);
  if (b == nullptr) {
    Error_Raise("Illegal Buffer Index %d", index);
    return -1;
  }
  return b->Write(type, value);
}

int32_t Buffer_AppendBytes(int32_t index, const void* bytes, int32_t count) {
  IBuffer* b = Buffer_Get(index);
  if (b == nullptr) {
    Error_Raise("Illegal Buffer Index %d", index);
    return -1;
  }
  return b->WriteBytes(buffer_u8, bytes, count);
}

// Reserved slots do not count as used. With live buffers in slots 0 and 5 of a 64-slot table it
// returns 2, with highest index 5 and length 64; without buffers the highest index is -1. Either
// output pointer may be null.
int32_t Buffer_CountUsed(int32_t* highestIndex, int32_t* tableLength) {
  MutexGuard guard(&g_bufferAlloc);
  int32_t used = 0;
  int32_t highest = -1;
  for (int32_t i = 0; i < g_length; ++i) {
    if (IsBuffer(g_slots[i])) {
      ++used;
      highest = i;
    }
  }
  if (highestIndex != nullptr) *highestIndex = highest;
  if (tableLength != nullptr) *tableLength = g_length;
  return used;
}

// Packs the reference as kRefBuffer in the upper 32 bits and the index in the lower 32. The index
// passes through uint32_t so that -1 fills just the lower half with ones; sign-extended, it would
// overwrite the kind as well. The old value of `result` is released first, so it must be
// initialised.
void Buffer_SetRef(RValue* result, int32_t index) {
  RValue_FreeIfCounted(result);
  result->i64 = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kRefBuffer)) << 32) |
                                     static_cast<uint32_t>(index));
  result->flags = 0;
  result->kind = kValueRef;
}

// Errors come from two places: the getter covers a bad argument or an index outside the table, and
// this function covers an index whose slot holds no buffer. In both cases the caller gets null and
// must test for it before use. `index` may be null when only the buffer matters.
IBuffer* Buffer_FromArg(RValue* args, int32_t argIndex, int32_t* index) {
  const int32_t length = Buffer_TableLength();
  const int32_t i = Arg_GetRefIndex(args, argIndex, kRefBuffer, length, static_cast<void* const*>(nullptr),
                                    false, false);
  if (index != nullptr) *index = i;
  if (i < 0 || i >= length) return nullptr;  // the getter reported it
  IBuffer* b = Buffer_Get(i);
  if (b == nullptr) Error_Raise("Illegal Buffer Index %d", i);
  return b;
}

// The struct is copied, so the caller's own need not outlive the call. The getter returns a
// reference to that stored copy, and a later set is visible through it.
void Buffer_SetFileHooks(const BufferFileHooks& hooks) { g_fileHooks = hooks; }
const BufferFileHooks& Buffer_FileHooks() { return g_fileHooks; }
void Buffer_SetSurfaceHooks(const BufferSurfaceHooks& hooks) { g_surfaceHooks = hooks; }
const BufferSurfaceHooks& Buffer_SurfaceHooks() { return g_surfaceHooks; }
void Buffer_SetAsyncRowsRegistrar(void (*registrar)()) { g_asyncRows = registrar; }

// ================================================================= built-ins

namespace {

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }
// Size and alignment are checked before a slot is taken; the kind is left to Buffer_Create. These
// two failures give the plain number -1, while the normal path gives a buffer reference.
void F_BufferCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t size = Arg_GetInt32(args, 0);
  const int32_t kind = Arg_GetInt32(args, 1);
  const int32_t alignment = Arg_GetInt32(args, 2);
  if (size < 0) {
    Error_Raise("buffer_create: Illegal size %d", size);
    SetReal(result, -1);
    return;
  }
  if (alignment < 1 || alignment > static_cast<int32_t>(kBufferMaxAlignment)) {
    Error_Raise("buffer_create: Illegal alignment size %d", alignment);
    SetReal(result, -1);
    return;
  }
  Buffer_SetRef(&result, Buffer_Create(size, kind, alignment));
}

// The argument is converted before the lock is taken, with a table length that may be old by then,
// hence the second range test. Lookup, user check and deletion then share one hold of the lock, so
// the slot cannot change hands between them.
void F_BufferDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t length = Buffer_TableLength();
  const int32_t index = Arg_GetRefIndex(args, 0, kRefBuffer, length, static_cast<void* const*>(nullptr), false,
                                        false);
  MutexGuard guard(&g_bufferAlloc);
  if (index < 0 || index >= g_length || !IsBuffer(g_slots[index])) return;  // silently ignored
  IBuffer* b = g_slots[index];
  // A buffer with pending users, such as a queued load, must outlive them, because they copy into
  // it when they complete.
  if (b->m_userCount > 0) {
    Error_Raise("Cannot delete buffer, it's in use by %d others", b->m_userCount);
    return;
  }
  delete b;
  EmptySlot(index);
}

void F_BufferWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  if (RValue_GetKind(&args[2]) == kValueUndefined) {
    Error_Raise("%s: argument 3 incorrect type (%s) expecting a Number (QZGR)", Builtin_CurrentName(),
                RValue_KindName(&args[2]));
  }
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int32_t type = Arg_GetInt32(args, 1);
  SetReal(result, b != nullptr ? b->Write(type, &args[2]) : -1);
}

// The value is read into a local first, so that `result` keeps its default 0 whenever the buffer
// is missing or the read fails.
void F_BufferRead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int32_t type = Arg_GetInt32(args, 1);
  SetReal(result, 0);
  if (b == nullptr) return;
  RValue out{};
  if (b->Read(type, &out) != 0) {
    // A failed read that leaves the number -3 in `out` marks a position outside the buffer, and
    // just that case raises an error. Other failures return 0 without a message.
    if (RValue_GetKind(&out) == kValueNumber && out.real == -3.0) {
      Error_Raise("Attempting to read from outside the buffer, returning 0");
    }
    RValue_FreeIfCounted(&out);
    return;
  }
  RValue_FreeIfCounted(&result);
  // A plain copy of the struct moves ownership to `result`, so `out` must not be released after
  // this line.
  result = out;  // takes the string reference, if any
}

void F_BufferPoke(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t pos = Arg_GetInt64(args, 1);
  const int32_t type = Arg_GetInt32(args, 2);
  if (b != nullptr) b->Poke(pos, type, &args[3]);
}

void F_BufferPeek(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t pos = Arg_GetInt64(args, 1);
  const int32_t type = Arg_GetInt32(args, 2);
  // Set before the read, so that a missing buffer yields undefined.
  RValue_SetUndefined(&result);
  if (b != nullptr) b->Peek(pos, type, &result);
}

void F_BufferSeek(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int32_t base = Arg_GetInt32(args, 1);
  const int32_t offset = Arg_GetInt32(args, 2);
  SetReal(result, b != nullptr ? b->Seek(base, offset) : -1);
}

// Offset 0 with count -1 selects the used bytes, not the full storage: a buffer of 1024 bytes with
// 10 used writes a 10-byte file.
void F_BufferSave(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const char* name = Arg_GetString(args, 1);
  // A save that did not reach the disk reports -1 rather than success.
  SetReal(result, b != nullptr && b->SaveToFile(name, 0, -1) ? 0 : -1);
}

// The range is cut to the used bytes: with 10 used, offset 8 and size 5 save bytes 8 and 9. There
// is no result value, so a failed write does not reach the script.
void F_BufferSaveExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const char* name = Arg_GetString(args, 1);
  const int64_t offset = Arg_GetInt64(args, 2);
  const int64_t size = Arg_GetInt64(args, 3);
  if (b != nullptr) b->SaveToFile(name, offset, size);
}

// A new empty grow buffer that `fill` fills; it takes a slot only when the
// fill succeeded. The buffer's index, or -1.
template <typename Fill>
int32_t FillNewBuffer(Fill fill) {
  // Works on a buffer outside the table, so a failed fill costs no slot and no other thread can
  // look the buffer up half filled. `fill` must return whether it succeeded and must not keep or
  // delete the pointer.
  IBuffer* b = new Buffer_Standard(0, buffer_grow, 1);
  b->InitEmpty();
  if (!fill(b)) {
    delete b;
    return -1;
  }
  const int32_t index = Buffer_ReserveSlot();
  Buffer_Store(index, b);
  return index;
}

void F_BufferLoad(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  const int32_t index = FillNewBuffer([&](IBuffer* b) { return b->LoadFromFile(name, 0, -1, 0); });
  if (index < 0) {
    g_pDebugConsole->Output("ERROR!!! :: Failed to open file: %s for buffer_load()\n", name);
    SetReal(result, -1);
    return;
  }
  Buffer_SetRef(&result, index);
}

// Copies the whole file to `offset`. A grow buffer is enlarged to fit first; if the end would pass
// kBufferMaxSize, it is left as it is and nothing is copied.
void F_BufferLoadExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const char* name = Arg_GetString(args, 1);
  const int64_t offset = Arg_GetInt64(args, 2);
  if (b != nullptr) b->LoadFromFile(name, 0, -1, offset);
}

// The source range is cut to the file: offset 90 and size 20 in a 100-byte file copy 10 bytes, and
// an offset of 100 copies none. A negative size means up to the end of the file.
void F_BufferLoadPartial(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const char* name = Arg_GetString(args, 1);
  const int64_t sourceOffset = Arg_GetInt64(args, 2);
  const int64_t sourceSize = Arg_GetInt64(args, 3);
  const int64_t destinationOffset = Arg_GetInt64(args, 4);
  if (b != nullptr) b->LoadFromFile(name, sourceOffset, sourceSize, destinationOffset);
}

// Source and destination of the two copy built-ins, with their three messages.
bool CopyPair(RValue* args, int32_t sourceArg, int32_t destinationArg, IBuffer** source, IBuffer** destination) {
  const int32_t s = Arg_GetInt32(args, sourceArg);
  const int32_t d = Arg_GetInt32(args, destinationArg);
  *source = Buffer_Get(s);
  *destination = Buffer_Get(d);
  if (*source == nullptr) {
    Error_Raise("Illegal Source Buffer Index %d", s);
    return false;
  }
  if (*destination == nullptr) {
    Error_Raise("Illegal Destination Buffer Index %d", d);
    return false;
  }
  // Compares the buffers rather than the arguments; equal slots mean equal pointers, so a copy
  // within one buffer is refused.
  if (*source == *destination) {
    Error_Raise("Source and Destination buffers can't be the same");
    return false;
  }
  return true;
}

// The result is 0 whether or not the copy took place; failures show through the raised error.
void F_BufferCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, 0);
  IBuffer* source;
  IBuffer* destination;
  if (!CopyPair(args, 0, 3, &source, &destination)) return;
  source->CopyTo(Arg_GetInt64(args, 1), Arg_GetInt64(args, 2), destination, Arg_GetInt64(args, 4), true);
}

// Copies `count` items of `size` bytes, moving each side on by its own stride. Arguments are
// checked and offsets made non-negative here, and a grow destination is enlarged once up front for
// the whole run.
void F_BufferCopyStride(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, 0);
  IBuffer* source;
  IBuffer* destination;
  if (!CopyPair(args, 0, 5, &source, &destination)) return;
  int64_t sourceOffset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  const int64_t sourceStride = Arg_GetInt64(args, 3);
  const int64_t count = Arg_GetInt64(args, 4);
  int64_t destinationOffset = Arg_GetInt64(args, 6);
  const int64_t destinationStride = Arg_GetInt64(args, 7);
  if (size < 0) {
    Error_Raise("Size cannot be a negative number");
    return;
  }
  if (count < 0) {
    Error_Raise("Count cannot be a negative number");
    return;
  }
  if (size == 0 || count == 0) return;
  // Counts a negative offset back from the end, as often as needed. For n = 100, -10 gives 90, and
  // -250 gives 50, because C++ leaves -250 % 100 at -50 and adding n makes it positive. An empty
  // buffer would divide by zero, so its offset is returned still negative and the test below stops
  // the copy.
  auto wrapNegative = [](int64_t offset, int64_t n) { return n > 0 ? ((n + offset % n) % n) : offset; };
  if (sourceOffset < 0) sourceOffset = wrapNegative(sourceOffset, source->m_size);
  if (destinationOffset < 0) destinationOffset = wrapNegative(destinationOffset, destination->m_size);
  if (sourceOffset < 0 || destinationOffset < 0) return;  // an empty buffer: nothing to address
  if (destination->m_kind == buffer_grow) {
    // End of the furthest item, computed in 128 bits so that no product overflows.
    __int128 end = static_cast<__int128>(destinationOffset) + size +
                   static_cast<__int128>(destinationStride) * (count - 1);
    // With a negative stride the first item ends furthest out, so the larger of the two ends
    // counts. Offset 100, size 4 and count 3 end at 120 with stride 8; with stride -8 the last
    // item ends at 88, and the first item's 104 is used.
    const __int128 first = static_cast<__int128>(destinationOffset) + size;
    if (end < first) end = first;
    // An end beyond kBufferMaxSize leaves the size alone, which also keeps the cast to int in
    // range. The copy below then has to work with the size the destination already has.
    if (end > destination->m_size && end <= kBufferMaxSize) destination->Resize(static_cast<int>(end));
  }
  source->CopyStrideTo(sourceOffset, size, sourceStride, count, destination, destinationOffset, destinationStride);
}

// The quiet index of buffer_exists and its siblings; -1 for kinds they refuse.
int32_t QuietIndex(RValue* args) {
  // Kinds that can carry an index are converted with errors suppressed, so asking about a bad
  // handle does not stop the script. Others, such as undefined, give -1, which Buffer_Get turns
  // into null.
  switch (RValue_GetKind(&args[0])) {
    case kValueNumber:
    case kValueString:
    case kValueInt32:
    case kValueInt64:
    case kValueBool:
    case kValueRef: {
      ErrorSuppressScope quiet;
      return Arg_GetHandle(args, 0, kRefBuffer, true);
    }
    default: return -1;
  }
}

void F_BufferExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_SetBool(&result, Buffer_Get(QuietIndex(args)) != nullptr);
}

// Uses the quiet lookup, so a missing buffer answers -1 without raising an error.
void F_BufferGetType(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_Get(QuietIndex(args));
  SetReal(result, b != nullptr ? b->m_kind : -1);
}

void F_BufferGetAlignment(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_Get(QuietIndex(args));
  // The cast to double matters: in a conditional with an unsigned 32-bit value, -1 would turn into
  // 4294967295. The same holds for the size, tell and used-size getters below.
  SetReal(result, b != nullptr ? static_cast<double>(b->m_alignment) : -1);
}

// The script passes the value before the size, so the value is args[3] and the size args[4].
void F_BufferFill(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t offset = Arg_GetInt64(args, 1);
  const int32_t type = Arg_GetInt32(args, 2);
  const int64_t size = Arg_GetInt64(args, 4);
  if (b != nullptr) b->Fill(offset, size, type, &args[3], -1, true);
}

void F_BufferGetSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  SetReal(result, b != nullptr ? static_cast<double>(b->m_size) : -1);
}

void F_BufferTell(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  SetReal(result, b != nullptr ? static_cast<double>(b->m_cursor) : -1);
}

void F_BufferResize(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int32_t size = Arg_GetInt32(args, 1);
  // Pending users (queued loads, downloads) copy in when they complete, within
  // the size the buffer has then: resizing need not wait for them.
  if (b != nullptr) b->Resize(size);
}

// Digests cover the storage by m_size, not the used bytes, so a size of -1 also hashes bytes that
// have not been written. The result is preset to undefined because MD5 returns without touching it
// when the buffer is empty.
void F_BufferMd5(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t offset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  RValue_SetUndefined(&result);
  if (b != nullptr) b->MD5(&result, offset, size);
}

void F_BufferSha1(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t offset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  RValue_SetUndefined(&result);
  if (b != nullptr) b->SHA1(&result, offset, size);
}

// Gives a number where the two digests give hex text. On a ring of 16 bytes, position 12 and size
// 8 check 4 bytes here, while buffer_md5 goes on from 0 and hashes 8.
void F_BufferCrc32(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t offset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  RValue_SetUndefined(&result);
  if (b != nullptr) b->CRC32(&result, offset, size);
}

void F_BufferSizeof(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetReal(result, Buffer_TypeSize(Arg_GetInt32(args, 0)));
}

// Hands the script the raw storage pointer, or null for a missing buffer. Nothing keeps the
// storage alive for it, so the address is good only while the buffer exists and keeps that same
// block.
void F_BufferGetAddress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  RValue_FreeIfCounted(&result);
  result.ptr = b != nullptr ? b->m_data : nullptr;
  result.flags = 0;
  result.kind = kValuePtr;
}

void F_BufferGetUsedSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  SetReal(result, b != nullptr ? static_cast<double>(b->m_usedSize) : -1);
}

void F_BufferSetUsedSize(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int32_t size = Arg_GetInt32(args, 1);
  if (size < 0) {
    Error_Raise("Illegal size passed to buffer_set_used_size %d", size);
    return;
  }
  if (b == nullptr) return;
  // The used size can be raised here but not lowered, and it stops at the storage size. With 50
  // used of 200, a request for 30 leaves 50, 80 gives 80 and 500 gives 200.
  b->m_usedSize = std::min(std::max(b->m_usedSize, static_cast<uint32_t>(size)), b->m_size);
}

void F_BufferBase64Encode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const int64_t offset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  // Released up front because both branches below write a new string into `result`. An empty
  // region also comes back as an empty string, not as an error.
  RValue_FreeIfCounted(&result);
  if (b != nullptr) {
    b->Base64Encode(&result, offset, size);
  } else {
    RValue_CreateString(&result, "");
  }
}

// When the text does not decode to at least one byte, FillNewBuffer returns -1 and the script gets
// a buffer reference with index -1; no error is raised here.
void F_BufferBase64Decode(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* text = Arg_GetString(args, 0);
  Buffer_SetRef(&result, FillNewBuffer([&](IBuffer* b) { return b->Base64Decode(text, 0, -1); }));
}

// Decodes into an existing buffer at `offset`. Base64Decode lets the target grow if it is a grow
// buffer or still empty, and wraps in a ring.
void F_BufferBase64DecodeExt(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  const char* text = Arg_GetString(args, 1);
  const int64_t offset = Arg_GetInt64(args, 2);
  if (b != nullptr) b->Base64Decode(text, offset, -1);
}

// The surface argument of the surface rows: a surface reference or number;
// a surface that does not exist is an error.
bool SurfaceArg(RValue* args, int32_t index, int32_t* surface) {
  *surface = Arg_GetRefChecked(args, index, kRefSurface, nullptr, true, false);
  const BufferSurfaceHooks& hooks = Buffer_SurfaceHooks();
  int w = 0, h = 0, p = 0;
  // Existence is judged by the describe hook alone, so without that hook each surface is reported
  // as missing. The sizes it fills in are not needed here.
  if (hooks.describe == nullptr || !hooks.describe(*surface, false, &w, &h, &p)) {
    Error_Raise("surface does not exist %d", *surface);
    return false;
  }
  return true;
}

void F_BufferGetSurface(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  int32_t surface = -1;
  if (!SurfaceArg(args, 1, &surface)) return;
  const int32_t offset = Arg_GetInt32(args, 2);
  if (b == nullptr) return;
  // GetSurface takes no offset and appends row by row through WriteBytes, so the cursor has to be
  // placed first. This moves the cursor the script sees.
  b->Seek(0 /* from the start */, offset);
  b->GetSurface(surface);
}

void F_BufferGetSurfaceDepth(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  int32_t surface = -1;
  // Preset to false, so that a missing surface or buffer returns false; the real answer replaces
  // it at the end.
  RValue_FromBool(&result, false);
  if (!SurfaceArg(args, 1, &surface)) return;
  const int32_t offset = Arg_GetInt32(args, 2);
  if (b == nullptr) return;
  b->Seek(0 /* from the start */, offset);
  RValue_FromBool(&result, b->GetSurfaceDepth(surface));
}

// Unlike the get direction, the offset goes straight to the upload and the cursor is not moved.
// All pixels must lie inside the storage or nothing is uploaded: 64 x 64 pixels of 4 bytes need
// 16384, so a buffer of 20000 takes offsets 0 to 3616.
void F_BufferSetSurface(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  int32_t surface = -1;
  if (!SurfaceArg(args, 1, &surface)) return;
  const int64_t offset = Arg_GetInt64(args, 2);
  if (b != nullptr) b->SetSurface(surface, offset);
}

// SurfaceArg checks the surface with the depth flag off; the upload then describes it again with
// the flag on. A surface that exists but is refused there gives false without an error.
void F_BufferSetSurfaceDepth(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_FromArg(args, 0, nullptr);
  int32_t surface = -1;
  RValue_FromBool(&result, false);
  if (!SurfaceArg(args, 1, &surface)) return;
  const int64_t offset = Arg_GetInt64(args, 2);
  if (b != nullptr) RValue_FromBool(&result, b->SetSurfaceDepth(surface, offset));
}

// ---- vertex buffers into binary buffers ----

// The vertex buffer of argument 0 checked for a copy: it exists, is not
// frozen and holds vertices in a format. Raises `prefix` + the reason and
// gives null otherwise. `format` gets the content format when there is one.
VertexBuffer* VertexSource(RValue* args, const char* prefix, const char* missing, const char* frozen,
                           VertexFormat** format) {
  VertexBuffer* vb = VertexBuffer_GetByIndex(Arg_GetHandle(args, 0, kRefVertexBuffer, true));
  if (vb == nullptr) {
    Error_Raise("%s%s", prefix, missing);
    return nullptr;
  }
  if (vb->frozen) {
    Error_Raise("%s%s", prefix, frozen);
    return nullptr;
  }
  *format = vb->contentFormatId == kVertexNoFormat ? nullptr : VertexFormat_Find(int32_t(vb->contentFormatId));
  // The verb in the message depends on whether `prefix` contains "copy", so a new caller has to
  // pick its prefix with that in mind. Note that a non-null result can still come with a null
  // `format`, when the id matches no known format; callers must test for it.
  if (vb->vertexCount <= 0 || vb->contentFormatId == kVertexNoFormat) {
    Error_Raise("%sCan't %s from empty vertex buffer.", prefix,
                std::strstr(prefix, "copy") != nullptr ? "copy" : "create buffer");
    return nullptr;
  }
  return vb;
}

// The vertices a range may take: start in [0, readable), count above 0 and
// cut to what is there. False (raised) otherwise.
bool VertexRange(const char* prefix, int64_t readable, int64_t start, int64_t* count) {
  if (*count <= 0) {
    Error_Raise("%sSpecified number of verts invalid.", prefix);
    return false;
  }
  // Since start has to be below `readable`, a buffer with no readable vertices fails for any
  // start. The cut that follows then leaves at least one vertex: with 10 readable, start 8 and
  // count 5 become 2.
  if (start < 0 || start >= readable) {
    Error_Raise("%sSpecified start vertex out of range.", prefix);
    return false;
  }
  *count = std::min(*count, readable - start);
  return true;
}

// A new buffer holding `count` vertices of `stride` bytes from vertex `start`.
void CreateFromVertices(RValue& result, const VertexBuffer* vb, uint32_t stride, int64_t start, int64_t count,
                        int32_t kind, int32_t alignment) {
  // Stands as the answer for each failure below and is replaced on success.
  Buffer_SetRef(&result, -1);
  // Computed in 64 bits because Buffer_Create takes a 32-bit size: 100 million vertices of 36
  // bytes are 3.6 billion bytes, above INT32_MAX, and lead to the error instead of a wrapped size.
  const int64_t bytes = count * int64_t(stride);
  const int32_t index = bytes <= INT32_MAX ? Buffer_Create(int32_t(bytes), kind, alignment) : -1;
  IBuffer* b = index >= 0 ? Buffer_Get(index) : nullptr;
  // Storage smaller than requested counts as a failed creation. The buffer is freed, since the
  // script gets no reference through which it could delete it.
  if (b == nullptr || (bytes > 0 && b->m_size < uint64_t(bytes))) {
    if (b != nullptr) Buffer_Free(index);
    Error_Raise("buffer_create_from_vertex_buffer: Error occurred created buffer");
    return;
  }
  // Vertex numbers become byte offsets here: start 10 with a stride of 24 begins at byte 240. The
  // copy is neither allowed to grow nor to wrap, as the buffer was made to the exact size.
  b->CopyFromMemory(vb->data, vb->length, start * int64_t(stride), bytes, 0, false, false, false);
  Buffer_SetRef(&result, index);
}

bool AlignmentOk(int32_t alignment) { return alignment >= 1 && alignment <= 1024; }

void F_BufferCreateFromVertexBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  static const char kPrefix[] = "buffer_create_from_vertex_buffer: ";
  Buffer_SetRef(&result, -1);
  VertexFormat* format = nullptr;
  VertexBuffer* vb = VertexSource(args, kPrefix, "Specified vertex buffer doesn't exist.",
                                  "Can't create buffer from frozen vertex buffer.", &format);
  if (vb == nullptr) return;
  // A format id that names no format is no content either: nothing to size by.
  if (format == nullptr || format->stride == 0) {
    Error_Raise("%sCan't create buffer from empty vertex buffer.", kPrefix);
    return;
  }
  const int32_t kind = Arg_GetInt32(args, 1);
  const int32_t alignment = Arg_GetInt32(args, 2);
  if (!AlignmentOk(alignment)) {
    Error_Raise("%sIllegal alignment size", kPrefix);
    return;
  }
  // Takes every readable vertex from 0, so there is no range to check. If that count is 0, an
  // empty buffer is created and returned.
  CreateFromVertices(result, vb, format->stride, 0, vb->Readable(format->stride), kind, alignment);
}

void F_BufferCreateFromVertexBufferExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  static const char kPrefix[] = "buffer_create_from_vertex_buffer_ext: ";
  Buffer_SetRef(&result, -1);
  VertexFormat* format = nullptr;
  VertexBuffer* vb = VertexSource(args, kPrefix, "Specified vertex buffer doesn't exist.",
                                  "Can't create buffer from frozen vertex buffer.", &format);
  if (vb == nullptr) return;
  const int32_t kind = Arg_GetInt32(args, 1);
  const int32_t alignment = Arg_GetInt32(args, 2);
  if (!AlignmentOk(alignment)) {
    Error_Raise("%sIllegal alignment size", kPrefix);
    return;
  }
  const int64_t start = Arg_GetInt64(args, 3);
  int64_t count = Arg_GetInt64(args, 4);
  const uint32_t stride = format != nullptr ? format->stride : 0;
  // Without a stride the readable count cannot be worked out, so vertexCount stands in for it.
  // This way a bad start or count is reported before the invalid format.
  if (!VertexRange(kPrefix, stride > 0 ? vb->Readable(stride) : vb->vertexCount, start, &count)) return;
  if (stride == 0) {
    Error_Raise("%svertex format is invalid.", kPrefix);
    return;
  }
  CreateFromVertices(result, vb, stride, start, count, kind, alignment);
}

void F_BufferCopyFromVertexBuffer(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  static const char kPrefix[] = "buffer_copy_from_vertex_buffer: ";
  VertexFormat* format = nullptr;
  VertexBuffer* vb = VertexSource(args, kPrefix, "Illegal Vertex Buffer Index",
                                  "Can't copy from frozen vertex buffer.", &format);
  if (vb == nullptr) return;
  const int64_t start = Arg_GetInt64(args, 1);
  int64_t count = Arg_GetInt64(args, 2);
  const uint32_t stride = format != nullptr ? format->stride : 0;
  if (!VertexRange(kPrefix, stride > 0 ? vb->Readable(stride) : vb->vertexCount, start, &count)) return;
  if (stride == 0) {
    Error_Raise("%svertex format is invalid.", kPrefix);
    return;
  }
  // Looked up last, so errors in the vertex buffer, range or format are reported ahead of a bad
  // destination.
  IBuffer* destination = Buffer_Get(Arg_GetHandle(args, 3, kRefBuffer, true));
  if (destination == nullptr) {
    Error_Raise("%sIllegal Destination Buffer Index", kPrefix);
    return;
  }
  const int64_t offset = Arg_GetInt64(args, 4);
  // An empty destination may grow whatever its kind, since it would have no room for a single
  // vertex otherwise; a non-empty fixed buffer keeps its size.
  const bool grow = destination->m_kind == buffer_grow || destination->m_size == 0;
  destination->CopyFromMemory(vb->data, vb->length, start * int64_t(stride), count * int64_t(stride), offset, grow,
                              destination->m_kind == buffer_wrap, false);
}

// The block a compress or decompress made becomes a new buffer of the
// source's kind and alignment, owning the block.
void AdoptBlock(RValue& result, const IBuffer* source, uint8_t* block, int64_t length) {
  // This function owns `block` from here on: it is freed if too large for a buffer, and handed to
  // the new buffer otherwise. A null block means that the step before failed, and `length` is then
  // irrelevant.
  if (block == nullptr || length > kBufferMaxSize) {
    if (block != nullptr) MEM_FREE(block);
    Buffer_SetRef(&result, -1);
    return;
  }
  // A fast buffer would copy the bytes and leave the block without an owner, so a grow buffer is
  // made in its place.
  const int32_t kind = source->m_kind == buffer_fast ? buffer_grow : source->m_kind;
  const int32_t index = Buffer_CreateFromMemory(block, static_cast<int32_t>(length), true, kind,
                                                static_cast<int32_t>(source->m_alignment));
  Buffer_SetRef(&result, index);
}

// A negative size takes the used bytes from `offset` on. An empty region or a zlib failure gives
// no block, and AdoptBlock turns that into a reference with index -1.
void F_BufferCompress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_Get(Arg_GetInt32(args, 0));
  const int64_t offset = Arg_GetInt64(args, 1);
  const int64_t size = Arg_GetInt64(args, 2);
  if (b == nullptr) {
    Error_Raise("Error in buffer_compress(): Illegal Buffer Index");
    Buffer_SetRef(&result, -1);
    return;
  }
  int64_t length = 0;
  uint8_t* block = b->Compress(offset, size, &length);
  AdoptBlock(result, b, block, length);
}

// Reads the used bytes from the start as one zlib stream, whatever the cursor position. Data that
// is damaged or breaks off early gives index -1; the source is not changed.
void F_BufferDecompress(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  IBuffer* b = Buffer_Get(Arg_GetInt32(args, 0));
  if (b == nullptr) {
    Error_Raise("Error in buffer_decompress(): Illegal Buffer Index");
    Buffer_SetRef(&result, -1);
    return;
  }
  int64_t length = 0;
  uint8_t* block = b->Decompress(&length);
  AdoptBlock(result, b, block, length);
}

}  // namespace

void Buffer_RegisterBuiltins() {
  // The null test keeps a second registration from replacing a mutex that may be in use.
  if (g_frameMutex == nullptr) g_frameMutex = Mutex::Create("g_pBufferMutex");
  // The number after each handler is its argument count, one more than the highest args index the
  // handler reads. The handlers ignore the count they are called with, so both must be changed
  // together.
  Function_Add("buffer_create", F_BufferCreate, 3, 1);
  Function_Add("buffer_delete", F_BufferDelete, 1, 1);
  Function_Add("buffer_write", F_BufferWrite, 3, 1);
  Function_Add("buffer_read", F_BufferRead, 2, 1);
  Function_Add("buffer_poke", F_BufferPoke, 4, 1);
  Function_Add("buffer_peek", F_BufferPeek, 3, 1);
  Function_Add("buffer_seek", F_BufferSeek, 3, 1);
  Function_Add("buffer_save", F_BufferSave, 2, 1);
  Function_Add("buffer_save_ext", F_BufferSaveExt, 4, 1);
  Function_Add("buffer_load", F_BufferLoad, 1, 1);
  Function_Add("buffer_load_ext", F_BufferLoadExt, 3, 1);
  Function_Add("buffer_load_partial", F_BufferLoadPartial, 5, 1);
  // The registrar adds its rows at this point of the table, between the load and copy functions;
  // moving the call would change the order of registration.
  if (g_asyncRows != nullptr) g_asyncRows();
  Function_Add("buffer_copy", F_BufferCopy, 5, 1);
  Function_Add("buffer_copy_stride", F_BufferCopyStride, 8, 1);
  Function_Add("buffer_exists", F_BufferExists, 1, 1);
  Function_Add("buffer_get_type", F_BufferGetType, 1, 1);
  Function_Add("buffer_get_alignment", F_BufferGetAlignment, 1, 1);
  Function_Add("buffer_fill", F_BufferFill, 5, 1);
  Function_Add("buffer_get_size", F_BufferGetSize, 1, 1);
  Function_Add("buffer_tell", F_BufferTell, 1, 1);
  Function_Add("buffer_resize", F_BufferResize, 2, 1);
  Function_Add("buffer_md5", F_BufferMd5, 3, 1);
  Function_Add("buffer_sha1", F_BufferSha1, 3, 1);
  Function_Add("buffer_crc32", F_BufferCrc32, 3, 1);
  Function_Add("buffer_base64_encode", F_BufferBase64Encode, 3, 1);
  Function_Add("buffer_base64_decode", F_BufferBase64Decode, 1, 1);
  Function_Add("buffer_base64_decode_ext", F_BufferBase64DecodeExt, 3, 1);
  Function_Add("buffer_sizeof", F_BufferSizeof, 1, 1);
  Function_Add("buffer_get_address", F_BufferGetAddress, 1, 1);
  Function_Add("buffer_get_surface", F_BufferGetSurface, 3, 1);
  Function_Add("buffer_get_surface_depth", F_BufferGetSurfaceDepth, 3, 1);
  Function_Add("buffer_set_surface", F_BufferSetSurface, 3, 1);
  Function_Add("buffer_set_surface_depth", F_BufferSetSurfaceDepth, 3, 1);
  Function_Add("buffer_get_used_size", F_BufferGetUsedSize, 1, 1);
  Function_Add("buffer_set_used_size", F_BufferSetUsedSize, 2, 1);
  Function_Add("buffer_create_from_vertex_buffer", F_BufferCreateFromVertexBuffer, 3, 1);
  Function_Add("buffer_create_from_vertex_buffer_ext", F_BufferCreateFromVertexBufferExt, 5, 1);
  Function_Add("buffer_copy_from_vertex_buffer", F_BufferCopyFromVertexBuffer, 5, 1);
  Function_Add("buffer_compress", F_BufferCompress, 3, 1);
  Function_Add("buffer_decompress", F_BufferDecompress, 1, 1);
}
