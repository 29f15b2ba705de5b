// The cpktool program itself, run as a process (native only; on win32 the same commands are
// tested in-process).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "package/CPK.h"
#include "platform/Env.h"
#include "tests/package/CpkTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Puts the text in single quotes, within which a POSIX shell expands nothing. A single quote
// cannot be escaped there, so each one closes the quoting, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What one run left behind, with the two streams kept apart so that a test can tell a report from
// an error. The tests expect status 0 for success, 1 for a command that failed and 2 for wrong
// usage.
struct Result {
  int status;
  std::string out, err;
};

// Runs cpktool with the arguments (each quoted for the shell).
Result Cpktool(const TempDir& dir, const std::vector<std::string>& args) {
  std::string line = Quote(std::string(LAUNCHER_BINARY_DIR) + "/cpktool");
  for (const std::string& a : args) line += " " + Quote(a);
  // RunCommand hands back only standard output, so the shell sends standard error to this file. It
  // lies beside the src folder, not in it, and so never ends up in a package; each run overwrites
  // it.
  const std::string errPath = dir.Path("stderr.txt");
  Result r;
  r.status = RunCommand(line + " 2>" + Quote(errPath), &r.out);
  r.err = ReadFileBytes(errPath);
  return r;
}

// Makes the folders named before the last slash, then the file. A failed ASSERT leaves only this
// helper, not the test that called it.
void Write(const TempDir& dir, const std::string& relative, const std::string& bytes) {
  const std::string path = dir.Path(relative);
  ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
  WriteFileBytes(path, bytes);
}

TEST(CpktoolProcessTest, RoundTripUnderAChosenKey) {
  TempDir dir;
  // Text must give the same bytes for the same arguments, because the extracted file is later
  // compared with a second call rather than with a saved copy.
  Write(dir, "src/data/town.txt", cpk_test::Text(100000, 1));
  Write(dir, "src/data/noise.bin", testing_support::RandomBytes(10000, 2));
  Write(dir, "src/readme.txt", "hello");
  const std::string package = dir.Path("g.cpk");
  const std::string key = "0F1E2D3C4B5A6978";
  // The key option changes its place and form from run to run: ahead of the command, joined with
  // an equals sign, and after the operands. All of them have to select the same key.
  Result r = Cpktool(dir, {"--key", key, "create", package, dir.Path("src")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Cpktool(dir, {"list", "--key=" + key, package});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("data\\town.txt\tfile\tlzo\t"), r.out.find("data\\town.txt"));
  // "hello" is five bytes and is kept uncompressed, so both size columns read 5.
  EXPECT_NE(r.out.find("readme.txt\tfile\tstored\t5\t5\t"), std::string::npos) << r.out;
  // Under the default key the same package is not readable: one line naming it, status 1.
  r = Cpktool(dir, {"list", package});
  EXPECT_EQ(r.status, 1);
  // The prefix length is counted by hand: 9 for "cpktool: ", then the package path, then 2 for the
  // closing colon and blank. A compare result of 0 means the message starts with exactly that
  // text.
  EXPECT_EQ(r.err.compare(0, 9 + package.size() + 2, "cpktool: " + package + ": "), 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  r = Cpktool(dir, {"extract", package, dir.Path("out"), "--key", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.Path("out/data/town.txt")), cpk_test::Text(100000, 1));
  EXPECT_EQ(ReadFileBytes(dir.Path("out/readme.txt")), "hello");
  r = Cpktool(dir, {"verify", package, "--key", key});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, package + ": ok\n");
}

TEST(CpktoolProcessTest, NamesThatCannotBePackageItemsAreRefused) {
  // Names Linux allows but a package (read on Windows) cannot hold safely, and a path too long
  // for an item.
  const std::string names[] = {"back\\slash", "nul.txt", "a:b",
                               std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(60, 'c')};
  // Each name gets its own folder beside a valid ok.txt, so a single bad name must be enough to
  // refuse the whole package. The long path has 100 + 1 + 100 + 1 + 60 = 262 characters, yet each
  // part stays below the usual Linux limit of 255, so the file can be created.
  for (const std::string& name : names) {
    TempDir dir;
    Write(dir, "src/ok.txt", "fine");
    // Written without the platform layer, which would take the backslash for a separator.
    const std::string path = dir.path() + "/src/" + name;
    // Only the parent goes through the platform layer. None of these names has a backslash in its
    // folder part, so the path is not split wrongly here.
    ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
    const std::string package = dir.Path("p.cpk");
    Result r = Cpktool(dir, {"create", package, dir.Path("src")});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err.compare(0, 9, "cpktool: "), 0) << r.err;
    EXPECT_NE(r.err.find(dir.Path("src")), std::string::npos) << r.err;
    // A refused create must not leave an empty or partial package behind.
    EXPECT_EQ(platform::GetEnv()->GetPathKind(package), platform::PathKind::kNone) << name;
  }
}

