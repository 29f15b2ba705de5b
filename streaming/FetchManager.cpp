#include "streaming/FetchManager.h"

#include <algorithm>
#include <cstring>

#include "package/ItemPath.h"
#include "platform/Env.h"
#include "platform/HttpClient.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/ResourceList.h"
#include "streaming/RunCheck.h"

namespace streaming {

namespace {

// How long a worker whose request could not be made waits for the system to report a
// connection before it asks the server again anyway.
constexpr uint32_t kOfflineRetryMs = 5000;

bool IsPresent(const CPKEntry& e) { return e.presentSize == e.storedSize + e.tailSize; }

// A map name becomes part of two file paths ("data\\map\\<name>.cpk" and its list): one plain
// name, nothing that could lead out of the data folder.
bool IsUsableMapName(const std::string& name) {
  std::string why;
  return !name.empty() && name.find_first_of("\\/") == std::string::npos && engine::IsSafeItemPath(name, &why);
}

void Prompt(const char* text) {
  platform::SetLastError(0);
  ShowErrorPrompt("%s", text);
}

}  // namespace

// --- queues --------------------------------------------------------------------------------------

FetchQueue::FetchQueue() {
  counts_[kClassMapMarked] = 0;
  counts_[kClassBase] = 0;
  counts_[kClassMapOther] = 0;
}

void FetchQueue::Push(const FetchTask& task) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = size_ == 0;
    tasks_[task.package].emplace_back(pushes_++, task);
    size_ += 1;
    counts_[task.klass] += 1;
    signalled_ = true;
  }
  pushed_.notify_one();
  if (first && onFirstTask_) onFirstTask_();
}

void FetchQueue::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  pushed_.notify_all();
}

void FetchQueue::ReleaseWaiters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  pushed_.notify_all();
}

bool FetchQueue::Pop(FetchTask* task) { return Pop(task, nullptr); }

bool FetchQueue::Pop(FetchTask* task, const std::function<int(const VDPK*)>& busy) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto best = tasks_.end();
  int bestBusy = 0;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->second.empty()) continue;
    const int b = busy ? busy(it->first) : 0;
    if (best == tasks_.end() || b < bestBusy || (b == bestBusy && it->second.front().first < best->second.front().first)) {
      best = it;
      bestBusy = b;
    }
  }
  if (best == tasks_.end()) return false;
  *task = std::move(best->second.front().second);
  best->second.pop_front();
  if (best->second.empty()) tasks_.erase(best);
  size_ -= 1;
  counts_[task->klass] -= 1;
  return true;
}

int FetchQueue::Count(int klass) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(klass);
  return it == counts_.end() ? -1 : it->second;
}

size_t FetchQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void FetchQueue::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  pushed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_ || released_; });
  signalled_ = false;
}

void FetchQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.clear();
  size_ = 0;
  for (auto& kv : counts_) kv.second = 0;
}

// --- manager -------------------------------------------------------------------------------------

FetchManager::FetchManager() {
  // Idle workers wait on their own queue's event; work arriving in another queue wakes them too,
  // since a worker with an empty queue helps the largest one.
  for (int i = 0; i < 4; ++i) {
    queues_[i].SetOnFirstTask([this, i] {
      for (int j = 0; j < 4; ++j) {
        if (j != i) queues_[j].Signal();
      }
    });
  }
}
FetchManager::~FetchManager() { Stop(); }

FetchManager& FetchManager::Instance() {
  static FetchManager manager;
  return manager;
}

bool FetchManager::Start(const std::string& host, uint16_t port) {
  stop_.store(0);
  host_ = host;
  port_ = port;
  NetFSChannel::OpenRoot();
  if (!NetFSMgr::Instance().Init(host, port)) return false;
  // Two workers per queue, in the order map, general, model, animation.
  const int order[] = {0, 0, 1, 1, 3, 3, 2, 2};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = 8;
  }
  for (int q : order) workers_.emplace_back(&FetchManager::Worker, this, q);
  return true;
}

void FetchManager::OpenMapPackages(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  mapNames_ = names;
  for (const std::string& name : names) {
    if (IsUsableMapName(name) && !maps_.count(name)) maps_[name] = std::make_unique<VDPK>();
  }
}

VDPK* FetchManager::MapPackage(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = maps_.find(name);
  return it == maps_.end() ? nullptr : it->second.get();
}

std::string FetchManager::CurrentMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentMap_;
}

