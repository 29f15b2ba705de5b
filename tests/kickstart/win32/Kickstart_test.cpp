// kickstartS.exe run for real under the system: where it looks for the launcher, how it starts
// it, and that it ends at once with exit code 0 whatever it finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ChildProcess;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

std::string ProgramDir() {
  const std::string self = platform::GetEnv()->ModulePath();
  return self.substr(0, self.find_last_of("\\/"));
}

class KickstartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_->CreateDirectory(root_.Path("Launcher")));
    ASSERT_TRUE(env_->CopyFile(platform::JoinPath(ProgramDir(), "kickstartS.exe"), Kickstart()));
  }
  std::string Kickstart() { return root_.Path("Launcher\\kickstartS.exe"); }
  std::string Launcher() { return root_.Path("launcher.exe"); }
  void InstallStandIn() { ASSERT_TRUE(env_->CopyFile(platform::JoinPath(ProgramDir(), "launcher_standin.exe"), Launcher())); }

  // Runs kickstart with these arguments and returns its exit code (-1: it did not end).
  int Run(const std::vector<std::string>& args) {
    ChildProcess child;
    EXPECT_TRUE(child.Start(Kickstart(), args));
    return child.Wait(60000);
  }

  // The stand-in's record of how it was started, split into lines; empty when it never ran.
  std::vector<std::string> Started() {
    const std::string record = Launcher() + ".started";
    for (int i = 0; i < 600 && env_->GetPathKind(record) != platform::PathKind::kFile; ++i) env_->SleepMs(100);
    if (env_->GetPathKind(record) != platform::PathKind::kFile) return {};
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(record);
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    env_->DeleteFile(record);
    return lines;
  }

  platform::Env* env_ = platform::GetEnv();
  TempDir root_;
};

TEST_F(KickstartTest, StartsTheLauncherHiddenWithTheHiddenFlag) {
  InstallStandIn();
  // Arguments change nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-x", "..\\other.exe", "a,b"}}) {
    EXPECT_EQ(Run(args), 0);
    const std::vector<std::string> started = Started();
    ASSERT_EQ(started.size(), 4u) << "the launcher was not started";
    EXPECT_EQ(started[0], "-s");
    EXPECT_EQ(started[1], "1");  // a show state was given
    EXPECT_EQ(started[2], "0");  // SW_HIDE
    // Started without a folder of its own: it inherits kickstart's, lower-cased.
    std::string folder = started[3];
    if (!folder.empty() && folder.back() == '\\') folder.pop_back();
    EXPECT_EQ(folder, platform::AsciiLower(root_.Path("Launcher")));
  }
}

TEST_F(KickstartTest, NothingToStartEndsQuietly) {
  // No launcher at all, then a folder named launcher.exe: exit code 0 at once, no prompt (a
  // message box would keep it running), nothing started.
  EXPECT_EQ(Run({}), 0);
  ASSERT_TRUE(env_->CreateDirectory(Launcher()));
  EXPECT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(env_->GetPathKind(Launcher()), platform::PathKind::kDirectory);
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(env_->ListDirectory(Launcher(), &entries));
  size_t real = 0;
  for (const platform::DirEntry& e : entries) real += e.name != "." && e.name != "..";
  EXPECT_EQ(real, 0u);
}

}  // namespace
