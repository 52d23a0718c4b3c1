// Server sockets, the WebSocket upgrade and the server side of WebSocket
// framing (see server.h).
#include "io/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/console.h"
#include "core/runner_state.h"
#include "corelib/digest.h"
#include "io/network.h"
#include "io/socket.h"

namespace {

// Appended to a client's key before hashing; fixed by the WebSocket protocol.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kRefusal[] = "VD:BYE";
// The six characters go out without the string's terminating zero.
constexpr int32_t kRefusalSize = 6;
// WebSocket opcodes and the close codes we send.
constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
constexpr uint16_t kCloseProtocolError = 1002;
// A control frame carries at most this many bytes.
constexpr uint64_t kControlPayloadLimit = 125;

// Writes the low byte first whatever the machine's own order, so 12 is stored as 0C 00 00 00.
void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads back what PutU32 writes. Going byte by byte works at any alignment, and the casts come
// before the shifts so that a high byte of 0x80 or more never shifts into a sign bit.
uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Folds only ASCII letters; other bytes come back unchanged, so the result does not depend on a
// locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs only, and an all-blank input gives an empty view. The result points into
// the caller's characters and lives no longer than they do.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when one comma-separated token of the list equals `token`, without case.
bool HasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive" and the second compares
  // "Upgrade" with its leading space trimmed. Without a comma the whole remainder is the last
  // token, and the loop ends there.
  while (true) {
    const size_t comma = list.find(',');
    if (EqualsNoCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Sends one unfragmented, unmasked control frame (payload at most 125 bytes).
void SendControlFrame(qzSocket* s, uint8_t opcode, const uint8_t* payload, size_t length) {
  // Two header bytes are enough: a length up to 125 fits the seven-bit field, so no extended
  // length is needed.
  uint8_t frame[2 + kControlPayloadLimit];
  length = std::min<size_t>(length, kControlPayloadLimit);
  // The top bit marks the final fragment: a close frame, opcode 8, starts with 0x88. The length
  // byte's top bit stays clear because a server does not mask its frames.
  frame[0] = static_cast<uint8_t>(0x80 | opcode);
  frame[1] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(frame + 2, payload, length);
  s->SendWhole(frame, 2 + length);
}

void SendClose(qzSocket* s, uint16_t code) {
  // The code goes in network order, high byte first: 1002 becomes 03 EA.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  SendControlFrame(s, kOpClose, payload, sizeof payload);
}

// A frame that breaks the protocol ends the connection: reading on from the
// middle of it would take payload bytes for headers.
bool ProtocolError(qzSocket* s, uint8_t** position, uint8_t* end, const char* what) {
  g_pReleaseConsole->Output("Socket(%d): WebSocket protocol error (%s), closing.\n", s->id, what);
  SendClose(s, kCloseProtocolError);
  // Only marks the socket. The server's read pass sees the flag after ProcessStream and frees the
  // client there, so the callers further up can still use the pointer.
  s->closing = true;
  *position = end;
  // The constant result lets UnpackWebSocket return this call directly as "no message".
  return false;
}

// Keeps [p, e) for the next receive in the socket's carried-over block.
bool KeepRest(qzSocket* s, uint8_t** position, uint8_t* p, uint8_t* e) {
  const size_t rest = static_cast<size_t>(e - p);
  if (rest > 0) {
    // The range may already lie in the carried-over block, when UnpackWebSocket was cutting frames
    // from there. Its bytes then slide to the front, where source and target may overlap, hence
    // memmove.
    const bool inBlock = !s->pendingWebSocket.empty() && p >= s->pendingWebSocket.data() &&
                         p < s->pendingWebSocket.data() + s->pendingWebSocket.size();
    if (inBlock) {
      std::memmove(s->pendingWebSocket.data(), p, rest);
    } else {
      // The block only grows. Its size is the room available; pendingWebSocketHeld says how many
      // of its bytes count.
      if (s->pendingWebSocket.size() < rest) s->pendingWebSocket.resize(rest);
      std::memcpy(s->pendingWebSocket.data(), p, rest);
    }
  }
  // Set even when nothing is left, so that old bytes in the block are not taken for held ones.
  s->pendingWebSocketHeld = rest;
  *position = e;
  return false;
}

// DropStaleClients compares differences of this clock with a limit in microseconds.
int64_t Now() { return Timing_Time(); }

}  // namespace

// ================================================================ SocketSet

bool SocketSet::Add(qzSocket* socket, bool read, bool write, bool except) {
  // AcceptClients relies on this refusal: a client that does not fit is turned away there.
  if (Count() >= kCapacity || socket == nullptr) return false;
  if (std::find(m_members.begin(), m_members.end(), socket) != m_members.end()) return false;
  // Starts with no readiness recorded, so a member added after a Select does not show as ready
  // until the next one.
  pollfd p{};
  p.fd = static_cast<int>(socket->handle);
  if (read) {
    p.events |= POLLIN;
    ++m_users[kRead];
  }
  if (write) {
    p.events |= POLLOUT;
    ++m_users[kWrite];
  }
  if (except) {
    p.events |= POLLPRI;
    ++m_users[kExcept];
  }
  m_members.push_back(socket);
  m_polls.push_back(p);
  return true;
}

bool SocketSet::Remove(qzSocket* socket) {
  const auto it = std::find(m_members.begin(), m_members.end(), socket);
  if (it == m_members.end()) return false;
  const size_t index = static_cast<size_t>(it - m_members.begin());
  // The events asked for at Add tell which user counts this member raised, so the same ones go
  // down again.
  const short events = m_polls[index].events;
  if (events & POLLIN) --m_users[kRead];
  if (events & POLLOUT) --m_users[kWrite];
  if (events & POLLPRI) --m_users[kExcept];
  // Both arrays get the same move, which keeps each pollfd at its socket's index. Member order
  // changes, so a walk that removes members must allow for it.
  m_members[index] = m_members.back();
  m_polls[index] = m_polls.back();
  m_members.pop_back();
  m_polls.pop_back();
  return true;
}

int32_t SocketSet::Select(int32_t ms) {
  // Cleared first so that IsSet does not report an earlier call's results if this wait fails.
  for (pollfd& p : m_polls) p.revents = 0;
  if (m_polls.empty()) return 0;
  const int r = poll(m_polls.data(), m_polls.size(), ms < 0 ? -1 : ms);
  return r;
}

bool SocketSet::IsSet(int32_t index, int32_t kind) const {
  // With no member asking for this kind there is nothing to look up, so the count settles it
  // early.
  if (index < 0 || index >= Count() || kind < 0 || kind > 2 || m_users[kind] == 0) return false;
  const short r = m_polls[static_cast<size_t>(index)].revents;
  switch (kind) {
    case kRead:
      // A closed or failed connection reads as ready: the read then finds
      // nothing, which is how a disconnection shows.
      return (m_polls[static_cast<size_t>(index)].events & POLLIN) && (r & (POLLIN | POLLHUP | POLLERR));
    case kWrite:
      // poll() reports POLLOUT only where it was asked for, so the wanted events need no second
      // check here.
      return (r & POLLOUT) != 0;
    default:
      // poll() reports POLLERR without being asked, so the wanted events are checked too;
      // otherwise a member that only reads would show up as exceptional.
      return (r & (POLLPRI | POLLERR)) != 0 && (m_polls[static_cast<size_t>(index)].events & POLLPRI);
  }
}

qzSocket* SocketSet::Get(int32_t index) const {
  return index >= 0 && index < Count() ? m_members[static_cast<size_t>(index)] : nullptr;
}

// ================================================================== server

qzServer::qzServer(bool raw_) : receiveBlock(65536), raw(raw_) {}

// Works after an earlier Shutdown as well, since the pointers are null by then and deleting null
// does nothing.
qzServer::~qzServer() { Shutdown(); }

// The new socket stays in a local until every step has succeeded. A failure deletes it and leaves
// ownSocket null, which Process treats as nothing to do.
int32_t qzServer::Start(int32_t type_, int32_t port, int32_t maxClients_) {
  maxClients = maxClients_;
  type = type_;
  if (type == 2 || type >= 8) return -1;
  auto* own = new qzSocket(type, kServerMessageLimit);
  own->CreateSocket();
  if (own->handle < 0) {
    g_pReleaseConsole->Output("Error: Can't open main server socket\n");
    delete own;
    return -1;
  }
  NetAddress any;
  auto* a = reinterpret_cast<sockaddr_in6*>(any.storage);
  a->sin6_family = AF_INET6;
  a->sin6_addr = in6addr_any;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  any.length = sizeof(sockaddr_in6);
  int32_t result = own->Bind(any);
  if (result != 0) {
    g_pReleaseConsole->Output("cannot bind port ");
    delete own;
    // Callers test for a negative value, so a positive error from Bind becomes -1.
    return result < 0 ? result : -1;
  }
  if (Socket_IsStreamType(type)) {
    result = own->Listen(kListenBacklog);
    if (result != 0) {
      g_pReleaseConsole->Output("cannot listen on selected port");
      delete own;
      return result < 0 ? result : -1;
    }
  } else {
    // A datagram socket has no connections to listen for; messages arrive on this socket itself.
    own->AllocReceiveBuffer(0);
  }
  if (port == 0) {
    // The system picked the port: the server's port is the one it picked.
    NetAddress bound;
    socklen_t length = sizeof bound.storage;
    // When the lookup fails the port stays 0 and the server still starts.
    if (getsockname(static_cast<int>(own->handle), bound.Get(), &length) == 0 &&
        bound.Get()->sa_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(bound.storage)->sin6_port);
    }
  }
  ownSocket = own;
  ownSocket->port = port;
  ownSocket->raw = raw;
  socketSet = new SocketSet();
  // Added to an empty set, so on a datagram server, which adds no other members, it stays at index
  // 0, where Process looks for it.
  socketSet->Add(ownSocket, true, false, false);
  return 0;
}

void qzServer::Shutdown() {
  delete ownSocket;
  ownSocket = nullptr;
  delete socketSet;
  socketSet = nullptr;
  // The swap gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(receiveBlock);
}

void qzServer::SetId(int32_t id_) {
  id = id_;
  // Server_Create starts the server before it sets the id, so the socket already exists and needs
  // the id as well.
  if (ownSocket != nullptr) ownSocket->id = id_;
}

bool qzServer::RemoveClient(qzSocket* socket) {
  // The count drops only when the socket really was a member, so a second call for the same client
  // changes nothing.
  if (socketSet == nullptr || !socketSet->Remove(socket)) return false;
  --clientCount;
  return true;
}

void qzServer::Process() {
  if (ownSocket == nullptr) return;
  if (Socket_IsStreamType(type)) {
    ProcessClients();
    return;
  }
  // A zero timeout makes this a check, not a wait, so an idle server does not hold up the frame.
  if (socketSet->Select(0) <= 0 || !socketSet->IsSet(0, SocketSet::kRead)) return;
  // The bound keeps a flood of datagrams from taking over the frame; what is left waits for the
  // next one.
  for (int32_t n = 0; n < kDatagramsPerFrame; ++n) {
    const int64_t available = ownSocket->BytesAvailable();
    // Grown before the read so that a waiting datagram is not cut short. The step avoids a new
    // allocation for every slightly larger one.
    if (available > static_cast<int64_t>(receiveBlock.size())) {
      receiveBlock.resize(std::max<size_t>(receiveBlock.size() + kDatagramGrowStep, static_cast<size_t>(available)));
    }
    const char* sender = nullptr;
    int32_t senderPort = 0;
    const int64_t got =
        ownSocket->ReadFrom(receiveBlock.data(), static_cast<int32_t>(receiveBlock.size()), &sender, &senderPort);
    if (got < 0) break;
    // Nothing to deliver, but the turn is used up, so the loop stays bounded.
    if (got == 0) continue;
    // The sender's address and port are stored on the server's own socket because the datagram is
    // delivered through that socket. The next datagram overwrites them.
    ownSocket->peerAddress.assign(sender, strnlen(sender, 63));
    ownSocket->port = senderPort;
    ownSocket->otherPort = senderPort;
    HandleMessage(ownSocket, receiveBlock.data(), static_cast<int32_t>(got), -1);
  }
}

void qzServer::ProcessClients() {
  Socket_Lock();
  const int32_t ready = socketSet->Select(0);
  if (ready < 0) Socket_LogLastError();
  // Even when nothing is ready: a WebSocket client may hold messages it read
  // past an earlier frame's share.
  if (ready >= 0) {
    // The readable clients first: a client freed while they are served would
    // reorder the set under the walk.
    std::vector<qzSocket*> readable;
    readable.swap(readyRoom);  // a pass run from inside this one finds the room empty
    readable.clear();
    bool ownReady = false;
    for (int32_t i = 0; i < socketSet->Count(); ++i) {
      qzSocket* member = socketSet->Get(i);
      // Bytes already read from the system no longer make the descriptor readable, so the backlog
      // flag has to bring such a client into the pass.
      if (!socketSet->IsSet(i, SocketSet::kRead) && !member->webSocketBacklog) continue;
      if (member == ownSocket) {
        ownReady = true;
      } else {
        readable.push_back(member);
      }
    }
    // The walk starts one client further on each frame, so the clients at the
    // front of the set cannot spend the frame's share every time.
    handedThisFrame = 0;
    const size_t count = readable.size();
    // With 3 ready clients and a counter of 4 the walk starts at index 1 and serves 1, 2, 0. The
    // counter moves only when some client is ready, which also avoids a remainder by zero.
    const size_t first = count > 0 ? nextFirstClient++ % count : 0;
    for (size_t k = 0; k < count && handedThisFrame < kServerMessagesPerFrame; ++k) {
      qzSocket* client = readable[(first + k) % count];
      // A client gets its own limit or what is left of the server's, whichever is smaller.
      // HandleMessage raises handedThisFrame for each message, handshake messages included.
      client->messageShare = std::min(kStreamMessagesPerFrame, kServerMessagesPerFrame - handedThisFrame);
      if (!client->ProcessStream(this) || client->closing) Disconnect(client);
    }
    // Emptied before it goes back, so the kept room holds no pointers to clients freed during the
    // pass.
    readable.clear();
    readyRoom.swap(readable);
    // Accepting comes after the walk, so places given up by clients that left in this pass can be
    // taken by new ones.
    if (ownReady) AcceptClients();
  }
  DropStaleClients();
  Socket_Unlock();
}

void qzServer::Disconnect(qzSocket* client) {
  g_pReleaseConsole->Output("Client(%d) Disconnected: %s\n", client->id, client->peerAddress.c_str());
  // The event needs these values after FreeSocket has ended the client, so they are copied first.
  const int32_t state = client->state;
  const int32_t clientId = client->id;
  const int32_t port = client->port;
  const int32_t otherPort = client->otherPort;
  const std::string address = client->peerAddress;
  RemoveClient(client);
  FreeSocket(client);
  // Only a client in state 2 had its connection announced, so only that one gets a disconnection.
  if (state == 2) Network_PostConnectEvent(id, clientId, port, otherPort, address.c_str(), false);
}

void qzServer::DropStaleClients() {
  const int64_t now = Now();
  // Runs from the back because Remove moves the last member into the gap: that member has already
  // been looked at, so none is skipped.
  for (int32_t i = socketSet->Count() - 1; i >= 0; --i) {
    qzSocket* client = socketSet->Get(i);
    // States 4 and 1 are the two waits, for the upgrade request and for the handshake answer. A
    // connected client has no time limit here.
    if (client == ownSocket || (client->state != 1 && client->state != 4)) continue;
    if (now - client->acceptedAt <= kServerHandshakeLimitMicros) continue;
    g_pReleaseConsole->Output("Client(%d) dropped: no handshake within %d seconds\n", client->id,
                              static_cast<int>(kServerHandshakeLimitMicros / 1000000));
    Disconnect(client);
  }
}

void qzServer::Refuse(qzSocket* client) {
  // The peer's name is looked up here because the accept loop refuses clients before it has done
  // so itself.
  client->GetPeerName();
  g_pReleaseConsole->Output("Client Refused: %s\n", client->peerAddress.c_str());
  // A failed write is only logged, since the connection is closed next either way.
  if (client->Write(kRefusal, kRefusalSize) < kRefusalSize) g_pReleaseConsole->Output("send error");
  client->CloseHandle();
  delete client;
}

void qzServer::AcceptClients() {
  for (int32_t n = 0; n < kAcceptsPerFrame; ++n) {
    const int64_t handle = Net_Accept(ownSocket->handle, &ownSocket->acceptAddress);
    if (handle < 0) {
      // An empty queue is the normal end of the loop and is not logged.
      if (!Net_IsWouldBlock(Net_LastError())) Socket_LogLastError();
      return;
    }
    // The poll runs once per frame, so reads and writes must not wait for a slow client.
    Net_SetNonBlocking(handle, true);
    Net_SetNoDelay(handle, true);
    auto* client = new qzSocket(handle, type, kServerMessageLimit, true);
    client->owner = this;
    client->raw = raw;
    // A client that stops reading keeps at most one largest message waiting.
    client->sendQueueLimit = static_cast<size_t>(kServerMessageLimit) + kFrameHeaderSize + 14;
    // Checked before a slot is taken, so a full server does not use up the socket table.
    if (clientCount >= maxClients) {
      Refuse(client);
      continue;
    }
    const int32_t slot = Socket_AllocSlot();
    if (slot < 0) {
      Refuse(client);
      continue;
    }
    Socket_Slot(slot).socket = client;
    Socket_Slot(slot).owner = this;
    client->id = slot;
    if (!socketSet->Add(client, true, false, false)) {
      // The slot is emptied before Refuse deletes the client; otherwise the table would keep a
      // pointer to a freed socket.
      Socket_Slot(slot) = SocketSlot{};
      Refuse(client);
      continue;
    }
    ++clientCount;
    client->GetPeerName();
    g_pReleaseConsole->Output("Client(%d) Connected: %s\n", slot, client->peerAddress.c_str());
    client->port = ownSocket->port;
    // Starts the clock that DropStaleClients checks until the client reaches state 2.
    client->acceptedAt = Now();
    if (!raw && type != eSocketType_ws) {
      // The greeting goes out at once on a plain stream. A WebSocket client gets it only after the
      // upgrade, when frames can be sent.
      client->state = 1;
      if (client->SendWhole(kHandshakeHello, kHandshakeHelloSize) != kHandshakeHelloSize) {
        g_pReleaseConsole->Output("send error");
        // Leaves the set before it is freed. No event is posted, because the client never
        // connected.
        RemoveClient(client);
        FreeSocket(client);
        continue;
      }
    }
    if (type == eSocketType_ws) {
      client->state = 4;
    } else if (raw) {
      client->state = 2;
      Network_PostConnectEvent(id, slot, client->port, client->otherPort, client->peerAddress.c_str(), true);
    }
  }
}

// The client's state decides what the bytes mean. A plain stream client goes from 1 to 2, or
// starts at 2 on a raw server; a WebSocket client goes 4, 1, 2, or 4, 2 when raw. Only state 2
// delivers to the program.
void qzServer::HandleMessage(qzSocket* client, const uint8_t* bytes, int32_t length, int32_t messageType) {
  ++handedThisFrame;
  const bool datagram = Socket_IsDatagramType(type);
  if (!datagram) {
    if (client->state == 4) {
      UpgradeWebSocket(client, bytes, length);
      return;
    }
    if (client->state == 1) {
      // The answer must hold both marks and its own size. The length test comes first, so the
      // reads stay inside the message.
      if (length >= kHandshakeAnswerSize && GetU32(bytes) == HandshakeAnswerA && GetU32(bytes + 4) == HandshakeAnswerB &&
          GetU32(bytes + 8) == static_cast<uint32_t>(kHandshakeAnswerSize)) {
        uint8_t confirm[kHandshakeConfirmSize];
        PutU32(confirm, HandshakeConfirmA);
        PutU32(confirm + 4, HandshakeConfirmB);
        PutU32(confirm + 8, kHandshakeConfirmSize);
        // After the upgrade everything must travel in frames, so the confirmation does too.
        if (type == eSocketType_ws) {
          client->SendWebSocket(confirm, kHandshakeConfirmSize, false, false);
        } else {
          client->SendWhole(confirm, kHandshakeConfirmSize);
        }
        client->state = 2;
        Network_PostConnectEvent(id, client->id, client->port, client->otherPort, client->peerAddress.c_str(), true);
      } else {
        g_pReleaseConsole->Output("ERROR: login failed\n");
        // Freed by the read pass once this read ends: no event, it never connected.
        client->closing = true;
      }
      return;
    }
    if (client->state != 2) return;
  } else if (length > 11 && GetU32(bytes) == kFrameSignature &&
             GetU32(bytes + 4) == static_cast<uint32_t>(kFrameHeaderSize)) {
    const int32_t payload = static_cast<int32_t>(GetU32(bytes + 8));
    // The sum is made in 64 bits so that a huge claimed size cannot wrap, and a field of FFFFFFFF
    // turns into -1 and fails the first test. A datagram whose header does not fit is delivered
    // whole, header included.
    if (payload >= 0 && int64_t(length) >= int64_t(payload) + kFrameHeaderSize) {
      bytes += kFrameHeaderSize;
      length = payload;
    }
  }
  client->DeliverMessage(length, bytes, messageType);
}

void qzServer::UpgradeWebSocket(qzSocket* client, const uint8_t* bytes, int32_t length) {
  // Kept on the client because a request may arrive in several reads; each call appends its part
  // and looks again.
  std::string& request = client->upgradeRequest;
  request.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(std::max(length, 0)));
  auto fail = [&](const char* why) {
    g_pReleaseConsole->Output("Socket(%d): WS handshake failed (%s).\n", client->id, why);
    client->closing = true;
  };
  // Compares only what has arrived: "GE" passes and waits for more, while "PO" fails at once.
  const size_t compared = std::min<size_t>(request.size(), 3);
  if (std::memcmp(request.data(), "GET", compared) != 0) {
    fail("first packet isn't a HTTP request");
    std::string dump = "Request data:";
    for (const unsigned char c : request.substr(0, kUpgradeRequestLimit)) {
      char item[8];
      std::snprintf(item, sizeof item, c > 31 ? " %c" : " %02x", c);
      dump += item;
    }
    g_pReleaseConsole->Output("%s\n", dump.c_str());
    return;
  }
  const size_t head = Server_RequestHeadLength(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  if (head == 0) {
    // An unfinished head is refused once past the limit, so a client cannot make the text grow
    // without end.
    if (request.size() > kUpgradeRequestLimit) fail("request head is larger than 8192 bytes");
    return;
  }
  if (head > kUpgradeRequestLimit) {
    fail("request head is larger than 8192 bytes");
    return;
  }
  const UpgradeRequest parsed = Server_ParseUpgradeRequest(request.data(), head);
  if (!parsed.ok) {
    fail(parsed.failure.c_str());
    return;
  }
  // Frames a client sent right behind its request are read next.
  const size_t rest = request.size() - head;
  // These bytes are copied out before the request text is released below, since they still lie in
  // it. UnpackWebSocket puts them in front of the next received bytes.
  if (client->pendingWebSocket.size() < rest) client->pendingWebSocket.resize(rest);
  if (rest > 0) std::memcpy(client->pendingWebSocket.data(), request.data() + head, rest);
  client->pendingWebSocketHeld = rest;
  std::string().swap(request);

  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      Server_AcceptValue(parsed.key) + "\r\n\r\n";
  if (client->SendWhole(response.data(), response.size()) != static_cast<int64_t>(response.size())) {
    fail("the answer could not be sent");
    return;
  }
  g_pReleaseConsole->Output("Socket(%d): WebSocket handshake completed, switching to WS protocol.\n", client->id);
  if (raw) {
    client->state = 2;
    Network_PostConnectEvent(id, client->id, client->port, client->otherPort, client->peerAddress.c_str(), true);
  } else {
    // The upgrade alone does not connect the client: its handshake answer still has to arrive, now
    // as a WebSocket message.
    client->state = 1;
    client->SendWebSocket(kHandshakeHello, kHandshakeHelloSize, false, false);
  }
}

// ============================================================ Server_* API

qzServer* Server_Create(int32_t type, int32_t port, int32_t maxClients, bool raw, int32_t id) {
  auto* server = new qzServer(raw);
  // Start has logged the reason; the caller sees only null.
  if (server->Start(type, port, maxClients) < 0) {
    delete server;
    return nullptr;
  }
  server->SetId(id);
  return server;
}

void Server_Process(qzServer* server) {
  if (server != nullptr) server->Process();
}

void Server_Destroy(qzServer* server) { delete server; }

qzSocket* Server_OwnSocket(qzServer* server) { return server != nullptr ? server->ownSocket : nullptr; }

bool Server_RemoveClient(qzServer* server, qzSocket* client) {
  return server != nullptr && server->RemoveClient(client);
}

// ============================================================ upgrade head

size_t Server_RequestHeadLength(const uint8_t* bytes, size_t length) {
  // For "GET / HTTP/1.1\r\n\r\n" the first line feed is at index 15 and the blank line ends at 18,
  // which is returned. Bare line feeds are accepted as well.
  for (size_t i = 0; i + 1 < length; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i + 1] == '\n') return i + 2;
    if (bytes[i + 1] == '\r' && i + 2 < length && bytes[i + 2] == '\n') return i + 3;
  }
  return 0;
}

