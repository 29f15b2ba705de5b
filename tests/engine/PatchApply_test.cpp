#include "engine/PatchApply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "engine/Notifications.h"
#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "tests/package/CpkTestUtil.h"
#include "tests/support/GameTree.h"
#include "text/var_container.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::DescribeDifferences;
using testing_support::ExpectedInstallation;
using testing_support::ItemMap;
using testing_support::RandomBytes;
using testing_support::ReadInstallation;
using testing_support::RecordingNotifier;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteInstallation;
using testing_support::WritePatch;

// Runs a test inside the game root, as the engine does (item paths are relative to it).
using InRoot = testing_support::ScopedCurrentDirectory;

// The texts patch application shows.
class Table : public testing_support::ScopedTable {
 public:
  Table()
      : ScopedTable({{"ClientRunning", "The game is running. Close it and choose Retry."},
                     {"CreateFileFailed", "Cannot create file"},
                     {"DeleteFileFailed", "Cannot delete %s"},
                     {"FailInWriteToCPK", "Cannot write to a game package."}}) {}
};

ItemMap BaseInstallation() {
  ItemMap base;
  base["bin\\game.dll"] = RandomBytes(3000, 1);
  base["readme.txt"] = "version 1\r\n";
  for (int i = 0; i < 40; ++i) {
    base["data\\model.cpk\\mesh\\m" + std::to_string(i) + ".bin"] = RandomBytes(100 + 37 * i, 100 + i);
  }
  base["data\\model.cpk\\top.txt"] = std::string(5000, 'x');
  base["data\\system.cpk\\cfg\\a.ini"] = "[a]\r\nb=1\r\n";
  return base;
}

ItemMap SamplePatch() {
  ItemMap patch;
  patch["bin\\game.dll"] = RandomBytes(4000, 2);       // replaces a plain file
  patch["bin\\new\\extra.dll"] = RandomBytes(700, 3);  // new plain file in a new folder
  for (int i = 0; i < 40; i += 3) {                    // replaces package items
    patch["data\\model.cpk\\mesh\\m" + std::to_string(i) + ".bin"] = RandomBytes(90 + 53 * i, 200 + i);
  }
  patch["data\\model.cpk\\mesh\\deep\\n1.bin"] = RandomBytes(6000, 4);  // new items and directories
  patch["data\\model.cpk\\top.txt"] = std::string(7000, 'y');
  patch["data\\MAP\\Town.CPK\\a\\b.txt"] = "a new package with an upper-case name";
  return patch;
}

class PatchApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirectories(dir_.Path("launcher")));
    WriteInstallation(dir_.path(), base_, true);
    // Holes in the package, so that additions reuse space.
    CPK cpk;
    ASSERT_TRUE(cpk.Open(dir_.Path("data/model.cpk")));
    for (int i = 1; i < 40; i += 4) ASSERT_TRUE(cpk.DeleteItem(PathKey("mesh\\m" + std::to_string(i) + ".bin")));
    cpk.Close();
    for (int i = 1; i < 40; i += 4) base_.erase("data\\model.cpk\\mesh\\m" + std::to_string(i) + ".bin");
    WritePatch(dir_.Path("launcher/patch.cpk"), patch_, true);
  }

  engine::PatchContext Context() {
    engine::PatchContext context;
    context.notifier = &notifier_;
    context.stop = &stop_;
    context.journalPath = "launcher\\patch.journal";
    return context;
  }

  ItemMap Installed() { return ReadInstallation(dir_.path(), {"launcher"}); }

  TempDir dir_;
  Table table_;
  ItemMap base_ = BaseInstallation();
  ItemMap patch_ = SamplePatch();
  RecordingNotifier notifier_;
  std::atomic<bool> stop_{false};
};

