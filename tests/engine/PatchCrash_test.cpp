// A kill at any moment of a patch application, simulated: after a chosen number of changes to the
// disk every further change is dropped, so the files stay exactly as a killed process would have
// left them. A later application of the same patch must then end with the complete installation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "package/PackageJournal.h"
#include "engine/PatchApply.h"
#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ItemMap;
using testing_support::RandomBytes;

class FreezingEnv;

// Forwards reads; writes go through the Env's budget.
class FreezingFile : public platform::FileWrapper {
 public:
  FreezingFile(std::unique_ptr<platform::File> file, FreezingEnv* env) : FileWrapper(std::move(file)), env_(env) {}
  bool Write(const void* b, size_t n, size_t* put) override;
  bool WriteAt(uint64_t o, const void* b, size_t n, size_t* put) override;
  bool SetEnd() override;

 private:
  FreezingEnv* env_;
};

class FreezingEnv : public platform::EnvWrapper {
 public:
  FreezingEnv(platform::Env* target, int64_t budget, std::atomic<bool>* stop)
      : EnvWrapper(target), budget_(budget), stop_(stop) {}

  // True while changes still reach the disk; the first refused one asks the merge to stop.
  bool Take() {
    if (budget_ > 0) {
      --budget_;
      ++used_;
      return true;
    }
    frozen_ = true;
    *stop_ = true;
    return false;
  }
  bool frozen() const { return frozen_; }
  int64_t used() const { return used_; }

  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    const bool exists = target()->GetPathKind(p) == platform::PathKind::kFile;
    const bool changes = !exists ? d != platform::Disposition::kOpenExisting
                                 : d == platform::Disposition::kCreateAlways;
    if (changes && !Take()) {
      if (!exists) return nullptr;
      d = platform::Disposition::kOpenExisting;  // a truncation that never happened
    }
    auto file = target()->OpenFile(p, a, s, d, f);
    if (!file) return nullptr;
    return std::make_unique<FreezingFile>(std::move(file), this);
  }
  bool DeleteFile(const std::string& p) override { return Take() ? target()->DeleteFile(p) : true; }
  bool RemoveDirectory(const std::string& p) override { return Take() ? target()->RemoveDirectory(p) : true; }
  bool CreateDirectory(const std::string& p) override { return Take() ? target()->CreateDirectory(p) : true; }
  bool SetFileWritable(const std::string& p) override { return Take() ? target()->SetFileWritable(p) : true; }
  bool MoveFile(const std::string& a, const std::string& b) override { return Take() ? target()->MoveFile(a, b) : true; }
  bool CopyFile(const std::string& a, const std::string& b) override { return Take() ? target()->CopyFile(a, b) : true; }

 private:
  int64_t budget_;
  int64_t used_ = 0;
  bool frozen_ = false;
  std::atomic<bool>* stop_;
};

bool FreezingFile::Write(const void* b, size_t n, size_t* put) {
  if (env_->Take()) return target()->Write(b, n, put);
  if (put) *put = n;
  return true;
}
bool FreezingFile::WriteAt(uint64_t o, const void* b, size_t n, size_t* put) {
  if (env_->Take()) return target()->WriteAt(o, b, n, put);
  if (put) *put = n;
  return true;
}
bool FreezingFile::SetEnd() { return env_->Take() ? target()->SetEnd() : true; }

// Answers whatever a frozen disk makes the merge ask with the choice that lets it end.
class EndingPrompter : public platform::Prompter {
 public:
  EndingPrompter() { previous_ = platform::SetPrompter(this); }
  ~EndingPrompter() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt& prompt) override {
    switch (prompt.buttons) {
      case platform::Buttons::kYesNo: return platform::Answer::kYes;
      case platform::Buttons::kAbortRetryIgnore: return platform::Answer::kAbort;
      default: return platform::DeclineAnswer(prompt.buttons);
    }
  }

 private:
  platform::Prompter* previous_;
};

using InRoot = testing_support::ScopedCurrentDirectory;

struct Scenario {
  ItemMap base;
  ItemMap patch;
};

Scenario MakeScenario() {
  Scenario s;
  for (int i = 0; i < 12; ++i) s.base["data\\model.cpk\\m\\i" + std::to_string(i) + ".bin"] = RandomBytes(200 + 90 * i, i);
  s.base["bin\\a.dll"] = RandomBytes(500, 50);
  for (int i = 0; i < 12; i += 2) s.patch["data\\model.cpk\\m\\i" + std::to_string(i) + ".bin"] = RandomBytes(150 + 120 * i, 60 + i);
  for (int i = 0; i < 4; ++i) s.patch["data\\model.cpk\\n\\j" + std::to_string(i) + ".bin"] = RandomBytes(300, 70 + i);
  s.patch["data\\new.cpk\\x\\y.bin"] = RandomBytes(900, 80);
  s.patch["bin\\a.dll"] = RandomBytes(800, 81);
  s.patch["bin\\b\\c.dll"] = RandomBytes(100, 82);
  return s;
}

