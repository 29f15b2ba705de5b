// End-to-end updates against nginx on 127.0.0.1 (started by the CTest fixture of tests.cmake):
// the console launcher, as a program of its own, brings a real installation folder up to date
// and is checked item by item and file by file; on win32 launcher.exe also replaces itself.
#include <chrono>
#include <random>

#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

// Runs the whole chain in one launcher run. Both lists are compared whole and in order, so a
// skipped, repeated or reordered step fails the test. Three patches give four versions, because
// the list begins with the installed 1.0.
TEST_F(UpdateE2eTest, ThreePatchChain) {
  Publish(testing_support::ThreePatchSample(40));
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(StagesIn(output), (std::vector<int>{0, 1, 35, 68, 102, 102})) << output;
  EXPECT_EQ(InstalledVersionsIn(output), (std::vector<std::string>{"1.0", "1.1", "1.2", "2.0"})) << output;
  EXPECT_EQ(Setting("LocalGame"), "2.0");
  EXPECT_EQ(Differences(), "");
  EXPECT_NE(output.find("the installation is current (game version 2.0)"), std::string::npos) << output;
}

TEST_F(UpdateE2eTest, CorruptedPatchIsFetchedAgain) {
  // Keeping two of the three patches ends the chain at 1.2 instead of 2.0, which is the version
  // checked at the end.
  UpdateSample sample = testing_support::ThreePatchSample(10);
  sample.patches.resize(2);
  Publish(sample);
  // A damaged copy of the first patch is already in the download folder: it looks complete, its
  // digest does not match, it is fetched again.
  std::string damaged = files_["patches/1.cpk"];
  // Flips one bit a third of the way in and leaves the length alone, so the size cannot give the
  // damage away.
  damaged[damaged.size() / 3] ^= 0x40;
  ASSERT_TRUE(platform::MakeDirectories(RootPath("launcher/download")));
  testing_support::WriteFileBytes(RootPath("launcher/download/1.cpk"), damaged);
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  size_t checks = 0;
  // The search resumes one character past each match. Without the + 1 it would find the same line
  // forever.
  for (size_t at = output.find("status: Checking the download"); at != std::string::npos;
       at = output.find("status: Checking the download", at + 1)) {
    ++checks;
  }
  // Three checks for two patches: the damaged copy of 1.cpk, the same patch fetched again, and the
  // second patch. Two would mean that the damaged copy was never checked or never replaced.
  EXPECT_EQ(checks, 3u) << output;
  EXPECT_EQ(Setting("LocalGame"), "1.2");
  EXPECT_EQ(Differences(), "");
}

TEST_F(UpdateE2eTest, GameClientRunningRetryAfterItEndsOrCancel) {
  UpdateSample sample = testing_support::ThreePatchSample(10);
  sample.patches.resize(1);
  Publish(sample);
  ChildProcess client;
  ASSERT_TRUE(client.Start(Program("e2e_mutex_holder"), {}));
  // The launcher may start only once the holder has reported its mutex. Started earlier, it could
  // look before the mutex exists and simply update.
  ASSERT_TRUE(client.WaitForOutput("holding Orin_client", 30000)) << client.output();
  {
    // Nobody to answer: Cancel, the run fails and nothing is applied.
    std::string output;
    EXPECT_EQ(RunCli(&output), 1) << output;
    EXPECT_NE(output.find("The game is running"), std::string::npos) << output;
    EXPECT_NE(output.find("update failed"), std::string::npos) << output;
    EXPECT_EQ(Setting("LocalGame"), "1.0");
  }
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs({"--interactive"})));
  ASSERT_TRUE(cli.WaitForOutput("The game is running", kRunTimeoutMs)) << cli.output();
  // The game ends; then Retry.
  client.Write("\n");
  // The holder must have ended before Retry is sent, otherwise the launcher could still find the
  // game running and ask again.
  EXPECT_EQ(client.Wait(30000), 0);
  ASSERT_TRUE(cli.Write("r\n"));
  EXPECT_EQ(cli.Wait(kRunTimeoutMs), 0) << cli.output();
  EXPECT_EQ(Setting("LocalGame"), "1.1");
  EXPECT_EQ(Differences(), "");
}

