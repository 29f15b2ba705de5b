// Winsock 2 sockets for the win32 build.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/Socket.h"
#include "platform/common/SocketCalls.h"

namespace platform {

namespace {

// Winsock must be started once per process before the first call; it stays up until exit.
void EnsureWinsock() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until WSAStartup has returned, so none
  // reaches a socket call too early.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// These errors mean "not now" rather than a broken socket; a non-blocking connect, for one,
// normally ends with WSAEWOULDBLOCK.
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAENOBUFS || e == WSAEINTR || e == WSAEINPROGRESS; }

// Winsock takes lengths as int: a larger request is shortened to INT_MAX instead of wrapping to a
// negative length.
int Clamp(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Owns one socket handle and closes it on destruction. Waiting is done with select, bounded by the
// caller's milliseconds, and the outcome of sends and receives is worked out by the shared
// socket_calls helpers.
class WinSocket : public Socket {
 public:
  explicit WinSocket(SOCKET s) : s_(s) {}
  ~WinSocket() override { Close(); }

  bool SetNonBlocking() override {
    u_long on = 1;
    return ioctlsocket(s_, FIONBIO, &on) == 0;
  }
  bool SetNoDelay() override { return SetInt(IPPROTO_TCP, TCP_NODELAY, 1); }
  bool SetReuseAddress() override { return SetInt(SOL_SOCKET, SO_REUSEADDR, 1); }
  // Lingering switched on with a time of zero makes closesocket drop unsent data and reset the
  // connection, so this has to be set before Close.
  bool SetAbortiveClose() override {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0;
  }
  bool SetKeepAlive() override { return SetInt(SOL_SOCKET, SO_KEEPALIVE, 1); }

  // On a non-blocking socket kWouldBlock is the usual answer here, and WaitConnected then learns
  // how the attempt ended.
  IoStatus StartConnect(uint32_t address, uint16_t port) override {
    struct sockaddr_in sa = socket_calls::MakeAddress(address, port);
    if (::connect(s_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) return IoStatus::kOk;
    return WouldBlock(WSAGetLastError()) ? IoStatus::kWouldBlock : IoStatus::kError;
  }

  // A connection that fails is reported in the exception set, not the write set.
  WaitStatus WaitConnected(uint32_t ms) override {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s_, &writable);
    FD_SET(s_, &failed);
    struct timeval tv = MakeTimeval(ms);
    // Windows ignores the first argument of select. The call overwrites the sets, so they are
    // filled anew for each wait.
    int r = select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return WaitStatus::kError;
    if (r == 0) return WaitStatus::kTimeout;
    int error = 0;
    int len = sizeof error;
    if (FD_ISSET(s_, &failed)) {
      // SO_ERROR yields the reason the connection failed; storing it as the thread's last error
      // lets the caller read it after kError.
      if (getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error)
        WSASetLastError(error);
      return WaitStatus::kError;
    }
    // Being writable is not taken as proof of a connection: the socket's own error must be zero
    // too.
    if (getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) return WaitStatus::kError;
    if (error != 0) { WSASetLastError(error); return WaitStatus::kError; }
    return WaitStatus::kReady;
  }

  WaitStatus WaitReadable(uint32_t ms) override { return Wait(true, ms); }
  WaitStatus WaitWritable(uint32_t ms) override { return Wait(false, ms); }

  IoStatus Send(const void* data, size_t n, size_t* sent) override {
    const int r = ::send(s_, static_cast<const char*>(data), Clamp(n), 0);
    return socket_calls::SendResult(r, n, r < 0 && WouldBlock(WSAGetLastError()), sent);
  }
  IoStatus Receive(void* buffer, size_t n, size_t* got) override { return Recv(buffer, n, got, 0); }
  // MSG_PEEK leaves the bytes queued, so the next Receive returns them again.
  IoStatus Peek(void* buffer, size_t n, size_t* got) override { return Recv(buffer, n, got, MSG_PEEK); }

  void ShutdownSend() override {
    // Ends only the sending direction; data from the peer can still be received.
    if (s_ != INVALID_SOCKET) ::shutdown(s_, SD_SEND);
  }
  void Close() override {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
      // Makes a second Close, or the destructor after a Close, do nothing; the old handle value
      // might by then belong to another socket.
      s_ = INVALID_SOCKET;
    }
  }

  bool Bind(uint32_t address, uint16_t port) override { return socket_calls::BindIpv4(s_, address, port); }
  bool Listen(int backlog) override { return ::listen(s_, backlog) == 0; }
  uint16_t LocalPort() override { return socket_calls::LocalPortOf<int>(s_); }
  std::unique_ptr<Socket> Accept(uint32_t ms) override {
    // Cleared so that a null result after a plain time-out does not carry an error left by an
    // earlier call.
    WSASetLastError(0);
    if (Wait(true, ms) != WaitStatus::kReady) return nullptr;
    SOCKET s = ::accept(s_, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      // A peer that gave up before being accepted, or a connection no longer there to take, looks
      // like a time-out to the caller: null with no error.
      if (WouldBlock(WSAGetLastError()) || WSAGetLastError() == WSAECONNRESET) WSASetLastError(0);
      return nullptr;
    }
    auto accepted = std::make_unique<WinSocket>(s);
    // On failure the unique_ptr closes the accepted socket.
    if (!accepted->SetNonBlocking()) return nullptr;
    return accepted;
  }

 private:
  static struct timeval MakeTimeval(uint32_t ms) {
    struct timeval tv;
    tv.tv_sec = static_cast<long>(ms / 1000);
    // The microseconds stay below one million: 2500 ms becomes 2 s and 500000 us. Zero ms makes
    // select return at once.
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    return tv;
  }
  bool SetInt(int level, int name, int value) {
    return setsockopt(s_, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
  }
  // Serves both directions; read chooses which set the socket is watched in, next to the exception
  // set.
  WaitStatus Wait(bool read, uint32_t ms) {
    if (s_ == INVALID_SOCKET) return WaitStatus::kError;
    fd_set set, failed;
    FD_ZERO(&set);
    FD_ZERO(&failed);
    FD_SET(s_, &set);
    FD_SET(s_, &failed);
    struct timeval tv = MakeTimeval(ms);
    int r = read ? select(0, &set, nullptr, &failed, &tv) : select(0, nullptr, &set, &failed, &tv);
    if (r == SOCKET_ERROR) return WaitStatus::kError;
    if (r == 0) return WaitStatus::kTimeout;
    // A failure shows up as an error from the next call, so it counts as ready.
    return WaitStatus::kReady;
  }
  IoStatus Recv(void* buffer, size_t n, size_t* got, int flags) {
    // The last error is looked at only when recv failed, since a successful call may leave an old
    // one standing.
    const int r = ::recv(s_, static_cast<char*>(buffer), Clamp(n), flags);
    return socket_calls::ReceiveResult(r, n, r < 0 && WouldBlock(WSAGetLastError()), got);
  }

  SOCKET s_;
};

class WinNetwork : public Network {
 public:
  // The new socket is still blocking, unlike those from Accept; the caller switches it with
  // SetNonBlocking.
  std::unique_ptr<Socket> NewTcpSocket() override {
    EnsureWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return nullptr;
    // Child processes (the game, a new launcher) must not inherit the socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return std::make_unique<WinSocket>(s);
  }
  bool LookupHost(const std::string& host, uint32_t* address) override {
    EnsureWinsock();
    return socket_calls::LookupIpv4(host, address);
  }
};

}  // namespace

// The network is built on the first call and shared by all callers, who must not delete it.
Network* DefaultNetwork() {
  static WinNetwork network;
  return &network;
}

}  // namespace platform
