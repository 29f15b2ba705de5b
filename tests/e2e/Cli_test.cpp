// The console launcher as operators meet it: failures that end with their cause, the number of
// requests a failing update costs the server, the command-line conventions and its outputs.
#include <sstream>

#include "package/CPK.h"
#include "platform/Profile.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/support/FaultHttpServer.h"

namespace e2e {
namespace {

class CliE2eTest : public UpdateE2eTest {
 protected:
  void WritePatchInfo(const std::vector<std::string>& digests) {
    testing_support::WriteFileBytes(platform::JoinPath(www_, "patchinfo.ini"),
                                    testing_support::SamplePatchInfo(sample_, url_, digests));
  }
  // The lines the program wrote that start with prefix.
  static std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
  }
};

TEST_F(CliE2eTest, WrongDigestEndsAfterAFewDownloadsNamingThePatchAndBothDigests) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  Publish(sample);
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  WritePatchInfo({wrong});
  std::string output;
  EXPECT_EQ(RunCli(&output), 1) << output;
  // The server sees the patch a bounded number of times, not thousands.
  const size_t requests = RequestsFor("patches/1.cpk");
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 3u) << output;
  const auto errors = LinesStartingWith(output, "launcher-cli: ");
  ASSERT_EQ(errors.size(), 1u) << output;
  EXPECT_NE(errors[0].find(url_ + "/patches/1.cpk"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(wrong), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(testing_support::Md5Hex(files_["patches/1.cpk"])), std::string::npos) << errors[0];
  EXPECT_EQ(Setting("LocalGame"), "1.0");
}

TEST_F(CliE2eTest, MissingPatchGivesUpAfterTheRetriesWithTheAddressAndStatus) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  Publish(sample);
  platform::GetEnv()->DeleteFile(platform::JoinPath(www_, "patches/1.cpk"));
  std::string output;
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--retries", "2"}), 1) << output;
  EXPECT_EQ(RequestsFor("patches/1.cpk"), 3u) << output;
  const auto errors = LinesStartingWith(output, "launcher-cli: ");
  ASSERT_EQ(errors.size(), 1u) << output;
  EXPECT_EQ(errors[0], "launcher-cli: " + url_ + "/patches/1.cpk: HTTP 404 Not Found") << output;
  // Each failed attempt was explained as it happened.
  EXPECT_EQ(LinesStartingWith(output, "failed: " + url_ + "/patches/1.cpk: HTTP 404").size(), 3u) << output;
}

TEST_F(CliE2eTest, DeadServerIsGivenUpAtTheTimeoutWithTheLastCause) {
  Publish(testing_support::ThreePatchSample(3));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::RefusedPort()) + "/patchinfo.ini";
  ASSERT_TRUE(platform::WriteProfileString(RootPath("launcher/launcher.ini"), "Launcher", "PatchInfo", dead));
  std::string output;
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--retries", "1000", "--timeout", "3"}), 1) << output;
  const auto errors = LinesStartingWith(output, "launcher-cli: ");
  ASSERT_EQ(errors.size(), 1u) << output;
  EXPECT_EQ(errors[0].rfind("launcher-cli: gave up after 3 s; last problem: " + dead + ": cannot connect to 127.0.0.1: ", 0),
            0u)
      << output;
}

TEST_F(CliE2eTest, RelativeRootQuietAndJsonOutputs) {
  Publish(testing_support::ThreePatchSample(3));
  // A root relative to the current folder, and nothing but the exit status with --quiet.
  const std::string parent = root_.substr(0, root_.find_last_of("\\/"));
  const std::string leaf = root_.substr(root_.find_last_of("\\/") + 1);
  {
    ChildProcess cli;
    ASSERT_TRUE(cli.Start(Program("launcher-cli"), {"--root", leaf, "--non-interactive", "--quiet"}, parent));
    EXPECT_EQ(cli.Wait(kRunTimeoutMs), 0) << cli.output();
    EXPECT_EQ(cli.output(), "");
    EXPECT_EQ(Setting("LocalGame"), "2.0");
    EXPECT_EQ(Differences(), "");
  }
  // JSON lines: every line one object with its event; the last one the result.
  NewRoot();
  std::string output;
  ASSERT_EQ(RunCli(&output, {"--non-interactive", "--json"}), 0) << output;
  std::istringstream lines(output);
  std::string line, last;
  size_t stages = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    stages += line.rfind("{\"event\":\"stage\"", 0) == 0;
    last = line;
  }
  EXPECT_EQ(stages, 6u) << output;
  EXPECT_EQ(last, "{\"event\":\"result\",\"exit\":0,\"summary\":\"the installation is current (game version 2.0)\"}");
}

