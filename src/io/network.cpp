// The network built-ins, the socket table, the per-frame poll and the
// networking event (see network.h).
#include "io/network.h"

#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_request.h"
#include "io/reliable.h"
#include "io/server.h"
#include "io/socket.h"
#include "platform/websocket/websocket.h"

namespace {

// Lines of the WebSocket clients' workers wait here until the main thread's
// poll writes them to the release log, so the console is only used from the
// main thread.
std::mutex g_clientLogLock;
// Guarded by g_clientLogLock. QueueClientLogLine fills it from the workers and FlushClientLog
// empties it from Network_Update.
std::vector<std::string> g_clientLog;

void QueueClientLogLine(const char* line) {
  std::lock_guard<std::mutex> hold(g_clientLogLock);
  // A client that logs far more than a frame's worth between polls loses the
  // excess rather than growing without bound.
  constexpr size_t kMaxQueuedLines = 1024;
  if (g_clientLog.size() < kMaxQueuedLines) g_clientLog.emplace_back(line);
}

void FlushClientLog() {
  // The lines are swapped out under the lock and printed after it is released, so a worker that
  // wants to log never waits for console output.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(g_clientLogLock);
    lines.swap(g_clientLog);
  }
  // The line goes through "%s" because its text comes from elsewhere: a percent sign in it must
  // not be read as a format.
  for (const std::string& line : lines) g_pReleaseConsole->Output("%s", line.c_str());
}

// The table behind every socket id a script holds: the id is the index. A slot in use holds either
// a socket or a server; a socket accepted by a server also has that server as its owner. Read and
// change it under SocketMutex.
SocketSlot g_slots[kSocketTableSize];
bool g_winsockStarted = false;
bool (*g_isLiveWallpaper)() = nullptr;

// Made on first use and never destroyed. It has to allow the same thread to lock it again:
// F_NetworkCreateSocket holds it while Socket_AllocSlot takes it, and Socket_FreeSlot is called
// with it held as well.
Mutex* SocketMutex() {
  static Mutex* mutex = Mutex::Create("SocketMutex");
  return mutex;
}