FetchQueue& FetchManager::QueueFor(const std::string& path) {
  if (path.find("data\\map") != std::string::npos) return queues_[0];
  if (path.find("data\\model") != std::string::npos) return queues_[3];
  if (path.find("data\\animation") != std::string::npos) return queues_[2];
  return queues_[1];
}

void FetchManager::EnqueueFile(const std::string& itemPath, int klass, VDPK* package, const std::string& mapName,
                               int kind) {
  if (stopping()) return;
  FetchTask task;
  task.klass = klass;
  task.itemPath = itemPath;
  task.package = package;
  task.mapName = mapName;
  task.key = -1;
  task.kind = kind;
  QueueFor(itemPath).Push(task);
}

void FetchManager::EnqueueDirectory(const std::string& path, VDPK* package, int klass) {
  if (stopping() || package == nullptr) return;
  uint32_t key = 0;
  if (!package->KeyOf(path, &key)) return;
  const int index = package->FindIndexByKey(key);
  if (index < 0) {
    Prompt("File not found in the package");
    return;
  }
  bool directory;
  {
    std::lock_guard<std::recursive_mutex> lock(package->shared()->lock);
    directory = (package->shared()->table[static_cast<size_t>(index)].flags & CPK_ITEM_DIRECTORY) != 0;
  }
  if (directory) EnqueueTree(klass, package, key, &QueueFor(path), 0);
}

void FetchManager::EnqueueTree(int klass, VDPK* package, uint32_t key, FetchQueue* queue, int depth) {
  // Directory chains are bounded by the path length; a deeper one can only be a loop.
  if (stopping() || depth > 324) return;
  FetchTask task;
  task.klass = klass;
  task.package = package;
  task.key = key;
  queue->Push(task);
  for (uint32_t file : package->ListFiles(key)) {
    if (stopping()) return;
    if (!package->IsItemPresentByKey(file)) {
      task.key = file;
      queue->Push(task);
    }
  }
  for (uint32_t dir : package->ListDirectories(key)) {
    if (stopping()) return;
    EnqueueTree(klass, package, dir, queue, depth + 1);
  }
}

size_t FetchManager::QueuedCount() {
  size_t n = 0;
  for (FetchQueue& q : queues_) n += q.Size();
  return n;
}

bool FetchManager::BaseComplete() {
  for (VDPK* p : {system_, model_, animation_}) {
    if (p == nullptr || !p->IsComplete()) return false;
  }
  return true;
}

bool FetchManager::FinalizeAll() {
  for (VDPK* p : {system_, model_, animation_}) {
    if (p == nullptr || !p->Finalize()) return false;
  }
  ResourceList list;
  if (!list.Open(system_, "data\\reslist\\maplist.csv")) return false;
  for (std::vector<std::string> row = list.NextRow(); !row.empty(); row = list.NextRow()) {
    for (const std::string& name : row) {
      if (!IsUsableMapName(name)) continue;
      VDPK map;
      if (!map.Open("data\\map\\" + name + ".cpk")) continue;
      const bool ok = map.Finalize();
      map.Close();
      if (!ok) return false;
    }
  }
  return true;
}

bool FetchManager::LoadMap(const std::string& mapName) {
  if (mapName.empty()) {
    for (VDPK* p : {system_, model_, animation_}) {
      if (p != nullptr && !p->IsComplete()) EnqueueDirectory("data", p, kClassBase);
    }
    return true;
  }
  auto found = maps_.find(mapName);
  if (found == maps_.end() || !IsUsableMapName(mapName)) return false;
  VDPK* map = found->second.get();
  if (!map->isOpen() && !map->Open("data\\map\\" + mapName + ".cpk")) return false;
  if (!map->IsComplete()) EnqueueDirectory("data", map, kClassMapMarked);
  ResourceList list;
  if (!list.Open(system_, "data\\reslist\\" + mapName + ".csv")) return false;
  for (std::vector<std::string> row = list.NextRow(); !row.empty(); row = list.NextRow()) {
    VDPK* package = ResourcePackageFor(row[0], animation_, model_, system_);
    if (package == nullptr) continue;
    if (stopping()) return false;
    const int klass = row.size() >= 2 && row[1] == "1" ? kClassMapMarked : row.size() >= 2 ? kClassMapOther
                                                                                            : kClassMapMarked;
    if (row.size() == 1 || row.size() == 2) {
      EnqueueFile(row[0], klass, package, std::string(), kKindRecord);
    } else if (row.size() == 3) {
      if (row[2] == "1") EnqueueDirectory(row[0], package, klass);
      else EnqueueFile(row[0], klass, package, std::string(), kKindRecord);
    }
  }
  mapArmed_.exchange(1);
  currentMap_ = mapName;
  return true;
}