// After "stop requested" the launcher may only say how it ended.
void ExpectNothingAfterStop(const std::string& output) {
  // A failed ASSERT in here returns from this helper only; the calling test carries on with its
  // own checks. The text examined begins with the stop line itself, which contains none of the
  // strings searched for.
  const size_t stop = output.find("stop requested");
  ASSERT_NE(stop, std::string::npos) << output;
  const std::string after = output.substr(stop);
  for (const char* posted : {"status:", "stage ", "update failed", "game may be started", "[", "%"}) {
    EXPECT_EQ(after.find(posted), std::string::npos) << "after the stop: " << after;
  }
}

TEST_F(UpdateE2eTest, StopDuringADownload) {
  UpdateSample sample = testing_support::ThreePatchSample(10);
  sample.patches.resize(1);
  sample.patches[0].second["data\\big.bin"] = testing_support::RandomBytes(4 << 20, 77);  // 16 s at 256 KiB/s
  sample.compress = false;
  // Served from the slow folder, the download has about 15 of its 16 seconds left when the stop
  // file appears half a second after 1.cpk is first mentioned. A much smaller patch could be
  // finished by then.
  Publish(sample, "slow");
  const std::string stopFile = scratch_.Path("stop");
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs({"--non-interactive", "--stop-file", stopFile})));
  ASSERT_TRUE(cli.WaitForOutput("1.cpk", kRunTimeoutMs)) << cli.output();
  platform::GetEnv()->SleepMs(500);
  testing_support::WriteFileBytes(stopFile, "stop");
  EXPECT_EQ(cli.Wait(kRunTimeoutMs), 130) << cli.output();  // interrupted
  ExpectNothingAfterStop(cli.output());
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  // The reference is the sample with its patches removed, since a stopped download must leave the
  // installation exactly as it was before the run.
  UpdateSample unpatched = sample_;
  unpatched.patches.clear();
  EXPECT_EQ(testing_support::DescribeDifferences(testing_support::SampleExpected(unpatched), Installed()), "");
}

TEST_F(UpdateE2eTest, StopDuringAnApplication) {
  UpdateSample sample = testing_support::ThreePatchSample(10);
  sample.patches.resize(1);
  // Thousands of small items stretch the application, so that the stop file written at its first
  // percentage still arrives while items are being written.
  for (int i = 0; i < 8000; ++i) {
    sample.patches[0].second["data\\model.cpk\\many\\i" + std::to_string(i) + ".bin"] =
        testing_support::RandomBytes(300, 5000 + i);
  }
  Publish(sample);
  const std::string stopFile = scratch_.Path("stop");
  ChildProcess cli;
  ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs({"--non-interactive", "--stop-file", stopFile})));
  // At the first progress line of the application.
  ASSERT_TRUE(cli.WaitForOutputAfter("status: Applying the update", "%", kRunTimeoutMs)) << cli.output();
  testing_support::WriteFileBytes(stopFile, "stop");
  EXPECT_EQ(cli.Wait(kRunTimeoutMs), 130) << cli.output();  // interrupted
  ExpectNothingAfterStop(cli.output());
  // The version must not move forward for a patch applied in part: the next run starts from 1.0
  // again and so takes up the same patch.
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  // Whole packages; the next run completes the patch.
  Installed();
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(Differences(), "");
}

TEST_F(UpdateE2eTest, PatchNotFound) {
  Publish(testing_support::ThreePatchSample(5));
  // Set after Publish, which creates the installation and its settings. The sample's chain starts
  // at 1.0, so no patch leads on from 0.5.
  ASSERT_TRUE(platform::WriteProfileString(RootPath("launcher/launcher.ini"), "Launcher", "LocalGame", "0.5"));
  const ItemMap before = Installed();
  std::string output;
  // Nobody to answer: Cancel ends the program; the installation is not current.
  EXPECT_EQ(RunCli(&output), 1) << output;
  EXPECT_NE(output.find("No update is available for the installed game version"), std::string::npos) << output;
  EXPECT_NE(output.find("ended before the installation was current"), std::string::npos) << output;
  EXPECT_EQ(Setting("LocalGame"), "0.5");
  EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");
}

