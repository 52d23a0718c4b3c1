// Reliable UDP: sending, unwrapping, acknowledging and resending (see reliable.h).
#include "io/reliable.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "core/runner_state.h"
#include "corelib/digest.h"
#include "io/network.h"
#include "io/socket.h"

namespace {

void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// One packet sent and not yet acknowledged.
struct RelyPacket {
  uint32_t sequence;
  std::vector<uint8_t> bytes;  // the whole packet
  std::string host;            // the destination as the caller named it
  std::string address;         // its resolved text: what acknowledgements come from
  int32_t port;
  qzSocket* socket;            // the sending socket (forgotten with it)
  int64_t sentAt;
  int32_t sends;               // times sent so far
};

// One number a peer remembers: when it arrived, and its place among the
// arrivals at every peer.
struct Remembered {
  uint32_t sequence;
  int64_t at;
  uint64_t arrival;
};

// What one receiving socket knows of one sender.
struct RelyPeer {
  std::string host;
  int32_t port;
  qzSocket* socket;
  std::unordered_set<uint32_t> received;           // numbers received
  std::deque<Remembered> order;                    // the same, oldest first
  std::vector<uint32_t> toAck;                     // received since the last acknowledgement
  int64_t lastAck;
};

// The key a peer is found by: its socket, port and host.
struct PeerKey {
  const qzSocket* socket;
  int32_t port;
  std::string host;
  bool operator==(const PeerKey& o) const { return socket == o.socket && port == o.port && host == o.host; }
};
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    size_t h = std::hash<std::string>()(k.host);
    h ^= std::hash<const void*>()(k.socket) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int32_t>()(k.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Numbers start at a random point in each process rather than at 1: a peer
// remembers the numbers it received from an address and port for half a
// minute, and a sender restarted on the same port that counted from 1 again
// would have its first messages taken for repeats and dropped. Peers accept
// any number, so the starting point is this side's own affair. 0 is never
// used.
uint32_t FirstSequence() {
  std::random_device entropy;
  uint32_t n = 0;
  while (n == 0) n = static_cast<uint32_t>(entropy());
  return n;
}

uint32_t g_relySequence = FirstSequence();
std::list<RelyPacket> g_queue;  // oldest first
// The queued packets by number, so that an acknowledgement listing many numbers
// costs a look-up each rather than a walk of the whole queue.
std::unordered_map<uint32_t, std::list<RelyPacket>::iterator> g_queued;

void Dequeue(std::list<RelyPacket>::iterator it) {
  g_queued.erase(it->sequence);
  g_queue.erase(it);
}
// Peers in the order they were last heard from, the longest silent first, so
// the one to give up when the table is full is at the front. A sender that
// forges source ports keeps the table full: finding a peer, replacing one and
// forgetting the oldest number overall must not walk it.
std::list<RelyPeer> g_peers;
using PeerIt = std::list<RelyPeer>::iterator;
std::unordered_map<PeerKey, PeerIt, PeerKeyHash> g_peerIndex;
// Each peer that remembers numbers, by the arrival of its oldest one.
std::set<std::pair<uint64_t, RelyPeer*>> g_oldestFirst;
uint64_t g_arrivals = 0;
size_t g_remembered = 0;  // entries of every peer's `order`

PeerKey KeyOf(const RelyPeer& p) { return PeerKey{p.socket, p.port, p.host}; }

// Forgets a peer's oldest remembered number.
void PopOldest(RelyPeer& peer) {
  g_oldestFirst.erase({peer.order.front().arrival, &peer});
  peer.received.erase(peer.order.front().sequence);
  peer.order.pop_front();
  --g_remembered;
  if (!peer.order.empty()) g_oldestFirst.emplace(peer.order.front().arrival, &peer);
}

void Remember(RelyPeer& peer, uint32_t sequence, int64_t now) {
  const uint64_t arrival = g_arrivals++;
  if (peer.order.empty()) g_oldestFirst.emplace(arrival, &peer);
  peer.received.insert(sequence);
  peer.order.push_back(Remembered{sequence, now, arrival});
  ++g_remembered;
}

void ErasePeer(PeerIt it) {
  if (!it->order.empty()) g_oldestFirst.erase({it->order.front().arrival, &*it});
  g_remembered -= it->order.size();
  g_peerIndex.erase(KeyOf(*it));
  g_peers.erase(it);
}

int64_t Now() { return Timing_Time(); }

uint32_t NextSequence() {
  const uint32_t n = g_relySequence++;
  if (g_relySequence == 0) g_relySequence = 1;
  return n;
}

void Seal(std::vector<uint8_t>& packet) {
  PutU32(packet.data(), CRC32_Calc(packet.data() + 4, static_cast<int64_t>(packet.size()) - 4));
}

std::vector<uint8_t> Build(uint8_t kind, uint32_t sequence, const void* body, size_t size) {
  std::vector<uint8_t> packet(kRelyHeaderSize + size);
  PutU32(packet.data() + 4, kind);
  PutU32(packet.data() + 8, sequence);
  if (size > 0) std::memcpy(packet.data() + kRelyHeaderSize, body, size);
  Seal(packet);
  return packet;
}

// Sends a prepared packet; the bytes sent, or a negative value. A socket that
// goes takes its packets and peers with it (Rely_ForgetSocket), so the
// pointer is always live here.
int64_t SendRaw(qzSocket* socket, const std::string& host, int32_t port, const std::vector<uint8_t>& packet) {
  if (socket == nullptr || socket->handle < 0) return -1;
  const int32_t r = socket->SendTo(host.c_str(), port, packet.data(), static_cast<int32_t>(packet.size()));
  return r < 0 ? r : static_cast<int64_t>(packet.size());
}

RelyPeer* FindPeer(qzSocket* socket, const char* host, int32_t port, bool create) {
  PeerKey key{socket, port, host};
  const auto found = g_peerIndex.find(key);
  if (found != g_peerIndex.end()) {
    g_peers.splice(g_peers.end(), g_peers, found->second);  // heard from now: the newest
    return &*found->second;
  }
  if (!create) return nullptr;
  if (g_peers.size() >= kRelyPeerLimit) ErasePeer(g_peers.begin());
  const int64_t now = Now();
  g_peers.push_back(RelyPeer{host, port, socket, {}, {}, {}, now});
  g_peerIndex.emplace(std::move(key), std::prev(g_peers.end()));
  return &g_peers.back();
}

void Forget(RelyPeer& peer, int64_t now) {
  while (!peer.order.empty() &&
         (now - peer.order.front().at > kRelyMemoryMicros || peer.order.size() > kRelyMemoryLimit)) {
    PopOldest(peer);
  }
}

// Forgets the oldest remembered number of any peer until the total is within
// its limit.
void ForgetOverall() {
  while (g_remembered > kRelyTotalMemoryLimit && !g_oldestFirst.empty()) {
    PopOldest(*g_oldestFirst.begin()->second);
  }
}

void SendAck(RelyPeer& peer) {
  if (peer.toAck.empty()) return;
  std::vector<uint8_t> body(peer.toAck.size() * 4);
  for (size_t i = 0; i < peer.toAck.size(); ++i) PutU32(body.data() + 4 * i, peer.toAck[i]);
  // An acknowledgement is not itself kept for resending: when it is lost, the
  // sender sends its packet again and that copy is acknowledged again.
  SendRaw(peer.socket, peer.host, peer.port, Build(kRelyAck, NextSequence(), body.data(), body.size()));
  peer.toAck.clear();
  peer.lastAck = Now();
}

// Notes an arriving number; false when it is a repeat. Either way it is to be
// acknowledged (again).
bool RecordIncoming(RelyPeer& peer, uint32_t sequence, int64_t now) {
  Forget(peer, now);
  peer.toAck.push_back(sequence);
  if (peer.received.count(sequence) != 0) return false;
  Remember(peer, sequence, now);
  ForgetOverall();
  return true;
}

}  // namespace

int64_t Rely_Send(qzSocket* socket, const char* host, int32_t port, const void* bytes, int32_t size) {
  if (g_queue.size() >= kRelyQueueLimit) {
    g_pReleaseConsole->Output("RELY: %zu packets wait for acknowledgement, send to %s:%d refused\n", g_queue.size(),
                              host, port);
    return -1;
  }
  std::string address;
  if (!Socket_ResolveToText(host, &address)) return -1;
  const uint32_t sequence = NextSequence();
  RelyPacket packet{sequence, Build(kRelyData, sequence, bytes, static_cast<size_t>(size)), host, address, port,
                    socket, Now(), 1};
  const int64_t sent = SendRaw(socket, packet.host, port, packet.bytes);
  g_queue.push_back(std::move(packet));
  g_queued[sequence] = std::prev(g_queue.end());
  if (sent < 0) return sent;
  if (sent <= kRelyHeaderSize) return -4;
  return sent - kRelyHeaderSize;
}

bool Rely_Unpack(qzSocket* socket, const uint8_t* datagram, int32_t length, const char* sender, int32_t senderPort,
                 const uint8_t** message, int32_t* messageLength) {
  if (length < 8) return false;
  const uint8_t kind = datagram[4];
  if ((kind == kRelyData || kind == kRelyAck) && length < kRelyHeaderSize) return false;
  if (CRC32_Calc(datagram + 4, length - 4) != GetU32(datagram)) {
    g_pReleaseConsole->Output("RELY: crc on incoming packet from %s:%d does not match, discarding!\n", sender,
                              senderPort);
    return false;
  }
  const int64_t now = Now();
  switch (kind) {
    case kRelyPlain:
      *message = datagram + 8;
      *messageLength = length - 8;
      return true;
    case kRelyData: {
      RelyPeer* peer = FindPeer(socket, sender, senderPort, true);
      const uint32_t sequence = GetU32(datagram + 8);
      const bool fresh = RecordIncoming(*peer, sequence, now);
      if (peer->toAck.size() >= kRelyAckBatch) SendAck(*peer);
      if (!fresh) {
        g_pReleaseConsole->Output("Already received packet %d from %s:%d\n", static_cast<int>(sequence), sender,
                                  senderPort);
        return false;
      }
      *message = datagram + kRelyHeaderSize;
      *messageLength = length - kRelyHeaderSize;
      return true;
    }
    case kRelyAck: {
      // Only packets this socket sent to the acknowledging address and port
      // are settled by it.
      const int32_t count = (length - kRelyHeaderSize) / 4;
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t sequence = GetU32(datagram + kRelyHeaderSize + 4 * i);
        const auto found = g_queued.find(sequence);
        if (found == g_queued.end()) continue;
        const RelyPacket& p = *found->second;
        if (p.socket == socket && p.port == senderPort && p.address == sender) Dequeue(found->second);
      }
      return false;
    }
    default:
      g_pReleaseConsole->Output("RELY: malformed packet from %s:%d (unknown type).  discarding!\n", sender,
                                senderPort);
      return false;
  }
}

