// Streaming installations end to end: the console launcher turns an empty game folder into a
// playable and then a complete installation from a package server made by the publisher's
// server-tree step, served by nginx (or by the fault-injecting server), and every package ends
// with exactly the items of the release.
#include <gtest/gtest.h>

#include <random>

#include "engine/InstallReport.h"
#include "platform/Profile.h"
#include "streaming/ServerTree.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/streaming/StreamingTestUtil.h"
#include "tests/support/FaultHttpServer.h"

namespace e2e {

namespace {

using testing_support::RandomBytes;

// Text that compresses, of a given size.
std::string Words(size_t n, uint32_t seed) {
  static const char* const words[] = {"grass ", "stone ", "river ", "torch ", "guard ", "quest\r\n"};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 6];
  }
  s.resize(n);
  return s;
}

// A release of a small game: the program and its configuration, the three base packages and
// maps, each package's items under "data\" as the fetch workers expect them. scale multiplies
// the number of items.
ItemMap Release(int scale, uint32_t seed) {
  ItemMap items;
  items["bin\\game.exe"] = RandomBytes(40000, seed++);
  items["bin\\core.dll"] = RandomBytes(9000, seed++);
  items["config\\ClientCfg.xml"] = "<root><item name=\"Windowed\" value=\"1\"/></root>";
  items["readme.txt"] = "Sample game\r\n";
  for (int i = 0; i < 10 * scale; ++i) {
    items["data\\system.cpk\\data\\text\\t" + std::to_string(i) + ".txt"] = Words(900 + 37 * i, seed++);
  }
  for (int i = 0; i < 20 * scale; ++i) {
    items["data\\animation.cpk\\data\\animation\\a" + std::to_string(i) + ".ani"] = RandomBytes(3000 + 97 * i, seed++);
  }
  for (int i = 0; i < 40 * scale; ++i) {
    items["data\\model.cpk\\data\\model\\set" + std::to_string(i % 5) + "\\m" + std::to_string(i) + ".bin"] =
        (i % 3) ? RandomBytes(5000 + 131 * i, seed++) : Words(9000 + 71 * i, seed++);
  }
  for (const char* map : {"s01", "s02", "s03"}) {
    for (int i = 0; i < 12 * scale; ++i) {
      items[std::string("data\\map\\") + map + ".cpk\\data\\map\\" + map + "\\h" + std::to_string(i) + ".bin"] =
          RandomBytes(4000 + 53 * i, seed++);
    }
  }
  return items;
}

class StreamingE2eTest : public UpdateE2eTest {
 protected:
  // Writes the release, its package server tree under the scenario's folder (under "slow/" when
  // slow: 256 KiB/s per connection), the update server's documents (latest game version 1.0, and
  // the patches given) and an empty installation that streams from it.
  void PublishStreaming(const ItemMap& release, bool slow = false,
                        const std::vector<std::pair<std::string, ItemMap>>& patches = {}) {
    release_ = release;
    const std::string releaseDir = scratch_.Path("release");
    testing_support::WriteInstallation(releaseDir, release_, true);
    const std::string tree = slow ? platform::JoinPath(www_, "slow") : www_;
    streaming::ServerTreeOptions options;
    options.version = "1.0";
    options.client = "client\\client.cpk";
    streaming::ServerTreeReport report;
    std::string error;
    ASSERT_TRUE(streaming::PrepareServerTree(releaseDir, tree, options, &report, &error)) << error;
    const std::string prefix = name_ + (slow ? "\\slow" : "");
    packageVersion_ = prefix + "\\1.0";
    client_ = name_ + (slow ? "/slow" : "") + "/client/client.cpk";

    testing_support::UpdateSample sample;
    sample.installedGame = "1.0";
    sample.patches = patches;
    sample.gameConfig = false;
    sample_ = sample;
    url_ = base_;
    files_ = testing_support::SampleServerFiles(sample_, url_, scratch_.path());
    for (const auto& f : files_) {
      const std::string path = platform::JoinPath(www_, f.first);
      platform::MakeDirectories(path.substr(0, path.find_last_of("\\/")));
      testing_support::WriteFileBytes(path, f.second);
    }
    EmptyRoot(port_);
  }

