// The debugger's views of the game's data: one value as the debugger reads it,
// the paged contents of ds_* containers (the containers command) and page
// views of byte buffers (the buffers command). Bodies are written into a reply
// by the link; requests are checked against their bytes.
#pragma once

#include <cstdint>

class ByteReader;
class DebugWriter;
struct RValue;

// One value: the kind word as stored, then by kind f64 (number, bool),
// counted text (string; "<null>" without text), u64 (array, pointer, int64,
// reference), u64 address and s32 object kind (struct, method), s32 (int32),
// or nothing (every other kind).
void Debug_WriteValue(DebugWriter& out, const RValue& value);

// Elements one container view shows at most; a negative start shows all of a
// container this small (grids: of at most kDebugGridCells cells).
constexpr int32_t kDebugPageElements = 50;
constexpr int64_t kDebugGridCells = 400;

// Container kinds of the containers command.
enum DebugContainerKind : uint32_t {
  kDebugDsList = 0,
  kDebugDsMap = 1,
  kDebugDsStack = 2,
  kDebugDsQueue = 3,
  kDebugDsPriority = 4,
  kDebugDsGrid = 5,
};

// Request: u32 n, then n x {u32 kind, u32 index, s32 start}. Per request: the
// kind, the index, the start (0 when negative) and the view; u32 0xFFFFFFFF
// for a missing container. False when the request is malformed.
bool Debug_ReplyContainers(ByteReader& request, DebugWriter& out);

// Bytes of one buffer page.
constexpr unsigned kDebugBufferPage = 1024;

// Request: u32 kind, u32 index, u32 element (a grid's column), u32 row (grids
// only), u32 value type, then for type 1 a request string (u32 n, n bytes
// ending in a NUL) and otherwise an f64. Replaces that element's value (a
// map's n-th entry in bucket order, a stack counted from the top, a queue from
// the head) under the containers' store rule and writes u32 1, or u32 0 when
// the container or element does not exist. False when malformed.
bool Debug_SetContainerElement(ByteReader& request, DebugWriter& out);

// Request: s32 n, then n x {s32 buffer index, u32 page}. Per request: the
// index, then the buffer's size, kind, alignment, cursor, the page's offset,
// its byte count and the bytes; u32 0xFFFFFFFF for a missing buffer. A page
// past the end gives the last page. False when the request is malformed.
bool Debug_ReplyBuffers(ByteReader& request, DebugWriter& out);

// Request: s32 n, then n x {u32 id, u32 kind}: kind 0 a surface id, else a
// texture index. Per request: the texture index, the surface id (-1 for a
// texture), the width, the height, the byte count and the RGBA pixels; s32 -1
// alone when there is no device, no such texture or surface, the texture is
// not 8-bit RGBA or its pixels cannot be read. False when malformed.
bool Debug_ReplyImages(ByteReader& request, DebugWriter& out);