TEST_F(CliE2eTest, CommandLineConventions) {
  Publish(testing_support::ThreePatchSample(3));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;  // the start of what it prints
  } cases[] = {
      {{"--version"}, 0, "launcher-cli "},
      {{"--help"}, 0, "usage: launcher-cli"},
      {{"--bogus"}, 2, "launcher-cli: unknown option '--bogus'"},
      {{"--retries", "many"}, 2, "launcher-cli: --retries takes a number"},
      {{"--timeout=0"}, 2, "launcher-cli: --timeout takes a number of seconds"},
      {{"--", "extra"}, 2, "launcher-cli: unexpected argument 'extra'"},
      {{"--root", "no-such-folder"}, 2, "launcher-cli: no launcher"},
  };
  for (const Case& c : cases) {
    ChildProcess cli;
    ASSERT_TRUE(cli.Start(Program("launcher-cli"), c.args, scratch_.path()));
    EXPECT_EQ(cli.Wait(60000), c.status) << c.args[0];
    EXPECT_EQ(cli.output().rfind(c.output, 0), 0u) << cli.output();
  }
  // Options may also be ended with "--" and given as --name=value.
  std::string output;
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--retries=1", "--"}), 0) << output;
}

// A publisher's whole road: release folders, cpktool publish onto the server, an installation
// brought up to date from it, then checked and mended against the release manifest.
TEST_F(CliE2eTest, PublishedReleaseUpdatesThenVerifyAndRepairMendPlainFiles) {
  UpdateSample sample = testing_support::ThreePatchSample(8);
  sample.patches.resize(1);
  sample_ = sample;
  url_ = base_;
  const testing_support::ItemMap v10 = testing_support::SampleExpected(UpdateSample{sample.base});
  const testing_support::ItemMap v11 = testing_support::SampleExpected(sample);
  testing_support::WriteInstallation(scratch_.Path("releases/1.0"), v10);
  testing_support::WriteInstallation(scratch_.Path("releases/1.1"), v11);
  ChildProcess publish;
  ASSERT_TRUE(publish.Start(Program("cpktool"), {"publish", scratch_.Path("releases/1.0"), scratch_.Path("releases/1.1"),
                                                  www_, "--base-url", base_, "--launcher-version", "L1"}));
  ASSERT_EQ(publish.Wait(kRunTimeoutMs), 0) << publish.output();
  testing_support::WriteFileBytes(platform::JoinPath(www_, "serverinfo.xml"), "<servers/>");
  NewRoot();
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(Setting("LocalGame"), "1.1");
  EXPECT_EQ(Differences(), "");
  ASSERT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 0) << output;
  EXPECT_NE(output.find("the installation is sound"), std::string::npos) << output;

  // A missing and a changed plain file: found, and fetched again.
  platform::GetEnv()->DeleteFile(RootPath("bin/core.dll"));
  testing_support::WriteFileBytes(RootPath("bin/game.exe"), "changed");
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 1) << output;
  // (The game root may be shown lower-cased on Windows, as the launcher keeps it.)
  EXPECT_NE(output.find(platform::DisplayPath("\\bin\\core.dll") + ": missing"), std::string::npos) << output;
  EXPECT_NE(output.find(platform::DisplayPath("\\bin\\game.exe") + ": damaged"), std::string::npos) << output;
  ASSERT_EQ(RunCli(&output, {"--non-interactive", "--repair"}), 0) << output;
  EXPECT_EQ(Differences(), "");
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 0) << output;

  // A damaged package is found (its records are checked against their own digests).
  const std::string package = RootPath("data/model.cpk");
  std::string bytes = testing_support::ReadFileBytes(package);
  ASSERT_GT(bytes.size(), 1000u);
  for (size_t i = 200; i < bytes.size() - 200; i += 97) bytes[i] ^= 0x5A;
  testing_support::WriteFileBytes(package, bytes);
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 1) << output;
  EXPECT_NE(output.find(platform::DisplayPath("\\data\\model.cpk") + ": "), std::string::npos) << output;

  // Without a manifest for the installed version, plain files are unchecked and that is no pass.
  platform::GetEnv()->DeleteFile(platform::JoinPath(www_, "manifest/1.1.txt"));
  testing_support::WriteFileBytes(package, testing_support::ReadFileBytes(scratch_.Path("releases/1.1/data/model.cpk")));
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify", "--retries", "0"}), 1) << output;
  EXPECT_NE(output.find("unchecked (no release manifest)"), std::string::npos) << output;
}

