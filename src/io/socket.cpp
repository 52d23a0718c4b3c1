// The socket object: system-socket calls, reads, delivery, the frame unpacker,
// framed sends and the client handshake (see socket.h).
#include "io/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "base/byte_reader.h"
#include "base/console.h"
#include "core/runner_state.h"
#include "corelib/buffer.h"
#include "corelib/buffer_table.h"
#include "io/network.h"
#include "io/reliable.h"
#include "io/server.h"

bool g_network_async_connect = false;
// Compared in ProcessVDRHandshake with the elapsed Timing_Time divided by 1000. It limits one
// wait, not the whole handshake, because the clock restarts between the steps.
int32_t socketConnectTimeout = 50000;
// Makes SendPacket and DeliverMessage dump their bytes. SendUDP and SendWebSocket do not look at
// it.
bool g_networkDebug = false;

namespace {

// Receives the sender address of the latest datagram.
char g_senderText[256];

uint32_t LastErrorNumber() { return Net_ErrorNumber(Net_LastError()); }

// Stores the low byte first whatever the host's byte order, and at any alignment: 0x01020304
// becomes 04 03 02 01.
void PutU32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}

// The inverse of PutU32. Each byte is widened before its shift, since a plain int would overflow
// into its sign bit at << 24.
uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Three little-endian words. The last counts the payload alone, so UnpackVDR has to add
// kFrameHeaderSize to find where the next frame starts.
void WriteFrameHeader(uint8_t* at, int32_t payload) {
  PutU32(at, kFrameSignature);
  PutU32(at + 4, kFrameHeaderSize);
  PutU32(at + 8, static_cast<uint32_t>(payload));
}

// Never shrinks, so the block's size is room and not content: the live length is kept apart, as
// pendingHeld is for pendingFrame. A resize may move the block, so pointers into it do not survive
// a growing call.
void GrowTo(std::vector<uint8_t>& block, size_t size) {
  if (block.size() < size) block.resize(size);
}

}  // namespace

// Type 2 is in neither group, so false here does not mean that Socket_IsDatagramType is true.
bool Socket_IsStreamType(int32_t type) { return type == 0 || type == 3 || type == 6 || type == 7; }
bool Socket_IsDatagramType(int32_t type) { return type == 1 || type == 4 || type == 5; }

// ================================================================ lifetime

qzSocket::qzSocket(int32_t type_, int32_t limit) : type(type_), messageSizeLimit(limit) {}

qzSocket::qzSocket(int64_t acceptedHandle, int32_t type_, int32_t limit, bool withReceiveBuffer)
    : handle(acceptedHandle), type(type_), messageSizeLimit(limit) {
  // Without this block ProcessDatagrams returns at once, and so do the reading paths of
  // ProcessStream that go through receiveBuffer.
  if (withReceiveBuffer) AllocReceiveBuffer(kAcceptedReceiveBufferSize);
}

qzSocket::~qzSocket() {
  Rely_ForgetSocket(this);
  FreeBuffers();
  CloseHandle();
  joinedInterfaces.clear();
  url.reset();
}

void qzSocket::FreeBuffers() {
  webSocketClient.reset();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(receiveBuffer);
  webSocketProtocol.clear();
  hasWebSocketProtocol = false;
}

void qzSocket::AllocReceiveBuffer(int32_t size) { receiveBuffer.assign(static_cast<size_t>(std::max(size, 0)), 0); }

// May be called again: handle is -1 after the first call, so the same descriptor is not closed
// twice, which could hit a number the system has since reused.
void qzSocket::CloseHandle() {
  if (handle >= 0) Net_Close(handle);
  handle = -1;
  // What waited to be sent has nowhere to go now.
  sendQueue.clear();
  sendQueueSent = 0;
}

// ============================================================ system socket

int32_t qzSocket::CreateSocket() {
  if (type != 0 && type != 1 && type != 6 && type != 7) return -1;
  // A handle that is already open is kept, so a second call only applies the options again.
  if (handle == -1) {
    handle = Net_OpenSocket(type == 1);
    if (handle < 0) {
      handle = -1;
      g_pReleaseConsole->Output("Error: Can't create socket\n");
      return -1;
    }
  }
  // No-delay and linger concern TCP connections, so the datagram type skips them.
  if (type != 1) {
    if (Net_SetNoDelay(handle, true) != 0) {
      g_pReleaseConsole->Output("Error (0x%8x): Could not set socket option\n", LastErrorNumber());
      return -1;
    }
    // The second argument switches lingering on. With it on and a time of 0, closing drops unsent
    // data and resets the connection, so this happens only when isDebugger is set.
    if (Net_SetLinger(handle, isDebugger, 0) != 0) {
      g_pReleaseConsole->Output("Error (0x%08x): Could not set socket option\n", LastErrorNumber());
      return -1;
    }
  }
  // With V6ONLY off, the one IPv6 socket also reaches IPv4 peers through mapped addresses
  // (::ffff:a.b.c.d). Socket_Resolve and Broadcast build their IPv4 targets in that form and
  // depend on this.
  if (Net_SetV6Only(handle, false) != 0) {
    g_pReleaseConsole->Output("Error attempting to set IPV6_V6ONLY\n");
    return -1;
  }
  // Failing here is logged but does not fail the call; only the timeouts below still decide the
  // result.
  if (Net_SetNonBlocking(handle, true) != 0) g_pReleaseConsole->Output("Error: Can't put socket into ASYNC mode\n");
  return SetTimeouts(receiveTimeout, sendTimeout);
}

int32_t qzSocket::Bind(const NetAddress& address) {
  // The first try leaves SO_REUSEADDR off, so a port in use shows up in the log. The option is set
  // only for the single retry, whose result is what the caller gets.
  int32_t result = Net_Bind(handle, address);
  if (result != 0) {
    g_pReleaseConsole->Output("Error (0x%8x): Can't bind port\n", LastErrorNumber());
    g_pReleaseConsole->Output("Setting SO_REUSEADDR and retrying...");
    Net_SetReuseAddress(handle, true);
    result = Net_Bind(handle, address);
    if (result != 0) {
      g_pReleaseConsole->Output("Error (0x%8x): Can't bind port even with SO_REUSEADDR\n", LastErrorNumber());
    }
  }
  return result;
}

int32_t qzSocket::Listen(int32_t backlog) {
  const int32_t result = Net_Listen(handle, backlog);
  if (result != 0) g_pReleaseConsole->Output("Error: Can't listen to socket\n");
  return result;
}