void FetchManager::OnMapDone() {
  const uint32_t was = mapArmed_.exchange(0);
  if (was == 1 && CurrentMap() == "s01" && fastMode_ != nullptr) fastMode_->exchange(1);
}

void FetchManager::CompletionTest() {
  if (!mapArmed()) return;
  for (FetchQueue& q : queues_) {
    if (q.Count(kClassBase) > 0 || q.Count(kClassMapOther) > 0) return;
  }
  OnMapDone();
}

uint32_t FetchManager::Budget() {
  return fastMode_ != nullptr && fastMode_->load() == 1 ? kFastRunBudget : kRunBudget;
}

void FetchManager::WaitOnline(uint32_t pollMs) {
  // One interval at least: a server that is away is not asked again at once. The system's word
  // that the machine is offline is not taken for ever: it says so on machines that reach the
  // package server over their own network only (and under Wine), so the server is asked again
  // after a while all the same.
  uint32_t waited = 0;
  do {
    platform::GetEnv()->SleepMs(pollMs);
    waited += pollMs;
  } while (!stopping() && waited < kOfflineRetryMs && !platform::GetHttpClient()->IsOnline());
}

void FetchManager::Worker(int queueIndex) {
  NetFSChannel channel;
  channel.Connect(host_, port_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(&channel);
    // A stop that came first must reach this channel too.
    if (stopping()) channel.Wake();
  }
  std::vector<uint8_t> buffer(kRunBuffer);
  FetchQueue* own = &queues_[queueIndex];
  while (!stopping()) {
    FetchQueue* current = own;
    if (own->Size() == 0) {
      // Help the largest queue, compared in the order map, model, animation, general.
      FetchQueue* candidates[] = {&queues_[0], &queues_[3], &queues_[2], &queues_[1]};
      size_t best = 0;
      for (FetchQueue* q : candidates) {
        const size_t n = q->Size();
        if (n > best) {
          best = n;
          current = q;
        }
      }
    }
    while (current->Size() > 0 && !stopping()) {
      if (paused_.load()) {
        platform::GetEnv()->SleepMs(20);
      } else {
        FetchTask task;
        bool taken;
        {
          std::lock_guard<std::mutex> lock(busyMutex_);
          taken = current->Pop(&task, [this](const VDPK* p) { return p == nullptr ? 0 : busy_[p]; });
          if (taken && task.package != nullptr) busy_[task.package] += 1;
        }
        if (taken) {
          VDPK* package = task.package;
          Process(std::move(task), current, buffer.data(), &channel);
          if (package != nullptr) {
            std::lock_guard<std::mutex> lock(busyMutex_);
            busy_[package] -= 1;
          }
        }
      }
      if (current->Size() == 0) break;
    }
    if (!stopping()) current->Wait(200);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.erase(std::remove(channels_.begin(), channels_.end(), &channel), channels_.end());
  channel.Close();
  running_ -= 1;
  ended_.notify_all();
}

void FetchManager::Process(FetchTask task, FetchQueue* current, uint8_t* buffer, NetFSChannel* channel) {
  if (task.kind == kKindLoadMap) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadMap(task.mapName);
    return;
  }
  if (task.package == nullptr || !task.package->isOpen()) return;
  ProcessRecord(task, current, buffer, channel);
}