// Holds the socket lock for a scope, so the many early returns of the built-ins all release it.
// Copying is disabled because a copy would unlock a second time.
class SocketGuard {
 public:
  SocketGuard() { Socket_Lock(); }
  ~SocketGuard() { Socket_Unlock(); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
};

// The flag limits the platform setup to the first call, so each built-in that may be the first to
// touch the network can call this freely.
void StartWinsock() {
  if (!g_winsockStarted) {
    Socket_InitWinsock();
    g_winsockStarted = true;
  }
}

// True (after raising) when running as a live wallpaper.
bool RefusedInWallpaper(const char* name) {
  // No query installed counts as not being a live wallpaper.
  if (g_isLiveWallpaper != nullptr && g_isLiveWallpaper()) {
    Error_Raise("Error :: %s invalid in a Live Wallpaper\n", name);
    return true;
  }
  return false;
}

// The range is tested before the slot is read, so any number from a script may be passed. A slot
// in use may still lack a socket, as a server's does, so callers test the pointer too.
bool ValidSlot(int32_t index) { return index >= 0 && index < kSocketTableSize && g_slots[index].inUse; }

// The socket a built-in works on: the slot's own, or a server's own socket.
qzSocket* TargetSocket(int32_t index) {
  // Does no range check: the index must already lie inside the table. For an empty slot the result
  // is null.
  SocketSlot& slot = g_slots[index];
  if (slot.socket != nullptr) return slot.socket;
  if (slot.server != nullptr) return Server_OwnSocket(slot.server);
  return nullptr;
}

// Ends the socket's life, so the slot that held the pointer must be reset afterwards, as
// Socket_FreeSlot does for its own slot and for a server's clients.
void DestroySocket(qzSocket* socket) {
  socket->CloseHandle();
  socket->state = 3;
  delete socket;
}

// The buffer of a buffer argument, or null (quietly) when there is none.
IBuffer* BufferArg(RValue* args, int32_t index) {
  const int32_t i = Arg_GetHandle(args, index, kRefBuffer, true);
  return i >= 0 ? Buffer_Get(i) : nullptr;
}

// Sends never read past the buffer: a size outside 0..buffer size is refused.
bool SizeFits(const char* name, IBuffer* buffer, int32_t size) {
  // The sign is tested first because a negative size cast to unsigned would become huge. For a
  // buffer of 64 bytes, 0 to 64 pass, while 65 and -1 are refused.
  if (size >= 0 && static_cast<uint32_t>(size) <= buffer->m_size) return true;
  g_pReleaseConsole->Output("%s() - size %d does not fit the buffer (%u bytes)\n", name, size, buffer->m_size);
  return false;
}

void SetResult(RValue& result, double value) { RValue_SetReal(&result, value); }

// ----------------------------------------------------------------- creating

void F_NetworkCreateSocket(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // The failure value is set before anything else, so each early return below already reports -1.
  // Most built-ins here follow this pattern.
  SetResult(result, -1);
  if (RefusedInWallpaper("network_create_socket")) return;
  SocketGuard lock;
  StartWinsock();
  const int32_t type = Arg_GetInt32(args, 0);
  if (type == eSocketType_bluetooth) {
    Error_Raise("Error: Bluetooth not yet implemented");
    return;
  }
  // Types 6 and 7 are the WebSocket types; the connect and send built-ins branch on the same two
  // numbers.
  if ((type == 6 || type == 7) && !Socket_IsWebSocketSupported()) {
    g_pReleaseConsole->Output("WebSocket is only available on Windows 8 and newer");
    return;
  }
  // From here the slot is reserved, so every test that can refuse the request has to come before
  // this line, or the slot would stay taken.
  const int32_t index = Socket_AllocSlot();
  if (index < 0) {
    Error_Raise("Cannot allocate any more sockets");
    return;
  }
  auto* socket = new qzSocket(type, kSocketMessageLimit);
  g_slots[index].socket = socket;
  socket->id = index;
  socket->AllocReceiveBuffer(kSocketReceiveBufferSize);
  // Only datagram types get their system socket at this point. F_NetworkCreateSocketExt calls
  // CreateSocket for every type it accepts, because it goes on to bind a port.
  if (Socket_IsDatagramType(type)) socket->CreateSocket();
  SetResult(result, index);
}

void F_NetworkCreateSocketExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_create_socket_ext")) return;
  StartWinsock();
  const int32_t type = Arg_GetInt32(args, 0);
  const int32_t port = Arg_GetInt32(args, 1);
  if (!Socket_PortValid(port, "network_create_socket_ext")) return;
  if (type == eSocketType_bluetooth) {
    Error_Raise("Error: Bluetooth not yet implemented");
    return;
  }
  if ((type == 6 || type == 7) && !Socket_IsWebSocketSupported()) {
    g_pReleaseConsole->Output("WebSocket is only available on Windows 8 and newer");
    return;
  }
  const int32_t index = Socket_AllocSlot();
  if (index < 0) {
    Error_Raise("Cannot allocate any more sockets");
    return;
  }
  SocketGuard lock;
  auto* socket = new qzSocket(type, kSocketMessageLimit);
  g_slots[index].socket = socket;
  socket->id = index;
  socket->AllocReceiveBuffer(kSocketReceiveBufferSize);
  socket->CreateSocket();
  // Type 3 is not bound here, so for it the port is only checked for validity. The other types are
  // bound to the port on the IPv6 wildcard address, which selects no particular interface.
  if (type != 3) {
    NetAddress any;
    auto* a = reinterpret_cast<sockaddr_in6*>(any.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    // Socket_PortValid has accepted the port above, so it can be narrowed to 16 bits. The address
    // structure needs it in network byte order.
    a->sin6_port = htons(static_cast<uint16_t>(port));
    any.length = sizeof(sockaddr_in6);
    if (socket->handle < 0 || socket->Bind(any) != 0) {
      // Freeing the slot also closes and deletes the socket just made, and the script receives the
      // -1 set at the start.
      Socket_FreeSlot(index);
      return;
    }
  }
  SetResult(result, index);
}

// Shared by the plain and the raw server built-ins, which differ only in the raw flag and in the
// name used for messages. From 1 up to and including kServerMaxClients clients are accepted. All
// arguments are checked before a slot is taken.
void CreateServer(RValue& result, RValue* args, bool raw, const char* name) {
  SetResult(result, -1);
  if (RefusedInWallpaper(name)) return;
  SocketGuard lock;
  StartWinsock();
  const int32_t type = Arg_GetInt32(args, 0);
  const int32_t port = Arg_GetInt32(args, 1);
  const int32_t maxClients = Arg_GetInt32(args, 2);
  if (maxClients > kServerMaxClients) {
    Error_Raise("Maximum number of clients for server must be less than %d on this platform", kServerMaxClients);
    return;
  }
  if (maxClients < 1) {
    Error_Raise("Maximum number of clients for server cannot be less than 1");
    return;
  }
  if (!Socket_PortValid(port, name)) return;
  if (type == eSocketType_bluetooth) {
    Error_Raise("Error: Bluetooth not yet implemented");
    return;
  }
  if (type == eSocketType_wss) {
    Error_Raise("Error: WSS not yet implemented");
    return;
  }
  const int32_t index = Socket_AllocSlot();
  if (index < 0) {
    Error_Raise("Cannot allocate anymore sockets");
    return;
  }
  // The slot is taken before the server is made because the server is told its own index. That
  // index later appears as the "server" key of data events.
  qzServer* server = Server_Create(type, port, maxClients, raw, index);
  if (server == nullptr) {
    // There is no server or socket to destroy yet, so resetting the slot is enough to make it free
    // again.
    g_slots[index] = SocketSlot{};
    return;
  }
  g_slots[index].server = server;
  SetResult(result, index);
}

void F_NetworkCreateServer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CreateServer(result, args, false, "network_create_server");
}
void F_NetworkCreateServerRaw(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CreateServer(result, args, true, "network_create_server_raw");
}

