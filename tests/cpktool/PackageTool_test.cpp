// The package commands behind cpktool, run in-process (on both targets).
#include "tools/cpktool/PackageTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/package/CpkTestUtil.h"
#include "engine/ReleaseManifest.h"
#include "platform/Profile.h"
#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UpdateSample.h"

namespace {

using cpk_test::ReadItem;
using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Looked up again at each call rather than kept, so that the wrapper envs below are built around
// the Env in force at that moment.
platform::Env* Env() { return platform::GetEnv(); }

// Creates the folders on the way, then writes the file. ASSERT_TRUE in a void helper returns from
// the helper alone: the failure is recorded, but the calling test goes on.
void Write(const TempDir& dir, const std::string& relative, const std::string& bytes) {
  const std::string path = dir.Path(relative);
  // Both separators are accepted because callers pass relative paths with forward slashes while
  // the folder's own path may use either. The joined path has to contain one: with none, the
  // substr below would take the whole path as the folder.
  const size_t slash = path.find_last_of("\\/");
  ASSERT_TRUE(platform::MakeDirectories(path.substr(0, slash)));
  WriteFileBytes(path, bytes);
}

// Every file and folder under root, by relative path with backslashes: contents ("<dir>" for a
// folder).
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  std::vector<platform::DirEntry> entries;
  // A root that cannot be listed gives the same empty map as an empty folder, so an empty result
  // does not tell whether the folder exists.
  if (!Env()->ListDirectory(root, &entries)) return out;
  for (const platform::DirEntry& e : entries) {
    // At the top the prefix is empty and the name stands alone. One level down, prefix "data" and
    // name "map" give "data\map".
    const std::string rel = prefix.empty() ? e.name : prefix + "\\" + e.name;
    const std::string path = platform::JoinPath(root, e.name);
    if (e.isDirectory) {
      out[rel] = "<dir>";
      // The recursive call got rel as its prefix, so its keys are already relative to the
      // outermost root and can be merged unchanged.
      for (const auto& child : Snapshot(path, rel)) out.insert(child);
    } else {
      out[rel] = ReadFileBytes(path);
    }
  }
  return out;
}

// A tree with what packages have to hold: nested and empty folders, an empty file, text that
// compresses, noise that does not, and a file large enough to be windowed.
void MakeTree(const TempDir& dir, const std::string& root) {
  Write(dir, root + "/data/map/town.txt", cpk_test::Text(200000, 1));
  Write(dir, root + "/data/map/Noise.bin", RandomBytes(70000, 2));
  Write(dir, root + "/data/empty.txt", "");
  // 3u << 20 is 3145728 bytes, above the 1048576 limit that the tests set for windowed items,
  // while the 70000 bytes of Noise.bin stay below it.
  Write(dir, root + "/bin/big.dat", RandomBytes(3u << 20, 3));
  Write(dir, root + "/readme.txt", "hello");
  // Write makes folders just on the way to a file, so folders that stay empty have to be made
  // here.
  ASSERT_TRUE(platform::MakeDirectories(dir.Path(root + "/empty/inner")));
}

// Matches the path exactly, case included. It returns a copy, so a result stays valid after the
// list is filled again for another package. A missing path is recorded as a failure and yields a
// default item, which lets the caller's remaining checks run.
packageops::ListedItem Find(const std::vector<packageops::ListedItem>& items, const std::string& path) {
  for (const auto& item : items) {
    if (item.path == path) return item;
  }
  ADD_FAILURE() << "no item " << path;
  return packageops::ListedItem();
}

// Sends one tree through create, list, extract and verify with the same options, compares the
// extracted folder with the source, and then repeats the creation with compression turned off.
TEST(PackageToolTest, CreateListExtractAndVerifyRoundTrip) {
  TempDir dir;
  MakeTree(dir, "src");
  packageops::Options options;
  // With a limit of 1048576 bytes, big.dat (3145728) must become windowed and Noise.bin (70000)
  // must not. Both sides are checked further down.
  options.windowedOver = 1u << 20;
  std::vector<std::string> lines;
  // The lambda holds a reference to lines, so lines has to outlive each command that runs with
  // these options.
  options.progress = [&](const std::string& line) { lines.push_back(line); };
  std::string error;
  const std::string package = dir.Path("game.cpk");
  ASSERT_TRUE(packageops::CreatePackage(package, dir.Path("src"), options, &error)) << error;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");  // the progress line is cleared at the end
  // A finished creation must leave no file under the temporary name beside the package.
  EXPECT_EQ(Env()->GetPathKind(package + ".partial"), platform::PathKind::kNone);

  std::vector<packageops::ListedItem> items;
  ASSERT_TRUE(packageops::ListPackage(package, &items, &error)) << error;
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(item.path);
  // Five folders and five files. Folders are items of their own, including the empty ones, and
  // each comes before what it contains.
  EXPECT_EQ(paths, (std::vector<std::string>{"bin", "bin\\big.dat", "data", "data\\empty.txt", "data\\map",
                                             "data\\map\\Noise.bin", "data\\map\\town.txt", "empty", "empty\\inner",
                                             "readme.txt"}));
  const auto town = Find(items, "data\\map\\town.txt");
  EXPECT_EQ(town.method, CPK_METHOD_LZO);
  EXPECT_EQ(town.fullSize, 200000u);
  EXPECT_LT(town.storedSize, town.fullSize);
  const auto noise = Find(items, "data\\map\\Noise.bin");
  // Random bytes do not shrink, so the item is expected to be kept as it is, with a stored size
  // equal to the 70000 bytes of the file.
  EXPECT_EQ(noise.method, CPK_METHOD_STORED);
  EXPECT_EQ(noise.storedSize, 70000u);
  EXPECT_FALSE(noise.flags & CPK_ITEM_WINDOWED);
  EXPECT_TRUE(Find(items, "bin\\big.dat").flags & CPK_ITEM_WINDOWED);
  EXPECT_TRUE(Find(items, "empty\\inner").directory);
  EXPECT_FALSE(Find(items, "readme.txt").present);

  // An empty list of chosen paths means the whole package, which is why the result can be compared
  // with the complete source tree, empty folders included.
  ASSERT_TRUE(packageops::ExtractPackage(package, dir.Path("out"), {}, options, &error)) << error;
  EXPECT_EQ(Snapshot(dir.Path("out")), Snapshot(dir.Path("src")));

  std::vector<std::string> faults;
  ASSERT_TRUE(packageops::VerifyPackage(package, packageops::Options(), &faults, &error)) << error;
  // gtest evaluates the streamed message just when the check fails, so faults[0] is not touched
  // while the vector is empty.
  EXPECT_TRUE(faults.empty()) << faults[0];

  // --store keeps every item as it is.
  options.store = true;
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("stored.cpk"), dir.Path("src"), options, &error)) << error;
  ASSERT_TRUE(packageops::ListPackage(dir.Path("stored.cpk"), &items, &error));
  EXPECT_EQ(Find(items, "data\\map\\town.txt").method, CPK_METHOD_STORED);
  CPK cpk;
  // Reads the item through CPK itself instead of ExtractPackage, so the content check does not
  // depend on the extraction code.
  ASSERT_TRUE(cpk.Open(dir.Path("stored.cpk"), CPK::Access::kReadOnly));
  EXPECT_EQ(ReadItem(&cpk, "data\\map\\town.txt"), cpk_test::Text(200000, 1));
}