void Rely_Update() {
  int64_t now = Now();
  for (RelyPeer& peer : g_peers) {
    if (!peer.toAck.empty() && now - peer.lastAck > kRelyAckInterval) SendAck(peer);
  }
  now = Now();
  // Resent packets go to the tail with the current time, so the walk stops at them.
  size_t walk = g_queue.size();
  while (walk-- > 0 && !g_queue.empty() && now - g_queue.front().sentAt > kRelyResendInterval) {
    const auto it = g_queue.begin();
    RelyPacket& packet = *it;
    if (packet.sends >= kRelyMaxSends) {
      g_pReleaseConsole->Output("RELY: packet %u to %s:%d not acknowledged after %d sends, dropping\n",
                                packet.sequence, packet.host.c_str(), packet.port, packet.sends);
      Dequeue(it);
      continue;
    }
    if (SendRaw(packet.socket, packet.host, packet.port, packet.bytes) < 0) {
      Dequeue(it);
      continue;
    }
    ++packet.sends;
    packet.sentAt = now;
    g_queue.splice(g_queue.end(), g_queue, it);  // the look-up's iterator stays valid
  }
}

void Rely_ForgetSocket(qzSocket* socket) {
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    const auto next = std::next(it);
    if (it->socket == socket) Dequeue(it);
    it = next;
  }
  for (auto it = g_peers.begin(); it != g_peers.end();) {
    const auto next = std::next(it);
    if (it->socket == socket) ErasePeer(it);
    it = next;
  }
}

void Rely_Reset() {
  g_queue.clear();
  g_queued.clear();
  g_peers.clear();
  g_peerIndex.clear();
  g_oldestFirst.clear();
  g_remembered = 0;
}

size_t Rely_QueuedCount() { return g_queue.size(); }

size_t Rely_PendingAckCount() {
  size_t n = 0;
  for (const RelyPeer& p : g_peers) n += p.toAck.size();
  return n;
}

size_t Rely_RememberedCount() { return g_remembered; }
