// A first-in first-out list of byte chunks between two threads: the socket client's send queue
// (caller -> send thread) and receive queue (receive thread -> caller).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "downloader/AutoResetEvent.h"

namespace downloader {

// One chunk handed out by Pop; the taker owns the bytes.
struct ByteChunk {
  std::unique_ptr<char[]> data;
  size_t length = 0;
};

class ByteQueue {
 public:
  ByteQueue();
  ~ByteQueue();
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Copies length bytes into a new chunk at the tail and sets the event. Any thread.
  void Push(const void* data, size_t length);
  // Takes the head chunk; false (chunk untouched) when the queue is empty. Any thread.
  bool Pop(ByteChunk* chunk);
  // Number of chunks and of bytes waiting. Any thread; a snapshot.
  int count() const { return count_.load(); }
  size_t bytes() const { return bytes_.load(); }
  // The auto-reset event that every Push sets (created signalled).
  AutoResetEvent& event() { return event_; }
  // Waits up to ms until fewer than limit bytes are waiting; true when that is so. Pop wakes it.
  bool WaitForRoom(size_t limit, uint32_t ms);

 private:
  mutable std::mutex mutex_;  // guards chunks_; count_ and bytes_ change only under it
  std::condition_variable popped_;
  std::deque<ByteChunk> chunks_;
  std::atomic<int> count_{0};
  std::atomic<size_t> bytes_{0};
  AutoResetEvent event_{true};
};

}  // namespace downloader
