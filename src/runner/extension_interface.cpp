// The runner interface table handed to extension libraries.
#include "runner/extension_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/console.h"
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/array.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "corelib/digest.h"
#include "runner/extension.h"
#include "runner/timing.h"

namespace {

// Backs each slot of the extension table with a plain function, so native libraries reach the
// runner without linking to it. ExtensionInterface_Fill copies the function addresses; calls then
// either go to the core helpers or are forwarded to a pointer in the shared g_services. That
// pointer is looked up at the moment of the call, so a service installed after a table was filled
// still takes effect. The exception is the request-id address, which Fill reads once, so
// ExtensionInterface_SetServices must run before Fill for it to be the real one. Struct, package
// and base64 slots do their own checking here before calling the core.
ExtensionServices g_services;
// The flag byte of slot 54: the runner keeps it at 0.
uint8_t g_reservedFlag = 0;
// Stands in for the async layer's next request id until it provides its own.
int32_t g_noRequestId = 0;

// One line for a slot whose owning subsystem has not installed its service.
void Missing(const char* slot) {
  // The line is written on each call, not once per slot, so a library that polls a missing service
  // repeats it.
  g_pDebugConsole->Output("Extension interface: %s is not available in this runner\n", slot);
}

// ---------------------------------------------------------------- console, errors, heap

void PrintDebug(const char* format, ...) {
  // Output is cut to kErrorTextBytes - 1 characters, because vsnprintf keeps the last byte for the
  // terminator. A null format prints an empty text.
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format ? format : "", args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format a
  // second time.
  g_pDebugConsole->Output("%s", text);
}

// Formats twice, first to measure and then to write, so the text has no fixed limit as it has in
// PrintDebug.
void PrintRelease(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, and a va_list can't be read again after that. The second pass
  // therefore needs its own copy, taken before the first one runs.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format ? format : "", args);
  va_end(args);
  // A negative n, meaning a formatting error, leaves the text empty instead of becoming a huge
  // size_t.
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  // size() + 1 counts the string's own terminator position. For "abc" n is 3, the string holds 3
  // characters and vsnprintf may write 4 bytes, the last being the zero that is already there.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  g_pReleaseConsole->Output("%s", text.c_str());
}

int32_t ShowMessageBox(const char* text) {
  if (g_services.showMessageBox) return g_services.showMessageBox(text);
  Missing("ShowMessageBox");
  return 0;
}

// Formats into a stack buffer and passes finished text to Error_RaiseText, so the error code never
// sees the library's format or arguments. Text beyond kErrorTextBytes - 1 characters is cut.
// va_end comes before the raise, so the list is closed whatever the raise does.
void RaiseError(const char* format, ...) {
  char text[kErrorTextBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format ? format : "", args);
  va_end(args);
  Error_RaiseText(text);
}

// The interface has signed sizes. A negative one is turned into 0 here, because a direct cast of
// -1 to size_t would ask for the largest possible block.
void* MemAlloc(int32_t size) { return MEM_ALLOC(size > 0 ? size_t(size) : 0, false); }
void* MemRealloc(void* block, int32_t size) { return MEM_REALLOC(block, size > 0 ? size_t(size) : 0, false); }
void MemFree(void* block) {
  if (block) MEM_FREE(block);
}
// The copy comes from the same heap as MemAlloc, so the library gives it back through MemFree.
// "abc" takes 4 bytes, since n includes the terminator. Null is returned for null input and also
// when the allocation yields null.
char* TextDuplicate(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(MEM_ALLOC(n, false));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// ---------------------------------------------------------------- values

double ValueToReal(RValue* v) { return RValue_GetKind(v) == kValueNumber ? v->real : RValue_ToReal(v); }
bool ValueToBool(RValue* v) { return RValue_ToBool(v); }
void* ValueToPointer(RValue* v) { return RValue_ToPtr(v); }
int64_t ValueToInt64(RValue* v) { return RValue_ToInt64(v); }
int32_t ValueToInt32(RValue* v) { return RValue_ToInt32(v); }

// The hash is a cheap 32-bit reduction chosen by kind, not a mix of bits. Different values can
// easily share one: undefined and the number 1 both give 1, and a null string gives 0 just as the
// number 0 does.
int32_t ValueHash(RValue* v) {
  switch (v->kind & kKindWordMask) {
    case kValueNumber:
      // The fraction is dropped toward zero and the low 32 bits are kept, so 3.9 and 3.0 both give
      // 3.
      return static_cast<int32_t>(static_cast<int64_t>(v->real));
    case kValueString:
      return v->str != nullptr ? static_cast<int32_t>(CRC32_CalcString(v->str->text)) : 0;
    case kValueArray:
      // An array is hashed by the address of its item storage, not by its contents. Two arrays
      // with equal elements in separate storage normally differ, and the hash changes if the
      // storage moves.
      return v->arr != nullptr ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(v->arr->items)) : 0;
    case kValueUndefined:
      return 1;
    case kValueUnset:
      Error_Raise("HASH argument is unset");
      return 0;
    default:
      // The remaining kinds use the low 32 bits of the raw payload. For a kind that holds a
      // pointer, this is identity and not content.
      return static_cast<int32_t>(v->i64);
  }
}

// The cast from void* neither checks nor adjusts the pointer, so owner has to be the address of
// the QZObjectBase itself.
void ArraySetElement(RValue* array, RValue* value, void* owner, int32_t index) {
  Array_SetElement(array, value, static_cast<QZObjectBase*>(owner), index);
}
bool ArrayIndex(RValue* out, RValue* array, void* self, int32_t index, bool forWriting, int32_t grow) {
  return Array_IndexValue(out, array, static_cast<QZObjectBase*>(self), index, forWriting, grow != 0);
}
void ValueCopy(RValue* destination, RValue* source) { RValue_Assign(destination, source); }
int32_t ValueKind(RValue* v) { return RValue_GetKind(v); }
// Besides releasing the contents, this clears the payload and marks the value undefined, so later
// use of the same RValue can't follow the released reference.
void ValueFree(RValue* v) {
  RValue_Free(v);
  v->i64 = 0;
  v->kind = kValueUndefined;
}
void ValueSetText(RValue* v, const char* text) { RValue_SetString(v, text); }
// Builds the array in a local and puts it in v at the end. A count of 0 or less gives an empty
// array, and numbers is then not read.
void ValueSetRealArray(RValue* v, int32_t count, const double* numbers) {
  RValue array{};
  array.arr = Array_Create();
  array.kind = kValueArray;
  // Runs from the last index down. With count 3 the indices are 2, 1, 0, so the highest is
  // requested first and the later ones stay below it. An element whose slot comes back null is
  // skipped.
  for (int32_t i = count - 1; i >= 0; --i) {
    if (RValue* slot = Array_GetElementForWrite(&array, i)) RValue_SetReal(slot, numbers[i]);
  }
  // The old contents of v are released before being overwritten, or their reference would be lost.
  // The local array isn't freed, because its reference now belongs to v.
  RValue_Free(v);
  *v = array;
}
const char* ValueKindName(RValue* v) { return RValue_KindName(v); }
// Anything that isn't an array gives -1, which keeps it apart from an empty array's 0.
int32_t ArraySize(RValue* v) {
  return RValue_GetKind(v) == kValueArray && v->arr != nullptr ? v->arr->length : -1;
}

// ---------------------------------------------------------------- scripts

int32_t ScriptIdByName(const char* name) { return Script_FindIndexByName(name); }
// The result comes before the arguments here, the reverse of the order in Extension_CallFunction.
// Both are RValue pointers, so the compiler won't notice a swap.
bool ScriptCall(int32_t id, void* self, void* other, int32_t argc, RValue* result, RValue* args) {
  return Script_CallById(id, static_cast<CInstance*>(self), static_cast<CInstance*>(other), argc, result, args);
}
// id may be null when the caller just wants to know whether the name exists. Otherwise it is
// written in both outcomes, with -1 if Function_Find leaves found alone.
bool FunctionIdByName(const char* name, int32_t* id) {
  int32_t found = -1;
  bool ok = Function_Find(name, &found);
  if (id) *id = found;
  return ok;
}

// ---------------------------------------------------------------- time, locks

int64_t TimeMicroseconds() { return Timing_Time(); }
void SleepMicroseconds(int64_t micros, bool precise) { Timing_Sleep(micros, precise); }
void* LockCreate(const char* name) { return Mutex::Create(name); }
// Deleting null does nothing, so a failed LockCreate needs no special case. Other pointers must be
// ones that LockCreate returned.
void LockDestroy(void* lock) { delete static_cast<Mutex*>(lock); }
// A null lock reports false instead of crashing. The caller must test the result, since LockLeave
// belongs only after a successful enter.
bool LockEnter(void* lock) { return lock != nullptr && static_cast<Mutex*>(lock)->Lock(); }
void LockLeave(void* lock) {
  if (lock) static_cast<Mutex*>(lock)->Unlock();
}

// ---------------------------------------------------------------- services of other subsystems

void HttpStartGet(const char* url, void* completion, void* cleanup, void* data) {
  // Returning the void call leaves the function before Missing is reached; the other void
  // forwarders work the same way. With no service installed, neither completion nor cleanup is
  // called from here, so data stays with the caller.
  if (g_services.httpGet) return g_services.httpGet(url, completion, cleanup, data);
  Missing("HttpStartGet");
}
void HttpStartPost(const char* url, const char* body, void* completion, void* cleanup, void* data) {
  if (g_services.httpPost) return g_services.httpPost(url, body, completion, cleanup, data);
  Missing("HttpStartPost");
}
void HttpStartRequest(const char* url, const char* method, const char* headers, const void* body, void* completion,
                      void* cleanup, void* data, int32_t bodyLength) {
  // The body travels with bodyLength, the last argument, whereas HttpStartPost passes its body
  // without a length.
  if (g_services.httpRequest) {
    return g_services.httpRequest(url, method, headers, body, completion, cleanup, data, bodyLength);
  }
  Missing("HttpStartRequest");
}
int32_t SpriteLoadCompletion(void* request, void* record, int32_t* map) {
  if (g_services.spriteLoadCompletion) return g_services.spriteLoadCompletion(request, record, map);
  Missing("SpriteLoadCompletion");
  return 0;
}
void SpriteLoadCleanup(void* request) {
  if (g_services.spriteLoadCleanup) return g_services.spriteLoadCleanup(request);
  Missing("SpriteLoadCleanup");
}
void* SpriteLoadBegin(int32_t* sprite, int32_t x, int32_t y, int32_t frames, int32_t flags) {
  if (g_services.spriteLoadBegin) return g_services.spriteLoadBegin(sprite, x, y, frames, flags);
  Missing("SpriteLoadBegin");
  // Without the service, the caller's sprite id is set to -1 and the returned request is null, so
  // a library may test either one.
  if (sprite) *sprite = -1;
  return nullptr;
}
void PostAsyncEvent(int32_t map, int32_t event) {
  if (g_services.postAsyncEvent) return g_services.postAsyncEvent(map, event);
  Missing("PostAsyncEvent");
}
void PostAsyncEventWithBuffer(int32_t map, int32_t buffer, int32_t event) {
  if (g_services.postAsyncEventWithBuffer) return g_services.postAsyncEventWithBuffer(map, buffer, event);
  Missing("PostAsyncEventWithBuffer");
}
int32_t DsMapNewWith(int32_t count, ...) {
  // The service is checked before va_start, so the early return has no open argument list to
  // close.
  if (!g_services.dsMapCreateWith) {
    Missing("DsMapNewWith");
    return -1;
  }
  // An ellipsis can't be passed on to another function, so the arguments are repacked as a
  // va_list. Nothing in the list marks its end: count is what tells the service how far it may
  // read, and a count that is too high reads past the arguments.
  va_list args;
  va_start(args, count);
  int32_t map = g_services.dsMapCreateWith(count, args);
  va_end(args);
  return map;
}
bool DsMapPutReal(int32_t map, const char* key, double value) {
  if (g_services.dsMapAddReal) return g_services.dsMapAddReal(map, key, value);
  Missing("DsMapPutReal");
  return false;
}
bool DsMapPutText(int32_t map, const char* key, const char* value) {
  if (g_services.dsMapAddText) return g_services.dsMapAddText(map, key, value);
  Missing("DsMapPutText");
  return false;
}
bool DsMapPutInt64(int32_t map, const char* key, int64_t value) {
  if (g_services.dsMapAddInt64) return g_services.dsMapAddInt64(map, key, value);
  Missing("DsMapPutInt64");
  return false;
}
// When the service is missing, data and size are left as they were, so the caller must look at the
// result before using either.
bool BufferCopyOut(int32_t buffer, void** data, int32_t* size) {
  if (g_services.bufferCopyOut) return g_services.bufferCopyOut(buffer, data, size);
  Missing("BufferCopyOut");
  return false;
}
int32_t BufferCopyIn(int32_t buffer, int32_t offset, const void* data, int32_t size, int32_t a, int32_t b) {
  if (g_services.bufferCopyIn) return g_services.bufferCopyIn(buffer, offset, data, size, a, b);
  Missing("BufferCopyIn");
  return -1;
}
int32_t BufferNew(int32_t size, int32_t kind, int32_t alignment) {
  if (g_services.bufferCreate) return g_services.bufferCreate(size, kind, alignment);
  Missing("BufferNew");
  return -1;
}
int32_t DsListNew() {
  if (g_services.dsListCreate) return g_services.dsListCreate();
  Missing("DsListNew");
  return -1;
}
void DsMapPutList(int32_t map, const char* key, int32_t list) {
  if (g_services.dsMapAddList) return g_services.dsMapAddList(map, key, list);
  Missing("DsMapPutList");
}
void DsListPutMap(int32_t list, int32_t map) {
  if (g_services.dsListAddMap) return g_services.dsListAddMap(list, map);
  Missing("DsListPutMap");
}
void DsMapEmpty(int32_t map) {
  if (g_services.dsMapClear) return g_services.dsMapClear(map);
  Missing("DsMapEmpty");
}
void DsListEmpty(int32_t list) {
  if (g_services.dsListClear) return g_services.dsListClear(list);
  Missing("DsListEmpty");
}
// Without the file service, path questions are answered with false, as if the path didn't exist or
// weren't permitted.
bool ReadPathExists(const char* name) {
  if (g_services.readPathExists) return g_services.readPathExists(name);
  Missing("ReadPathExists");
  return false;
}
// A false from the missing-service path leaves out unwritten, not even terminated, so it must not
// be read as text.
bool ReadPathResolve(char* out, int32_t size, const char* name) {
  if (g_services.readPathResolve) return g_services.readPathResolve(out, size, name);
  Missing("ReadPathResolve");
  return false;
}
bool WritePathExists(const char* name) {
  if (g_services.writePathExists) return g_services.writePathExists(name);
  Missing("WritePathExists");
  return false;
}
bool WritePathResolve(char* out, int32_t size, const char* name) {
  if (g_services.writePathResolve) return g_services.writePathResolve(out, size, name);
  Missing("WritePathResolve");
  return false;
}
void DsListPutInt64(int32_t list, int64_t value) {
  if (g_services.dsListAddInt64) return g_services.dsListAddInt64(list, value);
  Missing("DsListPutInt64");
}
// The allow routines answer false when there is no service, so a library learns that its path was
// not added.
bool AllowReadDirectory(const char* path) {
  if (g_services.allowReadDirectory) return g_services.allowReadDirectory(path);
  Missing("AllowReadDirectory");
  return false;
}
bool AllowReadFile(const char* path) {
  if (g_services.allowReadFile) return g_services.allowReadFile(path);
  Missing("AllowReadFile");
  return false;
}
bool AllowWriteDirectory(const char* path) {
  if (g_services.allowWriteDirectory) return g_services.allowWriteDirectory(path);
  Missing("AllowWriteDirectory");
  return false;
}
bool AllowWriteFile(const char* path) {
  if (g_services.allowWriteFile) return g_services.allowWriteFile(path);
  Missing("AllowWriteFile");
  return false;
}
void DsMapPutBool(int32_t map, const char* key, bool value) {
  if (g_services.dsMapAddBool) return g_services.dsMapAddBool(map, key, value);
  Missing("DsMapPutBool");
}
void DsMapPutValue(int32_t map, const char* key, RValue* value) {
  if (g_services.dsMapAddValue) return g_services.dsMapAddValue(map, key, value);
  Missing("DsMapPutValue");
}
void DestroyDsMap(int32_t map) {
  if (g_services.dsMapDestroy) return g_services.dsMapDestroy(map);
  Missing("DestroyDsMap");
}
bool IsReadDirectoryAllowed(const char* path) {
  if (g_services.isReadDirectoryAllowed) return g_services.isReadDirectoryAllowed(path);
  Missing("IsReadDirectoryAllowed");
  return false;
}
bool IsWritePathAllowed(const char* path) {
  if (g_services.isWritePathAllowed) return g_services.isWritePathAllowed(path);
  Missing("IsWritePathAllowed");
  return false;
}
const char* AllowRead(const char* path, bool isDirectory) {
  if (g_services.allowRead) return g_services.allowRead(path, isDirectory);
  Missing("AllowRead");
  return nullptr;
}
bool IsDirectory(const char* path) {
  if (g_services.isDirectory) return g_services.isDirectory(path);
  Missing("IsDirectory");
  return false;
}
void* BufferLookup(int32_t buffer) {
  if (g_services.bufferLookup) return g_services.bufferLookup(buffer);
  Missing("BufferLookup");
  return nullptr;
}
// The fallback 0 looks the same as a position at the start of the buffer. BufferLookup's null
// result is the clearer sign that the buffer service is absent.
int32_t BufferPosition(void* buffer) {
  if (g_services.bufferPosition) return g_services.bufferPosition(buffer);
  Missing("BufferPosition");
  return 0;
}
void* BufferBytes(void* buffer) {
  if (g_services.bufferBytes) return g_services.bufferBytes(buffer);
  Missing("BufferBytes");
  return nullptr;
}
bool HeaderInfoFlag16() {
  if (g_services.headerInfoFlag16) return g_services.headerInfoFlag16();
  Missing("HeaderInfoFlag16");
  return false;
}

// ---------------------------------------------------------------- base64, save area

bool Base64EncodeTo(const void* data, int32_t length, char* out, int32_t outSize) {
  // Null data is accepted only together with length 0, where there is nothing to read.
  if (length < 0 || out == nullptr || (data == nullptr && length > 0)) return false;
  // Rounds up to whole groups of three bytes: 3 bytes make 1 group, 4 bytes make (4 + 2) / 3 = 2.
  // Each group becomes four characters.
  const int32_t groups = (length + 2) / 3;
  // Requires one spare block of four beyond the encoded text, which leaves space for a terminator.
  // For 4 bytes (2 groups) a size of 12 passes with 12 / 4 - 1 = 2, while 11 gives 1 and is
  // refused. Dividing outSize avoids multiplying groups by 4, which could overflow for a very
  // large length.
  if (outSize < 4 || outSize / 4 - 1 < groups) return false;
  return base64_encode(static_cast<const uint8_t*>(data), length, out, outSize);
}

// The pointer is borrowed from the runner's string and not allocated for the caller, so it must
// not go to MemFree.
const char* SaveAreaRoot() { return GetSavePrePend().c_str(); }

// ---------------------------------------------------------------- structs

QZObjectBase* StructOf(RValue* v) {
  // Gives null for null values and other kinds. The struct slots rely on this single test to
  // ignore a wrong value.
  return v != nullptr && RValue_GetKind(v) == kValueStruct ? v->obj : nullptr;
}
// The new struct is completed in a local before v's old contents are released, then its reference
// moves into v. The local is deliberately left unfreed.
void StructNew(RValue* v) {
  RValue object{};
  RValue_NewStruct(&object);
  Struct_InitGeneric(&object);
  RValue_Free(v);
  *v = object;
}
// A value that isn't a struct is ignored without an error, and the void result can't report it.
// The other StructPut routines behave alike.
void StructPutBool(RValue* o, const char* name, bool value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddBool(name, value);
}
void StructPutReal(RValue* o, const char* name, double value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddReal(name, value);
}
void StructPutInt(RValue* o, const char* name, int32_t value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddInt(name, value);
}
void StructPutValue(RValue* o, const char* name, RValue* value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddRValue(name, value);
}
void StructPutText(RValue* o, const char* name, const char* value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddString(name, value);
}
void StructPutInt64(RValue* o, const char* name, int64_t value) {
  if (QZObjectBase* obj = StructOf(o)) obj->AddInt64(name, value);
}
// A value that isn't a struct gives null here, where ArgStruct would raise an error.
RValue* StructFindMember(RValue* o, const char* name) {
  QZObjectBase* obj = StructOf(o);
  return obj != nullptr ? obj->FindMember(name) : nullptr;
}
// Lists member names with an in-out count: on entry the room in names, on return the number of
// names written. The return value is the total number of members. With 5 members and a count of 3,
// three names are written, count stays 3 and 5 comes back. A first call with a count of 0 or a
// null count therefore asks for the total alone.
int32_t StructMemberNames(RValue* o, const char** names, int32_t* count) {
  QZObjectBase* obj = StructOf(o);
  if (obj == nullptr || obj->members == nullptr) {
    if (count) *count = 0;
    return 0;
  }
  int32_t total = obj->members->Count();
  int32_t room = count != nullptr ? *count : 0;
  int32_t written = 0;
  // Size() is the number of cells in the table, live or not, so the loop may visit more cells than
  // Count() reports. Names come out in cell order, which callers shouldn't take for the order of
  // insertion.
  for (int32_t i = 0; i < obj->members->Size() && written < room; ++i) {
    const auto& cell = obj->members->Cells()[i];
    // Skipping a dead cell doesn't advance written, so names has no gaps.
    if (!cell.IsLive()) continue;
    // With names null the loop still counts, up to the room given. The stored pointers come
    // straight from the name lookup and aren't allocated for the caller.
    if (names) names[written] = Variable_GetName(kMemberScopeKind, static_cast<int32_t>(cell.key));
    ++written;
  }
  if (count) *count = written;
  return total;
}
// There is no argument count to check against, so index must already be known to lie within args.
RValue* ArgStruct(RValue* args, int32_t index) {
  RValue* v = &args[index];
  if (RValue_GetKind(v) == kValueStruct) return v;
  // The index is zero-based in code and one-based in the message: index 0 is reported as argument
  // 1.
  Error_Raise("%s argument %d incorrect type (%s) expecting a struct (object)", Builtin_CurrentName(), index + 1,
              RValue_KindName(v));
  return nullptr;
}

// ---------------------------------------------------------------- packages

// Text results of the package slots stay valid until the next call of the same
// slot on the same thread.
thread_local std::string t_optionText;
// Kept apart from t_optionText so that asking for a version doesn't invalidate an option text the
// caller still holds.
thread_local std::string t_versionText;

void PackageOptionValue(RValue* out, const char* package, const char* option) {
  // The option is delivered in whatever kind it has, without the kind filter that the text and
  // real variants apply.
  Extension_GetOption(Extension_FindPackage(package), option, out);
}
const char* PackageOptionText(const char* package, const char* option) {
  RValue v{};
  // Starting as undefined means that a lookup which writes nothing ends as the empty text below.
  v.kind = kValueUndefined;
  Extension_GetOption(Extension_FindPackage(package), option, &v);
  // The text is copied before RValue_Free releases the value it lives in. An option of another
  // kind, such as a number, gives "" and isn't converted.
  t_optionText = RValue_GetKind(&v) == kValueString ? RValue_GetStringOrEmpty(&v) : "";
  RValue_Free(&v);
  return t_optionText.c_str();
}
double PackageOptionReal(const char* package, const char* option) {
  RValue v{};
  v.kind = kValueUndefined;
  Extension_GetOption(Extension_FindPackage(package), option, &v);
  // Numbers and bools are both read from the real field. An option stored as the text "5" isn't
  // parsed and gives 0.0.
  double d = RValue_GetKind(&v) == kValueNumber || RValue_GetKind(&v) == kValueBool ? v.real : 0.0;
  RValue_Free(&v);
  return d;
}
const char* PackageVersion(const char* package) {
  RValue v{};
  v.kind = kValueUndefined;
  Extension_GetVersion(Extension_FindPackage(package), &v);
  t_versionText = RValue_GetKind(&v) == kValueString ? RValue_GetStringOrEmpty(&v) : "";
  RValue_Free(&v);
  return t_versionText.c_str();
}

}  // namespace