int64_t qzSocket::Accept() {
  // The peer's address lands in acceptAddress and is overwritten by the next accept, so it has to
  // be used before then. The returned descriptor is not stored here: closing it is up to whoever
  // receives it.
  const int64_t accepted = Net_Accept(handle, &acceptAddress);
  if (accepted < 0) {
    Socket_LogLastError();
    return -1;
  }
  return accepted;
}

int32_t qzSocket::SetTimeouts(int32_t receiveMs, int32_t sendMs) {
  // Both timeouts are tried even when the first fails; the receive error wins if both do.
  const int32_t r = Net_SetReceiveTimeout(handle, receiveMs);
  const int32_t s = Net_SetSendTimeout(handle, sendMs);
  return r != 0 ? r : s;
}

int32_t qzSocket::SetAbortiveClose() {
  // Linger on with a time of 0: the next close resets the connection and discards what was not
  // sent, instead of shutting down in order.
  const int32_t result = Net_SetLinger(handle, true, 0);
  if (result != 0) g_pReleaseConsole->Output("Error (0x%08x): Could not set socket option\n", LastErrorNumber());
  return result;
}

void qzSocket::GetPeerName() {
  NetAddress peer;
  socklen_t length = sizeof peer.storage;
  // On failure peerAddress and otherPort keep their earlier values.
  if (getpeername(static_cast<int>(handle), peer.Get(), &length) != 0) return;
  peer.length = length;
  char text[64];
  if (Socket_AddressToText(peer, text, sizeof text)) peerAddress = text;
  if (peer.Get()->sa_family == AF_INET6) {
    // Ports lie in the address in network byte order, so they are swapped to host order before
    // being stored.
    otherPort = ntohs(reinterpret_cast<const sockaddr_in6*>(peer.storage)->sin6_port);
  } else if (peer.Get()->sa_family == AF_INET) {
    otherPort = ntohs(reinterpret_cast<const sockaddr_in*>(peer.storage)->sin_port);
  }
}

// ====================================================================== I/O

int64_t qzSocket::Write(const void* data, int32_t length) {
  // Bytes already waiting must go first, so new ones join the queue behind them. With nothing
  // waiting this is a plain send that may take only part of the data, and the caller has to look
  // at the count.
  if (HasQueuedSends()) return SendWhole(data, static_cast<size_t>(length));
  return Net_Send(handle, data, static_cast<size_t>(length));
}

int64_t qzSocket::SendWhole(const void* data, size_t length) {
  // All or nothing: the result is the full length, meaning sent or queued, or -1 with none of it
  // accepted into the queue. Older bytes are flushed first to keep the order and to make room.
  if (handle < 0 || !FlushSendQueue()) return -1;
  const size_t waiting = sendQueue.size() - sendQueueSent;
  // Written as a subtraction so that waiting + length cannot wrap. With a limit of 1000 and 700
  // waiting, a send of 400 is refused because 700 > 600, while one of 300 still fits.
  if (length > sendQueueLimit || waiting > sendQueueLimit - length) {
    // Reported once per full spell; the flag is cleared by the next send that fits, so a stalled
    // peer does not flood the console.
    if (!sendQueueFullReported) {
      g_pReleaseConsole->Output("Socket(%d): send queue is full (%zu bytes waiting), %zu bytes refused\n", id,
                                waiting, length);
    }
    sendQueueFullReported = true;
    return -1;
  }
  sendQueueFullReported = false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  // Only an empty queue allows a direct send, otherwise these bytes would overtake the waiting
  // ones.
  if (waiting == 0) {
    const int64_t n = Net_SendNoWait(handle, bytes, length);
    if (n < 0 && !Net_IsWouldBlock(Net_LastError())) {
      Socket_LogLastError();
      return -1;
    }
    // Would-block counts as nothing sent, which leaves the whole block for the queue.
    sent = n < 0 ? 0 : static_cast<size_t>(n);
  }
  // Queues the part the system did not take. Of 100 bytes with 60 sent, the last 40 are queued and
  // the result is still 100.
  sendQueue.insert(sendQueue.end(), bytes + sent, bytes + length);
  return static_cast<int64_t>(length);
}

bool qzSocket::FlushSendQueue() {
  // False means a real send error, after which the queue is gone. A full system buffer is no
  // error: the loop stops, the rest stays queued and the result is true.
  while (HasQueuedSends()) {
    const int64_t n = Net_SendNoWait(handle, sendQueue.data() + sendQueueSent, sendQueue.size() - sendQueueSent);
    if (n < 0) {
      if (Net_IsWouldBlock(Net_LastError())) break;
      Socket_LogLastError();
      g_pReleaseConsole->Output("Socket(%d): %zu queued bytes dropped\n", id, sendQueue.size() - sendQueueSent);
      // Part of a frame may already be out, so the remainder is useless once the connection has
      // failed.
      sendQueue.clear();
      sendQueueSent = 0;
      return false;
    }
    sendQueueSent += static_cast<size_t>(n);
  }
  if (!HasQueuedSends()) {
    sendQueue.clear();
    sendQueueSent = 0;
  } else if (sendQueueSent > sendQueue.size() / 2) {
    // Compacting once half is sent keeps each byte's moves to a few.
    sendQueue.erase(sendQueue.begin(), sendQueue.begin() + static_cast<std::ptrdiff_t>(sendQueueSent));
    sendQueueSent = 0;
  }
  return true;
}

int64_t qzSocket::Read(void* into, int32_t size) { return Net_Receive(handle, into, static_cast<size_t>(size)); }

int64_t qzSocket::ReadFrom(void* into, int32_t size, const char** senderText, int32_t* senderPort) {
  NetAddress sender;
  const int64_t n = Net_ReceiveFrom(handle, into, static_cast<size_t>(size), &sender);
  // One text block serves all sockets, so the returned pointer is good only until the next
  // ReadFrom. An error or an unknown address family yields port 0.
  g_senderText[0] = '\0';
  *senderPort = 0;
  if (n >= 0) {
    Socket_AddressToText(sender, g_senderText, sizeof g_senderText);
    if (sender.Get()->sa_family == AF_INET6) {
      *senderPort = ntohs(reinterpret_cast<const sockaddr_in6*>(sender.storage)->sin6_port);
    } else if (sender.Get()->sa_family == AF_INET) {
      *senderPort = ntohs(reinterpret_cast<const sockaddr_in*>(sender.storage)->sin_port);
    }
  }
  *senderText = g_senderText;
  return n;
}

bool Socket_PortValid(int32_t port, const char* what) {
  // Keeps the later cast to uint16_t honest: 70000 would otherwise turn silently into port 4464.
  if (port >= 0 && port <= 65535) return true;
  g_pReleaseConsole->Output("%s: port %d is outside 0..65535\n", what, port);
  return false;
}

