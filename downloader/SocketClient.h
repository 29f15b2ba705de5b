// A small asynchronous IPv4 TCP client. It connects without blocking the caller and moves bytes
// between the socket and two queues on threads of its own:
//
//   connect thread  starts the connection, waits for it in short slices, then starts the other two
//   send thread     sendQueue -> socket
//   receive thread  socket -> receiveQueue, one header line per chunk in line mode, then body
//                   chunks of up to 512 KiB once the caller has set the body length (SetRemaining)
//
// The caller (one thread, the download job) owns every public operation. A new connection always
// starts from a fresh socket: Connect and Reset stop whatever ran before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "downloader/AutoResetEvent.h"
#include "downloader/ByteQueue.h"
#include "platform/Socket.h"

namespace downloader {

class SocketClient {
 public:
  struct Options {
    // Writability waits before a connection attempt is given up (64 x 150 ms, about 9.6 s).
    uint32_t connectWaits = 64;
    uint32_t connectWaitMs = 150;
    // The receiver stops reading while this many received bytes wait for the caller, so a caller
    // that writes slower than the network delivers holds back the sender through TCP instead of
    // piling up chunks in memory.
    size_t receiveQueueLimit = 8u << 20;
  };

  static constexpr size_t kLineBufferSize = 0x80000;  // 512 KiB: longest header line, largest chunk

  SocketClient();
  explicit SocketClient(const Options& options);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Stops anything running, then creates both queues and a non-blocking socket with its options
  // (TCP_NODELAY unless noDelayOff, address reuse, abortive close, keep-alive). Failures show the
  // error prompt and return false.
  bool Init(bool noDelayOff);
  // Stop, Init with the stored noDelayOff, then starts the connect thread for the dotted IPv4
  // address and port. Returns at once; watch connecting() and connected().
  void Connect(const std::string& address, uint16_t port);
  // Ends all three threads (each sees its stop flag within one 150 ms wait), closes the socket
  // (resetting the connection) and frees the queues. Not from the client's own threads.
  void Stop();
  // Stop, then Init with the stored noDelayOff.
  bool Reset();
  // Queues one request chunk for the send thread; false when there is no send queue.
  bool Send(const void* data, size_t length);
  // Takes the oldest received chunk; false when none is waiting.
  bool PopReceived(ByteChunk* chunk);
  // True when a received chunk is waiting.
  bool HasReceived() const;
  // Waits up to ms for the receive queue's event (set by every received chunk); returns at once
  // when there is no queue.
  void WaitReceived(uint32_t ms);
  // Switches the receiver to body mode for this many bytes (negative: line mode) and wakes it.
  void SetRemaining(int64_t bytes);

  // Any thread.
  bool connected() const { return connected_.load(); }
  // True while the connect thread runs, i.e. while a connection attempt is under way.
  bool connecting() const { return connecting_.load(); }
  // The system's error code of the last connection attempt that failed (0: none, or it ran out
  // of time), for messages that say why.
  uint32_t connectError() const { return connectError_.load(); }
  uint32_t bytesInLastSecond() const { return bytesInLastSecond_.load(); }
  uint32_t bytesOutLastSecond() const { return bytesOutLastSecond_.load(); }
  uint64_t requestsSent() const { return requestsSent_.load(); }
  uint64_t chunksReceived() const { return chunksReceived_.load(); }
  // Bytes received and not yet taken by the caller.
  size_t bytesQueued() const;

 private:
  enum class LineResult { kLine, kIdle, kEnd };

  void ConnectThread();
  void SendThread();
  void ReceiveThread();
  LineResult ReceiveLine();
  bool ReceiveBody();     // false when the thread must end
  bool PeerStillThere();  // false when the peer closed or the socket failed (nothing consumed)
  void RollWindow(uint64_t* windowStart, uint64_t* thisWindow, std::atomic<uint32_t>* lastSecond);
  void ClearState();

  const Options options_;
  std::unique_ptr<char[]> lineBuffer_;  // receive thread only
  AutoResetEvent wakeEvent_{true};
  bool noDelayOff_ = true;

  // Created by Init and destroyed by Stop on the caller's thread; the client's threads use them
  // only while they run, and Stop joins the threads first.
  std::unique_ptr<platform::Socket> socket_;
  std::unique_ptr<ByteQueue> sendQueue_;
  std::unique_ptr<ByteQueue> receiveQueue_;
  std::string address_;
  uint16_t port_ = 0;

  // The caller starts connectThread_, which starts sendThread_ and receiveThread_; Stop joins the
  // connect thread first, so the other two handles are no longer written when it joins them.
  std::thread connectThread_;
  std::thread sendThread_;
  std::thread receiveThread_;

  std::atomic<int64_t> remaining_{-1};  // set by the caller, then read and decreased by the receiver
  std::atomic<bool> abortConnect_{false};
  std::atomic<bool> stopSend_{false};
  std::atomic<bool> stopReceive_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<uint32_t> connectError_{0};
  bool headerEnded_ = false;  // receive thread only: the empty line ending the header was read

  std::atomic<uint32_t> bytesOutLastSecond_{0};
  std::atomic<uint32_t> bytesInLastSecond_{0};
  uint64_t windowStartOut_ = 0;  // send thread (Init before it starts)
  uint64_t bytesOutThisWindow_ = 0;
  uint64_t windowStartIn_ = 0;  // receive thread (Init before it starts)
  uint64_t bytesInThisWindow_ = 0;
  std::atomic<uint64_t> requestsSent_{0};
  std::atomic<uint64_t> chunksReceived_{0};
};

}  // namespace downloader
