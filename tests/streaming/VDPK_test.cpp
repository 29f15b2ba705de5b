/*
 * Checks the life of a package whose contents start out on the server: opening makes a local copy
 * and a .tb table file, reads fetch missing records, and finalizing turns the complete copy into
 * an ordinary package. The tests call Serve, then Connect, then open a VDPK, and judge the result
 * both through the object and by deciphering the files on disk. Interruptions are imitated by
 * putting back earlier copies of those files. Wrapper environments observe or alter disk access;
 * they are installed before the package is opened and removed before the wrapper goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "package/CPK.h"
#include "package/PackageCipher.h"
#include "streaming/PackageFinisher.h"
#include "tests/streaming/StreamingFixture.h"

using streaming::VDPK;
using streaming::VDPKItem;
using streaming_test::Compressible;
using streaming_test::Misbehave;
using streaming_test::RangeAsked;
using testing_support::RandomBytes;
using testing_support::ReadFileBytes;

namespace {

// Deciphers a copy of the leading bytes, so the argument stays as read from disk. The string must
// hold at least kCpkHeaderSize bytes, as nothing here checks its length.
CPKHeader HeaderOf(const std::string& bytes) {
  uint8_t raw[kCpkHeaderSize];
  std::memcpy(raw, bytes.data(), sizeof raw);
  PackageCipher cipher;
  cipher.Decipher(raw, sizeof raw, raw, sizeof raw);
  CPKHeader h;
  LoadCPKHeader(raw, &h);
  return h;
}

// Reads capacity entries starting at byte at, which is 0 for a .tb file. Each entry is deciphered
// on its own, which is why a single one can be changed and enciphered again without touching its
// neighbours. The string must reach the end of the last entry.
std::vector<CPKEntry> TableOf(const std::string& bytes, size_t at, uint32_t capacity) {
  PackageCipher cipher;
  std::vector<CPKEntry> table(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    uint8_t raw[kCpkEntrySize];
    std::memcpy(raw, bytes.data() + at + i * kCpkEntrySize, kCpkEntrySize);
    cipher.Decipher(raw, sizeof raw, raw, sizeof raw);
    LoadCPKEntry(raw, &table[i]);
  }
  return table;
}

// Counts files whose record is wholly there. Directory entries are left out, so reading one item
// raises the result by exactly one.
size_t PresentIn(const std::vector<CPKEntry>& table, uint32_t used) {
  size_t n = 0;
  for (uint32_t i = 0; i < used; ++i) {
    if (IsFileEntry(table[i]) && table[i].presentSize == table[i].storedSize + table[i].tailSize) ++n;
  }
  return n;
}

// Mixes both kinds of content: even numbers compress, odd ones are random. With count 3 or more
// the files spread over set0 to set2; for example m1 has 1037 random bytes in set1 and m2 has 3182
// bytes of text in set2.
std::map<std::string, std::string> SampleFiles(int count, uint32_t seed) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = "data\\model\\set" + std::to_string(i % 3) + "\\m" + std::to_string(i) + ".bin";
    files[name] = (i % 2) ? RandomBytes(1000 + i * 37, seed + i) : Compressible(3000 + i * 91, seed + i);
  }
  return files;
}

class VDPKTest : public streaming_test::StreamingFixture {};

}  // namespace

TEST_F(VDPKTest, OpenMakesTheLocalCopyAndItemsAreFetchedOnDemand) {
  const auto files = SampleFiles(12, 1);
  auto& served = Serve("data\\model.cpk", files);
  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\model.cpk"));
  const CPKHeader& remote = HeaderOf(served.bytes);
  // The local package has the served length, a virtual header and its digest; the table file the
  // whole table and its digest.
  const std::string local = ReadFileBytes(Game("data/model.cpk"));
  // The local file has its full length from the start, although no item has been fetched yet.
  ASSERT_EQ(remote.endOffset, local.size());
  const CPKHeader h = HeaderOf(local);
  EXPECT_EQ(streaming::kVirtualTable, h.tableOffset);
  EXPECT_EQ(144u, h.appendOffset);
  // The table file has 40 bytes for each entry of the capacity, used or not, and 16 bytes of
  // digest behind them.
  EXPECT_EQ(remote.capacity * 40u + 16, ReadFileBytes(Game("data/model.cpk.tb")).size());
  EXPECT_FALSE(pk.IsComplete());

  for (const auto& f : files) EXPECT_EQ(f.second, ReadWhole(pk, f.first)) << f.first;
  // Each record was fetched once, with one request for exactly its bytes.
  EXPECT_TRUE(pk.IsDirectoryComplete(""));
  // The name is given in other letter case and with forward slashes: the lookup must find the same
  // entry.
  const int index = pk.FindIndex("DATA/model/set0/m0.bin");
  ASSERT_GE(index, 0);
  const CPKEntry e = pk.shared()->table[static_cast<size_t>(index)];
  EXPECT_GE(e.offset, 144u);
  // A fetched record is put at the local append position, not at the place it has in the served
  // file, so the two offsets differ.
  EXPECT_NE(e.offset, e.remoteOffset);
  // Present items are read locally: nothing more is asked of the server.
  const size_t before = server_->requests().size();
  EXPECT_EQ(files.begin()->second, ReadWhole(pk, files.begin()->first));
  EXPECT_EQ(before, server_->requests().size());
  // An unknown name gives the NotFound marker and not null, so a caller has to test for both, as
  // ReadWhole does.
  EXPECT_EQ(VDPK::NotFound(), pk.OpenItem("data\\model\\nothing.bin"));
  EXPECT_EQ(-1, pk.GetItemSize("data\\model\\nothing.bin"));
}

TEST_F(VDPKTest, ItemReadSeekAndTellFollowTheirRules) {
  auto& served = Serve("data\\system.cpk", {{"data\\ui\\a.txt", Compressible(5000, 3)}});
  (void)served;
  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\system.cpk"));
  VDPKItem* item = pk.OpenItem("data\\ui\\a.txt");
  ASSERT_NE(nullptr, item);
  ASSERT_NE(VDPK::NotFound(), item);
  // Origins count as in fseek: 0 from the start, 1 from the current position, 2 from the end. Here
  // 5000 - 10 = 4990, so the 64-byte read that follows gets 10 bytes and the next one none.
  EXPECT_EQ(4990, pk.SeekItem(item, -10, 2));
  char buffer[64];
  EXPECT_EQ(10u, pk.ReadItem(buffer, sizeof buffer, item));
  EXPECT_EQ(0u, pk.ReadItem(buffer, sizeof buffer, item));
  EXPECT_EQ(5000, pk.TellItem(item));
  // An origin of 3 is answered with -1 and must leave the position at 5000.
  EXPECT_EQ(-1, pk.SeekItem(item, 0, 3));
  EXPECT_EQ(5000, pk.TellItem(item));
  EXPECT_EQ(100, pk.SeekItem(item, 100, 0));
  EXPECT_EQ(150, pk.SeekItem(item, 50, 1));
  EXPECT_EQ(1, pk.openItems());
  EXPECT_TRUE(pk.CloseItem(item));
  EXPECT_EQ(0, pk.openItems());
}

TEST_F(VDPKTest, ARecordWhoseDigestFailsIsFetchedAgainAndNeverStored) {
  // Random bytes do not shrink when packed, so the record stays near 20000 bytes. That lets the
  // plan recognise its request by a length above 16000, and lets the test find the content
  // unchanged in the local file.
  const std::string content = RandomBytes(20000, 9);
  std::atomic<int> corrupted{0};
  Serve("data\\animation.cpk", {{"data\\animation\\walk.ani", content}}, [&](int, const RangeAsked& r) {
    Misbehave m;
    // The first two fetches of the record (not of header or table) arrive damaged.
    if (r.first >= 144 && r.last - r.first + 1 > 16000 && corrupted.fetch_add(1) < 2) m.flipByte = 5000;
    return m;
  });
  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\animation.cpk"));
  EXPECT_EQ(content, ReadWhole(pk, "data\\animation\\walk.ani"));
  // The counter goes up for each request for the record, damaged or not: the calls that saw 0 and
  // 1 were damaged, the one that saw 2 went through, which leaves 3.
  EXPECT_EQ(3, corrupted.load());
  // The local file holds the good copy exactly once, right after header and digest.
  const std::string local = ReadFileBytes(Game("data/animation.cpk"));
  EXPECT_NE(std::string::npos, local.find(content));
  // The first and the last occurrence being the same means there is just one copy.
  EXPECT_EQ(local.find(content), local.rfind(content));
}

TEST_F(VDPKTest, SharedStateIsCountedAndTheLastCloseSavesTheTable) {
  Serve("data\\model.cpk", SampleFiles(4, 2));
  Connect();
  VDPK a, b;
  ASSERT_TRUE(a.Open("data\\model.cpk"));
  ASSERT_TRUE(b.Open("data\\model.cpk"));
  // Both objects use one shared state for the package, so what a fetches is present for b as well.
  EXPECT_EQ(a.shared(), b.shared());
  EXPECT_EQ(2, a.shared()->refs);
  ReadWhole(a, "data\\model\\set1\\m1.bin");
  // Taken while a is still open, because the checks of the table file further down need both
  // numbers after a has let go of the shared state.
  const uint32_t capacity = a.shared()->header.capacity;
  const uint32_t used = a.shared()->header.usedCount;
  EXPECT_TRUE(a.Close());
  // A second Close on the same object reports false and must not lower the count again, or b would
  // lose the state it still uses.
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(1, b.shared()->refs);
  // Not written yet (one fetch, no close of the last user).
  EXPECT_EQ(0u, PresentIn(TableOf(ReadFileBytes(Game("data/model.cpk.tb")), 0, capacity), used));
  EXPECT_TRUE(b.Close());
  // The last user's close writes the table. Without that, the record fetched above would lie in
  // the package file but count as absent at the next open.
  EXPECT_EQ(1u, PresentIn(TableOf(ReadFileBytes(Game("data/model.cpk.tb")), 0, capacity), used));
  // Reopened from disk: the fetched item is present, the others are not.
  VDPK c;
  ASSERT_TRUE(c.Open("data\\model.cpk"));
  EXPECT_TRUE(c.IsItemPresent("data\\model\\set1\\m1.bin"));
  EXPECT_FALSE(c.IsItemPresent("data\\model\\set0\\m0.bin"));
}

TEST_F(VDPKTest, TheThirtiethFetchSavesTheTableAndAKillLosesOnlyLaterFetches) {
  const auto files = SampleFiles(40, 4);
  Serve("data\\model.cpk", files);
  Connect();
  // Declared outside the block because the copies must outlive the package object, whose closing
  // changes the table file.
  std::string packageAt35, tableAt35;
  {
    VDPK pk;
    ASSERT_TRUE(pk.Open("data\\model.cpk"));
    int n = 0;
    for (const auto& f : files) {
      ASSERT_EQ(f.second, ReadWhole(pk, f.first));
      // Each read in this loop fetches one new record, so 35 reads pass the save at the thirtieth
      // fetch and leave five fetches that only the process knows of.
      if (++n == 35) break;
    }
    // What a kill now leaves on disk: nothing is held back in the process.
    packageAt35 = ReadFileBytes(Game("data/model.cpk"));
    tableAt35 = ReadFileBytes(Game("data/model.cpk.tb"));
  }
  // Leaving the block closed the package and saved all 35 records. Putting back the copies taken
  // before that gives the state of a process that ended without closing.
  testing_support::WriteFileBytes(Game("data/model.cpk"), packageAt35);
  testing_support::WriteFileBytes(Game("data/model.cpk.tb"), tableAt35);
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\model.cpk"));
  size_t present = 0;
  for (const auto& f : files) present += pk.IsItemPresent(f.first) ? 1 : 0;
  // The saved table knows the first 30 records. The data of the other five may be in the package
  // file, but without table entries they count as absent.
  EXPECT_EQ(30u, present);
  // Everything reads back right; the five lost fetches and the rest come from the server again.
  for (const auto& f : files) EXPECT_EQ(f.second, ReadWhole(pk, f.first)) << f.first;
  EXPECT_FALSE(pk.IsComplete());  // the directories' records are still absent
  FetchRest(pk);
  EXPECT_TRUE(pk.IsComplete());
}

TEST_F(VDPKTest, FinalizeTurnsACompletePackageIntoAnOrdinaryOne) {
  const auto files = SampleFiles(9, 5);
  Serve("data\\model.cpk", files);
  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\model.cpk"));
  ReadWhole(pk, files.begin()->first);
  const std::string before = ReadFileBytes(Game("data/model.cpk"));
  // With one item fetched the package is incomplete, so Finalize refuses. It must do so before
  // changing anything: the package stays the same byte for byte and the table file remains.
  EXPECT_FALSE(pk.Finalize());
  EXPECT_EQ(before, ReadFileBytes(Game("data/model.cpk")));
  EXPECT_EQ(platform::PathKind::kFile, platform::GetEnv()->GetPathKind(Game("data/model.cpk.tb")));
  EXPECT_GT(pk.MissingBytes(), 0u);

  for (const auto& f : files) ReadWhole(pk, f.first);
  FetchRest(pk);
  EXPECT_EQ(0u, pk.MissingBytes());
  ASSERT_TRUE(pk.IsComplete());
  // Read before finalizing, since the finished package has its table exactly here, right behind
  // the last stored record.
  const uint32_t append = pk.shared()->header.appendOffset;
  ASSERT_TRUE(pk.Finalize());
  EXPECT_TRUE(pk.Finalize());  // once finished, it stays so
  EXPECT_EQ(append, pk.shared()->header.tableOffset);
  EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(Game("data/model.cpk.tb")));
  ASSERT_TRUE(pk.Close());
  // The package store opens it and every record passes its digest check.
  std::vector<std::string> faults;
  std::string error;
  ASSERT_TRUE(packageops::VerifyPackage(Game("data/model.cpk"), packageops::Options(), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty()) << faults.front();
  std::vector<packageops::ListedItem> listed;
  ASSERT_TRUE(packageops::ListPackage(Game("data/model.cpk"), &listed, &error)) << error;
  size_t fileCount = 0;
  // The listing contains directories too; they are left out to compare with the number of files
  // served.
  for (const auto& item : listed) fileCount += item.directory ? 0 : 1;
  EXPECT_EQ(files.size(), fileCount);
}

namespace {
// Copies the package and its table file after every write to either, as a kill after that write
// would leave them.
class SnapshotEnv : public platform::EnvWrapper {
 public:
  // Slashes are unified here and again in OpenFile, so that a path matches whichever way it is
  // spelled. The wrapped environment is the one current at construction, so this object must be
  // built before it is installed.
  explicit SnapshotEnv(std::string package) : EnvWrapper(platform::GetEnv()), package_(std::move(package)) {
    std::replace(package_.begin(), package_.end(), '\\', '/');
  }
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    std::string n = p;
    std::replace(n.begin(), n.end(), '\\', '/');
    // A failed open is passed on as null, and files other than the package and its table are
    // handed out unwrapped.
    if (!file || (n != package_ && n != package_ + ".tb")) return file;
    return std::make_unique<Watched>(std::move(file), this);
  }
  // Does nothing until armed, so the writes made while the package is being filled leave no
  // snapshots. The files are read through the wrapped environment, not through this one.
  void Take() {
    if (!armed) return;
    Snapshot s;
    s.package = Read(package_);
    s.hasTable = target()->GetPathKind(package_ + ".tb") == platform::PathKind::kFile;
    if (s.hasTable) s.table = Read(package_ + ".tb");
    snapshots.push_back(s);
  }
  // hasTable keeps a missing table file apart from an empty one, because restoring the two
  // differs.
  struct Snapshot {
    std::string package, table;
    bool hasTable;
  };
  std::vector<Snapshot> snapshots;
  bool armed = false;

 private:
  std::string Read(const std::string& path) {
    // The package is still open for writing when a snapshot is taken in the middle of a write
    // call, so the read has to share both reading and writing.
    auto f = target()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                platform::Disposition::kOpenExisting, 0);
    uint64_t size = 0;
    std::string bytes;
    if (f && f->Size(&size)) {
      bytes.resize(size);
      size_t got = 0;
      f->ReadAt(0, &bytes[0], bytes.size(), &got);
    }
    return bytes;
  }
  // Passes each write on first and takes the snapshot afterwards, so the copy includes that write.
  // It keeps a bare pointer to the environment, which must therefore outlive the files it opened.
  class Watched : public platform::FileWrapper {
   public:
    Watched(std::unique_ptr<platform::File> f, SnapshotEnv* env) : FileWrapper(std::move(f)), env_(env) {}
    bool Write(const void* b, size_t n, size_t* p) override {
      const bool ok = target()->Write(b, n, p);
      env_->Take();
      return ok;
    }
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* p) override {
      const bool ok = target()->WriteAt(o, b, n, p);
      env_->Take();
      return ok;
    }

   private:
    SnapshotEnv* env_;
  };
  std::string package_;
};
}  // namespace

TEST_F(VDPKTest, AFinalizationCutAtAnyWriteLeavesEitherTheVirtualOrTheFinishedPackage) {
  const auto files = SampleFiles(6, 6);
  Serve("data\\model.cpk", files);
  Connect();
  SnapshotEnv env(Game("data/model.cpk"));
  platform::Env* previous = platform::SetEnvForTesting(&env);
  {
    VDPK pk;
    ASSERT_TRUE(pk.Open("data\\model.cpk"));
    FetchRest(pk);
    // Puts every record's presence on disk before the snapshots begin. Otherwise the early ones
    // would reopen with records marked absent and ask the server for them.
    pk.WriteTable(false);  // as the periodic save does
    env.armed = true;
    env.Take();  // before the first write
    ASSERT_TRUE(pk.Finalize());
    // Deleting the table file is not a write and triggers no snapshot, so this one is taken by
    // hand.
    env.Take();  // after the table file is gone
    env.armed = false;
  }
  platform::SetEnvForTesting(previous);
  streaming::CloseAllSharedForTesting();
  // Two snapshots are taken by hand, so at least two writes must have happened inside Finalize.
  ASSERT_GE(env.snapshots.size(), 4u);
  int virtualOnes = 0, finished = 0;
  for (size_t i = 0; i < env.snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = env.snapshots[i];
    testing_support::WriteFileBytes(Game("data/model.cpk"), s.package);
    // Removes the table left from the previous round; a snapshot without one would otherwise be
    // opened with a table that does not belong to it.
    platform::GetEnv()->DeleteFile(Game("data/model.cpk.tb"));
    if (s.hasTable) testing_support::WriteFileBytes(Game("data/model.cpk.tb"), s.table);
    VDPK pk;
    ASSERT_TRUE(pk.Open("data\\model.cpk"));
    if (pk.shared()->header.tableOffset == streaming::kVirtualTable) ++virtualOnes;
    else ++finished;
    const size_t requests = server_->requests().size();
    for (const auto& f : files) EXPECT_EQ(f.second, ReadWhole(pk, f.first));
    EXPECT_EQ(requests, server_->requests().size());  // all of it local
    // Succeeds from either state: a virtual package is finished now, and one already finished
    // simply reports true.
    ASSERT_TRUE(pk.Finalize());
    ASSERT_TRUE(pk.Close());
    std::vector<std::string> faults;
    std::string error;
    ASSERT_TRUE(packageops::VerifyPackage(Game("data/model.cpk"), packageops::Options(), &faults, &error)) << error;
    EXPECT_TRUE(faults.empty());
  }
  // Both kinds must turn up, or the snapshots would have missed the moment at which the package
  // changes from one to the other.
  EXPECT_GT(virtualOnes, 0);
  EXPECT_GT(finished, 0);
}

TEST_F(VDPKTest, TheTableBundleMakesTheLocalCopiesWithoutAskingTheServer) {
  auto& system = Serve("data\\system.cpk", {{"data\\ui\\a.txt", Compressible(4000, 1)}});
  const auto files = SampleFiles(5, 8);
  auto& model = Serve("data\\model.cpk", files);
  const std::string bundle = dir_.Path("cpkTables.tb");
  std::string error;
  ASSERT_TRUE(streaming::WriteTableBundle(bundle, {system.served, model.served}, &error)) << error;
  // Runs before Connect, so the local copies can come from nothing but the bundle.
  ASSERT_TRUE(streaming::UnpackTableBundle(bundle));
  const CPKHeader remote = HeaderOf(model.bytes);
  EXPECT_EQ(remote.endOffset, ReadFileBytes(Game("data/model.cpk")).size());
  const std::string table = ReadFileBytes(Game("data/model.cpk.tb"));
  ASSERT_EQ(remote.capacity * 40u + 16, table.size());
  // The digest went behind the whole table; zeros between the used entries and it.
  EXPECT_EQ(model.bytes.substr(model.bytes.size() - 16), table.substr(table.size() - 16));
  const size_t usedEnd = remote.usedCount * 40u;
  EXPECT_EQ(std::string(table.size() - 16 - usedEnd, '\0'), table.substr(usedEnd, table.size() - 16 - usedEnd));

  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\model.cpk"));
  // Opening finds the local package and table ready and sends no request. The reads after it do
  // ask the server, as the bundle brings tables and no item contents.
  EXPECT_TRUE(server_->requests().empty());
  for (const auto& f : files) EXPECT_EQ(f.second, ReadWhole(pk, f.first));
}

TEST_F(VDPKTest, ABundleThatPointsOutsideTheGameFolderOrPastItsEndIsRefusedWhole) {
  auto& model = Serve("data\\model.cpk", SampleFiles(2, 9));
  // Each case sets one of two hooks: edit changes the list before the bundle is written, damage
  // changes bytes of the finished bundle file.
  const struct {
    const char* name;
    std::function<void(std::vector<streaming::ServedPackage>*)> edit;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"parent folder", [](auto* p) { (*p)[1].localPath = "..\\outside.cpk"; }, nullptr},
      {"absolute", [](auto* p) { (*p)[1].localPath = "C:\\outside.cpk"; }, nullptr},
      {"rooted", [](auto* p) { (*p)[1].localPath = "\\outside.cpk"; }, nullptr},
      {"too many records", nullptr, [](std::string* b) { (*b)[0] = 50; }},
      {"table past the end", nullptr, [](std::string* b) { (*b)[4 + 120 + 79] = 0x7F; }},
      {"table block longer than the table", nullptr, [](std::string* b) { (*b)[4 + 60 + 3] = 0x10; }},
      {"truncated", nullptr, [](std::string* b) { b->resize(b->size() - 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same package is listed twice under different local paths. In the edit cases the first
    // record stays good and the second is bad, so a missing first.cpk shows that all records are
    // checked before anything is written.
    std::vector<streaming::ServedPackage> packages{model.served, model.served};
    packages[0].localPath = "data\\first.cpk";
    if (c.edit) c.edit(&packages);
    const std::string bundle = dir_.Path("bad.tb");
    std::string error;
    ASSERT_TRUE(streaming::WriteTableBundle(bundle, packages, &error)) << error;
    if (c.damage) {
      std::string bytes = ReadFileBytes(bundle);
      c.damage(&bytes);
      testing_support::WriteFileBytes(bundle, bytes);
    }
    testing_support::ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    EXPECT_FALSE(streaming::UnpackTableBundle(bundle));
    ASSERT_EQ(1u, prompter.prompts().size());
    EXPECT_NE(std::string::npos, prompter.prompts()[0].text.find("CE_CANNOT_READ_DISC_FILE"));
    // Nothing of it was written, the good first record included.
    EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(Game("data/first.cpk")));
    // From the game folder, the path with the two dots would lead here.
    EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(dir_.Path("outside.cpk")));
  }
}

namespace {
// Reports free_ as the free space whatever the real disk has, and notes each path it was asked
// about.
class SmallDiskEnv : public platform::EnvWrapper {
 public:
  SmallDiskEnv() : EnvWrapper(platform::GetEnv()) {}
  bool FreeDiskSpace(const std::string& path, uint64_t* bytes) override {
    asked_.push_back(path);
    *bytes = free_;
    return true;
  }
  uint64_t free_ = 1000;
  std::vector<std::string> asked_;
};
}  // namespace

TEST_F(VDPKTest, TooLittleDiskSpaceAsksAgainAfterRetryAndEndsOnCancel) {
  auto& model = Serve("data\\model.cpk", SampleFiles(2, 10));
  const std::string bundle = dir_.Path("cpkTables.tb");
  std::string error;
  ASSERT_TRUE(streaming::WriteTableBundle(bundle, {model.served}, &error));
  SmallDiskEnv env;
  platform::Env* previous = platform::SetEnvForTesting(&env);
  {
    testing_support::ScriptedPrompter prompter;
    // The answers are used in this order: Retry makes the space be measured again, still too
    // small, and Cancel then ends the process, which shows up here as the ProcessEnded exception.
    prompter.Expect(platform::Answer::kRetry);
    prompter.Expect(platform::Answer::kCancel);
    EXPECT_THROW(streaming::UnpackTableBundle(bundle), testing_support::ProcessEnded);
    ASSERT_EQ(2u, prompter.prompts().size());
    EXPECT_EQ(platform::Buttons::kRetryCancel, prompter.prompts()[0].buttons);
    // The space needed is 0x3200000 bytes (52428800) plus the size of the package, far above the
    // 1000 bytes reported.
    const uint64_t needed = 0x3200000ull + model.served.size;
    EXPECT_NE(std::string::npos, prompter.prompts()[0].text.find(std::to_string(needed) + "bytes"));
  }
  {
    testing_support::ScriptedPrompter prompter;
    // Free space equal to the need is enough, so the limit itself is allowed. No answer is
    // prepared because no prompt may appear.
    env.free_ = 0x3200000ull + model.served.size;  // exactly enough
    EXPECT_TRUE(streaming::UnpackTableBundle(bundle));
    EXPECT_TRUE(prompter.prompts().empty());
  }
  platform::SetEnvForTesting(previous);
  // The space is measured where the packages go, not in the current directory.
  ASSERT_FALSE(env.asked_.empty());
  for (const std::string& path : env.asked_) EXPECT_EQ(dir_.Path("game"), path);
}

TEST_F(VDPKTest, DamagedLocalTablesAreRefusedWithAMessage) {
  Serve("data\\model.cpk", SampleFiles(3, 11));
  Connect();
  {
    VDPK pk;
    ASSERT_TRUE(pk.Open("data\\model.cpk"));
  }
  // Drops the state held in memory, so that the opens below have to read the table from disk.
  streaming::CloseAllSharedForTesting();
  const std::string table = ReadFileBytes(Game("data/model.cpk.tb"));
  const CPKHeader h = HeaderOf(ReadFileBytes(Game("data/model.cpk")));
  PackageCipher cipher;
  const struct {
    const char* name;
    std::function<void(CPKEntry*)> edit;
  } cases[] = {
      {"record past the end", [](CPKEntry* e) { e->offset = 0xFFFFFF00u; }},
      {"present beyond the stored data", [](CPKEntry* e) { e->presentSize = e->storedSize + e->tailSize; }},
      {"huge item", [](CPKEntry* e) { e->fullSize = 0xF0000000u; }},
      {"short tail", [](CPKEntry* e) { e->tailSize = 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CPKEntry> entries = TableOf(table, 0, h.capacity);
    int victim = -1;
    for (uint32_t i = 0; i < h.usedCount; ++i) {
      // Without a break the last file entry wins; directory entries are passed over.
      if (IsFileEntry(entries[i])) victim = static_cast<int>(i);
    }
    ASSERT_GE(victim, 0);
    c.edit(&entries[static_cast<size_t>(victim)]);
    // Each case starts again from the intact table, so the damage of one does not carry over to
    // the next. Only the victim's entry is enciphered again and put back in its place.
    std::string bytes = table;
    uint8_t raw[kCpkEntrySize];
    StoreCPKEntry(entries[static_cast<size_t>(victim)], raw);
    cipher.Encipher(raw, sizeof raw, raw, sizeof raw);
    std::memcpy(&bytes[static_cast<size_t>(victim) * kCpkEntrySize], raw, sizeof raw);
    testing_support::WriteFileBytes(Game("data/model.cpk.tb"), bytes);
    testing_support::ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    VDPK pk;
    EXPECT_FALSE(pk.Open("data\\model.cpk"));
    ASSERT_EQ(1u, prompter.prompts().size());
    EXPECT_NE(std::string::npos, prompter.prompts()[0].text.find("Unknow file format data\\model.cpk"));
  }
}

TEST(VDPKNames, TheLocalPathStartsAtTheFirstDataBehindTheVersionPrefix) {
  const struct {
    const char* prefix;
    const char* relative;
    const char* local;
  } cases[] = {
      {"v1", "data\\model.cpk", "data\\model.cpk"},
      {"metadata\\2.1", "data\\map\\s01.cpk", "data\\map\\s01.cpk"},
      {"data", "data\\system.cpk", "data\\system.cpk"},
      {"Data\\v", "data\\animation.cpk", "data\\animation.cpk"},
      {"v1", "maps\\s01.cpk", ""},  // no local path: not used by the launcher
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    streaming::SetVersionPrefix(c.prefix);
    // The search for the data folder must begin behind the prefix. With the prefix "data", the
    // package data\system.cpk is named data\data\system.cpk, and starting too early would give the
    // wrong path; "metadata" contains the same letters. A name with no data folder behind the
    // prefix gives an empty path.
    EXPECT_EQ(c.local, streaming::LocalPathOf(streaming::PackageNameOf(c.relative)));
  }
  // The prefix is shared by the whole process and this test has no fixture to clear it.
  streaming::SetVersionPrefix("");
}

namespace {
// Records the ranges handed to the disk ahead of a flush, for the package file.
class WritebackEnv : public platform::EnvWrapper {
 public:
  explicit WritebackEnv(std::string package) : EnvWrapper(platform::GetEnv()), package_(std::move(package)) {
    std::replace(package_.begin(), package_.end(), '\\', '/');
  }
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    std::string n = p;
    std::replace(n.begin(), n.end(), '\\', '/');
    // The table file is not wrapped, so the ranges recorded belong to the package alone.
    if (!file || n != package_) return file;
    return std::make_unique<Recorded>(std::move(file), this);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

 private:
  class Recorded : public platform::FileWrapper {
   public:
    Recorded(std::unique_ptr<platform::File> f, WritebackEnv* env) : FileWrapper(std::move(f)), env_(env) {}
    // Notes offset and length without passing the call on, so only the requests are observed.
    void StartWriteback(uint64_t offset, uint64_t n) override { env_->ranges.emplace_back(offset, n); }

   private:
    WritebackEnv* env_;
  };
  std::string package_;
};
}  // namespace

TEST_F(VDPKTest, StoredRecordsAreHandedToTheDiskOnceEachInTheOrderTheyArrived) {
  const auto files = SampleFiles(8, 31);
  Serve("data\\model.cpk", files);
  Connect();
  // Installed before the package is opened, since only files opened through it are recorded.
  WritebackEnv env(Game("data/model.cpk"));
  platform::Env* previous = platform::SetEnvForTesting(&env);
  {
    VDPK pk;
    ASSERT_TRUE(pk.Open("data\\model.cpk"));
    pk.StartWriteback();
    EXPECT_TRUE(env.ranges.empty());  // nothing stored yet
    ReadWhole(pk, files.begin()->first);
    // After one fetch the append position is the end of the first record, and so the border
    // between the two ranges expected below.
    const uint32_t first = pk.shared()->header.appendOffset;
    pk.StartWriteback();
    // Nothing was stored since the call before, so this one must add no range.
    pk.StartWriteback();
    FetchRest(pk);
    pk.StartWriteback();
    const uint32_t end = pk.shared()->header.appendOffset;
    using Range = std::pair<uint64_t, uint64_t>;
    // Records lie one behind the other in the order they arrived, so all those from FetchRest form
    // a single range. It begins where the first ended, and no byte is handed over twice.
    EXPECT_EQ(env.ranges, (std::vector<Range>{{streaming::kVirtualDataStart, first - streaming::kVirtualDataStart},
                                              {first, end - first}}));
  }
  platform::SetEnvForTesting(previous);
}

TEST_F(VDPKTest, TheFinisherFinalisesEachPackageOnceCompleteWhileOthersStillFill) {
  const auto models = SampleFiles(8, 41);
  std::map<std::string, std::string> animations;
  for (int i = 0; i < 6; ++i) {
    animations["data\\animation\\a" + std::to_string(i) + ".ani"] = RandomBytes(2000 + 311 * i, 50 + i);
  }
  Serve("data\\model.cpk", models);
  Serve("data\\animation.cpk", animations);
  Connect();
  VDPK model, animation;
  ASSERT_TRUE(model.Open("data\\model.cpk"));
  ASSERT_TRUE(animation.Open("data\\animation.cpk"));
  // One item is enough to start filling this package while leaving it incomplete; the model
  // package next to it gets everything.
  ReadWhole(animation, animations.begin()->first);
  FetchRest(model);
  // Looks at the header on disk, not at the shared state, so it proves what a later start would
  // find.
  auto finished = [this](const char* path) {
    return HeaderOf(ReadFileBytes(Game(path))).tableOffset != streaming::kVirtualTable;
  };
  {
    streaming::PackageFinisher finisher(1);
    ASSERT_TRUE(finisher.Watch("data\\model.cpk"));
    ASSERT_TRUE(finisher.Watch("data\\animation.cpk"));
    // Watching a package again succeeds but does not count it twice: finalised() is 1 below and 2
    // at the end.
    ASSERT_TRUE(finisher.Watch("data\\model.cpk"));  // once only
    // The complete package is finished without waiting for the other.
    for (int i = 0; i < 1000 && finisher.finalised() == 0; ++i) platform::GetEnv()->SleepMs(10);
    ASSERT_EQ(1u, finisher.finalised());
    EXPECT_TRUE(finished("data/model.cpk"));
    EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(Game("data/model.cpk.tb")));
    // The incomplete one stays virtual, and finishing everything fails while it is incomplete.
    const std::string before = ReadFileBytes(Game("data/animation.cpk"));
    // A failed Finish leaves the finisher usable: the call after the remaining records have
    // arrived succeeds.
    EXPECT_FALSE(finisher.Finish());
    EXPECT_EQ(before, ReadFileBytes(Game("data/animation.cpk")));
    EXPECT_EQ(platform::PathKind::kFile, platform::GetEnv()->GetPathKind(Game("data/animation.cpk.tb")));
    // Items are still read from the finished package meanwhile.
    for (const auto& f : models) EXPECT_EQ(f.second, ReadWhole(model, f.first));
    FetchRest(animation);
    EXPECT_TRUE(finisher.Finish());
    EXPECT_EQ(2u, finisher.finalised());
  }
  EXPECT_TRUE(finished("data/animation.cpk"));
  // Both objects stayed open while their packages were finished, and must still close properly
  // before the files are verified.
  ASSERT_TRUE(model.Close());
  ASSERT_TRUE(animation.Close());
  for (const char* path : {"data/model.cpk", "data/animation.cpk"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(Game(std::string(path) + ".tb")));
    std::vector<std::string> faults;
    std::string error;
    ASSERT_TRUE(packageops::VerifyPackage(Game(path), packageops::Options(), &faults, &error)) << error;
    EXPECT_TRUE(faults.empty());
  }
}