int32_t qzSocket::SendTo(const char* host, int32_t port_, const void* data, int32_t length) {
  // Results: 0 when all was sent, -1 for a bad port or an unresolved host, -2 when the system
  // refused the send, -3 when it took only part.
  if (!Socket_PortValid(port_, "send")) return -1;
  NetAddress to;
  if (!Socket_Resolve(host, &to)) return -1;
  // Writing through the IPv6 layout is right for IPv4 hosts too, because Socket_Resolve returns
  // them as mapped IPv6 addresses.
  reinterpret_cast<sockaddr_in6*>(to.storage)->sin6_port = htons(static_cast<uint16_t>(port_));
  const int64_t sent = Net_SendTo(handle, data, static_cast<size_t>(length), to);
  if (sent < 0) {
    Socket_LogLastError();
    return -2;
  }
  return sent < length ? -3 : 0;
}

int64_t qzSocket::BytesAvailable() { return handle >= 0 ? Net_BytesAvailable(handle) : 0; }

// ================================================================== reading

bool qzSocket::ProcessStream(qzServer* server) {
  if (server == nullptr) server = owner;
  // The client end of a WebSocket: messages come from webSocketClient and not from receiveBuffer.
  // A socket with an owner is the server end and is handled further down.
  if ((type == 6 || type == 7) && owner == nullptr) {
    if (!webSocketClient) return false;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    bool isText = false;
    bool any = false;
    // The count keeps a busy peer from holding the frame for ever. The client pointer is tested
    // again on each turn, so the loop ends if it has been reset meanwhile.
    for (int32_t n = 0; n < kDatagramsPerFrame && webSocketClient && webSocketClient->Receive(&data, &length, &isText);
         ++n) {
      any = true;
      // The client bounds a message by messageSizeLimit, so it fits an int32.
      // One WebSocket message may carry several framed messages (a peer that
      // sends them raw, back to back): each one is handed out.
      const uint8_t* position = data;
      const uint8_t* end = data + length;
      const uint8_t* message = nullptr;
      int32_t messageLength = 0;
      bool yielded = false;
      while (!closing && UnpackVDR(this, &position, &end, &message, &messageLength)) {
        // The message type is 2 for text and 1 for binary; paths that are not WebSocket pass -1.
        DeliverMessage(messageLength, message, isText ? 2 : 1);
        yielded = true;
      }
      if (!yielded) g_pReleaseConsole->Output("Got a WebSocket message, but UnpackVDR() didn't like it, dropping!\n");
    }
    return any;
  }
  const int64_t available = BytesAvailable();
  if (owner != nullptr && type == eSocketType_ws) return ProcessServerWebSocket(server, available);
  if (available <= 0 || receiveBuffer.empty()) return false;
  // With a server the bytes go through its HandleMessage, which also sees the handshake states;
  // without one they become a data event straight away.
  auto deliver = [&](const uint8_t* bytes, int32_t length, int32_t messageType) {
    if (server != nullptr) {
      server->HandleMessage(this, bytes, length, messageType);
    } else {
      DeliverMessage(length, bytes, messageType);
    }
  };
  const uint8_t* message = nullptr;
  int32_t messageLength = 0;
  // A raw stream hands out what one look found as one message: it reads it all.
  auto readAll = [&]() {
    size_t written = 0;
    // The first read takes the count just asked for; only later ones ask again.
    for (int64_t now = available; now > 0; now = BytesAvailable()) {
      size_t room = receiveBuffer.size() - written;
      if (static_cast<size_t>(now) > room) {
        // Adds the missing part plus some slack. With a block of 1000, 800 written and 500 more
        // waiting, room is 200, so it grows by 300 and the slack.
        receiveBuffer.resize(receiveBuffer.size() + (static_cast<size_t>(now) - room) + kStreamGrowSlack);
        room = receiveBuffer.size() - written;
      }
      const size_t want = std::min(static_cast<size_t>(now), room);
      const int64_t got = Read(receiveBuffer.data() + written, static_cast<int32_t>(want));
      if (got <= 0) break;
      written += static_cast<size_t>(got);
      // A read that brought just the count first seen ends the loop without asking the system
      // again.
      if (got == available) break;
    }
    return written;
  };
  if (raw) {
    const size_t written = readAll();
    if (written == 0) return false;
    // Taken only after readAll, which may have moved the block by growing it. UnpackVDR hands the
    // range out as one message, except that in state 1 of an owned socket it cuts the handshake
    // answer off first.
    const uint8_t* position = receiveBuffer.data();
    const uint8_t* end = position + written;
    while (!closing && UnpackVDR(this, &position, &end, &message, &messageLength)) deliver(message, messageLength, -1);
    return true;
  }
  // At most the bytes there were when the frame looked, a piece at a time, each
  // piece cut up before the next is read, until the frame's share of messages
  // is out; what is not read waits in the system's buffer.
  if (receiveBuffer.size() < static_cast<size_t>(std::min<int64_t>(available, kStreamReadPiece))) {
    receiveBuffer.resize(static_cast<size_t>(std::min<int64_t>(available, kStreamReadPiece)));
  }
  bool any = false;
  int32_t delivered = 0;
  for (int64_t left = available; left > 0 && !closing && delivered < messageShare;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>({left, kStreamReadPiece,
                                                               static_cast<int64_t>(receiveBuffer.size())}));
    const int64_t got = Read(receiveBuffer.data(), static_cast<int32_t>(want));
    if (got <= 0) break;
    any = true;
    left -= got;
    const uint8_t* position = receiveBuffer.data();
    const uint8_t* end = position + got;
    // The share is not tested inside a piece, because bytes already read would be lost when
    // receiveBuffer is reused. With a share of 10, 9 delivered and 5 messages in this piece, all 5
    // go out and reading then stops at 14.
    while (!closing && UnpackVDR(this, &position, &end, &message, &messageLength)) {
      deliver(message, messageLength, -1);
      ++delivered;
    }
  }
  return any;
}

