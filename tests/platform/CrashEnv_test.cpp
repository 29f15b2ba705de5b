// The power-losing platform layer of the tests (tests/support/CrashEnv.h): what survives a power
// cut is exactly what was flushed (file contents) and synced (folder entries).
#include "tests/support/CrashEnv.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/TestSupport.h"

namespace {

using platform::Disposition;
using platform::PathKind;
using testing_support::CrashEnv;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// Runs each test with a CrashEnv in front of the real platform layer. GetEnv() returns that
// wrapper for the length of a test, so the shared file helpers go through it too.
class CrashEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::GetEnv()->CreateDirectory(temp_.Path("dir")));
    // The folder and this file are made before the wrapper is installed. They form the starting
    // tree, which counts as already on disk and to which Rewind returns.
    WriteFileBytes(temp_.Path("dir/old"), "AAAA");
    env_.reset(new CrashEnv(platform::GetEnv(), temp_.path()));
    previous_ = platform::SetEnvForTesting(env_.get());
  }
  // The real layer has to be back before env_ is destroyed, or GetEnv() would hand later tests a
  // dangling pointer. TearDown runs before the fixture's members are destroyed.
  void TearDown() override { platform::SetEnvForTesting(previous_); }

  platform::Env* env() { return env_.get(); }
  std::unique_ptr<platform::File> Open(const std::string& path, Disposition d = Disposition::kOpenAlways) {
    return env_->OpenFile(temp_.Path(path), platform::kReadWrite, platform::kShareNone, d, 0);
  }
  // Returns void because the ASSERT macros of GoogleTest may only be used in functions that return
  // nothing. A short write counts as a failure.
  static void Put(platform::File* f, uint64_t at, const std::string& bytes) {
    size_t put = 0;
    ASSERT_TRUE(f->WriteAt(at, bytes.data(), bytes.size(), &put));
    ASSERT_EQ(put, bytes.size());
  }
  std::string Read(const std::string& path) { return ReadFileBytes(temp_.Path(path)); }
  PathKind Kind(const std::string& path) { return platform::GetEnv()->GetPathKind(temp_.Path(path)); }

  // Declared before env_, so it is destroyed after it and the folder outlives the wrapper that
  // works in it.
  testing_support::TempDir temp_;
  std::unique_ptr<CrashEnv> env_;
  platform::Env* previous_ = nullptr;
};

// Follows four paths to disk: a file changed after its flush, a flushed file whose entry is not
// synced, a folder and file synced at both levels, and a synced file in a folder whose own entry
// is not.
TEST_F(CrashEnvTest, OnlyFlushedBytesAndSyncedEntriesSurvive) {
  {
    auto f = Open("dir/old");
    Put(f.get(), 0, "B");
    ASSERT_TRUE(f->Flush());
    Put(f.get(), 1, "C");  // after the flush: lost
    ASSERT_TRUE(f->Seek(2));
    // The live file is now "BC": one byte written after the flush, then cut to length 2. Both
    // steps come after the flush, so "BAAA" returns, with the old length.
    ASSERT_TRUE(f->SetEnd());
  }
  {
    auto f = Open("dir/flushed-not-synced");
    Put(f.get(), 0, "x");
    ASSERT_TRUE(f->Flush());
  }
  ASSERT_TRUE(env()->CreateDirectory(temp_.Path("new")));
  // This makes the entry of "new" durable. "lost" is created after it and is not covered, as a
  // sync applies to the entries present when it runs.
  ASSERT_TRUE(env()->SyncDirectory(temp_.path()));
  {
    auto f = Open("new/kept");
    Put(f.get(), 0, "kept");
    ASSERT_TRUE(f->Flush());
    ASSERT_TRUE(env()->SyncDirectory(temp_.Path("new")));
  }
  ASSERT_TRUE(env()->CreateDirectory(temp_.Path("lost")));
  {
    auto f = Open("lost/inside");
    Put(f.get(), 0, "y");
    ASSERT_TRUE(f->Flush());
    ASSERT_TRUE(env()->SyncDirectory(temp_.Path("lost")));  // its folder's own entry is not synced
  }
  EXPECT_FALSE(env_->AllDurable());
  env_->LosePower(CrashEnv::Loss::kUnflushed);

  EXPECT_EQ(Read("dir/old"), "BAAA");
  EXPECT_EQ(Kind("dir/flushed-not-synced"), PathKind::kNone);
  EXPECT_EQ(Read("new/kept"), "kept");
  EXPECT_EQ(Kind("lost"), PathKind::kNone);
  // Losing power drops what was pending, so whatever is left counts as durable.
  EXPECT_TRUE(env_->AllDurable());

  // Back to the tree as it was at the start.
  ASSERT_TRUE(env()->MoveFile(temp_.Path("new/kept"), temp_.Path("dir/kept")));
  // Rewind goes further back than LosePower: even the flushed "B" is undone, and so are the synced
  // folder and the rename just made.
  env_->Rewind();
  EXPECT_EQ(Read("dir/old"), "AAAA");
  EXPECT_EQ(Kind("new"), PathKind::kNone);
  EXPECT_EQ(Kind("dir/kept"), PathKind::kNone);
}

