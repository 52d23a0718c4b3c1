// The script side of networking: the network_* built-ins, the socket table
// (1,024 slots whose index is the number scripts hold for a socket or server),
// the re-entrant lock "SocketMutex" that guards the table and every socket in
// it, the per-frame poll and the networking asynchronous event (68).
//
// The runner registers the built-ins (Network_RegisterBuiltins), calls
// Network_Update once per frame after the begin-step events, and
// Network_Shutdown among its finalisers. Servers are reached through the
// Server_* entry points here (io/server.h), reliable UDP through io/reliable.h.
#pragma once

#include <cstdint>

class qzSocket;
class qzServer;

constexpr int32_t kSocketTableSize = 1024;
// A server accepts at most this many clients: one slot of the table each, with
// room left for the server itself and a few script sockets.
constexpr int32_t kServerMaxClients = 1014;

struct SocketSlot {
  bool inUse = false;
  qzSocket* socket = nullptr;  // a script socket or an accepted client
  qzServer* server = nullptr;  // a server (its own socket hangs off it)
  qzServer* owner = nullptr;   // the server that accepted `socket`, or null
};

// The slot at an index (0..1023); read and written under Socket_Lock.
SocketSlot& Socket_Slot(int32_t index);

void Network_RegisterBuiltins();
void Socket_Lock();
void Socket_Unlock();
int32_t Socket_AllocSlot();
void Socket_FreeSlot(int32_t index);
int32_t FreeSocket(qzSocket* socket);
// The per-frame poll: connects, queued sends and incoming data of every socket.
void Network_Update();
void Network_PollServers();
void Network_Shutdown();

// The connect of the built-ins for every socket type (0 or negative).
int32_t ConnectWrap(qzSocket* socket, const char* text, int32_t port, bool handshake);

// Events (networking asynchronous event 68). messageType -1: none.
void Network_PostConnectEvent(int32_t serverId, int32_t clientId, int32_t port, int32_t otherPort, const char* ip,
                              bool connected);
void Network_PostDataEvent(int32_t id, int32_t bufferIndex, int32_t size, int32_t messageType);
void Network_PostConnectResult(int32_t id, bool succeeded);

// Runner hooks: running as a live wallpaper (every built-in refuses), and
// "-networkdebug" (payloads are hex-dumped to the release log).
void Network_SetLiveWallpaperQuery(bool (*isLiveWallpaper)());
void Network_SetDebugLogging(bool on);

// ----------------------------------------------------------------------------
// Entry points of the server module.
// ----------------------------------------------------------------------------
// A started server, or null (logged) when it cannot start.
qzServer* Server_Create(int32_t type, int32_t port, int32_t maxClients, bool raw, int32_t id);
void Server_Process(qzServer* server);
void Server_Destroy(qzServer* server);
qzSocket* Server_OwnSocket(qzServer* server);
// Takes a client out of its server's set; true when it was in it.
bool Server_RemoveClient(qzServer* server, qzSocket* client);