  // A game folder with nothing but the launcher's settings and string table.
  void EmptyRoot(const std::string& packagePort) {
    rootDir_.reset(new TempDir());
    root_ = rootDir_->path();
    ASSERT_TRUE(platform::MakeDirectories(RootPath("launcher")));
    testing_support::WriteFileBytes(RootPath("launcher/launcher_table.xml"), testing_support::SampleTableXml());
    testing_support::WriteFileBytes(
        RootPath("launcher/launcher.ini"),
        "[Launcher]\r\nPatchInfo=" + url_ + "/patchinfo.ini\r\nServerInfo=" + url_ + "/serverinfo.xml\r\nNewLauncher=" +
            url_ + "/launcher/launcher.exe\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\n"
            "LocalLauncher=L1\r\nLocalGame=1.0\r\nVPackage=1\r\nVPackageUrl=127.0.0.1\r\nVPackagePort=" + packagePort +
            "\r\nVPackageVersion=" + packageVersion_ + "\r\nVPKClient=" + client_ + "\r\nVSpeed=1000000\r\n"
            "[Config]\r\nDistribution=sample\r\n");
  }

  void SetUp() override {
    UpdateE2eTest::SetUp();
    port_ = Trim(testing_support::ReadFileBytes(BuildPath("e2e/port")));
    logStart_ = testing_support::ReadFileIfPresent(BuildPath("e2e/logs/access.log")).size();
  }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    // Milestone reports go to a port where nobody listens: the run must not depend on them.
    std::vector<std::string> args{"--non-interactive", "--statistics-host",
                                  "127.0.0.1:" + std::to_string(testing_support::RefusedPort())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The installation as it must end: the release with the patches, and the resource lists that
  // the package server adds to the system package.
  ItemMap Expected(const std::vector<ItemMap>& patches = {}) { return testing_support::ExpectedInstallation(release_, patches); }
  std::string Compare(const ItemMap& expected) {
    ItemMap actual = Installed();
    for (auto it = actual.begin(); it != actual.end();) {
      if (it->first.compare(0, 28, "data\\system.cpk\\data\\reslist") == 0) it = actual.erase(it);
      else ++it;
    }
    return testing_support::DescribeDifferences(expected, actual);
  }
  bool HasTableFiles() {
    for (const auto& item : Installed()) {
      if (item.first.size() > 3 && item.first.compare(item.first.size() - 3, 3, ".tb") == 0) return true;
    }
    return false;
  }
  // Requests of this scenario whose path ends with suffix, from nginx's log.
  int Requests(const std::string& suffix) {
    const std::string log = testing_support::ReadFileIfPresent(BuildPath("e2e/logs/access.log"));
    std::istringstream access(log.size() > logStart_ ? log.substr(logStart_) : std::string());
    std::string line;
    int n = 0;
    while (std::getline(access, line)) {
      if (line.find("/" + name_ + "/") != std::string::npos && line.find(suffix + " HTTP") != std::string::npos) ++n;
    }
    return n;
  }

  // Copies a folder of the server's files with everything below it.
  static void CopyTree(const std::string& from, const std::string& to) {
    ASSERT_TRUE(platform::MakeDirectories(to));
    std::vector<platform::DirEntry> entries;
    ASSERT_TRUE(platform::GetEnv()->ListDirectory(from, &entries)) << from;
    for (const auto& e : entries) {
      const std::string source = platform::JoinPath(from, e.name), target = platform::JoinPath(to, e.name);
      if (e.isDirectory) CopyTree(source, target);
      else testing_support::WriteFileBytes(target, testing_support::ReadFileBytes(source));
    }
  }

  ItemMap release_;
  std::string port_, packageVersion_, client_;
  size_t logStart_ = 0;  // what the server's log held before this scenario
};

}  // namespace

