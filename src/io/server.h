// Server sockets: the object behind network_create_server and
// network_create_server_raw. A stream server (types 0, 3, 6) listens on a TCP
// port and gives each client it accepts a slot of the socket table; a WebSocket
// server (type 6) also answers each client's HTTP upgrade and then speaks
// WebSocket frames; a datagram server (types 1, 4, 5) delivers each datagram it
// receives. A non-raw stream server greets each client with the connect
// handshake and counts it as connected only after a correct answer.
//
// The network poll (io/network.cpp) calls Server_Process once per frame under
// "SocketMutex". A server owns its listening or datagram socket and the set it
// waits on; the clients it accepts belong to their slots.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

class qzSocket;

// A set of sockets waited on together with poll(). poll() has no limit on
// descriptor numbers (select() writes past its set from descriptor 1,024 on);
// the set still holds at most 1,024 members, which bounds a server to its own
// socket plus 1,023 clients.
class SocketSet {
 public:
  static constexpr int32_t kCapacity = 1024;
  enum Kind : int32_t { kRead = 0, kWrite = 1, kExcept = 2 };

  // False when the set is full or the socket is already a member.
  bool Add(qzSocket* socket, bool read, bool write, bool except);
  // False when the socket is not a member. The last member takes its place.
  bool Remove(qzSocket* socket);
  // Waits at most `ms` (negative: without limit) for a wanted kind on any
  // member; the count of members with something ready, or -1.
  int32_t Select(int32_t ms);
  // True when the member at `index` was found ready for `kind` by the last Select.
  bool IsSet(int32_t index, int32_t kind) const;
  qzSocket* Get(int32_t index) const;
  int32_t Count() const { return static_cast<int32_t>(m_members.size()); }

 private:
  std::vector<qzSocket*> m_members;
  std::vector<pollfd> m_polls;  // one per member, same order
  int32_t m_users[3] = {};      // members that want each kind
};

class qzServer {
 public:
  explicit qzServer(bool raw);
  ~qzServer();
  qzServer(const qzServer&) = delete;
  qzServer& operator=(const qzServer&) = delete;

  // 0, or a negative value (logged) when the socket cannot be made, bound or
  // listened on.
  int32_t Start(int32_t type, int32_t port, int32_t maxClients);
  void Process();
  void ProcessClients();
  // One message of a client (or, on a datagram server, one datagram of the
  // server's own socket). messageType -1: none.
  void HandleMessage(qzSocket* client, const uint8_t* bytes, int32_t length, int32_t messageType);
  // Gathers a client's HTTP upgrade request and answers it. Bytes that follow
  // the request's head are left in the client's carried-over WebSocket bytes.
  void UpgradeWebSocket(qzSocket* client, const uint8_t* bytes, int32_t length);
  // Takes the socket out of the set; true (and one client fewer) when it was in it.
  bool RemoveClient(qzSocket* socket);
  void Shutdown();
  void SetId(int32_t id);

  qzSocket* ownSocket = nullptr;
  SocketSet* socketSet = nullptr;
  std::vector<uint8_t> receiveBlock;  // datagram servers read into this
  // The room of the read pass's list of ready clients, kept between frames.
  std::vector<qzSocket*> readyRoom;
  int32_t handedThisFrame = 0;  // messages handed out by this frame's read pass
  size_t nextFirstClient = 0;   // where the next read pass starts its walk
  int32_t id = -1;
  bool raw = false;
  int32_t type = 0;
  int32_t maxClients = 1014;
  int32_t clientCount = 0;

 private:
  void AcceptClients();
  void Refuse(qzSocket* client);
  // Ends a client after ProcessStream: posts the disconnection when it had
  // connected, then frees its slot.
  void Disconnect(qzSocket* client);
  void DropStaleClients();
};

// A client that has not finished the upgrade and the handshake within this
// time is dropped: it would hold a slot and a place in the set for ever.
constexpr int64_t kServerHandshakeLimitMicros = 30 * 1000 * 1000;
// The most bytes an upgrade request's head may take, gathered across reads.
constexpr size_t kUpgradeRequestLimit = 8192;
// Clients taken from the listening socket's queue in one frame: enough that a
// burst of connections does not wait frames apiece, few enough that one frame
// stays short.
constexpr int32_t kAcceptsPerFrame = 64;
// The listening socket's queue of connections not yet accepted: room for as
// many clients as a server may have. When a burst of connects overflows the
// queue, the system may complete a client's connect and then forget it (SYN
// cookies), and a client that waits for the greeting then waits for ever.
constexpr int32_t kListenBacklog = 1024;

// The outcome of reading an upgrade request's head.
struct UpgradeRequest {
  bool ok = false;
  std::string failure;  // the log text when not ok
  std::string key;      // Sec-WebSocket-Key, trimmed
};
// Reads a complete request head (up to and including its blank line). Header
// names and the tokens of Upgrade and Connection are compared without case.
UpgradeRequest Server_ParseUpgradeRequest(const char* head, size_t length);
// The Sec-WebSocket-Accept value of a key: base64 of the SHA-1 digest of the
// key followed by the protocol's GUID.
std::string Server_AcceptValue(const std::string& key);
// Where the head of a request ends (just past its blank line), or 0 while it
// has not ended.
size_t Server_RequestHeadLength(const uint8_t* bytes, size_t length);

// Cuts one WebSocket message out of a server connection's received bytes
// [*position, *end) (unmasking in place): true with the message, its length and
// whether it is text. Fragments are joined (bounded by the socket's
// messageSizeLimit); pings are answered; a close frame is answered and, like a
// frame that breaks the protocol, marks the socket `closing`. False when
// nothing complete is left; what remains of a frame is carried over. Never
// reads outside the range or the socket's own blocks.
bool UnpackWebSocket(qzSocket* socket, uint8_t** position, uint8_t** end, const uint8_t** message,
                     int32_t* length, bool* isText);
// Keeps the bytes [position, end) that UnpackWebSocket left uncut, in front of
// whatever the connection receives next.
void Server_KeepWebSocketRest(qzSocket* socket, uint8_t* position, uint8_t* end);