void Prepare(const testing_support::TempDir& dir, const Scenario& s) {
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("launcher")));
  testing_support::WriteInstallation(dir.path(), s.base, true);
  CPK cpk;  // a hole in front, for first-fit reuse
  ASSERT_TRUE(cpk.Open(dir.Path("data/model.cpk")));
  ASSERT_TRUE(cpk.DeleteItem(PathKey("m\\i11.bin")));
  cpk.Close();
  testing_support::WritePatch(dir.Path("launcher/patch.cpk"), s.patch, true);
}

bool Apply(std::atomic<bool>* stop) {
  engine::PatchContext context;
  context.stop = stop;
  context.journalPath = "launcher\\patch.journal";
  engine::PatchApplier applier(context);
  return applier.Merge("launcher\\patch.cpk");
}

// The items of one package (their paths start with the package's path and a backslash).
ItemMap ItemsOf(const ItemMap& items, const std::string& packagePrefix) {
  ItemMap out;
  for (const auto& item : items) {
    if (item.first.compare(0, packagePrefix.size(), packagePrefix) == 0) out.insert(item);
  }
  return out;
}

TEST(PatchCrashTest, ApplyingAgainAfterAKillAtAnyChangeEndsWithTheCompleteInstallation) {
  Scenario s = MakeScenario();
  ItemMap base = s.base;
  base.erase("data\\model.cpk\\m\\i11.bin");
  const ItemMap expected = testing_support::ExpectedInstallation(base, {s.patch});
  const ItemMap before = testing_support::ExpectedInstallation(base, {});

  // How many changes a whole application makes.
  int64_t total = 0;
  {
    testing_support::TempDir dir;
    Prepare(dir, s);
    InRoot root(dir.path());
    std::atomic<bool> stop{false};
    FreezingEnv counting(platform::GetEnv(), INT64_MAX, &stop);
    platform::Env* previous = platform::SetEnvForTesting(&counting);
    const bool ok = Apply(&stop);
    platform::SetEnvForTesting(previous);
    ASSERT_TRUE(ok);
    total = counting.used();
    EXPECT_EQ(testing_support::DescribeDifferences(expected, testing_support::ReadInstallation(dir.path(), {"launcher"})), "");
  }
  ASSERT_GT(total, 20);

  for (int64_t budget = 0; budget < total; ++budget) {
    SCOPED_TRACE("killed after " + std::to_string(budget) + " of " + std::to_string(total) + " changes");
    testing_support::TempDir dir;
    Prepare(dir, s);
    InRoot root(dir.path());
    {
      EndingPrompter prompter;
      std::atomic<bool> stop{false};
      FreezingEnv freezing(platform::GetEnv(), budget, &stop);
      platform::Env* previous = platform::SetEnvForTesting(&freezing);
      Apply(&stop);
      platform::SetEnvForTesting(previous);
      ASSERT_TRUE(freezing.frozen());
    }
    // Every other time: undoing the cut-short merge alone leaves every package whole, either
    // exactly as it was or exactly as the patch makes it. (Plain files are simply written again
    // by the next application.) Otherwise the next application must undo it by itself.
    if (budget % 2 == 1) {
      ASSERT_TRUE(engine::PackageJournal("launcher\\patch.journal").Recover());
      const ItemMap actual = testing_support::ReadInstallation(dir.path(), {"launcher"});
      for (const char* package : {"data\\model.cpk\\", "data\\new.cpk\\"}) {
        EXPECT_TRUE(ItemsOf(actual, package) == ItemsOf(before, package) ||
                    ItemsOf(actual, package) == ItemsOf(expected, package))
            << package << " is partly patched:\n"
            << testing_support::DescribeDifferences(ItemsOf(expected, package), ItemsOf(actual, package));
      }
    }
    std::atomic<bool> stop{false};
    ASSERT_TRUE(Apply(&stop));
    EXPECT_EQ(testing_support::DescribeDifferences(expected, testing_support::ReadInstallation(dir.path(), {"launcher"})), "");
    EXPECT_EQ(platform::GetEnv()->GetPathKind("launcher\\patch.journal"), platform::PathKind::kNone);
  }
}

}  // namespace
