// A one-second byte window that caps a reader's speed: bytes are counted into the running window,
// and a reader that has taken more than the limit in it sleeps to the window's end. The count of
// the last finished window is the speed shown to the player.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace streaming {

class RateWindow {
 public:
  // limitSource, when given, is asked for the limit at every accounting (the streaming window
  // follows the speed setting); otherwise the fixed limit holds.
  explicit RateWindow(uint32_t limit, std::function<uint32_t()> limitSource = nullptr);

  // Counts n bytes; sleeps (in slices that see *stop) to the end of the window when the window
  // now holds more than the limit. Any thread.
  void Account(uint32_t n, const std::atomic<uint32_t>* stop = nullptr);
  // Counts n bytes that arrived at once as consecutive pieces of `piece` bytes, each as Account
  // would: the pieces behind the one that crossed the limit wait for the next window. Several
  // readers that each hand over a large block can then overshoot a window by one piece each,
  // not by one block each. Any thread.
  void AccountPieces(uint32_t n, uint32_t piece, const std::atomic<uint32_t>* stop = nullptr);
  // The bytes of the last finished window when the running window began less than 2001 ms ago,
  // else 0 (nothing has arrived for a while).
  uint32_t Speed();
  // Back to an empty window starting now.
  void Reset();

  uint32_t previous();
  uint32_t current();
  uint32_t limit();

 private:
  std::mutex mutex_;  // guards the counters and the window start
  uint32_t previous_ = 0;
  uint32_t current_ = 0;
  uint32_t limit_;
  uint32_t windowStart_;
  std::function<uint32_t()> limitSource_;
};

}  // namespace streaming