TEST(PackageToolTest, ExtractsChosenItemsAndRefusesPathsThatLeaveTheFolder) {
  TempDir dir;
  MakeTree(dir, "src");
  std::string error;
  const std::string package = dir.Path("game.cpk");
  ASSERT_TRUE(packageops::CreatePackage(package, dir.Path("src"), packageops::Options(), &error)) << error;
  // The choice is written with other case and a forward slash than the stored data\map, and it
  // names a folder. Both must be resolved: the folder brings its files along, and its parent is
  // created too.
  ASSERT_TRUE(packageops::ExtractPackage(package, dir.Path("part"), {"DATA/map", "readme.txt"}, packageops::Options(), &error))
      << error;
  const auto part = Snapshot(dir.Path("part"));
  EXPECT_EQ(part.size(), 5u);  // data, data\map, its two files, readme.txt
  EXPECT_EQ(part.at("data\\map\\town.txt"), cpk_test::Text(200000, 1));
  EXPECT_FALSE(packageops::ExtractPackage(package, dir.Path("none"), {"no\\such"}, packageops::Options(), &error));
  EXPECT_NE(error.find("no item no\\such"), std::string::npos) << error;

  // A package (not made by this tool) whose names climb out of the folder.
  const std::string hostile = dir.Path("hostile.cpk");
  {
    // The inner block destroys this CPK before the extraction opens the same file. ok.txt is added
    // as a harmless companion whose absence later shows that the names are checked before the
    // first write.
    CPK cpk;
    ASSERT_TRUE(cpk.Create(hostile));
    cpk_test::AddStored(&cpk, "ok.txt", "fine");
    cpk_test::AddStored(&cpk, "..\\..\\escaped.txt", "evil");
  }
  // From x\y the two ".." steps lead back to the test folder itself, so a file that got out would
  // appear as escaped.txt directly under it. That is the path looked at below.
  EXPECT_FALSE(packageops::ExtractPackage(hostile, dir.Path("x\\y"), {}, packageops::Options(), &error));
  // compare over the first hostile.size() characters returns 0 when the error starts with the
  // package path. The same form of prefix check is used throughout these tests.
  EXPECT_EQ(error.compare(0, hostile.size(), hostile), 0) << error;
  EXPECT_NE(error.find("\"..\" leaves its folder"), std::string::npos) << error;
  EXPECT_EQ(Env()->GetPathKind(dir.Path("escaped.txt")), platform::PathKind::kNone);
  EXPECT_TRUE(Snapshot(dir.Path("x")).empty());  // nothing at all was written
}

// Items are found by a key computed from their path, so two paths with one key could not be told
// apart inside a package. Both ways of bringing them together, a whole tree and a single add, have
// to be refused.
TEST(PackageToolTest, RefusesTreesWithPathsOfTheSameKey) {
  // Two names of one key, found by searching "f0", "f1", ...
  const std::string first = "f13", second = "f4921105";
  // The rest of the test means something just as long as these two names share a key. If PathKey
  // changes, the test stops here instead of failing further on for an unclear reason.
  ASSERT_EQ(PathKey(first), PathKey(second));
  TempDir dir;
  Write(dir, "src/" + first, "one");
  Write(dir, "src/" + second, "two");
  std::string error;
  EXPECT_FALSE(packageops::CreatePackage(dir.Path("c.cpk"), dir.Path("src"), packageops::Options(), &error));
  EXPECT_NE(error.find("same key"), std::string::npos) << error;
  EXPECT_EQ(Env()->GetPathKind(dir.Path("c.cpk")), platform::PathKind::kNone);

  // Adding the second name to a package that holds the first is refused too.
  Write(dir, "one/" + first, "one");
  // The refused creation above left nothing under this name, so c.cpk is now made afresh from a
  // folder that holds the first name alone.
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("c.cpk"), dir.Path("one"), packageops::Options(), &error)) << error;
  EXPECT_FALSE(packageops::AddFile(dir.Path("c.cpk"), dir.Path("src/" + second), second, packageops::Options(), &error));
  EXPECT_NE(error.find("same key"), std::string::npos) << error;
}

// Opens of one file fail, as for a file removed or locked after the tree was listed.
class UnreadableFileEnv : public platform::EnvWrapper {
 public:
  // The name is compared with the end of each path, so a bare file name is enough to pick a file
  // in whatever folder it lies.
  UnreadableFileEnv(platform::Env* target, std::string name) : EnvWrapper(target), name_(std::move(name)) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    // The length is tested first because p.size() - name_.size() is unsigned and would wrap for a
    // shorter path. The null result stands for a failed open. Listing the folder is not
    // overridden, so the file still shows up there.
    if (p.size() >= name_.size() && p.compare(p.size() - name_.size(), name_.size(), name_) == 0) return nullptr;
    return target()->OpenFile(p, a, s, d, f);
  }

 private:
  std::string name_;
};

// Opens of one file fail, and writes to another, as for files locked or a disk that fills while
// items are extracted. Safe to use from several threads (nothing is recorded).
class FailingWriteEnv : public platform::EnvWrapper {
 public:
  FailingWriteEnv(platform::Env* target, std::string name) : EnvWrapper(target), name_(std::move(name)) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    // The real open goes first, so a file opened for creation does exist on disk before its writes
    // begin to fail. That gives the extraction something to clean up.
    auto file = target()->OpenFile(p, a, s, d, f);
    // A failed open is handed on as null, and a path that does not end in the name gets the plain
    // file back. Just the chosen file is wrapped.
    if (!file || p.size() < name_.size() || p.compare(p.size() - name_.size(), name_.size(), name_) != 0) return file;
    return std::unique_ptr<platform::File>(new Failing(std::move(file)));
  }

 private:
  class Failing : public platform::File {
   public:
    // Takes over the real file, which is closed when this wrapper is destroyed.
    explicit Failing(std::unique_ptr<platform::File> f) : f_(std::move(f)) {}
    bool Read(void* b, size_t n, size_t* got) override { return f_->Read(b, n, got); }
    // The comma expression stores 0 in *put and then returns false, so the caller sees a failure
    // with no bytes written. WriteAt does the same, which covers writers of either kind.
    bool Write(const void*, size_t, size_t* put) override { return *put = 0, false; }
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* got) override { return f_->ReadAt(o, b, n, got); }
    bool WriteAt(uint64_t, const void*, size_t, size_t* put) override { return *put = 0, false; }
    bool Seek(uint64_t o) override { return f_->Seek(o); }
    bool Tell(uint64_t* o) override { return f_->Tell(o); }
    // Setting the size still works, so a file whose size is set in advance fails later, when its
    // content is written.
    bool SetEnd() override { return f_->SetEnd(); }
    bool Size(uint64_t* s) override { return f_->Size(s); }
    bool Flush() override { return f_->Flush(); }
    std::unique_ptr<platform::FileMapping> MapReadOnly() override { return f_->MapReadOnly(); }

   private:
    std::unique_ptr<platform::File> f_;
  };
  std::string name_;
};

// Default options apart from the number of threads, for tests that run the same command with
// different numbers.
packageops::Options WithThreads(unsigned threads) {
  packageops::Options options;
  options.threads = threads;
  return options;
}

