// Patching survives a power cut at any moment, and the recorded game version never claims more
// than the installation holds.
//
// A real chain of three patches is applied by the engine (Process::ApplyPackage, which merges and
// then records the version) on a platform layer that can lose power (tests/support/CrashEnv.h).
// The power is cut right before one change to the disk; the disk then keeps only what was made
// durable (or, in the harsh mode, an arbitrary part of the rest). After that "reboot" the package
// journal is recovered, as every run does first, and the installation must be whole at the
// recorded version or at the next one (each package and file as one or the other), never behind
// it; a complete run from there must end exactly at the reference installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "downloader/HttpSocket.h"
#include "package/PackageJournal.h"
#include "engine/PatchApply.h"
#include "engine/Process.h"
#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Notifier.h"
#include "platform/Profile.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "tests/support/CrashEnv.h"
#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UpdateSample.h"

namespace {

using testing_support::CrashEnv;
using testing_support::ItemMap;
using testing_support::TempDir;
using testing_support::UpdateSample;

constexpr char kBaseUrl[] = "http://127.0.0.1:9";  // never contacted: patches are "downloaded" by copying

// Answers every question with the choice that lets the run go on or end by itself. Retry is
// chosen a limited number of times: another test process of the same machine may hold the game
// client's mutex for a moment.
class GoingOnPrompter : public platform::Prompter {
 public:
  GoingOnPrompter() { previous_ = platform::SetPrompter(this); }
  ~GoingOnPrompter() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt& prompt) override {
    switch (prompt.buttons) {
      case platform::Buttons::kYesNo: return platform::Answer::kYes;
      case platform::Buttons::kAbortRetryIgnore: return platform::Answer::kAbort;
      case platform::Buttons::kRetryCancel:
        if (retries_++ < 2000) {
          platform::GetEnv()->SleepMs(5);
          return platform::Answer::kRetry;
        }
        return platform::Answer::kCancel;
      default: return platform::DeclineAnswer(prompt.buttons);
    }
  }

 private:
  int retries_ = 0;
  platform::Prompter* previous_;
};

void CopyTree(const std::string& from, const std::string& to) {
  platform::Env* env = platform::GetEnv();
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(env->ListDirectory(from, &entries)) << from;
  for (const platform::DirEntry& e : entries) {
    const std::string a = from + "/" + e.name, b = to + "/" + e.name;
    if (e.isDirectory) {
      ASSERT_TRUE(env->CreateDirectory(b));
      CopyTree(a, b);
    } else {
      ASSERT_TRUE(env->CopyFile(a, b)) << a;
    }
  }
}

// A patch chain, its server files and the installation at every version along it.
struct Chain {
  UpdateSample sample;
  std::vector<std::string> versions;
  std::vector<ItemMap> states;  // states[k]: the installation at versions[k]
  std::map<std::string, std::string> server;
  TempDir scratch;
  TempDir pristine;  // the installation at the first version
  TempDir work;      // where each attempt runs, rewound to the first version before it
  std::unique_ptr<CrashEnv> env;
  std::string downloads;

  explicit Chain(const UpdateSample& s) : sample(s) {
    versions = testing_support::SampleVersions(sample);
    ItemMap base = sample.base;
    if (sample.gameConfig) base["config\\ClientCfg.xml"] = "<root><item name=\"Windowed\" value=\"1\"/></root>";
    std::vector<ItemMap> applied;
    states.push_back(testing_support::ExpectedInstallation(base, applied));
    for (const auto& p : sample.patches) {
      applied.push_back(p.second);
      states.push_back(testing_support::ExpectedInstallation(base, applied));
    }
    server = testing_support::SampleServerFiles(sample, kBaseUrl, scratch.path());
    testing_support::WriteSampleInstallation(sample, pristine.path(), kBaseUrl);
    // The document as the run downloaded it.
    const std::string document = platform::JoinPath(pristine.path(), downloader::DownloadLocalPath("patchinfo.ini"));
    platform::MakeDirectories(platform::ParentDirectory(document));
    testing_support::WriteFileBytes(document, server["patchinfo.ini"]);
    downloads = scratch.Path("download");
    platform::GetEnv()->CreateDirectory(downloads);
    CopyTree(pristine.path(), work.path());
    env.reset(new CrashEnv(platform::GetEnv(), work.path()));
  }
};