// --------------------------------------------------------------- connecting

// The socket of a connect built-in: an index in the table naming a script
// socket; anything else (past the table, a free slot, a server) is refused.
qzSocket* ConnectTarget(int32_t index) {
  // ValidSlot must come first, as it keeps the two table reads after it in range. A socket with an
  // owner was accepted by a server and is already connected, so a script cannot connect it again.
  if (!ValidSlot(index) || g_slots[index].socket == nullptr || g_slots[index].owner != nullptr) return nullptr;
  return g_slots[index].socket;
}

// The same for the index in a connect built-in's first argument, which a
// negative index raises "Illegal socket index" for.
qzSocket* ConnectTargetOf(RValue* args, int32_t* index) {
  *index = Arg_GetInt32(args, 0);
  if (*index < 0) {
    Error_Raise("Illegal socket index");
    return nullptr;
  }
  return ConnectTarget(*index);
}

// The body of the two async connects (plain and raw): the socket's index is
// the result once the connect has started.
void ConnectAsync(RValue& result, RValue* args, bool raw) {
  // The caller holds the socket lock and has already set the result to -1, which stays when the
  // target is refused or the connect fails to start. Success returns the socket's index, unlike
  // the blocking built-ins, which return the connect call's own result.
  int32_t index = -1;
  qzSocket* socket = ConnectTargetOf(args, &index);
  if (socket == nullptr) return;
  // The switch is global and scripts set it through network_set_config. It is forced on for this
  // one connect and then put back, so the script's choice for network_connect survives. The
  // caller's lock covers the change.
  const bool saved = g_network_async_connect;
  g_network_async_connect = true;
  socket->raw = raw;
  // The last argument is the opposite of raw, which matches the blocking versions:
  // F_NetworkConnect passes true and F_NetworkConnectRaw passes false.
  const int32_t r = ConnectWrap(socket, Arg_GetString(args, 1), Arg_GetInt32(args, 2), !raw);
  g_network_async_connect = saved;
  if (r >= 0) SetResult(result, index);
}

void F_NetworkConnect(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_connect")) return;
  StartWinsock();
  SetResult(result, 0);
  if (argc != 3) {
    Error_Raise("Illegal argument count");
    return;
  }
  const int32_t index = Arg_GetInt32(args, 0);
  if (index < 0) {
    Error_Raise("Illegal socket index");
    return;
  }
  const char* text = Arg_GetString(args, 1);
  const int32_t port = Arg_GetInt32(args, 2);
  SocketGuard lock;
  // The socket is looked up only after the lock is taken, and the lock is held through the
  // connect, so another thread cannot free the socket in between.
  qzSocket* socket = ConnectTarget(index);
  if (socket == nullptr) {
    SetResult(result, -1);
    return;
  }
  socket->raw = false;
  SetResult(result, ConnectWrap(socket, text, port, true));
}

void F_NetworkConnectAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_connect_async")) return;
  SocketGuard lock;
  StartWinsock();
  if (argc != 3) {
    Error_Raise("Illegal argument count");
    return;
  }
  ConnectAsync(result, args, false);
}

void F_NetworkConnectRaw(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_connect_raw")) return;
  SocketGuard lock;
  StartWinsock();
  int32_t index = -1;
  qzSocket* socket = ConnectTargetOf(args, &index);
  if (socket == nullptr) return;
  socket->raw = true;
  const char* text = Arg_GetString(args, 1);
  const int32_t port = Arg_GetInt32(args, 2);
  // WebSocket types still go through ConnectWrap when raw. Other types call the socket's own
  // Connect directly.
  if (socket->type == 6 || socket->type == 7) {
    SetResult(result, ConnectWrap(socket, text, port, false));
  } else {
    SetResult(result, socket->Connect(text, port));
  }
}

void F_NetworkConnectRawAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_connect_raw_async")) return;
  SocketGuard lock;
  StartWinsock();
  ConnectAsync(result, args, true);
}

// ------------------------------------------------------------------ sending

void F_NetworkSendPacket(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_send_packet")) return;
  SocketGuard lock;
  const int32_t index = Arg_GetInt32(args, 0);
  if (!ValidSlot(index)) return;
  qzSocket* socket = g_slots[index].socket;
  if (socket == nullptr) {
    g_pReleaseConsole->Output("network_send_packet() - can only be used on TCP sockets (not servers)\n");
    return;
  }
  if (Socket_IsDatagramType(socket->type)) {
    g_pReleaseConsole->Output("network_send_packet() - can only be used on TCP sockets\n");
    return;
  }
  // Mixing the two families is only reported: the packet is still sent.
  if (socket->raw) {
    g_pReleaseConsole->Output(
        "WARNING: network_send_packet() called on RAW socket - you appear to be mixing raw/non-raw APIs.\n");
  }
  IBuffer* buffer = BufferArg(args, 1);
  if (buffer == nullptr) return;
  const int32_t size = Arg_GetInt32(args, 2);
  if (!SizeFits("network_send_packet", buffer, size)) return;
  // A WebSocket carries the packet through SendWebSocket with its third argument true, where
  // F_NetworkSendRaw passes false. Other stream types use SendPacket, where the raw built-in calls
  // Write.
  if (socket->type == 6 || socket->type == 7) {
    SetResult(result, socket->SendWebSocket(buffer->m_data, size, true, false));
  } else {
    SetResult(result, static_cast<double>(socket->SendPacket(buffer->m_data, size)));
  }
}