TEST(PackageToolTest, CreateOfManyFilesIsTheSameOnAnyNumberOfThreadsAndAnUnreadableOneLeavesNoPackage) {
  // Enough files that they are prepared on several threads well ahead of the one being added, with
  // text that compresses, noise that does not, empty files and one large enough to hold the
  // workers back.
  TempDir dir;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    // i % 9 spreads the files over nine folders, d0 to d8. Folders count as items, which is where
    // the "+ 9" in the checks below comes from.
    const std::string item = "d" + std::to_string(i % 9) + "\\f" + std::to_string(i) + ".txt";
    // Two files of three hold text of 200 + (i * 7) % 3000 bytes, for instance 207 for i = 1 and
    // 3199 at the most. The others hold i % 500 random bytes: 3 for i = 3, and none for i = 0. The
    // contents depend on i alone, so they can be compared later.
    expected[item] = i % 3 ? cpk_test::Text(200 + i * 7 % 3000, i) : RandomBytes(i % 500, i);
    // 9u << 20 is 9437184 bytes, thousands of times the size of its neighbours. It sits in the
    // middle of the run, so that there are files to prepare both before and after it.
    if (i == 700) expected[item] = cpk_test::Text(9u << 20, i);
    Write(dir, "src/d" + std::to_string(i % 9) + "/f" + std::to_string(i) + ".txt", expected[item]);
  }
  std::string error;
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("one.cpk"), dir.Path("src"), WithThreads(1), &error)) << error;
  // The package made on one thread is the reference that the packages made on more threads must
  // match byte for byte.
  const std::string single = ReadFileBytes(dir.Path("one.cpk"));
  CPK cpk;
  ASSERT_TRUE(cpk.Open(dir.Path("one.cpk"), CPK::Access::kReadOnly));
  // 1500 files and 9 folders make 1509 live items.
  EXPECT_EQ(cpk.header().liveCount, expected.size() + 9);
  for (const auto& item : expected) ASSERT_EQ(ReadItem(&cpk, item.first), item.second) << item.first;
  cpk.Close();
  // Read back on several threads (on many, each keeps smaller buffers), the large compressed item
  // among them.
  ASSERT_TRUE(packageops::ExtractPackage(dir.Path("one.cpk"), dir.Path("out"), {}, WithThreads(64), &error)) << error;
  for (const auto& item : expected) {
    std::string native = item.first;
    // The map uses backslashes as packages do. They are turned into forward slashes so that the
    // path opens on both targets.
    std::replace(native.begin(), native.end(), '\\', '/');
    // Compared inside ASSERT_TRUE because ASSERT_EQ would print both contents on a mismatch, up to
    // nine megabytes of text here.
    ASSERT_TRUE(ReadFileBytes(dir.Path("out/" + native)) == item.second) << item.first;
  }
  std::vector<std::string> faults;
  ASSERT_TRUE(packageops::VerifyPackage(dir.Path("one.cpk"), WithThreads(4), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty());
  // Written in the order of the tree whatever the number of threads (0: one per core).
  for (unsigned threads : {5u, 0u}) {
    // A fresh RunStats for each round, so the count checked below belongs to one run. Options
    // keeps a pointer to it, so it has to live until CreatePackage returns.
    packageops::RunStats stats;
    packageops::Options options = WithThreads(threads);
    options.stats = &stats;
    // The second round writes to the name used by the first, so this also requires that creating
    // over an existing package replaces it.
    ASSERT_TRUE(packageops::CreatePackage(dir.Path("many.cpk"), dir.Path("src"), options, &error)) << error;
    EXPECT_TRUE(ReadFileBytes(dir.Path("many.cpk")) == single) << threads << " threads";
    EXPECT_EQ(stats.items, expected.size() + 9);
  }

  for (unsigned threads : {1u, 8u}) {
    // The suffix matches one source file, d3\f777.txt (777 % 9 is 3). With eight threads it may
    // well be prepared while an earlier file is still being added, yet the failure must come out
    // the same as on one thread.
    UnreadableFileEnv failing(Env(), "f777.txt");
    platform::Env* previous = platform::SetEnvForTesting(&failing);
    const bool created = packageops::CreatePackage(dir.Path("none.cpk"), dir.Path("src"), WithThreads(threads), &error);
    // The previous Env goes back before anything is checked. The result is kept in created for
    // that reason: the checks below need the real file system, and failing is destroyed at the end
    // of each round.
    platform::SetEnvForTesting(previous);
    EXPECT_FALSE(created);
    EXPECT_NE(error.find("f777.txt"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot read the file"), std::string::npos) << error;
    EXPECT_EQ(Env()->GetPathKind(dir.Path("none.cpk")), platform::PathKind::kNone);
    EXPECT_EQ(Env()->GetPathKind(dir.Path("none.cpk.partial")), platform::PathKind::kNone);
  }
}

// Covers the two ends of an extraction: an item that cannot be read from the package, and a file
// that cannot be written to disk. In both cases the error has to name the culprit and no partial
// file may remain.
TEST(PackageToolTest, ExtractOfABadItemNamesItAndLeavesNothingHalfWritten) {
  TempDir dir;
  MakeTree(dir, "src");
  std::string error;
  const std::string package = dir.Path("game.cpk");
  ASSERT_TRUE(packageops::CreatePackage(package, dir.Path("src"), packageops::Options(), &error)) << error;
  // The compressed record of town.txt zeroed: it no longer decompresses to its size.
  std::string bytes = ReadFileBytes(package);
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
    // e refers to an entry inside cpk, so it is used within this block, before cpk is destroyed.
    const CPKEntry& e = cpk.entry(cpk.FindIndex(PathKey("data\\map\\town.txt")));
    // The damage below works through decompression. A stored record would have nothing to
    // decompress, so the test insists on a compressed one.
    ASSERT_EQ(e.method, CPK_METHOD_LZO);
    // Overwrites exactly the item's record, from its offset for storedSize bytes. The rest of the
    // copy is untouched, so the item is still found and the failure comes when its content is
    // read.
    std::fill(bytes.begin() + e.offset, bytes.begin() + e.offset + e.storedSize, '\0');
  }
  WriteFileBytes(dir.Path("bad.cpk"), bytes);
  for (unsigned threads : {1u, 4u}) {
    const std::string out = dir.Path("out" + std::to_string(threads));
    // A file of that name from before is left as it was.
    Write(dir, "out" + std::to_string(threads) + "/data/map/town.txt", "older");
    EXPECT_FALSE(packageops::ExtractPackage(dir.Path("bad.cpk"), out, {}, WithThreads(threads), &error));
    EXPECT_NE(error.find("cannot read data\\map\\town.txt"), std::string::npos) << error;
    // The old content surviving shows that an existing file is not emptied or replaced until the
    // new content has been read successfully.
    EXPECT_EQ(ReadFileBytes(platform::JoinPath(out, "data/map/town.txt")), "older");

    // A file whose write fails is removed, and the error names it.
    const std::string written = dir.Path("written" + std::to_string(threads));
    FailingWriteEnv failing(Env(), "Noise.bin");
    {
      // In force for this block alone, so the checks after it look at the disk through the real
      // Env. The undamaged package is used here, which leaves the write as the one thing that can
      // fail.
      cpk_test::ScopedEnv scoped(&failing);
      EXPECT_FALSE(packageops::ExtractPackage(package, written, {}, WithThreads(threads), &error));
    }
    EXPECT_NE(error.find("Noise.bin: cannot write the file"), std::string::npos) << error;
    EXPECT_EQ(Env()->GetPathKind(platform::JoinPath(written, "data/map/Noise.bin")), platform::PathKind::kNone);
  }
}

// Follows one item through being added, replaced and deleted, each time spelled differently, since
// paths are to be matched without regard to case or kind of slash.
TEST(PackageToolTest, AddReplacesAndDeleteRemoves) {
  TempDir dir;
  Write(dir, "a.txt", cpk_test::Text(50000, 4));
  Write(dir, "b.bin", RandomBytes(3000, 5));
  const std::string package = dir.Path("new\\p.cpk");
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("new")));
  std::string error;
  // The package and the directories on the way are created.
  ASSERT_TRUE(packageops::AddFile(package, dir.Path("a.txt"), "data/maps/A.txt", packageops::Options(), &error)) << error;
  // The same item as before in lower case and with backslashes, so this add has to replace the
  // text by the 3000 random bytes instead of making a second item.
  ASSERT_TRUE(packageops::AddFile(package, dir.Path("b.bin"), "data\\maps\\a.txt", packageops::Options(), &error)) << error;
  // data\maps came into being as a folder on the way to the item, and a file must not take its
  // place.
  EXPECT_FALSE(packageops::AddFile(package, dir.Path("b.bin"), "data\\maps", packageops::Options(), &error));
  EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
  EXPECT_FALSE(packageops::AddFile(package, dir.Path("missing"), "x", packageops::Options(), &error));
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
    EXPECT_EQ(ReadItem(&cpk, "data\\maps\\a.txt"), RandomBytes(3000, 5));
    // The three are data, data\maps and the one file. If the second add had made an item of its
    // own there would be four.
    EXPECT_EQ(cpk.header().liveCount, 3u);
    EXPECT_EQ(cpk.header().freeCount, 1u);
  }
  // The journal belongs to a change in progress, so none may be left once the adds are done.
  EXPECT_EQ(Env()->GetPathKind(package + ".journal"), platform::PathKind::kNone);
  ASSERT_TRUE(packageops::DeleteItemPath(package, "DATA\\Maps", &error)) << error;
  // Deleting the folder took its content along, so the file inside it is now unknown. The parent
  // data was not named and stays, as the list below shows.
  EXPECT_FALSE(packageops::DeleteItemPath(package, "data\\maps\\a.txt", &error));
  EXPECT_NE(error.find("no item data\\maps\\a.txt"), std::string::npos) << error;
  std::vector<packageops::ListedItem> items;
  ASSERT_TRUE(packageops::ListPackage(package, &items, &error));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "data");
}

