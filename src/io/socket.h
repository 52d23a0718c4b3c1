// The socket object: the one class behind every socket that scripts create (TCP
// streams, UDP datagrams, WebSocket clients), the frame format of non-raw
// sockets and the client side of the connect handshake. The network built-ins
// (io/network.h) own the table of these objects and drive them once per frame;
// the live-wallpaper link and the remote debugger use a bare object directly.
//
// A socket owns its system handle (platform/net), its receive and scratch
// blocks, the bytes of a message that a receive cut in two, and, for types 6 and
// 7, its WebSocket client. Main thread only, under "SocketMutex".
//
// Sends of whole messages (frames, handshake answers, server WebSocket frames)
// go out whole or not at all: what the system cannot take at once waits in the
// socket's bounded send queue and leaves as the socket drains (the per-frame
// poll flushes it). Datagrams are read one at a time, each on its own.
//
// Every message of a non-raw socket travels behind a 12-byte little-endian
// header: 0xDEADC0DE, the header size 12, the signed payload size. The unpacker
// also recognises the debugger's packets (0xBE11C0DE, header size 44, total
// size) and hands them out whole.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/websocket/websocket.h"

class IBuffer;
class qzServer;

// Socket types; the number is what scripts pass.
enum eSocketType : int32_t {
  eSocketType_tcp = 0,
  eSocketType_udp = 1,
  eSocketType_bluetooth = 2,
  eSocketType_ws = 6,
  eSocketType_wss = 7,
};
// Types 0, 3, 6, 7 are streams; 1, 4, 5 are datagrams.
bool Socket_IsStreamType(int32_t type);
bool Socket_IsDatagramType(int32_t type);

// Frame signatures and sizes.
constexpr uint32_t kFrameSignature = 0xDEADC0DE;
constexpr int32_t kFrameHeaderSize = 12;
constexpr uint32_t kDebugPacketSignature = 0xBE11C0DE;
constexpr int32_t kDebugPacketHeaderSize = 44;

// The connect handshake: the server's greeting (17 characters and a zero), the
// client's 16-byte answer and the server's 12-byte confirmation. Both ends of a
// connection are this engine, so the four words only have to agree.
constexpr char kHandshakeHello[] = "VD:Vantel-Connect";
constexpr int32_t kHandshakeHelloSize = 18;
constexpr int32_t kHandshakeAnswerSize = 16;
constexpr int32_t kHandshakeConfirmSize = 12;
constexpr uint32_t HandshakeAnswerA = 0x4B445631;   // "1VDK"
constexpr uint32_t HandshakeAnswerB = 0x4C4C4548;   // "HELL"
constexpr uint32_t HandshakeConfirmA = 0x4B445643;  // "CVDK"
constexpr uint32_t HandshakeConfirmB = 0x216B4F21;  // "!Ok!"

// Message size limits set by the creators.
constexpr int32_t kSocketMessageLimit = 64 * 1024 * 1024;        // sockets of the built-ins
constexpr int32_t kServerMessageLimit = 4 * 1024 * 1024;         // servers and their clients
constexpr int32_t kSocketReceiveBufferSize = 65536;              // sockets of the built-ins
constexpr int32_t kAcceptedReceiveBufferSize = 4096;             // accepted clients
// The unsent bytes a socket may keep: as large as the biggest message a socket
// of the built-ins accepts, so any message a peer can take also fits here, and
// bounded so a peer that stops reading cannot make it grow without end.
constexpr size_t kSocketSendQueueLimit = size_t{kSocketMessageLimit} + kFrameHeaderSize;
// Datagrams read from one socket or server, and WebSocket messages taken from
// one client, in one frame: a peer that sends faster than the game handles
// them cannot hold the frame for ever; the rest wait for the next frame (in
// the system's queue, or the client's bounded one).
constexpr int32_t kDatagramsPerFrame = 4096;
// Framed messages one stream socket hands out in one frame. A peer sending
// many tiny frames would otherwise have an event (and a buffer) queued for
// each of them: once this many are out, reading stops and the rest waits in
// the system's buffer for the next frame. The stream is read a piece at a time
// and a piece is cut up whole, so one frame hands out at most this plus
// kStreamReadPiece / kFrameHeaderSize messages. A server's WebSocket
// connection stops at exactly this many: one message may hold thousands, so
// what it read past the share waits in the connection until the next frame.
constexpr int32_t kStreamMessagesPerFrame = 4096;
// Messages a server hands out in one frame over all its clients. Each message
// becomes a buffer, a map and an event, so a peer that opens many connections
// and fills each with tiny messages would otherwise make one frame allocate
// for millions of them. The clients take turns at the front, so none starves;
// what is not read waits in the system's buffers.
constexpr int32_t kServerMessagesPerFrame = 4 * kStreamMessagesPerFrame;
constexpr int32_t kStreamReadPiece = 16384;