UpgradeRequest Server_ParseUpgradeRequest(const char* head, size_t length) {
  UpgradeRequest out;
  bool haveUpgrade = false, haveConnection = false, haveKey = false;
  const std::string_view text(head, length);
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t stop = at;
    while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n') ++stop;
    const std::string_view line = text.substr(at, stop - at);
    at = stop;
    // Takes CR, LF or the pair as one line end. At least one character is consumed unless the text
    // is over, so the loop moves on.
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    if (first) {  // the request line
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon, the closing blank line among them, is passed over.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Upgrade")) {
      // A wrong value fails at once, even if a later header of the same name would be right.
      if (!HasToken(value, "websocket")) {
        out.failure = "'Upgrade' is not 'websocket'";
        return out;
      }
      haveUpgrade = true;
    } else if (EqualsNoCase(name, "Connection")) {
      if (!HasToken(value, "Upgrade")) {
        out.failure = "'Connection' does not contain 'Upgrade'";
        return out;
      }
      haveConnection = true;
    } else if (EqualsNoCase(name, "Sec-WebSocket-Key")) {
      // The last key sent wins, and an empty one counts as missing.
      out.key.assign(value);
      haveKey = !out.key.empty();
    }
  }
  if (!haveKey) {
    out.failure = "'Sec-WebSocket-Key' was not sent";
  } else if (!haveConnection) {
    out.failure = "'Connection' was not sent";
  } else if (!haveUpgrade) {
    out.failure = "'Upgrade' was not sent";
  } else {
    out.ok = true;
  }
  return out;
}