// Makes one chosen write fail at different stages of an add. The package must come back byte for
// byte each time, which also gives the next case the same starting point.
TEST(PackageToolTest, AnAddThatFailsHalfwayLeavesThePackageAsItWas) {
  TempDir dir;
  MakeTree(dir, "src");
  std::string error;
  const std::string package = dir.Path("game.cpk");
  ASSERT_TRUE(packageops::CreatePackage(package, dir.Path("src"), packageops::Options(), &error)) << error;
  const std::string before = ReadFileBytes(package);
  // Random bytes do not compress, so the record is written with its full 100000 bytes. That size
  // is how the "record" case and the replacement further down recognise the write.
  Write(dir, "new.bin", RandomBytes(100000, 6));
  struct Case {
    const char* name;
    // Gets the offset and size of a write and answers whether it is the one that should fail.
    std::function<bool(uint64_t, size_t)> picks;
  } cases[] = {
      // The record goes where the table was; then the table write fails.
      {"table", [](uint64_t, size_t size) { return size % 40 == 0 && size >= 200000; }},
      {"header", [](uint64_t offset, size_t size) { return offset == 0 && size == 128; }},
      {"record", [](uint64_t, size_t size) { return size == 100000; }},
  };
  for (const Case& c : cases) {
    cpk_test::WriteWatchEnv env;
    // The first write of that kind fails; the undo that follows writes normally.
    bool failed = false;
    env.fail = [&](uint64_t offset, size_t size) {
      // Once failed is set, later writes go through even if they match. Undoing the change may
      // have to write the same region again, and it could not succeed if that write failed as
      // well.
      if (failed || !c.picks(offset, size)) return false;
      // Assigns and returns in one step: the flag is set, and the true tells the watching env to
      // fail this write.
      return failed = true;
    };
    {
      cpk_test::ScopedEnv scoped(&env);
      EXPECT_FALSE(packageops::AddFile(package, dir.Path("new.bin"), "data\\new.bin", packageops::Options(), &error)) << c.name;
    }
    EXPECT_EQ(error.compare(0, package.size(), package), 0) << error;
    EXPECT_TRUE(ReadFileBytes(package) == before) << c.name;
    EXPECT_EQ(Env()->GetPathKind(package + ".journal"), platform::PathKind::kNone) << c.name;
  }
  // Replacing an item: the deletion is its own change, the failed add is undone.
  cpk_test::WriteWatchEnv env;
  bool failed = false;
  env.fail = [&](uint64_t, size_t size) {
    if (failed || size != 100000) return false;
    return failed = true;
  };
  {
    cpk_test::ScopedEnv scoped(&env);
    // readme.txt exists, so this add first deletes it. The deletion stands although the add fails,
    // so the package cannot equal the earlier bytes. The checks below therefore ask whether it is
    // sound and its other items are readable.
    EXPECT_FALSE(packageops::AddFile(package, dir.Path("new.bin"), "readme.txt", packageops::Options(), &error));
  }
  std::vector<std::string> faults;
  ASSERT_TRUE(packageops::VerifyPackage(package, packageops::Options(), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty());
  CPK cpk;
  ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
  EXPECT_EQ(ReadItem(&cpk, "data\\map\\town.txt"), cpk_test::Text(200000, 1));
}

// Damages one compressed and one stored record and expects both to be reported, followed by a
// package cut so short that it cannot be checked item by item.
TEST(PackageToolTest, VerifyFindsDamagedRecords) {
  TempDir dir;
  MakeTree(dir, "src");
  std::string error;
  const std::string package = dir.Path("game.cpk");
  ASSERT_TRUE(packageops::CreatePackage(package, dir.Path("src"), packageops::Options(), &error)) << error;
  std::string bytes = ReadFileBytes(package);
  // The offsets are copied out because the entries they come from go away with cpk at the end of
  // the block, before the file is rewritten.
  uint32_t townOffset = 0, noiseOffset = 0;
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
    townOffset = cpk.entry(cpk.FindIndex(PathKey("data\\map\\town.txt"))).offset;
    // The item was packed as Noise.bin and is found as noise.bin, since the key does not depend on
    // case.
    noiseOffset = cpk.entry(cpk.FindIndex(PathKey("data\\map\\noise.bin"))).offset;
  }
  // XOR with a single bit is sure to change the byte, whatever its value, while the length of the
  // file and the positions of the records stay as they were.
  bytes[townOffset + 10] ^= 0x40;
  bytes[noiseOffset + 5000] ^= 0x01;
  WriteFileBytes(package, bytes);
  std::vector<std::string> faults, onOneThread;
  // Damaged items do not make the command fail: it returns true and lists them in faults. False is
  // kept for a package that cannot be checked at all, as at the end of this test.
  ASSERT_TRUE(packageops::VerifyPackage(package, packageops::Options(), &faults, &error)) << error;
  // Reported in table order, the same on one thread as on several.
  ASSERT_TRUE(packageops::VerifyPackage(package, WithThreads(1), &onOneThread, &error)) << error;
  EXPECT_EQ(faults, onOneThread);
  ASSERT_EQ(faults.size(), 2u);
  // Sorted after the two runs have been compared, so that the order is still part of that
  // comparison while the indexes below do not depend on the table. "Noise.bin" comes first because
  // 'N' sorts before 't'.
  std::sort(faults.begin(), faults.end());
  // 19 is the length of "data\map\Noise.bin:" with its colon, and 18 below is that of the town.txt
  // prefix.
  EXPECT_EQ(faults[0].compare(0, 19, "data\\map\\Noise.bin:"), 0) << faults[0];
  // A stored record has no decompression that could go wrong, so the changed bit can be noticed
  // just by comparing digests.
  EXPECT_NE(faults[0].find("digest"), std::string::npos);
  EXPECT_EQ(faults[1].compare(0, 18, "data\\map\\town.txt:"), 0) << faults[1];

  // A package that cannot be checked at all is an error that names it.
  WriteFileBytes(package, bytes.substr(0, 1000));
  EXPECT_FALSE(packageops::VerifyPackage(package, packageops::Options(), &faults, &error));
  EXPECT_EQ(error.compare(0, package.size() + 2, package + ": "), 0) << error;
}