TEST_F(StreamingE2eTest, EmptyFolderBecomesPlayableThenComplete) {
  PublishStreaming(Release(2, 100));
  std::string out;
  ASSERT_EQ(RunCli(&out, Args({})), 0) << out;
  EXPECT_NE(out.find("game may be started"), std::string::npos) << out;
  EXPECT_NE(out.find("the game may be started (game version 1.0"), std::string::npos) << out;
  // Playable: the client is installed and the packages are virtual ones, still being filled.
  EXPECT_EQ(testing_support::ReadFileBytes(RootPath("bin/game.exe")), release_["bin\\game.exe"]);
  EXPECT_EQ(Setting("VPackageFinished"), "0");
  EXPECT_EQ(platform::GetEnv()->GetPathKind(RootPath("data/model.cpk.tb")), platform::PathKind::kFile);

  ASSERT_EQ(RunCli(&out, Args({"--wait-complete"})), 0) << out;
  EXPECT_NE(out.find("the installation is complete (game version 1.0)"), std::string::npos) << out;
  EXPECT_EQ(Setting("VPackageFinished"), "1");
  EXPECT_EQ(Setting("VPackageDLMap"), "");
  EXPECT_FALSE(HasTableFiles());
  EXPECT_EQ(Compare(Expected()), "");
  // The client was installed once.
  EXPECT_EQ(Requests("/client/client.cpk"), 1);
  // From now on a normal installation: a further run is an ordinary update.
  ASSERT_EQ(RunCli(&out, Args({})), 0) << out;
  EXPECT_NE(out.find("the installation is current (game version 1.0)"), std::string::npos) << out;
  EXPECT_EQ(out.find("streaming"), std::string::npos) << out;
}

TEST_F(StreamingE2eTest, PatchPublishedWhileTheInstallationIsStillVirtual) {
  ItemMap patch;
  patch["data\\model.cpk\\data\\model\\set0\\m0.bin"] = RandomBytes(7777, 501);   // replaced
  patch["data\\model.cpk\\data\\model\\set4\\m44.bin"] = Words(3000, 502);        // replaced, never fetched yet
  patch["data\\model.cpk\\data\\model\\new\\fresh.bin"] = RandomBytes(12345, 503);  // new
  patch["data\\system.cpk\\data\\text\\t1.txt"] = "patched text\r\n";
  patch["bin\\core.dll"] = RandomBytes(9100, 504);
  PublishStreaming(Release(2, 200), false, {{"1.1", patch}});
  std::string out;
  ASSERT_EQ(RunCli(&out, Args({"--wait-complete"})), 0) << out;
  EXPECT_EQ(Setting("LocalGame"), "1.1");
  EXPECT_EQ(Setting("VPackageFinished"), "1");
  EXPECT_FALSE(HasTableFiles());
  EXPECT_EQ(Compare(Expected({patch})), "");
}

TEST_F(StreamingE2eTest, ClosedEarlyTheNextRunResumesWithTheMapItWasOn) {
  PublishStreaming(Release(6, 300), true);
  // The stop file is named relative to the folder the launcher is started from, as a player's
  // script would name it: the launcher must not look for it in the game folder it works from.
  const std::string stop = "stop-" + name_ + "-" + std::to_string(platform::GetEnv()->CurrentProcessId());
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs(Args({"--wait-complete", "--stop-file", stop}))));
  // Closed while the background download is under way (the slow server keeps it going for a few
  // seconds), once the workers are on a map.
  ASSERT_TRUE(cli.WaitForOutputAfter("streaming installation", "Downloading the game", kRunTimeoutMs)) << cli.output();
  platform::GetEnv()->SleepMs(600);
  testing_support::WriteFileBytes(stop, "");
  EXPECT_EQ(cli.Wait(kRunTimeoutMs), 130) << cli.output();
  // The state is kept: not finished, and the map the workers were on.
  EXPECT_EQ(Setting("VPackageFinished"), "0");
  const std::string map = Setting("VPackageDLMap");
  EXPECT_TRUE(map == "s01" || map == "s02" || map == "s03") << map;
  platform::GetEnv()->DeleteFile(stop);

  std::string out;
  ASSERT_EQ(RunCli(&out, Args({"--wait-complete"})), 0) << out;
  EXPECT_EQ(Compare(Expected()), "");
  EXPECT_FALSE(HasTableFiles());
  // The client and the package tables came once; the second run went on from what was there.
  EXPECT_EQ(Requests("/client/client.cpk"), 1);
  EXPECT_EQ(Requests("/client/cpkTables.tb"), 1);
}

