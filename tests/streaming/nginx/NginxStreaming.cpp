// A streaming installation filled from a real nginx on 127.0.0.1 (started by the CTest fixture of
// tests/streaming/tests.cmake, which names its folder in LAUNCHER_NGINX_DIR): the publisher's
// server tree is made from a release tree, the installation unpacks the table bundle, the eight
// workers fill the base packages and a map, and the finished packages are compared item by item
// with the release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "engine/StreamingHooks.h"
#include "package/FileUtil.h"
#include "package/PackageOps.h"
#include "platform/HttpClient.h"
#include "platform/Text.h"
#include "streaming/FetchManager.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/ResourceList.h"
#include "streaming/ServerTree.h"
#include "streaming/VDPK.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// An unset and an empty variable both give an empty string, so the test has one case to check
// before it builds paths from the result.
std::string NginxDir() {
  const char* dir = std::getenv("LAUNCHER_NGINX_DIR");
  if (dir == nullptr || *dir == 0) return std::string();
  std::string base = dir;
  // Under Wine the folder is a Unix path; drive Z: is the root of the Unix file system.
  if (testing_support::OnWine() && base[0] == '/') base = "Z:" + base;
  return base;
}

// Failures come back as marker text instead of a body, so a comparison with an expected digest
// fails and shows the marker in its message.
std::string Get(uint16_t port, const std::string& path) {
  auto c = platform::GetHttpClient()->Connect("127.0.0.1", port, platform::HttpOptions());
  std::string body;
  int status = 0;
  if (!c) return "<no connection>";
  const auto outcome = c->Get(path, {}, false, [&](int s, int64_t) { status = s; return true; },
                              [&](const uint8_t* d, size_t n) { body.append(reinterpret_cast<const char*>(d), n); return true; });
  // A body collected before the transfer failed, or one sent with another status such as 404, is
  // dropped here.
  if (outcome != platform::HttpOutcome::kOk || status != 200) return "<failed>";
  return body;
}

// Gives an empty string when the file cannot be digested. The test compares the result with the
// whole body of the served .md5 file, so that file has to hold exactly this text.
std::string Md5Hex(const std::string& path) {
  Md5Context ctx;
  uint8_t digest[16];
  std::string hex;
  if (Md5File(path, &ctx, digest)) DigestToHex(digest, &hex);
  return hex;
}

// Every file below dir, relative path -> bytes.
void ReadTree(const std::string& dir, const std::string& relative, std::map<std::string, std::string>* files) {
  std::vector<platform::DirEntry> children;
  const std::string here = relative.empty() ? dir : platform::JoinPath(dir, relative);
  // ASSERT_TRUE needs a function that returns void, hence the files parameter. On a failure it
  // leaves this call only, and the callers further up go on with their other children.
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(here, &children)) << here;
  for (const auto& c : children) {
    const std::string path = relative.empty() ? c.name : relative + "\\" + c.name;
    if (c.isDirectory) ReadTree(dir, path, files);
    else (*files)[path] = ReadFileBytes(platform::JoinPath(dir, path));
  }
}

// Everything found below into counts as an item of the package, so each call needs a folder of its
// own. A failed extraction is recorded and whatever was unpacked is still returned.
std::map<std::string, std::string> Extracted(const std::string& package, const std::string& into) {
  std::string error;
  std::map<std::string, std::string> files;
  EXPECT_TRUE(packageops::ExtractPackage(package, into, {}, packageops::Options(), &error)) << error;
  ReadTree(into, "", &files);
  return files;
}