TEST_F(PatchApplyTest, MergesPackagesFoldersAndFiles) {
  InRoot root(dir_.path());
  engine::PatchApplier applier(Context());
  ASSERT_TRUE(applier.Merge("launcher\\patch.cpk"));
  const ItemMap expected = ExpectedInstallation(base_, {patch_});
  EXPECT_EQ(DescribeDifferences(expected, Installed()), "");
  EXPECT_EQ(applier.itemCounter(), applier.patchItemCount());
  // Progress positions only grow and end at 100.
  uint32_t last = 0;
  for (const auto& e : notifier_.events()) {
    ASSERT_EQ(e.message, engine::kWmLauncherProgressPos);
    EXPECT_GE(e.wparam, last);
    last = e.wparam;
  }
  EXPECT_EQ(last, 100u);
  // The patch file stays; deleting it is the caller's step.
  EXPECT_EQ(platform::GetEnv()->GetPathKind("launcher\\patch.cpk"), platform::PathKind::kFile);
  EXPECT_EQ(platform::GetEnv()->GetPathKind("launcher\\patch.journal"), platform::PathKind::kNone);
}

TEST_F(PatchApplyTest, ApplyingTwiceGivesTheSameInstallation) {
  InRoot root(dir_.path());
  for (int i = 0; i < 2; ++i) {
    engine::PatchApplier applier(Context());
    ASSERT_TRUE(applier.Merge("launcher\\patch.cpk"));
  }
  EXPECT_EQ(DescribeDifferences(ExpectedInstallation(base_, {patch_}), Installed()), "");
}

TEST_F(PatchApplyTest, ReplacesAReadOnlyFile) {
  InRoot root(dir_.path());
  // On Windows this sets the read-only attribute, which makes deleting the file fail.
  ASSERT_EQ(chmod(dir_.Path("bin/game.dll").c_str(), S_IRUSR), 0);
  engine::PatchApplier applier(Context());
  ASSERT_TRUE(applier.Merge("launcher\\patch.cpk"));
  EXPECT_EQ(testing_support::ReadFileBytes(dir_.Path("bin/game.dll")), patch_["bin\\game.dll"]);
}

TEST_F(PatchApplyTest, StopEndsAfterTheCurrentItemAndLeavesConsistentPackages) {
  InRoot root(dir_.path());
  // Stop as soon as the fifth item has been merged.
  class StopAfter : public RecordingNotifier {
   public:
    explicit StopAfter(std::atomic<bool>* stop) : stop_(stop) {}
    void Post(uint32_t m, uint32_t w, int32_t l) override {
      RecordingNotifier::Post(m, w, l);
      if (++posts_ == 5) *stop_ = true;
    }

   private:
    std::atomic<bool>* stop_;
    int posts_ = 0;
  } notifier(&stop_);
  engine::PatchContext context = Context();
  context.notifier = &notifier;
  engine::PatchApplier applier(context);
  EXPECT_FALSE(applier.Merge("launcher\\patch.cpk"));
  EXPECT_EQ(notifier.events().size(), 5u);
  // Every package still opens; the installation is the base with some of the patch in it.
  const ItemMap installed = Installed();
  const ItemMap complete = ExpectedInstallation(base_, {patch_});
  for (const auto& item : installed) {
    const auto& b = base_.find(item.first);
    const auto& c = complete.find(item.first);
    const bool fromBase = b != base_.end() && b->second == item.second;
    const bool fromPatch = c != complete.end() && c->second == item.second;
    EXPECT_TRUE(fromBase || fromPatch) << item.first;
  }
  stop_ = false;
  engine::PatchApplier again(Context());
  ASSERT_TRUE(again.Merge("launcher\\patch.cpk"));
  EXPECT_EQ(DescribeDifferences(complete, Installed()), "");
}

