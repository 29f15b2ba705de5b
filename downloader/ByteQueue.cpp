/*
 * Hands chunks from pushing to popping threads in order. Push copies the caller's bytes before it
 * takes the lock, then sets the event; Pop moves the head chunk out and wakes the callers of
 * WaitForRoom.
 */
#include "downloader/ByteQueue.h"

#include <cstring>

namespace downloader {

ByteQueue::ByteQueue() = default;
ByteQueue::~ByteQueue() = default;

void ByteQueue::Push(const void* data, size_t length) {
  ByteChunk chunk;
  chunk.data.reset(new char[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(chunk.data.get(), data, length);
  chunk.length = length;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(std::move(chunk));
    bytes_ += length;
    ++count_;
  }
  event_.Set();
}

bool ByteQueue::Pop(ByteChunk* chunk) {
  // Skips the lock for an empty queue; another thread may take the last chunk before the lock is
  // held, so emptiness is tested again under it.
  if (count_.load() <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunks_.empty()) return false;
    *chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk->length;
    --count_;
  }
  popped_.notify_all();
  return true;
}

bool ByteQueue::WaitForRoom(size_t limit, uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return popped_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return bytes_.load() < limit; });
}

}  // namespace downloader
