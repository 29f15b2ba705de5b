/*
 * Checks that a journal begun before a package changes can undo the change. Begin records the old
 * state, the test then alters or creates the package directly on disk, and Recover puts the old
 * state back unless Commit has made the change final. Each test has its own temporary folder, so
 * no journal carries over to the next.
 */
#include "engine/PackageJournal.h"

#include <gtest/gtest.h>

#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Changes bytes in place and lengthens the file when the write runs past its end. A failed ASSERT
// leaves only this helper; the calling test goes on.
void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kReadWrite, platform::kShareRead,
                                           platform::Disposition::kOpenExisting);
  ASSERT_TRUE(file);
  size_t put = 0;
  ASSERT_TRUE(file->WriteAt(offset, bytes.data(), bytes.size(), &put));
}

// A package-shaped file: header, data area, table at 128 + 1000.
std::string SamplePackage() { return testing_support::RandomBytes(128 + 1000 + 400, 7); }

TEST(PackageJournalTest, RecoverUndoesAChangeOfAnExistingPackage) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  const std::string original = SamplePackage();
  WriteFileBytes(package, original);
  engine::PackageJournal journal(dir.Path("patch.journal"));
  // Begin has to come before the first write, while the old bytes are still in the file. The table
  // runs from 1128 to 1528, the end of the sample.
  ASSERT_TRUE(journal.Begin(package, true, 128 + 1000, 128 + 1000 + 400));
  EXPECT_TRUE(journal.Pending());
  // What a cut-short merge leaves: a rewritten header, data over the old table, a longer file.
  Overwrite(package, 0, std::string(128, 'H'));
  // Covers 1128 to 4128, so Recover must also cut the file back to 1528 bytes.
  Overwrite(package, 128 + 1000, std::string(3000, 'D'));
  ASSERT_TRUE(journal.Recover());
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(ReadFileBytes(package), original);
  // Nothing left to do the second time.
  EXPECT_TRUE(journal.Recover());
  EXPECT_EQ(ReadFileBytes(package), original);
}

TEST(PackageJournalTest, CommitKeepsTheChange) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  WriteFileBytes(package, SamplePackage());
  engine::PackageJournal journal(dir.Path("patch.journal"));
  ASSERT_TRUE(journal.Begin(package, true, 128 + 1000, 128 + 1000 + 400));
  Overwrite(package, 0, std::string(128, 'H'));
  // Read before Commit, so the last check covers both Commit and the Recover after it.
  const std::string changed = ReadFileBytes(package);
  ASSERT_TRUE(journal.Commit());
  EXPECT_FALSE(journal.Pending());
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(ReadFileBytes(package), changed);
}

TEST(PackageJournalTest, RecoverRemovesAPackageTheChangeCreated) {
  TempDir dir;
  const std::string package = dir.Path("new.cpk");
  engine::PackageJournal journal(dir.Path("patch.journal"));
  // With no earlier package there is no table to save, and undoing means deleting the file.
  ASSERT_TRUE(journal.Begin(package, false, 0, 0));
  WriteFileBytes(package, "half a package");
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(platform::GetEnv()->GetPathKind(package), platform::PathKind::kNone);
}

TEST(PackageJournalTest, UnfinishedOrDamagedJournalsAreDropped) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  const std::string original = SamplePackage();
  WriteFileBytes(package, original);
  engine::PackageJournal journal(dir.Path("patch.journal"));
  // Killed while the journal was being written: the package was not touched yet.
  WriteFileBytes(dir.Path("patch.journal.tmp"), "LPKJRNL1 torn");
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir.Path("patch.journal.tmp")), platform::PathKind::kNone);
  // A journal whose digest does not match is not applied.
  ASSERT_TRUE(journal.Begin(package, true, 128 + 1000, 128 + 1000 + 400));
  std::string bytes = ReadFileBytes(journal.path());
  bytes[bytes.size() / 2] ^= 1;
  WriteFileBytes(journal.path(), bytes);
  // Makes the package differ from what the journal saved: had the journal been applied, these 16
  // bytes would revert and the last check would fail.
  Overwrite(package, 0, std::string(16, 'X'));
  const std::string changed = ReadFileBytes(package);
  ASSERT_TRUE(journal.Recover());
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(ReadFileBytes(package), changed);
}

TEST(PackageJournalTest, BeginRefusesImpossibleTables) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  WriteFileBytes(package, SamplePackage());
  engine::PackageJournal journal(dir.Path("patch.journal"));
  // The first table would start after its end, the second inside the 128-byte header; the third
  // has its bounds in order but no file.
  EXPECT_FALSE(journal.Begin(package, true, 600, 500));
  EXPECT_FALSE(journal.Begin(package, true, 0, 500));
  EXPECT_FALSE(journal.Begin(dir.Path("missing.cpk"), true, 128, 528));
  EXPECT_FALSE(journal.Pending());
}

}  // namespace
