/*
 * Tests how the launcher hands over to a downloaded successor. The command line is built and fed
 * through the start-up parser that will read it, and the accepted signers are read from the
 * settings. The run tests then call StartNewLauncher with a replaceable starter that records its
 * arguments and either succeeds or refuses. Success must store the new version, announce it and
 * end the process; refusal must leave the version alone and only log.
 */
#include "engine/SelfUpdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Notifications.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "shell/Startup.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::RecordingNotifier;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Two different values of 64 hex digits each, so that a lost or swapped list entry shows.
const std::string kThumbA = "943e8969531a6a6af9aaebf1a9f0457530316e571ce39306470ae96042781465";
const std::string kThumbB = "f43a16d30e5d86ce92d8a7701cbfda68c6e8903bd56e409344e00921c7e5859e";

// The command line reaches the new launcher's start-up whole: as its argument text it splits into
// the old path and the old process id.
TEST(SelfUpdateTest, ReplacementCommandLineGivesReplacementMode) {
  // The second case has blanks in the path and the largest 32-bit process id, which a signed
  // conversion would turn into a negative number.
  const struct {
    std::string path;
    uint32_t pid;
    bool replacement;
  } cases[] = {
      {"C:\\Games\\Orin\\launcher\\launcher.exe", 1234, true},
      {"C:\\Program Files\\My Game\\launcher\\launcher.exe", 4294967295u, true},
      {"C:\\Games\\Orin, the game\\launcher\\launcher.exe", 77, false},  // a comma splits the path
  };
  for (const auto& c : cases) {
    const std::string line = engine::ReplacementCommandLine(c.path, c.pid);
    // The path is not quoted, so the comma is the only thing that divides it from the process id.
    // That is why blanks do no harm and a comma in the path does.
    EXPECT_EQ(line, " " + c.path + "," + std::to_string(c.pid));
    const shell::StartPlan plan =
        shell::PlanStart(shell::SplitStartArguments(shell::ArgumentText(line)));
    EXPECT_EQ(plan.mode == shell::StartMode::kReplacement, c.replacement) << line;
    if (c.replacement) {
      EXPECT_EQ(plan.target, c.path);
      EXPECT_EQ(plan.processId, c.pid);
    }
  }
  // The module path buffer holds 511 characters.
  const std::string longPath = "C:\\" + std::string(600, 'x');
  // The path has 603 characters: the 3 of the drive and 600 more. The first 511 are kept, and the
  // process id still follows whole.
  EXPECT_EQ(engine::ReplacementCommandLine(longPath, 5), " " + longPath.substr(0, 511) + ",5");
}

// A missing file and a file without the entry both give an empty list, not an error.
TEST(SelfUpdateTest, TrustedSignersComeFromTheSettingsFile) {
  TempDir dir;
  const std::string settings = dir.Path("launcher.ini");
  EXPECT_TRUE(engine::ReadTrustedSigners(settings).empty());
  WriteFileBytes(settings, "[Launcher]\nLocalLauncher=1\n");
  EXPECT_TRUE(engine::ReadTrustedSigners(settings).empty());
  // Section and key names match in any case. The middle piece is dropped without spoiling its
  // neighbours, and the order of the file is kept.
  WriteFileBytes(settings, "[launcher]\ntrustedsigners=" + kThumbA + "; not a thumbprint ;" + kThumbB + "\n");
  EXPECT_EQ(engine::ReadTrustedSigners(settings), (std::vector<std::string>{kThumbA, kThumbB}));
  // More thumbprints than an ordinary 511-character value holds.
  std::string many;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    // Only the last 8 digits vary, from 00000000 to 00000013, so each entry is distinct. With its
    // semicolon an entry takes 65 characters, 1300 in all.
    std::string t = kThumbA.substr(0, 56) + platform::StringPrintf("%08x", i);
    many += t + ";";
    expected.push_back(t);
  }
  WriteFileBytes(settings, "[Launcher]\nTrustedSigners=" + many + "\n");
  EXPECT_EQ(engine::ReadTrustedSigners(settings), expected);
}

class SelfUpdateRunTest : public testing::Test {
 protected:
  void SetUp() override {
    paths_.settingsPath = dir_.Path("launcher/launcher.ini");
    paths_.documentPath = dir_.Path("launcher/patchinfo.ini");
    paths_.newLauncherPath = dir_.Path("launcher/launcher.exe");
    paths_.root = dir_.path();
    ASSERT_TRUE(platform::GetEnv()->CreateDirectory(dir_.Path("launcher")));
    WriteFileBytes(paths_.settingsPath,
                   "[Launcher]\r\nLocalLauncher=1.0\r\nLocalGame=7\r\nTrustedSigners=" + kThumbB + "\r\n");
    WriteFileBytes(paths_.documentPath, "[version]\nlatest_launch=2.0\nlatest_game=7\n");
    WriteFileBytes(paths_.newLauncherPath, "downloaded launcher");
  }

