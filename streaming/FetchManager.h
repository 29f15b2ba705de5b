// The background fetch workers: four queues of fetch tasks sorted by content kind (map, general,
// animation, model), two workers each. A worker takes a task, claims a run of neighbouring absent
// records on the server, fetches the run with one ranged request through its own channel, checks
// every record's digest, appends the run to the local package and marks it present. Failed runs
// go back into their queue, and the worker waits until the machine is online again.
//
// The digests are checked while a run arrives, and the records that passed are written in pieces
// of at least kStorePiece bytes while the rest of the run is still arriving (into the socket's
// buffer meanwhile), from a buffer that is still in the processor's cache. Memory: one 2 MiB run
// buffer per worker (16 MiB for the eight), and a buffer of its own for each record larger than a
// run while it is fetched.
//
// A worker takes the oldest task of the package the fewest workers are at, rather than the oldest
// task of its queue: the base packages share one queue, and a file takes one write at a time, so
// workers spread over the packages store side by side where they would wait for each other in one.
//
// Lock order: the manager lock (LoadMap, the channel list) before a package lock before a queue
// lock; a package lock is never held while a queue lock is taken, and never two queue locks at
// once; the workers' count by package is taken before a queue lock and with nothing else. The
// network transfer, the digest checks and the file writes run without any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/VDPK.h"

namespace streaming {

class NetFSChannel;

// Task classes.
constexpr int kClassBase = -200;       // whole base packages
constexpr int kClassMapMarked = -201;  // the map package and list rows marked "1"
constexpr int kClassMapOther = -202;   // other list rows
constexpr int kClassReslist = 200;     // the system package's resource lists
constexpr int kClassLoadMap = 0;
constexpr int kKindRecord = -1;
constexpr int kKindLoadMap = 1;

constexpr uint32_t kRunBudget = 307200;        // bytes per run
constexpr uint32_t kFastRunBudget = 0x200000;  // bytes per run in fast mode
constexpr uint32_t kRunBuffer = 0x200000;      // each worker's buffer
constexpr uint32_t kStorePiece = 0x40000;      // verified bytes written at once while a run arrives

struct FetchTask {
  int klass = 0;
  std::string itemPath;
  VDPK* package = nullptr;
  std::string mapName;
  int64_t key = -1;  // the record's key, or -1 to find it by item path
  int kind = kKindRecord;
};

class FetchQueue {
 public:
  FetchQueue();
  void Push(const FetchTask& task);
  // Takes the oldest task; false when the queue is empty.
  bool Pop(FetchTask* task);
  // Takes the oldest task of the package that busy() rates lowest (the number of workers at it),
  // the oldest task of all among equals: workers spread over the packages in the queue, so that
  // their stores go to different files.
  bool Pop(FetchTask* task, const std::function<int(const VDPK*)>& busy);
  // Tasks of a class, -1 for a class never pushed.
  int Count(int klass);
  size_t Size();
  // Waits up to ms for a push (the event is set on every push and when the queue is made).
  void Wait(uint32_t ms);
  // Sets the event as a push would, without a task.
  void Signal();
  // Ends every wait on the queue, now and from then on (the manager's stop).
  void ReleaseWaiters();
  // Called (outside the queue lock) when a push makes the queue non-empty.
  void SetOnFirstTask(std::function<void()> onFirstTask) { onFirstTask_ = std::move(onFirstTask); }
  void Clear();

 private:
  std::mutex mutex_;  // the queue lock: guards everything below
  std::condition_variable pushed_;
  bool signalled_ = true;
  bool released_ = false;
  // The tasks in the order of their pushes (the number), kept apart by package.
  std::map<const VDPK*, std::deque<std::pair<uint64_t, FetchTask>>> tasks_;
  uint64_t pushes_ = 0;
  size_t size_ = 0;
  std::map<int, int> counts_;
  std::function<void()> onFirstTask_;  // set before any push
};

class FetchManager {
 public:
  FetchManager();
  ~FetchManager();
  FetchManager(const FetchManager&) = delete;
  FetchManager& operator=(const FetchManager&) = delete;

  static FetchManager& Instance();

  // Connects the blocking reader and starts the eight workers. Once per manager.
  bool Start(const std::string& host, uint16_t port);
  // Stores the map names and makes one closed package per usable name (a name that could leave
  // the data folder is skipped).
  void OpenMapPackages(const std::vector<std::string>& names);
  void EnqueueFile(const std::string& itemPath, int klass, VDPK* package, const std::string& mapName, int kind);
  void EnqueueDirectory(const std::string& path, VDPK* package, int klass);
  size_t QueuedCount();
  bool BaseComplete();
  bool FinalizeAll();
  // Stops the workers for good (waits for them) and closes the map packages.
  void Stop();
  // Queues a map's work (under the manager lock); the empty name queues the rest of the base packages.
  bool LoadMap(const std::string& mapName);
  void OnMapDone();

  // Engine-set state.
  void SetBasePackages(VDPK* system, VDPK* model, VDPK* animation) {
    system_ = system;
    model_ = model;
    animation_ = animation;
  }
  void SetProgressCounter(std::atomic<uint64_t>* counter) { progress_ = counter; }
  void SetFastModeSwitch(std::atomic<uint32_t>* value) { fastMode_ = value; }
  void SetPaused(bool paused) { paused_.store(paused); }
  std::string CurrentMap();
  bool stopping() const { return stop_.load() != 0; }
  bool mapArmed() const { return mapArmed_.load() != 0; }
  VDPK* MapPackage(const std::string& name);

  FetchQueue& QueueFor(const std::string& path);
  FetchQueue& mapQueue() { return queues_[0]; }
  FetchQueue& generalQueue() { return queues_[1]; }
  FetchQueue& animationQueue() { return queues_[2]; }
  FetchQueue& modelQueue() { return queues_[3]; }

 private:
  void Worker(int queue);
  void Process(FetchTask task, FetchQueue* current, uint8_t* buffer, NetFSChannel* channel);
  void ProcessRecord(const FetchTask& task, FetchQueue* current, uint8_t* buffer, NetFSChannel* channel);
  void CompletionTest();
  void EnqueueTree(int klass, VDPK* package, uint32_t key, FetchQueue* queue, int depth);
  void WaitOnline(uint32_t pollMs);
  uint32_t Budget();

  std::vector<std::thread> workers_;
  std::vector<std::string> mapNames_;
  std::atomic<uint32_t> stop_{0};
  FetchQueue queues_[4];  // map, general, animation, model
  std::atomic<bool> paused_{false};
  std::atomic<uint32_t> mapArmed_{0};
  std::mutex mutex_;  // the manager lock: guards LoadMap, channels_, currentMap_ and maps_
  std::string currentMap_;
  std::map<std::string, std::unique_ptr<VDPK>> maps_;
  std::atomic<uint64_t>* progress_ = nullptr;
  std::atomic<uint32_t>* fastMode_ = nullptr;
  VDPK* system_ = nullptr;
  VDPK* model_ = nullptr;
  VDPK* animation_ = nullptr;
  std::string host_;
  uint16_t port_ = 0;
  std::vector<NetFSChannel*> channels_;
  // Workers at a record task, by package: taken before a queue lock, never the other way round.
  std::mutex busyMutex_;
  std::map<const VDPK*, int> busy_;
  // Workers that have not ended yet: Stop waits for them before it stops the blocking reader.
  int running_ = 0;  // guarded by mutex_
  std::condition_variable ended_;
};

}  // namespace streaming