// Options of network_send_raw.
constexpr int32_t network_send_binary = 1;
constexpr int32_t network_send_text = 2;

void F_NetworkSendRaw(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_send_raw")) return;
  SocketGuard lock;
  const int32_t options = argc > 3 ? Arg_GetInt32(args, 3) : 0;
  // Leaves 0, 1 and 2 as valid options. The combined test runs first, so 3 and 7 raise the
  // combined-use error (7 & 3 is 3), while 4 passes it (4 & 3 is 0) and is stopped by the range
  // test below.
  if ((options & 3) == 3) {
    Error_Raise("network_send_raw() - Invalid combined use of network_send_binary and network_send_text");
    return;
  }
  if (options > 3 || options < 0) {
    Error_Raise("network_send_raw() - Invalid 'options' parameter");
    return;
  }
  const int32_t index = Arg_GetInt32(args, 0);
  if (!ValidSlot(index)) return;
  qzSocket* socket = g_slots[index].socket;
  if (socket == nullptr) {
    g_pReleaseConsole->Output("network_send_raw() - can only be used on TCP sockets (not servers)\n");
    return;
  }
  if (Socket_IsDatagramType(socket->type)) {
    g_pReleaseConsole->Output("network_send_raw() - can only be used on TCP sockets\n");
    return;
  }
  if (!socket->raw) {
    g_pReleaseConsole->Output(
        "WARNING: network_send_raw() called on NON-RAW socket - you appear to be mixing raw/non-raw APIs.\n");
  }
  IBuffer* buffer = BufferArg(args, 1);
  if (buffer == nullptr) return;
  const int32_t size = Arg_GetInt32(args, 2);
  // Binary and text only have a meaning for WebSocket types, which return from this branch. For
  // the rest, either option raises an error before anything is sent; without the text option a
  // WebSocket send is binary.
  if (socket->type == 6 || socket->type == 7) {
    if (!SizeFits("network_send_raw", buffer, size)) return;
    SetResult(result, socket->SendWebSocket(buffer->m_data, size, false, (options & network_send_text) != 0));
    return;
  }
  if ((options & network_send_binary) != 0) {
    Error_Raise("network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket");
    return;
  }
  if ((options & network_send_text) != 0) {
    Error_Raise("network_send_raw() - Invalid use of network_send_text option with non-WebSocket socket");
    return;
  }
  if (!SizeFits("network_send_raw", buffer, size)) return;
  if (g_networkDebug) {
    g_pReleaseConsole->Output("WRI : ");
    DumpHex(buffer->m_data, size);
  }
  SetResult(result, static_cast<double>(socket->Write(buffer->m_data, size)));
}

void F_NetworkSendBroadcast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_send_broadcast")) return;
  SocketGuard lock;
  StartWinsock();
  // Here a missing buffer raises an error, while the other send built-ins return -1 quietly.
  IBuffer* buffer = BufferArg(args, 2);
  if (buffer == nullptr) {
    Error_Raise("Illegal Buffer ID");
    return;
  }
  const int32_t index = Arg_GetInt32(args, 0);
  if (!ValidSlot(index)) {
    g_pReleaseConsole->Output("network_send_broadcast - invalid socket ID specified (%d)\n", index);
    return;
  }
  // A server's id works too, in which case the broadcast leaves through the server's own socket.
  qzSocket* socket = TargetSocket(index);
  if (socket == nullptr) return;
  if (Socket_IsStreamType(socket->type)) {
    g_pReleaseConsole->Output("network_send_broadcast - can only send broadcast on UDP sockets\n");
    return;
  }
  // Called with its three registered arguments it sends the buffer's used bytes.
  const int32_t size = argc > 3 ? Arg_GetInt32(args, 3) : static_cast<int32_t>(buffer->m_usedSize);
  if (!SizeFits("network_send_broadcast", buffer, size)) return;
  const int32_t r = socket->Broadcast(Arg_GetInt32(args, 1), buffer->m_data, size);
  // A negative result is passed on as it is. Otherwise the script gets the size it asked to send,
  // not the value Broadcast returned.
  SetResult(result, r < 0 ? r : size);
}

