// The debugger's dumps of the game's live state: variable lists (globals,
// instance variables, locals, struct members), the instance block, the room's
// instance list, the interpreter's call stack, the container counts and the
// two state blocks of the state command.
//
// Addresses in requests are outside input. An object or array is followed only
// when its address was handed out in a reply on this connection and the
// collector still holds the object there; anything else reads as absent.
// Main thread only.
#pragma once

#include <cstdint>

class ByteReader;
class CInstance;
class DebugWriter;
class QZObjectBase;
struct RValue;
struct VMExecState;

// Render state and texture lists for the state block; the runner installs
// them. Null entries write the block's short form.
struct DebugStateHooks {
  // The 37 words of the render-state block, the draw colour (alpha in the top
  // byte) and the draw alpha 0..255; false when there is no device.
  bool (*renderState)(uint32_t words[37], uint32_t* colour, uint32_t* alpha) = nullptr;
  // The texture slots in use and the surfaces {id, colour texture index}.
  void (*textures)(void (*texture)(void* user, int32_t index),
                   void (*surface)(void* user, int32_t id, int32_t texture), void* user) = nullptr;
};
void Debug_SetStateHooks(const DebugStateHooks& hooks);

// Slots below this bound go by number; names created later go by name. Set by
// the game description's name section; 0 before it (and on a new connection).
void Debug_SetNamesKnownBound(int32_t bound);
int32_t Debug_NamesKnownBound();

// Notes a struct or array value written into a reply (its address may come
// back in a request). Forgets everything on a new connection.
void Debug_NoteHandedOut(const RValue& value);
void Debug_ForgetHandedOut();

// Pending error text, sent and cleared by the next full state.
void Debug_SetPendingError(const char* text);

// The id of the first active instance of the current room (destroyed,
// deactivated and destroy-pending ones skipped) whose precise collision holds
// the room point; -1 when none.
int32_t Debug_InstanceAt(float x, float y);

// Flex panels by node index: u32 n, n x u64 index. Per panel: the index, then
// u32 1 and the members of its description struct, or u32 0.
bool Debug_ReplyFlexPanels(ByteReader& request, DebugWriter& out);

// Writers.
void Debug_WriteGlobals(DebugWriter& out, bool include);
void Debug_WriteInstanceVariables(DebugWriter& out, CInstance* instance, bool include);
void Debug_WriteLocals(DebugWriter& out, QZObjectBase* locals, bool include);
void Debug_WriteStructMembers(DebugWriter& out, QZObjectBase* object, bool include);
void Debug_WriteInstance(DebugWriter& out, CInstance* instance);
void Debug_WriteInstanceList(DebugWriter& out, bool include);
void Debug_WriteCallStack(DebugWriter& out, const VMExecState* innermost, bool include);
void Debug_WriteContainerCounts(DebugWriter& out);
void Debug_WriteFullState(DebugWriter& out, int32_t flags);
void Debug_WriteShortState(DebugWriter& out, int32_t flags);

// Command bodies; false when the request is malformed.
// Instances: u32 n, n x u32 id.
bool Debug_ReplyInstances(ByteReader& request, DebugWriter& out);
// Structs: u32 n, n x u64 address.
bool Debug_ReplyStructs(ByteReader& request, DebugWriter& out);
// Arrays: u32 n, n x {u64 address, s32 start}.
bool Debug_ReplyArrays(ByteReader& request, DebugWriter& out);
// State: s32 flags; `paused` chooses the full block.
bool Debug_ReplyState(ByteReader& request, DebugWriter& out, bool paused);