bool qzSocket::ProcessServerWebSocket(qzServer* server, int64_t available) {
  int32_t delivered = 0;
  bool any = false;
  if (webSocketBacklog) {
    // What an earlier frame read past its share goes first, in order: the rest
    // of the message it stopped in, then the messages behind it.
    webSocketBacklog = false;
    any = true;
    // Begin and end are the same on purpose: the kept bytes are counted by pendingHeld, and
    // UnpackVDR puts them in front of this empty range by itself.
    const uint8_t* waiting = pendingFrame.data();
    if (!DeliverWebSocketParts(server, waiting, waiting, webSocketBacklogText, &delivered)) {
      // The share ran out inside the same message again. The flag goes back up and nothing is read
      // from the socket, so the order holds.
      webSocketBacklog = true;
      return true;
    }
    // Another empty range, this time for the whole frames that Server_KeepWebSocketRest put aside.
    // If the share ends here, new data stays in the system's buffer.
    uint8_t* none = pendingWebSocket.data();
    if (!DeliverWebSocketMessages(server, none, none, &delivered) || closing) return true;
  }
  if (available <= 0 || receiveBuffer.empty()) return any;
  const size_t piece = static_cast<size_t>(std::min<int64_t>(available, kStreamReadPiece));
  if (receiveBuffer.size() < piece) receiveBuffer.resize(piece);
  for (int64_t left = available; left > 0 && !closing && !webSocketBacklog;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece)));
    const int64_t got = Read(receiveBuffer.data(), static_cast<int32_t>(want));
    if (got <= 0) break;
    any = true;
    left -= got;
    uint8_t* position = receiveBuffer.data();
    uint8_t* end = position + got;
    if (state == 4) {
      // The upgrade request, gathered across reads; frames sent right behind
      // it are carried over and cut up below.
      server->HandleMessage(this, position, static_cast<int32_t>(got), -1);
      if (closing || state == 4) continue;
      // The request bytes were consumed by HandleMessage, so this piece must not be cut up a
      // second time as frames.
      position = end;
    }
    DeliverWebSocketMessages(server, position, end, &delivered);
  }
  return any;
}

bool qzSocket::DeliverWebSocketMessages(qzServer* server, uint8_t* position, uint8_t* end, int32_t* delivered) {
  const uint8_t* message = nullptr;
  int32_t length = 0;
  bool isText = false;
  // The result is false only when the frame's share is used up, and webSocketBacklog is then set
  // for ProcessServerWebSocket to resume from.
  while (!closing && UnpackWebSocket(this, &position, &end, &message, &length, &isText)) {
    // Two ways to stop: the message was interrupted and its rest lies in pendingFrame, or it ended
    // just as the share ran out. Either way the frames behind it are kept for the next frame.
    if (!DeliverWebSocketParts(server, message, message + length, isText, delivered) ||
        *delivered >= messageShare) {
      // The message's own rest was kept first: it may lie in the block the
      // frames behind it are kept in.
      webSocketBacklog = true;
      // The WebSocket frame that told text from binary is already consumed, so the kind has to be
      // remembered for the parts still to come.
      webSocketBacklogText = isText;
      Server_KeepWebSocketRest(this, position, end);
      return false;
    }
  }
  return true;
}

bool qzSocket::DeliverWebSocketParts(qzServer* server, const uint8_t* bytes, const uint8_t* end, bool isText,
                                     int32_t* delivered) {
  const uint8_t* part = nullptr;
  int32_t partLength = 0;
  // False means the share ran out with bytes left over; true means the message is used up or the
  // socket is closing. UnpackVDR may point both bytes and end into pendingFrame, so they must be
  // carried from turn to turn.
  while (!closing) {
    if (*delivered >= messageShare) {
      // Nothing waits in pendingFrame here: UnpackVDR joined it to the range
      // when it cut the last part. The rest goes there, moved to the front
      // when it already lies in it.
      const size_t rest = static_cast<size_t>(end - bytes);
      if (rest == 0) return true;
      // Decides between moving and copying. Growing pendingFrame is harmless in the second case
      // because the source lies outside it; in the first the block is already large enough and the
      // ranges may overlap.
      const bool inBlock = !pendingFrame.empty() && bytes >= pendingFrame.data() &&
                           bytes < pendingFrame.data() + pendingFrame.size();
      if (inBlock) {
        std::memmove(pendingFrame.data(), bytes, rest);
      } else {
        GrowTo(pendingFrame, rest);
        std::memcpy(pendingFrame.data(), bytes, rest);
      }
      pendingHeld = static_cast<int32_t>(rest);
      return false;
    }
    // False also covers an incomplete framed message, whose start UnpackVDR has kept in
    // pendingFrame until the next WebSocket message brings more.
    if (!UnpackVDR(this, &bytes, &end, &part, &partLength)) return true;
    server->HandleMessage(this, part, partLength, isText ? 2 : 1);
    ++*delivered;
  }
  return true;
}

void qzSocket::ProcessDatagrams() {
  if (receiveBuffer.empty()) return;
  for (int32_t n = 0; n < kDatagramsPerFrame; ++n) {
    // Each datagram is read on its own: nothing one leaves behind (a skip, a
    // partial message) may decide how the next is read.
    skipRemaining = 0;
    pendingHeld = 0;
    // The size of the next datagram (0 also for an empty one); the block grows
    // to hold it whole.
    const int64_t available = BytesAvailable();
    if (available > static_cast<int64_t>(receiveBuffer.size())) {
      // Grows by at least one step, so slowly rising datagram sizes do not cause a resize each
      // time. A block that is too small would cut the datagram, and its remainder cannot be read
      // later.
      receiveBuffer.resize(std::max<size_t>(receiveBuffer.size() + kDatagramGrowStep, static_cast<size_t>(available)));
    }
    const char* sender = nullptr;
    int32_t senderPort = 0;
    const int64_t got =
        ReadFrom(receiveBuffer.data(), static_cast<int32_t>(receiveBuffer.size()), &sender, &senderPort);
    if (got < 0) return;     // none left
    if (got == 0) continue;  // an empty datagram carries no message
    // Copied because the sender text is shared by all sockets; at most 63 characters are kept.
    peerAddress.assign(sender, strnlen(sender, 63));
    port = senderPort;
    const uint8_t* position = receiveBuffer.data();
    const uint8_t* end = position + got;
    if (reliable) {
      int32_t inner = 0;
      // Takes the reliable layer's wrapping off: position moves to the inner bytes and inner is
      // their length, so end must be worked out anew. When it returns false there is nothing to
      // deliver and the next datagram is read.
      if (!Rely_Unpack(this, position, static_cast<int32_t>(got), sender, senderPort, &position, &inner)) continue;
      end = position + inner;
    }
    const uint8_t* message = nullptr;
    int32_t messageLength = 0;
    // One message at most comes out of a datagram; bytes behind it are not looked at, and the
    // resets at the top of the loop drop what was held.
    if (UnpackVDR(this, &position, &end, &message, &messageLength)) {
      DeliverMessage(messageLength, message, -1);
    } else {
      g_pReleaseConsole->Output("Got a UDP packet, but UnpackVDR() didn't like it, dropping!\n");
    }
  }
}