// One run of the engine's patching from the recorded version to the end of the chain. Each patch
// is "downloaded" into a folder outside the installation first.
bool RunChain(const Chain& chain, const std::string& root, const std::atomic<bool>& stop) {
  engine::Process process(root);
  if (!process.settingsLoaded()) return false;
  process.RecoverInterruptedPatch();
  engine::PatchInfo& info = process.patchInfo();
  info.ResetChain();
  platform::NullNotifier quiet;
  while (info.SelectNextPatch(process.installedGame(), &quiet) == 1) {
    if (stop) return false;
    const std::string name = info.url().substr(info.url().rfind('/') + 1);
    const std::string path = platform::JoinPath(chain.downloads, name);
    testing_support::WriteFileBytes(path, chain.server.at("patches/" + name));
    if (!process.ApplyPackage(path, true)) return false;
  }
  return true;
}

std::string RecordedVersion(const std::string& root) {
  return platform::ReadProfileString(platform::JoinPath(root, "launcher\\launcher.ini"), "Launcher", "LocalGame");
}

// The package (or plain file) that an installation path belongs to.
std::string Unit(const std::string& path) {
  const std::string lower = platform::AsciiLower(path);
  const size_t cpk = lower.find(".cpk\\");
  return cpk == std::string::npos ? path : path.substr(0, cpk + 4);
}

std::map<std::string, ItemMap> ByUnit(const ItemMap& items) {
  std::map<std::string, ItemMap> out;
  for (const auto& item : items) out[platform::AsciiLower(Unit(item.first))].insert(item);
  return out;
}

// Every package and every plain file of `actual` is as the installation at versions[k] or
// versions[k + 1] has it. Empty when so, else what is not.
std::string WholeAtOrAfter(const Chain& chain, size_t k, const ItemMap& actual) {
  const auto now = ByUnit(actual), at = ByUnit(chain.states[k]);
  const auto next = ByUnit(chain.states[std::min(k + 1, chain.states.size() - 1)]);
  std::set<std::string> units;
  for (const auto* m : {&now, &at, &next}) {
    for (const auto& u : *m) units.insert(u.first);
  }
  const ItemMap none;
  auto of = [&none](const std::map<std::string, ItemMap>& m, const std::string& u) -> const ItemMap& {
    const auto it = m.find(u);
    return it == m.end() ? none : it->second;
  };
  for (const std::string& u : units) {
    if (of(now, u) == of(at, u) || of(now, u) == of(next, u)) continue;
    return u + " is neither as at " + chain.versions[k] + " nor as at the next version:\n" +
           testing_support::DescribeDifferences(of(at, u), of(now, u)) + "against the next version:\n" +
           testing_support::DescribeDifferences(of(next, u), of(now, u));
  }
  return std::string();
}

using InFolder = testing_support::ScopedCurrentDirectory;

struct Attempt {
  int64_t cut;  // cut the power before this change (-1: never)
  CrashEnv::Loss loss;
  uint32_t seed;
};

// Applies the chain from its first version with the power cut as `attempt` says, reboots,
// checks the state left behind and completes the chain. Returns the number of changes a run
// without a cut makes (for attempt.cut == -1).
int64_t Try(Chain& chain, const Attempt& attempt) {
  const TempDir& dir = chain.work;
  CrashEnv& env = *chain.env;
  env.Rewind();
  InFolder in(dir.path());
  GoingOnPrompter prompter;
  platform::Env* previous = platform::SetEnvForTesting(&env);
  struct Restore {
    platform::Env* env;
    ~Restore() { platform::SetEnvForTesting(env); }
  } restore{previous};

  std::atomic<bool> stop{false};
  env.CutPowerAt(attempt.cut, &stop);
  const bool completed = RunChain(chain, dir.path(), stop);
  const int64_t changes = env.changes();
  if (attempt.cut < 0) {
    EXPECT_TRUE(completed);
    EXPECT_TRUE(env.AllDurable()) << "a run that reported success left something to a power cut";
  } else {
    EXPECT_TRUE(env.powerCut());
  }
  env.LosePower(attempt.loss, attempt.seed);

  // The reboot: the journal first, as every run does; then the state must be whole.
  const std::string recorded = RecordedVersion(dir.path());
  const auto found = std::find(chain.versions.begin(), chain.versions.end(), recorded);
  EXPECT_TRUE(found != chain.versions.end()) << "recorded version \"" << recorded << "\"";
  if (found == chain.versions.end()) return changes;
  engine::PackageJournal journal(dir.Path("launcher/patch.journal"), dir.path());
  EXPECT_TRUE(journal.Recover());
  const size_t k = static_cast<size_t>(found - chain.versions.begin());
  // A new plain file is written beside the old one (".patch-new") and renamed over it; a power cut
  // may leave that unfinished copy behind, which is no file of the game (the next run replaces it).
  ItemMap left = testing_support::ReadInstallation(dir.path(), {"launcher"});
  for (auto it = left.begin(); it != left.end();) {
    const std::string& p = it->first;
    const bool scratch = p.size() > 10 && p.compare(p.size() - 10, 10, ".patch-new") == 0;
    it = scratch ? left.erase(it) : std::next(it);
  }
  EXPECT_EQ(WholeAtOrAfter(chain, k, left), "")
      << "recorded version " << recorded;

  // The next run completes the chain.
  std::atomic<bool> noStop{false};
  EXPECT_TRUE(RunChain(chain, dir.path(), noStop));
  EXPECT_EQ(RecordedVersion(dir.path()), chain.versions.back());
  EXPECT_EQ(testing_support::DescribeDifferences(chain.states.back(),
                                                 testing_support::ReadInstallation(dir.path(), {"launcher"})),
            "");
  EXPECT_FALSE(journal.Pending());
  return changes;
}