// Shared by network_send_udp and network_send_udp_raw; the latter passes withHeader false. The id
// may name a server, whose own socket then does the sending. An invalid id, a missing buffer or a
// size that does not fit returns -1.
void Network_SendUDP(RValue& result, RValue* args, bool withHeader, const char* name) {
  SetResult(result, -1);
  if (RefusedInWallpaper(name)) return;
  SocketGuard lock;
  const int32_t index = Arg_GetInt32(args, 0);
  IBuffer* buffer = BufferArg(args, 3);
  if (!ValidSlot(index) || buffer == nullptr) return;
  qzSocket* socket = TargetSocket(index);
  if (socket == nullptr) return;
  const char* host = Arg_GetString(args, 1);
  const int32_t port = Arg_GetInt32(args, 2);
  const int32_t size = Arg_GetInt32(args, 4);
  if (!SizeFits(name, buffer, size)) return;
  // The reliable path needs all three: the plain built-in, a slot with its own socket rather than
  // a server, and the option switched on by network_set_config. A raw send therefore bypasses it
  // even on a reliable socket.
  if (withHeader && g_slots[index].socket != nullptr && socket->reliable) {
    if (Socket_IsStreamType(socket->type)) {
      g_pReleaseConsole->Output("%s() - can only send UDP on UDP sockets\n", name);
      return;
    }
    SetResult(result, static_cast<double>(Rely_Send(socket, host, port, buffer->m_data, size)));
    return;
  }
  if (Socket_IsStreamType(socket->type)) {
    g_pReleaseConsole->Output("%s() - can only send UDP on UDP sockets\n", name);
    return;
  }
  SetResult(result, static_cast<double>(socket->SendUDP(host, port, buffer->m_data, size, withHeader)));
}

void F_NetworkSendUdp(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Network_SendUDP(result, args, true, "network_send_udp");
}
void F_NetworkSendUdpRaw(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Network_SendUDP(result, args, false, "network_send_udp_raw");
}

// --------------------------------------------------------------------- misc

void F_NetworkResolve(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  // Set first, so a refused call or a name that cannot be resolved still gives the script a
  // string.
  RValue_SetString(&result, "");
  if (RefusedInWallpaper("network_resolve")) return;
  SocketGuard lock;
  StartWinsock();
  std::string text;
  if (Socket_ResolveToText(Arg_GetString(args, 0), &text)) RValue_SetString(&result, text.c_str());
}

void F_NetworkDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  (void)result;
  if (RefusedInWallpaper("network_destroy")) return;
  // Works for sockets and servers alike. The index is passed unchecked because Socket_FreeSlot
  // tests the range itself and reports a bad one.
  Socket_FreeSlot(Arg_GetInt32(args, 0));
}

void F_NetworkSetTimeout(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_set_timeout")) return;
  const int32_t index = Arg_GetInt32(args, 0);
  if (!ValidSlot(index)) return;
  SocketGuard lock;
  qzSocket* socket = TargetSocket(index);
  if (socket == nullptr) return;
  SetResult(result, socket->SetTimeouts(Arg_GetInt32(args, 1), Arg_GetInt32(args, 2)));
}

void F_NetworkSetConfig(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetResult(result, -1);
  if (RefusedInWallpaper("network_set_config")) return;
  SocketGuard lock;
  SetResult(result, 0);
  const int32_t parameter = argc > 0 ? Arg_GetInt32(args, 0) : -1;
  // Parameters 0 and 1 are settings for the whole process and take their value from the second
  // argument. From 2 to 8 the second argument is a socket id, and the value, where there is one,
  // is the third.
  if (parameter < 0 || parameter > 8) {
    Error_Raise("network_set_config : unknown parameter");
    SetResult(result, -1);
    return;
  }
  if (parameter == 0) {
    // A call without a value keeps the current timeout. For parameter 1 below, a missing value
    // turns the async switch off instead.
    socketConnectTimeout = argc > 1 ? Arg_GetInt32(args, 1) : socketConnectTimeout;
    return;
  }
  if (parameter == 1) {
    g_network_async_connect = argc > 1 && Arg_GetBool(args, 1);
    return;
  }
  const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : -1;
  if (!ValidSlot(index)) return;
  SocketSlot& slot = g_slots[index];
  switch (parameter) {
    case 2:
    case 3:
      if (slot.server != nullptr) {
        Error_Raise(parameter == 2 ? "unable to enable reliable UDP on a server it must be a socket"
                                   : "unable to disable reliable UDP on a server it must be a socket");
        return;
      }
      // Parameter 2 switches reliable sending on and 3 switches it off. Network_SendUDP reads the
      // flag at each send, so the change applies from the next one.
      if (slot.socket != nullptr) slot.socket->reliable = parameter == 2;
      return;
    case 4:
      // Unlike most of the other parameters, this one returns the result of the socket call
      // instead of 0.
      if (qzSocket* s = TargetSocket(index)) SetResult(result, s->SetAbortiveClose());
      return;
    case 5:
      if (slot.server != nullptr) {
        Error_Raise("unable to set WS Protocol on a server it must be a socket");
        return;
      }
      if (slot.socket != nullptr) {
        slot.socket->webSocketProtocol = argc > 2 ? Arg_GetString(args, 2) : "";
        // Records that the script chose a protocol, even when the third argument was left out.
        slot.socket->hasWebSocketProtocol = true;
      }
      return;
    case 6:
    case 7:
      // Parameter 6 turns multicast on and 7 turns it off. A server id applies the setting to the
      // server's own socket.
      if (qzSocket* s = TargetSocket(index)) s->SetMulticast(parameter == 6);
      return;
    case 8:
      // Without a third argument the limit stays as it was.
      if (qzSocket* s = TargetSocket(index)) s->messageSizeLimit = argc > 2 ? Arg_GetInt32(args, 2) : s->messageSizeLimit;
      return;
    default:
      return;
  }
}

