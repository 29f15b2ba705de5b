#include "streaming/PackageFinisher.h"

#include <chrono>

namespace streaming {

PackageFinisher::PackageFinisher(uint32_t pollMs) : pollMs_(pollMs) {
  thread_ = std::thread(&PackageFinisher::Run, this);
}

PackageFinisher::~PackageFinisher() { Stop(); }

bool PackageFinisher::Watch(const std::string& relativePath) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : watched_) {
      if (w->path == relativePath) return true;
    }
  }
  auto w = std::make_shared<Watched>();
  w->path = relativePath;
  w->package.reset(new VDPK());
  if (!w->package->Open(relativePath)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.push_back(std::move(w));
  wake_.notify_all();
  return true;
}

bool PackageFinisher::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return false;
  // Served by a whole pass that begins after this call.
  const uint64_t request = ++requested_;
  wake_.notify_all();
  progress_.wait(lock, [&] { return served_ >= request || stop_; });
  for (const auto& w : watched_) {
    if (!w->done) return false;
  }
  return true;
}

void PackageFinisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    progress_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& w : watched_) w->package->Close();
  watched_.clear();
}

size_t PackageFinisher::finalised() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& w : watched_) n += w->done ? 1 : 0;
  return n;
}

void PackageFinisher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const uint64_t serving = requested_;
    const bool finishing = serving > served_;
    std::vector<std::shared_ptr<Watched>> todo;
    for (const auto& w : watched_) {
      if (!w->done) todo.push_back(w);
    }
    lock.unlock();
    for (const auto& w : todo) {
      VDPK* p = w->package.get();
      p->StartWriteback();
      // Once complete a package stays complete during the background download (patches are
      // applied before it), so it can be finished at once. One that failed (its message was
      // shown) is tried again only when the run asks for the end.
      if ((finishing || !w->failed) && p->IsComplete()) {
        const bool ok = p->Finalize();
        std::lock_guard<std::mutex> relock(mutex_);
        w->done = ok;
        w->failed = !ok;
      }
      std::lock_guard<std::mutex> relock(mutex_);
      if (stop_) break;
    }
    lock.lock();
    served_ = serving;
    progress_.notify_all();
    if (stop_ || requested_ > served_) continue;
    wake_.wait_for(lock, std::chrono::milliseconds(pollMs_));
  }
}

}  // namespace streaming
