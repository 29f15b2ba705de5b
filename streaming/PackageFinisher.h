// Finishes virtual packages in the background while others are still being filled: every
// package it watches is finalised as soon as it is complete, and the records stored meanwhile
// are handed to the disk as they arrive, so that each finalisation's flush has little left to
// write and no finalisation waits for the end of the whole download.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/VDPK.h"

namespace streaming {

class PackageFinisher {
 public:
  // pollMs: how often the watched packages are looked at.
  explicit PackageFinisher(uint32_t pollMs = 20);
  ~PackageFinisher();
  PackageFinisher(const PackageFinisher&) = delete;
  PackageFinisher& operator=(const PackageFinisher&) = delete;

  // Watches a package already open in the process (relative path, as VDPK::Open takes it);
  // false when it cannot be opened. A path watched before is not watched twice.
  bool Watch(const std::string& relativePath);
  // Finalises every watched package that is not finalised yet and waits for all of them; false
  // when one of them is not complete or cannot be finalised.
  bool Finish();
  // Ends the thread: a finalisation under way completes, the other packages stay as they are.
  void Stop();
  // Watched packages finalised so far.
  size_t finalised();

 private:
  struct Watched {
    std::string path;
    std::unique_ptr<VDPK> package;
    bool done = false;
    bool failed = false;
  };
  void Run();

  const uint32_t pollMs_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_, progress_;
  std::vector<std::shared_ptr<Watched>> watched_;
  bool stop_ = false;
  uint64_t requested_ = 0;  // Finish calls so far
  uint64_t served_ = 0;     // the last of them that a whole pass has served
  std::thread thread_;
};

}  // namespace streaming
