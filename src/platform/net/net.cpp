// The network layer over POSIX sockets (see net.h).
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Wraps the POSIX socket calls behind int64_t handles: a call that fails copies errno into a
// per-thread variable and returns -1, and Net_LastError reads it back. Success does not clear that
// variable, so it has meaning only right after a failure on the same thread. A non-blocking client
// opens a socket, connects, asks Net_IsInProgress about the error, polls with Net_WaitConnect,
// then sends and receives. The error table stands apart from this path and only translates errno
// values for messages. Name lookup and the interface watch hand their results to callbacks.
thread_local int32_t t_lastError = 0;

// Must run straight after the failed system call, before another call can overwrite errno. The -1
// lets callers return it directly, also where it widens to a 64-bit handle or count.
int32_t Fail() {
  t_lastError = errno;
  return -1;
}

int32_t SetInt(int64_t handle, int level, int name, int value) {
  if (setsockopt(static_cast<int>(handle), level, name, &value, sizeof value) != 0) return Fail();
  return 0;
}

// Zero or a negative time leaves the timeval at zero, which the system takes as no timeout at all:
// the call may then wait without limit.
int32_t SetTime(int64_t handle, int name, int32_t milliseconds) {
  timeval tv{};
  if (milliseconds > 0) {
    tv.tv_sec = milliseconds / 1000;
    // The remainder is below 1000, so the microseconds stay below one million, as the system
    // requires: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = (milliseconds % 1000) * 1000;
  }
  if (setsockopt(static_cast<int>(handle), SOL_SOCKET, name, &tv, sizeof tv) != 0) return Fail();
  return 0;
}

// The errors the socket layer names in its log lines, with the numbers and
// texts its messages have always shown.
struct ErrorEntry {
  int32_t error;
  uint32_t number;
  const char* name;  // null: numbered but never named in a log line
  const char* text;
};
// Rows without a name still translate the number: ECONNRESET gives 10054 but a null name and text.
// EAGAIN needs no row of its own because Linux gives it the same value as EWOULDBLOCK.
const ErrorEntry kErrors[] = {
    {EINTR, 10004, "WSAEINTR", "interrupted system call"},
    {EBADF, 10009, "WSAEBADF", "bad file number"},
    {EACCES, 10013, "WSAEACCES", "permission denied"},
    {EFAULT, 10014, "WSAEFAULT", "bad address"},
    {EINVAL, 10022, "WSAEINVAL", "invalid argument"},
    {EMFILE, 10024, "WSAEMFILE", "too many open files"},
    {EWOULDBLOCK, 10035, "WSAEWOULDBLOCK", "operation would block"},
    {EINPROGRESS, 10036, "WSAEINPROGRESS", "operation now in progress"},
    {EALREADY, 10037, "WSAEALREADY", "operation already in progress"},
    {ENOTSOCK, 10038, "WSAENOTSOCK", "socket operation on non-socket"},
    {EDESTADDRREQ, 10039, "WSAEDESTADDRREQ", "destination address required"},
    {EMSGSIZE, 10040, "WSAEMSGSIZE", "message too long"},
    {EPROTOTYPE, 10041, "WSAEPROTOTYPE", "protocol wrong type for socket"},
    {ENOPROTOOPT, 10042, "WSAENOPROTOOPT", "bad protocol option / protocol not available"},
    {EPROTONOSUPPORT, 10043, "WSAEPROTONOSUPPORT", "protocol not suppported"},
    {EOPNOTSUPP, 10045, "WSAEOPNOTSUPP", "operation not supported on socket"},
    {ETIMEDOUT, 10060, "WSAETIMEDOUT", "Connection timed out."},
    {ECONNREFUSED, 10061, "WSAECONNREFUSED", "Connection refused."},
    {EAFNOSUPPORT, 10047, nullptr, nullptr},
    {EADDRINUSE, 10048, nullptr, nullptr},
    {EADDRNOTAVAIL, 10049, nullptr, nullptr},
    {ENETDOWN, 10050, nullptr, nullptr},
    {ENETUNREACH, 10051, nullptr, nullptr},
    {ECONNABORTED, 10053, nullptr, nullptr},
    {ECONNRESET, 10054, nullptr, nullptr},
    {ENOBUFS, 10055, nullptr, nullptr},
    {EISCONN, 10056, nullptr, nullptr},
    {ENOTCONN, 10057, nullptr, nullptr},
    {EHOSTDOWN, 10064, nullptr, nullptr},
    {EHOSTUNREACH, 10065, nullptr, nullptr},
};

const ErrorEntry* FindError(int32_t error) {
  for (const ErrorEntry& e : kErrors) {
    if (e.error == error) return &e;
  }
  return nullptr;
}

}  // namespace

int32_t Net_LastError() { return t_lastError; }