// A port a script names must fit the 16 bits an address holds: a larger one
// would wrap to another port. False, with a log line naming `what`, otherwise.
bool Socket_PortValid(int32_t port, const char* what);
// Streams grow their receive block by the shortfall plus this; datagrams by the
// second, once per datagram.
constexpr int32_t kStreamGrowSlack = 16384;
constexpr int32_t kDatagramGrowStep = 32768;

// Process-wide connect settings.
extern bool g_network_async_connect;  // connects return at once and finish per frame
extern int32_t socketConnectTimeout;  // ms; bounds a connect and each handshake step
// "-networkdebug": sent and received payloads are hex-dumped to the release log.
extern bool g_networkDebug;

class qzSocket {
 public:
  qzSocket(int32_t type, int32_t messageSizeLimit);
  // Adopts a handle from Accept; with a receive buffer of the accepted-client size.
  qzSocket(int64_t acceptedHandle, int32_t type, int32_t messageSizeLimit, bool withReceiveBuffer);
  ~qzSocket();
  qzSocket(const qzSocket&) = delete;
  qzSocket& operator=(const qzSocket&) = delete;

  void FreeBuffers();
  void AllocReceiveBuffer(int32_t size);

  // System socket.
  int32_t CreateSocket();
  int32_t Bind(const NetAddress& address);
  int32_t Listen(int32_t backlog);
  int64_t Accept();
  int32_t SetTimeouts(int32_t receiveMs, int32_t sendMs);
  int32_t SetAbortiveClose();
  void GetPeerName();
  void CloseHandle();

  // I/O. Write is one send of raw bytes (a partial count is possible); behind
  // queued bytes it queues instead, so the stream keeps its order.
  int64_t Write(const void* data, int32_t length);
  int64_t Read(void* into, int32_t size);
  int64_t ReadFrom(void* into, int32_t size, const char** senderText, int32_t* senderPort);
  int32_t SendTo(const char* host, int32_t port, const void* data, int32_t length);
  int64_t BytesAvailable();

  // Connecting (see network.cpp for ConnectWrap). Every connect starts from
  // idle: DropConnection ends a connection (or a connect) the socket still
  // holds and forgets every byte and step it left, so nothing of an earlier
  // peer is read as part of the new stream. A bound socket that never
  // connected keeps its handle (and so its port).
  void DropConnection();
  int32_t Connect(const char* host, int32_t port);
  int32_t PollConnect();
  void ProcessConnect();

  // Reading.
  bool ProcessStream(qzServer* server);
  // A server's WebSocket connection: the upgrade request, then WebSocket
  // messages and the framed messages inside them, read as the framed stream is
  // (at most what was waiting, a piece at a time) and handed out up to the
  // frame's share; what was read beyond the share is kept for the next frame.
  bool ProcessServerWebSocket(qzServer* server, int64_t available);
  // Hands out the framed messages of one WebSocket message (behind what waits
  // in pendingFrame) until the frame's share is out. False when it ran
  // out first: the message's unread bytes then wait in pendingFrame.
  bool DeliverWebSocketParts(qzServer* server, const uint8_t* bytes, const uint8_t* end, bool isText,
                             int32_t* delivered);
  // Cuts WebSocket messages out of [position, end) (empty: only what waits in
  // pendingWebSocket) and hands out their parts. False when the share ran
  // out: the rest waits, and webSocketBacklog is set.
  bool DeliverWebSocketMessages(qzServer* server, uint8_t* position, uint8_t* end, int32_t* delivered);
  void ProcessDatagrams();
  void DeliverMessage(int32_t length, const uint8_t* bytes, int32_t messageType);

  // Sends bytes whole or not at all: what the system does not take now waits in
  // sendQueue behind what already waits, and goes out as the socket drains.
  // `length` when accepted; -1 (logged) when the queue has no room for all of
  // it or the connection failed.
  int64_t SendWhole(const void* data, size_t length);
  // Writes what waits, as far as the system takes it now. False when the
  // connection failed (what waited is dropped).
  bool FlushSendQueue();
  bool HasQueuedSends() const { return sendQueueSent < sendQueue.size(); }

  // Framed sends.
  int64_t SendPacket(const void* bytes, int32_t size);
  int64_t SendUDP(const char* host, int32_t port, const void* bytes, int32_t size, bool withHeader);
  int32_t SendWebSocket(const void* bytes, int32_t size, bool withHeader, bool isText);
  int32_t ReadExact(uint8_t* into, int32_t n);

  // Broadcast to 255.255.255.255 (and, with multicast on, to ff02::1 on every
  // link-local interface): 0 or negative. Multicast membership follows the
  // process's interface set.
  int32_t Broadcast(int32_t port, const void* bytes, int32_t size);
  int32_t SetMulticast(bool on);
  void UpdateMulticastGroups(const std::set<uint32_t>& interfaces);