void qzSocket::DeliverMessage(int32_t length, const uint8_t* bytes, int32_t messageType) {
  if (g_networkDebug) {
    g_pReleaseConsole->Output("RCV : ");
    DumpHex(bytes, length);
  }
  // The bytes go straight into the event's buffer: nothing between here and
  // the copy can move the receive block they lie in.
  const int32_t index = Buffer_Create(length, buffer_fixed, 1);
  IBuffer* buffer = Buffer_Get(index);
  if (buffer == nullptr) return;
  // A message of length 0 skips the copy but still posts its event, with an empty buffer. The
  // buffer is not freed here: its index goes out with the event.
  if (length > 0 && buffer->m_size >= static_cast<uint32_t>(length)) {
    std::memcpy(buffer->m_data, bytes, static_cast<size_t>(length));
    buffer->m_usedSize = static_cast<uint32_t>(length);
  }
  Network_PostDataEvent(id, index, length, messageType);
}

// ================================================================= unpacker

bool UnpackVDR(qzSocket* s, const uint8_t** position, const uint8_t** end, const uint8_t** message,
               int32_t* messageLength) {
  // Cuts one message from the range. On true, message points into the caller's range or into
  // pendingFrame, so it must be used before either block changes, and position stands behind it.
  // On false the range is used up and an incomplete stream message waits in pendingFrame.
  const uint8_t* p = *position;
  const uint8_t* e = *end;
  // The tail of a refused oversized message. If 4000 bytes are still to be skipped and 1500
  // arrive, all 1500 are dropped and 2500 remain; once it reaches 0 the next byte starts a header.
  if (s->skipRemaining > 0) {
    const int64_t step = std::min<int64_t>(s->skipRemaining, e - p);
    p += step;
    s->skipRemaining -= static_cast<int32_t>(step);
  }
  if (s->pendingHeld > 0) {
    const size_t rangeLength = static_cast<size_t>(e - p);
    // Joins the kept bytes and the new ones into one run. With 8 held and 20 arriving, the range
    // becomes the 28 bytes at the front of pendingFrame, and the caller's position and end follow
    // it there.
    const size_t total = static_cast<size_t>(s->pendingHeld) + rangeLength;
    GrowTo(s->pendingFrame, total);
    if (rangeLength > 0) std::memmove(s->pendingFrame.data() + s->pendingHeld, p, rangeLength);
    p = s->pendingFrame.data();
    e = p + total;
    // These bytes are part of the range now; leaving the count up would join them a second time on
    // the next call.
    s->pendingHeld = 0;
  }
  *position = p;
  *end = e;

  if (s->owner != nullptr) {
    // The WebSocket upgrade request has no frame header, so everything at hand is passed on as it
    // is.
    if (s->state == 4) {
      *message = p;
      *messageLength = static_cast<int32_t>(e - p);
      *position = e;
      return true;
    }
    // A fixed-size answer without a frame header is expected here. Fewer bytes are held back until
    // the rest arrives; more leave the surplus in the range for the next call.
    if (s->state == 1) {
      if (e - p < kHandshakeAnswerSize) {
        const size_t rest = static_cast<size_t>(e - p);
        // After a join p already points into pendingFrame, but the block then holds at least rest
        // bytes, so this does not move it. The ranges may overlap, hence memmove.
        GrowTo(s->pendingFrame, rest);
        if (rest > 0) std::memmove(s->pendingFrame.data(), p, rest);
        s->pendingHeld = static_cast<int32_t>(rest);
        *position = e;
        return false;
      }
      *message = p;
      *messageLength = kHandshakeAnswerSize;
      *position = p + kHandshakeAnswerSize;
      return true;
    }
  }

  const bool stream = Socket_IsStreamType(s->type);
  const bool datagram = Socket_IsDatagramType(s->type);
  if (stream && s->raw) {
    if (p == e) return false;
    *message = p;
    *messageLength = static_cast<int32_t>(e - p);
    *position = e;
    return true;
  }

  while (e - p >= kFrameHeaderSize) {
    const uint32_t signature = GetU32(p);
    const uint32_t headerSize = GetU32(p + 4);
    // A length with the top bit set turns negative here and fails both header checks below.
    const int32_t declared = static_cast<int32_t>(GetU32(p + 8));
    int64_t whole = -1;  // bytes the message takes from p, header included
    int64_t body = 0;    // bytes counted against the limit
    if (signature == kFrameSignature && headerSize == kFrameHeaderSize && declared >= 0) {
      // Added in 64 bits, since a declared length near the int32 maximum plus the header would
      // overflow.
      whole = int64_t(kFrameHeaderSize) + declared;
      body = declared;
    } else if (signature == kDebugPacketSignature && headerSize == kDebugPacketHeaderSize &&
               declared >= kDebugPacketHeaderSize) {
      // A packet must at least hold its own header: a smaller total would hand
      // out bytes that belong to no packet, and 0 would never move on.
      whole = declared;
      body = declared;
    }
    if (whole < 0) {
      // Without a valid header a stream gives no clue where the next message begins, so the rest
      // of the range is dropped. For a datagram it only means there is no header, and the code
      // after the loop hands it out whole.
      if (stream) {
        g_pReleaseConsole->Output(
            "WARNING: Discarding malformed data on socket %d - are you mixing raw/non-raw network APIs?\n", s->id);
        *position = e;
        return false;
      }
      break;
    }
    const int64_t have = e - p;
    // Tested before completeness, so an oversized message is skipped as it arrives instead of
    // being gathered in pendingFrame first.
    if (body > s->messageSizeLimit) {
      g_pReleaseConsole->Output(
          "WARNING: Discarding %d byte message on socket %d - use network_set_config() to increase message size "
          "limit\n",
          declared, s->id);
      if (datagram) {
        // A datagram is dropped whole; the next one is read afresh.
        *position = e;
        return false;
      }
      if (whole > have) {
        // Fits an int32: at least a header's worth of bytes is here, so what is missing is no more
        // than the declared length.
        s->skipRemaining = static_cast<int32_t>(whole - have);
        *position = e;
        return false;
      }
      // The refused message is here in full; stepping over it lets the messages behind it still be
      // delivered.
      p += whole;
      continue;
    }
    if (whole > have) {
      if (datagram) {
        // A datagram declaring more than it holds was cut or forged: dropped.
        *position = e;
        return false;
      }
      // Incomplete but within the limit: the code after the loop keeps the bytes until more
      // arrive.
      break;
    }
    if (signature == kFrameSignature) {
      *message = p + kFrameHeaderSize;
      *messageLength = declared;
    } else {
      *message = p;
      *messageLength = declared;
    }
    *position = p + whole;
    return true;
  }

  // Fewer than a header left, an incomplete message, or a bare datagram.
  if (Socket_IsDatagramType(s->type)) {
    if (p == e) {
      *position = e;
      return false;
    }
    *message = p;
    *messageLength = static_cast<int32_t>(e - p);
    *position = e;
    return true;
  }
  const size_t rest = static_cast<size_t>(e - p);
  if (rest > 0) {
    // The rest may already lie in pendingFrame from the join above. It is then moved to the front
    // with memmove, as growing is not needed and the two ranges can overlap.
    const bool inBlock = !s->pendingFrame.empty() && p >= s->pendingFrame.data() &&
                         p < s->pendingFrame.data() + s->pendingFrame.size();
    if (inBlock) {
      // Already at the front when no message was cut from it: a large message
      // gathered piece by piece is not copied onto itself each time.
      if (p != s->pendingFrame.data()) std::memmove(s->pendingFrame.data(), p, rest);
    } else {
      GrowTo(s->pendingFrame, rest);
      std::memcpy(s->pendingFrame.data(), p, rest);
    }
  }
  // Also set when nothing is left, so the next call starts with an empty hold.
  s->pendingHeld = static_cast<int32_t>(rest);
  *position = e;
  return false;
}

