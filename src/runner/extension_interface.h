// The runner interface for extensions: the table of 100 routines (800 bytes,
// no header, no version) that a library's initialise export receives once,
// with its size. It gives native code console output and error reporting, the
// runner's heap, typed access to script values, script and function calls,
// asynchronous HTTP and async events, ds_map, ds_list and buffer access, the
// file sandbox's path rules and allow-lists, structs, package options and a
// few runner facts. The table handed over is a temporary copy: a library that
// keeps using the routines copies it during the call.
//
// This header is also what extension libraries build against: it needs only
// the value layout of core/rvalue.h and links to nothing.
//
// Services whose owners live in other subsystems (HTTP, sprites, async
// events, ds containers, buffers, the file sandbox, the message box, the
// header's flag) are reached through ExtensionServices, which those owners
// fill at start-up; a slot whose service is missing answers neutrally (0,
// false, -1 or null) and writes one line to the debug console.
#pragma once

#include <cstdarg>
#include <cstdint>

// Defines the binary contract between the runner and native extension libraries, along with the
// hooks that feed it from inside the runner. Subsystems put their routines in ExtensionServices
// and install it; ExtensionInterface_Fill then writes a table whose slots reach those services
// when called. Libraries see just the table, where a slot's position is its identity, while the
// services struct is internal and its order can change with a rebuild. RValue needs no more than a
// forward declaration, because values cross the boundary by pointer.
struct RValue;

