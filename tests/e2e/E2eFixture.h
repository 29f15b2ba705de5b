// The fixture of the end-to-end scenarios: a scenario folder on the nginx of the CTest fixture
// (tests.cmake), a fresh installation folder, and the programs under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/Env.h"
#include "platform/Profile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UpdateSample.h"

#ifndef LAUNCHER_BINARY_DIR
#define LAUNCHER_BINARY_DIR "."
#endif

namespace e2e {

using testing_support::ChildProcess;
using testing_support::ItemMap;
using testing_support::TempDir;
using testing_support::UpdateSample;

constexpr uint32_t kRunTimeoutMs = 240000;

// A path of the build folder as this program reaches it (drive Z: under Wine).
inline std::string BuildPath(const std::string& relative) {
  std::string path = std::string(LAUNCHER_BINARY_DIR) + "/" + relative;
  if (testing_support::OnWine() && path[0] == '/') path = "Z:" + path;
  return path;
}

inline std::string Program(const std::string& name) {
  return BuildPath(testing_support::OnWine() ? name + ".exe" : name);
}

inline std::vector<int> StagesIn(const std::string& output) {
  std::vector<int> stages;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 6, "stage ") == 0) stages.push_back(std::atoi(line.c_str() + 6));
  }
  return stages;
}

inline std::vector<std::string> InstalledVersionsIn(const std::string& output) {
  std::vector<std::string> versions;
  std::istringstream lines(output);
  std::string line;
  const std::string prefix = "installed game version: ";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) versions.push_back(line.substr(prefix.size()));
  }
  return versions;
}

class UpdateE2eTest : public ::testing::Test {
 public:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 protected:
  void SetUp() override {
    const std::string port = Trim(testing_support::ReadFileBytes(BuildPath("e2e/port")));
    ASSERT_FALSE(port.empty()) << "nginx is not running (run through CTest)";
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    www_ = BuildPath("e2e/www/" + name_);
    base_ = "http://127.0.0.1:" + port + "/" + name_;
    ASSERT_TRUE(platform::MakeDirectories(www_));
    accessLogStart_ = testing_support::ReadFileIfPresent(BuildPath("e2e/logs/access.log")).size();
  }

  // How many requests nginx has logged for a path of this scenario since it began.
  size_t RequestsFor(const std::string& path) {
    const std::string log = testing_support::ReadFileBytes(BuildPath("e2e/logs/access.log")).substr(accessLogStart_);
    const std::string needle = "GET /" + name_ + "/" + path + " ";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // A failed scenario shows what the server saw of it: its requests with their answers, and the
  // server's complaints, so that a refused file or a request that never came explains itself.
  void TearDown() override {
    if (!HasFailure() || base_.empty()) return;
    std::string seen;
    std::istringstream access(testing_support::ReadFileIfPresent(BuildPath("e2e/logs/access.log")));
    std::string line;
    const std::string mine = "/" + name_ + "/";
    while (std::getline(access, line)) {
      if (line.find(mine) != std::string::npos) seen += "  " + line + "\n";
    }
    std::string complaints;
    std::istringstream errors(testing_support::ReadFileIfPresent(BuildPath("e2e/logs/error.log")));
    while (std::getline(errors, line)) {
      if (line.find(mine) != std::string::npos || line.find("[emerg]") != std::string::npos ||
          line.find("[crit]") != std::string::npos) {
        complaints += "  " + line + "\n";
      }
    }
    std::cerr << "What the server on " << base_ << " saw of this scenario:\n"
              << (seen.empty() ? std::string("  no request at all\n") : seen);
    if (!complaints.empty()) std::cerr << "The server's error log:\n" << complaints;
  }

  // Puts the sample's server files on nginx (under folder, e.g. "slow", when given) and writes the
  // installation.
  void Publish(const UpdateSample& sample, const std::string& folder = "") {
    sample_ = sample;
    url_ = folder.empty() ? base_ : base_ + "/" + folder;
    files_ = testing_support::SampleServerFiles(sample_, url_, scratch_.path());
    for (const auto& f : files_) {
      const std::string path = platform::JoinPath(www_, (folder.empty() ? "" : folder + "/") + f.first);
      platform::MakeDirectories(path.substr(0, path.find_last_of("\\/")));
      testing_support::WriteFileBytes(path, f.second);
    }
    NewRoot();
  }

  // A fresh installation folder with the sample's base installation.
  void NewRoot() {
    rootDir_.reset(new TempDir());
    root_ = rootDir_->path();
    testing_support::WriteSampleInstallation(sample_, root_, url_);
  }
  std::string RootPath(const std::string& relative) { return rootDir_->Path(relative); }

  std::vector<std::string> CliArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--root", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the console launcher to its end; its exit status.
  int RunCli(std::string* output, std::vector<std::string> extra = {"--non-interactive"}) {
    ChildProcess cli;
    EXPECT_TRUE(cli.Start(Program("launcher-cli"), CliArgs(extra)));
    const int status = cli.Wait(kRunTimeoutMs);
    *output = cli.output();
    return status;
  }

  std::string Setting(const std::string& key) {
    return platform::ReadProfileString(RootPath("launcher/launcher.ini"), "Launcher", key);
  }
  ItemMap Installed() { return testing_support::ReadInstallation(root_, {"launcher", "launcher.exe"}); }
  std::string Differences() {
    return testing_support::DescribeDifferences(testing_support::SampleExpected(sample_), Installed());
  }

  std::string name_, www_, base_, url_;
  size_t accessLogStart_ = 0;  // what the server's log held before this scenario
  std::unique_ptr<TempDir> rootDir_;
  std::string root_;
  TempDir scratch_;
  UpdateSample sample_;
  std::map<std::string, std::string> files_;
};

}  // namespace e2e