// Adds the "ip" and "port" of the socket (or a server's own socket) at a slot.
void AddPeerKeys(int32_t map, int32_t index) {
  // The range test is needed because TargetSocket does not make one. When there is no socket the
  // keys are still added, with an empty text and port 0, so scripts always find them. The caller
  // holds the socket lock, as the socket is read here.
  const qzSocket* socket = index >= 0 && index < kSocketTableSize ? TargetSocket(index) : nullptr;
  DsMap_AddString(map, "ip", socket != nullptr ? socket->peerAddress.c_str() : "");
  DsMap_AddReal(map, "port", socket != nullptr ? socket->port : 0);
}

}  // namespace

// ===================================================================== table

SocketSlot& Socket_Slot(int32_t index) { return g_slots[index]; }

void Socket_Lock() { SocketMutex()->Lock(); }
void Socket_Unlock() { SocketMutex()->Unlock(); }

// Returns the lowest free index, or -1 when the table is full. The slot comes back marked as in
// use but with no socket or server yet; the caller fills it in or must give it back. Indexes are
// reused, so an id kept after a destroy may later name another socket.
int32_t Socket_AllocSlot() {
  SocketGuard lock;
  for (int32_t i = 0; i < kSocketTableSize; ++i) {
    if (!g_slots[i].inUse) {
      g_slots[i] = SocketSlot{};
      g_slots[i].inUse = true;
      return i;
    }
  }
  return -1;
}

// Frees whatever the slot holds: a script's socket, a server's client, or a server with all its
// clients. The order matters, since the server must forget a client before that client is deleted,
// and clients go before the server they point to. Freeing an empty slot only resets it again.
void Socket_FreeSlot(int32_t index) {
  if (index < 0 || index >= kSocketTableSize) {
    g_pReleaseConsole->Output("FreeSocket: Specified socket %d invalid\n", index);
    return;
  }
  SocketGuard lock;
  SocketSlot& slot = g_slots[index];
  slot.inUse = false;
  // A server's client leaves the server's set before it goes.
  if (slot.owner != nullptr && slot.socket != nullptr) Server_RemoveClient(slot.owner, slot.socket);
  if (slot.server != nullptr) {
    // Each client has a slot of its own, so the whole table is searched. Clients are deleted
    // directly, without Server_RemoveClient, because the server goes right after the loop.
    for (SocketSlot& other : g_slots) {
      if (other.owner == slot.server && other.socket != nullptr) {
        DestroySocket(other.socket);
        other = SocketSlot{};
      }
    }
    Server_Destroy(slot.server);
  }
  if (slot.socket != nullptr) DestroySocket(slot.socket);
  slot = SocketSlot{};
}

// For code that has the socket but not its index. A null socket must not match, as every empty
// slot and every server slot holds a null socket pointer. Returns the index that was freed, or -1
// if the socket is not in the table.
int32_t FreeSocket(qzSocket* socket) {
  SocketGuard lock;
  for (int32_t i = 0; i < kSocketTableSize; ++i) {
    if (g_slots[i].socket == socket && socket != nullptr) {
      Socket_FreeSlot(i);
      return i;
    }
  }
  return -1;
}

// Runs only the servers, without the log, connect, read and reliable steps of Network_Update.
void Network_PollServers() {
  SocketGuard lock;
  for (SocketSlot& slot : g_slots) {
    if (slot.inUse && slot.server != nullptr) Server_Process(slot.server);
  }
}

