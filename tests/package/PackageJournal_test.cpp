#include "package/PackageJournal.h"

#include <gtest/gtest.h>

#include "package/FileUtil.h"
#include "platform/Env.h"
#include "tests/support/CrashEnv.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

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
  const std::string name = "model.cpk";
  const std::string original = SamplePackage();
  WriteFileBytes(package, original);
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  ASSERT_TRUE(journal.Begin(name, true, 128 + 1000, 128 + 1000 + 400));
  EXPECT_TRUE(journal.Pending());
  // What a cut-short merge leaves: a rewritten header, data over the old table, a longer file.
  Overwrite(package, 0, std::string(128, 'H'));
  Overwrite(package, 128 + 1000, std::string(3000, 'D'));
  ASSERT_TRUE(journal.Recover());
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(ReadFileBytes(package), original);
  // Nothing left to do the second time.
  EXPECT_TRUE(journal.Recover());
  EXPECT_EQ(ReadFileBytes(package), original);
}

// The journal is durable before Begin returns, its removal before Commit returns, and a recovery
// before Recover returns: a power cut right after each keeps what the call did.
TEST(PackageJournalTest, BeginCommitAndRecoverAreDurableWhenTheyReturn) {
  TempDir dir;
  const std::string original = SamplePackage();
  WriteFileBytes(dir.Path("model.cpk"), original);
  testing_support::CrashEnv env(platform::GetEnv(), dir.path());
  platform::Env* previous = platform::SetEnvForTesting(&env);
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  ASSERT_TRUE(journal.Begin("model.cpk", true, 128 + 1000, 128 + 1000 + 400));
  Overwrite(dir.Path("model.cpk"), 0, std::string(128, 'H'));
  env.LosePower(testing_support::CrashEnv::Loss::kArbitrary, 3);
  EXPECT_TRUE(journal.Pending());

  Overwrite(dir.Path("model.cpk"), 128 + 1000, std::string(3000, 'D'));
  ASSERT_TRUE(journal.Recover());
  env.LosePower(testing_support::CrashEnv::Loss::kUnflushed);
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(ReadFileBytes(dir.Path("model.cpk")), original);

  ASSERT_TRUE(journal.Begin("model.cpk", true, 128 + 1000, 128 + 1000 + 400));
  ASSERT_TRUE(journal.Commit());
  env.LosePower(testing_support::CrashEnv::Loss::kUnflushed);
  EXPECT_FALSE(journal.Pending());

  ASSERT_TRUE(journal.Begin("new.cpk", false, 0, 0));
  WriteFileBytes(dir.Path("new.cpk"), "created");
  ASSERT_TRUE(platform::GetEnv()->SyncDirectory(dir.path()));
  ASSERT_TRUE(journal.Recover());
  env.LosePower(testing_support::CrashEnv::Loss::kUnflushed);
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir.Path("new.cpk")), platform::PathKind::kNone);
  platform::SetEnvForTesting(previous);
}

TEST(PackageJournalTest, CommitKeepsTheChange) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  const std::string name = "model.cpk";
  WriteFileBytes(package, SamplePackage());
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  ASSERT_TRUE(journal.Begin(name, true, 128 + 1000, 128 + 1000 + 400));
  Overwrite(package, 0, std::string(128, 'H'));
  const std::string changed = ReadFileBytes(package);
  ASSERT_TRUE(journal.Commit());
  EXPECT_FALSE(journal.Pending());
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(ReadFileBytes(package), changed);
}

TEST(PackageJournalTest, RecoverRemovesAPackageTheChangeCreated) {
  TempDir dir;
  const std::string package = dir.Path("new.cpk");
  const std::string name = "new.cpk";
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  ASSERT_TRUE(journal.Begin(name, false, 0, 0));
  WriteFileBytes(package, "half a package");
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(platform::GetEnv()->GetPathKind(package), platform::PathKind::kNone);
}

TEST(PackageJournalTest, UnfinishedOrDamagedJournalsAreDropped) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  const std::string name = "model.cpk";
  const std::string original = SamplePackage();
  WriteFileBytes(package, original);
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  // Killed while the journal was being written: the package was not touched yet.
  WriteFileBytes(dir.Path("patch.journal.tmp"), "LPKJRNL1 torn");
  ASSERT_TRUE(journal.Recover());
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir.Path("patch.journal.tmp")), platform::PathKind::kNone);
  // A journal whose digest does not match is not applied.
  ASSERT_TRUE(journal.Begin(name, true, 128 + 1000, 128 + 1000 + 400));
  std::string bytes = ReadFileBytes(journal.path());
  bytes[bytes.size() / 2] ^= 1;
  WriteFileBytes(journal.path(), bytes);
  Overwrite(package, 0, std::string(16, 'X'));
  const std::string changed = ReadFileBytes(package);
  std::string why;
  ASSERT_TRUE(journal.Recover(&why));
  EXPECT_FALSE(journal.Pending());
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  EXPECT_EQ(ReadFileBytes(journal.rejectedPath()), bytes);
  EXPECT_EQ(ReadFileBytes(package), changed);
}