TEST_F(StreamingE2eTest, KilledAtRandomMomentsTheNextRunEndsWithTheRelease) {
  PublishStreaming(Release(3, 400), true);
  // The same served bytes again, at full speed, under another version prefix: the run after each
  // kill finishes from there, so that the kills, not the waits, make up the test's time.
  CopyTree(platform::JoinPath(www_, "slow"), platform::JoinPath(www_, "quick"));
  std::mt19937 random(20261218);
  // Fewer under Wine: ending a program there while its sockets wait sometimes makes Wine's own
  // server fail an assertion in its socket poll code and end, and with it every program of the
  // prefix (the tests running beside this one too). Twenty kills made that near certain.
  const int kills = testing_support::OnWine() ? 4 : 20;
  for (int k = 0; k < kills; ++k) {
    EmptyRoot(port_);
    ChildProcess cli;
    ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs(Args({"--wait-complete"}))));
    // Anywhere from the client's installation to the last records and the finalisations.
    platform::GetEnv()->SleepMs(std::uniform_int_distribution<uint32_t>(50, 2000)(random));
    cli.Kill();
    const std::string ini = RootPath("launcher/launcher.ini");
    ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPackageVersion", name_ + "\\quick\\1.0"));
    ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPKClient", name_ + "/quick/client/client.cpk"));
    std::string out;
    ASSERT_EQ(RunCli(&out, Args({"--wait-complete"})), 0) << "after kill " << k << ":\n" << out;
    ASSERT_EQ(Compare(Expected()), "") << "after kill " << k;
    ASSERT_FALSE(HasTableFiles()) << "after kill " << k;
  }
}

TEST_F(StreamingE2eTest, ASecondStreamingLauncherIsTurnedAway) {
  PublishStreaming(Release(1, 600));
  ChildProcess other;
  ASSERT_TRUE(other.Start(Program("e2e_mutex_holder"), {"Orin_Client_VPackage"}));
  ASSERT_TRUE(other.WaitForOutput("holding", 60000)) << other.output();
  std::string out;
  EXPECT_EQ(RunCli(&out, Args({"--wait-complete"})), 1) << out;
  EXPECT_NE(out.find("Another launcher is already downloading the game."), std::string::npos) << out;
  EXPECT_NE(out.find("another launcher is downloading the game"), std::string::npos) << out;
  EXPECT_EQ(out.find("update failed"), std::string::npos) << out;  // it ends, it does not fail
  EXPECT_EQ(Requests("/client/client.cpk"), 0);
  other.Write("\n");
  EXPECT_EQ(other.Wait(60000), 0);
  // Once the other one has gone, the installation goes ahead.
  ASSERT_EQ(RunCli(&out, Args({"--wait-complete"})), 0) << out;
  EXPECT_EQ(Compare(Expected()), "");
}

TEST_F(StreamingE2eTest, FaultyPackageServerStillEndsComplete) {
  PublishStreaming(Release(2, 500));
  // The same tree from the fault-injecting server: connections cut, records corrupted, and the
  // server away for a while in the middle of the download.
  testing_support::FaultHttpServer faulty;
  std::vector<std::unique_ptr<std::string>> bodies;
  std::atomic<bool> away{false};
  std::atomic<int> served{0};
  const std::string tree = www_;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    std::vector<platform::DirEntry> entries;
    platform::GetEnv()->ListDirectory(platform::JoinPath(tree, dir), &entries);
    for (const auto& e : entries) {
      const std::string relative = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.isDirectory) {
        pending.push_back(relative);
        continue;
      }
      bodies.emplace_back(new std::string(testing_support::ReadFileBytes(platform::JoinPath(tree, relative))));
      const bool package = relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".cpk") == 0 &&
                           relative.compare(0, 4, "1.0/") == 0;
      streaming_test::ServeObject(faulty, "/" + name_ + "/" + relative, bodies.back().get(),
                                  [package, &away, &served](int n, const streaming_test::RangeAsked&) {
                                    streaming_test::Misbehave m;
                                    if (!package) return m;
                                    const int seen = served.fetch_add(1);
                                    if (away.load()) m.status = 503;
                                    else if (seen % 7 == 3) m.cutAfter = 700;
                                    else if (seen % 11 == 5) m.flipByte = 150;
                                    else if (seen % 13 == 8) m.status = 500;
                                    (void)n;
                                    return m;
                                  });
    }
  }
  url_ = "http://127.0.0.1:" + std::to_string(faulty.port()) + "/" + name_;
  EmptyRoot(std::to_string(faulty.port()));
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs(Args({"--wait-complete"}))));
  ASSERT_TRUE(cli.WaitForOutput("streaming installation", kRunTimeoutMs)) << cli.output();
  away = true;
  platform::GetEnv()->SleepMs(1500);
  away = false;
  EXPECT_EQ(cli.Wait(kRunTimeoutMs), 0) << cli.output();
  EXPECT_EQ(Setting("VPackageFinished"), "1");
  EXPECT_EQ(Compare(Expected()), "");
  EXPECT_FALSE(HasTableFiles());
}

}  // namespace e2e
