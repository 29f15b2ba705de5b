#include "streaming/RateWindow.h"

#include "platform/Env.h"

namespace streaming {

namespace {
uint32_t Now() { return static_cast<uint32_t>(platform::GetEnv()->TickMs()); }
}  // namespace

RateWindow::RateWindow(uint32_t limit, std::function<uint32_t()> limitSource)
    : limit_(limit), windowStart_(Now()), limitSource_(std::move(limitSource)) {}

void RateWindow::Account(uint32_t n, const std::atomic<uint32_t>* stop) { AccountPieces(n, n, stop); }

void RateWindow::AccountPieces(uint32_t n, uint32_t piece, const std::atomic<uint32_t>* stop) {
  if (piece == 0) piece = 1;
  bool first = true;
  while (n > 0 || first) {
    first = false;
    const uint32_t now = Now();
    uint32_t take, current, limit, start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (limitSource_) limit_ = limitSource_();
      if (now - windowStart_ >= 1000) {
        previous_ = current_;
        current_ = 0;
        windowStart_ = now;
      }
      // The pieces up to and including the first that takes the window over its limit; all of
      // them when they stay within it.
      take = n;
      if (static_cast<uint64_t>(current_) + n > limit_) {
        const uint64_t within = current_ < limit_ ? (limit_ - current_) / piece + 1 : 1;
        if (within * piece < n) take = static_cast<uint32_t>(within * piece);
      }
      current_ += take;
      current = current_;
      limit = limit_;
      start = windowStart_;
    }
    n -= take;
    if (current <= limit) continue;
    // Sleep to the end of the running window, in slices so that a stop is seen at once.
    uint32_t wait = start + 1000 - now;
    if (wait > 1000) wait = 1000;
    while (wait > 0) {
      if (stop && stop->load() != 0) return;
      const uint32_t slice = wait < 50 ? wait : 50;
      platform::GetEnv()->SleepMs(slice);
      wait -= slice;
    }
  }
}

uint32_t RateWindow::Speed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Now() - windowStart_ < 2001 ? previous_ : 0;
}

void RateWindow::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  previous_ = current_ = 0;
  windowStart_ = Now();
}

uint32_t RateWindow::previous() {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_;
}
uint32_t RateWindow::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}
uint32_t RateWindow::limit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limitSource_) limit_ = limitSource_();
  return limit_;
}

}  // namespace streaming