TEST(CpktoolProcessTest, UsageErrorsAndAMissingFile) {
  TempDir dir;
  // Without arguments the usage text is an error, on standard error with status 2. Asked for with
  // --help, it is the result, on standard output with status 0.
  Result r = Cpktool(dir, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: cpktool"), std::string::npos);
  r = Cpktool(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("patch OLD NEW PATCH.cpk"), std::string::npos);
  // The command line is well formed here, so the missing package counts as a failed command,
  // status 1, and not as wrong usage.
  r = Cpktool(dir, {"verify", dir.Path("none.cpk")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cpktool: " + dir.Path("none.cpk") + ": no such file\n");
}

}  // namespace

namespace {

// Names the package cannot hold are all listed in one run and nothing is written; special files
// are skipped with a warning, and symbolic links unless --follow-links says otherwise.
TEST(CpktoolProgramTest, CreateListsEveryNameThatCannotBeAnItemAndSkipsSpecialFiles) {
  TempDir dir;
  const std::string src = dir.Path("src");
  ASSERT_TRUE(platform::MakeDirectories(src + "/sub"));
  // These two names can exist side by side only on a case-sensitive file system. Index.html is
  // accepted, and index.html is the one reported as the clash.
  WriteFileBytes(src + "/Index.html", "upper");
  WriteFileBytes(src + "/index.html", "lower");
  WriteFileBytes(src + "/sub/CON.txt", "device");
  WriteFileBytes(src + "/sub/trail.", "dot");
  WriteFileBytes(src + "/sub/blank ", "blank");
  WriteFileBytes(src + "/sub/what?.txt", "reserved");
  WriteFileBytes(src + "/ok.txt", "fine");
  // Opening a pipe for reading blocks until a writer appears, so create has to recognise it by its
  // type and pass it over unopened.
  ASSERT_EQ(RunCommand("mkfifo " + Quote(src + "/pipe"), nullptr), 0);
  ASSERT_EQ(RunCommand("ln -s /nonexistent/target " + Quote(src + "/dangling"), nullptr), 0);
  // A relative link target is resolved from the link's own folder, so this one leads to
  // src/ok.txt.
  ASSERT_EQ(RunCommand("ln -s ok.txt " + Quote(src + "/link.txt"), nullptr), 0);
  const std::string package = dir.Path("p.cpk");
  // The five refused names are index.html, CON.txt, "trail.", "blank " and "what?.txt". The pipe
  // and the two links bring warnings only and are not counted.
  Result r = Cpktool(dir, {"create", package, src});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(platform::GetEnv()->GetPathKind(package), platform::PathKind::kNone);
  for (const std::string& expected :
       {"cpktool: " + src + ": 5 names cannot be package items; nothing was written\n",
        "cpktool: " + src + "/index.html: differs from \"Index.html\" only in letter case",
        "cpktool: " + src + "/sub/CON.txt: cannot be a package item: ", "cpktool: " + src + "/sub/trail.: cannot be",
        "cpktool: " + src + "/sub/blank : cannot be", "cpktool: " + src + "/sub/what?.txt: cannot be",
        "cpktool: warning: skipped " + src + "/pipe: not a regular file or folder",
        "cpktool: warning: skipped " + src + "/dangling: a symbolic link to nothing",
        "cpktool: warning: skipped " + src + "/link.txt: a symbolic link"}) {
    EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
  }
  // Removes exactly the refused names. The pipe and the links stay, so the next create shows that
  // skipped files alone do not make it fail.
  for (const char* name : {"index.html", "sub/CON.txt", "sub/trail.", "sub/blank ", "sub/what?.txt"}) {
    platform::GetEnv()->DeleteFile(src + "/" + name);
  }
  r = Cpktool(dir, {"create", package, src});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Cpktool(dir, {"list", package}).out.find("link.txt"), std::string::npos);
  // The package from the run before is still there, so this also shows that create replaces an
  // existing one.
  r = Cpktool(dir, {"create", "--follow-links", package, src});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("link.txt"), std::string::npos) << r.err;
  // The link is stored under its own name with the contents of its target, here written to
  // standard output.
  EXPECT_EQ(Cpktool(dir, {"extract", "-O", "-", package, "link.txt"}).out, "fine");
}

}  // namespace

