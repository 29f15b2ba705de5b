/*
 * Runs the real platform layer returned by GetEnv() against temporary folders, to pin the
 * behaviour that callers on every system may rely on. Most tests create files with the shared
 * helpers, act through an Env or File method and then look at the result by a second route, such
 * as reading the content back or asking for the path's kind. Files, mappings and mutexes are owned
 * by smart pointers, so resetting a pointer is the step that closes or releases, and its place in
 * a test matters. The current directory, the last error and mutex names are state outside the
 * test, which is why they are restored, read at once or made unique.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>

#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::Disposition;
using platform::Env;
using platform::GetEnv;
using platform::PathKind;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

std::unique_ptr<platform::File> Open(const std::string& path, unsigned access, unsigned share, Disposition d) {
  return GetEnv()->OpenFile(path, access, share, d);
}

// Returns the bytes that were actually read, so a short read near the end gives a shorter string
// and a read behind the end gives an empty one. A failed call is recorded, and the test goes on.
std::string ReadAt(platform::File* f, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  EXPECT_TRUE(f->ReadAt(offset, &out[0], n, &got));
  out.resize(got);
  return out;
}

// Cuts at the last separator of either style and drops it. A path without one gives an empty
// string, unlike platform::ParentDirectory, which gives ".".
std::string Dir(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Covers the four dispositions, each with the file present and missing. Three things are fixed for
// every pair: whether the open succeeds, what error is left, and what the file holds afterwards.
TEST(Env, Dispositions) {
  TempDir temp;
  const std::string present = temp.Path("present.bin");
  WriteFileBytes(present, "old content");
  struct Case {
    const char* name;
    bool exists;
    Disposition disposition;
    bool opens;
    const char* contentAfter;  // nullptr: the file does not exist afterwards
  } cases[] = {
      {"existing, open existing", true, Disposition::kOpenExisting, true, "old content"},
      {"missing, open existing", false, Disposition::kOpenExisting, false, nullptr},
      {"existing, create always", true, Disposition::kCreateAlways, true, ""},
      {"missing, create always", false, Disposition::kCreateAlways, true, ""},
      {"existing, open always", true, Disposition::kOpenAlways, true, "old content"},
      {"missing, open always", false, Disposition::kOpenAlways, true, ""},
      {"existing, create new", true, Disposition::kCreateNew, false, "old content"},
      {"missing, create new", false, Disposition::kCreateNew, true, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps one case's file from deciding the next one's outcome.
    const std::string path = temp.Path("case" + std::to_string(i++));
    if (c.exists) WriteFileBytes(path, "old content");
    auto f = Open(path, platform::kReadWrite, platform::kShareRead, c.disposition);
    EXPECT_EQ(f != nullptr, c.opens) << c.name;
    // The error code is pinned for a missing file alone. For the refused kCreateNew the table asks
    // just that the open fails and the old content stays.
    if (!c.opens && !c.exists) {
      EXPECT_EQ(platform::LastError(), platform::ErrorFileNotFound()) << c.name;
    }
    if (c.opens) {
      EXPECT_EQ(platform::LastError(), 0u) << c.name << ": success leaves no error behind";
    }
    // Closes the writer before the file is looked at by name, so its handle cannot get in the way
    // of the read.
    f.reset();
    if (c.contentAfter) EXPECT_EQ(ReadFileBytes(path), c.contentAfter) << c.name;
    else EXPECT_EQ(GetEnv()->GetPathKind(path), PathKind::kNone) << c.name;
  }
  // A folder is not a file.
  EXPECT_FALSE(Open(temp.path(), platform::kRead, platform::kShareRead, Disposition::kOpenExisting));
}

// Two ways of access are kept apart here: Read and Write use and move the current position, while
// ReadAt and WriteAt take an offset and leave it alone. The expected positions below follow from
// that rule.
TEST(Env, PositionedReadWriteSetEndAndSize) {
  TempDir temp;
  auto f = Open(temp.Path("f.bin"), platform::kReadWrite, platform::kShareRead, Disposition::kCreateNew);
  ASSERT_TRUE(f);
  size_t put = 0;
  ASSERT_TRUE(f->Write("hello world", 11, &put));
  EXPECT_EQ(put, 11u);
  uint64_t pos = 0, size = 0;
  ASSERT_TRUE(f->Tell(&pos));
  EXPECT_EQ(pos, 11u);
  // A write past the end extends the file with zeros and leaves the current position alone.
  ASSERT_TRUE(f->WriteAt(20, "XY", 2, &put));
  ASSERT_TRUE(f->Size(&size));
  // Eleven bytes of text, nine zeros at 11 to 19 and two bytes at 20 and 21 make 22.
  EXPECT_EQ(size, 22u);
  ASSERT_TRUE(f->Tell(&pos));
  EXPECT_EQ(pos, 11u);
  EXPECT_EQ(ReadAt(f.get(), 0, 100), std::string("hello world") + std::string(9, '\0') + "XY");
  ASSERT_TRUE(f->Tell(&pos));
  EXPECT_EQ(pos, 11u);
  // Write goes on at the current position; ReadAt past the end reads nothing and succeeds.
  ASSERT_TRUE(f->Write("!!", 2, &put));
  // The position was still 11, so "!!" landed at 11 and 12. Reading six bytes from 9 gives "ld!!"
  // and two zeros of the gap.
  EXPECT_EQ(ReadAt(f.get(), 9, 6), std::string("ld!!") + std::string(2, '\0'));
  EXPECT_EQ(ReadAt(f.get(), 1000, 4), "");
  // SetEnd cuts at the current position, and extends there too.
  ASSERT_TRUE(f->Seek(5));
  ASSERT_TRUE(f->SetEnd());
  ASSERT_TRUE(f->Size(&size));
  EXPECT_EQ(size, 5u);
  char buffer[16];
  // Starts at a value that no correct call would leave, so the check proves that a read at the end
  // stores 0 and does not just leave the variable untouched.
  size_t got = 99;
  ASSERT_TRUE(f->Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(f->Seek(0));
  ASSERT_TRUE(f->Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "hello");
  ASSERT_TRUE(f->Tell(&pos));
  EXPECT_EQ(pos, 5u);
  // Seeking behind the end is allowed, and SetEnd then grows the file from 5 to 4096 bytes. A read
  // of 10 bytes at 4090 finds 6 of them, all zeros.
  ASSERT_TRUE(f->Seek(4096));
  ASSERT_TRUE(f->SetEnd());
  ASSERT_TRUE(f->Size(&size));
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(ReadAt(f.get(), 4090, 10), std::string(6, '\0'));
  EXPECT_TRUE(f->Flush());
}

// One handle is shared by four threads with no lock. This works if ReadAt takes its offset with
// the call; a seek followed by a read would let one thread move another's position.
TEST(Env, ReadAtFromSeveralThreadsOnOneHandle) {
  TempDir temp;
  const std::string data = testing_support::RandomBytes(256 * 1024, 7);
  WriteFileBytes(temp.Path("r.bin"), data);
  auto f = Open(temp.Path("r.bin"), platform::kRead, platform::kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(f);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The two primes scatter the reads, and the modulus of 262144 - 1000 keeps each full
        // 1000-byte read inside the file. For t = 1 and i = 2 the offset is 7919 + 209458 =
        // 217377.
        const size_t offset = (static_cast<size_t>(t) * 7919 + static_cast<size_t>(i) * 104729) % (data.size() - 1000);
        char buffer[1000];
        size_t got = 0;
        if (!f->ReadAt(offset, buffer, sizeof buffer, &got) || got != sizeof buffer ||
            std::memcmp(buffer, data.data() + offset, sizeof buffer) != 0) {
          // Counted in an atomic and checked once after the joins, so the worker threads touch no
          // other shared result.
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Set to 1 beforehand so that the 0 below must come from Tell. After 800 positioned reads, the
  // handle's own position has not moved.
  uint64_t pos = 1;
  ASSERT_TRUE(f->Tell(&pos));
  EXPECT_EQ(pos, 0u);
}

// The package formats rely on a writer that does not share writes keeping other writers out.
TEST(Env, WriterThatSharesOnlyReadsExcludesASecondWriter) {
  TempDir temp;
  const std::string path = temp.Path("locked.cpk");
  auto first = Open(path, platform::kReadWrite, platform::kShareRead, Disposition::kCreateAlways);
  ASSERT_TRUE(first);
  auto second = Open(path, platform::kReadWrite, platform::kShareRead, Disposition::kOpenExisting);
  EXPECT_FALSE(second);
  // The refusal has an error of its own, so a caller can tell a file in use from one that is
  // missing.
  EXPECT_EQ(platform::LastError(), platform::ErrorSharingViolation());
  // A reader that lets writers in may look at the file meanwhile.
  auto reader = Open(path, platform::kRead, platform::kShareRead | platform::kShareWrite, Disposition::kOpenExisting);
  EXPECT_TRUE(reader);
  first.reset();
  // Succeeds although the reader is still open, because that reader shares both reading and
  // writing. Just the first writer stood in the way.
  second = Open(path, platform::kReadWrite, platform::kShareRead, Disposition::kOpenExisting);
  EXPECT_TRUE(second);
}

TEST(Env, MappingViewsAtUnalignedOffsetsAndTheLastPartialChunk) {
  TempDir temp;
  // The step at which views may start differs between systems, so sizes and offsets are derived
  // from it and not written as fixed numbers.
  const uint32_t granularity = GetEnv()->AllocationGranularity();
  ASSERT_GT(granularity, 0u);
  // Three whole steps and 123 bytes leave a last chunk that is not full, which is where a view to
  // the end could come out too long.
  const std::string data = testing_support::RandomBytes(3 * granularity + 123, 11);
  WriteFileBytes(temp.Path("m.bin"), data);
  auto f = Open(temp.Path("m.bin"), platform::kRead, platform::kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(f);
  auto mapping = f->MapReadOnly();
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->size(), data.size());
  // The mapping keeps the file open on its own.
  f.reset();
  // A length of 0 means up to the end of the file. From 3 * granularity + 100 that leaves 123 -
  // 100 = 23 bytes.
  struct Case { uint64_t offset; size_t length; size_t expected; } cases[] = {
      {0, 10, 10},
      {granularity + 7, 1000, 1000},                   // unaligned start
      {granularity - 3, 10, 10},                       // crosses a granularity boundary
      {3 * granularity + 100, 0, 23},                  // "to the end": the last partial chunk
      {1, 0, data.size() - 1},                         // the whole file but one byte
      {data.size() - 1, 1, 1},                         // the very last byte
  };
  for (const auto& c : cases) {
    auto view = mapping->MapView(c.offset, c.length);
    ASSERT_TRUE(view) << c.offset;
    // The view reports the length asked for and its data starts at the exact offset, even where
    // the system had to map from an earlier, aligned one.
    ASSERT_EQ(view->size(), c.expected) << c.offset;
    EXPECT_EQ(std::memcmp(view->data(), data.data() + c.offset, c.expected), 0) << c.offset;
  }
  // Eleven bytes from ten before the end is one too many, and the view is refused, not shortened.
  // A view to the end that starts at the end would be empty and is refused too.
  EXPECT_FALSE(mapping->MapView(data.size() - 10, 11)) << "a view past the end";
  EXPECT_FALSE(mapping->MapView(data.size(), 0)) << "a view that starts at the end";
}

// The shipped programs are 32-bit: sizes and offsets past 4 GiB must survive every call, and a
// view that the address space cannot hold is refused rather than cut.
TEST(Env, FilesLargerThanFourGibibytes) {
  TempDir temp;
  Env* env = GetEnv();
  const uint32_t granularity = env->AllocationGranularity();
  // The size is built in 64 bits. Cut to 32 bits it would become 2 * granularity + 5, a believable
  // small file, so a lost upper half shows up as a wrong number in the checks below.
  const uint64_t size = (uint64_t{1} << 32) + 2 * granularity + 5;
  const std::string path = temp.Path("big/sparse.bin");
  ASSERT_TRUE(platform::MakeDirectories(temp.Path("big")));
  {
    auto f = Open(path, platform::kReadWrite, platform::kShareRead, Disposition::kCreateAlways);
    ASSERT_TRUE(f);
    size_t put = 0;
    // Five bytes at the very end are enough to give the file its full size; the range before them
    // is left unwritten and reads as zeros.
    ASSERT_TRUE(f->WriteAt(size - 5, "tail!", 5, &put));
    ASSERT_EQ(put, 5u);
    uint64_t got = 0;
    ASSERT_TRUE(f->Size(&got));
    EXPECT_EQ(got, size);
    EXPECT_EQ(ReadAt(f.get(), size - 5, 5), "tail!");
  }
  // The folder listing is a separate source of the size and needs its own check past 4 GiB.
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(env->ListDirectory(temp.Path("big"), &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, size);

  auto f = Open(path, platform::kRead, platform::kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(f);
  auto mapping = f->MapReadOnly();
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->size(), size);
  auto tail = mapping->MapView(size - 5, 0);
  ASSERT_TRUE(tail) << "a view past 4 GiB";
  ASSERT_EQ(tail->size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail->data()), 5), "tail!");
  tail.reset();

  // Offset 0 and length 0 ask for the whole file. Where SIZE_MAX is below the size the call must
  // fail; where it is not, the last byte proves that the view really reaches the end.
  auto whole = mapping->MapView(0, 0);
  if (size > SIZE_MAX) {
    EXPECT_FALSE(whole) << "the whole file does not fit in the address space";
  } else {
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), size);
    EXPECT_EQ(whole->data()[size - 1], '!');
  }
  whole.reset();
  // Aligning down adds a lead that must not wrap the length around.
  EXPECT_FALSE(mapping->MapView(granularity + 1, SIZE_MAX));
}

// No view could be made of zero bytes, so mapping fails with a null result. A caller that maps
// files has to handle the empty one separately.
TEST(Env, EmptyFileCannotBeMapped) {
  TempDir temp;
  WriteFileBytes(temp.Path("empty"), "");
  auto f = Open(temp.Path("empty"), platform::kRead, platform::kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->MapReadOnly());
}

TEST(Env, DirectoriesCreateListRemove) {
  TempDir temp;
  Env* env = GetEnv();
  const std::string dir = temp.Path("d");
  EXPECT_TRUE(env->CreateDirectory(dir));
  EXPECT_TRUE(env->CreateDirectory(dir)) << "an existing folder counts as created";
  // The parent does not exist, and CreateDirectory does not make it; MakeDirectories is the call
  // for several levels.
  EXPECT_FALSE(env->CreateDirectory(temp.Path("missing\\x"))) << "one level only";
  // Two characters of three UTF-8 bytes each, and a blank. The name has to come back from the
  // listing byte for byte, whatever form the system stores it in.
  const std::string unicodeName = "\xE7\xA3\x81\xE7\x9B\x98 map.cpk";
  WriteFileBytes(platform::JoinPath(dir, "a.txt"), "abc");
  WriteFileBytes(platform::JoinPath(dir, unicodeName), "12345");
  ASSERT_TRUE(env->CreateDirectory(platform::JoinPath(dir, "sub")));
  EXPECT_FALSE(env->CreateDirectory(platform::JoinPath(dir, "a.txt"))) << "a file is in the way";

  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(env->ListDirectory(dir, &entries));
  // Collected in a map because the listing promises no order here. Comparing whole maps also
  // catches additional entries such as "." and "..", and a folder is expected to report size 0.
  std::map<std::string, std::pair<bool, uint64_t>> seen;
  for (const auto& e : entries) seen[e.name] = {e.isDirectory, e.size};
  const std::map<std::string, std::pair<bool, uint64_t>> expected = {
      {"a.txt", {false, 3}}, {unicodeName, {false, 5}}, {"sub", {true, 0}}};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(env->ListDirectory(temp.Path("nothing here"), &entries));

  EXPECT_EQ(env->GetPathKind(dir), PathKind::kDirectory);
  EXPECT_EQ(env->GetPathKind(platform::JoinPath(dir, "a.txt")), PathKind::kFile);
  // A folder with content must survive this call, so nothing is removed recursively. The deletions
  // below therefore go from the entries up to the folder.
  EXPECT_FALSE(env->RemoveDirectory(dir)) << "not empty";
  EXPECT_FALSE(env->DeleteFile(platform::JoinPath(dir, "sub"))) << "a folder is not deleted as a file";
  EXPECT_TRUE(env->DeleteFile(platform::JoinPath(dir, "a.txt")));
  EXPECT_TRUE(env->DeleteFile(platform::JoinPath(dir, unicodeName)));
  EXPECT_TRUE(env->RemoveDirectory(platform::JoinPath(dir, "sub")));
  EXPECT_TRUE(env->RemoveDirectory(dir));
  EXPECT_EQ(env->GetPathKind(dir), PathKind::kNone);
  EXPECT_FALSE(env->DeleteFile(platform::JoinPath(dir, "a.txt")));
}

// The same file is made with one separator and read with the other. On systems where a backslash
// is an ordinary character in a name, the layer has to translate it.
TEST(Env, ForwardSlashesAndBackslashesNameTheSameFile) {
  TempDir temp;
  ASSERT_TRUE(GetEnv()->CreateDirectory(temp.path() + "/s"));
  WriteFileBytes(temp.path() + "\\s\\x.bin", "slashes");
  EXPECT_EQ(ReadFileBytes(temp.path() + "/s/x.bin"), "slashes");
  EXPECT_EQ(GetEnv()->GetPathKind(temp.path() + "/s/x.bin"), PathKind::kFile);
}

TEST(Env, MoveFileReplacesAndCopyFileOverwrites) {
  TempDir temp;
  Env* env = GetEnv();
  const std::string a = temp.Path("a"), b = temp.Path("b"), c = temp.Path("c");
  WriteFileBytes(a, "new launcher");
  // The old content is longer on purpose of the check: if the new text were written over it in
  // place, the tail of the old one would remain.
  WriteFileBytes(b, "old launcher, longer than the new one");
  ASSERT_TRUE(env->MoveFile(a, b));
  EXPECT_EQ(ReadFileBytes(b), "new launcher");
  EXPECT_EQ(env->GetPathKind(a), PathKind::kNone);
  // The source is gone after the first move, so this fails with the missing-file error.
  EXPECT_FALSE(env->MoveFile(a, c));
  EXPECT_EQ(platform::LastError(), platform::ErrorFileNotFound());

  // Longer than the source again, so the copy must also shorten the target.
  WriteFileBytes(c, "something else that is longer");
  ASSERT_TRUE(env->CopyFile(b, c));
  EXPECT_EQ(ReadFileBytes(c), "new launcher");
  EXPECT_EQ(ReadFileBytes(b), "new launcher");
  EXPECT_FALSE(env->CopyFile(a, c));
  EXPECT_EQ(ReadFileBytes(c), "new launcher") << "a failed copy leaves the target alone";
}

// Durability takes separate steps: Flush for the content, a sync of the folder for the file's
// entry, and a sync of the folder above for the folder's own entry. A sync of a missing folder
// reports failure.
TEST(Env, FlushAndFolderSync) {
  TempDir temp;
  Env* env = GetEnv();
  ASSERT_TRUE(env->CreateDirectory(temp.Path("sub")));
  auto f = Open(temp.Path("sub/f"), platform::kReadWrite, platform::kShareNone, Disposition::kCreateAlways);
  ASSERT_TRUE(f);
  size_t put = 0;
  ASSERT_TRUE(f->Write("durable", 7, &put));
  EXPECT_TRUE(f->Flush());
  EXPECT_TRUE(env->SyncDirectory(temp.Path("sub")));
  EXPECT_TRUE(platform::SyncParentDirectory(temp.Path("sub\f")));
  EXPECT_TRUE(env->SyncDirectory(temp.path()));
  EXPECT_FALSE(env->SyncDirectory(temp.Path("missing")));
  f.reset();
  EXPECT_EQ(ReadFileBytes(temp.Path("sub/f")), "durable");
}

TEST(Env, ParentDirectory) {
  // A bare name has the parent ".", so the result can be used as a folder. A root keeps its
  // separator: "C:\\x" gives "C:\\", since "C:" alone would mean the current folder of that drive,
  // while "C:\\d\\x" gives "C:\\d".
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\c.cpk", "a\\b"}, {"a/b", "a"}, {"name", "."}, {"/top", "/"}, {"C:\\x", "C:\\"}, {"C:\\d\\x", "C:\\d"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParentDirectory(c.first), c.second) << c.first;
}

// CopyFrom takes the source, the offset in it, the offset in the target and the count. Both ways
// of copying, between system files and from a wrapped one, must obey the same rules.
TEST(Env, CopyFromCopiesARangeBetweenFilesAndFromWrappedFiles) {
  TempDir temp;
  const std::string source = testing_support::RandomBytes(3 * 1024 * 1024 + 17, 5);
  WriteFileBytes(temp.Path("src"), source);
  auto in = Open(temp.Path("src"), platform::kRead, platform::kShareRead, Disposition::kOpenExisting);
  auto out = Open(temp.Path("dst"), platform::kReadWrite, platform::kShareNone, Disposition::kCreateAlways);
  ASSERT_TRUE(in && out);
  size_t put = 0;
  ASSERT_TRUE(out->WriteAt(0, "head", 4, &put));
  // Two ranges out of order, the second past the current end (the gap reads as zeros).
  ASSERT_TRUE(out->CopyFrom(in.get(), 1000, 4, 2 * 1024 * 1024));
  // Reads at 5, before the range already copied, and writes 10 bytes behind the current end. The
  // copy thus depends on the offsets given and not on where the last one stopped.
  ASSERT_TRUE(out->CopyFrom(in.get(), 5, 4 + 2 * 1024 * 1024 + 10, 100));
  uint64_t size = 0;
  ASSERT_TRUE(out->Size(&size));
  // Four bytes of "head", 2097152 copied, a gap of 10 and 100 more make 2097266.
  EXPECT_EQ(size, 4u + 2 * 1024 * 1024 + 10 + 100);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(ReadAt(out.get(), 4, 2 * 1024 * 1024) == source.substr(1000, 2 * 1024 * 1024));
  EXPECT_EQ(ReadAt(out.get(), 4 + 2 * 1024 * 1024, 10), std::string(10, '\0'));
  EXPECT_EQ(ReadAt(out.get(), 4 + 2 * 1024 * 1024 + 10, 100), source.substr(5, 100));

  // A source that is not a file of the system itself goes through a buffer.
  platform::FileWrapper wrapped(in.get());
  ASSERT_TRUE(out->CopyFrom(&wrapped, 7, 0, 4));
  EXPECT_EQ(ReadAt(out.get(), 0, 4), source.substr(7, 4));
  // Ten bytes remain in the source where twenty are asked for. A short source is a failure on both
  // routes and not a shorter copy.
  EXPECT_FALSE(out->CopyFrom(in.get(), source.size() - 10, size, 20)) << "the source ends before n bytes";
  EXPECT_FALSE(out->CopyFrom(&wrapped, source.size() - 10, size, 20)) << "the source ends before n bytes";
}

TEST(Env, FreeDiskSpace) {
  TempDir temp;
  WriteFileBytes(temp.Path("f"), "x");
  // A folder, a file in it and an empty path are all answered, so a caller need not cut a file
  // name down to its folder first.
  for (const std::string& path : {temp.path(), temp.Path("f"), std::string()}) {
    uint64_t bytes = 0;
    EXPECT_TRUE(GetEnv()->FreeDiskSpace(path, &bytes)) << path;
    EXPECT_GT(bytes, 0u) << path;
  }
  uint64_t bytes = 0;
  // A path whose folders do not exist is an error; the call does not fall back to a folder further
  // up.
  EXPECT_FALSE(GetEnv()->FreeDiskSpace(temp.Path("no\\such\\folder"), &bytes));
}

TEST(Env, ModulePathAndCurrentDirectory) {
  Env* env = GetEnv();
  const std::string module = env->ModulePath();
  // The path has to be longer than the program's name, which also keeps the subtraction below from
  // wrapping around.
  ASSERT_GT(module.size(), std::strlen(TEST_PROGRAM_NAME));
  EXPECT_EQ(module.substr(module.size() - std::strlen(TEST_PROGRAM_NAME)), TEST_PROGRAM_NAME);
  EXPECT_EQ(env->GetPathKind(module), PathKind::kFile);

  TempDir temp;
  // The current directory belongs to the whole process. It is kept here and put back at the end,
  // because other tests and the removal of the temporary folder depend on it.
  const std::string previous = env->CurrentDirectory();
  ASSERT_FALSE(previous.empty());
  ASSERT_TRUE(env->SetCurrentDirectory(temp.path()));
  EXPECT_EQ(env->CurrentDirectory(), temp.path());
  WriteFileBytes("relative.txt", "here");
  EXPECT_EQ(env->GetPathKind(temp.Path("relative.txt")), PathKind::kFile);
  EXPECT_FALSE(env->SetCurrentDirectory(temp.Path("missing")));
  // A failed change leaves the directory set before in force.
  EXPECT_EQ(env->CurrentDirectory(), temp.path());
  ASSERT_TRUE(env->SetCurrentDirectory(previous));
}

TEST(Env, NamedMutexExistsWhileHeld) {
  Env* env = GetEnv();
  // The process id in the name keeps two runs of the tests at the same time from seeing each
  // other's mutex.
  const std::string name = "launcher_env_test_" + std::to_string(env->CurrentProcessId());
  EXPECT_FALSE(env->NamedMutexExists(name));
  auto first = env->CreateNamedMutex(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->AlreadyExisted());
  // Creating a mutex that is new leaves no error behind, just as a successful open does.
  EXPECT_EQ(platform::LastError(), 0u);
  EXPECT_TRUE(env->NamedMutexExists(name));
  auto second = env->CreateNamedMutex(name);
  ASSERT_TRUE(second);
  // A second create succeeds and hands out a handle as well. AlreadyExisted is what tells the
  // first holder from later ones, so callers must ask for it.
  EXPECT_TRUE(second->AlreadyExisted());
  first.reset();
  // The name lives as long as any handle does, not as long as the one that made it.
  EXPECT_TRUE(env->NamedMutexExists(name)) << "the second handle still holds it";
  second.reset();
  EXPECT_FALSE(env->NamedMutexExists(name));
  // After the last handle is gone the name is free, and the next holder counts as the first again.
  auto again = env->CreateNamedMutex(name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->AlreadyExisted());
}

// Probing takes nothing: two threads probing at once never see the mutex (as they would if a
// probe held it, even briefly), and a mutex made after the probes is the first of its name.
TEST(Env, ProbingANamedMutexNeverMakesItExist) {
  Env* env = GetEnv();
  const std::string name = "launcher_probe_test_" + std::to_string(env->CurrentProcessId());
  // A mutex that was held and released, as one left behind by a launcher that has ended.
  ASSERT_TRUE(env->CreateNamedMutex(name));
  std::atomic<int> seen{0};
  // Each of the two threads probes 3000 times and adds up sightings. If probing created or held
  // the mutex for a moment, the other thread would sometimes see it and the sum would not stay 0.
  auto probe = [&] {
    for (int i = 0; i < 3000; ++i) seen += env->NamedMutexExists(name) ? 1 : 0;
  };
  std::thread a(probe), b(probe);
  a.join();
  b.join();
  EXPECT_EQ(seen.load(), 0);
  auto first = env->CreateNamedMutex(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->AlreadyExisted());
  EXPECT_TRUE(env->NamedMutexExists(name));
}

// Starts the child program from a folder with a blank in its name, with a quoted argument that
// has blanks, in a given working directory, and waits for it.
TEST(Env, StartProcessAndWaitForIt) {
  Env* env = GetEnv();
  TempDir temp;
  const std::string folder = temp.Path("child dir");
  ASSERT_TRUE(env->CreateDirectory(folder));
  // Both the folder and the program's name contain blanks, so a command line put together without
  // quoting would be split in the wrong place.
  const std::string program = platform::JoinPath(folder, std::string("env child ") + ENV_CHILD_NAME);
  // The child program is expected beside the test program and is copied to the awkward path from
  // there.
  ASSERT_TRUE(env->CopyFile(platform::JoinPath(Dir(env->ModulePath()), ENV_CHILD_NAME), program));
  const std::string output = temp.Path("out file.txt");

  uint32_t pid = 0;
  // The arguments form one string, and the caller quotes those that contain blanks. The third
  // parameter is the working directory, which the child reports back.
  ASSERT_TRUE(env->StartProcess(program, "\"" + output + "\" 1500 third", folder, &pid));
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, env->CurrentProcessId());
  // Waiting 50 ms against a sleep of 1500 ms shows the timeout: false means still running. The -1
  // below waits without a limit.
  EXPECT_FALSE(env->WaitForProcess(pid, 50)) << "the child sleeps for 1.5 s";
  EXPECT_TRUE(env->WaitForProcess(pid, -1));
  // The first argument arrives whole and without its quotes, and the report was complete by the
  // time the wait ended.
  EXPECT_EQ(ReadFileBytes(output), "cwd=" + folder + "\narg=" + output + "\narg=1500\narg=third\n");
  // An id that names no running process is done at once.
  EXPECT_TRUE(env->WaitForProcess(pid, 0));

  EXPECT_FALSE(env->StartProcess(temp.Path("no such program"), "", "", &pid));
}

TEST(Env, TimeAdvances) {
  Env* env = GetEnv();
  const uint64_t before = env->TickMs();
  env->SleepMs(30);
  // The difference of two unsigned ticks is compared with 10 and not with 30, to allow for a
  // coarse clock.
  EXPECT_GE(env->TickMs() - before, 10u);  // the tick may move in steps of about 16 ms
  // The values cannot be known in advance, so each field is checked for its range: months and days
  // count from 1, weekdays run from 0 to 6, and a second of 60 leaves room for a leap second.
  for (const platform::CalendarTime& t : {env->LocalTime(), env->UtcTime()}) {
    EXPECT_GE(t.year, 2020);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 && t.minute <= 59 &&
                t.second <= 60 && t.millisecond <= 999 && t.dayOfWeek >= 0 && t.dayOfWeek <= 6);
  }
}

TEST(Env, JoinPath) {
  // A separator is added if the folder does not end in one, and either style counts as one. An
  // empty folder gives the name alone, since a leading separator would turn a relative path into
  // one from the root.
  struct Case { const char* dir; const char* name; const char* joined; } cases[] = {
      {"c:\\game", "data", "c:\\game\\data"},
      {"c:\\game\\", "data", "c:\\game\\data"},
      {"/tmp/game/", "data", "/tmp/game/data"},
      {"", "data", "data"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::JoinPath(c.dir, c.name), c.joined);
}

TEST(Env, MakeDirectoriesCreatesEveryLevel) {
  TempDir temp;
  Env* env = GetEnv();
  // None of the three levels exists yet, so each has to be made before the one below it.
  EXPECT_TRUE(platform::MakeDirectories(temp.Path("a\\b\\c")));
  EXPECT_EQ(env->GetPathKind(temp.Path("a\\b\\c")), PathKind::kDirectory);
  EXPECT_TRUE(platform::MakeDirectories(temp.Path("a\\b\\c"))) << "already there";
  // "a" is there already and just two levels are new. A separator at the end must not be taken for
  // another, nameless level.
  EXPECT_TRUE(platform::MakeDirectories(temp.Path("a\\x\\y") + "\\"));
  EXPECT_EQ(env->GetPathKind(temp.Path("a\\x\\y")), PathKind::kDirectory);
  WriteFileBytes(temp.Path("a\\file"), "blocks the way");
  // A file stands where a folder is needed. The call fails and does not replace it, and an empty
  // path fails too.
  EXPECT_FALSE(platform::MakeDirectories(temp.Path("a\\file\\below")));
  EXPECT_FALSE(platform::MakeDirectories(""));
}

// The wording depends on the system and its language, so the test asks that there is a text and
// that two errors do not share it.
TEST(Env, SystemErrorTextNamesTheError) {
  const std::string text = platform::SystemErrorText(platform::ErrorFileNotFound());
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, platform::SystemErrorText(platform::ErrorDiskFull()));
}

}  // namespace

namespace {

// Turns a date into a count of minutes so that two times can be subtracted across the end of an
// hour, month or year. The starting point is arbitrary and cancels out in the difference; seconds
// are dropped.
int64_t MinutesOf(const platform::CalendarTime& t) {
  // Days of the proleptic calendar, enough to compare two nearby times.
  const int y = t.month <= 2 ? t.year - 1 : t.year;
  // January and February become months 13 and 14 of the year before, so a leap day falls at the
  // end of the counted year and shifts no later month.
  const int m = t.month <= 2 ? t.month + 12 : t.month;
  // The last fraction gives the days from 1 March to the start of month m: 0 for March, 31 for
  // April, 61 for May. With it, 29 February 2024 gives 739251 and 1 March 2024 gives 739252, one
  // day apart.
  const int64_t days = 365LL * y + y / 4 - y / 100 + y / 400 + (153 * (m - 3) + 2) / 5 + t.day;
  return (days * 24 + t.hour) * 60 + t.minute;
}

TEST(Env, FileWriteTimeIsUtc) {
  TempDir dir;
  Env* env = GetEnv();
  const std::string path = dir.Path("written.txt");
  WriteFileBytes(path, "x");
  platform::CalendarTime written;
  ASSERT_TRUE(env->FileWriteTime(path, &written));
  // The file was written a moment ago: its time is the current UTC time, give or take the file
  // system's resolution (never the local time of a zone away from Greenwich).
  EXPECT_LE(std::abs(MinutesOf(written) - MinutesOf(env->UtcTime())), 2);
  // A missing file is reported as a failure, so a caller cannot mistake an old value in the output
  // for its time.
  EXPECT_FALSE(env->FileWriteTime(dir.Path("missing.txt"), &written));
  // A zone's standard bias is a whole number of quarter hours within a day.
  const int32_t bias = env->StandardTimeBiasSeconds();
  // A zone half an hour off the full hour still fits: 5 hours 30 minutes are 19800 seconds, or 22
  // * 900. The limit of 14 hours is checked on the absolute value, as the bias may have either
  // sign.
  EXPECT_EQ(bias % 900, 0);
  EXPECT_LE(std::abs(bias), 14 * 3600);
}

}  // namespace
