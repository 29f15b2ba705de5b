#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streaming/FetchManager.h"
#include "streaming/ResourceList.h"
#include "tests/streaming/StreamingFixture.h"
#include "tests/support/TestSupport.h"

using streaming::FetchManager;
using streaming::FetchTask;
using streaming::VDPK;
using streaming_test::Compressible;
using streaming_test::Misbehave;
using streaming_test::RangeAsked;
using testing_support::RandomBytes;

namespace {

// Waits (bounded, generously) until pred holds; the result tells whether it did.
template <typename Pred>
bool WaitUntil(Pred pred, uint32_t limitMs = 120000) {
  for (uint32_t waited = 0; waited < limitMs; waited += 10) {
    if (pred()) return true;
    platform::GetEnv()->SleepMs(10);
  }
  return pred();
}

std::map<std::string, std::string> Files(const std::string& dir, int count, uint32_t seed, size_t size) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    files[dir + "\\d" + std::to_string(i % 4) + "\\f" + std::to_string(i) + ".bin"] =
        (i % 3) ? RandomBytes(size + i * 13, seed + i) : Compressible(size * 2 + i, seed + i);
  }
  return files;
}

std::string Utf16(const std::string& text) { return testing_support::Utf16LeBytes(text); }

// An HTTP client whose network can be taken away: every request fails and the machine reports
// itself offline until it comes back.
class SwitchableClient : public platform::HttpClient {
 public:
  class Connection : public platform::HttpConnection {
   public:
    Connection(std::unique_ptr<platform::HttpConnection> inner, SwitchableClient* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    platform::HttpOutcome Get(const std::string& p, const std::vector<std::string>& h, bool v,
                              const platform::HttpHeadFn& a, const platform::HttpBodyFn& b) override {
      if (owner_->away.load()) {
        owner_->failed.fetch_add(1);
        return platform::HttpOutcome::kFailed;
      }
      return inner_->Get(p, h, v, a, b);
    }
    void Abort() override { inner_->Abort(); }

   private:
    std::unique_ptr<platform::HttpConnection> inner_;
    SwitchableClient* owner_;
  };
  explicit SwitchableClient(platform::HttpClient* inner) : inner_(inner) {}
  std::unique_ptr<platform::HttpConnection> Connect(const std::string& host, uint16_t port,
                                                    const platform::HttpOptions& o) override {
    return std::make_unique<Connection>(inner_->Connect(host, port, o), this);
  }
  bool IsOnline() override {
    online_checks.fetch_add(1);
    return !away.load();
  }
  std::atomic<bool> away{false};
  std::atomic<int> failed{0};
  std::atomic<int> online_checks{0};

 private:
  platform::HttpClient* inner_;
};

class FetchManagerTest : public streaming_test::StreamingFixture {
 protected:
  // Serves the three base packages and the map s01 with its list.
  void ServeWorld(std::function<Misbehave(int, const RangeAsked&)> plan = nullptr, int modelFiles = 30,
                  const std::string& firstMapList = "data\\model\\d1,1,1\r\ndata\\animation\\d0\\f0.bin,0\r\n"
                                                    "data\\ui\\a.dds\r\ndata\\maps\\skipped\r\n") {
    systemFiles_ = {{"data\\ui\\a.dds", RandomBytes(7000, 1)},
                    {"data\\reslist\\maplist.csv", Utf16("s01\r\n")},
                    {"data\\reslist\\s01.csv", Utf16(firstMapList)}};
    modelFiles_ = Files("data\\model", modelFiles, 100, 20000);
    animationFiles_ = Files("data\\animation", 12, 200, 9000);
    mapFiles_ = Files("data\\map\\s01", 8, 300, 5000);
    Serve("data\\system.cpk", systemFiles_, plan);
    Serve("data\\model.cpk", modelFiles_, plan);
    Serve("data\\animation.cpk", animationFiles_, plan);
    Serve("data\\map\\s01.cpk", mapFiles_, plan);
    Connect();
    ASSERT_TRUE(system_.Open("data\\system.cpk"));
    ASSERT_TRUE(model_.Open("data\\model.cpk"));
    ASSERT_TRUE(animation_.Open("data\\animation.cpk"));
    manager_.SetBasePackages(&system_, &model_, &animation_);
    manager_.SetProgressCounter(&progress_);
    manager_.SetFastModeSwitch(&fast_);
    manager_.OpenMapPackages({"s01", "..\\..\\evil"});
  }
  void TearDown() override {
    manager_.Stop();
    system_.Close();
    model_.Close();
    animation_.Close();
    StreamingFixture::TearDown();
  }
  void ExpectAllContent() {
    for (const auto& f : systemFiles_) EXPECT_EQ(f.second, ReadWhole(system_, f.first)) << f.first;
    for (const auto& f : modelFiles_) EXPECT_EQ(f.second, ReadWhole(model_, f.first)) << f.first;
    for (const auto& f : animationFiles_) EXPECT_EQ(f.second, ReadWhole(animation_, f.first)) << f.first;
  }
  std::map<std::string, std::string> systemFiles_, modelFiles_, animationFiles_, mapFiles_;
  VDPK system_, model_, animation_;
  FetchManager manager_;
  std::atomic<uint64_t> progress_{0};
  std::atomic<uint32_t> fast_{0};
};

}  // namespace