// A package record damaged on disk is fetched again from the package server that the same publish
// prepared, but only from a server of the installed version; otherwise it is reported and nothing
// is written.
TEST_F(CliE2eTest, PublishedServerTreeMendsDamagedPackageRecords) {
  UpdateSample sample = testing_support::ThreePatchSample(9);
  sample.patches.resize(1);
  sample_ = sample;
  url_ = base_;
  testing_support::WriteInstallation(scratch_.Path("releases/1.0"),
                                     testing_support::SampleExpected(UpdateSample{sample.base}));
  testing_support::WriteInstallation(scratch_.Path("releases/1.1"), testing_support::SampleExpected(sample));
  ChildProcess publish;
  ASSERT_TRUE(publish.Start(Program("cpktool"), {"publish", scratch_.Path("releases/1.0"), scratch_.Path("releases/1.1"),
                                                  www_, "--base-url", base_, "--launcher-version", "L1", "--server-tree"}));
  ASSERT_EQ(publish.Wait(kRunTimeoutMs), 0) << publish.output();
  testing_support::WriteFileBytes(platform::JoinPath(www_, "serverinfo.xml"), "<servers/>");
  NewRoot();
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  ASSERT_EQ(Differences(), "");

  // One byte of two file records changed: their trailer digests no longer match.
  const std::string package = RootPath("data/model.cpk");
  const std::vector<std::string> items{"mesh\\m1.bin", "mesh\\m2.bin"};
  std::string bytes = testing_support::ReadFileBytes(package);
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Open(package, CPK::Access::kReadOnly));
    for (const std::string& item : items) {
      const int index = cpk.FindIndex(PathKey(item));
      ASSERT_GE(index, 0) << item;
      const CPKEntry& e = cpk.entry(index);
      ASSERT_GT(e.storedSize, 2u);
      bytes[e.offset + 1] = static_cast<char>(bytes[e.offset + 1] ^ 0x5A);
    }
  }
  testing_support::WriteFileBytes(package, bytes);
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 1) << output;

  // No package server, then one of another version: reported for the package, nothing written.
  const std::string ini = RootPath("launcher/launcher.ini");
  const std::string shown = platform::DisplayPath("\\data\\model.cpk") + ": not repaired: ";
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--repair"}), 1) << output;
  EXPECT_NE(output.find(shown + "the settings name no package server"), std::string::npos) << output;
  EXPECT_EQ(testing_support::ReadFileBytes(package), bytes);
  ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPackageUrl", "127.0.0.1"));
  ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPackagePort", Trim(testing_support::ReadFileBytes(BuildPath("e2e/port")))));
  ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPackageVersion", name_ + "/stream/1.0"));
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--repair"}), 1) << output;
  EXPECT_NE(output.find(shown + "the package server holds version 1.0, not 1.1"), std::string::npos) << output;
  EXPECT_EQ(testing_support::ReadFileBytes(package), bytes);
  EXPECT_EQ(RequestsFor("stream/1.1/data/model.cpk"), 0u);

  // The server of the installed version: both records come back, checked, through the journal.
  ASSERT_TRUE(platform::WriteProfileString(ini, "Launcher", "VPackageVersion", name_ + "/stream/1.1"));
  ASSERT_EQ(RunCli(&output, {"--non-interactive", "--verbose", "--repair"}), 0) << output;
  for (const std::string& item : items) {
    EXPECT_NE(output.find(platform::DisplayPath("\\data\\model.cpk") + ": " + item + ": repaired"), std::string::npos)
        << output;
  }
  EXPECT_NE(output.find("2 package records fetched again (1 package now sound)"), std::string::npos) << output;
  EXPECT_EQ(Differences(), "");
  EXPECT_GE(RequestsFor("stream/1.1/data/model.cpk"), 3u);  // header, table, records
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 0) << output;
  EXPECT_EQ(platform::GetEnv()->GetPathKind(RootPath("launcher/download/repair-packages")), platform::PathKind::kNone);
}

}  // namespace
}  // namespace e2e