TEST_F(CrashEnvTest, RenamesAndDeletionsAreUndoneUntilTheirFolderIsSynced) {
  WriteFileBytes(temp_.Path("dir/other"), "other");  // through the wrapper: new, unflushed, unsynced
  ASSERT_TRUE(env()->MoveFile(temp_.Path("dir/old"), temp_.Path("dir/renamed")));
  ASSERT_TRUE(env()->DeleteFile(temp_.Path("dir/renamed")));
  // Before the cut the running program sees its own changes, so neither name of the file exists.
  EXPECT_EQ(Kind("dir/old"), PathKind::kNone);
  env_->LosePower(CrashEnv::Loss::kUnflushed);
  EXPECT_EQ(Read("dir/old"), "AAAA");
  EXPECT_EQ(Kind("dir/renamed"), PathKind::kNone);
  EXPECT_EQ(Kind("dir/other"), PathKind::kNone);

  // Written beside, flushed, renamed over the old one and synced: the new content for good.
  {
    auto f = Open("dir/old.tmp");
    Put(f.get(), 0, "new");
    ASSERT_TRUE(f->Flush());
  }
  ASSERT_TRUE(env()->MoveFile(temp_.Path("dir/old.tmp"), temp_.Path("dir/old")));
  // The sync comes last because the rename is an entry in the folder. The flush before the rename
  // matters as much: without it, the new name could survive with content that did not.
  ASSERT_TRUE(env()->SyncDirectory(temp_.Path("dir")));
  EXPECT_TRUE(env_->AllDurable());
  env_->LosePower(CrashEnv::Loss::kUnflushed);
  EXPECT_EQ(Read("dir/old"), "new");
  EXPECT_EQ(Kind("dir/old.tmp"), PathKind::kNone);
}

TEST_F(CrashEnvTest, CutPowerRefusesEveryLaterChangeAndRaisesTheStopFlag) {
  std::atomic<bool> stop{false};
  // Changes are numbered from 0, so 2 lets two through and stops the third. A flush counts as a
  // change, while opening an existing file does not.
  env_->CutPowerAt(2, &stop);
  auto f = Open("dir/old");
  Put(f.get(), 0, "1");  // change 0
  Put(f.get(), 1, "2");  // change 1
  EXPECT_FALSE(stop);
  ASSERT_TRUE(f->Flush());  // change 2: the power is cut here, so the flush never happens
  EXPECT_TRUE(stop);
  EXPECT_TRUE(env_->powerCut());
  // The refused flush is not counted. It still reported success, as later writes and folder
  // creations do, so the code under test runs on without noticing until it looks at the stop flag.
  EXPECT_EQ(env_->changes(), 2);
  Put(f.get(), 2, "3");
  ASSERT_TRUE(env()->CreateDirectory(temp_.Path("after")));
  EXPECT_EQ(Kind("after"), PathKind::kNone) << "nothing reaches the disk after the cut";
  // The handle was opened with kShareNone, so it is closed before the file is read by name. The
  // two writes before the cut are visible but unflushed, and LosePower then takes them away.
  f.reset();
  EXPECT_EQ(Read("dir/old"), "12AA");
  env_->LosePower(CrashEnv::Loss::kUnflushed);
  EXPECT_EQ(Read("dir/old"), "AAAA");
  EXPECT_FALSE(env_->powerCut());
  EXPECT_EQ(env_->changes(), 0);
}

// With kArbitrary a subset of the pending changes survives, chosen by the seed. The test therefore
// checks rules that hold for each subset, and repeats with 24 seeds to meet different ones.
TEST_F(CrashEnvTest, ArbitraryLossKeepsSomeUnflushedWritesInOrderAndRenamesWhole) {
  std::set<std::string> outcomes;
  for (uint32_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    {
      auto f = Open("dir/old");
      Put(f.get(), 0, "B");
      Put(f.get(), 1, "C");
      Put(f.get(), 0, "D");  // over the first write: if kept, it wins
    }
    ASSERT_TRUE(env()->MoveFile(temp_.Path("dir/old"), temp_.Path("dir/moved")));
    env_->LosePower(CrashEnv::Loss::kArbitrary, seed);
    const bool moved = Kind("dir/moved") == PathKind::kFile;
    EXPECT_NE(moved, Kind("dir/old") == PathKind::kFile) << "a rename survives whole or not at all";
    const std::string content = Read(moved ? "dir/moved" : "dir/old");
    // The three writes give eight subsets but six contents: once D is kept, B no longer shows. B
    // and D without C give "DAAA", the same as D alone. "BCAA" after keeping D would mean the
    // order was broken.
    EXPECT_TRUE(content == "AAAA" || content == "BAAA" || content == "ACAA" || content == "BCAA" || content == "DAAA" ||
                content == "DCAA")
        << content;
    outcomes.insert(content + (moved ? " moved" : ""));
    if (moved) {
      ASSERT_TRUE(env()->MoveFile(temp_.Path("dir/moved"), temp_.Path("dir/old")));
    }
    // Puts the file back to "AAAA", flushed and synced under its old name, so the next seed starts
    // from the same durable state and not from the survivors of this one.
    auto f = Open("dir/old");
    Put(f.get(), 0, "AAAA");
    ASSERT_TRUE(f->Flush());
    f.reset();
    ASSERT_TRUE(env()->SyncDirectory(temp_.Path("dir")));
  }
  // Six contents under two possible names allow twelve outcomes. Asking for four tolerates repeats
  // but fails if the seed has no effect.
  EXPECT_GE(outcomes.size(), 4u) << "the seeds choose different survivors";
}

}  // namespace
