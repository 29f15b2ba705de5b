// The self-update handshake of launcher.exe under Wine, against nginx: the old launcher finds a
// newer one published, downloads it, checks its signature and starts it with its own path and
// process id, records the new version and ends; the new one waits for it, copies itself over the
// old program file and starts it, and the restarted launcher brings the game up to date. A
// launcher that is unsigned or signed by a certificate nobody trusts is never started.
#include <cstdlib>

#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

std::string Thumbprint(const std::string& name) {
  return UpdateE2eTest::Trim(testing_support::ReadFileBytes(BuildPath("e2e/signing/" + name + ".sha256")));
}

class SelfUpdateE2eTest : public UpdateE2eTest {
 protected:
  // The sample with a newer launcher published, and the old launcher program at the root.
  void PublishNewLauncher(const std::string& newLauncher) {
    UpdateSample sample = testing_support::ThreePatchSample(5);
    sample.patches.resize(2);
    sample.latestLauncher = "L2";
    sample.newLauncher = newLauncher;
    sample.extraSettings = "TrustedSigners=" + Thumbprint("publisher") + "\r\n";
    Publish(sample);
    oldLauncher_ = testing_support::ReadFileBytes(Program("launcher"));
    testing_support::WriteFileBytes(RootPath("launcher.exe"), oldLauncher_);
  }

  // Runs the old launcher (a visible start: no arguments) to its end.
  int RunOldLauncher(std::string* output) {
    // The launchers of these runs report to their standard output instead of showing windows,
    // and end with their update run; the programs they start inherit the setting.
    _putenv("LAUNCHER_CONSOLE=1");
    ChildProcess launcher;
    EXPECT_TRUE(launcher.Start(RootPath("launcher.exe"), {}, root_));
    const int status = launcher.Wait(kRunTimeoutMs);
    *output = launcher.output();
    return status;
  }

  // Waits until no launcher of the session runs any more (each holds "Orin_launcher").
  static bool LaunchersEnded(uint32_t timeoutMs) {
    platform::Env* env = platform::GetEnv();
    const uint64_t start = env->TickMs();
    while (env->TickMs() - start < timeoutMs) {
      if (!env->NamedMutexExists("Orin_launcher")) return true;
      env->SleepMs(100);
    }
    return false;
  }

  std::string oldLauncher_;
};

TEST_F(SelfUpdateE2eTest, SignedNewLauncherReplacesTheOldOneWhichThenUpdatesTheGame) {
  const std::string signedLauncher = testing_support::ReadFileBytes(BuildPath("e2e/signing/signed-launcher.exe"));
  PublishNewLauncher(signedLauncher);
  std::string output;
  // The old launcher ends at once after starting the new one.
  EXPECT_EQ(RunOldLauncher(&output), 0) << output;
  EXPECT_NE(output.find("installed launcher version: L2"), std::string::npos) << output;
  EXPECT_EQ(output.find("/patches/"), std::string::npos) << output;  // no patch was fetched by it
  // The new one has replaced the old program file and started it; that one patches the game.
  platform::Env* env = platform::GetEnv();
  const uint64_t start = env->TickMs();
  while (env->TickMs() - start < kRunTimeoutMs &&
         !(Setting("LocalGame") == "1.2" && testing_support::ReadFileBytes(RootPath("launcher.exe")) == signedLauncher)) {
    env->SleepMs(200);
  }
  EXPECT_EQ(testing_support::ReadFileBytes(RootPath("launcher.exe")), signedLauncher);
  EXPECT_EQ(Setting("LocalLauncher"), "L2");
  EXPECT_EQ(Setting("LocalGame"), "1.2");
  ASSERT_TRUE(LaunchersEnded(kRunTimeoutMs));
  EXPECT_EQ(Differences(), "");
}

TEST_F(SelfUpdateE2eTest, UnsignedOrUntrustedLauncherIsNeverStarted) {
  struct Case {
    const char* name;
    std::string program;
  } const cases[] = {
      // Never equal to the old program, so that a replacement would show.
      {"unsigned", testing_support::ReadFileBytes(Program("launcher")) + std::string(512, '\0')},
      {"signed by an untrusted certificate", testing_support::ReadFileBytes(BuildPath("e2e/signing/other-launcher.exe"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishNewLauncher(c.program);
    std::string output;
    EXPECT_EQ(RunOldLauncher(&output), 1) << output;
    EXPECT_NE(output.find("new launcher not started"), std::string::npos) << output;
    EXPECT_NE(output.find("update failed"), std::string::npos) << output;
    EXPECT_EQ(testing_support::ReadFileBytes(RootPath("launcher.exe")), oldLauncher_);
    EXPECT_EQ(Setting("LocalLauncher"), "L1");
    EXPECT_EQ(Setting("LocalGame"), "1.0");
    ASSERT_TRUE(LaunchersEnded(30000));
  }
}

}  // namespace
}  // namespace e2e
