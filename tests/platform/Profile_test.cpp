/*
 * Exercises INI parsing and editing at two levels. Profile works purely in memory: it is built
 * from a file's bytes, answers lookups from them, and SetString edits the buffer that bytes()
 * returns. The path-based functions load and store such a buffer through the process-wide Env, so
 * those tests use a temporary folder and can swap in FaultEnv to break chosen steps of a store.
 * Lookup and edit rules sit in tables of exact bytes, while the later tests cover refused input,
 * size limits, failed writes, concurrent writers and random data.
 */
#include "platform/Profile.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::Profile;
using platform::ProfileEncoding;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::Utf16BeBytes;
using testing_support::Utf16LeBytes;
using testing_support::WriteFileBytes;

// Lookup stops at the first match on both levels. With [A] j=1 followed by [a] k=2, asking for A/k
// gives an empty string, because the search settles on the first section and does not go on to the
// second. An empty section name addresses the keys above the first header. Rows with an embedded
// NUL pass an explicit length, since a std::string made from a bare literal would end at that NUL.
TEST(Profile, ReadRules) {
  struct Case {
    const char* what;
    std::string file;
    std::string section, key;
    // Counted in UTF-16 units with one kept for the terminator, whatever the file's encoding: 4
    // turns abcdef into abc, and both 1 and 0 give an empty string. With 3, two units remain, so
    // "a" plus a surrogate pair shrinks to "a" instead of keeping half the pair.
    size_t buffer;
    // UTF-8 in every row, including those whose file is UTF-16. Missing names and empty values
    // both appear as an empty string here, so GetString alone can't tell them apart.
    std::string expected;
  } cases[] = {
      {"plain", "[Launcher]\r\nPatchInfo=http://h/p.ini\r\n", "Launcher", "PatchInfo", 512, "http://h/p.ini"},
      {"names ignore ASCII case", "[LAUNCHER]\r\npatchinfo=x\r\n", "launcher", "PATCHINFO", 512, "x"},
      {"names are not folded beyond ASCII", "[\xC3\x84]\r\nk=x\r\n", "\xC3\xA4", "k", 512, ""},
      {"missing section", "[A]\r\nk=x\r\n", "B", "k", 512, ""},
      {"missing key", "[A]\r\nk=x\r\n", "A", "j", 512, ""},
      {"key of another section", "[A]\r\nk=x\r\n[B]\r\nj=y\r\n", "A", "j", 512, ""},
      {"blanks around names and value", "  [A]  \r\n\t k \t=  v a  \t\r\n", "A", "k", 512, "v a"},
      {"blanks inside the brackets are trimmed", "[ A ]\r\nk=1\r\n", "A", "k", 512, "1"},
      {"caller's names are trimmed", "[A]\r\nk=v\r\n", " A ", "\tk ", 512, "v"},
      {"first key wins", "[A]\r\nk=1\r\nK=2\r\n", "A", "k", 512, "1"},
      {"first section wins", "[A]\r\nj=1\r\n[a]\r\nk=2\r\n", "A", "k", 512, ""},
      {"value keeps later equals signs", "[A]\r\nk=a=b\r\n", "A", "k", 512, "a=b"},
      {"empty value", "[A]\r\nk=\r\n", "A", "k", 512, ""},
      {"double quotes removed", "[A]\r\nk=\"q v\"\r\n", "A", "k", 512, "q v"},
      {"single quotes removed", "[A]\r\nk=' q '\r\n", "A", "k", 512, " q "},
      {"unmatched quotes kept", "[A]\r\nk=\"q'\r\n", "A", "k", 512, "\"q'"},
      {"lone quote kept", "[A]\r\nk=\"\r\n", "A", "k", 512, "\""},
      {"line without equals is a key without value", "[A]\r\nk\r\nk=1\r\n", "A", "k", 512, ""},
      {"comment lines are keys of their own", "[A]\r\n;k=1\r\nk=2\r\n", "A", "k", 512, "2"},
      {"text after the bracket is ignored", "[A] note\r\nk=1\r\n", "A", "k", 512, "1"},
      {"last bracket ends the name", "[A]B]\r\nk=1\r\n", "A]B", "k", 512, "1"},
      {"keys before any section", "k=0\r\n[A]\r\nk=1\r\n", "A", "k", 512, "1"},
      {"keys before any section have no section name", "k=0\r\n[A]\r\nk=1\r\n", "", "k", 512, "0"},
      {"LF line ends", "[A]\nj=0\nk=1\n", "A", "k", 512, "1"},
      {"CR line ends", "[A]\rj=0\rk=1\r", "A", "k", 512, "1"},
      {"no line end at the end", "[A]\r\nk=1", "A", "k", 512, "1"},
      {"NUL ends a value", std::string("[A]\r\nk=ab\0cd\r\n", 14), "A", "k", 512, "ab"},
      {"NUL ends a name", std::string("[A]\r\nk\0x=1\r\n", 12), "A", "k", 512, "1"},
      {"cut to the buffer", "[A]\r\nk=abcdef\r\n", "A", "k", 4, "abc"},
      {"buffer of one", "[A]\r\nk=abcdef\r\n", "A", "k", 1, ""},
      {"buffer of zero", "[A]\r\nk=abcdef\r\n", "A", "k", 0, ""},
      {"quotes go before the cut", "[A]\r\nk=\"abcdef\"\r\n", "A", "k", 4, "abc"},
      {"cut counts UTF-16 units", "[A]\r\nk=\xC3\xA4\xC3\xB6\xC3\xBC\r\n", "A", "k", 3, "\xC3\xA4\xC3\xB6"},
      {"cut never splits a pair", "[A]\r\nk=a\xF0\x9F\x98\x80z\r\n", "A", "k", 3, "a"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[A]\r\nk=\xE7\xA3\x81\r\n", "A", "k", 512, "\xE7\xA3\x81"},
      {"UTF-8 without a mark", "[A]\r\nk=\xE7\xA3\x81\r\n", "A", "k", 512, "\xE7\xA3\x81"},
      {"UTF-16LE", Utf16LeBytes("[A]\r\nk=\xE7\xA3\x81 \r\n"), "a", "K", 512, "\xE7\xA3\x81"},
      {"UTF-16BE", Utf16BeBytes("[A]\r\nk=\xE7\xA3\x81\r\n"), "A", "k", 512, "\xE7\xA3\x81"},
      {"UTF-16 without a mark is not read", Utf16LeBytes("[A]\r\nk=1\r\n", false), "A", "k", 512, ""},
      {"UTF-16 half character at the end", Utf16LeBytes("[A]\r\nk=1") + "x", "A", "k", 512, "1x"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which rule
    // broke.
    EXPECT_EQ(Profile(c.file).GetString(c.section, c.key, c.buffer), c.expected) << c.what;
  }
}

TEST(Profile, EncodingDetection) {
  // Pure ASCII would also be valid UTF-8, yet it is reported as kAnsi; kUtf8 needs at least one
  // valid multi-byte sequence, as two lines below.
  EXPECT_EQ(Profile("[A]\r\n").encoding(), ProfileEncoding::kAnsi);
  EXPECT_EQ(Profile("[A]\r\nk=\xE9t\xE9\r\n").encoding(), ProfileEncoding::kAnsi);  // not UTF-8
  EXPECT_EQ(Profile("[A]\r\nk=\xC3\xA9\r\n").encoding(), ProfileEncoding::kUtf8);
  // A mark with no text after it is enough to fix the encoding, which later writes then keep.
  EXPECT_EQ(Profile("\xEF\xBB\xBF").encoding(), ProfileEncoding::kUtf8Bom);
  EXPECT_EQ(Profile(Utf16LeBytes("[A]")).encoding(), ProfileEncoding::kUtf16Le);
  EXPECT_EQ(Profile(Utf16BeBytes("[A]")).encoding(), ProfileEncoding::kUtf16Be);
  // A single-byte file: the high byte is a character of the ANSI code page, not a broken one.
  const std::string ansi = Profile("[A]\r\nk=caf\xE9\r\n").GetString("A", "k");
  // Four units for c, a, f and the accented letter: the value was converted from the code page on
  // the way out rather than handed back as raw bytes.
  EXPECT_EQ(platform::Utf8ToUtf16(ansi).size(), 4u);
  EXPECT_TRUE(platform::IsValidUtf8(ansi));
}

TEST(Profile, NamesAndKeys) {
  Profile p("x=0\r\n[A]\r\nk1=1\r\n;note\r\n\r\nk2 = 2\r\n[B]\r\nk3=3\r\n[a]\r\nk4=4\r\n");
  // Names are listed in file order with their own spelling and without merging, so A and a both
  // appear. The x=0 line above the first header adds no empty name.
  EXPECT_EQ(p.SectionNames(), (std::vector<std::string>{"A", "B", "a"}));
  // The lookup for "a" lands on [A], the first match ignoring case, so k4 from the later [a] is
  // absent. The note and the blank line are not listed as keys.
  EXPECT_EQ(p.KeyNames("a"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(p.KeyNames("C").empty());
  EXPECT_TRUE(p.HasKey("A", "K2"));
  EXPECT_FALSE(p.HasKey("A", "k4"));
}

// Edits touch as little as possible. A replaced line keeps the file's spelling of the key and its
// own line end, so "  K = old  " ending in LF becomes "K=v" with LF. Added lines end in CRLF even
// in an LF file, and go before the blank lines that close a section. An existing encoding is kept;
// an empty file turns into marked UTF-16LE once the text goes beyond ASCII. An odd last byte in a
// UTF-16 file is widened to a full unit.
TEST(Profile, WriteRules) {
  struct Case {
    const char* what;
    std::string before;
    std::string section, key, value;
    std::string after;
  } cases[] = {
      {"replace in place", "[A]\r\nk=old\r\nj=1\r\n", "A", "k", "new", "[A]\r\nk=new\r\nj=1\r\n"},
      {"replaced line is name=value with its own line end", "; c\n[a]\n  K = old  \n[B]\nk=2\n", "A", "k", "v",
       "; c\n[a]\nK=v\n[B]\nk=2\n"},
      {"line without equals gets the value", "[A]\r\n  Flag  \r\nz=1\r\n", "A", "flag", "on", "[A]\r\nFlag=on\r\nz=1\r\n"},
      {"replace the first of two", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "3", "[A]\r\nk=3\r\nk=2\r\n"},
      {"replace keeps bytes after a NUL out", std::string("[A]\r\nk=a\0b\r\n", 12), "A", "k", "c", "[A]\r\nk=c\r\n"},
      {"add after the section's last line", "[A]\r\nj=1\r\n\r\n[B]\r\nx=2\r\n", "a", "k", "v",
       "[A]\r\nj=1\r\nk=v\r\n\r\n[B]\r\nx=2\r\n"},
      {"add to an empty section", "[A]\r\n[B]\r\n", "A", "k", "v", "[A]\r\nk=v\r\n[B]\r\n"},
      {"add to a last line without line end", "[A]\r\nj=1", "A", "k", "v", "[A]\r\nj=1\r\nk=v\r\n"},
      {"add a section", "[A]\r\nj=1\r\n", "B", "k", "v", "[A]\r\nj=1\r\n[B]\r\nk=v\r\n"},
      {"add a section after a line without end", "[A]\nj=1", "B", "k", "v", "[A]\nj=1\r\n[B]\r\nk=v\r\n"},
      {"new file", "", "Launcher", "k", "v", "[Launcher]\r\nk=v\r\n"},
      {"leading blanks are not written", "", " A ", " k ", " v ", "[A ]\r\nk =v \r\n"},
      {"names match trimmed", "[A]\r\nk=1\r\n", "\tA\x1A", "\tk\t", "\t2\t", "[A]\r\nk=2\t\r\n"},
      {"new file with other text", "", "A", "k", "\xC3\xA9", Utf16LeBytes("[A]\r\nk=\xC3\xA9\r\n")},
      {"UTF-16LE file", Utf16LeBytes("[A]\r\nk=1\r\n"), "A", "k", "\xE7\xA3\x81",
       Utf16LeBytes("[A]\r\nk=\xE7\xA3\x81\r\n")},
      {"UTF-16LE file, new key", Utf16LeBytes("[A]\r\nk=1\r\n"), "A", "j", "2", Utf16LeBytes("[A]\r\nk=1\r\nj=2\r\n")},
      {"UTF-16BE file", Utf16BeBytes("[A]\r\nk=1\r\n"), "A", "k", "2", Utf16BeBytes("[A]\r\nk=2\r\n")},
      {"UTF-8 file with a mark", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "\xC3\xA9",
       "\xEF\xBB\xBF[A]\r\nk=\xC3\xA9\r\n"},
      {"only a mark", "\xEF\xBB\xBF", "A", "k", "1", "\xEF\xBB\xBF[A]\r\nk=1\r\n"},
      {"UTF-16 half character at the end", Utf16LeBytes("[A]\r\nk=1\r\n") + "x", "A", "k", "2",
       Utf16LeBytes("[A]\r\nk=2\r\nx")},
  };
  for (const auto& c : cases) {
    Profile p(c.before);
    EXPECT_TRUE(p.SetString(c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(p.bytes(), c.after) << c.what;
    // Compares the edited object with a fresh parse of the expected bytes, so the in-memory state
    // can't drift from what a later load would see. Comparing with c.value would fail for " v ",
    // which is stored as "v " and read as "v".
    EXPECT_EQ(p.GetString(c.section, c.key), Profile(c.after).GetString(c.section, c.key)) << c.what;
  }
}

// Each row would change meaning when parsed again. A line break in the value starts new lines,
// here even a new section; key a=b would come back as key a with value b=v; key [x] would turn
// into a section header. The empty section name can be read but not written.
TEST(Profile, WritesThatCouldNotBeReadBackAreRefused) {
  const std::string before = "[A]\r\nk=1\r\n";
  const struct { std::string section, key, value; } refused[] = {
      {"A", "k", "1\r\n[A]\r\nGameExe=x"}, {"A", "k", "a\nb"}, {"A", "k", std::string("a\0b", 3)},
      {"A\r\n", "k", "v"},                 {"A", "k\n", "v"},  {"A", "", "v"},
      {"A", "a=b", "v"},                   {"", "k", "v"},     {"A", "[x]", "v"},
  };
  for (const auto& r : refused) {
    Profile p(before);
    EXPECT_FALSE(p.SetString(r.section, r.key, r.value)) << r.key << "|" << r.value;
    // A refusal must leave the buffer untouched, not partly edited.
    EXPECT_EQ(p.bytes(), before);
  }
}

TEST(ProfileFile, ReadWriteThroughTheEnv) {
  TempDir dir;
  const std::string path = dir.Path("launcher.ini");
  // A file that doesn't exist reads as an empty profile, not as an error the caller has to handle.
  EXPECT_EQ(platform::ReadProfileString(path, "A", "k"), "");
  EXPECT_TRUE(platform::ReadProfileKeyNames(path, "A").empty());
  ASSERT_TRUE(platform::WriteProfileString(path, "A", "k", "1"));
  ASSERT_TRUE(platform::WriteProfileString(path, "A", "j", "2"));
  // Differs from the first write only in case, so it replaces k in place: the file ends with k=3
  // ahead of j=2 and gains no second section.
  ASSERT_TRUE(platform::WriteProfileString(path, "a", "K", "3"));
  EXPECT_EQ(ReadFileBytes(path), "[A]\r\nk=3\r\nj=2\r\n");
  EXPECT_EQ(platform::ReadProfileString(path, "A", "k"), "3");
  EXPECT_EQ(platform::ReadProfileKeyNames(path, "A"), (std::vector<std::string>{"k", "j"}));
  // No temporary file is left behind.
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(dir.path(), &entries));
  EXPECT_EQ(entries.size(), 1u);
  // A missing folder is not created.
  EXPECT_FALSE(platform::WriteProfileString(dir.Path("none/launcher.ini"), "A", "k", "1"));
}

TEST(ProfileFile, TooLargeFilesAreLeftAlone) {
  TempDir dir;
  const std::string path = dir.Path("big.ini");
  std::string big = "[A]\r\nk=1\r\n";
  // One byte past the limit, padded with blanks after a valid key, so the empty read below comes
  // from the size and not from unparsable content.
  big.resize(static_cast<size_t>(platform::kMaxProfileBytes) + 1, ' ');
  WriteFileBytes(path, big);
  EXPECT_EQ(platform::ReadProfileString(path, "A", "k"), "");
  EXPECT_FALSE(platform::WriteProfileString(path, "A", "k", "2"));
  EXPECT_EQ(ReadFileBytes(path).size(), big.size());
}

// Fails chosen operations of the real Env.
class FaultEnv : public platform::EnvWrapper {
 public:
  explicit FaultEnv(platform::Env* target) : EnvWrapper(target) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    // Picks out the temporary file by its suffix, so the faults leave opens of the real profile
    // alone. The length test must come first: for a shorter name, size() - 5 would wrap around.
    const bool temp = p.size() > 5 && p.compare(p.size() - 5, 5, ".tmp~") == 0;
    if (temp && failTempOpen) return nullptr;
    auto file = target()->OpenFile(p, a, s, d, f);
    // The temporary file really is created and only its writes fail, which leaves something on
    // disk for the code under test to clean up.
    if (file && temp && diskFull) return std::make_unique<ShortWriter>(std::move(file));
    return file;
  }
  bool MoveFile(const std::string& a, const std::string& b) override {
    return failMove ? false : target()->MoveFile(a, b);
  }
  bool failTempOpen = false, failMove = false, diskFull = false;

 private:
  // Writes half of what it is asked to, as on a full disk.
  class ShortWriter : public platform::FileWrapper {
   public:
    explicit ShortWriter(std::unique_ptr<platform::File> f) : FileWrapper(std::move(f)) {}
    // The call to the target stands first so that half the data does reach the file and *p
    // receives the count; "&& false" then reports failure even if that write succeeded. With the
    // operands swapped, nothing would be written.
    bool Write(const void* b, size_t n, size_t* p) override { return target()->Write(b, n / 2, p) && false; }
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* p) override { return target()->WriteAt(o, b, n / 2, p) && false; }
  };
};

TEST(ProfileFile, FailedWritesKeepTheOldFile) {
  TempDir dir;
  const std::string path = dir.Path("launcher.ini");
  const std::string before = "; installer\r\n[A]\r\nk=1\r\n";
  // Built before the swap below, so GetEnv() still yields the real Env and the wrapper doesn't end
  // up forwarding to itself.
  FaultEnv env(platform::GetEnv());
  platform::Env* previous = platform::SetEnvForTesting(&env);

  WriteFileBytes(path, before);
  env.diskFull = true;
  // A failed write to the temporary file is final. There is no fallback to rewriting in place
  // here, since that could cut the old file short on a full disk.
  EXPECT_FALSE(platform::WriteProfileString(path, "A", "k", "2"));
  EXPECT_EQ(ReadFileBytes(path), before);
  // Cleared so that each round has one fault alone.
  env.diskFull = false;

  // Where no file can be made beside it (or the rename is refused), the file is rewritten in place.
  env.failTempOpen = true;
  EXPECT_TRUE(platform::WriteProfileString(path, "A", "k", "2"));
  EXPECT_EQ(ReadFileBytes(path), "; installer\r\n[A]\r\nk=2\r\n");
  env.failTempOpen = false;
  env.failMove = true;
  EXPECT_TRUE(platform::WriteProfileString(path, "A", "k", "3"));
  EXPECT_EQ(ReadFileBytes(path), "; installer\r\n[A]\r\nk=3\r\n");
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(dir.path(), &entries));
  // Counts after all three rounds, so a temporary file left by the full disk or by the refused
  // rename would show up here.
  EXPECT_EQ(entries.size(), 1u);
  platform::SetEnvForTesting(previous);
}

// A store rewrites the whole file from what it loaded, so two overlapping stores could each drop
// the other's key. Threads 0 and 2 share S0 while 1 and 3 share S1, which mixes writers within a
// section and across sections; all 40 key names differ, so a missing one means a lost update.
TEST(ProfileFile, ConcurrentWritersKeepEveryKey) {
  TempDir dir;
  const std::string path = dir.Path("launcher.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it; path can be a reference because the threads are
    // joined before it goes away.
    threads.emplace_back([&path, t] {
      for (int i = 0; i < 10; ++i) {
        // The result isn't checked in the thread; a failed write shows up as a missing value in
        // the reads below.
        platform::WriteProfileString(path, "S" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(i),
                                     std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(platform::ReadProfileString(path, "S" + std::to_string(t % 2), "k" + std::to_string(t) + "_" + std::to_string(i)),
                std::to_string(i));
    }
  }
}

TEST(Profile, HostileBytesAreHarmless) {
  // Long lines, broken encodings, NULs and stray marks: every read and write stays in bounds.
  std::string longLine = "[A]\r\nk=" + std::string(200000, 'x') + "\r\n";
  Profile p(longLine);
  // The default buffer is 512 units, less one for the terminator.
  EXPECT_EQ(p.GetString("A", "k").size(), 511u);
  EXPECT_EQ(p.GetString("A", "k", 300000).size(), 200000u);
  for (uint32_t seed = 0; seed < 200; ++seed) {
    // Lengths run from 1 to 64, and the seed makes a failing input repeatable.
    std::string bytes = testing_support::RandomBytes(seed % 64 + 1, seed);
    // Splits the seeds three ways: marked as UTF-16LE, placed under a valid [A] header, or left
    // raw. Without the header, random bytes would rarely get as far as the key parsing.
    if (seed % 3 == 0) bytes = "\xFF\xFE" + bytes;
    if (seed % 3 == 1) bytes = "[A]\r\n" + bytes;
    Profile q(bytes);
    // Buffers of 1 to 8 units force cuts at awkward places. The results are dropped, as these
    // calls only have to return.
    q.GetString("A", "k", 1 + seed % 8);
    q.KeyNames("A");
    // Refusing is allowed for such input, but a write reported as done must read back exactly.
    if (q.SetString("A", "k", "v")) {
      EXPECT_EQ(q.GetString("A", "k"), "v") << seed;
    }
  }
}

}  // namespace