// ============================================================ framed sends

int64_t qzSocket::SendPacket(const void* bytes, int32_t size) {
  if (g_networkDebug) {
    g_pReleaseConsole->Output("WRI : ");
    DumpHex(static_cast<const uint8_t*>(bytes), size);
  }
  // The result counts the header as well: success returns size + kFrameHeaderSize, not size.
  // Header and payload are built in one block so that SendWhole accepts or refuses them together.
  const size_t total = static_cast<size_t>(size) + kFrameHeaderSize;
  GrowTo(sendScratch, total);
  if (size > 0) std::memcpy(sendScratch.data() + kFrameHeaderSize, bytes, static_cast<size_t>(size));
  WriteFrameHeader(sendScratch.data(), size);
  // Half a frame on the wire would leave the peer reading garbage from then on.
  return SendWhole(sendScratch.data(), total);
}

int64_t qzSocket::SendUDP(const char* host, int32_t port_, const void* bytes, int32_t size, bool withHeader) {
  // The header must travel in the same datagram as its payload, since ProcessDatagrams keeps
  // nothing from one to the next. Success returns the total with any header; failure passes on
  // SendTo's negative code.
  const int32_t header = withHeader ? kFrameHeaderSize : 0;
  const size_t total = static_cast<size_t>(size) + static_cast<size_t>(header);
  GrowTo(sendScratch, total);
  if (size > 0) std::memcpy(sendScratch.data() + header, bytes, static_cast<size_t>(size));
  if (withHeader) WriteFrameHeader(sendScratch.data(), size);
  const int32_t result = SendTo(host, port_, sendScratch.data(), static_cast<int32_t>(total));
  if (result < 0) return result;
  return static_cast<int64_t>(total);
}

int32_t qzSocket::SendWebSocket(const void* bytes, int32_t size, bool withHeader, bool isText) {
  // A socket with an owner writes the WebSocket frames itself, any other goes through
  // webSocketClient. Success returns size without the header, failure -1.
  if (owner == nullptr && !webSocketClient) return -1;
  // A block of its own, because on the server path sendScratch receives the finished WebSocket
  // frame and cannot hold its payload too.
  std::vector<uint8_t> framed;
  const void* payload = bytes;
  size_t length = static_cast<size_t>(size);
  if (withHeader) {
    framed.resize(length + kFrameHeaderSize);
    WriteFrameHeader(framed.data(), size);
    if (length > 0) std::memcpy(framed.data() + kFrameHeaderSize, bytes, length);
    payload = framed.data();
    length = framed.size();
  }
  bool ok = false;
  if (owner != nullptr) {
    size_t capacity = sendScratch.size();
    // capacity goes in as the room available and comes back as the frame's size. If the first try
    // does not fit, sendScratch is resized to the size reported and the frame is written again.
    if (!WebSocket_WriteFrame(sendScratch.data(), &capacity, payload, length, false, isText)) {
      sendScratch.resize(capacity);
      ok = WebSocket_WriteFrame(sendScratch.data(), &capacity, payload, length, false, isText);
    } else {
      ok = true;
    }
    ok = ok && SendWhole(sendScratch.data(), capacity) == static_cast<int64_t>(capacity);
  } else {
    ok = webSocketClient->Send(payload, length, isText);
  }
  return ok ? size : -1;
}

// =============================================================== handshake

int32_t qzSocket::ReadExact(uint8_t* into, int32_t n) {
  // Results: 2 when exactly n bytes were read, 1 when they are not there yet, 0 when the handshake
  // must fail. A WebSocket message has to be exactly n long, because one message carries one step.
  if (type == 6 || type == 7) {
    if (!webSocketClient) return 0;
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    bool isText = false;
    if (!webSocketClient->Receive(&data, &length, &isText)) return 1;
    if (length != static_cast<uint64_t>(n)) return 0;
    std::memcpy(into, data, static_cast<size_t>(n));
    return 2;
  }
  // Nothing is taken until all n bytes are waiting, so no partial step has to be remembered
  // between calls.
  if (BytesAvailable() < n) return 1;
  if (Read(into, n) != n) return 0;
  return 2;
}