TEST_F(PatchApplyTest, RefusesHostilePathsBeforeWritingAnything) {
  InRoot root(dir_.path());
  // Ways out of the root, names Windows reads as another name (a package replaced whole as a
  // plain file, past the merge and the journal), and the launcher's own state.
  const char* const kHostile[] = {"..\\escaped.txt", "data\\..\\..\\escaped.txt", "bin\\..\\..\\x.cpk\\a.bin",
                                  "NUL\\x.txt", "bin\\a.txt:stream", "data\\model.cpk.", "data\\model.cpk ",
                                  "data\\MODEL~1.CPK", "launcher\\patch.journal", "Launcher\\LAUNCHER.INI",
                                  "launcher\\patch.journal.tmp", "launcher/launcher.ini"};
  platform::Env* env = platform::GetEnv();
  testing_support::WriteFileBytes(dir_.Path("launcher/launcher.ini"), "[Launcher]\r\nLocalGame=1\r\n");
  for (const char* hostile : kHostile) {
    ItemMap patch = patch_;
    patch[hostile] = "evil";
    WritePatch(dir_.Path("launcher/hostile.cpk"), patch, false);
    const ItemMap before = Installed();
    const ItemMap launcherBefore = ReadInstallation(dir_.Path("launcher"), {});
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kOk);
    engine::PatchApplier applier(Context());
    EXPECT_FALSE(applier.Merge("launcher\\hostile.cpk")) << hostile;
    ASSERT_EQ(prompter.prompts().size(), 1u) << hostile;
    EXPECT_NE(prompter.prompts()[0].text.find("Nothing of it was applied"), std::string::npos);
    EXPECT_EQ(DescribeDifferences(before, Installed()), "") << hostile;
    EXPECT_EQ(DescribeDifferences(launcherBefore, ReadInstallation(dir_.Path("launcher"), {})), "") << hostile;
    EXPECT_EQ(env->GetPathKind("launcher\\patch.journal"), platform::PathKind::kNone) << hostile;
    EXPECT_TRUE(notifier_.events().empty());
    EXPECT_EQ(platform::GetEnv()->GetPathKind(dir_.path() + "/../escaped.txt"), platform::PathKind::kNone);
  }
}

TEST_F(PatchApplyTest, RefusesTablesThatLeadBackToTheTop) {
  InRoot root(dir_.path());
  // A table may hold an item with the key of the top level (0), which every top-level item names
  // as its parent: as a folder, directly under the top level or under one of its folders, it leads
  // back to the top for ever. The package is refused before anything is written.
  const std::string path = dir_.Path("launcher/loop.cpk");
  for (const bool underAFolder : {false, true}) {
    WritePatch(path, patch_, true);
    cpk_test::PlainPackage plain = cpk_test::ReadPlain(path);
    ASSERT_LT(plain.header.usedCount, plain.header.capacity);
    CPKEntry loop{};
    for (uint32_t i = 0; i < plain.header.usedCount; ++i) {
      if (IsDirectoryEntry(plain.table[i]) && plain.table[i].parentKey == 0) loop = plain.table[i];
    }
    ASSERT_TRUE(IsDirectoryEntry(loop));
    const uint32_t folder = loop.key;
    // Its own record (a copy of the folder's name) goes where the table was; the table moves on.
    std::string bytes = testing_support::ReadFileBytes(path);
    const std::string record = bytes.substr(loop.offset, static_cast<size_t>(loop.storedSize) + loop.tailSize);
    bytes.insert(plain.header.tableOffset, record);
    testing_support::WriteFileBytes(path, bytes);
    loop.offset = plain.header.tableOffset;
    plain.header.tableOffset += static_cast<uint32_t>(record.size());
    plain.header.endOffset += static_cast<uint32_t>(record.size());
    loop.key = 0;
    loop.parentKey = underAFolder ? folder : 0;
    plain.table.insert(plain.table.begin(), loop);  // the smallest key comes first
    plain.table.pop_back();
    ++plain.header.usedCount;
    ++plain.header.liveCount;
    cpk_test::WritePlain(path, plain);

    const ItemMap before = Installed();
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kOk);
    engine::PatchApplier applier(Context());
    EXPECT_FALSE(applier.Merge("launcher\\loop.cpk")) << underAFolder;
    ASSERT_EQ(prompter.prompts().size(), 1u) << underAFolder;
    EXPECT_NE(prompter.prompts()[0].text.find("appears more than once"), std::string::npos)
        << prompter.prompts()[0].text;
    EXPECT_EQ(DescribeDifferences(before, Installed()), "") << underAFolder;
    EXPECT_TRUE(notifier_.events().empty()) << underAFolder;
  }
}

