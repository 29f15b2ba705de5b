/*
 * Holds a process-wide rate limit and one observer that is told of each value set. The limit is
 * atomic and read without the mutex, and it is stored before the observer runs.
 */
#include "platform/StreamingHooks.h"

#include <atomic>
#include <mutex>

namespace engine {

namespace {
std::atomic<uint32_t> g_rateLimit{kDefaultStreamingRateLimit};
std::mutex g_mutex;  // guards g_observer
std::function<void(uint32_t)> g_observer;
}  // namespace

uint32_t StreamingRateLimit() { return g_rateLimit.load(); }

void SetStreamingRateLimit(uint32_t bytesPerWindow) {
  g_rateLimit.store(bytesPerWindow);
  std::function<void(uint32_t)> observer;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Called from a copy outside the lock, so an observer may replace itself without deadlock.
    observer = g_observer;
  }
  if (observer) observer(bytesPerWindow);
}

void SetStreamingRateObserver(std::function<void(uint32_t)> observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = std::move(observer);
}

void ResetStreamingHooksForTesting() {
  g_rateLimit.store(kDefaultStreamingRateLimit);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = nullptr;
}

}  // namespace engine
