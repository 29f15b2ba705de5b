// The ranged reader of one background fetch worker: one contiguous run of records per request,
// read whole into the worker's buffer. All channels share the streaming stop flag and the
// streaming rate window, whose limit follows the speed setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HttpClient.h"
#include "streaming/RateWindow.h"

namespace streaming {

class NetFSChannel {
 public:
  enum class Result {
    kOk,          // exactly the asked bytes are in the buffer
    kOpenFailed,  // no answer, or an answer other than 200/206: the network or the server is away
    kBodyFailed,  // the answer came but its body was cut, stalled or of another length
    kStopped,     // the streaming stop flag is set
  };

  NetFSChannel();
  ~NetFSChannel();
  NetFSChannel(const NetFSChannel&) = delete;
  NetFSChannel& operator=(const NetFSChannel&) = delete;

  // Sets up what all channels share (once, before the workers start): the agent name.
  static void OpenRoot();
  // Connects this channel to the server; false when the client cannot be set up.
  bool Connect(const std::string& server, uint16_t port);
  // Told how many bytes of the range are in the buffer after every piece that arrives; returning
  // false ends the transfer (kBodyFailed).
  using ArrivalFn = std::function<bool(uint32_t got)>;
  // One request for [offset, offset + length) of the object, its body read into buffer (capacity
  // bytes; a longer body fails and nothing is stored past the buffer). *got is the count read.
  // Worker thread only.
  Result ReadRange(const std::string& objectName, uint64_t offset, uint32_t length, void* buffer,
                   uint32_t capacity, uint32_t* got, const ArrivalFn& onArrival = nullptr);
  // From any thread: ends the request under way (the fetch manager's stop).
  void Wake();
  void Close();
  // The HTTP status of the last answer, -1 before any.
  int lastStatus() const { return lastStatus_.load(); }

  // Process-wide streaming state.
  static void SetStreamingStop();
  static bool StreamingStopped();
  static const std::atomic<uint32_t>* StreamingStopFlag();
  static RateWindow& StreamingRate();
  // The download speed the engine shows: the last finished window's bytes, 0 when stale.
  static uint32_t StreamingSpeed();
  static void ResetForTesting();

 private:
  std::mutex mutex_;  // guards connection_ between the worker and Wake
  std::unique_ptr<platform::HttpConnection> connection_;
  std::atomic<int> lastStatus_{-1};
  std::string agent_;
};

}  // namespace streaming
