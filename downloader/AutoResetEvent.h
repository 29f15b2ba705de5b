// A Windows-style auto-reset event: Set wakes one waiter (or the next one to wait) and the event
// clears itself as that wait returns. Used by the byte queues and the socket client to wake a
// thread that waits in short, bounded slices.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace downloader {

class AutoResetEvent {
 public:
  explicit AutoResetEvent(bool signalled) : signalled_(signalled) {}
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Any thread.
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  // Waits up to ms for the event. True when it was set; it is clear again on return.
  bool Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }

 private:
  std::mutex mutex_;  // guards signalled_
  std::condition_variable cv_;
  bool signalled_;
};

}  // namespace downloader