TEST_F(PatchApplyTest, FileThatCannotBeCreatedAsksAbortRetryIgnore) {
  InRoot root(dir_.path());
  // A folder where the patch wants a file.
  ASSERT_TRUE(platform::MakeDirectories(dir_.Path("bin/new/extra.dll")));
  {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kRetry);
    prompter.Expect(platform::Answer::kIgnore);
    engine::PatchApplier applier(Context());
    EXPECT_TRUE(applier.Merge("launcher\\patch.cpk"));
    ASSERT_EQ(prompter.prompts().size(), 2u);
    EXPECT_EQ(prompter.prompts()[0].text, "bin\\new\\extra.dll");
    EXPECT_EQ(prompter.prompts()[0].caption, "Cannot create file");
    EXPECT_EQ(prompter.prompts()[0].buttons, platform::Buttons::kAbortRetryIgnore);
  }
  {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kAbort);
    engine::PatchApplier applier(Context());
    EXPECT_FALSE(applier.Merge("launcher\\patch.cpk"));
  }
}

TEST_F(PatchApplyTest, LargeStoredItemsAreCopiedInWindows) {
  InRoot root(dir_.path());
  ItemMap patch;
  patch["data\\model.cpk\\big\\huge.bin"] = RandomBytes(9 * 1024 * 1024 + 333, 9);
  patch["bin\\huge.bin"] = RandomBytes(9 * 1024 * 1024 + 5, 10);
  WritePatch(dir_.Path("launcher/big.cpk"), patch, false, 8 * 1024 * 1024);
  engine::PatchApplier applier(Context());
  ASSERT_TRUE(applier.Merge("launcher\\big.cpk"));
  EXPECT_EQ(DescribeDifferences(ExpectedInstallation(base_, {patch}), Installed()), "");
}

TEST(GameClientTest, WaitsWhileTheClientRunsAndCancelGivesUp) {
  Table table;
  auto client = platform::GetEnv()->CreateNamedMutex("Orin_client");
  ASSERT_TRUE(client);
  {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kRetry);
    prompter.Expect(platform::Answer::kCancel);
    EXPECT_FALSE(engine::WaitForGameClientToClose());
    ASSERT_EQ(prompter.prompts().size(), 2u);
    EXPECT_EQ(prompter.prompts()[0].text, "The game is running. Close it and choose Retry.");
    EXPECT_EQ(prompter.prompts()[0].buttons, platform::Buttons::kRetryCancel);
  }
  {
    // The client ends while the box is shown: Retry goes on.
    class Closer : public ScriptedPrompter {
     public:
      explicit Closer(std::unique_ptr<platform::NamedMutex>* client) : client_(client) {}
      platform::Answer Ask(const platform::Prompt& p) override {
        ScriptedPrompter::Ask(p);
        client_->reset();
        return platform::Answer::kRetry;
      }

     private:
      std::unique_ptr<platform::NamedMutex>* client_;
    } prompter(&client);
    prompter.SetDefault(platform::Answer::kRetry);
    EXPECT_TRUE(engine::WaitForGameClientToClose());
    EXPECT_EQ(prompter.prompts().size(), 1u);
  }
  // Without a client there is no question.
  EXPECT_TRUE(engine::WaitForGameClientToClose());
}

}  // namespace

namespace {

// Fails one write call into files whose path ends in `suffix`: the write that comes after
// `goodWrites` successful ones.
class FailOneWriteEnv : public platform::EnvWrapper {
 public:
  // keepFailing: once a write has failed, every later write to such a file fails too (a disk
  // that stays full).
  FailOneWriteEnv(platform::Env* target, std::string suffix, int goodWrites, bool keepFailing = false)
      : EnvWrapper(target), suffix_(std::move(suffix)), left_(goodWrites), keepFailing_(keepFailing) {}

  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    if (!file || p.size() < suffix_.size() || p.compare(p.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
      return file;
    }
    return std::make_unique<Failing>(std::move(file), this);
  }
  bool failed() const { return failed_; }