  int64_t handle = -1;   // -1 when there is none
  int32_t type;          // eSocketType
  NetAddress acceptAddress;
  int32_t state = 0;     // accepted clients: 0 new, 1 awaiting answer, 2 connected, 3 closed, 4 awaiting upgrade
  bool isDebugger = false;
  bool tcpConnecting = false;    // a non-blocking TCP connect is under way
  bool wsConnecting = false;     // the WebSocket client is still connecting
  bool handshake = false;        // the connect handshake is wanted
  bool handshakeRunning = false; // the handshake runs after an asynchronous connect
  bool reliable = false;
  bool raw = false;              // no framing: bytes go out and come in unchanged
  bool multicast = false;
  bool broadcastEnabled = false;
  int32_t handshakeStep = 0;     // 0 not started, 1 awaiting hello, 3 awaiting confirmation
  int64_t handshakeTime = 0;     // µs, start of the current handshake step
  int64_t connectStart = 0;      // µs, start of the current connect
  IBuffer* debugReplyBuffer = nullptr;
  std::vector<uint8_t> receiveBuffer;  // its size is the receive buffer size; empty: none
  std::vector<uint8_t> sendScratch;
  // Bytes of accepted sends that the system did not take yet, oldest first;
  // flushed as the socket drains, so a frame always goes out whole.
  std::vector<uint8_t> sendQueue;
  size_t sendQueueSent = 0;                       // bytes at the front of sendQueue already sent
  size_t sendQueueLimit = kSocketSendQueueLimit;  // most unsent bytes sendQueue may hold
  // A full queue is reported once, until a send is accepted again: a peer
  // that keeps asking for answers must not fill the log.
  bool sendQueueFullReported = false;
  // The carried-over bytes of a message a receive cut short: block and count held.
  std::vector<uint8_t> pendingFrame;
  int32_t pendingHeld = 0;
  int32_t skipRemaining = 0;     // incoming bytes of an oversize message still to drop
  // Server WebSocket connections: the bytes of a frame a receive cut short, the
  // payload bytes of a discarded frame still to come, and the message whose
  // fragments are being joined.
  std::vector<uint8_t> pendingWebSocket;
  size_t pendingWebSocketHeld = 0;
  uint64_t webSocketSkip = 0;
  std::vector<uint8_t> partialMessage;
  size_t partialLength = 0;
  bool partialIsText = false;
  bool partialActive = false;      // a fragmented message has begun and not ended
  bool partialDiscarding = false;  // the fragmented message is over the limit: its rest is dropped
  std::string upgradeRequest;      // the upgrade request gathered so far
  // A server WebSocket connection whose frame's share ran out with bytes read
  // and not yet cut up (in pendingFrame and pendingWebSocket): the server
  // serves it next frame even when the system has nothing new for it.
  bool webSocketBacklog = false;
  // Messages one read pass may hand out: a server gives its clients less when
  // its own share for the frame runs low.
  int32_t messageShare = kStreamMessagesPerFrame;
  bool webSocketBacklogText = false;  // the kind of the message cut short
  // An accepted client to be dropped once the current read ends (a failed
  // login or upgrade, a close frame, a frame that breaks the protocol).
  bool closing = false;
  int64_t acceptedAt = 0;          // µs (Timing_Time) of the accept
  int32_t id = -1;               // index in the socket table
  std::string peerAddress;       // at most 64 bytes
  int32_t port = 0;
  int32_t otherPort = 0;
  int32_t receiveTimeout = 120;
  int32_t sendTimeout = 120;
  std::string webSocketProtocol;  // empty: none
  bool hasWebSocketProtocol = false;
  int32_t messageSizeLimit;
  std::unique_ptr<WebSocketURL> url;
  std::unique_ptr<WebSocketClient> webSocketClient;
  qzServer* owner = nullptr;
  std::set<uint32_t> joinedInterfaces;
};

// Cuts one message out of the received bytes [*position, *end): true with the
// message (which may point into the range or into the socket's pending block)
// and the position moved past it; false when nothing complete is left (what
// remains is kept for the next receive, or dropped when malformed). Never reads
// outside the range or the pending block.
bool UnpackVDR(qzSocket* socket, const uint8_t** position, const uint8_t** end, const uint8_t** message,
               int32_t* messageLength);

// One step of the client handshake: 0 failed, 1 in progress, 2 done.
int32_t ProcessVDRHandshake(qzSocket* socket);

// Free functions.
int32_t Socket_InitWinsock();
// The address of a host: IPv4 (as IPv4-mapped IPv6) preferred; port 0. False
// when it cannot be resolved.
bool Socket_Resolve(const char* host, NetAddress* out);
// The address text of a host; empty when it cannot be resolved.
bool Socket_ResolveToText(const char* host, std::string* out);
bool Socket_AddressToText(const NetAddress& address, char* into, size_t size);
// Rebuilds the set of IPv6 link-local interfaces when the system reported a
// change since the last call (and on the first call); true when it did.
bool Socket_RefreshInterfaces();
const std::set<uint32_t>& Socket_InterfaceSet();
// Called on the watch thread: only marks the set for rebuilding.
void Socket_InterfacesChangedCallback();
void Socket_LogLastError();
bool Socket_IsWebSocketSupported();
void DumpHex(const uint8_t* bytes, int32_t length);
