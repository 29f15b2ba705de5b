/*
 * Keeps the streaming rate limit, its observer and the fetch version prefix for the whole process.
 * The limit is atomic and read without a lock, while the other two share g_mutex.
 */
#include "engine/StreamingHooks.h"

#include <atomic>
#include <mutex>

namespace engine {

namespace {
std::atomic<uint32_t> g_rateLimit{kDefaultStreamingRateLimit};
std::mutex g_mutex;  // guards g_observer and g_versionPrefix
std::function<void(uint32_t)> g_observer;
std::string g_versionPrefix;
}  // namespace

uint32_t StreamingRateLimit() { return g_rateLimit.load(); }

void SetStreamingRateLimit(uint32_t bytesPerWindow) {
  g_rateLimit.store(bytesPerWindow);
  // The observer is copied under the lock and called outside it, so it may call the functions here
  // that take g_mutex without deadlock. A replaced observer can therefore still get one late call.
  std::function<void(uint32_t)> observer;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    observer = g_observer;
  }
  if (observer) observer(bytesPerWindow);
}

void SetStreamingRateObserver(std::function<void(uint32_t)> observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = std::move(observer);
}

std::string FetchVersionPrefix() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_versionPrefix;
}

void SetFetchVersionPrefix(const std::string& version) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_versionPrefix = version;
}

void ResetStreamingHooksForTesting() {
  g_rateLimit.store(kDefaultStreamingRateLimit);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = nullptr;
  g_versionPrefix.clear();
}

}  // namespace engine
