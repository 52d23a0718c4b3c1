// The debugger's page views of byte buffers (the buffers command). Bodies are
// written into a reply by the link; requests are checked against their bytes.
#pragma once

class ByteReader;
class DebugWriter;

// Bytes of one buffer page.
constexpr unsigned kDebugBufferPage = 1024;

// Request: s32 n, then n x {s32 buffer index, u32 page}. Per request: the
// index, then the buffer's size, kind, alignment, cursor, the page's offset,
// its byte count and the bytes; u32 0xFFFFFFFF for a missing buffer. A page
// past the end gives the last page. False when the request is malformed.
bool Debug_ReplyBuffers(ByteReader& request, DebugWriter& out);
