// Reliable UDP: a UDP socket switched to reliable mode (network_set_config 2)
// sends each network_send_udp message with a checksum and a sequence number,
// drops damaged and repeated datagrams, acknowledges what it received about
// once a second and sends again, every three seconds, what was not
// acknowledged. Both ends must be in reliable mode.
//
// Packet, little-endian, the whole UDP payload: CRC-32 (CRC32_Calc) of the
// bytes from offset 4; the kind (0 plain, 1 data, 2 acknowledgement; only the
// byte at offset 4 is read); the sequence number (kinds 1 and 2); the body
// (kind 1 the message, kind 2 the acknowledged numbers, 4 bytes each). Kind 0
// carries its message from offset 8. Sequence numbers are shared by every
// socket of the process and start at a random point in each process.
//
// The built-ins send through Rely_Send, the datagram reader unwraps through
// Rely_Unpack and the network poll runs Rely_Update; all on the main thread
// under "SocketMutex". This module owns the resend queue and the peer records.
#pragma once

#include <cstddef>
#include <cstdint>

class qzSocket;

// Kinds of the packet's second word.
constexpr uint8_t kRelyPlain = 0, kRelyData = 1, kRelyAck = 2;
constexpr int32_t kRelyHeaderSize = 12;
// Timers, in microseconds.
constexpr int64_t kRelyResendInterval = 3000000;
constexpr int64_t kRelyAckInterval = 1000000;
// A packet is sent this many times in all, then dropped with a "RELY:" line: a
// peer that has gone would otherwise be sent to for ever.
constexpr int32_t kRelyMaxSends = 10;
// A peer remembers the numbers it received for as long as their sender may
// still send them again (every try, plus slack for slow frames), so a late
// copy is known as a repeat.
constexpr int64_t kRelyMemoryMicros = (kRelyMaxSends + 2) * kRelyResendInterval;
// Numbers one peer remembers at most; past it the oldest are forgotten.
constexpr size_t kRelyMemoryLimit = 65536;
// Numbers remembered over all peers at most (about 60 MB): with a full peer
// table each peer's own limit would allow tens of millions, which a sender
// forging source ports could fill. Past it the oldest number of any peer is
// forgotten first.
constexpr size_t kRelyTotalMemoryLimit = size_t{1} << 20;
// Numbers waiting for acknowledgement that make one acknowledgement go at
// once rather than at the next tick: it keeps every packet small.
constexpr size_t kRelyAckBatch = 255;
// Unacknowledged packets kept at most; a send beyond is refused.
constexpr size_t kRelyQueueLimit = 8192;
// Peer records kept at most; the one heard from longest ago goes first.
constexpr size_t kRelyPeerLimit = 1024;

// The reliable branch of network_send_udp: the message size, or a negative
// value (a failed first send still queues the packet, so it is tried again).
int64_t Rely_Send(qzSocket* socket, const char* host, int32_t port, const void* bytes, int32_t size);
// Unwraps one datagram of a reliable socket: true with the message inside it
// (pointing into the datagram), false when it is dropped or carried none.
bool Rely_Unpack(qzSocket* socket, const uint8_t* datagram, int32_t length, const char* sender, int32_t senderPort,
                 const uint8_t** message, int32_t* messageLength);
// The timers: acknowledgements due, resends due.
void Rely_Update();
// Forgets a socket that is going: its queued packets and its peers.
void Rely_ForgetSocket(qzSocket* socket);
// Drops everything (shutdown, tests).
void Rely_Reset();

// For tests: packets waiting for acknowledgement, and numbers received and not
// yet acknowledged, over all sockets.
size_t Rely_QueuedCount();
size_t Rely_PendingAckCount();
// For tests: received numbers remembered, over all peers.
size_t Rely_RememberedCount();