int32_t ProcessVDRHandshake(qzSocket* s) {
  // Does at most one step per call and does not wait: 1 means call again, 2 finished, 0 failed.
  // The steps run 0, 1, 3: start the clock, take the hello and answer it, take the confirmation.
  const int64_t now = Timing_Time();
  // With a limit of 50000, an elapsed difference of 50000000 still passes, as 50000 is not greater
  // than 50000; 50001000 times out.
  auto timedOut = [&] { return (now - s->handshakeTime) / 1000 > socketConnectTimeout; };
  switch (s->handshakeStep) {
    case 0:
      s->handshakeTime = now;
      // A socket that needs no handshake counts as finished on the first call.
      if (s->handshake) {
        g_pReleaseConsole->Output("Starting VDR handshake for socket(%d) at t=%lld\n", s->id,
                                  static_cast<long long>(now));
        s->handshakeStep = 1;
        return 1;
      }
      g_pReleaseConsole->Output("ProcessVDRHandshake shouldn't happen %d\n", s->id);
      return 2;
    case 1: {
      uint8_t hello[kHandshakeHelloSize];
      const int32_t r = s->ReadExact(hello, kHandshakeHelloSize);
      if (r == 1) {
        if (timedOut()) {
          g_pReleaseConsole->Output("Socket(%d): Handshake step 1 timed out (start=%lld, now=%lld).\n", s->id,
                                    static_cast<long long>(s->handshakeTime), static_cast<long long>(now));
          return 0;
        }
        return 1;
      }
      if (r == 0 || std::memcmp(hello, kHandshakeHello, kHandshakeHelloSize) != 0) {
        g_pReleaseConsole->Output("Socket(%d): Handshake step 1 failed (format mismatch).\n", s->id);
        return 0;
      }
      uint8_t answer[kHandshakeAnswerSize] = {};
      PutU32(answer, HandshakeAnswerA);
      PutU32(answer + 4, HandshakeAnswerB);
      // The third word is the message's own size, and the server's confirmation is checked for the
      // same layout in step 3.
      PutU32(answer + 8, kHandshakeAnswerSize);
      bool sent;
      if ((s->type == 6 || s->type == 7) && s->webSocketClient) {
        sent = s->webSocketClient->Send(answer, sizeof answer, false);
      } else {
        // Bytes that SendWhole could only queue count as sent, so the handshake moves on while
        // they wait.
        sent = s->SendWhole(answer, kHandshakeAnswerSize) == kHandshakeAnswerSize;
      }
      if (!sent) {
        g_pReleaseConsole->Output("Socket(%d): Handshake step 1 failed (format mismatch).\n", s->id);
        return 0;
      }
      g_pReleaseConsole->Output("Socket(%d): Handshake step 1 completed.\n", s->id);
      // Restarts the clock so that the confirmation gets the full time limit of its own.
      s->handshakeTime = now;
      s->handshakeStep = 3;
      return 1;
    }
    case 3: {
      uint8_t confirm[kHandshakeConfirmSize];
      const int32_t r = s->ReadExact(confirm, kHandshakeConfirmSize);
      if (r == 1) {
        if (timedOut()) {
          g_pReleaseConsole->Output("Socket(%d): Handshake step 2 timed out (start=%lld, now=%lld).\n", s->id,
                                    static_cast<long long>(s->handshakeTime), static_cast<long long>(now));
          return 0;
        }
        return 1;
      }
      if (r == 0) {
        g_pReleaseConsole->Output("Socket(%d): Handshake step 2 failed (format mismatch).\n", s->id);
        return 0;
      }
      const uint32_t a = GetU32(confirm), b = GetU32(confirm + 4), size = GetU32(confirm + 8);
      // Both words and the size must match; a confirmation of the right length alone is not
      // enough.
      if (a == HandshakeConfirmA && b == HandshakeConfirmB && size == kHandshakeConfirmSize) {
        g_pReleaseConsole->Output("ProcessVDRHandshakeData2 returning true %d\n", s->id);
        g_pReleaseConsole->Output("Socket(%d): Handshake completed.\n", s->id);
        return 2;
      }
      g_pReleaseConsole->Output("ProcessVDRHandshakeData2 failed SIG1 %d SIG2 %d Size %d\n", static_cast<int>(a),
                                static_cast<int>(b), static_cast<int>(size));
      g_pReleaseConsole->Output("Socket(%d): Handshake step 2 failed (format mismatch).\n", s->id);
      return 0;
    }
    default:
      return 1;
  }
}

// ============================================================ free functions

int32_t Socket_InitWinsock() {
  // POSIX sockets need no start-up; only the interface-change notices do.
  if (Net_WatchInterfaces(Socket_InterfacesChangedCallback) != 0) {
    g_pReleaseConsole->Output("Unable to register for network interface change events (%u)\n", LastErrorNumber());
  }
  return 0;
}

namespace {
// Keeps one address per family, so Socket_Resolve can choose after all results have been seen,
// whatever their order.
struct ResolveState {
  NetAddress v4, v6;
  bool haveV4 = false, haveV6 = false;
};
// Called for the lookup's results; a later one of the same family replaces the earlier. The length
// is checked before the address is read through the larger type.
void VisitResult(const sockaddr* a, uint32_t length, void* user) {
  auto* st = static_cast<ResolveState*>(user);
  if (a->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    st->v4 = NetAddress{};
    auto* out = reinterpret_cast<sockaddr_in6*>(st->v4.storage);
    out->sin6_family = AF_INET6;
    out->sin6_port = in->sin_port;
    out->sin6_addr.s6_addr[10] = 0xFF;
    out->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&out->sin6_addr.s6_addr[12], &in->sin_addr, 4);
    st->v4.length = sizeof(sockaddr_in6);
    st->haveV4 = true;
  } else if (a->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    // A mapped address is really IPv4, so it goes in that slot and gets the same preference.
    NetAddress& slot = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? st->v4 : st->v6;
    (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? st->haveV4 : st->haveV6) = true;
    slot = NetAddress{};
    std::memcpy(slot.storage, in6, sizeof(sockaddr_in6));
    slot.length = sizeof(sockaddr_in6);
  }
}
}  // namespace

bool Socket_Resolve(const char* host, NetAddress* out) {
  if (host == nullptr) return false;
  // Pins the name to the IPv4 loopback, so the answer does not depend on how the machine resolves
  // it.
  const char* name = std::strcmp(host, "localhost") == 0 ? "127.0.0.1" : host;
  ResolveState st;
  if (!Net_Lookup(name, VisitResult, &st)) return false;
  // IPv4 wins when both are found. Either way the result is in IPv6 form, which SendTo relies on
  // when it writes the port, and out is left alone on failure.
  if (st.haveV4) {
    *out = st.v4;
  } else if (st.haveV6) {
    *out = st.v6;
  } else {
    return false;
  }
  return true;
}

bool Socket_ResolveToText(const char* host, std::string* out) {
  NetAddress address;
  if (!Socket_Resolve(host, &address)) return false;
  char text[64];
  if (!Socket_AddressToText(address, text, sizeof text)) return false;
  *out = text;
  return true;
}

// Leaves an empty string when it fails, provided size is not 0.
bool Socket_AddressToText(const NetAddress& address, char* into, size_t size) {
  if (size == 0) return false;
  into[0] = '\0';
  const sockaddr* a = address.Get();
  if (a->sa_family == AF_INET) return Net_NumericText(a, into, size);
  if (a->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.storage);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    const uint8_t* b = &in6->sin6_addr.s6_addr[12];
    std::snprintf(into, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return true;
  }
  if (!Net_NumericText(a, into, size)) return false;
  // A link-local address is ambiguous without its interface, so the number is appended, as in
  // fe80::1%3.
  if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
    const size_t used = std::strlen(into);
    std::snprintf(into + used, size - used, "%%%u", in6->sin6_scope_id);
  }
  return true;
}

