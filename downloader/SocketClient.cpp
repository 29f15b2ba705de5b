/*
 * Runs one TCP connection on up to three threads and hands its bytes to the owner through a send
 * queue and a receive queue. Connect prepares a new socket and starts the connect thread, which
 * starts the send and receive threads once the connection stands. The receive thread queues the
 * response header line by line, then leaves the body in the socket until SetRemaining gives its
 * length, and from there queues blocks until that length is used up. Stop joins the threads before
 * it frees the socket and queues they share, so it has to run on the owner's thread, never on one
 * of the three.
 */
#include "downloader/SocketClient.h"

#include <algorithm>
#include <limits>

#include "platform/Env.h"
#include "text/ErrorPrompt.h"

namespace downloader {

namespace {
// Socket waits are 150 ms and queue or event waits 120 ms, so every thread sees its stop flag in
// well under a second.
constexpr uint32_t kSocketWaitMs = 150;
constexpr uint32_t kEventWaitMs = 120;
}  // namespace

SocketClient::SocketClient() : SocketClient(Options()) {}

SocketClient::SocketClient(const Options& options)
    : options_(options), lineBuffer_(new char[kLineBufferSize]) {
  ClearState();
}

SocketClient::~SocketClient() { Stop(); }

// Undoes the stop flags that Stop has set, so it may run only while no thread is alive.
// connectError_ is left alone, which keeps the cause of a failed connect readable after Stop.
void SocketClient::ClearState() {
  // Negative means the body length is not known yet, and zero means the body has been read in
  // full. The receive thread treats the two differently.
  remaining_ = -1;
  abortConnect_ = false;
  stopSend_ = false;
  stopReceive_ = false;
  connected_ = false;
  connecting_ = false;
  headerEnded_ = false;
  address_.clear();
  port_ = 0;
  bytesOutLastSecond_ = 0;
  bytesInLastSecond_ = 0;
  bytesOutThisWindow_ = 0;
  bytesInThisWindow_ = 0;
  requestsSent_ = 0;
  chunksReceived_ = 0;
}

bool SocketClient::Init(bool noDelayOff) {
  Stop();
  ClearState();
  noDelayOff_ = noDelayOff;
  sendQueue_.reset(new ByteQueue);
  receiveQueue_.reset(new ByteQueue);

  platform::SetLastError(0);
  std::unique_ptr<platform::Socket> socket = platform::GetNetwork()->NewTcpSocket();
  if (!socket) {
    ShowErrorPrompt("could not create socket\r\n");
    sendQueue_.reset();
    receiveQueue_.reset();
    return false;
  }
  // The transfer loops depend on kWouldBlock to get back to their stop flags; a blocking call
  // could hold up the joins in Stop.
  if (!socket->SetNonBlocking()) {
    ShowErrorPrompt("set nonblocking mode failed in init client\r\n");
    socket.reset();
    sendQueue_.reset();
    receiveQueue_.reset();
    return false;
  }
  if (!noDelayOff) socket->SetNoDelay();
  socket->SetReuseAddress();
  socket->SetAbortiveClose();
  const bool keepAlive = socket->SetKeepAlive();
  // The socket and the queues stay as they are until the next Stop either way.
  socket_ = std::move(socket);
  if (!keepAlive) {
    ShowErrorPrompt("Winsock error Socket SetOpt failed");
    return false;
  }
  const uint64_t now = platform::GetEnv()->TickMs();
  windowStartOut_ = now;
  windowStartIn_ = now;
  return true;
}

void SocketClient::Connect(const std::string& address, uint16_t port) {
  Stop();
  if (!Init(noDelayOff_)) return;
  address_ = address;
  port_ = port;
  connectError_ = 0;
  // Set before the thread exists, so an owner that polls right after Connect does not take a
  // pending connect for a failed one.
  connecting_ = true;
  connectThread_ = std::thread(&SocketClient::ConnectThread, this);
}

void SocketClient::Stop() {
  abortConnect_ = true;
  stopSend_ = true;
  stopReceive_ = true;
  wakeEvent_.Set();
  if (sendQueue_) sendQueue_->event().Set();
  // Joined first because this thread creates the other two. Once it has ended, the joinable tests
  // below can no longer miss a thread that is just being started.
  if (connectThread_.joinable()) connectThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  if (receiveThread_.joinable()) receiveThread_.join();
  connecting_ = false;
  if (socket_) {
    socket_->ShutdownSend();
    socket_->Close();
    socket_.reset();
  }
  connected_ = false;
  // Chunks not yet popped are lost here, so the owner must take what it needs before Stop.
  sendQueue_.reset();
  receiveQueue_.reset();
}

bool SocketClient::Reset() {
  Stop();
  return Init(noDelayOff_);
}

// True means queued, not sent. A later send error shows only as connected() turning false.
bool SocketClient::Send(const void* data, size_t length) {
  if (!sendQueue_) return false;
  sendQueue_->Push(data, length);
  ++requestsSent_;
  return true;
}

bool SocketClient::PopReceived(ByteChunk* chunk) { return receiveQueue_ && receiveQueue_->Pop(chunk); }

bool SocketClient::HasReceived() const { return receiveQueue_ && receiveQueue_->count() > 0; }

size_t SocketClient::bytesQueued() const { return receiveQueue_ ? receiveQueue_->bytes() : 0; }

void SocketClient::WaitReceived(uint32_t ms) {
  if (receiveQueue_) receiveQueue_->event().Wait(ms);
}

void SocketClient::SetRemaining(int64_t bytes) {
  // Stored before the wake-up, so the receive thread finds the new length when its wait ends.
  remaining_ = bytes;
  wakeEvent_.Set();
}

// Publishes a window's byte count at the first call 1000 ms or more after its start: a window
// begun at tick 5000 stays open at 5999 and closes at 6000. The loops also call it while idle,
// which lets the shown speed fall to zero.
void SocketClient::RollWindow(uint64_t* windowStart, uint64_t* thisWindow, std::atomic<uint32_t>* lastSecond) {
  const uint64_t now = platform::GetEnv()->TickMs();
  if (now - *windowStart >= 1000) {
    *lastSecond = static_cast<uint32_t>(std::min<uint64_t>(*thisWindow, std::numeric_limits<uint32_t>::max()));
    *thisWindow = 0;
    *windowStart = now;
  }
}

void SocketClient::ConnectThread() {
  uint32_t address = 0;
  if (!platform::ParseIpv4(address_, &address)) {
    platform::SetLastError(0);
    ShowErrorPrompt("[c] invalid IP:[%s]\r\n", address_.c_str());
    connected_ = false;
    connecting_ = false;
    return;
  }
  platform::SetLastError(0);
  const platform::IoStatus started = socket_->StartConnect(address, port_);
  bool made = started == platform::IoStatus::kOk;
  if (started == platform::IoStatus::kError) connectError_ = platform::LastError();
  if (started == platform::IoStatus::kWouldBlock) {
    // The wait is cut into slices so that an abort is noticed between them. If every slice times
    // out, connectError_ stays 0, which HttpSocket reports as "no answer".
    for (uint32_t i = 0; i < options_.connectWaits && !abortConnect_; ++i) {
      const platform::WaitStatus w = socket_->WaitConnected(options_.connectWaitMs);
      if (w == platform::WaitStatus::kReady) {
        made = true;
        break;
      }
      if (w == platform::WaitStatus::kError) {  // refused: no point waiting out the rest
        connectError_ = platform::LastError();
        break;
      }
    }
  }
  if (!made || abortConnect_) {
    connected_ = false;
    connecting_ = false;
    return;
  }
  requestsSent_ = 0;
  chunksReceived_ = 0;
  // Marked before the transfer threads start, so a thread that ends at once leaves it cleared.
  connected_ = true;
  sendThread_ = std::thread(&SocketClient::SendThread, this);
  receiveThread_ = std::thread(&SocketClient::ReceiveThread, this);
  // Cleared after connected_ was set. A poller that finds this false can test connected_ once
  // more, as HttpSocket does, to tell success from failure.
  connecting_ = false;
}

void SocketClient::SendThread() {
  while (!stopSend_) {
    RollWindow(&windowStartOut_, &bytesOutThisWindow_, &bytesOutLastSecond_);
    ByteChunk chunk;
    if (!sendQueue_->Pop(&chunk)) {
      sendQueue_->event().Wait(kEventWaitMs);
      continue;
    }
    size_t done = 0;
    // One call may take only part of the chunk: of 500 bytes with 300 accepted, the next round
    // offers the 200 from offset 300.
    while (done < chunk.length && !stopSend_) {
      size_t sent = 0;
      const platform::IoStatus s = socket_->Send(chunk.data.get() + done, chunk.length - done, &sent);
      if (s == platform::IoStatus::kOk) {
        done += sent;
        bytesOutThisWindow_ += sent;
        RollWindow(&windowStartOut_, &bytesOutThisWindow_, &bytesOutLastSecond_);
      } else if (s == platform::IoStatus::kWouldBlock) {
        socket_->WaitWritable(kSocketWaitMs);
      } else {
        socket_->ShutdownSend();
        connected_ = false;
        return;
      }
    }
  }
  connected_ = false;
}

void SocketClient::ReceiveThread() {
  if (stopReceive_) {
    connected_ = false;
    return;
  }
  headerEnded_ = false;
  while (!stopReceive_) {
    RollWindow(&windowStartIn_, &bytesInThisWindow_, &bytesInLastSecond_);
    if (!headerEnded_) {
      // Header lines, one per chunk. A wait that times out between lines just goes round again
      // (it already took 150 ms and the loop tests the stop flag).
      if (ReceiveLine() == LineResult::kEnd) break;
      continue;
    }
    const int64_t remaining = remaining_.load();
    if (remaining < 0) {
      // The header is complete: leave the body bytes in the socket until the caller has read the
      // header and set the body length, but notice a peer that has gone away.
      wakeEvent_.Wait(kEventWaitMs);
      // The length is read again because SetRemaining may have ended the wait; the body is then
      // read without a peek.
      if (remaining_.load() < 0 && !PeerStillThere()) break;
      continue;
    }
    if (remaining > 0) {
      if (!ReceiveBody()) break;
      continue;
    }
    wakeEvent_.Wait(kEventWaitMs);  // body complete: idle until stopped or given more to read
  }
  connected_ = false;
}

// Reads one byte at a time so that nothing after the blank line is taken from the socket before
// the body length is known.
SocketClient::LineResult SocketClient::ReceiveLine() {
  size_t length = 0;
  while (!stopReceive_) {
    char c = 0;
    size_t got = 0;
    const platform::IoStatus s = socket_->Receive(&c, 1, &got);
    if (s == platform::IoStatus::kWouldBlock) {
      const platform::WaitStatus w = socket_->WaitReadable(kSocketWaitMs);
      if (w == platform::WaitStatus::kError) {
        socket_->ShutdownSend();
        return LineResult::kEnd;
      }
      // Idle is returned only between lines: length lives in this call alone, so leaving after
      // "Cont" would lose those four bytes.
      if (w == platform::WaitStatus::kTimeout && length == 0) return LineResult::kIdle;
      continue;  // in the middle of a line: keep waiting
    }
    if (s == platform::IoStatus::kClosed) return LineResult::kEnd;
    if (s == platform::IoStatus::kError) {
      socket_->ShutdownSend();
      return LineResult::kEnd;
    }
    if (length == kLineBufferSize) {
      // A line longer than the whole buffer is no HTTP header; give the connection up rather
      // than hand on a line cut in two.
      socket_->ShutdownSend();
      return LineResult::kEnd;
    }
    lineBuffer_[length++] = c;
    if (c == '\n') {
      receiveQueue_->Push(lineBuffer_.get(), length);
      // A bare "\n" or "\r\n" ends the header. It has been queued like any other line, so the
      // reader sees the end too.
      if (length == 1 || (length == 2 && lineBuffer_[0] == '\r')) headerEnded_ = true;
      return LineResult::kLine;
    }
  }
  return LineResult::kEnd;
}

bool SocketClient::ReceiveBody() {
  while (remaining_.load() > 0) {
    if (stopReceive_) return false;
    RollWindow(&windowStartIn_, &bytesInThisWindow_, &bytesInLastSecond_);
    // A full queue stops the reading, which holds the sender back through TCP instead of filling
    // memory. The test comes before the read, so the queue can pass the limit by less than one
    // buffer.
    if (receiveQueue_->bytes() >= options_.receiveQueueLimit) {
      receiveQueue_->WaitForRoom(options_.receiveQueueLimit, kEventWaitMs);
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_.load(), kLineBufferSize));
    size_t got = 0;
    const platform::IoStatus s = socket_->Receive(lineBuffer_.get(), want, &got);
    if (s == platform::IoStatus::kOk) {
      // Queued before remaining_ is lowered, so a remaining_ of 0 means the whole body is already
      // in the queue.
      receiveQueue_->Push(lineBuffer_.get(), got);
      remaining_ -= static_cast<int64_t>(got);
      bytesInThisWindow_ += got;
      ++chunksReceived_;
    } else if (s == platform::IoStatus::kWouldBlock) {
      if (socket_->WaitReadable(kSocketWaitMs) == platform::WaitStatus::kError) {
        socket_->ShutdownSend();
        return false;
      }
    } else if (s == platform::IoStatus::kClosed) {
      return false;
    } else {
      socket_->ShutdownSend();
      return false;
    }
  }
  return true;
}

// Peeking leaves the byte in place for the body read. Waiting data and kWouldBlock both count as a
// live peer.
bool SocketClient::PeerStillThere() {
  char c;
  size_t got = 0;
  const platform::IoStatus s = socket_->Peek(&c, 1, &got);
  if (s == platform::IoStatus::kClosed) return false;
  if (s == platform::IoStatus::kError) {
    socket_->ShutdownSend();
    return false;
  }
  return true;
}

}  // namespace downloader