TEST_F(UpdateE2eTest, HostilePatchIsRefused) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  // The first ".." cancels "bin" and the second leaves the game folder, so the item would land
  // beside it, at the path checked at the end of this test.
  sample.patches[0].second["bin\\..\\..\\escaped.dll"] = "not for outside the game";
  Publish(sample);
  const ItemMap before = Installed();
  std::string output;
  EXPECT_EQ(RunCli(&output), 1) << output;
  EXPECT_NE(output.find("outside the game folder"), std::string::npos) << output;
  EXPECT_NE(output.find("update failed"), std::string::npos) << output;
  EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  EXPECT_EQ(platform::GetEnv()->GetPathKind(RootPath("../escaped.dll")), platform::PathKind::kNone);
}

// One undisturbed run measures how long an application takes; then twenty rounds each kill the
// launcher at a random moment within that time and require the next run to finish the update.
TEST_F(UpdateE2eTest, KilledDuringAnApplicationAndRunAgain) {
  UpdateSample sample = testing_support::ThreePatchSample(20);
  sample.patches.resize(1);
  for (int i = 0; i < 1000; ++i) {
    sample.patches[0].second["data\\model.cpk\\many\\i" + std::to_string(i) + ".bin"] =
        testing_support::RandomBytes(200 + i % 700, 9000 + i);
  }
  Publish(sample);
  // Kept so that each round can place the finished download itself and spend its time on the
  // application.
  const std::string patchBytes = files_["patches/1.cpk"];

  // How long an application takes, from its status line to the end of the program.
  auto applicationMs = [&]() {
    ChildProcess cli;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // number.
    EXPECT_TRUE(cli.Start(Program("launcher-cli"), CliArgs({"--non-interactive"})));
    EXPECT_TRUE(cli.WaitForOutput("status: Applying the update", kRunTimeoutMs)) << cli.output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli.Wait(kRunTimeoutMs), 0) << cli.output();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const uint32_t window = applicationMs();
  ASSERT_EQ(Differences(), "");

  uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Setting the variable repeats the sequence of random numbers, but not necessarily the delays:
  // these also depend on the window, which is measured afresh in each run.
  if (const char* fixed = std::getenv("LAUNCHER_E2E_SEED")) seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  std::mt19937 random(seed);
  std::printf("kill moments from seed %u within %u ms of the application\n", seed, window);
  for (int round = 0; round < 20; ++round) {
    // The remainder keeps the delay below the window: with a window of 800 ms, a random 2500 gives
    // 900 less than 1800, that is 100 ms. A window of 0 is handled apart, as the remainder by zero
    // is undefined.
    const uint32_t delay = window > 0 ? random() % window : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay) + " ms into the application (seed " +
                 std::to_string(seed) + ")");
    // The installation as it was, with the patch already downloaded.
    NewRoot();
    ASSERT_TRUE(platform::MakeDirectories(RootPath("launcher/download")));
    testing_support::WriteFileBytes(RootPath("launcher/download/1.cpk"), patchBytes);

    ChildProcess cli;
    ASSERT_TRUE(cli.Start(Program("launcher-cli"), CliArgs({"--non-interactive"})));
    // The delay counts from the same status line as the measurement; counted from the program's
    // start, it would be partly used up before the application begins.
    ASSERT_TRUE(cli.WaitForOutput("status: Applying the update", kRunTimeoutMs)) << cli.output();
    platform::GetEnv()->SleepMs(delay);
    cli.Kill();

    std::string output;
    // ASSERT ends the test at the first round that cannot recover, and the trace above adds that
    // round's delay and seed to the message.
    ASSERT_EQ(RunCli(&output), 0) << output;
    EXPECT_EQ(Setting("LocalGame"), "1.1");
    EXPECT_EQ(Differences(), "");
  }
}

}  // namespace
}  // namespace e2e
