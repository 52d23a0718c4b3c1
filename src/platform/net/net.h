// The network layer: the few socket operations the engine's socket object needs,
// over POSIX sockets. Every socket is an IPv6 socket; with IPv6-only off it
// reaches IPv4 peers through IPv4-mapped addresses. Handles are plain file
// descriptors (-1 for none). Failures are results: -1 with the cause kept in
// Net_LastError(), which the socket layer turns into its documented texts with
// Net_ErrorName / Net_ErrorText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

struct sockaddr;

// A resolved IPv6 address with its length (a sockaddr_in6 in the first bytes).
// 128 bytes so any address family the system returns fits.
struct NetAddress {
  alignas(8) uint8_t storage[128] = {};
  uint32_t length = 0;
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(storage); }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(storage); }
};

// The cause of the calling thread's last failed call (an errno value).
int32_t Net_LastError();

// A new IPv6 stream (datagram false) or UDP datagram socket, close-on-exec; -1 on failure.
int64_t Net_OpenSocket(bool datagram);
void Net_Close(int64_t handle);

// Options; each returns 0 or -1.
int32_t Net_SetNoDelay(int64_t handle, bool on);
int32_t Net_SetLinger(int64_t handle, bool on, int32_t seconds);
int32_t Net_SetV6Only(int64_t handle, bool on);
int32_t Net_SetNonBlocking(int64_t handle, bool on);
int32_t Net_SetReceiveTimeout(int64_t handle, int32_t milliseconds);
int32_t Net_SetSendTimeout(int64_t handle, int32_t milliseconds);
int32_t Net_SetReuseAddress(int64_t handle, bool on);
// The pending error of the socket (SO_ERROR) into *error; 0 or -1.
int32_t Net_PendingError(int64_t handle, int32_t* error);

int32_t Net_Bind(int64_t handle, const NetAddress& address);
int32_t Net_Listen(int64_t handle, int32_t backlog);
// A new handle, the peer's address filled in; -1 on failure.
int64_t Net_Accept(int64_t handle, NetAddress* peer);
// 0 connected, -1 failed; a non-blocking connect under way fails with EINPROGRESS
// (Net_IsInProgress tells).
int32_t Net_Connect(int64_t handle, const NetAddress& address);
bool Net_IsInProgress(int32_t error);

// One send / receive; the count, or -1. Sends never raise SIGPIPE.
int64_t Net_Send(int64_t handle, const void* data, size_t length);
// One send that never waits, even on a blocking socket: what the system takes
// now, or -1 (Net_IsWouldBlock tells when it took nothing because it is full).
int64_t Net_SendNoWait(int64_t handle, const void* data, size_t length);
bool Net_IsWouldBlock(int32_t error);
int64_t Net_Receive(int64_t handle, void* into, size_t size);
// One datagram, without waiting: its size (0 for an empty one), or -1 when none
// is there (or on an error, which it consumes).
int64_t Net_ReceiveFrom(int64_t handle, void* into, size_t size, NetAddress* sender);
int64_t Net_SendTo(int64_t handle, const void* data, size_t length, const NetAddress& to);
// Bytes readable now (for a datagram socket: the size of the next datagram); 0
// on failure.
int64_t Net_BytesAvailable(int64_t handle);

// Waits up to `milliseconds` (0: only looks) for a connect to end: 1 writable
// (connected), -1 an error condition, 0 nothing yet.
int32_t Net_WaitConnect(int64_t handle, int32_t milliseconds);

// Looks a name up (any family, any socket type, AI_ADDRCONFIG | AI_ALL); calls
// visit for each result in order. False when the lookup fails.
bool Net_Lookup(const char* host, void (*visit)(const sockaddr* address, uint32_t length, void* user),
                void* user);

// The numeric text of an IPv4 or IPv6 address (no mapping, no scope); false for
// any other family.
bool Net_NumericText(const sockaddr* address, char* into, size_t size);

// The documented name ("WSAECONNREFUSED") and text of an error, or null when the
// error is not one the socket layer reports.
const char* Net_ErrorName(int32_t error);
const char* Net_ErrorText(int32_t error);
// The documented number of an error as the engine's messages quote it (the
// socket error numbering, 10000 and up); an error without one keeps its value.
uint32_t Net_ErrorNumber(int32_t error);

// True when the text holds a control character (0x00-0x1F or 0x7F). Such a
// text may not go into a protocol head (an HTTP or WebSocket request line or
// header): a line break would end the line early and let the rest stand as
// lines of its own.
bool Net_HasControlCharacter(std::string_view text);

// ---------------------------------------------------------------- broadcast

int32_t Net_SetBroadcast(int64_t handle, bool on);
// Joins or leaves the IPv6 group (16 bytes) on one interface; 0 or -1.
int32_t Net_JoinGroupV6(int64_t handle, const uint8_t* group, uint32_t interfaceIndex);
int32_t Net_LeaveGroupV6(int64_t handle, const uint8_t* group, uint32_t interfaceIndex);
// The interfaces that have an IPv6 link-local address (fe80::/10); false when
// the system cannot list them.
bool Net_LinkLocalInterfaces(std::set<uint32_t>* out);
// Starts, once per process, a thread that calls `changed` whenever the system
// reports a change of links or IPv6 addresses (netlink). The callback must be
// cheap and thread-safe. 0, or -1 when the watch cannot start.
int32_t Net_WatchInterfaces(void (*changed)());