// Applies a patch package to an installation folder the way the launcher does: ".cpk" folders
// are merged into the package of that path item by item (records copied raw), everything else is
// created or written on disk.
void ApplyPatch(const std::string& patch, const std::string& root) {
  CPK source;
  ASSERT_TRUE(source.Open(patch, CPK::Access::kReadOnly));
  std::vector<std::pair<std::string, int>> items;
  for (uint32_t i = 0; i < source.header().usedCount; ++i) {
    const CPKEntry& e = source.entry(static_cast<int>(i));
    // usedCount covers slots of the table that may no longer hold an item, so those that are not
    // live are passed over.
    if (!IsLiveEntry(e)) continue;
    std::string path;
    ASSERT_TRUE(source.GetFullPath(e.key, &path));
    items.emplace_back(path, static_cast<int>(i));
  }
  // A path sorts before any longer path that begins with it, so "data\model.cpk" is handled before
  // "data\model.cpk\mesh\b.txt". The lookup in targets relies on that.
  std::sort(items.begin(), items.end());  // parents before children
  // Owns the packages being merged into, by lower-cased path. They stay open across items, so that
  // each is opened once however many items go into it.
  std::map<std::string, std::unique_ptr<CPK>> targets;
  for (const auto& item : items) {
    const CPKEntry& e = source.entry(item.second);
    const std::string disk = platform::JoinPath(root, item.first);
    std::string packagePath, inner;
    // Splits "data\model.cpk\mesh\b.txt" into the package "data\model.cpk" and the item
    // "mesh\b.txt". The entry for the package folder itself has no inner part and is dealt with in
    // a later branch.
    if (SplitPackagePath(item.first, &packagePath, &inner)) {
      // at() throws if the package's own folder entry has not been met yet, so a patch has to
      // carry that entry for each package it touches.
      CPK* target = targets.at(platform::AsciiLower(packagePath)).get();
      if (IsDirectoryEntry(e)) {
        // With the backslash appended, the directory itself counts as the parent of something
        // below it and is created along with the folders above it.
        cpk_test::EnsureParent(target, inner + "\\");
        continue;
      }
      const uint32_t parent = cpk_test::EnsureParent(target, inner);
      // The source entry is passed along so that the new item takes over its description, which
      // has to fit the raw record copied below.
      const int j = target->AddItem(inner, parent, e);
      ASSERT_GE(j, 0);
      // Widened before the addition, so that the sum of the two sizes cannot wrap in 32 bits.
      const uint64_t total = static_cast<uint64_t>(e.storedSize) + e.tailSize;
      // The loop moves on by what each open made available, since one read need not cover a large
      // record. An empty record skips the loop and goes straight to CompleteAdd.
      for (uint64_t done = 0; done < total;) {
        CPKFP* fp = source.OpenFP(item.second, static_cast<uint32_t>(done), true);
        ASSERT_NE(fp, nullptr);
        ASSERT_TRUE(target->WriteRecord(j, done, fp->data, fp->available));
        // available is read before CloseFP, because fp may not be used after that.
        done += fp->available;
        source.CloseFP(fp);
      }
      // Called once the whole record is written. It is the step that finishes the item begun by
      // AddItem.
      ASSERT_TRUE(target->CompleteAdd(j));
    } else if (IsDirectoryEntry(e) && item.first.size() > 4 &&
               platform::AsciiLower(item.first.substr(item.first.size() - 4)) == ".cpk") {
      std::unique_ptr<CPK> target(new CPK);
      ASSERT_TRUE(platform::MakeDirectories(disk.substr(0, disk.find_last_of("\\/"))));
      // Used for packages that exist already as well as for new ones. The test below depends on
      // the earlier items being kept: it finds old.txt in the merged model.cpk.
      ASSERT_TRUE(target->Create(disk));
      targets[platform::AsciiLower(item.first)] = std::move(target);
    } else if (IsDirectoryEntry(e)) {
      ASSERT_TRUE(platform::MakeDirectories(disk));
    } else {
      // The file is replaced as a whole with the item's unpacked content. Its folder must exist by
      // now, which the sorted order provides for folders carried in the patch.
      WriteFileBytes(disk, ReadItem(&source, item.first));
    }
  }
}

// The items of a package: path -> content ("<dir>" for directories).
std::map<std::string, std::string> PackageSnapshot(const std::string& path) {
  std::map<std::string, std::string> out;
  CPK cpk;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a map.
  EXPECT_TRUE(cpk.Open(path, CPK::Access::kReadOnly)) << path;
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    const CPKEntry& e = cpk.entry(static_cast<int>(i));
    if (!IsLiveEntry(e)) continue;
    std::string item;
    EXPECT_TRUE(cpk.GetFullPath(e.key, &item));
    // Contents are read unpacked and paths lower-cased, so two packages compare equal even if
    // their records are stored differently or their names differ in case.
    out[platform::AsciiLower(item)] = IsDirectoryEntry(e) ? "<dir>" : ReadItem(&cpk, item);
  }
  return out;
}