TEST(NginxStreaming, AServerTreeFillsAnInstallationThatEndsUpAsTheRelease) {
  const std::string nginx = NginxDir();
  ASSERT_FALSE(nginx.empty()) << "LAUNCHER_NGINX_DIR is not set (run through CTest)";
  std::string portText = ReadFileBytes(nginx + "/port");
  // atoi gives 0 for an empty or non-numeric file, which the next check catches.
  const uint16_t port = static_cast<uint16_t>(std::atoi(portText.c_str()));
  ASSERT_GT(port, 0);

  // The release: four packages and two loose files.
  testing_support::TempDir work;
  const std::string release = work.Path("release");
  struct Pkg {
    const char* path;
    const char* itemDir;
    int files;
    size_t size;
  } packages[] = {{"data/system.cpk", "data\\ui", 20, 3000},
                  {"data/model.cpk", "data\\model", 60, 40000},
                  {"data/animation.cpk", "data\\animation", 40, 15000},
                  {"data/map/s01.cpk", "data\\map\\s01", 30, 20000}};
  // Runs on across the packages, so the 150 items have the seeds 1 to 150 and no two share one.
  // Content filled in under the wrong name therefore shows up in the comparison.
  uint32_t seed = 1;
  for (const Pkg& p : packages) {
    const std::string tree = work.Path(std::string("trees/") + p.path);
    for (int i = 0; i < p.files; ++i) {
      std::string item = std::string(p.itemDir) + "\\d" + std::to_string(i % 5) + "\\f" + std::to_string(i) + ".bin";
      std::replace(item.begin(), item.end(), '\\', '/');
      const std::string file = platform::JoinPath(tree, item);
      platform::MakeDirectories(file.substr(0, file.find_last_of("\\/")));
      // Sizes grow by 31 bytes per item, so they differ within a package: the model items run from
      // 40000 to 40000 + 59 * 31 = 41829 bytes.
      WriteFileBytes(file, RandomBytes(p.size + i * 31, seed++));
    }
    const std::string target = platform::JoinPath(release, p.path);
    platform::MakeDirectories(target.substr(0, target.find_last_of("\\/")));
    std::string error;
    ASSERT_TRUE(packageops::CreatePackage(target, tree, packageops::Options(), &error)) << error;
  }
  platform::MakeDirectories(work.Path("release/config"));
  WriteFileBytes(work.Path("release/game.exe"), RandomBytes(50000, 99));
  WriteFileBytes(work.Path("release/config/client.xml"), "<config/>");
  const std::string reslist = work.Path("reslist");
  platform::MakeDirectories(reslist);
  WriteFileBytes(work.Path("reslist/maplist.txt"), "s01\n");
  // The first row names a folder (d1 holds 12 of the 60 model items), the second a single file.
  WriteFileBytes(work.Path("reslist/s01.txt"), "data\\model\\d1,1,1\ndata\\animation\\d0\\f0.bin,0\n");

  // The publisher's tree, served under a folder of this run.
  const std::string unique = work.path().substr(work.path().find_last_of("\\/") + 1);
  streaming::ServerTreeOptions options;
  options.version = "v7";
  options.client = "client/client.cpk";
  options.reslistDir = reslist;
  streaming::ServerTreeReport report;
  std::string error;
  const std::string served = platform::JoinPath(nginx + "/html", unique);
  ASSERT_TRUE(streaming::PrepareServerTree(release, served, options, &report, &error)) << error;
  EXPECT_EQ(std::vector<std::string>{"s01"}, report.maps);
  EXPECT_EQ(3u, report.bundled.size());

  // The installation: the tables bundle (checked against its digest file), then the packages.
  engine::SetStreamingRateLimit(0xFFFFFFFFu);
  streaming::SetVersionPrefix(unique + "\\v7");
  const std::string game = work.Path("game");
  platform::MakeDirectories(game);
  // Neither the unpacking nor the opening of packages below is given the installation folder, so
  // the root has to be set before them.
  streaming::SetGameRoot(game);
  const std::string bundle = Get(port, "/" + unique + "/client/cpkTables.tb");
  WriteFileBytes(work.Path("cpkTables.tb"), bundle);
  EXPECT_EQ(Get(port, "/" + unique + "/client/cpkTables.tb.md5"), Md5Hex(work.Path("cpkTables.tb")));
  ASSERT_TRUE(streaming::UnpackTableBundle(work.Path("cpkTables.tb")));
  const std::string client = Get(port, "/" + unique + "/client/client.cpk");
  WriteFileBytes(work.Path("client.cpk"), client);
  EXPECT_EQ(Get(port, "/" + unique + "/client/client.cpk.md5"), Md5Hex(work.Path("client.cpk")));

  {
    // Declared before the manager, which is given their addresses, so that they are destroyed
    // after it. The enclosing block ends the lives of all of them before the shared state is reset
    // and the packages are unpacked.
    streaming::VDPK system, model, animation;
    ASSERT_TRUE(system.Open("data\\system.cpk"));
    ASSERT_TRUE(model.Open("data\\model.cpk"));
    ASSERT_TRUE(animation.Open("data\\animation.cpk"));
    streaming::FetchManager manager;
    std::atomic<uint64_t> progress{0};
    manager.SetBasePackages(&system, &model, &animation);
    manager.SetProgressCounter(&progress);
    // Started only after the base packages and the counter are set, so that no worker runs without
    // them.
    ASSERT_TRUE(manager.Start("127.0.0.1", port));
    streaming::ResourceList maps;
    // The list written above as maplist.txt is opened as maplist.csv, the name under which the
    // served system package carries it.
    ASSERT_TRUE(maps.Open(&system, "data\\reslist\\maplist.csv"));
    std::vector<std::string> names;
    // An empty row marks the end of the list. The cells of all rows are put into one flat list of
    // names.
    for (auto row = maps.NextRow(); !row.empty(); row = maps.NextRow()) names.insert(names.end(), row.begin(), row.end());
    ASSERT_EQ(std::vector<std::string>{"s01"}, names);
    manager.OpenMapPackages(names);
    manager.EnqueueFile("", streaming::kClassLoadMap, nullptr, "s01", streaming::kKindLoadMap);
    manager.EnqueueFile("", streaming::kClassLoadMap, nullptr, "", streaming::kKindLoadMap);
    bool done = false;
    // Counts only the time slept: 300000 / 20 gives up to 15000 rounds, so at least five minutes
    // pass before the test gives up.
    for (int waited = 0; waited < 300000 && !done; waited += 20) {
      streaming::VDPK* map = manager.MapPackage("s01");
      // The map package is looked up anew in each round and may still be null or not open, so both
      // are checked before IsComplete.
      done = manager.BaseComplete() && map && map->isOpen() && map->IsComplete();
      if (!done) platform::GetEnv()->SleepMs(20);
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(manager.FinalizeAll());
    manager.Stop();
  }
  // Done only after the manager and the packages of the block above are gone, since this drops
  // state shared by the whole process.
  streaming::NetFSMgr::Instance().ResetForTesting();
  streaming::NetFSChannel::ResetForTesting();

  // Every finished package holds exactly the release's items.
  int n = 0;
  for (const Pkg& p : packages) {
    SCOPED_TRACE(p.path);
    const std::string local = platform::JoinPath(game, p.path);
    // The table beside a package belongs to the filling, so a finished package must no longer have
    // one.
    EXPECT_EQ(platform::PathKind::kNone, platform::GetEnv()->GetPathKind(local + ".tb"));
    // The number gives each package its own pair of folders (x/mine0 and x/theirs0 for the first),
    // so items of one are not counted for the next.
    auto mine = Extracted(local, work.Path("x/mine" + std::to_string(n)));
    auto theirs = Extracted(platform::JoinPath(release, p.path), work.Path("x/theirs" + std::to_string(n)));
    if (std::string(p.path) == "data/system.cpk") {
      // The served system package carries the resource lists as well.
      EXPECT_EQ(1u, mine.count("data\\reslist\\maplist.csv"));
      // The release has no such items, so they are taken out before the comparison. erase returns
      // the following iterator, which keeps the loop valid after a removal.
      for (auto it = mine.begin(); it != mine.end();) it = it->first.find("reslist") != std::string::npos ? mine.erase(it) : std::next(it);
    }
    EXPECT_EQ(theirs.size(), mine.size());
    // Compares names and bytes. EXPECT_TRUE keeps a mismatch from printing the binary contents,
    // and the size check above gives a readable first hint.
    EXPECT_TRUE(theirs == mine);
    ++n;
  }
  // The client bundle carries the loose files.
  auto loose = Extracted(work.Path("client.cpk"), work.Path("x/client"));
  bool hasGame = false;
  // Looks for the name anywhere in the path, so the folder it has inside the package does not
  // matter.
  for (const auto& f : loose) hasGame |= f.first.find("game.exe") != std::string::npos;
  EXPECT_TRUE(hasGame);
  // Both settings outlive the test, so they are put back for whatever runs later in the same
  // process.
  streaming::SetGameRoot("");
  streaming::SetVersionPrefix("");
  // The served tree lies in nginx's folder and not below work, so it is removed separately.
  DeleteTree(served);
}

}  // namespace