TEST_F(FetchManagerTest, WorkersFillTheBasePackagesInRunsAndTheyFinalize) {
  ServeWorld();
  const uint64_t missing = system_.MissingBytes() + model_.MissingBytes() + animation_.MissingBytes();
  const size_t before = server_->requests().size();
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueFile("", streaming::kClassLoadMap, nullptr, "", streaming::kKindLoadMap);
  ASSERT_TRUE(WaitUntil([&] { return manager_.BaseComplete(); }));
  EXPECT_EQ(missing, progress_.load());
  // Neighbouring records went together: far fewer requests than records.
  const size_t records = systemFiles_.size() + modelFiles_.size() + animationFiles_.size();
  EXPECT_LT(server_->requests().size() - before, records / 2);
  const size_t requests = server_->requests().size();
  ExpectAllContent();
  EXPECT_EQ(requests, server_->requests().size());
  ASSERT_TRUE(WaitUntil([&] { return manager_.QueuedCount() == 0; }));
  // The map package is not complete: FinalizeAll finishes the base packages and skips nothing
  // silently that is complete.
  EXPECT_TRUE(system_.Finalize() && model_.Finalize() && animation_.Finalize());
  EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(Game("data/model.cpk.tb")));
}

TEST_F(FetchManagerTest, RunsNeverCrossPresentRecordsAndKeepTheBudget) {
  // Stored records of known sizes, neighbours on the server in this order.
  std::map<std::string, std::string> files;
  files["data\\model\\a1"] = RandomBytes(200000, 1);
  files["data\\model\\a2"] = RandomBytes(200000, 2);
  files["data\\model\\a3"] = RandomBytes(20000, 3);
  files["data\\model\\a4"] = RandomBytes(20000, 4);
  files["data\\model\\b"] = RandomBytes(400000, 5);
  Serve("data\\model.cpk", files, nullptr, true);
  Connect();
  ASSERT_TRUE(model_.Open("data\\model.cpk"));
  auto index = [&](const char* p) { return model_.FindIndex(p); };
  auto size = [&](const char* p) {
    const CPKEntry& e = model_.shared()->table[static_cast<size_t>(index(p))];
    return e.storedSize + e.tailSize;
  };
  // Two 200000-byte neighbours do not fit one 307200-byte run.
  VDPK::Run run = model_.ClaimRun(index("data\\model\\a1"), streaming::kRunBudget);
  ASSERT_EQ(1u, run.indices.size());
  EXPECT_EQ(size("data\\model\\a1"), run.total);
  // Claimed records are not claimed again.
  EXPECT_TRUE(model_.ClaimRun(index("data\\model\\a1"), streaming::kRunBudget).indices.empty());
  model_.ReleaseRun(run);
  // a3 present: a run from a2 does not cross it, and the one from a4 does not reach back over it.
  ASSERT_EQ(files["data\\model\\a3"], ReadWhole(model_, "data\\model\\a3"));
  run = model_.ClaimRun(index("data\\model\\a4"), streaming::kRunBudget);
  for (int i : run.indices) EXPECT_NE(index("data\\model\\a3"), i);
  model_.ReleaseRun(run);
  run = model_.ClaimRun(index("data\\model\\a2"), streaming::kFastRunBudget);
  for (int i : run.indices) EXPECT_NE(index("data\\model\\a3"), i);
  EXPECT_LT(run.total, streaming::kFastRunBudget);
  model_.ReleaseRun(run);
}