// Libraries are compiled against these offsets, so an entry can't be moved, removed or given
// another signature without breaking the ones already built. Slot n lies at byte 8 * n; slot 45,
// for example, is at 360. Runner objects and instances appear as void*, which keeps their types
// out of this header but also removes type checking.
struct QZRunnerInterface {
  // Long text is cut at the runner's fixed error-text size. PrintRelease in the next slot has no
  // such limit.
  void (*PrintDebug)(const char* format, ...);                                     // 0
  void (*PrintRelease)(const char* format, ...);                                   // 1
  int32_t (*ShowMessageBox)(const char* text);                                     // 2
  // Takes a printf format, so text from outside should be passed as an argument to "%s" and not as
  // the format itself.
  void (*RaiseError)(const char* format, ...);                                     // 3
  // Slots 4 to 7 share the runner's heap. Blocks from MemAlloc, MemRealloc and TextDuplicate go
  // back through MemFree, not through the library's own free. A negative size counts as 0.
  void* (*MemAlloc)(int32_t size);                                                 // 4
  void* (*MemRealloc)(void* block, int32_t size);                                  // 5
  void (*MemFree)(void* block);                                                    // 6
  char* (*TextDuplicate)(const char* text);                                        // 7
  // The Arg slots take the whole argument array and a zero-based index. No count is passed, so the
  // library must compare the index with its own argc first.
  bool (*ArgBool)(RValue* args, int32_t index);                                    // 8
  float (*ArgFloat)(RValue* args, int32_t index);                                  // 9
  double (*ArgReal)(RValue* args, int32_t index);                                  // 10
  int32_t (*ArgInt32)(RValue* args, int32_t index);                                // 11
  uint32_t (*ArgUInt32)(RValue* args, int32_t index);                              // 12
  int64_t (*ArgInt64)(RValue* args, int32_t index);                                // 13
  void* (*ArgPointer)(RValue* args, int32_t index);                                // 14
  int64_t (*ArgNumberOrPointer)(RValue* args, int32_t index);                      // 15
  const char* (*ArgText)(RValue* args, int32_t index);                             // 16
  bool (*ValueToBool)(RValue* value);                                              // 17
  double (*ValueToReal)(RValue* value);                                            // 18
  void* (*ValueToPointer)(RValue* value);                                          // 19
  int64_t (*ValueToInt64)(RValue* value);                                          // 20
  int32_t (*ValueToInt32)(RValue* value);                                          // 21
  // Suits quick comparison within one run. Arrays hash by storage address, so the result must not
  // be saved or used as a unique key.
  int32_t (*ValueHash)(RValue* value);                                             // 22
  // The value to store comes before the owner and the index, unlike ArrayIndex, where the index
  // follows self directly.
  void (*ArraySetElement)(RValue* array, RValue* value, void* owner, int32_t index);  // 23
  // Any nonzero grow counts as true. The element is delivered through out, and the bool result is
  // the array code's own answer.
  bool (*ArrayIndex)(RValue* out, RValue* array, void* self, int32_t index, bool forWriting, int32_t grow);  // 24
  void (*ValueCopy)(RValue* destination, RValue* source);                          // 25
  int32_t (*ValueKind)(RValue* value);                                             // 26
  // Leaves the value undefined and ready for reuse; the RValue itself isn't deallocated, so it may
  // live on the stack.
  void (*ValueFree)(RValue* value);                                                // 27
  void (*ValueSetText)(RValue* value, const char* text);                           // 28
  // Replaces the value with a new array of count numbers. The numbers are copied, so the source
  // may be discarded afterwards.
  void (*ValueSetRealArray)(RValue* value, int32_t count, const double* numbers);  // 29
  int32_t (*ScriptIdByName)(const char* name);                                     // 30
  // Mind the order: result first, then args. self and other must point to runner instances, since
  // they are cast back without a check.
  bool (*ScriptCall)(int32_t id, void* self, void* other, int32_t argc, RValue* result, RValue* args);  // 31
  bool (*FunctionIdByName)(const char* name, int32_t* id);                         // 32
  // completion and cleanup are untyped here, so the compiler can't verify their signatures. This
  // holds for the three HTTP slots.
  void (*HttpStartGet)(const char* url, void* completion, void* cleanup, void* data);  // 33
  void (*HttpStartPost)(const char* url, const char* body, void* completion, void* cleanup, void* data);  // 34
  void (*HttpStartRequest)(const char* url, const char* method, const char* headers, const void* body,
                           void* completion, void* cleanup, void* data, int32_t bodyLength);  // 35
  int32_t (*SpriteLoadCompletion)(void* request, void* record, int32_t* map);     // 36
  void (*SpriteLoadCleanup)(void* request);                                        // 37
  // sprite is an output. It is set to -1, with a null return, when no sprite service is installed.
  void* (*SpriteLoadBegin)(int32_t* sprite, int32_t xorigin, int32_t yorigin, int32_t frames, int32_t flags);  // 38
  int64_t (*TimeMicroseconds)();                                                   // 39
  void (*SleepMicroseconds)(int64_t micros, bool precise);                         // 40
  // The handle is opaque and belongs to the library, which ends it with LockDestroy. LockLeave
  // should follow only a LockEnter that returned true.
  void* (*LockCreate)(const char* name);                                           // 41
  void (*LockDestroy)(void* lock);                                                 // 42
  bool (*LockEnter)(void* lock);                                                   // 43
  void (*LockLeave)(void* lock);                                                   // 44
  void (*PostAsyncEvent)(int32_t map, int32_t event);                              // 45
  void (*PostAsyncEventWithBuffer)(int32_t map, int32_t buffer, int32_t event);    // 46
  // Arguments after count are variadic, so they get the default promotions and no type checking: a
  // float arrives as a double, and an integer literal passed where a double is read would be
  // misread.
  int32_t (*DsMapNewWith)(int32_t count, ...);                                     // 47
  bool (*DsMapPutReal)(int32_t map, const char* key, double value);                // 48
  bool (*DsMapPutText)(int32_t map, const char* key, const char* value);           // 49
  bool (*DsMapPutInt64)(int32_t map, const char* key, int64_t value);              // 50
  bool (*BufferCopyOut)(int32_t buffer, void** data, int32_t* size);               // 51
  int32_t (*BufferCopyIn)(int32_t buffer, int32_t offset, const void* data, int32_t size, int32_t a, int32_t b);  // 52
  int32_t (*BufferNew)(int32_t size, int32_t kind, int32_t alignment);             // 53
  // This slot and the next hold addresses of data, not routines, and must not be called.
  uint8_t* ReservedFlagAddress;                                                    // 54 (data)
  // Points at the runner's own counter, so reading through it gives the current value. It is fixed
  // when the table is filled; without a service it points at a placeholder that starts at 0.
  int32_t* NextRequestIdAddress;                                                   // 55 (data)
  int32_t (*DsListNew)();                                                          // 56
  void (*DsMapPutList)(int32_t map, const char* key, int32_t list);                // 57
  void (*DsListPutMap)(int32_t list, int32_t map);                                 // 58
  void (*DsMapEmpty)(int32_t map);                                                 // 59
  void (*DsListEmpty)(int32_t list);                                               // 60
  bool (*ReadPathExists)(const char* name);                                        // 61
  // size is the capacity of out in bytes. Use out only after a true result.
  bool (*ReadPathResolve)(char* out, int32_t size, const char* name);              // 62
  bool (*WritePathExists)(const char* name);                                       // 63
  bool (*WritePathResolve)(char* out, int32_t size, const char* name);             // 64
  // outSize must be at least 4 * (groups + 1), with groups being length / 3 rounded up. Three
  // bytes need 8, and four bytes need 12.
  bool (*Base64EncodeTo)(const void* data, int32_t length, char* out, int32_t outSize);  // 65
  void (*DsListPutInt64)(int32_t list, int64_t value);                             // 66
  bool (*AllowReadDirectory)(const char* path);                                    // 67
  bool (*AllowReadFile)(const char* path);                                         // 68
  bool (*AllowWriteDirectory)(const char* path);                                   // 69
  bool (*AllowWriteFile)(const char* path);                                        // 70
  const char* (*ValueKindName)(RValue* value);                                     // 71
  void (*DsMapPutBool)(int32_t map, const char* key, bool value);                  // 72
  void (*DsMapPutValue)(int32_t map, const char* key, RValue* value);              // 73
  void (*DestroyDsMap)(int32_t map);                                               // 74
  void (*StructNew)(RValue* value);                                                // 75
  void (*StructPutBool)(RValue* object, const char* name, bool value);             // 76
  void (*StructPutReal)(RValue* object, const char* name, double value);           // 77
  void (*StructPutInt)(RValue* object, const char* name, int32_t value);           // 78
  void (*StructPutValue)(RValue* object, const char* name, RValue* value);         // 79
  void (*StructPutText)(RValue* object, const char* name, const char* value);      // 80
  bool (*IsReadDirectoryAllowed)(const char* path);                                // 81
  bool (*IsWritePathAllowed)(const char* path);                                    // 82
  const char* (*AllowRead)(const char* path, bool isDirectory);                    // 83
  bool (*IsDirectory)(const char* path);                                           // 84
  // Turns a buffer id into the opaque pointer that BufferPosition and BufferBytes expect. Those
  // two don't take the id, so this call comes first.
  void* (*BufferLookup)(int32_t buffer);                                           // 85
  int32_t (*BufferPosition)(void* buffer);                                         // 86
  void* (*BufferBytes)(void* buffer);                                              // 87
  const char* (*SaveAreaRoot)();                                                   // 88
  // Served by the same routine as slot 78. Both entries stay because removing one would shift the
  // slots after it.
  void (*StructPutInt32)(RValue* object, const char* name, int32_t value);         // 89
  void (*StructPutInt64)(RValue* object, const char* name, int64_t value);         // 90
  RValue* (*StructFindMember)(RValue* object, const char* name);                   // 91
  // count is read as well as written, so set it to the capacity of names before each call. A
  // returned total above the count written means that names were left out.
  int32_t (*StructMemberNames)(RValue* object, const char** names, int32_t* count);  // 92
  // Returns a pointer into args, not a copy. A wrong kind raises a script error that names the
  // argument.
  RValue* (*ArgStruct)(RValue* args, int32_t index);                               // 93
  void (*PackageOptionValue)(RValue* out, const char* package, const char* option);  // 94
  // The text is overwritten by the next call of this slot on the same thread, so copy it before
  // asking for a second option.
  const char* (*PackageOptionText)(const char* package, const char* option);       // 95
  // Gives 0.0 for an option that is absent or not numeric. Use PackageOptionValue where that must
  // be told apart from a real 0.
  double (*PackageOptionReal)(const char* package, const char* option);            // 96
  bool (*HeaderInfoFlag16)();                                                      // 97
  int32_t (*ArraySize)(RValue* value);                                             // 98
  // An unknown version comes back as an empty text, not as null.
  const char* (*PackageVersion)(const char* package);                              // 99
};
// Catches an entry added or dropped by mistake, and a target whose pointers aren't 8 bytes. It
// can't notice two entries that changed places.
static_assert(sizeof(QZRunnerInterface) == 800, "100 entries of 8 bytes");