// Builds two installations that differ in each way a patch has to handle, makes the patch, checks
// its report and content, then applies it to the old installation and compares the result with the
// new one.
TEST(PackageToolTest, APatchTurnsTheOldInstallationIntoTheNewOne) {
  TempDir dir;
  std::string error;
  // Package contents, old and new.
  Write(dir, "m1/mesh/a.bin", RandomBytes(20000, 10));
  Write(dir, "m1/mesh/b.txt", cpk_test::Text(30000, 11));
  Write(dir, "m1/old.txt", "removed in the new version");
  Write(dir, "m2/mesh/a.bin", RandomBytes(20000, 10));       // unchanged
  Write(dir, "m2/mesh/b.txt", cpk_test::Text(30000, 12));    // changed
  Write(dir, "m2/tex/c.dds", RandomBytes(5000, 13));         // new, in a new directory
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("m2/empty")));
  // Installations.
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("old/data")));
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("new/data")));
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("old/data/model.cpk"), dir.Path("m1"), packageops::Options(), &error));
  packageops::Options store;
  store.store = true;  // same content, other records: not a change
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("new/data/model.cpk"), dir.Path("m2"), store, &error));
  // Packed from the tex folder itself, so c.dds lies at the top of fresh.cpk. The old installation
  // has no such package, so the patch has to bring it into being.
  ASSERT_TRUE(packageops::CreatePackage(dir.Path("new/data/fresh.cpk"), dir.Path("m2/tex"), packageops::Options(), &error));
  Write(dir, "old/bin/game.dll", "old code");
  Write(dir, "new/bin/game.dll", "new code");
  Write(dir, "old/bin/same.txt", "same");
  Write(dir, "new/bin/same.txt", "same");
  Write(dir, "old/bin/gone.txt", "gone");
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("new/logs")));

  const std::string patch = dir.Path("patch.cpk");
  packageops::PatchReport report;
  ASSERT_TRUE(packageops::MakePatch(dir.Path("old"), dir.Path("new"), patch, packageops::Options(), &report, &error))
      << error;
  // Covers plain files alone; what changed inside packages is listed in items. same.txt is missing
  // because its content is equal in both trees.
  EXPECT_EQ(report.files, std::vector<std::string>{"bin\\game.dll"});
  std::vector<std::string> items = report.items;
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"data\\fresh.cpk\\c.dds", "data\\model.cpk\\mesh\\b.txt",
                                             "data\\model.cpk\\tex\\c.dds"}));
  std::vector<std::string> removed = report.removed;
  std::sort(removed.begin(), removed.end());
  // One entry is a plain file and the other an item inside a package. Both are reported because a
  // patch adds and replaces but does not delete.
  EXPECT_EQ(removed, (std::vector<std::string>{"bin\\gone.txt", "data\\model.cpk\\old.txt"}));
  // Unchanged content is not carried.
  const auto carried = PackageSnapshot(patch);
  EXPECT_EQ(carried.count("bin\\same.txt"), 0u);
  EXPECT_EQ(carried.count("data\\model.cpk\\mesh\\a.bin"), 0u);
  // Empty folders have no files that would bring them along, so the patch must carry them as items
  // of their own, both inside a package and on disk.
  EXPECT_EQ(carried.count("data\\model.cpk\\empty"), 1u);
  EXPECT_EQ(carried.count("logs"), 1u);

  ApplyPatch(patch, dir.Path("old"));
  // Plain files as in NEW, apart from what a patch cannot remove.
  auto patched = Snapshot(dir.Path("old"));
  auto wanted = Snapshot(dir.Path("new"));
  // erase returns how many keys it removed, so this checks that the file is still there and also
  // takes it out before the comparison.
  EXPECT_EQ(patched.erase("bin\\gone.txt"), 1u);
  for (const char* package : {"data\\model.cpk", "data\\fresh.cpk"}) {
    // The package files are left out because their bytes may differ while their items agree: one
    // was merged and the other was created with store on. They are compared by item below.
    patched.erase(package);
    wanted.erase(package);
  }
  EXPECT_EQ(patched, wanted);
  // Packages item by item.
  auto model = PackageSnapshot(dir.Path("old/data/model.cpk"));
  EXPECT_EQ(model.erase("old.txt"), 1u);
  EXPECT_EQ(model, PackageSnapshot(dir.Path("new/data/model.cpk")));
  EXPECT_EQ(PackageSnapshot(dir.Path("old/data/fresh.cpk")), PackageSnapshot(dir.Path("new/data/fresh.cpk")));

  // Nothing to carry between equal trees.
  ASSERT_TRUE(packageops::MakePatch(dir.Path("new"), dir.Path("new"), dir.Path("none.cpk"), packageops::Options(), &report,
                                 &error));
  EXPECT_TRUE(report.files.empty() && report.items.empty() && report.directories.empty() && report.removed.empty());
  // Equal trees still give a valid package that can be opened, just one without items.
  EXPECT_EQ(PackageSnapshot(dir.Path("none.cpk")).size(), 0u);
}

TEST(PackageToolTest, APatchRefusesFoldersThatWouldBeTakenForPackages) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("old")));
  // Inside a patch, a path below "looks.cpk" means an item of a package with that name. A real
  // folder so named could not be told apart from one, so MakePatch has to refuse it.
  Write(dir, "new/data/looks.cpk/x.txt", "a folder, not a package");
  packageops::PatchReport report;
  std::string error;
  EXPECT_FALSE(packageops::MakePatch(dir.Path("old"), dir.Path("new"), dir.Path("p.cpk"), packageops::Options(), &report,
                                  &error));
  EXPECT_NE(error.find("looks.cpk"), std::string::npos) << error;
  EXPECT_EQ(Env()->GetPathKind(dir.Path("p.cpk")), platform::PathKind::kNone);
  // A damaged package in NEW is named.
  Write(dir, "new2/data/broken.cpk", "not a package at all");
  EXPECT_FALSE(packageops::MakePatch(dir.Path("old"), dir.Path("new2"), dir.Path("p.cpk"), packageops::Options(), &report,
                                  &error));
  EXPECT_NE(error.find("broken.cpk"), std::string::npos) << error;
}

// --- the command line ----------------------------------------------------------------------------

struct ToolRun {
  int status;
  std::string out, err;
};

std::string ReadStream(FILE* f) {
  std::string text;
  // The tool has just written to this stream, so its position is at the end. C also requires
  // repositioning between writing and reading on one stream.
  std::rewind(f);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // Closes the stream for the caller, and a file from tmpfile is deleted when it is closed.
  std::fclose(f);
  return text;
}

// Runs the command line in-process with temporary files in place of the two output streams. As
// those are not terminals, the tool is told through the flag whether to behave as on one.
ToolRun Cpktool(const std::vector<std::string>& args, bool terminal = false) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_TRUE(out && err);
  ToolRun run;
  run.status = cpktool::RunCommandLine(args, out, err, terminal);
  run.out = ReadStream(out);
  run.err = ReadStream(err);
  return run;
}