TEST_F(FetchManagerTest, AMapListQueuesItsRowsByClassAndTheFirstMapSwitchesToFastRuns) {
  ServeWorld();
  // Not started: tasks wait in the queues where they can be looked at.
  ASSERT_TRUE(manager_.LoadMap("s01"));
  EXPECT_TRUE(manager_.mapArmed());
  EXPECT_EQ("s01", manager_.CurrentMap());
  // The map package's tree goes where its path "data" leads, with the one-cell row.
  const VDPK* map = manager_.MapPackage("s01");
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(static_cast<int>(mapFiles_.size()) + 4 + 3 + 1,  // files, four folders, data\map\s01, a.dds
            manager_.generalQueue().Count(streaming::kClassMapMarked));
  int inD1 = 0;
  for (const auto& f : modelFiles_) inD1 += f.first.find("\\d1\\") != std::string::npos ? 1 : 0;
  EXPECT_EQ(1 + inD1, manager_.modelQueue().Count(streaming::kClassMapMarked));  // d1 and its files
  EXPECT_EQ(1, manager_.animationQueue().Count(streaming::kClassMapOther));  // a file, marked 0
  EXPECT_EQ(-1, manager_.generalQueue().Count(streaming::kClassReslist));
  EXPECT_FALSE(manager_.LoadMap("s99"));
  EXPECT_FALSE(manager_.LoadMap("..\\..\\evil"));
  EXPECT_EQ(nullptr, manager_.MapPackage("..\\..\\evil"));

  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  // The map is done once no -202 (or -200) task is left; then runs get the larger budget.
  ASSERT_TRUE(WaitUntil([&] { return !manager_.mapArmed(); }));
  EXPECT_EQ(1u, fast_.load());
  // Queues empty is not yet stored: the last tasks may still be under way.
  EXPECT_TRUE(WaitUntil([&] {
    return model_.IsDirectoryComplete("data\\model\\d1") && manager_.MapPackage("s01")->IsComplete() &&
           animation_.IsItemPresent("data\\animation\\d0\\f0.bin");
  }));
}

TEST_F(FetchManagerTest, DamagedCutAndRefusedAnswersAreFetchedAgainUntilEverythingIsRight) {
  // Every third request misbehaves in one of five ways.
  ServeWorld([](int n, const RangeAsked& r) {
    Misbehave m;
    if (r.first < 144 || n % 3 != 1) return m;
    switch ((n / 3) % 5) {
      case 0: m.flipByte = 200; break;
      case 1: m.cutAfter = 1000; break;
      case 2: m.status = 500; break;
      case 3: m.status = 404; break;
      case 4: m.shortLength = 7; break;
    }
    return m;
  });
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueFile("", streaming::kClassLoadMap, nullptr, "", streaming::kKindLoadMap);
  ASSERT_TRUE(WaitUntil([&] { return manager_.BaseComplete(); }));
  const size_t requests = server_->requests().size();
  ExpectAllContent();
  EXPECT_EQ(requests, server_->requests().size());
  // Nothing damaged was stored: the finished packages pass the package store's digest check.
  ASSERT_TRUE(WaitUntil([&] { return manager_.QueuedCount() == 0; }));
  ASSERT_TRUE(model_.Finalize());
  model_.Close();
  std::vector<std::string> faults;
  std::string error;
  ASSERT_TRUE(packageops::VerifyPackage(Game("data/model.cpk"), packageops::Options(), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty());
}

TEST_F(FetchManagerTest, WorkersWaitWhileTheNetworkIsAwayAndResume) {
  ServeWorld();
  SwitchableClient client(platform::GetHttpClient());
  platform::HttpClient* previous = platform::SetHttpClientForTesting(&client);
  client.away = true;
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueFile("", streaming::kClassLoadMap, nullptr, "", streaming::kKindLoadMap);
  ASSERT_TRUE(WaitUntil([&] { return client.failed.load() > 0 && client.online_checks.load() > 16; }));
  // A worker whose request failed waits for the network instead of asking again: at most one
  // failure per worker while it is away.
  EXPECT_LE(client.failed.load(), 8);
  EXPECT_GT(manager_.QueuedCount(), 0u);  // failed tasks went back
  EXPECT_EQ(0u, progress_.load());
  client.away = false;
  ASSERT_TRUE(WaitUntil([&] { return manager_.BaseComplete(); }));
  manager_.Stop();
  platform::SetHttpClientForTesting(previous);
  ExpectAllContent();
}

TEST_F(FetchManagerTest, StopEndsWorkersBlockedInStalledRequests) {
  std::atomic<bool> stall{false};
  ServeWorld([&](int, const RangeAsked& r) {
    Misbehave m;
    if (stall.load() && r.first >= 144) m.stallAfter = 100;
    return m;
  });
  stall = true;
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueFile("", streaming::kClassLoadMap, nullptr, "", streaming::kKindLoadMap);
  const size_t before = server_->requests().size();
  ASSERT_TRUE(WaitUntil([&] { return server_->requests().size() >= before + 4; }));
  manager_.Stop();  // returns only once every worker has ended
  EXPECT_EQ(0u, progress_.load());
  EXPECT_EQ(0u, manager_.QueuedCount());
}

TEST_F(FetchManagerTest, PausedWorkersTakeNoTaskAndStillStop) {
  ServeWorld();
  manager_.SetPaused(true);
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueDirectory("data", &model_, streaming::kClassBase);
  const size_t queued = manager_.QueuedCount();
  EXPECT_GT(queued, 0u);
  const size_t requests = server_->requests().size();
  platform::GetEnv()->SleepMs(300);
  EXPECT_EQ(queued, manager_.QueuedCount());
  EXPECT_EQ(requests, server_->requests().size());
  manager_.Stop();
}

// Records of a package claimed by a run under way.
static int InFlight(VDPK& package) {
  std::lock_guard<std::recursive_mutex> lock(package.shared()->lock);
  int n = 0;
  for (uint32_t i = 0; i < package.shared()->header.usedCount; ++i) n += package.shared()->table[i].reserved != 0;
  return n;
}

TEST_F(FetchManagerTest, APauseEndsTheTransfersUnderWayAndKeepsTheirTasks) {
  std::atomic<bool> holding{false};
  ServeWorld([&](int, const RangeAsked&) {
    Misbehave m;
    if (holding.load()) m.held = [&] { return holding.load(); };
    return m;
  });
  holding = true;
  const uint32_t present = model_.shared()->header.presentCount;
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueDirectory("data", &model_, streaming::kClassBase);
  // Runs are claimed and their answers held before a byte of them arrives.
  ASSERT_TRUE(WaitUntil([&] { return InFlight(model_) > 0 && !server_->requests("/v1/data/model.cpk").empty(); }));
  manager_.SetPaused(true);
  holding = false;
  // The answers now arrive: the transfers end at once, their records stay absent and unclaimed,
  // and their tasks wait in the queues.
  ASSERT_TRUE(WaitUntil([&] { return InFlight(model_) == 0; }, 20000));
  EXPECT_EQ(present, model_.shared()->header.presentCount);
  EXPECT_EQ(0u, progress_.load());
  EXPECT_GT(manager_.QueuedCount(), 0u);
  manager_.Stop();
}

// The first map is complete on disk, and so is every record its list names: its tasks may all end
// before LoadMap arms it, and it must still count as done (runs get the larger budget; the
// engine's "first map ready").
class CompleteFirstMapTest : public FetchManagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CompleteFirstMapTest, IsDoneThoughItsWorkEndedBeforeItWasArmed) {
  ServeWorld(nullptr, 30, GetParam());
  {
    VDPK map;
    ASSERT_TRUE(map.Open("data\\map\\s01.cpk"));
    FetchRest(map);
    map.Close();
  }
  FetchRest(system_);
  FetchRest(model_);
  ASSERT_TRUE(manager_.Start("127.0.0.1", server_->port()));
  manager_.EnqueueFile("", streaming::kClassLoadMap, nullptr, "s01", streaming::kKindLoadMap);
  EXPECT_TRUE(WaitUntil([&] { return fast_.load() == 1; }, 20000));
  EXPECT_FALSE(manager_.mapArmed());
  EXPECT_EQ("s01", manager_.CurrentMap());
}

