// What the BSD-socket and the Winsock implementations share: the two APIs spell the IPv4 address,
// the host lookup and the results of send and recv alike, so the code that uses them is written
// once here. Included by each implementation after its own system headers (netdb.h and
// netinet/in.h, or winsock2.h and ws2tcpip.h), which declare what this uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Socket.h"

namespace platform {
namespace socket_calls {

inline struct sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  return sa;
}

// Binds a socket (a descriptor or a SOCKET) to the IPv4 address and port.
template <class Handle>
bool BindIpv4(Handle handle, uint32_t address, uint16_t port) {
  struct sockaddr_in sa = MakeAddress(address, port);
  return ::bind(handle, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
}

// The local port of a bound socket, 0 when it cannot be read. Length is the API's type for the
// length of an address (socklen_t, int).
template <class Length, class Handle>
uint16_t LocalPortOf(Handle handle) {
  struct sockaddr_in sa;
  Length len = sizeof sa;
  if (getsockname(handle, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The first IPv4 address of host (network byte order); false when it has none or is empty.
inline bool LookupIpv4(const std::string& host, uint32_t* address) {
  if (host.empty()) return false;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (struct addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
      *address = reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

// The outcome of a send that returned r for n bytes (wouldBlock: the system's error says "try
// again", read only when r < 0).
inline IoStatus SendResult(long long r, size_t n, bool wouldBlock, size_t* sent) {
  *sent = 0;
  if (r >= 0) {
    *sent = static_cast<size_t>(r);
    return r > 0 || n == 0 ? IoStatus::kOk : IoStatus::kWouldBlock;
  }
  return wouldBlock ? IoStatus::kWouldBlock : IoStatus::kError;
}

// The outcome of a recv that returned r for a buffer of n bytes: 0 from a non-empty read is the
// peer's orderly end.
inline IoStatus ReceiveResult(long long r, size_t n, bool wouldBlock, size_t* got) {
  *got = 0;
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return IoStatus::kOk;
  }
  if (r == 0) return n == 0 ? IoStatus::kOk : IoStatus::kClosed;
  return wouldBlock ? IoStatus::kWouldBlock : IoStatus::kError;
}

}  // namespace socket_calls
}  // namespace platform