TEST(PackageJournalTest, BeginRefusesImpossibleTables) {
  TempDir dir;
  const std::string package = dir.Path("model.cpk");
  const std::string name = "model.cpk";
  WriteFileBytes(package, SamplePackage());
  engine::PackageJournal journal(dir.Path("patch.journal"), dir.path());
  EXPECT_FALSE(journal.Begin(name, true, 600, 500));
  EXPECT_FALSE(journal.Begin(name, true, 0, 500));
  EXPECT_FALSE(journal.Begin("missing.cpk", true, 128, 528));
  // Only package paths inside the root are ever written into a journal.
  for (const char* bad : {"..\\model.cpk", "model.txt", "model.cpk.", "C:\\model.cpk"}) {
    EXPECT_FALSE(journal.Begin(bad, false, 0, 0)) << bad;
  }
  EXPECT_FALSE(journal.Begin(package, true, 128 + 1000, 128 + 1000 + 400));  // absolute
  EXPECT_FALSE(journal.Pending());
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A journal as anyone can write one: its digest is no secret, so it proves only that the file is
// whole, never who wrote it.
std::string ForgedJournal(const std::string& packagePath, bool existed, const std::string& content) {
  std::string record = "LPKJRNL1";
  PutU32(&record, existed ? 1 : 0);
  PutU32(&record, static_cast<uint32_t>(packagePath.size()));
  record += packagePath;
  if (existed) {
    PutU32(&record, static_cast<uint32_t>(128 + content.size()));  // length, low half
    PutU32(&record, 0);                                            // length, high half
    PutU32(&record, 128);                                          // table offset
    PutU32(&record, static_cast<uint32_t>(content.size()));
    record += std::string(128, 'H');
    record += content;
  }
  Md5Context ctx;
  uint8_t digest[16];
  Md5Buffer(record.data(), record.size(), &ctx, digest);
  return record + std::string(reinterpret_cast<const char*>(digest), 16);
}

// A planted journal that names anything but a package inside the root is set aside: nothing is
// written or deleted, outside the root or in it.
TEST(PackageJournalTest, PlantedJournalsNamingOtherFilesAreSetAside) {
  TempDir outer;
  ASSERT_TRUE(platform::MakeDirectories(outer.Path("root/launcher")));
  const std::string root = outer.Path("root");
  WriteFileBytes(outer.Path("victim.cpk"), "outside the root");
  WriteFileBytes(outer.Path("root/launcher/launcher.ini"), "[Launcher]\r\nPatchInfo=http://good/p.ini\r\n");
  WriteFileBytes(outer.Path("root/data.cpk."), "alias");
  const std::string kTargets[] = {"..\\victim.cpk", "../victim.cpk", outer.Path("victim.cpk"),
                                  "launcher\\launcher.ini", "launcher\\launcher.ini.cpk\\..\\launcher.ini",
                                  "data.cpk.", "data.cpk ", "DATA~1.CPK", "", "data.cpk:x"};
  for (const std::string& target : kTargets) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(target + (existed ? " (write)" : " (delete)"));
      engine::PackageJournal journal(outer.Path("root/launcher/patch.journal"), root);
      WriteFileBytes(journal.path(), ForgedJournal(target, existed, "attacker's bytes"));
      std::string why;
      ASSERT_TRUE(journal.Recover(&why));
      EXPECT_FALSE(journal.Pending());
      EXPECT_NE(why.find("no game package"), std::string::npos) << why;
      EXPECT_EQ(platform::GetEnv()->GetPathKind(journal.rejectedPath()), platform::PathKind::kFile);
      EXPECT_EQ(ReadFileBytes(outer.Path("victim.cpk")), "outside the root");
      EXPECT_EQ(ReadFileBytes(outer.Path("root/launcher/launcher.ini")), "[Launcher]\r\nPatchInfo=http://good/p.ini\r\n");
    }
  }
  // The same forged record naming a real package inside the root is what a journal is for.
  WriteFileBytes(outer.Path("root/game.cpk"), std::string(400, 'x'));
  engine::PackageJournal journal(outer.Path("root/launcher/patch.journal"), root);
  WriteFileBytes(journal.path(), ForgedJournal("game.cpk", false, ""));
  std::string why;
  ASSERT_TRUE(journal.Recover(&why));
  EXPECT_EQ(why, "");
  EXPECT_EQ(platform::GetEnv()->GetPathKind(outer.Path("root/game.cpk")), platform::PathKind::kNone);
}

}  // namespace