// Services of other subsystems behind the table; each may stay null. The
// owners take their own locks (the DS lock, the buffer lock, the request-list
// lock) inside these routines, so a library's own thread may call them.
struct ExtensionServices {
  // The null default here and below is what the table routines test before each call, so an owner
  // may leave out what it doesn't provide.
  int32_t (*showMessageBox)(const char* text) = nullptr;
  void (*httpGet)(const char*, void*, void*, void*) = nullptr;
  void (*httpPost)(const char*, const char*, void*, void*, void*) = nullptr;
  void (*httpRequest)(const char*, const char*, const char*, const void*, void*, void*, void*, int32_t) = nullptr;
  int32_t (*spriteLoadCompletion)(void*, void*, int32_t*) = nullptr;
  void (*spriteLoadCleanup)(void*) = nullptr;
  void* (*spriteLoadBegin)(int32_t*, int32_t, int32_t, int32_t, int32_t) = nullptr;
  void (*postAsyncEvent)(int32_t map, int32_t event) = nullptr;
  void (*postAsyncEventWithBuffer)(int32_t map, int32_t buffer, int32_t event) = nullptr;
  // Receives the arguments of slot 47 as an open va_list. The table routine starts and ends that
  // list, so it must not be kept after the return.
  int32_t (*dsMapCreateWith)(int32_t count, va_list triples) = nullptr;
  bool (*dsMapAddReal)(int32_t, const char*, double) = nullptr;
  bool (*dsMapAddText)(int32_t, const char*, const char*) = nullptr;
  bool (*dsMapAddInt64)(int32_t, const char*, int64_t) = nullptr;
  bool (*bufferCopyOut)(int32_t, void**, int32_t*) = nullptr;
  int32_t (*bufferCopyIn)(int32_t, int32_t, const void*, int32_t, int32_t, int32_t) = nullptr;
  int32_t (*bufferCreate)(int32_t, int32_t, int32_t) = nullptr;
  // The one data pointer in the set. Its target must outlive the filled tables, because libraries
  // hold the address itself.
  int32_t* nextRequestId = nullptr;
  int32_t (*dsListCreate)() = nullptr;
  void (*dsMapAddList)(int32_t, const char*, int32_t) = nullptr;
  void (*dsListAddMap)(int32_t, int32_t) = nullptr;
  void (*dsMapClear)(int32_t) = nullptr;
  void (*dsListClear)(int32_t) = nullptr;
  bool (*readPathExists)(const char*) = nullptr;
  bool (*readPathResolve)(char*, int32_t, const char*) = nullptr;
  bool (*writePathExists)(const char*) = nullptr;
  bool (*writePathResolve)(char*, int32_t, const char*) = nullptr;
  void (*dsListAddInt64)(int32_t, int64_t) = nullptr;
  bool (*allowReadDirectory)(const char*) = nullptr;
  bool (*allowReadFile)(const char*) = nullptr;
  bool (*allowWriteDirectory)(const char*) = nullptr;
  bool (*allowWriteFile)(const char*) = nullptr;
  // Returns nothing, unlike the real, text and int64 variants, so a failed add can't be reported
  // through this slot.
  void (*dsMapAddBool)(int32_t, const char*, bool) = nullptr;
  void (*dsMapAddValue)(int32_t, const char*, RValue*) = nullptr;
  void (*dsMapDestroy)(int32_t) = nullptr;
  bool (*isReadDirectoryAllowed)(const char*) = nullptr;
  bool (*isWritePathAllowed)(const char*) = nullptr;
  const char* (*allowRead)(const char*, bool) = nullptr;
  bool (*isDirectory)(const char*) = nullptr;
  // The pointer returned here is handed back unchanged to bufferPosition and bufferBytes, so the
  // three must come from the same owner.
  void* (*bufferLookup)(int32_t) = nullptr;
  int32_t (*bufferPosition)(void*) = nullptr;
  void* (*bufferBytes)(void*) = nullptr;
  bool (*headerInfoFlag16)() = nullptr;
};
// Takes a copy of the struct, so the argument may be a temporary. Call it before
// ExtensionInterface_Fill, or slot 55 will refer to the placeholder.
void ExtensionInterface_SetServices(const ExtensionServices& services);
// The services installed now (all null until the wiring installs them).
const ExtensionServices& ExtensionInterface_Services();

// Fills a table (the same routines for every library).
void ExtensionInterface_Fill(QZRunnerInterface* table);
// The four routines handed to an export named "RegisterCallbacks": the
// routines of slots 45, 47, 48 and 49, in that order.
void ExtensionInterface_CallbackRoutines(void* routines[4]);