INSTANTIATE_TEST_SUITE_P(Lists, CompleteFirstMapTest,
                         ::testing::Values("data\\model\\d1,1,1\r\ndata\\ui\\a.dds,0\r\n",  // records present
                                           "data\\maps\\skipped\r\n"));                     // no task at all

TEST(FetchQueueTest, TakesTheOldestTaskOfThePackageWithTheFewestWorkers) {
  VDPK a, b;  // only their addresses matter here
  struct Case {
    const char* what;
    bool rated;
    std::map<const VDPK*, int> busy;
    std::vector<int64_t> order;  // the keys in the order they are taken
  };
  const Case cases[] = {
      {"plain pops keep the order of the pushes", false, {}, {1, 2, 3, 4, 5, 6}},
      {"a busy package waits while the others have tasks", true, {{&a, 2}, {&b, 0}}, {3, 4, 6, 1, 2, 5}},
      {"among equally busy packages the oldest task goes first", true, {{&a, 0}, {&b, 1}}, {1, 2, 4, 5, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    streaming::FetchQueue queue;
    const VDPK* packages[] = {&a, &a, &b, nullptr, &a, &b};
    for (int i = 0; i < 6; ++i) {
      FetchTask task;
      task.klass = i == 3 ? streaming::kClassLoadMap : streaming::kClassBase;
      task.package = const_cast<VDPK*>(packages[i]);
      task.key = i + 1;
      queue.Push(task);
    }
    std::vector<int64_t> taken;
    FetchTask task;
    auto busy = [&](const VDPK* p) {
      auto it = c.busy.find(p);
      return it == c.busy.end() ? 0 : it->second;
    };
    while (c.rated ? queue.Pop(&task, busy) : queue.Pop(&task)) {
      taken.push_back(task.key);
      EXPECT_EQ(6 - taken.size(), queue.Size());
    }
    EXPECT_EQ(c.order, taken);
    EXPECT_EQ(0, queue.Count(streaming::kClassBase));
    EXPECT_EQ(0, queue.Count(streaming::kClassLoadMap));
  }
}
