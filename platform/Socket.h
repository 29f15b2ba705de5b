// Non-blocking IPv4 TCP sockets with bounded waits, and host lookup. The downloader's socket client
// and the test servers reach the network only through the one Network of the process, so tests can
// swap in a wrapper that fails a lookup, refuses a connection or never completes one.
//
// Addresses are IPv4 in network byte order, as inet_addr gives them: the first byte in memory is
// the first number of the dotted text. Errors leave the system's code in platform::LastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Outcome of one send or receive call on a non-blocking socket.
enum class IoStatus {
  kOk,          // bytes moved (*done > 0)
  kWouldBlock,  // nothing can move now (also a full send buffer); wait and try again
  kClosed,      // receive only: the peer closed its side (orderly end of the stream)
  kError,       // the connection failed or was reset
};

// Outcome of a bounded wait.
enum class WaitStatus {
  kReady,    // the condition holds
  kTimeout,  // the time ran out first
  kError,    // the socket failed (for a connection under way: it was refused or could not be made)
};

// One TCP socket. A socket may be used by two threads at once when one of them only sends and the
// other only receives (the socket client's send and receive threads); every other call belongs
// to the thread that owns the socket. Destroying the socket closes it.
class Socket {
 public:
  virtual ~Socket() = default;

  // Options; each returns false (with LastError set) when the system refuses it.
  virtual bool SetNonBlocking() = 0;
  virtual bool SetNoDelay() = 0;       // TCP_NODELAY = 1
  virtual bool SetReuseAddress() = 0;  // SO_REUSEADDR = 1
  virtual bool SetAbortiveClose() = 0; // SO_LINGER on with time-out 0: closing resets the connection
  virtual bool SetKeepAlive() = 0;     // SO_KEEPALIVE = 1

  // Starts a connection. kOk: connected at once; kWouldBlock: under way, see WaitConnected;
  // kError: failed at once.
  virtual IoStatus StartConnect(uint32_t address, uint16_t port) = 0;
  // Waits up to ms for a connection under way: kReady connected, kTimeout still under way,
  // kError refused or failed.
  virtual WaitStatus WaitConnected(uint32_t ms) = 0;
  // Waits up to ms until a receive would not block (data, end of stream or an error is waiting).
  virtual WaitStatus WaitReadable(uint32_t ms) = 0;
  // Waits up to ms until a send would not block.
  virtual WaitStatus WaitWritable(uint32_t ms) = 0;

  // Sends up to n bytes; *sent is the count taken (0 unless kOk).
  virtual IoStatus Send(const void* data, size_t n, size_t* sent) = 0;
  // Receives up to n bytes; *got is the count (0 unless kOk).
  virtual IoStatus Receive(void* buffer, size_t n, size_t* got) = 0;
  // As Receive, but leaves the bytes waiting (MSG_PEEK).
  virtual IoStatus Peek(void* buffer, size_t n, size_t* got) = 0;
  // Shuts the sending side down (the peer sees the end of the stream); errors are ignored.
  virtual void ShutdownSend() = 0;
  // Closes the socket now; later calls fail. Safe to call twice.
  virtual void Close() = 0;

  // Server side, for the test servers. Bind with port 0 takes any free port (see LocalPort).
  virtual bool Bind(uint32_t address, uint16_t port) = 0;
  virtual bool Listen(int backlog) = 0;
  virtual uint16_t LocalPort() = 0;
  // Waits up to ms for a connection and accepts it; the new socket is already non-blocking.
  // Null when none came in time (LastError 0) or on an error.
  virtual std::unique_ptr<Socket> Accept(uint32_t ms) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // A new IPv4 TCP socket (blocking until SetNonBlocking); null on failure.
  virtual std::unique_ptr<Socket> NewTcpSocket() = 0;
  // The first IPv4 address of a host name (or dotted text); false when the lookup fails. May block
  // for as long as the system's resolver takes.
  virtual bool LookupHost(const std::string& host, uint32_t* address) = 0;
};

// The Network of this build. Never null.
Network* GetNetwork();
// Replaces the Network for tests (null restores the build's own); returns the previous one.
// Call while no socket client runs.
Network* SetNetworkForTesting(Network* network);

// A Network that forwards every call; tests derive from it and override what they fault.
class NetworkWrapper : public Network {
 public:
  explicit NetworkWrapper(Network* target) : target_(target) {}
  std::unique_ptr<Socket> NewTcpSocket() override { return target_->NewTcpSocket(); }
  bool LookupHost(const std::string& h, uint32_t* a) override { return target_->LookupHost(h, a); }

 protected:
  Network* target() const { return target_; }

 private:
  Network* target_;
};

// An address from its four numbers (MakeIpv4(127, 0, 0, 1) is the loopback address).
uint32_t MakeIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// Strict dotted IPv4 text: four decimal numbers 0..255 without leading zeros, separated by dots;
// false for anything else (inet_addr would also take "127.1" and hex or octal forms).
bool ParseIpv4(const std::string& text, uint32_t* address);
// "%d.%d.%d.%d" of the address bytes in network order.
std::string FormatIpv4(uint32_t address);

}  // namespace platform
