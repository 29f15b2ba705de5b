// The blocking ranged reader of the package server: one per process, used to open virtual
// packages (header and table) and to fetch a single record that a caller needs at once. Any thread
// may read; each read takes a connection of its own from a small pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "streaming/RateWindow.h"

namespace streaming {

class NetFSMgr {
 public:
  static NetFSMgr& Instance();

  // Takes the server for every later read. False when the platform's client cannot reach the
  // system's network layer at all ("NetFSMgr::Init -- InternetOpen failed").
  bool Init(const std::string& server, uint16_t port);
  // Reads exactly [offset, offset + size) of the object into buffer: true when all size bytes
  // arrived. Up to 3 attempts; false at once for size 0 or once the stop flag is set.
  bool ReadRange(void* buffer, uint64_t offset, const std::string& objectName, uint32_t size);

  // Makes every read fail at its next check and ends the requests under way. Never cleared.
  void Stop();
  bool stopping() const { return stop_.load() != 0; }
  RateWindow& rate() { return rate_; }

  // A fresh reader for the next test: no server, stop flag clear, pool empty.
  void ResetForTesting();

 private:
  NetFSMgr();
  std::unique_ptr<platform::HttpConnection> Take();
  void Give(std::unique_ptr<platform::HttpConnection> connection, bool reusable);
  // One attempt; the number of bytes read into buffer (0 on failure).
  uint32_t Read(platform::HttpConnection* connection, uint8_t* buffer, uint64_t offset,
                const std::string& objectName, uint32_t size);

  std::atomic<uint32_t> stop_{0};
  RateWindow rate_;
  std::mutex mutex_;  // guards server_, port_, initialised_, idle_ and busy_
  std::string server_;
  uint16_t port_ = 0;
  bool initialised_ = false;
  std::vector<std::unique_ptr<platform::HttpConnection>> idle_;
  std::set<platform::HttpConnection*> busy_;
};

// The text of the range header of [first, last]: offsets as unsigned 64-bit numbers, so that
// packages over 2 GiB address their far end correctly.
std::string RangeHeader(uint64_t first, uint64_t last);

}  // namespace streaming