// Counts newline characters, so a last line without one is not counted.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(PackageToolTest, CommandLineStatusesAndOneLineErrors) {
  TempDir dir;
  MakeTree(dir, "src");
  const std::string package = dir.Path("g.cpk");
  // 1048576 makes big.dat, at 3145728 bytes, the windowed item that the listing below is expected
  // to show.
  ToolRun r = Cpktool({"create", package, dir.Path("src"), "--windowed-over", "1048576"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress without a terminal
  r = Cpktool({"list", package});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out), 10u);
  EXPECT_NE(r.out.find("bin\\big.dat\tfile\tstored-windowed\t3145728\t3145728\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("empty\\inner\tdir\t-\t0\t0\t"), std::string::npos) << r.out;
  // The option stands before the command here and after it elsewhere, and both positions must
  // work.
  r = Cpktool({"--threads", "3", "verify", package});
  EXPECT_EQ(r.status, 0) << r.err;
  // The closing summary goes to the error stream, which keeps the output free for faults.
  EXPECT_NE(r.err.find(" items/s)"), std::string::npos) << r.err;

  struct Case {
    std::vector<std::string> args;
    // 2 stands for a command line that cannot be understood, 1 for a command that was understood
    // and then failed.
    int status;
    // Just the start of the message is fixed, because what follows the path may depend on the
    // system.
    std::string errStart;
  } cases[] = {
      {{}, 2, "cpktool: no command"},
      {{"frobnicate", package}, 2, "cpktool: unknown command"},
      {{"list"}, 2, "cpktool: list takes PKG"},
      {{"--key", "12zz", "list", package}, 2, "cpktool: --key takes 16 hexadecimal digits"},
      {{"--windowed-over", "lots", "create", package, dir.Path("src")}, 2, "cpktool: --windowed-over"},
      {{"--threads", "0", "verify", package}, 2, "cpktool: --threads takes a number from 1 to 64"},
      {{"--threads=65", "verify", package}, 2, "cpktool: --threads takes a number from 1 to 64"},
      {{"verify", package, "--threads", "x"}, 2, "cpktool: --threads takes a number from 1 to 64"},
      {{"list", dir.Path("missing.cpk")}, 1, "cpktool: " + dir.Path("missing.cpk") + ": "},
      {{"list", dir.Path("src/readme.txt")}, 1, "cpktool: " + dir.Path("src/readme.txt") + ": "},
      {{"--key", "0011223344556677", "list", package}, 1, "cpktool: " + package + ": "},
      {{"extract", package, dir.Path("x"), "nothing"}, 1, "cpktool: " + package + ": no item nothing"},
      {{"delete", package, "nothing"}, 1, "cpktool: " + package + ": no item nothing"},
      {{"create", dir.Path("c.cpk"), dir.Path("nofolder")}, 1, "cpktool: " + dir.Path("nofolder") + ": "},
  };
  for (const Case& c : cases) {
    r = Cpktool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.compare(0, c.errStart.size(), c.errStart), 0) << r.err;
    // The one-line rule is checked for failed commands. For a wrong command line, the start of the
    // message and the status are checked but not the number of lines.
    if (c.status == 1) {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
  }

  // Faults go to the output, one line each, and the status says so.
  std::string bytes = ReadFileBytes(package);
  CPK cpk;
  ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
  const uint32_t offset = cpk.entry(cpk.FindIndex(PathKey("readme.txt"))).offset;
  cpk.Close();
  bytes[offset] ^= 1;
  WriteFileBytes(package, bytes);
  r = Cpktool({"verify", package});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), 1u);
  EXPECT_NE(r.out.find("readme.txt"), std::string::npos) << r.out;
  // Compared as a whole: the fault itself went to the output, and the summary with the rate is not
  // printed when faults were found.
  EXPECT_EQ(r.err, "cpktool: " + package + ": 1 fault\n");

  // On a terminal, progress is drawn on stderr and cleared.
  r = Cpktool({"create", dir.Path("t.cpk"), dir.Path("src")}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\rpacked "), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  // A closing carriage return leaves the cursor at the start of the cleared line, ready for
  // whatever is printed next.
  EXPECT_EQ(r.err.back(), '\r');

  // The patch command reports what it cannot remove.
  Write(dir, "old/gone.txt", "x");
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("new")));
  r = Cpktool({"patch", dir.Path("old"), dir.Path("new"), dir.Path("p.cpk")});
  // A file that the patch cannot delete is a notice on the output and not a failure, so the status
  // stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("removed (a patch cannot delete it)\tgone.txt\n"), std::string::npos) << r.out;
}