void FetchManager::ProcessRecord(const FetchTask& task, FetchQueue* current, uint8_t* buffer, NetFSChannel* channel) {
  VDPK* package = task.package;
  const int index = task.key != -1 ? package->FindIndexByKey(static_cast<uint32_t>(task.key))
                                   : package->FindIndex(task.itemPath);
  if (index < 0) return;
  CPKEntry entry;
  {
    std::lock_guard<std::recursive_mutex> lock(package->shared()->lock);
    entry = package->shared()->table[static_cast<size_t>(index)];
  }
  if (entry.flags & CPK_ITEM_DELETED) return;
  if (entry.reserved != 0 || IsPresent(entry)) {
    CompletionTest();
    return;
  }
  const uint64_t size = static_cast<uint64_t>(entry.storedSize) + entry.tailSize;
  const uint64_t remaining = size - entry.presentSize;
  const uint32_t budget = Budget();
  VDPK::Run run;
  uint8_t* bytes = buffer;
  std::vector<uint8_t> alone;
  const bool isRun = remaining <= budget;
  if (isRun) {
    run = package->ClaimRun(index, budget);
    if (run.indices.empty()) return;
  } else {
    // A record larger than a run is fetched alone, into a buffer of its own, and not claimed.
    try {
      alone.resize(static_cast<size_t>(remaining));
    } catch (const std::bad_alloc&) {
      return;
    }
    bytes = alone.data();
    run.indices.push_back(index);
    run.start = static_cast<uint64_t>(entry.offset) + entry.presentSize;
    run.total = static_cast<uint32_t>(remaining);
  }
  // Every record is checked before it is stored, while the bytes arrive, so that the check
  // overlaps the transfer and a damaged record ends it early. The records that passed are
  // written in pieces meanwhile, each piece as one sub-run of the claimed run.
  std::vector<CPKEntry> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(package->shared()->lock);
    for (int i : run.indices) entries.push_back(package->shared()->table[static_cast<size_t>(i)]);
  }
  RunCheck check(std::move(entries));
  size_t storedRecords = 0;  // the first records of the run that are handed to the package
  uint64_t storedBytes = 0;
  bool anyStored = false;
  bool diskFailed = false;
  // While bytes still arrive, a piece waits for no other store's write: it grows instead and is
  // tried again with the next bytes. The rest of the run is stored when the transfer ends.
  auto storePassed = [&](bool wait) {
    const size_t upTo = check.passedRecords();
    if (upTo == storedRecords) return true;
    VDPK::Run piece;
    piece.indices.assign(run.indices.begin() + static_cast<std::ptrdiff_t>(storedRecords),
                         run.indices.begin() + static_cast<std::ptrdiff_t>(upTo));
    piece.start = run.start + storedBytes;
    piece.total = static_cast<uint32_t>(check.passedBytes() - storedBytes);
    bool stored = false;
    bool busy = false;
    const bool ok = package->StoreRun(piece, bytes + storedBytes, &stored, stopping(), false, wait ? nullptr : &busy);
    if (busy) return true;
    storedRecords = upTo;
    storedBytes = check.passedBytes();
    if (!ok) {
      diskFailed = true;
      return false;
    }
    if (stored) {
      anyStored = true;
      if (progress_ != nullptr) progress_->fetch_add(piece.total);
    }
    return true;
  };
  // The claims of the records not handed to the package are released when the run ends early.
  auto releaseRest = [&]() {
    if (!isRun || storedRecords == run.indices.size()) return;
    VDPK::Run rest;
    rest.indices.assign(run.indices.begin() + static_cast<std::ptrdiff_t>(storedRecords), run.indices.end());
    package->ReleaseRun(rest);
  };
  uint32_t got = 0;
  const NetFSChannel::Result result = channel->ReadRange(
      package->packageName(), run.start, run.total, bytes, isRun ? kRunBuffer : run.total, &got,
      [&](uint32_t arrived) {
        if (stopping() || !check.Advance(bytes, arrived)) return false;
        return check.passedBytes() - storedBytes < kStorePiece || storePassed(false);
      });
  if (stopping()) {
    releaseRest();
    return;
  }
  // Records that are whole but wait for others to be hashed with are checked now.
  if (!diskFailed) check.Finish(bytes, got);
  const bool passed = !diskFailed && result == NetFSChannel::Result::kOk && check.Passed(run.total);
  // A transfer that failed keeps the records that passed before it failed.
  if (!diskFailed) storePassed(true);
  releaseRest();
  if (anyStored) package->CountFetch(stopping());
  if (diskFailed) return;  // the task ends; its records stay absent for a later task
  if (passed) {
    CompletionTest();
    return;
  }
  if (stopping()) return;
  current->Push(task);
  if (result == NetFSChannel::Result::kOpenFailed) WaitOnline(isRun ? 50 : 500);
}

void FetchManager::Stop() {
  if (workers_.empty()) return;
  stop_.store(1);
  NetFSChannel::SetStreamingStop();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (NetFSChannel* c : channels_) c->Wake();
    // Idle workers wait on a queue's event: they are let go so that they see the stop at once.
    for (FetchQueue& q : queues_) q.ReleaseWaiters();
    // The blocking reader is stopped once the workers have ended, 100 ms after the stop at the
    // latest, so that no worker's request outlives it; a stop costs no more time than the
    // workers take to end.
    ended_.wait_for(lock, std::chrono::milliseconds(100), [this] { return running_ == 0; });
  }
  NetFSMgr::Instance().Stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  for (FetchQueue& q : queues_) q.Clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& kv : maps_) {
    if (kv.second->isOpen()) kv.second->Close();
  }
  maps_.clear();
}

}  // namespace streaming