std::string Server_AcceptValue(const std::string& key) {
  // The key is used as the text that was sent, not decoded from base64 first.
  const std::string text = key + kWebSocketGuid;
  SHA1Context ctx;
  Sha1_Init(&ctx);
  Sha1_Update(&ctx, text.data(), static_cast<int64_t>(text.size()));
  Sha1_Final(&ctx);
  uint8_t digest[kSha1DigestBytes];
  Sha1_DigestBytes(&ctx, digest);
  // A SHA-1 digest is 20 bytes, which take 28 base64 characters, so 64 leaves room.
  char encoded[64];
  base64_encode(digest, kSha1DigestBytes, encoded, sizeof encoded);
  return encoded;
}

// ========================================================== frame reader

void Server_KeepWebSocketRest(qzSocket* socket, uint8_t* position, uint8_t* end) {
  // KeepRest also moves its caller's position; this caller passes plain pointers, so that result
  // is dropped.
  uint8_t* ignored = nullptr;
  KeepRest(socket, &ignored, position, end);
}

// Called again with the returned range until it gives false. The range may move from the caller's
// buffer into the carried-over block, which is why both ends are passed back. The message points
// into the range or the joined-fragment block, so it must be used before the next call.
bool UnpackWebSocket(qzSocket* s, uint8_t** position, uint8_t** end, const uint8_t** message, int32_t* length,
                     bool* isText) {
  uint8_t* p = *position;
  uint8_t* e = *end;
  if (s->closing) {
    *position = e;
    return false;
  }
  // Drops what is left of an oversize frame, over several calls if need be, before any byte is
  // read as a header.
  if (s->webSocketSkip > 0) {
    const uint64_t step = std::min<uint64_t>(s->webSocketSkip, static_cast<uint64_t>(e - p));
    p += step;
    s->webSocketSkip -= step;
  }
  if (s->pendingWebSocketHeld > 0) {
    const size_t rangeLength = static_cast<size_t>(e - p);
    const size_t total = s->pendingWebSocketHeld + rangeLength;
    // Grown before p is taken from it, because a resize may move the block.
    if (s->pendingWebSocket.size() < total) s->pendingWebSocket.resize(total);
    if (rangeLength > 0) std::memmove(s->pendingWebSocket.data() + s->pendingWebSocketHeld, p, rangeLength);
    p = s->pendingWebSocket.data();
    e = p + total;
    // The held bytes are now part of the range; leaving the count set would add them a second time
    // on the next call.
    s->pendingWebSocketHeld = 0;
  }
  const uint64_t limit = static_cast<uint64_t>(std::max(s->messageSizeLimit, 0));

  while (p < e) {
    const uint64_t have = static_cast<uint64_t>(e - p);
    if (have < 2) return KeepRest(s, position, p, e);
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const uint8_t short_length = p[1] & 0x7F;
    // A masked frame with short length 126 has a header of 2 + 2 + 4 = 8 bytes.
    uint64_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (have < header) return KeepRest(s, position, p, e);
    uint64_t payload = short_length;
    if (short_length == 126) {
      // Extended lengths are high byte first: 01 00 means 256.
      payload = uint64_t(p[2]) << 8 | p[3];
    } else if (short_length == 127) {
      payload = 0;
      for (int i = 0; i < 8; ++i) payload = payload << 8 | p[2 + i];
      // With the top bit clear, the later sums of header, payload and joined length cannot wrap in
      // 64 bits.
      if (payload >> 63) return ProtocolError(s, position, e, "length above 2^63");
    }
    if ((p[0] & 0x70) != 0) return ProtocolError(s, position, e, "reserved bits set");
    if (!masked) return ProtocolError(s, position, e, "unmasked client frame");
    // The four mask bytes are the last of the header, whatever the size of its length field.
    const uint8_t* key = p + header - 4;
    const bool control = opcode >= 8;
    if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary && opcode != kOpClose &&
        opcode != kOpPing && opcode != kOpPong) {
      g_pReleaseConsole->Output("Socket(%d): Unknown WebSocket opcode %d (header is 0x%x, length is %d)\n", s->id,
                                opcode, p[0], static_cast<int>(std::min<uint64_t>(have, INT32_MAX)));
      return ProtocolError(s, position, e, "unknown opcode");
    }
    if (control && (!fin || payload > kControlPayloadLimit)) {
      return ProtocolError(s, position, e, "fragmented or oversize control frame");
    }
    if (!control) {
      // partialActive is also set while an oversize message is being discarded, so its later
      // fragments are accepted here and dropped below.
      if (opcode == kOpContinuation && !s->partialActive) {
        return ProtocolError(s, position, e, "continuation outside a message");
      }
      if (opcode != kOpContinuation && s->partialActive) {
        return ProtocolError(s, position, e, "new message inside a fragmented one");
      }
      // The limit applies to the whole message, so a continuation adds what has been gathered so
      // far. The check comes before the payload has arrived, so an oversize message is never
      // buffered whole.
      const uint64_t joined = (opcode == kOpContinuation ? s->partialLength : 0) + payload;
      if (s->partialDiscarding || payload > limit || joined > limit) {
        // Warns once per message; its later fragments arrive with the flag already set.
        if (!s->partialDiscarding) {
          g_pReleaseConsole->Output(
              "WARNING: Discarding %d byte message on socket %d - use network_set_config() to increase message "
              "size limit\n",
              static_cast<int>(std::min<uint64_t>(joined, INT32_MAX)), s->id);
        }
        // The rest of this message's fragments go the same way.
        s->partialLength = 0;
        s->partialActive = !fin;
        s->partialDiscarding = !fin;
        if (have >= header + payload) {
          p += header + payload;
          continue;
        }
        // With a header of 8, a payload of 1000 and 300 bytes at hand, 708 bytes remain to be
        // skipped in later calls.
        s->webSocketSkip = header + payload - have;
        *position = e;
        return false;
      }
    }
    // Kept still masked, header included: the frame is parsed again from its start when more
    // arrives. Unmasking waits for the whole frame, as a second pass would scramble the bytes
    // again.
    if (have < header + payload) return KeepRest(s, position, p, e);
    uint8_t* body = p + header;
    for (uint64_t i = 0; i < payload; ++i) body[i] ^= key[i & 3];
    p += header + payload;
    // Control frames may come between the fragments of a message, so this branch leaves the
    // partial fields alone.
    if (control) {
      if (opcode == kOpClose) {
        if (payload >= 2) {
          g_pReleaseConsole->Output("Socket(%d): Connection closed, error code %d.\n", s->id, body[0] << 8 | body[1]);
        } else {
          g_pReleaseConsole->Output("Socket(%d): Connection closed, no error.\n", s->id);
        }
        // Echoes only the two-byte code, without any reason text. A payload under two bytes holds
        // no code and gets an empty close frame.
        SendControlFrame(s, kOpClose, body, payload >= 2 ? 2 : 0);
        s->closing = true;
        *position = e;
        return false;
      }
      if (opcode == kOpPing) SendControlFrame(s, kOpPong, body, static_cast<size_t>(payload));
      continue;
    }
    // A continuation matches neither line, so a joined message keeps the type of its first
    // fragment.
    if (opcode == kOpText) s->partialIsText = true;
    if (opcode == kOpBinary) s->partialIsText = false;
    // A message in a single frame is handed out where it lies, without a copy.
    if (fin && opcode != kOpContinuation) {
      *message = body;
      *length = static_cast<int32_t>(payload);
      *isText = s->partialIsText;
      s->partialLength = 0;
      *position = p;
      *end = e;
      return true;
    }
    // Fragments of 5 and 3 bytes land at offsets 0 and 5 and leave a partialLength of 8. A first
    // fragment starts at 0 over whatever the block held before.
    const size_t at = opcode == kOpContinuation ? s->partialLength : 0;
    if (s->partialMessage.size() < at + payload) s->partialMessage.resize(at + payload);
    if (payload > 0) std::memcpy(s->partialMessage.data() + at, body, static_cast<size_t>(payload));
    s->partialLength = at + payload;
    s->partialActive = !fin;
    if (fin) {
      *message = s->partialMessage.data();
      *length = static_cast<int32_t>(s->partialLength);
      *isText = s->partialIsText;
      // Only the count is reset; the bytes stay in the block because the returned message points
      // at them.
      s->partialLength = 0;
      *position = p;
      *end = e;
      return true;
    }
  }
  *position = e;
  // The range ended exactly at a frame's end, so nothing has to be carried over.
  return false;
}