// The per-frame pass. One lock covers the whole table, so no other thread can add or free a socket
// halfway. For each socket the connect is advanced first, then waiting sends go out, and reading
// comes last, so a connect that finishes in this pass can be read from at once.
void Network_Update() {
  FlushClientLog();
  SocketGuard lock;
  const bool rebuilt = Socket_RefreshInterfaces();
  const std::set<uint32_t>& interfaces = Socket_InterfaceSet();
  for (SocketSlot& slot : g_slots) {
    if (!slot.inUse) continue;
    if (slot.socket != nullptr) {
      // Groups are joined per network interface, so they are updated only when the interface list
      // was rebuilt in this pass.
      if (rebuilt && slot.socket->multicast) slot.socket->UpdateMulticastGroups(interfaces);
      slot.socket->ProcessConnect();
      // Frames that waited for room go out as the socket drains.
      if (slot.socket->HasQueuedSends()) slot.socket->FlushSendQueue();
    }
    if (slot.server != nullptr) {
      qzSocket* own = Server_OwnSocket(slot.server);
      if (rebuilt && own != nullptr && own->multicast) own->UpdateMulticastGroups(interfaces);
      Server_Process(slot.server);
      // A server slot has nothing more to do: the reading below is for sockets that belong to
      // scripts.
      continue;
    }
    qzSocket* s = slot.socket;
    // ProcessConnect may have closed a failed socket but never frees it.
    if (s != nullptr && !s->receiveBuffer.empty() && s->owner == nullptr && !s->tcpConnecting &&
        !s->wsConnecting && !s->handshakeRunning) {
      // Reached only by a socket with a receive buffer, no owner, and no TCP connect, WebSocket
      // connect or handshake still in progress, so handshake bytes are not taken for messages.
      if (Socket_IsStreamType(s->type)) {
        s->ProcessStream(nullptr);
      } else if (Socket_IsDatagramType(s->type)) {
        s->ProcessDatagrams();
      }
    }
  }
  // Runs after the sockets have been read, still under the lock.
  Rely_Update();
}

// Freeing a server empties its clients' slots as well, so the in-use test skips them when the loop
// gets there. The reliable layer is reset last, when no socket is left in the table.
void Network_Shutdown() {
  for (int32_t i = 0; i < kSocketTableSize; ++i) {
    SocketGuard lock;
    if (g_slots[i].inUse) Socket_FreeSlot(i);
  }
  SocketGuard lock;
  Rely_Reset();
}

void Network_SetLiveWallpaperQuery(bool (*query)()) { g_isLiveWallpaper = query; }
void Network_SetDebugLogging(bool on) { g_networkDebug = on; }

// ==================================================================== events

void Network_PostConnectEvent(int32_t serverId, int32_t clientId, int32_t port, int32_t otherPort, const char* ip,
                              bool connected) {
  int32_t map;
  {
    MutexGuard ds(Ds_Mutex());
    // The map is built under the data structure lock, which is released before the event is
    // posted. Type 1 reports a connect and 2 a disconnect; data events use 3 and connect results
    // use 4.
    map = DsMap_Create();
    DsMap_AddReal(map, "type", connected ? 1 : 2);
    DsMap_AddReal(map, "id", serverId);
    DsMap_AddReal(map, "socket", clientId);
    DsMap_AddReal(map, "port", port);
    DsMap_AddReal(map, "other_port", otherPort);
    DsMap_AddString(map, "ip", ip != nullptr ? ip : "");
  }
  Async_PostEvent(map, kAsyncEventNetworking);
}

namespace {

// The keys of the data event's map, made once and shared by every map (a map
// keeps a counted reference), each with its hash: a received message then
// costs no key texts and no lookups.
struct DataEventKey {
  RValue key{};
  uint32_t hash = 0;
  explicit DataEventKey(const char* text) {
    RValue_SetStaticString(&key, text);
    // The hash has to come from the map's own function, because Insert is given it ready-made and
    // a script's later lookup by name computes it again.
    hash = CDS_Map::KeyHash(&key);
  }
};
// The order must match the texts in DataEventKeys, as these values index that array. kKeyCount
// stays last because it sizes the array and the reservation in the map.
enum : int { kKeyType, kKeyId, kKeySize, kKeyServer, kKeyBuffer, kKeyIp, kKeyPort, kKeyMessageType, kKeyCount };
const DataEventKey* DataEventKeys() {
  // Never freed: maps still waiting in the event queue refer to these keys.
  static const DataEventKey* keys = new DataEventKey[kKeyCount]{
      DataEventKey("type"), DataEventKey("id"),   DataEventKey("size"), DataEventKey("server"),
      DataEventKey("buffer"), DataEventKey("ip"), DataEventKey("port"), DataEventKey("message_type")};
  return keys;
}

// The "ip" text of each slot's latest data event, kept as a string value so
// messages from an address already seen share one text.
struct PeerText {
  std::string text;
  RValue value{};
};
PeerText g_peerTexts[kSocketTableSize];

const RValue* PeerTextOf(int32_t index, const std::string& address) {
  PeerText& p = g_peerTexts[index];
  // The kind test covers a slot's first use, when the stored text is still empty and would equal
  // an empty address. On a change of address only this table's reference is dropped, so maps that
  // hold the old text keep it.
  if (RValue_GetKind(&p.value) != kValueString || p.text != address) {
    RValue_FreeIfCounted(&p.value);
    p.value = RValue{};
    RValue_CreateString(&p.value, address.c_str());
    p.text = address;
  }
  return &p.value;
}

}  // namespace

