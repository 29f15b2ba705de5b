/*
 * Exercises MD5 digests of files, path and size queries, whole-file reads, free-space prompts,
 * retried writes and tree deletion, using real files in a temporary directory. Faults and
 * recordings come from Env wrappers that forward to the real environment: a test builds one,
 * installs it with ScopedEnv, then calls the helper, which picks it up through the global Env.
 * Each wrapper is declared before its ScopedEnv, so reverse destruction ends the scope while the
 * wrapper still exists. ScriptedPrompter hands out answers queued with Expect and keeps the
 * prompts shown, so an answer has to be queued before the call that asks for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "package/FileUtil.h"
#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::Answer;
using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::ScopedEnv;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// --- fault-injection helpers ----------------------------------------------------------------------

// Records every view that is mapped from files opened through it.
class ViewRecordingEnv : public platform::EnvWrapper {
 public:
  // GetEnv() is read before ScopedEnv installs this object, so calls forward to the previous
  // environment and do not loop back here.
  ViewRecordingEnv() : EnvWrapper(platform::GetEnv()) {}
  // Offset and length of each MapView request, in call order.
  std::vector<std::pair<uint64_t, size_t>> views;
  // Access flags of successful opens; a failed open leaves no entry.
  std::vector<unsigned> openFlags;

  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s,
                                           platform::Disposition d, unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    if (!file) return nullptr;
    openFlags.push_back(a);
    // The wrapper owns the real file but only borrows this environment, which must outlive the
    // files and mappings opened through it.
    return std::make_unique<File>(std::move(file), this);
  }

 private:
  class Mapping : public platform::FileMapping {
   public:
    Mapping(std::unique_ptr<platform::FileMapping> m, ViewRecordingEnv* env) : m_(std::move(m)), env_(env) {}
    uint64_t size() const override { return m_->size(); }
    std::unique_ptr<platform::MappedView> MapView(uint64_t offset, size_t length) override {
      // Recorded before forwarding, so an attempt that fails to map is listed too.
      env_->views.emplace_back(offset, length);
      return m_->MapView(offset, length);
    }

   private:
    std::unique_ptr<platform::FileMapping> m_;
    ViewRecordingEnv* env_;
  };
  class File : public platform::FileWrapper {
   public:
    File(std::unique_ptr<platform::File> f, ViewRecordingEnv* env) : platform::FileWrapper(std::move(f)), env_(env) {}
    std::unique_ptr<platform::FileMapping> MapReadOnly() override {
      auto m = target()->MapReadOnly();
      if (!m) return nullptr;
      // View requests go to the mapping, not to the file, so the mapping needs a wrapper of its
      // own to be seen.
      return std::make_unique<Mapping>(std::move(m), env_);
    }

   private:
    ViewRecordingEnv* env_;
  };
};

// Reports free disk space from a script (the last value repeats); a negative value fails the query.
class FreeSpaceEnv : public platform::EnvWrapper {
 public:
  // The list needs at least one value, because each query reads the front without checking for an
  // empty queue.
  FreeSpaceEnv(std::initializer_list<int64_t> values) : EnvWrapper(platform::GetEnv()), values_(values) {}
  bool FreeDiskSpace(const std::string& path, uint64_t* bytes) override {
    // The path is kept even when the query is about to fail.
    paths.push_back(path);
    const int64_t v = values_.front();
    // Keeping the last value lets a test loop freely: {10, 4999, -1, 5000} gives 10, then 4999,
    // then a failure, then 5000 for each later query.
    if (values_.size() > 1) values_.pop_front();
    if (v < 0) return false;
    *bytes = static_cast<uint64_t>(v);
    return true;
  }
  std::vector<std::string> paths;

 private:
  std::deque<int64_t> values_;
};

// A file on a disk that fills up: the first `shortWrites` writes put only part of the bytes.
class FullDiskFile : public platform::FileWrapper {
 public:
  FullDiskFile(std::unique_ptr<platform::File> f, int shortWrites, bool reportSuccess)
      : platform::FileWrapper(std::move(f)), shortWrites_(shortWrites), reportSuccess_(reportSuccess) {}
  bool Write(const void* b, size_t n, size_t* put) override {
    // Counts short and full writes alike, so tests can tell how often the caller tried.
    ++writes;
    if (shortWrites_ > 0) {
      --shortWrites_;
      size_t half = 0;
      // A 4000-byte request really puts 2000 bytes and moves the file position by as much, so a
      // caller that retries has to seek back first.
      target()->Write(b, n / 2, &half);
      *put = half;
      // Set after the forwarded write, which could otherwise replace the error code.
      platform::SetLastError(platform::ErrorDiskFull());
      // When this is true, a count below n is the only sign that the write fell short.
      return reportSuccess_;
    }
    return target()->Write(b, n, put);
  }
  int writes = 0;

 private:
  int shortWrites_;
  bool reportSuccess_;
};

// Works for new paths as well as existing ones; sharing for reading lets a test read the file back
// while this handle is open.
std::unique_ptr<platform::File> OpenForWrite(const std::string& path) {
  return platform::GetEnv()->OpenFile(path, platform::kReadWrite, platform::kShareRead,
                                      platform::Disposition::kOpenAlways);
}

std::string Hex(const uint8_t digest[16]) {
  std::string hex;
  DigestToHex(digest, &hex);
  return hex;
}

// Hashes the same bytes from memory in one call, giving the file tests a reference that does not
// depend on mapping or view boundaries.
std::string BufferHex(const std::string& bytes) {
  Md5Context ctx;
  uint8_t digest[16];
  Md5Buffer(bytes.data(), bytes.size(), &ctx, digest);
  return Hex(digest);
}

// The digest that md5sum prints for the file, or "" where md5sum cannot be run (win32).
std::string Md5sumOf(const std::string& path) {
  // An empty result means there is nothing to compare with, so callers test for it before checking
  // the digest.
  if (testing_support::OnWine()) return std::string();
  std::string out;
  // The path is quoted for the shell, so it must not contain a single quote.
  EXPECT_EQ(testing_support::RunCommand("md5sum '" + path + "'", &out), 0);
  // md5sum prints the digest before the file name, and 16 bytes make 32 hex digits.
  return out.substr(0, 32);
}

// --- Md5File -------------------------------------------------------------------------------------

TEST(Md5File, AgreesWithMd5sumAndMd5Buffer) {
  TempDir dir;
  // Covers a single byte, both sides of MD5's 64-byte block, and a size just over 1 MiB that is no
  // multiple of the block.
  for (size_t n : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1 << 20) + 3}) {
    const std::string path = dir.Path("f" + std::to_string(n));
    const std::string bytes = RandomBytes(n, static_cast<uint32_t>(n));
    WriteFileBytes(path, bytes);
    Md5Context ctx;
    uint8_t digest[16];
    ASSERT_TRUE(Md5File(path, &ctx, digest)) << n;
    EXPECT_EQ(Hex(digest), BufferHex(bytes)) << n;
    const std::string tool = Md5sumOf(path);
    if (!tool.empty()) {
      EXPECT_EQ(Hex(digest), tool) << n;
    }
  }
}

TEST(Md5File, CrossesViewBoundaries) {
  TempDir dir;
  const uint64_t g = platform::GetEnv()->AllocationGranularity();
  const std::string path = dir.Path("views.bin");
  // Sized in units of the granularity because view offsets must be multiples of it. With views of
  // 3g, 7g + 123 bytes split into two full views and a last one of g + 123.
  const std::string bytes = RandomBytes(static_cast<size_t>(7 * g + 123), 21);
  WriteFileBytes(path, bytes);
  ViewRecordingEnv env;
  ScopedEnv scoped(&env);
  Md5Context ctx;
  uint8_t digest[16];
  ASSERT_TRUE(Md5FileInViews(path, 3 * g, &ctx, digest));
  EXPECT_EQ(Hex(digest), BufferHex(bytes));
  const std::vector<std::pair<uint64_t, size_t>> expected = {
      {0, size_t(3 * g)}, {3 * g, size_t(3 * g)}, {6 * g, size_t(g + 123)}};
  EXPECT_EQ(env.views, expected);
  // One entry proves that the file is opened once for all views, and with read access only.
  EXPECT_EQ(env.openFlags, std::vector<unsigned>{platform::kRead});
}

TEST(Md5File, MapsAtMost128MiBPerView) {
  const uint64_t g = platform::GetEnv()->AllocationGranularity();
  // Dividing and multiplying rounds the limit down to a multiple of the granularity; with g =
  // 65536 it stays at 0x8000000.
  const uint64_t chunk = 0x8000000 / g * g;
  EXPECT_EQ(Md5FileViewBytes(), chunk);
  // A sparse file just past one view: a few marked bytes at the start, across the view boundary
  // and at the end, zeros elsewhere.
  TempDir dir;
  const std::string path = dir.Path("big.bin");
  // "boundary" starts 3 bytes before the end of the first view, so "bou" lies in that view and
  // "ndary" in the next. A view that is skipped, repeated or misplaced changes the digest.
  const std::vector<std::pair<uint64_t, std::string>> marks = {
      {0, "head"}, {chunk - 3, "boundary"}, {chunk + 5 + 100, "tail"}};
  const uint64_t size = chunk + 5 + 100 + 4;
  {
    auto file = OpenForWrite(path);
    ASSERT_TRUE(file);
    for (const auto& m : marks) {
      size_t put = 0;
      // Writing beyond the current end extends the file, and the gap reads back as zeros, which
      // the expected digest below relies on.
      ASSERT_TRUE(file->WriteAt(m.first, m.second.data(), m.second.size(), &put));
    }
    uint64_t actual = 0;
    ASSERT_TRUE(file->Size(&actual));
    ASSERT_EQ(actual, size);
  }
  ViewRecordingEnv env;
  {
    // Installed only once the file is written, so the recorder sees nothing but the digest run.
    ScopedEnv scoped(&env);
    Md5Context ctx;
    uint8_t digest[16];
    ASSERT_TRUE(Md5File(path, &ctx, digest));
    // The expected digest, fed in pieces from a description of the file.
    Md5Context expect;
    Md5Init(&expect);
    // One 1 MiB block is fed again and again, so the reference digest needs no buffer as large as
    // the file.
    const std::string zeros(1 << 20, '\0');
    uint64_t at = 0;
    for (const auto& m : marks) {
      while (at < m.first) {
        // The last piece of a gap is clipped so that `at` lands exactly on the next mark.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), m.first - at));
        Md5Update(&expect, zeros.data(), n);
        at += n;
      }
      Md5Update(&expect, m.second.data(), m.second.size());
      at += m.second.size();
    }
    uint8_t want[16];
    Md5Final(&expect, want);
    EXPECT_EQ(Hex(digest), Hex(want));
    const std::string tool = Md5sumOf(path);
    if (!tool.empty()) {
      EXPECT_EQ(Hex(digest), tool);
    }
  }
  // The second view holds just the remaining 5 + 100 + 4 = 109 bytes and is not rounded up.
  const std::vector<std::pair<uint64_t, size_t>> expected = {{0, size_t(chunk)}, {chunk, size_t(size - chunk)}};
  EXPECT_EQ(env.views, expected);
}

TEST(Md5File, EmptyMissingAndUnnamedFilesHaveNoDigest) {
  TempDir dir;
  WriteFileBytes(dir.Path("empty"), std::string());
  Md5Context ctx;
  uint8_t digest[16] = {};
  // An empty file fails, although Md5Buffer accepts zero bytes, so callers cannot tell it from a
  // missing file by the result.
  EXPECT_FALSE(Md5File(dir.Path("empty"), &ctx, digest));
  EXPECT_FALSE(Md5File(dir.Path("missing"), &ctx, digest));
  EXPECT_FALSE(Md5File("", &ctx, digest));
  EXPECT_FALSE(Md5File(dir.path(), &ctx, digest));  // a directory
}

// --- existence and sizes -------------------------------------------------------------------------

TEST(FileUtil, ExistenceTestsTellFilesFromDirectories) {
  TempDir dir;
  WriteFileBytes(dir.Path("file.txt"), "x");
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("sub")));
  struct Case { std::string path; bool file, any; } cases[] = {
      {dir.Path("file.txt"), true, true},
      {dir.Path("sub"), false, true},
      {dir.Path("missing"), false, false},
      {dir.Path("file.*"), false, false},  // no wildcard matching
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(PathExistsA(c.path), c.any) << c.path;
  }
}

TEST(FileUtil, GetFileLengthIsTheLow32Bits) {
  TempDir dir;
  WriteFileBytes(dir.Path("a"), std::string(12345, 'a'));
  EXPECT_EQ(GetFileLength(dir.Path("a")), 12345u);
  // A missing file gives 0, the same as an empty one, so existence has to be tested separately.
  EXPECT_EQ(GetFileLength(dir.Path("missing")), 0u);
  {
    auto file = OpenForWrite(dir.Path("sparse"));
    ASSERT_TRUE(file);
    // Seeking and setting the end makes a file of 2^32 + 7 bytes without writing its contents. The
    // upper half of the length is lost, which leaves 7.
    ASSERT_TRUE(file->Seek((uint64_t(1) << 32) + 7));
    ASSERT_TRUE(file->SetEnd());
  }
  EXPECT_EQ(GetFileLength(dir.Path("sparse")), 7u);
}

// --- reads ---------------------------------------------------------------------------------------

TEST(FileUtil, ReadExactReportsShortReads) {
  TempDir dir;
  WriteFileBytes(dir.Path("ten"), "0123456789");
  auto file = platform::GetEnv()->OpenFile(dir.Path("ten"), platform::kRead, platform::kShareRead,
                                           platform::Disposition::kOpenExisting);
  ASSERT_TRUE(file);
  char buffer[16] = {};
  ScriptedPrompter prompter;
  // Moves the position to 4, so only 6 bytes are left for the 10 requested below.
  EXPECT_TRUE(ReadExact(file.get(), buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_TRUE(prompter.prompts().empty());
  // A short read prompts the user, so the answer must be waiting before the call.
  prompter.Expect(Answer::kYes);
  EXPECT_FALSE(ReadExact(file.get(), buffer, 10));
  ASSERT_EQ(prompter.prompts().size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(prompter.prompts()[0].text.rfind("CE_CANNOT_READ_DISC_FILE", 0), 0u);
}

// Opens files whose reads or size queries fail.
class FailingReadEnv : public platform::EnvWrapper {
 public:
  // The flags are copied into each file opened later, and either failure can be switched on alone.
  FailingReadEnv(bool failSize, bool failRead) : EnvWrapper(platform::GetEnv()), failSize_(failSize), failRead_(failRead) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s,
                                           platform::Disposition d, unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    if (!file) return nullptr;
    return std::make_unique<File>(std::move(file), failSize_, failRead_);
  }

 private:
  class File : public platform::FileWrapper {
   public:
    File(std::unique_ptr<platform::File> f, bool failSize, bool failRead)
        : platform::FileWrapper(std::move(f)), failSize_(failSize), failRead_(failRead) {}
    // A forced failure returns before the real query and leaves *s untouched.
    bool Size(uint64_t* s) override { return !failSize_ && target()->Size(s); }
    bool Read(void* b, size_t n, size_t* got) override {
      if (!failRead_) return target()->Read(b, n, got);
      // Half the bytes arrive, then an error.
      target()->Read(b, n / 2, got);
      // The caller sees a byte count above zero together with failure, so the count alone must not
      // be taken as success.
      return false;
    }

   private:
    bool failSize_, failRead_;
  };
  bool failSize_, failRead_;
};

TEST(FileUtil, ReadWholeFileReadsIntoTheCallersBuffer) {
  TempDir dir;
  const std::string bytes = RandomBytes(70000, 3);
  WriteFileBytes(dir.Path("data"), bytes);
  ScriptedPrompter prompter;
  // The buffer is one byte larger than the file, which shows that the capacity may exceed the
  // length: 70001 for 70000 bytes.
  std::vector<char> buffer(GetFileLength(dir.Path("data")) + 1, '\0');
  ASSERT_TRUE(ReadWholeFile(dir.Path("data"), buffer.data(), buffer.size()));
  EXPECT_EQ(std::string(buffer.data(), bytes.size()), bytes);
  std::string all;
  ASSERT_TRUE(ReadWholeFile(dir.Path("data"), &all));
  EXPECT_EQ(all, bytes);
  WriteFileBytes(dir.Path("empty"), std::string());
  // `all` still holds the 70000 bytes read above, so reading an empty file must also clear the old
  // contents.
  ASSERT_TRUE(ReadWholeFile(dir.Path("empty"), &all));
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(prompter.prompts().empty());
}

TEST(FileUtil, ReadWholeFileErrors) {
  TempDir dir;
  const std::string path = dir.Path("data");
  WriteFileBytes(path, std::string(1000, 'd'));
  struct Case {
    const char* name;
    std::string path;
    size_t capacity;
    bool failSize, failRead;
    std::string prompt;
  } cases[] = {
      {"missing", dir.Path("missing"), 1000, false, false, "Couldn't open file : " + dir.Path("missing")},
      {"size", path, 1000, true, false, "Couldn't get file size : " + path},
      {"read", path, 1000, false, true, "Couldn't read file : " + path},
      // The file grew after the caller sized its buffer.
      {"too big", path, 999, false, false, "Couldn't read file : " + path},
  };
  for (const auto& c : cases) {
    FailingReadEnv env(c.failSize, c.failRead);
    ScopedEnv scoped(&env);
    ScriptedPrompter prompter;
    prompter.Expect(Answer::kYes);
    // The 64 bytes after the stated capacity are guards; a changed 'g' below reveals a write past
    // the end.
    std::vector<char> buffer(c.capacity + 64, 'g');
    EXPECT_FALSE(ReadWholeFile(c.path, buffer.data(), c.capacity)) << c.name;
    for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'g') << c.name;
    auto prompts = prompter.prompts();
    ASSERT_EQ(prompts.size(), 1u) << c.name;
    EXPECT_EQ(prompts[0].text.rfind(c.prompt, 0), 0u) << prompts[0].text;
    // The string overload takes no capacity, so the 999-byte case cannot fail there and is left
    // out.
    if (c.capacity == 1000) {
      std::string out = "kept";
      // The first answer is used up by the buffer overload, and this second failing call prompts
      // again.
      prompter.Expect(Answer::kYes);
      EXPECT_FALSE(ReadWholeFile(c.path, &out)) << c.name;
      // A failed read must leave the caller's string alone, even when half the bytes arrived
      // before the error.
      EXPECT_EQ(out, "kept");
    }
  }
}

// --- free space and writes -----------------------------------------------------------------------

std::string Warning(uint64_t bytes) {
  return "磁盘空间不足 " + std::to_string(bytes) + " byte, 建议先释放一部分空间";
}

TEST(FreeSpace, GetFreeDiskSpaceAsksForTheCurrentDirectory) {
  FreeSpaceEnv env({123456789012345, -1});
  ScopedEnv scoped(&env);
  EXPECT_EQ(GetFreeDiskSpace(), 123456789012345u);
  // A failed query looks the same as a full disk to the caller.
  EXPECT_EQ(GetFreeDiskSpace(), 0u);  // the query failed
  EXPECT_EQ(env.paths, (std::vector<std::string>{"", ""}));
}

TEST(FreeSpace, EnoughSpaceShowsNothing) {
  FreeSpaceEnv env({5000});
  ScopedEnv scoped(&env);
  ScriptedPrompter prompter;
  // Exactly as much space as requested is enough; the comparison is not strict.
  EXPECT_TRUE(EnsureFreeSpace(5000));
  EXPECT_TRUE(EnsureFreeSpace(0));
  EXPECT_TRUE(prompter.prompts().empty());
}

TEST(FreeSpace, WarnsUntilSpaceIsFreed) {
  // Against a request for 5000, both 10 and 4999 are too little, the failed query counts as no
  // space, and 5000 passes. That makes four queries and three prompts.
  FreeSpaceEnv env({10, 4999, -1, 5000});
  ScopedEnv scoped(&env);
  ScriptedPrompter prompter;
  for (int i = 0; i < 3; ++i) prompter.Expect(Answer::kRetry);
  EXPECT_TRUE(EnsureFreeSpace(5000));
  auto prompts = prompter.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  for (const auto& p : prompts) {
    EXPECT_EQ(p.text, Warning(5000));
    EXPECT_EQ(p.caption, "警告");
    EXPECT_EQ(p.buttons, platform::Buttons::kRetryCancel);
  }
}

TEST(FreeSpace, CancelGivesUp) {
  FreeSpaceEnv env({10});
  ScopedEnv scoped(&env);
  ScriptedPrompter prompter;
  // The scripted 10 repeats, so Retry leads to a new check and a second prompt, which Cancel then
  // ends.
  prompter.Expect(Answer::kRetry);
  prompter.Expect(Answer::kCancel);
  EXPECT_FALSE(EnsureFreeSpace(5000));
  EXPECT_EQ(prompter.prompts().size(), 2u);
}

TEST(FreeSpace, ComparesIn64Bits) {
  const uint64_t fourGiB = uint64_t(1) << 32;
  // Cut to 32 bits, 2^32 would become 0 and 2^32 + 1 would become 1, so a narrowed free space or
  // request would give a wrong answer in one of the two calls.
  FreeSpaceEnv env({static_cast<int64_t>(fourGiB)});
  ScopedEnv scoped(&env);
  ScriptedPrompter prompter;
  EXPECT_TRUE(EnsureFreeSpace(fourGiB));
  EXPECT_TRUE(prompter.prompts().empty());
  prompter.Expect(Answer::kCancel);
  EXPECT_FALSE(EnsureFreeSpace(fourGiB + 1));
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(prompter.prompts()[0].text, Warning(fourGiB + 1));
}

struct WriteCase {
  const char* name;
  int shortWrites;
  bool reportSuccess;           // the short write claims success
  int64_t retryAt;              // -1: no retry
  // An initializer_list does not own its values. They live as long as the table built from braces
  // in place, so a case must not be copied to outlive it.
  std::initializer_list<int64_t> freeSpace;
  std::vector<Answer> answers;
  bool result;
  // Counts calls made through FullDiskFile; the header written before wrapping is not included.
  int writes;                   // write calls expected
};

TEST(WriteWithSpaceRetry, Table) {
  // Five bytes long, so 5 in the table is the offset where the data begins and where a retry has
  // to start again.
  const std::string head = "HEAD:";
  const std::string data = RandomBytes(4000, 12);
  // In "disk fills again" the first write falls short, 100 bytes free brings a prompt, and 1 << 20
  // allows the second write. That falls short as well, another 100 brings the second prompt, and
  // the third write succeeds: three writes, two answers.
  const WriteCase cases[] = {
      {"whole write", 0, false, 5, {0}, {}, true, 1},
      {"retry after space is freed", 1, false, 5, {100, 100, 1 << 20}, {Answer::kRetry, Answer::kRetry}, true, 2},
      {"disk fills again", 2, false, 5, {100, 1 << 20, 100, 1 << 20}, {Answer::kRetry, Answer::kRetry}, true, 3},
      {"short write claiming success", 1, true, 5, {100, 1 << 20}, {Answer::kRetry}, true, 2},
      {"user cancels", 1, false, 5, {100}, {Answer::kCancel}, false, 1},
      {"no retry position", 1, false, -1, {100}, {}, false, 1},
      {"no retry position, short write claiming success", 1, true, -1, {100}, {}, false, 1},
      // Room enough yet the write falls short: one silent retry, then give up instead of spinning.
      {"space is there but the write fails", 1000, false, 5, {1 << 20}, {}, false, 2},
      {"space is there and the retry works", 1, false, 5, {1 << 20}, {}, true, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Path("out.bin");
    FreeSpaceEnv env(c.freeSpace);
    ScopedEnv scoped(&env);
    ScriptedPrompter prompter;
    for (Answer a : c.answers) prompter.Expect(a);
    auto real = OpenForWrite(path);
    ASSERT_TRUE(real);
    size_t put = 0;
    // Written to the real file before it is wrapped, so the header is neither cut short nor
    // counted.
    ASSERT_TRUE(real->Write(head.data(), head.size(), &put));
    FullDiskFile file(std::move(real), c.shortWrites, c.reportSuccess);
    EXPECT_EQ(WriteWithSpaceRetry(&file, data.data(), data.size(), c.retryAt), c.result) << c.name;
    EXPECT_EQ(file.writes, c.writes) << c.name;
    // An unused answer would mean that fewer prompts appeared than the case expects.
    EXPECT_EQ(prompter.remaining(), 0u) << c.name;
    // The warning names all 4000 bytes even after half were put, because a retry writes the whole
    // block again.
    for (const auto& p : prompter.prompts()) EXPECT_EQ(p.text, Warning(data.size())) << c.name;
    if (c.result) {
      // Catches a retry that does not seek back: it would leave 5 + 2000 + 4000 bytes. Failed
      // cases are not compared, since a partial block may remain.
      EXPECT_EQ(ReadFileBytes(path), head + data) << c.name;
    }
  }
}

// --- deletion ------------------------------------------------------------------------------------

TEST(DeleteTree, DeletesASingleFile) {
  TempDir dir;
  WriteFileBytes(dir.Path("download.cpk"), "x");
  EXPECT_TRUE(DeleteTree(dir.Path("download.cpk")));
  EXPECT_FALSE(PathExistsA(dir.Path("download.cpk")));
  EXPECT_TRUE(PathExistsA(dir.path()));
  // Deleting something that does not exist counts as success.
  EXPECT_TRUE(DeleteTree(dir.Path("missing")));
}

TEST(DeleteTree, DeletesADirectoryWithEverythingBelowIt) {
  TempDir dir;
  // The parents are created along the way, and root/empty covers a directory with nothing to
  // delete inside it.
  for (const char* d : {"root/a/b/c", "root/empty"}) ASSERT_TRUE(platform::MakeDirectories(dir.Path(d)));
  for (const char* f : {"root/1.txt", "root/a/2.txt", "root/a/b/3.txt", "root/a/b/c/4.txt"}) {
    WriteFileBytes(dir.Path(f), f);
  }
  WriteFileBytes(dir.Path("sibling.txt"), "stays");
  // Backslash separators, as the game's paths have them.
  std::string root = dir.path() + "\\root";
  EXPECT_TRUE(DeleteTree(root));
  EXPECT_FALSE(PathExistsA(dir.Path("root")));
  EXPECT_TRUE(FileExists(dir.Path("sibling.txt")));
}

TEST(DeleteTree, KeepsEntriesNamedWithALeadingDot) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("root/.svn/inner")));
  ASSERT_TRUE(platform::MakeDirectories(dir.Path("root/plain/deeper")));
  WriteFileBytes(dir.Path("root/.keep"), "k");
  WriteFileBytes(dir.Path("root/.svn/inner/entries"), "e");
  WriteFileBytes(dir.Path("root/plain/deeper/x"), "x");
  WriteFileBytes(dir.Path("root/plain/.hidden"), "h");
  WriteFileBytes(dir.Path("root/gone.txt"), "g");
  // Success does not mean that the root is gone: it has to stay because it still holds .keep and
  // .svn.
  EXPECT_TRUE(DeleteTree(dir.Path("root")));
  EXPECT_TRUE(FileExists(dir.Path("root/.keep")));
  // A directory with a leading dot is kept with its contents, even though the names inside have no
  // dot.
  EXPECT_TRUE(FileExists(dir.Path("root/.svn/inner/entries")));
  EXPECT_TRUE(FileExists(dir.Path("root/plain/.hidden")));
  // Its parent stays because of .hidden, but a kept entry does not stop its siblings from being
  // deleted.
  EXPECT_FALSE(PathExistsA(dir.Path("root/plain/deeper")));
  EXPECT_FALSE(PathExistsA(dir.Path("root/gone.txt")));
}

}  // namespace