TEST(PackageToolTest, CommandLineConventions) {
  TempDir dir;
  MakeTree(dir, "src");
  const std::string package = dir.Path("g.cpk");
  ToolRun r = Cpktool({"--quiet", "create", package, dir.Path("src")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Joined so that one comparison covers both streams: --quiet must leave the two of them empty.
  EXPECT_EQ(r.out + r.err, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } cases[] = {
      {{"--version"}, 0, "cpktool ", ""},
      {{"--help"}, 0, "usage: cpktool [OPTION...] COMMAND", ""},
      {{"create", "--help"}, 0, "usage: cpktool [OPTION...] create PKG DIR\n", ""},
      {{"--", "--version"}, 2, "", "cpktool: unknown command --version"},
      {{"--frob"}, 2, "", "cpktool: unknown option --frob"},
      {{"extract", "-O"}, 2, "", "cpktool: -O needs a file name"},
      // A key that is not the package's reads as what it is indistinguishable from.
      {{"--key", "0011223344556677", "list", package}, 1, "",
       "cpktool: " + package + ": not a package, or made with another key"},
      {{"list", dir.Path("src/readme.txt")}, 1, "", "cpktool: " + dir.Path("src/readme.txt") + ": not a package, or made with another key"},
  };
  for (const Case& c : cases) {
    r = Cpktool(c.args);
    // args[0] is there in each case of this table, unlike in the test above, where one case has no
    // arguments.
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << r.out;
    EXPECT_EQ(r.err.compare(0, c.errStart.size(), c.errStart), 0) << r.err;
    // An empty prefix matches any text, so without this branch a case expecting silence on the
    // error stream would pass whatever was printed there.
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // JSON lines: progress, then the result.
  r = Cpktool({"--json", "verify", package});
  EXPECT_EQ(r.status, 0) << r.err;
  // The path goes through JsonString because a path may contain backslashes, which have to be
  // escaped in JSON. The expected line is thus built by the same rules as the real one.
  const std::string result = "{\"event\":\"result\",\"package\":" + platform::JsonString(package) + ",\"sound\":true}\n";
  // Guards the subtraction in the next line: with a shorter output, the unsigned difference would
  // wrap and substr would throw.
  ASSERT_GE(r.out.size(), result.size());
  EXPECT_EQ(r.out.substr(r.out.size() - result.size()), result) << r.out;
  // One item's content to a file, and the same with the options after the command.
  r = Cpktool({"extract", package, "-O", dir.Path("one.txt"), "data/map/town.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFileBytes(dir.Path("one.txt")) == ReadFileBytes(dir.Path("src/data/map/town.txt")));
  // -O writes the content of one item to one file, so naming a folder has to fail, here with
  // status 1 because the command line itself is well formed.
  r = Cpktool({"extract", "-O", dir.Path("x.txt"), package, "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a folder, not a file"), std::string::npos) << r.err;
}

// Release folders of a sample game, named by their versions.
struct Releases {
  TempDir dir;
  testing_support::UpdateSample sample = testing_support::ThreePatchSample(6);
  std::vector<testing_support::ItemMap> trees;  // per version
  std::vector<std::string> versions;
  Releases() {
    // Has to come before the loop, because Path(i) takes the folder name from versions[i].
    versions = testing_support::SampleVersions(sample);
    testing_support::ItemMap tree = sample.base;
    std::vector<testing_support::ItemMap> patches;
    for (size_t i = 0; i < versions.size(); ++i) {
      // The patch at i - 1 leads from version i - 1 to version i, so trees[0] is the bare base and
      // trees[3] is the base with three patches applied.
      if (i > 0) patches.push_back(sample.patches[i - 1].second);
      trees.push_back(testing_support::ExpectedInstallation(sample.base, patches));
      testing_support::WriteInstallation(Path(i), trees.back());
    }
  }
  // The last folder of the path is the version itself, which is where publishing takes the version
  // number from.
  std::string Path(size_t i) { return dir.Path("releases/" + versions[i]); }
};

// Publishes twice into one folder, checks the document, digests and manifest that come out, and
// then applies the published patches to an installation of the first version.
TEST(PackageToolTest, PublishWritesTheChainDigestsAndManifestAndApplyUsesIt) {
  Releases releases;  // 1.0, 1.1, 1.2, 2.0
  TempDir out;
  cpktool::PublishOptions publish;
  publish.baseUrl = "http://updates.example/game/";
  publish.launcherVersion = "L7";
  cpktool::PublishReport report;
  std::string error;
  // First 1.1 from 1.0; then 2.0 from 1.1 and 1.2: the chain grows, the old section stays.
  ASSERT_TRUE(cpktool::PublishRelease({releases.Path(0)}, releases.Path(1), out.path(), publish, packageops::Options(),
                                      &report, &error)) << error;
  // With the field empty, the second run has to take the launcher version from the document
  // written by the first, so L7 is expected again below.
  publish.launcherVersion.clear();  // kept from the document
  ASSERT_TRUE(cpktool::PublishRelease({releases.Path(1), releases.Path(2)}, releases.Path(3), out.path(), publish,
                                      packageops::Options(), &report, &error)) << error;
  const std::string doc = out.Path("patchinfo.ini");
  EXPECT_EQ(platform::ReadProfileString(doc, "version", "latest_launch"), "L7");
  EXPECT_EQ(platform::ReadProfileString(doc, "version", "latest_game"), "2.0");
  // The position in this list is the number of the section: patch_0 comes from the first run,
  // patch_1 and patch_2 from the second. For n = 1 the file is 1.1-2.0.cpk.
  const std::vector<std::pair<std::string, std::string>> chain = {{"1.0", "1.1"}, {"1.1", "2.0"}, {"1.2", "2.0"}};
  for (size_t n = 0; n < chain.size(); ++n) {
    const std::string section = "patch_" + std::to_string(n);
    const std::string name = chain[n].first + "-" + chain[n].second + ".cpk";
    EXPECT_EQ(platform::ReadProfileString(doc, section, "from"), chain[n].first);
    EXPECT_EQ(platform::ReadProfileString(doc, section, "to"), chain[n].second);
    EXPECT_EQ(platform::ReadProfileString(doc, section, "url"), "http://updates.example/game/patches/" + name);
    const std::string md5 = testing_support::Md5Hex(ReadFileBytes(out.Path("patches/" + name)));
    EXPECT_EQ(platform::ReadProfileString(doc, section, "md5"), md5);
    // The usual md5sum line: digest, two spaces, file name without its folder, newline.
    EXPECT_EQ(ReadFileBytes(out.Path("patches/" + name + ".md5")), md5 + "  " + name + "\n");
  }
  // A missing key reads as the empty string, so this shows that the chain ends after three
  // sections.
  EXPECT_EQ(platform::ReadProfileString(doc, "patch_3", "from"), "");
  // The manifest lists every plain file with its digest, and the packages; the files are served.
  engine::ReleaseManifest manifest;
  ASSERT_TRUE(engine::ParseManifest(ReadFileBytes(out.Path("manifest/2.0.txt")), &manifest, &error)) << error;
  EXPECT_EQ(manifest.version, "2.0");
  std::set<std::string> packages;
  size_t plain = 0;
  for (const auto& item : releases.trees[3]) {
    const size_t cpk = platform::AsciiLower(item.first).find(".cpk\\");
    // Keeps the path up to and including ".cpk", so "data\x.cpk\item" counts toward "data\x.cpk",
    // and the set merges the items of one package. The position was found in the lower-cased copy,
    // but it fits the original because lower-casing ASCII does not change the length.
    if (cpk != std::string::npos) packages.insert(item.first.substr(0, cpk + 4));
    else ++plain;
  }
  EXPECT_EQ(manifest.files.size(), plain);
  EXPECT_EQ(std::set<std::string>(manifest.packages.begin(), manifest.packages.end()), packages);
  for (const auto& f : manifest.files) {
    const std::string served = ReadFileBytes(out.Path("release/2.0/" + f.path));
    EXPECT_EQ(testing_support::Md5Hex(served), f.md5) << f.path;
    // at() throws for a path the release does not have, so a manifest that lists a foreign file
    // fails the test here.
    EXPECT_TRUE(served == releases.trees[3].at(f.path)) << f.path;
  }
  // Applied to installations of 1.0, the two patches of the chain give release 2.0 exactly.
  TempDir install;
  testing_support::WriteInstallation(install.path(), releases.trees[0]);
  // The order matters: each patch assumes the version in front of the dash, so 1.0-1.1 has to go
  // first. Version 1.2 is skipped, since 1.1 has a direct patch to 2.0.
  ASSERT_TRUE(cpktool::ApplyPatch(out.Path("patches/1.0-1.1.cpk"), install.path(), packageops::Options(), &error)) << error;
  ASSERT_TRUE(cpktool::ApplyPatch(out.Path("patches/1.1-2.0.cpk"), install.path(), packageops::Options(), &error)) << error;
  EXPECT_EQ(testing_support::DescribeDifferences(releases.trees[3], testing_support::ReadInstallation(install.path())), "");
  // A file that is no patch changes nothing and says so.
  EXPECT_FALSE(cpktool::ApplyPatch(out.Path("patchinfo.ini"), install.path(), packageops::Options(), &error));
  EXPECT_NE(error.find("could not be applied"), std::string::npos) << error;
  EXPECT_EQ(testing_support::DescribeDifferences(releases.trees[3], testing_support::ReadInstallation(install.path())), "");
}

// Tries five publications that each have a different flaw, all with the same output folder, and
// looks at the end whether that folder is still empty.
TEST(PackageToolTest, PublishRefusesBeforeWritingAnything) {
  Releases releases;
  TempDir out;
  cpktool::PublishOptions publish;
  publish.baseUrl = "http://updates.example/game";
  cpktool::PublishReport report;
  std::string error;
  struct Case {
    std::vector<std::string> olds;
    std::string target;
    std::string baseUrl;
    // A piece of the expected error, which ties each refusal to its own cause.
    const char* why;
  } cases[] = {
      {{releases.Path(0)}, releases.Path(1), "http://updates.example/game", "--launcher-version"},
      {{releases.Path(0)}, releases.Path(1), "updates.example/game", "--base-url"},
      {{releases.Path(0)}, releases.Path(0), "http://updates.example/game", "given twice"},
      {{releases.dir.Path("nothing")}, releases.Path(1), "http://updates.example/game", "not a folder"},
  };
  for (const Case& c : cases) {
    // launcherVersion stays empty in all four cases, and there is no earlier document to take it
    // from. The last three must still report their own problem, so those checks have to come
    // before the one for the launcher version.
    publish.baseUrl = c.baseUrl;
    EXPECT_FALSE(cpktool::PublishRelease(c.olds, c.target, out.path(), publish, packageops::Options(), &report, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  // A folder name that cannot be a version.
  testing_support::WriteInstallation(releases.dir.Path("releases/3-beta"), releases.trees[1]);
  publish.baseUrl = "http://updates.example/game";
  // Set now, so that a missing launcher version cannot be the reason for the refusal.
  publish.launcherVersion = "L1";
  EXPECT_FALSE(cpktool::PublishRelease({releases.Path(0)}, releases.dir.Path("releases/3-beta"), out.path(), publish,
                                       packageops::Options(), &report, &error));
  EXPECT_NE(error.find("cannot be a version"), std::string::npos) << error;
  EXPECT_EQ(Snapshot(out.path()), (std::map<std::string, std::string>{}));
}

}  // namespace