namespace {

TEST(CpktoolProcessTest, KeygenSignAndCheckSignatureKeepTheSecretKeyPrivate) {
  TempDir dir;
  // The argument is a common stem: keygen adds .key for the secret half and .pub for the public
  // half.
  Result keygen = Cpktool(dir, {"keygen", dir.Path("publisher")});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  struct stat st;
  ASSERT_EQ(stat(dir.Path("publisher.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be 0600, read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = ReadFileBytes(dir.Path("publisher.key"));
  // The seed is the 64 characters after the first colon. It is kept to search for in the output of
  // the later runs.
  const std::string secretHex = secret.substr(secret.find(':') + 1, 64);  // the seed
  const std::string publicKey = ReadFileBytes(dir.Path("publisher.pub")).substr(0, 64);
  EXPECT_NE(keygen.out.find("PublisherKeys=" + publicKey), std::string::npos) << keygen.out;

  WriteFileBytes(dir.Path("patchinfo.ini"), "[version]\nlatest_game=2\n");
  Result sign = Cpktool(dir, {"sign", dir.Path("patchinfo.ini"), "--secret-key", dir.Path("publisher.key"),
                              "--counter", "12", "--expires", "+1d"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_NE(sign.out.find("release counter 12"), std::string::npos) << sign.out;
  Result check = Cpktool(dir, {"check-signature", dir.Path("patchinfo.ini"), "--public-key", dir.Path("publisher.pub")});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("good signature"), std::string::npos) << check.out;

  // An expired signature and an altered document are reported as such.
  ASSERT_EQ(Cpktool(dir, {"sign", dir.Path("patchinfo.ini"), "--secret-key", dir.Path("publisher.key"), "--expires",
                          "@1000"}).status,
            0);
  // The public key is given as its 64 characters this time, where the earlier check named the .pub
  // file; the option takes either.
  check = Cpktool(dir, {"check-signature", dir.Path("patchinfo.ini"), "--public-key", publicKey});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("expired"), std::string::npos) << check.err;
  // The text changes after signing. The latest signature has also expired, but the message must
  // still speak of the alteration.
  WriteFileBytes(dir.Path("patchinfo.ini"), "[version]\nlatest_game=3\n");
  check = Cpktool(dir, {"check-signature", dir.Path("patchinfo.ini"), "--public-key", publicKey});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("altered"), std::string::npos) << check.err;

  // Mistakes with key files never print the key.
  Result wrong = Cpktool(dir, {"sign", dir.Path("patchinfo.ini"), "--secret-key", dir.Path("publisher.pub")});
  EXPECT_EQ(wrong.status, 1);
  // The key files already exist under this stem, so a second keygen must fail.
  Result again = Cpktool(dir, {"keygen", dir.Path("publisher")});
  EXPECT_EQ(again.status, 1);
  for (const Result* r : {&keygen, &sign, &check, &wrong, &again}) {
    EXPECT_EQ(r->out.find(secretHex), std::string::npos);
    EXPECT_EQ(r->err.find(secretHex), std::string::npos);
  }
  // Leaving out the secret key is wrong usage, status 2, unlike the unusable key file above, which
  // gives status 1.
  EXPECT_EQ(Cpktool(dir, {"sign", dir.Path("patchinfo.ini")}).status, 2);
}

}  // namespace