UpdateSample SmallChain() {
  UpdateSample s = testing_support::ThreePatchSample(2);
  s.compress = false;
  return s;
}

TEST(PatchDurabilityTest, PowerCutAtEveryChangeOfASmallChain) {
  Chain chain(SmallChain());
  const int64_t total = Try(chain, {-1, CrashEnv::Loss::kUnflushed, 0});
  ASSERT_GT(total, 50);
  for (int64_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("power cut before change " + std::to_string(cut) + " of " + std::to_string(total));
    Try(chain, {cut, CrashEnv::Loss::kUnflushed, 0});
    if (testing::Test::HasFailure()) break;
  }
}

TEST(PatchDurabilityTest, PowerCutKeepingArbitraryUnflushedWritesAtEveryThirdChangeOfASmallChain) {
  Chain chain(SmallChain());
  const int64_t total = Try(chain, {-1, CrashEnv::Loss::kArbitrary, 0});
  for (int64_t cut = 1; cut < total; cut += 3) {
    SCOPED_TRACE("power cut before change " + std::to_string(cut) + " of " + std::to_string(total));
    Try(chain, {cut, CrashEnv::Loss::kArbitrary, static_cast<uint32_t>(cut * 7919 + 1)});
    if (testing::Test::HasFailure()) break;
  }
}

TEST(PatchDurabilityTest, PowerCutAtChosenChangesOfALargerChain) {
  UpdateSample s = testing_support::ThreePatchSample(24);
  Chain chain(s);
  const int64_t total = Try(chain, {-1, CrashEnv::Loss::kUnflushed, 0});
  const int64_t points = 40;
  for (int64_t i = 0; i < points; ++i) {
    const int64_t cut = i * (total + 1) / points;
    SCOPED_TRACE("power cut before change " + std::to_string(cut) + " of " + std::to_string(total));
    Try(chain, {cut, i % 2 ? CrashEnv::Loss::kArbitrary : CrashEnv::Loss::kUnflushed, static_cast<uint32_t>(i)});
    if (testing::Test::HasFailure()) break;
  }
}


// --- the version record across packages --------------------------------------------------------

// Refuses every write to the second game package (a path relative to the game root ending in
// ".cpk") that is opened for writing, at its first opening only: the journal's restore of it works.
class FailingSecondPackageEnv : public platform::EnvWrapper {
 public:
  explicit FailingSecondPackageEnv(platform::Env* target) : EnvWrapper(target) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    const std::string lower = platform::AsciiLower(p);
    const bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\' || p.find(':') != std::string::npos);
    if (!file || !(a & platform::kWrite) || absolute || lower.size() < 4 ||
        lower.compare(lower.size() - 4, 4, ".cpk") != 0) {
      return file;
    }
    if (std::find(opened.begin(), opened.end(), lower) != opened.end()) return file;
    opened.push_back(lower);
    if (opened.size() != 2) return file;
    return std::make_unique<Refusing>(std::move(file));
  }
  std::vector<std::string> opened;  // game packages opened for writing, in order

 private:
  class Refusing : public platform::FileWrapper {
   public:
    explicit Refusing(std::unique_ptr<platform::File> f) : FileWrapper(std::move(f)) {}
    bool Write(const void*, size_t, size_t* p) override { return Refuse(p); }
    bool WriteAt(uint64_t, const void*, size_t, size_t* p) override { return Refuse(p); }

   private:
    static bool Refuse(size_t* put) {
      if (put) *put = 0;
      platform::SetLastError(platform::ErrorDiskFull());
      return false;
    }
  };
};