 private:
  class Failing : public platform::FileWrapper {
   public:
    Failing(std::unique_ptr<platform::File> f, FailOneWriteEnv* env) : FileWrapper(std::move(f)), env_(env) {}
    bool Write(const void* b, size_t n, size_t* p) override { return env_->Pass() && target()->Write(b, n, p); }
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* p) override {
      return env_->Pass() && target()->WriteAt(o, b, n, p);
    }

   private:
    FailOneWriteEnv* env_;
  };

  bool Pass() {
    if (!(failed_ && keepFailing_) && left_-- != 0) return true;
    failed_ = true;
    platform::SetLastError(platform::ErrorDiskFull());
    return false;
  }

  std::string suffix_;
  int left_;
  bool keepFailing_;
  bool failed_ = false;
};

// A plain file whose new content cannot be written whole keeps its old content (and a new one is
// not made at all): the content goes to a file beside it first.
TEST_F(PatchApplyTest, FailedWriteOfAPlainFileKeepsTheOldFile) {
  InRoot root(dir_.path());
  const struct {
    const char* written;
    const char* item;
  } cases[] = {{"extra.dll.patch-new", "bin\\new\\extra.dll"}, {"game.dll.patch-new", "bin\\game.dll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    FailOneWriteEnv failing(platform::GetEnv(), c.written, 0, true);
    platform::Env* previous = platform::SetEnvForTesting(&failing);
    bool merged;
    {
      ScriptedPrompter prompter;
      engine::PatchApplier applier(Context());
      merged = applier.Merge("launcher\\patch.cpk");
    }
    platform::SetEnvForTesting(previous);
    EXPECT_TRUE(failing.failed());
    EXPECT_FALSE(merged);
    const ItemMap after = Installed();
    const auto old = base_.find(c.item);
    if (old != base_.end()) {
      ASSERT_TRUE(after.count(c.item));
      EXPECT_EQ(after.at(c.item), old->second);
    } else {
      EXPECT_EQ(after.count(c.item), 0u);
    }
    for (const auto& item : after) EXPECT_EQ(item.first.find(".patch-new"), std::string::npos) << item.first;
  }
  engine::PatchApplier again(Context());
  ASSERT_TRUE(again.Merge("launcher\\patch.cpk"));
  EXPECT_EQ(DescribeDifferences(ExpectedInstallation(base_, {patch_}), Installed()), "");
}

TEST_F(PatchApplyTest, FailedWriteIntoAPackageLeavesItAsItWas) {
  InRoot root(dir_.path());
  const ItemMap before = Installed();
  FailOneWriteEnv failing(platform::GetEnv(), "model.cpk", 3);
  platform::Env* previous = platform::SetEnvForTesting(&failing);
  bool merged;
  {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);  // "FailInWriteToCPK": go on (the merge is abandoned)
    engine::PatchApplier applier(Context());
    merged = applier.Merge("launcher\\patch.cpk");
    EXPECT_EQ(prompter.prompts().size(), 1u);
  }
  platform::SetEnvForTesting(previous);
  EXPECT_TRUE(failing.failed());
  EXPECT_FALSE(merged);
  // The package holds exactly its old items; nothing of the patch is half in it.
  const ItemMap after = Installed();
  for (const auto& item : before) {
    if (item.first.compare(0, 15, "data\\model.cpk\\") != 0) continue;
    auto it = after.find(item.first);
    ASSERT_NE(it, after.end()) << item.first;
    EXPECT_EQ(it->second, item.second) << item.first;
  }
  for (const auto& item : after) {
    if (item.first.compare(0, 15, "data\\model.cpk\\") == 0) {
      EXPECT_TRUE(before.count(item.first)) << item.first;
    }
  }
  EXPECT_EQ(platform::GetEnv()->GetPathKind("launcher\\patch.journal"), platform::PathKind::kNone);
  // And the next application completes it.
  engine::PatchApplier again(Context());
  ASSERT_TRUE(again.Merge("launcher\\patch.cpk"));
  EXPECT_EQ(DescribeDifferences(ExpectedInstallation(base_, {patch_}), Installed()), "");
}

}  // namespace