// Replaces the whole set at once. To add one service, copy the set from
// ExtensionInterface_Services, change the field and install the copy; a fresh struct would reset
// the others to null. There is no lock here, so install before library threads start calling.
void ExtensionInterface_SetServices(const ExtensionServices& services) { g_services = services; }
const ExtensionServices& ExtensionInterface_Services() { return g_services; }

void ExtensionInterface_Fill(QZRunnerInterface* t) {
  *t = QZRunnerInterface{
      PrintDebug, PrintRelease, ShowMessageBox, RaiseError, MemAlloc, MemRealloc, MemFree, TextDuplicate,
      Arg_GetBool, Arg_GetFloat, Arg_GetReal, Arg_GetInt32, Arg_GetUint32, Arg_GetInt64, Arg_GetPtr,
      Arg_GetNumberOrPtr, Arg_GetString, ValueToBool, ValueToReal, ValueToPointer, ValueToInt64, ValueToInt32,
      ValueHash, ArraySetElement, ArrayIndex, ValueCopy, ValueKind, ValueFree, ValueSetText, ValueSetRealArray,
      ScriptIdByName, ScriptCall, FunctionIdByName, HttpStartGet, HttpStartPost, HttpStartRequest,
      SpriteLoadCompletion, SpriteLoadCleanup, SpriteLoadBegin, TimeMicroseconds, SleepMicroseconds, LockCreate,
      LockDestroy, LockEnter, LockLeave, PostAsyncEvent, PostAsyncEventWithBuffer, DsMapNewWith, DsMapPutReal,
      DsMapPutText, DsMapPutInt64, BufferCopyOut, BufferCopyIn, BufferNew, &g_reservedFlag,
      g_services.nextRequestId ? g_services.nextRequestId : &g_noRequestId, DsListNew, DsMapPutList, DsListPutMap,
      DsMapEmpty, DsListEmpty, ReadPathExists, ReadPathResolve, WritePathExists, WritePathResolve, Base64EncodeTo,
      DsListPutInt64, AllowReadDirectory, AllowReadFile, AllowWriteDirectory, AllowWriteFile, ValueKindName,
      DsMapPutBool, DsMapPutValue, DestroyDsMap, StructNew, StructPutBool, StructPutReal, StructPutInt,
      StructPutValue, StructPutText, IsReadDirectoryAllowed, IsWritePathAllowed, AllowRead, IsDirectory,
      BufferLookup, BufferPosition, BufferBytes, SaveAreaRoot, StructPutInt, StructPutInt64, StructFindMember,
      StructMemberNames, ArgStruct, PackageOptionValue, PackageOptionText, PackageOptionReal, HeaderInfoFlag16,
      ArraySize, PackageVersion};
}

// The caller must supply space for four pointers. Their types are lost in the cast, so the
// receiver has to cast each one back to its exact signature, including the variadic one in entry
// 1.
void ExtensionInterface_CallbackRoutines(void* routines[4]) {
  routines[0] = reinterpret_cast<void*>(&PostAsyncEvent);
  routines[1] = reinterpret_cast<void*>(&DsMapNewWith);
  routines[2] = reinterpret_cast<void*>(&DsMapPutReal);
  routines[3] = reinterpret_cast<void*>(&DsMapPutText);
}
