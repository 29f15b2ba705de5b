// BSD sockets for the native build.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "platform/Socket.h"
#include "platform/common/SocketCalls.h"

namespace platform {

namespace {

// With these errors the call moved nothing but may succeed later, so Send, Recv and Accept do not
// treat them as failures.
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR; }

// poll() on one descriptor; EINTR counts as a time-out (the callers loop in short slices).
int PollOne(int fd, short events, uint32_t ms, short* revents) {
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int r = ::poll(&p, 1, static_cast<int>(ms));
  if (r < 0 && errno == EINTR) r = 0;
  *revents = p.revents;
  return r;
}

// Owns the descriptor: the destructor closes it, and Close sets fd_ to -1 so that a second close
// cannot hit a number the system has since reused.
class PosixSocket : public Socket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { Close(); }

  bool SetNonBlocking() override {
    int flags = fcntl(fd_, F_GETFL, 0);
    return flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  bool SetNoDelay() override { return SetInt(IPPROTO_TCP, TCP_NODELAY, 1); }
  bool SetReuseAddress() override { return SetInt(SOL_SOCKET, SO_REUSEADDR, 1); }
  // Linger on with a time of 0 makes close drop unsent data and reset the connection instead of
  // ending it in the normal way.
  bool SetAbortiveClose() override {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
  }
  bool SetKeepAlive() override { return SetInt(SOL_SOCKET, SO_KEEPALIVE, 1); }

  IoStatus StartConnect(uint32_t address, uint16_t port) override {
    struct sockaddr_in sa = socket_calls::MakeAddress(address, port);
    if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) return IoStatus::kOk;
    // After EINTR the connection attempt goes on in the background, just as with EINPROGRESS, so
    // the caller waits for it with WaitConnected in both cases.
    if (errno == EINPROGRESS || errno == EINTR) return IoStatus::kWouldBlock;
    return IoStatus::kError;
  }

  WaitStatus WaitConnected(uint32_t ms) override {
    short revents = 0;
    int r = PollOne(fd_, POLLOUT, ms, &revents);
    if (r < 0) return WaitStatus::kError;
    if (r == 0) return WaitStatus::kTimeout;
    // Writable only means that the attempt has ended; SO_ERROR tells how. Its value is copied to
    // errno, so a refused connection leaves ECONNREFUSED there for the caller.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return WaitStatus::kError;
    if (error != 0) { errno = error; return WaitStatus::kError; }
    if (revents & (POLLERR | POLLNVAL)) return WaitStatus::kError;
    return WaitStatus::kReady;
  }

  WaitStatus WaitReadable(uint32_t ms) override { return Wait(POLLIN, ms); }
  WaitStatus WaitWritable(uint32_t ms) override { return Wait(POLLOUT, ms); }

  IoStatus Send(const void* data, size_t n, size_t* sent) override {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    // errno is looked at only when r is negative, as a successful call may leave an old value in
    // it.
    return socket_calls::SendResult(r, n, r < 0 && WouldBlock(errno), sent);
  }
  IoStatus Receive(void* buffer, size_t n, size_t* got) override { return Recv(buffer, n, got, 0); }
  IoStatus Peek(void* buffer, size_t n, size_t* got) override { return Recv(buffer, n, got, MSG_PEEK); }

  void ShutdownSend() override {
    // Closes the sending half only: the peer reads end of stream, while data it still sends can be
    // received here.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool Bind(uint32_t address, uint16_t port) override { return socket_calls::BindIpv4(fd_, address, port); }
  bool Listen(int backlog) override { return ::listen(fd_, backlog) == 0; }
  uint16_t LocalPort() override { return socket_calls::LocalPortOf<socklen_t>(fd_); }
  std::unique_ptr<Socket> Accept(uint32_t ms) override {
    // A plain time-out does not set errno, so an old error would otherwise look like the reason
    // for the null result.
    errno = 0;
    if (Wait(POLLIN, ms) != WaitStatus::kReady) return nullptr;
    // The accepted socket is non-blocking from the start, unlike one from NewTcpSocket, which
    // blocks until SetNonBlocking is called.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A client that gave up between the poll and the accept is no fault of the listener, so
      // errno goes back to 0 and the caller can try again.
      if (WouldBlock(errno) || errno == ECONNABORTED) errno = 0;
      return nullptr;
    }
    return std::make_unique<PosixSocket>(fd);
  }

 private:
  bool SetInt(int level, int name, int value) {
    return setsockopt(fd_, level, name, &value, sizeof value) == 0;
  }
  WaitStatus Wait(short events, uint32_t ms) {
    short revents = 0;
    int r = PollOne(fd_, events, ms, &revents);
    if (r < 0) return WaitStatus::kError;
    if (r == 0) return WaitStatus::kTimeout;
    // An error or hang-up makes the next call report it, so it counts as ready.
    return (revents & POLLNVAL) ? WaitStatus::kError : WaitStatus::kReady;
  }
  IoStatus Recv(void* buffer, size_t n, size_t* got, int flags) {
    const ssize_t r = ::recv(fd_, buffer, n, flags);
    return socket_calls::ReceiveResult(r, n, r < 0 && WouldBlock(errno), got);
  }

  int fd_;
};

class PosixNetwork : public Network {
 public:
  std::unique_ptr<Socket> NewTcpSocket() override {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixSocket>(fd);
  }
  bool LookupHost(const std::string& host, uint32_t* address) override {
    return socket_calls::LookupIpv4(host, address);
  }
};

}  // namespace

Network* DefaultNetwork() {
  // Built on the first call and shared by all callers, who must not delete it.
  static PosixNetwork network;
  return &network;
}

}  // namespace platform
