// Shared pieces of the downloader tests: the string-table texts the downloader shows, bounded
// waits, and fake clocks and networks for fault injection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Env.h"
#include "platform/Socket.h"
#include "tests/support/TestSupport.h"
#include "text/var_container.h"

namespace downloader_test {

// Installs a launcher string table with the keys the downloader uses, for the life of the object.
class TestTable : public testing_support::ScopedTable {
 public:
  TestTable()
      : ScopedTable({{"TryConnect", "Connecting..."},
                     {"ConnectFail", "Connection failed"},
                     {"Downloading", "Downloading %s ..."},
                     {"AbnormalDisconnect", "Connection lost"},
                     {"WriteFail", "Cannot write the file"},
                     {"NotEnoughSpace", "Not enough disk space:"},
                     {"PleaseFreeSpace", "please free some space"},
                     {"Warning", "Warning"},
                     {"BadHostName", "Cannot find the server %s"},
                     {"Error", "Error"}}) {}
};

// Polls cond every 5 ms for up to ms; true as soon as it holds.
inline bool WaitUntil(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

using testing_support::ScopedEnv;  // installs an Env for the life of the object

class ScopedNetwork {
 public:
  explicit ScopedNetwork(platform::Network* network) : previous_(platform::SetNetworkForTesting(network)) {}
  ~ScopedNetwork() { platform::SetNetworkForTesting(previous_); }

 private:
  platform::Network* previous_;
};

// A clock the test moves by hand (TickMs), on top of the real Env.
class ManualClockEnv : public platform::EnvWrapper {
 public:
  ManualClockEnv() : EnvWrapper(platform::GetEnv()) {}
  uint64_t TickMs() override { return now_.load(); }
  void Advance(uint64_t ms) { now_ += ms; }

 private:
  std::atomic<uint64_t> now_{1000000};
};

// A clock in which SleepMs passes at once (it only moves the clock), so waits of many seconds
// cost nothing; real time still counts too.
class JumpingClockEnv : public platform::EnvWrapper {
 public:
  JumpingClockEnv() : EnvWrapper(platform::GetEnv()) {}
  uint64_t TickMs() override { return target()->TickMs() + skipped_.load(); }
  void SleepMs(uint32_t ms) override {
    skipped_ += ms;
    ++sleeps_;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> sleeps_{0};
};

// Free disk space as the test sets it.
class FreeSpaceEnv : public platform::EnvWrapper {
 public:
  FreeSpaceEnv() : EnvWrapper(platform::GetEnv()) {}
  bool FreeDiskSpace(const std::string&, uint64_t* bytes) override {
    ++queries_;
    *bytes = free_.load();
    return true;
  }
  void SetFree(uint64_t bytes) { free_ = bytes; }
  int queries() const { return queries_.load(); }

 private:
  std::atomic<uint64_t> free_{uint64_t(1) << 50};
  std::atomic<int> queries_{0};
};

// A network whose host lookups fail a given number of times before they resolve, and that
// records them with the clock they happened at.
class FlakyLookupNetwork : public platform::NetworkWrapper {
 public:
  FlakyLookupNetwork(int failures, uint32_t address)
      : NetworkWrapper(platform::GetNetwork()), failuresLeft_(failures), address_(address) {}
  bool LookupHost(const std::string& host, uint32_t* address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lookups_.push_back(platform::GetEnv()->TickMs());
    if (failuresLeft_ != 0) {
      if (failuresLeft_ > 0) --failuresLeft_;
      return false;
    }
    *address = address_;
    return true;
  }
  std::vector<uint64_t> lookups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  int failuresLeft_;  // negative: fail for ever
  uint32_t address_;
  std::vector<uint64_t> lookups_;
};

}  // namespace downloader_test

namespace downloader_test {

// Host names of the tests' own: each maps to 127.0.0.1, optionally after some failed lookups.
// Records the names looked up, in order.
class MapNetwork : public platform::NetworkWrapper {
 public:
  MapNetwork() : NetworkWrapper(platform::GetNetwork()) {}
  void FailFirst(const std::string& host, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.emplace_back(host, times);
  }
  bool LookupHost(const std::string& host, uint32_t* address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(host);
    for (auto& f : failures_) {
      if (f.first == host && f.second > 0) {
        --f.second;
        return false;
      }
    }
    if (host.compare(0, 7, "mirror-") != 0) return target()->LookupHost(host, address);
    *address = platform::MakeIpv4(127, 0, 0, 1);
    return true;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<std::pair<std::string, int>> failures_;
  std::vector<std::string> names_;
};

}  // namespace downloader_test