void Network_PostDataEvent(int32_t id, int32_t bufferIndex, int32_t size, int32_t messageType) {
  // Taken before the data structure lock, as in Network_PostConnectResult. Keep this order
  // wherever both are needed, since two threads taking them in opposite orders could block each
  // other for good.
  SocketGuard lock;
  const DataEventKey* keys = DataEventKeys();
  const bool inTable = id >= 0 && id < kSocketTableSize;
  const qzSocket* socket = inTable ? TargetSocket(id) : nullptr;
  int32_t map;
  {
    MutexGuard ds(Ds_Mutex());
    map = DsMap_Create();
    CDS_Map* m = g_DsMaps.Get(map);
    if (m != nullptr) {
      // Room for every key at once: the map would otherwise regrow its bucket
      // list key by key.
      m->sparse.reserve(kKeyCount);
      // The keys are distinct and the map new: each goes in without a search,
      // in the order scripts iterate them by.
      auto put = [&](int key, const RValue* value) { m->Insert(keys[key].hash, &keys[key].key, value); };
      auto putReal = [&](int key, double number) {
        RValue v{};
        RValue_FromReal(&v, number);
        put(key, &v);
      };
      putReal(kKeyType, 3);
      putReal(kKeyId, id);
      putReal(kKeySize, size);
      // The accepting server's id is the slot of the server that owns this client.
      if (inTable && g_slots[id].owner != nullptr) putReal(kKeyServer, g_slots[id].owner->id);
      // Zeroed first: setting a reference releases what the value held, and
      // stack garbage read as a string would be released as one.
      RValue buffer{};
      Buffer_SetRef(&buffer, bufferIndex);
      put(kKeyBuffer, &buffer);
      if (socket != nullptr) {
        put(kKeyIp, PeerTextOf(id, socket->peerAddress));
      } else {
        RValue empty{};
        RValue_SetStaticString(&empty, "");
        put(kKeyIp, &empty);
        RValue_FreeIfCounted(&empty);
      }
      putReal(kKeyPort, socket != nullptr ? socket->port : 0);
      // A negative message type means there is none, and the key is then left out.
      if (messageType >= 0) putReal(kKeyMessageType, messageType);
    }
  }
  // Posted together with the buffer's index, after the data structure lock is released but with
  // the socket lock still held.
  Async_PostEventWithBuffer(map, bufferIndex, kAsyncEventNetworking);
}

void Network_PostConnectResult(int32_t id, bool succeeded) {
  SocketGuard lock;
  int32_t map;
  {
    MutexGuard ds(Ds_Mutex());
    map = DsMap_Create();
    DsMap_AddReal(map, "type", 4);
    // "socket" and "id" carry the same index, unlike the connect event, where "id" is the server
    // and "socket" the client.
    DsMap_AddReal(map, "socket", id);
    DsMap_AddReal(map, "id", id);
    DsMap_AddReal(map, "succeeded", succeeded ? 1 : 0);
    AddPeerKeys(map, id);
  }
  Async_PostEvent(map, kAsyncEventNetworking);
}

// ============================================================ registration

void Network_RegisterBuiltins() {
  {
    SocketGuard lock;
    // Overwrites the slots without closing anything, so this has to run before the first socket is
    // created. Network_Shutdown is what frees a table in use.
    for (SocketSlot& slot : g_slots) slot = SocketSlot{};
  }
  // Sends the WebSocket workers' lines to the queue that Network_Update empties, so the workers
  // never touch the console themselves.
  WebSocket_SetLogSink(QueueClientLogLine);
  Function_Add("network_create_socket", F_NetworkCreateSocket, 1, 0);
  Function_Add("network_create_socket_ext", F_NetworkCreateSocketExt, 2, 0);
  Function_Add("network_create_server", F_NetworkCreateServer, 3, 0);
  Function_Add("network_create_server_raw", F_NetworkCreateServerRaw, 3, 0);
  Function_Add("network_connect", F_NetworkConnect, 3, 0);
  Function_Add("network_connect_raw", F_NetworkConnectRaw, 3, 0);
  Function_Add("network_connect_async", F_NetworkConnectAsync, 3, 0);
  Function_Add("network_connect_raw_async", F_NetworkConnectRawAsync, 3, 0);
  Function_Add("network_send_packet", F_NetworkSendPacket, 3, 0);
  // Registered with three arguments; the options are a fourth that the built-in reads only when
  // argc shows it is there, and otherwise takes as 0.
  Function_Add("network_send_raw", F_NetworkSendRaw, 3, 0);
  Function_Add("network_send_broadcast", F_NetworkSendBroadcast, 3, 0);
  Function_Add("network_send_udp", F_NetworkSendUdp, 5, 0);
  Function_Add("network_send_udp_raw", F_NetworkSendUdpRaw, 5, 0);
  Function_Add("network_resolve", F_NetworkResolve, 1, 0);
  Function_Add("network_destroy", F_NetworkDestroy, 1, 0);
  Function_Add("network_set_timeout", F_NetworkSetTimeout, 3, 0);
  // Has no fixed argument count: the number needed depends on the parameter, so F_NetworkSetConfig
  // compares argc before reading each argument.
  Function_Add("network_set_config", F_NetworkSetConfig, -1, 0);
}