  struct Call {
    std::string program, commandLine, workingDirectory;
    std::vector<std::string> extraSigners;
  };
  // The returned function keeps the pointer to calls, so the vector has to outlive it. It follows
  // the starter's contract: a process id on success, a reason in why on failure.
  engine::ProgramStarter Starter(bool starts, std::vector<Call>* calls) {
    return [starts, calls](const std::string& program, const std::string& commandLine,
                           const std::string& workingDirectory, const std::vector<std::string>& extraSigners,
                           uint32_t* pid, std::string* why) {
      // Recorded before the outcome is decided, so refused attempts are counted too.
      calls->push_back({program, commandLine, workingDirectory, extraSigners});
      if (!starts) {
        *why = program + ": signed with a certificate that is not trusted";
        return false;
      }
      *pid = 4242;
      return true;
    };
  }

  TempDir dir_;
  engine::SelfUpdatePaths paths_;
  RecordingNotifier notifier_;
};

TEST_F(SelfUpdateRunTest, StartedLauncherRecordsTheVersionAndEndsTheProcess) {
  std::vector<Call> calls;
  std::string installed = "1.0";
  // On success StartNewLauncher does not return. In tests the end of the process arrives as an
  // exception carrying the exit code, so reaching the next statement is a failure.
  try {
    engine::StartNewLauncher(paths_, &notifier_, &installed, Starter(true, &calls));
    ADD_FAILURE() << "the process must end after the new launcher started";
  } catch (const testing_support::ProcessEnded& ended) {
    EXPECT_EQ(ended.exitCode, 0);
  }
  ASSERT_EQ(calls.size(), 1u);
  platform::Env* env = platform::GetEnv();
  EXPECT_EQ(calls[0].program, paths_.newLauncherPath);
  // The new launcher is told the path and process id of the one now running.
  EXPECT_EQ(calls[0].commandLine, engine::ReplacementCommandLine(env->ModulePath(), env->CurrentProcessId()));
  EXPECT_EQ(calls[0].workingDirectory, paths_.root);
  EXPECT_EQ(calls[0].extraSigners, std::vector<std::string>{kThumbB});

  EXPECT_EQ(installed, "2.0");
  EXPECT_EQ(platform::ReadProfileString(paths_.settingsPath, "Launcher", "LocalLauncher"), "2.0");
  // Comparing all bytes shows that only the version's value changed; the other entries and the CR
  // LF line ends stay.
  EXPECT_EQ(ReadFileBytes(paths_.settingsPath),
            "[Launcher]\r\nLocalLauncher=2.0\r\nLocalGame=7\r\nTrustedSigners=" + kThumbB + "\r\n");
  const auto events = notifier_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, engine::kWmLauncherLocalLauncher);
  EXPECT_TRUE(events[0].sent);
  EXPECT_EQ(events[0].text, "2.0");
}

// The version may be recorded only after a successful start. Otherwise the launcher would count as
// updated while the old one is still installed.
TEST_F(SelfUpdateRunTest, RefusedLauncherKeepsTheInstalledVersion) {
  std::vector<Call> calls;
  std::string installed = "1.0";
  EXPECT_FALSE(engine::StartNewLauncher(paths_, &notifier_, &installed, Starter(false, &calls)));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(installed, "1.0");
  EXPECT_EQ(platform::ReadProfileString(paths_.settingsPath, "Launcher", "LocalLauncher"), "1.0");
  const auto events = notifier_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, engine::kWmLauncherLog);
  // The starter's own reason has to reach the log text.
  EXPECT_NE(events[0].text.find("not trusted"), std::string::npos) << events[0].text;
}

// Without a test starter the real check runs: the native build refuses every program, the
// Windows build refuses this unsigned one.
TEST_F(SelfUpdateRunTest, UnsignedDownloadIsNeverStarted) {
  std::string installed = "1.0";
  EXPECT_FALSE(engine::StartNewLauncher(paths_, &notifier_, &installed));
  EXPECT_EQ(platform::ReadProfileString(paths_.settingsPath, "Launcher", "LocalLauncher"), "1.0");
  ASSERT_EQ(notifier_.events().size(), 1u);
  EXPECT_EQ(notifier_.events()[0].message, engine::kWmLauncherLog);
}

// The version is copied as the document gives it. Without a version section that is an empty
// string, which replaces 1.0 in the variable and in the file and is still announced.
TEST_F(SelfUpdateRunTest, RecordLauncherVersionWithoutVersionSection) {
  WriteFileBytes(paths_.documentPath, "[patch_0]\nfrom=1\n");
  std::string installed = "1.0";
  engine::RecordLauncherVersion(paths_.settingsPath, paths_.documentPath, &notifier_, &installed);
  EXPECT_EQ(installed, "");
  EXPECT_EQ(platform::ReadProfileString(paths_.settingsPath, "Launcher", "LocalLauncher"), "");
  ASSERT_EQ(notifier_.events().size(), 1u);
  EXPECT_EQ(notifier_.events()[0].text, "");
}

}  // namespace