// Counts the Yes/No questions and answers them with Yes (go on).
class CountingPrompter : public platform::Prompter {
 public:
  CountingPrompter() { previous_ = platform::SetPrompter(this); }
  ~CountingPrompter() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt& prompt) override {
    if (prompt.buttons == platform::Buttons::kYesNo) {
      ++yes;
      return platform::Answer::kYes;
    }
    return platform::DeclineAnswer(prompt.buttons);
  }
  int yes = 0;

 private:
  platform::Prompter* previous_;
};

size_t PackagesAt(const Chain& chain, size_t k, const ItemMap& actual) {
  const auto now = ByUnit(actual), at = ByUnit(chain.states[k]);
  size_t n = 0;
  for (const auto& u : at) {
    if (u.first.find(".cpk") != std::string::npos && now.count(u.first) && now.at(u.first) == u.second) ++n;
  }
  return n;
}

TEST(PatchDurabilityTest, AFailedMergeInALaterPackageRecordsNoVersionAndTheNextRunCompletesThePatch) {
  Chain chain(SmallChain());
  chain.env->Rewind();
  const std::string root = chain.work.path();
  InFolder in(root);
  {
    CountingPrompter prompter;
    FailingSecondPackageEnv failing(platform::GetEnv());
    platform::Env* previous = platform::SetEnvForTesting(&failing);
    const bool completed = RunChain(chain, root, std::atomic<bool>{false});
    platform::SetEnvForTesting(previous);
    EXPECT_FALSE(completed);
    ASSERT_EQ(failing.opened.size(), 2u) << "the merge stops at the failing package";
  }
  EXPECT_EQ(RecordedVersion(root), chain.versions[0]);
  const ItemMap after = testing_support::ReadInstallation(root, {"launcher"});
  EXPECT_EQ(WholeAtOrAfter(chain, 0, after), "");
  // The first package was merged and kept, the failing one was undone whole.
  EXPECT_GE(PackagesAt(chain, 1, after), 1u);
  EXPECT_FALSE(engine::PackageJournal(chain.work.Path("launcher/patch.journal"), root).Pending());

  EXPECT_TRUE(RunChain(chain, root, std::atomic<bool>{false}));
  EXPECT_EQ(RecordedVersion(root), chain.versions.back());
  EXPECT_EQ(testing_support::DescribeDifferences(chain.states.back(), testing_support::ReadInstallation(root, {"launcher"})), "");
}

TEST(PatchDurabilityTest, AGamePackageThatCannotBeOpenedIsSkippedAtThePlayersWordButTheVersionIsNotRecorded) {
  Chain chain(SmallChain());
  chain.env->Rewind();
  const std::string root = chain.work.path();
  InFolder in(root);
  const std::string model = chain.work.Path("data/model.cpk");
  const std::string good = testing_support::ReadFileBytes(model);
  testing_support::WriteFileBytes(model, "not a package");
  {
    CountingPrompter prompter;
    EXPECT_FALSE(RunChain(chain, root, std::atomic<bool>{false}));
    EXPECT_GE(prompter.yes, 1) << "the player was asked and chose to go on";
  }
  EXPECT_EQ(RecordedVersion(root), chain.versions[0]) << "the version is not claimed while model.cpk misses its items";
  // The rest of the patch went on.
  EXPECT_EQ(testing_support::ReadFileBytes(chain.work.Path("bin/core.dll")), chain.states[1].at("bin\\core.dll"));
  EXPECT_EQ(testing_support::ReadFileBytes(model), "not a package");

  // Once the package can be opened again, the next run applies the patch whole.
  testing_support::WriteFileBytes(model, good);
  EXPECT_TRUE(RunChain(chain, root, std::atomic<bool>{false}));
  EXPECT_EQ(RecordedVersion(root), chain.versions.back());
  EXPECT_EQ(testing_support::DescribeDifferences(chain.states.back(), testing_support::ReadInstallation(root, {"launcher"})), "");
}

}  // namespace
