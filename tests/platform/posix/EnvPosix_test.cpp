// Folder listings of the posix Env when the system fails part-way: a listing is complete or it
// fails, never a short or guessed one.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "package/PackageOps.h"
#include "platform/Env.h"
#include "platform/posix/PosixCalls.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::posix::Calls;
using platform::posix::PosixCalls;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Puts replacement calls in for one test and the system's back at the end.
class CallsOverride {
 public:
  explicit CallsOverride(const PosixCalls& calls) : saved_(Calls()) { Calls() = calls; }
  ~CallsOverride() { Calls() = saved_; }

 private:
  PosixCalls saved_;
};

PosixCalls g_system;        // the system's calls, for the replacements to forward to
int g_readsBeforeError;     // readdir calls that succeed before the injected failure
std::string g_failStatOf;   // the name whose stat fails with EIO
std::string g_removeBefore; // the name removed just before readdir returns it

struct dirent* ReaddirFailingLater(DIR* dir) {
  if (g_readsBeforeError-- <= 0) {
    errno = EIO;
    return nullptr;
  }
  return g_system.readdir(dir);
}

int StatFailingFor(const char* path, struct stat* st) {
  const std::string p = path;
  if (p.size() >= g_failStatOf.size() && p.compare(p.size() - g_failStatOf.size(), std::string::npos, g_failStatOf) == 0) {
    errno = EIO;
    return -1;
  }
  return g_system.stat(path, st);
}

std::string g_folder;
struct dirent* ReaddirRemovingOne(DIR* dir) {
  struct dirent* e = g_system.readdir(dir);
  if (e && g_removeBefore == e->d_name) unlink((g_folder + "/" + e->d_name).c_str());
  return e;
}

// A folder with a few files, enough that a listing cut short would still look plausible.
void MakeFolder(const TempDir& temp) {
  ASSERT_TRUE(platform::MakeDirectories(temp.Path("src/sub")));
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "sub/e.txt"}) {
    WriteFileBytes(temp.Path(std::string("src/") + name), name);
  }
}

TEST(EnvPosix, ListingFailsWhenTheSystemFailsPartWay) {
  g_system = Calls();
  struct Case {
    const char* name;
    PosixCalls calls;
    int readsBeforeError;
    const char* failStat;
    int expectedError;
  } cases[] = {
      {"readdir fails at once", {&ReaddirFailingLater, g_system.stat}, 0, "", EIO},
      {"readdir fails after some entries", {&ReaddirFailingLater, g_system.stat}, 3, "", EIO},
      {"stat of one entry fails", {g_system.readdir, &StatFailingFor}, 0, "/c.txt", EIO},
  };
  for (const auto& c : cases) {
    TempDir temp;
    MakeFolder(temp);
    CallsOverride override(c.calls);
    g_readsBeforeError = c.readsBeforeError;
    g_failStatOf = c.failStat;
    std::vector<platform::DirEntry> entries(1);
    errno = 0;
    EXPECT_FALSE(platform::GetEnv()->ListDirectory(temp.Path("src"), &entries)) << c.name;
    EXPECT_EQ(errno, c.expectedError) << c.name;
    EXPECT_TRUE(entries.empty()) << c.name << ": no partial listing";

    // The publisher's tool must not pack a folder it could not read whole.
    g_readsBeforeError = c.readsBeforeError;
    std::string error;
    packageops::Options options;
    EXPECT_FALSE(packageops::CreatePackage(temp.Path("out.cpk"), temp.Path("src"), options, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(platform::GetEnv()->GetPathKind(temp.Path("out.cpk")), platform::PathKind::kNone) << c.name;
  }
}

TEST(EnvPosix, ListingOfLinksAndVanishedEntries) {
  g_system = Calls();
  TempDir temp;
  MakeFolder(temp);
  const std::string src = temp.Path("src");
  std::vector<platform::DirEntry> entries;

  // A link to nothing has no kind or size to give: the listing fails instead of calling it an
  // empty file.
  ASSERT_EQ(symlink("missing-target", temp.Path("src/dangling").c_str()), 0);
  EXPECT_FALSE(platform::GetEnv()->ListDirectory(src, &entries));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(unlink(temp.Path("src/dangling").c_str()), 0);

  // A link to a folder or a file is listed as what it points to.
  ASSERT_EQ(symlink("sub", temp.Path("src/to-sub").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", temp.Path("src/to-a").c_str()), 0);
  // An entry removed between reading the folder and looking at it is gone, not an error.
  g_folder = src;
  g_removeBefore = "b.txt";
  {
    CallsOverride override({&ReaddirRemovingOne, g_system.stat});
    ASSERT_TRUE(platform::GetEnv()->ListDirectory(src, &entries));
  }
  std::map<std::string, std::pair<bool, uint64_t>> seen;
  for (const auto& e : entries) seen[e.name] = {e.isDirectory, e.size};
  const std::map<std::string, std::pair<bool, uint64_t>> expected = {
      {"a.txt", {false, 5}}, {"c.txt", {false, 5}}, {"d.txt", {false, 5}},
      {"sub", {true, 0}},    {"to-sub", {true, 0}}, {"to-a", {false, 5}}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(unlink(temp.Path("src/to-sub").c_str()), 0);
}

// Each test run names a folder of its own for the named mutexes: a mutex held under one folder is
// not seen under another, as two log-on sessions do not see each other's.
TEST(EnvPosix, NamedMutexesLiveInTheFolderTheRunNames) {
  TempDir temp;
  const char* before = std::getenv("LAUNCHER_MUTEX_DIR");
  const std::string saved = before ? before : "";
  platform::Env* env = platform::GetEnv();
  ASSERT_EQ(setenv("LAUNCHER_MUTEX_DIR", temp.Path("one").c_str(), 1), 0);
  auto held = env->CreateNamedMutex("Orin_client");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->AlreadyExisted());
  EXPECT_TRUE(env->NamedMutexExists("Orin_client"));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(env->ListDirectory(temp.Path("one"), &entries));
  EXPECT_EQ(entries.size(), 1u) << "the lock file is in the folder named";

  ASSERT_EQ(setenv("LAUNCHER_MUTEX_DIR", temp.Path("two").c_str(), 1), 0);
  EXPECT_FALSE(env->NamedMutexExists("Orin_client"));
  auto other = env->CreateNamedMutex("Orin_client");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->AlreadyExisted());
  other.reset();
  held.reset();
  if (before) setenv("LAUNCHER_MUTEX_DIR", saved.c_str(), 1);
  else unsetenv("LAUNCHER_MUTEX_DIR");
}

}  // namespace

namespace {

TEST(EnvPosix, StandardBiasFollowsTheZoneWithoutDaylightSaving) {
  const char* saved = getenv("TZ");
  const std::string previous = saved ? saved : "";
  struct Case {
    const char* zone;
    int32_t bias;
  } cases[] = {{"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", -3600}, {"EST5EDT,M3.2.0,M11.1.0", 18000},
               {"IST-5:30", -19800}};
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    EXPECT_EQ(platform::GetEnv()->StandardTimeBiasSeconds(), c.bias) << c.zone;
  }
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