int64_t Net_OpenSocket(bool datagram) {
  // Close-on-exec is set in the creating call itself, so a process started from another thread in
  // between cannot inherit the socket.
  const int fd = datagram ? socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                          : socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail();
  return fd;
}

void Net_Close(int64_t handle) {
  if (handle >= 0) close(static_cast<int>(handle));
}

int32_t Net_SetNoDelay(int64_t handle, bool on) { return SetInt(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// When on with 0 seconds, closing a TCP socket drops unsent data and resets the connection; with
// more, close may wait that long for the data to go out.
int32_t Net_SetLinger(int64_t handle, bool on, int32_t seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  if (setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail();
  return 0;
}

int32_t Net_SetV6Only(int64_t handle, bool on) { return SetInt(handle, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

int32_t Net_SetNonBlocking(int64_t handle, bool on) {
  const int fd = static_cast<int>(handle);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is changed.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Fail();
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, wanted) != 0) return Fail();
  return 0;
}

int32_t Net_SetReceiveTimeout(int64_t handle, int32_t milliseconds) { return SetTime(handle, SO_RCVTIMEO, milliseconds); }
int32_t Net_SetSendTimeout(int64_t handle, int32_t milliseconds) { return SetTime(handle, SO_SNDTIMEO, milliseconds); }
int32_t Net_SetReuseAddress(int64_t handle, bool on) { return SetInt(handle, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

int32_t Net_PendingError(int64_t handle, int32_t* error) {
  int value = 0;
  socklen_t length = sizeof value;
  // Reading SO_ERROR also clears it, so a second call reports 0 unless a new error has come up. On
  // failure *error is left as it was.
  if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &value, &length) != 0) return Fail();
  *error = value;
  return 0;
}

int32_t Net_Bind(int64_t handle, const NetAddress& address) {
  if (bind(static_cast<int>(handle), address.Get(), address.length) != 0) return Fail();
  return 0;
}

int32_t Net_Listen(int64_t handle, int32_t backlog) {
  if (listen(static_cast<int>(handle), backlog) != 0) return Fail();
  return 0;
}

int64_t Net_Accept(int64_t handle, NetAddress* peer) {
  // Goes in as the room available and comes back as the size of the peer's address. The accepted
  // socket does not take over O_NONBLOCK from the listener on Linux.
  socklen_t length = sizeof peer->storage;
  const int fd = accept4(static_cast<int>(handle), peer->Get(), &length, SOCK_CLOEXEC);
  if (fd < 0) return Fail();
  peer->length = length;
  return fd;
}

int32_t Net_Connect(int64_t handle, const NetAddress& address) {
  if (connect(static_cast<int>(handle), address.Get(), address.length) != 0) return Fail();
  return 0;
}

bool Net_IsInProgress(int32_t error) { return error == EINPROGRESS || error == EWOULDBLOCK || error == EAGAIN; }

int64_t Net_Send(int64_t handle, const void* data, size_t length) {
  // A stream may take fewer bytes than asked, so the caller must send the rest from the returned
  // count. With MSG_NOSIGNAL a closed peer shows as EPIPE instead of a signal that ends the
  // process.
  const ssize_t n = send(static_cast<int>(handle), data, length, MSG_NOSIGNAL);
  if (n < 0) return Fail();
  return n;
}

int64_t Net_SendNoWait(int64_t handle, const void* data, size_t length) {
  // MSG_DONTWAIT holds for this one call and leaves the socket's own blocking mode alone.
  const ssize_t n = send(static_cast<int>(handle), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return Fail();
  return n;
}

// EINTR counts too: nothing was taken, so the same bytes can be offered again later.
bool Net_IsWouldBlock(int32_t error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int64_t Net_Receive(int64_t handle, void* into, size_t size) {
  // On a stream, 0 for a non-empty buffer means the peer has finished sending; it is not an error.
  const ssize_t n = recv(static_cast<int>(handle), into, size, 0);
  if (n < 0) return Fail();
  return n;
}

int64_t Net_ReceiveFrom(int64_t handle, void* into, size_t size, NetAddress* sender) {
  socklen_t length = sizeof sender->storage;
  // A datagram longer than size is cut and its rest is lost; Net_BytesAvailable can tell the size
  // beforehand.
  const ssize_t n = recvfrom(static_cast<int>(handle), into, size, MSG_DONTWAIT, sender->Get(), &length);
  if (n < 0) return Fail();
  sender->length = length;
  return n;
}

int64_t Net_SendTo(int64_t handle, const void* data, size_t length, const NetAddress& to) {
  const ssize_t n = sendto(static_cast<int>(handle), data, length, MSG_NOSIGNAL, to.Get(), to.length);
  if (n < 0) return Fail();
  return n;
}

// A 0 can mean nothing waiting, an empty datagram or a failure; only the failure changes
// Net_LastError.
int64_t Net_BytesAvailable(int64_t handle) {
  int count = 0;
  if (ioctl(static_cast<int>(handle), FIONREAD, &count) != 0) {
    Fail();
    return 0;
  }
  return count;
}

int32_t Net_WaitConnect(int64_t handle, int32_t milliseconds) {
  pollfd p{};
  p.fd = static_cast<int>(handle);
  p.events = POLLOUT;
  int n;
  do {
    // A negative time would make poll wait for ever, so it only looks instead. After a signal the
    // wait starts again with the full time, so the total can exceed milliseconds.
    n = poll(&p, 1, milliseconds < 0 ? 0 : milliseconds);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return 0;
  // A refused or failed connect shows as writable with an error condition; only
  // a clean writable socket with no pending error is connected.
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return -1;
  if ((p.revents & POLLOUT) == 0) return 0;
  // Net_PendingError takes the error off the socket, so a later query no longer finds the cause of
  // a failure seen here.
  int32_t pending = 0;
  if (Net_PendingError(handle, &pending) != 0 || pending != 0) return -1;
  return 1;
}

bool Net_Lookup(const char* host, void (*visit)(const sockaddr*, uint32_t, void*), void* user) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type asked for, the same address can come back once per type, so visit must
  // cope with duplicates.
  hints.ai_flags = AI_ADDRCONFIG | AI_ALL;
  addrinfo* results = nullptr;
  // getaddrinfo returns its own error codes, which are not stored in Net_LastError.
  if (getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr) return false;
  // The addresses belong to the result list, which is freed after the loop: visit must copy what
  // it wants to keep.
  for (addrinfo* r = results; r != nullptr; r = r->ai_next) visit(r->ai_addr, r->ai_addrlen, user);
  freeaddrinfo(results);
  return true;
}

bool Net_NumericText(const sockaddr* address, char* into, size_t size) {
  if (address->sa_family == AF_INET) {
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, into, size) != nullptr;
  }
  if (address->sa_family == AF_INET6) {
    return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, into, size) != nullptr;
  }
  return false;
}

const char* Net_ErrorName(int32_t error) {
  // Null has two causes: the error has no row, or its row has no name, as with ENETDOWN.
  const ErrorEntry* e = FindError(error);
  return e != nullptr ? e->name : nullptr;
}

const char* Net_ErrorText(int32_t error) {
  const ErrorEntry* e = FindError(error);
  return e != nullptr ? e->text : nullptr;
}

uint32_t Net_ErrorNumber(int32_t error) {
  const ErrorEntry* e = FindError(error);
  return e != nullptr ? e->number : static_cast<uint32_t>(error);
}

bool Net_HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// ================================================================ broadcast

int32_t Net_SetBroadcast(int64_t handle, bool on) { return SetInt(handle, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

namespace {
int32_t GroupOption(int64_t handle, int option, const uint8_t* group, uint32_t interfaceIndex) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group, 16);
  // Index 0 leaves the choice of interface to the system.
  request.ipv6mr_interface = interfaceIndex;
  if (setsockopt(static_cast<int>(handle), IPPROTO_IPV6, option, &request, sizeof request) != 0) return Fail();
  return 0;
}
}  // namespace

int32_t Net_JoinGroupV6(int64_t handle, const uint8_t* group, uint32_t interfaceIndex) {
  return GroupOption(handle, IPV6_JOIN_GROUP, group, interfaceIndex);
}
int32_t Net_LeaveGroupV6(int64_t handle, const uint8_t* group, uint32_t interfaceIndex) {
  return GroupOption(handle, IPV6_LEAVE_GROUP, group, interfaceIndex);
}

// Adds to the set without emptying it, so a caller that wants only the present interfaces must
// clear it first.
bool Net_LinkLocalInterfaces(std::set<uint32_t>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(), false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    // Tests the first ten bits: FE 80 up to FE BF pass, FE C0 does not. An interface may also be
    // listed without any address, hence the null test before.
    if (b[0] != 0xFE || (b[1] & 0xC0) != 0x80) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    // Index 0 means the name no longer resolves, for instance because the interface went away
    // after it was listed.
    if (index != 0) out->insert(index);
  }
  freeifaddrs(list);
  return true;
}

// Only the first call's callback is used. Later calls return that first result, and a failed start
// is not tried again.
int32_t Net_WatchInterfaces(void (*changed)()) {
  static std::once_flag once;
  static int32_t result = -1;
  std::call_once(once, [changed] {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      Fail();
      return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Fail();
      close(fd);
      return;
    }
    // The thread lives as long as the process; it only reports that something
    // changed, and the main thread looks at the interfaces itself.
    std::thread([fd, changed] {
      char block[8192];
      while (true) {
        const ssize_t n = recv(fd, block, sizeof block, 0);
        // ENOBUFS means reports were lost because the queue overflowed, so it counts as a change.
        // An interrupted wait also calls changed, which must therefore tolerate calls without a
        // real change.
        if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
        changed();
      }
    }).detach();
    result = 0;
  });
  return result;
}