void Socket_LogLastError() {
  const int32_t error = Net_LastError();
  const char* name = Net_ErrorName(error);
  // Errors that Net_ErrorName has no name for are left out of the log.
  if (name == nullptr) return;
  g_pReleaseConsole->Output("Error (%s): %s\n", name, Net_ErrorText(error));
}

bool Socket_IsWebSocketSupported() { return true; }

void DumpHex(const uint8_t* bytes, int32_t length) {
  for (int32_t offset = 0; offset < length; offset += 16) {
    const int32_t n = std::min(16, length - offset);
    // The longest line is 12 + 48 + 1 + 32 + 1 = 94 characters and its terminator, so used stays
    // below the array's size and the remaining room does not wrap.
    char line[128];  // "%08x :: " + 16 x " %02x" + tab + 16 x " %c" + newline fits
    int used = std::snprintf(line, sizeof line, "%08x :: ", static_cast<unsigned>(offset));
    for (int32_t i = 0; i < n; ++i) used += std::snprintf(line + used, sizeof line - used, " %02x", bytes[offset + i]);
    used += std::snprintf(line + used, sizeof line - used, "\t");
    for (int32_t i = 0; i < n; ++i) {
      // Comes from an unsigned byte and so lies in 0..255, the range isalnum requires; a negative
      // char would not do.
      const int c = bytes[offset + i];
      used += std::snprintf(line + used, sizeof line - used, " %c", std::isalnum(c) ? c : '.');
    }
    std::snprintf(line + used, sizeof line - used, "\n");
    g_pReleaseConsole->Output("%s", line);
  }
}

// ================================================== broadcast and multicast

namespace {
// The IPv6 link-local interfaces of the machine, rebuilt by the poll after the
// system reports a change; true at start so the first poll builds it.
std::set<uint32_t> g_interfaceSet;
std::atomic<bool> g_interfacesChanged{true};
// ff02::1, all nodes on the link.
constexpr uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

NetAddress V6Address(const uint8_t* bytes, int32_t port, uint32_t scope) {
  NetAddress a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(a.storage);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, bytes, 16);
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  // The interface index that link-local targets need; Broadcast passes 0 for the mapped IPv4
  // address, which needs none.
  in6->sin6_scope_id = scope;
  a.length = sizeof(sockaddr_in6);
  return a;
}
}  // namespace

// Only raises the flag. The set itself is rebuilt in Socket_RefreshInterfaces, so a notice
// arriving on another thread does not disturb a loop over it.
void Socket_InterfacesChangedCallback() { g_interfacesChanged.store(true); }

const std::set<uint32_t>& Socket_InterfaceSet() { return g_interfaceSet; }

bool Socket_RefreshInterfaces() {
  // Test and reset are one atomic step, done before the rebuild: a change reported while the list
  // is being read raises the flag again and leads to another pass.
  if (!g_interfacesChanged.exchange(false)) return false;
  g_interfaceSet.clear();
  Net_LinkLocalInterfaces(&g_interfaceSet);
  return true;
}

int32_t qzSocket::Broadcast(int32_t port_, const void* bytes, int32_t size) {
  if (!Socket_PortValid(port_, "broadcast")) return -1;
  int32_t result = 0;
  // The option is set once per socket and tried again on a later call if it failed. A failure does
  // not keep the multicast part below from running.
  if (!broadcastEnabled) {
    if (Net_SetBroadcast(handle, true) != 0) {
      g_pReleaseConsole->Output("Error setting SO_BROADCAST option (%u)\n", LastErrorNumber());
      result = -1;
    } else {
      broadcastEnabled = true;
    }
  }
  if (broadcastEnabled) {
    static const uint8_t kMappedBroadcast[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 255, 255, 255};
    const int64_t sent = Net_SendTo(handle, bytes, static_cast<size_t>(size), V6Address(kMappedBroadcast, port_, 0));
    if (sent < 0) {
      g_pReleaseConsole->Output("Error sending broadcast message to 255.255.255.255:%d (%u)\n", port_,
                                LastErrorNumber());
      result = -2;
    } else {
      result = sent < size ? -3 : 0;
    }
  }
  if (multicast) {
    // ff02::1 means a different link on each interface, so one copy goes out per index. One
    // failure does not stop the others, but it sets the result to -2 even if the broadcast
    // succeeded.
    for (const uint32_t index : g_interfaceSet) {
      if (Net_SendTo(handle, bytes, static_cast<size_t>(size), V6Address(kAllNodes, port_, index)) < 0) {
        g_pReleaseConsole->Output("Failed to send multicast message to [FF02::1%%%u]:%d: (%u)\n", index, port_,
                                  LastErrorNumber());
        result = -2;
      }
    }
  }
  return result;
}

int32_t qzSocket::SetMulticast(bool on) {
  // The flag is stored for any type, and Broadcast tests only the flag; the groups are joined just
  // for eSocketType_udp.
  multicast = on;
  if (type == eSocketType_udp) {
    // An empty target makes UpdateMulticastGroups leave every group it had joined.
    static const std::set<uint32_t> kNone;
    UpdateMulticastGroups(on ? g_interfaceSet : kNone);
  }
  return 0;
}

void qzSocket::UpdateMulticastGroups(const std::set<uint32_t>& target) {
  // Brings the joined set in line with target by the differences alone. With {2, 3} joined and a
  // target of {3, 5} it leaves 2, does not touch 3 and joins 5.
  for (auto it = joinedInterfaces.begin(); it != joinedInterfaces.end();) {
    if (target.count(*it) != 0) {
      ++it;
      continue;
    }
    // The interface may be gone already; it leaves the joined set either way.
    if (Net_LeaveGroupV6(handle, kAllNodes, *it) != 0) {
      g_pReleaseConsole->Output("[Socket %d] Failed to leave multicast group FF02::1%%%u (error code %u)\n", id, *it,
                                LastErrorNumber());
    }
    // erase returns the next element, as the iterator to the removed one is no longer valid.
    it = joinedInterfaces.erase(it);
  }
  for (const uint32_t index : target) {
    if (joinedInterfaces.count(index) != 0) continue;
    if (Net_JoinGroupV6(handle, kAllNodes, index) == 0) {
      // Only successful joins are recorded, so an interface that failed is tried again on the next
      // update.
      joinedInterfaces.insert(index);
    } else {
      g_pReleaseConsole->Output("[Socket %d] Failed to join multicast group FF02::1%%%u (error code %u)\n", id, index,
                                LastErrorNumber());
    }
  }
}
