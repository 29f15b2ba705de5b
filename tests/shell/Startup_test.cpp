/*
 * Checks how a launcher reads its start arguments and how a new copy of it replaces the old one.
 * The early tests follow the text through its stages: the program name is skipped, the rest is
 * split at commas, and the number and content of the tokens choose a start mode. The later tests
 * carry out a replacement, first with real child processes and then with a fake clock and failing
 * file steps. Their environments install themselves process-wide on construction and put the
 * previous one back on destruction, so the scope of each such object decides which calls it sees.
 */
#include "shell/Startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using shell::StartMode;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WaitForFile;
using testing_support::WriteFileBytes;

struct SplitCase {
  const char* arguments;
  std::vector<std::string> tokens;
};

TEST(StartupTest, SplitsAtCommasAndDropsEmptyTokens) {
  // Spaces are kept and quotes give commas no protection: "x,y" in quotes still becomes two
  // tokens. Keeping the space matters further on, since the mode table treats " -s" differently
  // from "-s".
  const SplitCase cases[] = {
      {"", {}},
      {",,,", {}},
      {"-s", {"-s"}},
      {" -s", {" -s"}},
      {",C:\\Games\\My Game\\launcher.exe,,1234,", {"C:\\Games\\My Game\\launcher.exe", "1234"}},
      {" C:\\a b\\launcher.exe,77", {" C:\\a b\\launcher.exe", "77"}},
      {"a,b,c", {"a", "b", "c"}},
      {"\"x,y\"", {"\"x", "y\""}},
      {" , ", {" ", " "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::SplitStartArguments(c.arguments), c.tokens) << "arguments: [" << c.arguments << "]";
  }
}

TEST(StartupTest, ArgumentTextSkipsTheProgramName) {
  // A quoted name ends at its closing quote and an unquoted one at the first space; the spaces
  // after it are dropped. A leading space therefore means an empty program name, and everything
  // after it is argument text. That is how a path containing spaces gets through unquoted in the
  // fourth row.
  const struct { const char* commandLine; const char* arguments; } cases[] = {
      {"launcher.exe -s", "-s"},
      {"\"C:\\My Game\\launcher.exe\"  -s", "-s"},
      {"\"C:\\My Game\\launcher.exe\"", ""},
      {" C:\\My Game\\launcher.exe,1234", "C:\\My Game\\launcher.exe,1234"},
      {"launcher.exe", ""},
      {"", ""},
      {"\"unterminated", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::ArgumentText(c.commandLine), c.arguments) << c.commandLine;
}

TEST(StartupTest, ProcessIdIsTheLeadingDecimalDigits) {
  // Reading stops at the first character that is not a digit, and neither a space nor a sign may
  // come first. 0 stands for "no id" and is also the result when the number exceeds 4294967295, so
  // an overflow can't turn into the id of some other process.
  const struct { const char* token; uint32_t id; } cases[] = {
      {"1234", 1234}, {"1234abc", 1234}, {"007", 7}, {"abc", 0}, {"", 0}, {" 12", 0}, {"-5", 0},
      {"+5", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::ParseProcessId(c.token), c.id) << "token: [" << c.token << "]";
}

TEST(StartupTest, ModeTable) {
  // The number of tokens decides first. None, or more than two, gives a normal visible start; two
  // mean a replacement with the target first and the id second. A single token hides the launcher:
  // exactly "-s" keeps the long delay of 300000, while anything else, "-S" included, shortens it
  // to 30 and is read as a process id.
  const struct {
    std::vector<std::string> tokens;
    StartMode mode;
    bool hidden;
    uint32_t delay;
    uint32_t processId;
    const char* target;
  } cases[] = {
      {{}, StartMode::kVisible, false, 300000, 0, ""},
      {{"-s"}, StartMode::kHidden, true, 300000, 0, ""},
      {{"-S"}, StartMode::kHiddenAfterProcess, true, 30, 0, ""},
      {{"s"}, StartMode::kHiddenAfterProcess, true, 30, 0, ""},
      {{" -s"}, StartMode::kHiddenAfterProcess, true, 30, 0, ""},
      {{"4321"}, StartMode::kHiddenAfterProcess, true, 30, 4321, ""},
      {{"C:\\x y\\launcher.exe", "88z"}, StartMode::kReplacement, false, 300000, 88, "C:\\x y\\launcher.exe"},
      {{"a", "b", "c"}, StartMode::kVisible, false, 300000, 0, ""},
      {{"-s", "-s", "-s", "-s"}, StartMode::kVisible, false, 300000, 0, ""},
  };
  for (const auto& c : cases) {
    const shell::StartPlan plan = shell::PlanStart(c.tokens);
    SCOPED_TRACE(testing::PrintToString(c.tokens));
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.parameters.hidden, c.hidden);
    EXPECT_EQ(plan.parameters.HiddenStartDelay, c.delay);
    EXPECT_EQ(plan.processId, c.processId);
    EXPECT_EQ(plan.target, c.target);
  }
}

// Records the waits and answers them at once.
class WaitRecordingEnv : public platform::EnvWrapper {
 public:
  WaitRecordingEnv() : EnvWrapper(platform::GetEnv()) { previous_ = platform::SetEnvForTesting(this); }
  ~WaitRecordingEnv() override { platform::SetEnvForTesting(previous_); }
  // Returning true reports that the process has ended, so a made-up id such as 917 causes no real
  // wait.
  bool WaitForProcess(uint32_t pid, int64_t timeoutMs) override {
    waits.push_back(pid);
    return true;
  }
  std::vector<uint32_t> waits;

 private:
  platform::Env* previous_;
};

TEST(StartupTest, StartArgumentsFillParametersAndWaitOnlyForOtherProcesses) {
  WaitRecordingEnv env;
  // The real id of the test process, needed for the row in which the launcher is told to wait for
  // itself.
  const std::string own = std::to_string(env.CurrentProcessId());
  const struct {
    std::string arguments;
    bool hidden;
    uint32_t delay;
    std::vector<uint32_t> waits;
  } cases[] = {
      {"", false, 300000, {}},
      {"-s", true, 300000, {}},
      {"x", true, 30, {}},             // no digits: id 0, no wait
      {"917", true, 30, {917}},
      {own + ",", true, 30, {}},       // the launcher itself: waiting would never end
      {"a,b,c", false, 300000, {}},
  };
  for (const auto& c : cases) {
    // One environment serves all rows, so the waits of the previous row have to go first.
    env.waits.clear();
    shell::StartParameters parameters;
    // Both fields start with values the row does not expect, so the check passes only if they are
    // really written.
    parameters.hidden = !c.hidden;
    parameters.HiddenStartDelay = 1;
    EXPECT_EQ(shell::ProcessStartArguments(c.arguments, &parameters), shell::StartOutcome::kContinue) << c.arguments;
    EXPECT_EQ(parameters.hidden, c.hidden) << c.arguments;
    EXPECT_EQ(parameters.HiddenStartDelay, c.delay) << c.arguments;
    EXPECT_EQ(env.waits, c.waits) << c.arguments;
  }
}

// The child program built beside the test program.
std::string ChildProgram() {
  std::string dir = platform::GetEnv()->ModulePath();
  // Accepts either kind of slash. Without one the folder is empty and the child's name is used on
  // its own.
  const size_t cut = dir.find_last_of("\\/");
  dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
  return dir + (testing_support::OnWine() ? "startup_test_child.exe" : "startup_test_child");
}

// A copy that keeps the program's permissions, with bytes added at its end.
bool CopyAndAppend(const std::string& from, const std::string& to, const std::string& tail) {
  platform::Env* env = platform::GetEnv();
  if (!env->CopyFile(from, to)) return false;
  auto file = env->OpenFile(to, platform::kReadWrite, platform::kShareRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  size_t put = 0;
  // The order of the conditions matters: Size has to fill in the offset before WriteAt uses it to
  // append at the end. A short write counts as a failure.
  return file && file->Size(&size) && file->WriteAt(size, tail.data(), tail.size(), &put) && put == tail.size();
}

// The running program's path is the new launcher's; every copy must come after the old process
// has ended.
class ReplacingEnv : public platform::EnvWrapper {
 public:
  ReplacingEnv(std::string module, std::string endedMarker)
      : EnvWrapper(platform::GetEnv()), module_(std::move(module)), endedMarker_(std::move(endedMarker)) {
    previous_ = platform::SetEnvForTesting(this);
  }
  ~ReplacingEnv() override { platform::SetEnvForTesting(previous_); }
  // Makes the code under test believe it runs from the new launcher's file, which is the source of
  // the copy.
  std::string ModulePath() override { return module_; }
  bool CopyFile(const std::string& from, const std::string& to) override {
    ++copies;
    // The old program creates this marker just before it exits, so a copy attempted while it is
    // missing came too soon. The flag stays set even if later attempts are in time.
    if (target()->GetPathKind(endedMarker_) != platform::PathKind::kFile) copiedTooEarly = true;
    return target()->CopyFile(from, to);
  }
  // Sleeps for real as well as counting, because here the code is waiting for an actual process.
  void SleepMs(uint32_t ms) override {
    ++sleeps;
    target()->SleepMs(ms);
  }
  int copies = 0;
  int sleeps = 0;
  bool copiedTooEarly = false;

 private:
  std::string module_;
  std::string endedMarker_;
  platform::Env* previous_;
};

TEST(StartupTest, ReplacementWaitsForTheOldProcessThenCopiesAndStartsIt) {
  TempDir dir;
  platform::Env* env = platform::GetEnv();
  const std::string exe = testing_support::OnWine() ? ".exe" : "";
  ASSERT_TRUE(env->CreateDirectory(dir.Path("old dir")));
  ASSERT_TRUE(env->CreateDirectory(dir.Path("new")));
  const std::string target = dir.Path("old dir/launcher" + exe);
  const std::string source = dir.Path("new/launcher" + exe);
  const std::string child = ReadFileBytes(ChildProgram());
  // Stops early if the child program was not found; otherwise the comparison of contents at the
  // end would mean little.
  ASSERT_FALSE(child.empty());
  ASSERT_TRUE(env->CopyFile(ChildProgram(), target));
  // Data after the image keeps the program runnable and tells the two files apart.
  ASSERT_TRUE(CopyAndAppend(ChildProgram(), source, "the new launcher"));

  uint32_t oldPid = 0;
  // The 700 ms leave time for a copy that doesn't wait to happen while the old process is still
  // running, which copiedTooEarly would then record.
  ASSERT_TRUE(env->StartProcess(target, "sleep 700", dir.path(), &oldPid));
  // Installed only now, so the copies made while preparing the files are not counted.
  ReplacingEnv replacing(source, target + ".ended");
  // The command line the old launcher gives its successor.
  const std::string commandLine = " " + target + "," + std::to_string(oldPid);
  shell::StartParameters parameters;
  // The target lies in a folder with a space in its name, so this also shows that the path
  // survives from the command line to the copy. The outcome kEnd tells the caller to stop, because
  // the replaced program carries on.
  EXPECT_EQ(shell::ProcessStartArguments(shell::ArgumentText(commandLine), &parameters), shell::StartOutcome::kEnd);

  // At least one and not exactly one, because a failed attempt is made again.
  EXPECT_GE(replacing.copies, 1);
  EXPECT_FALSE(replacing.copiedTooEarly) << "the old program was replaced while its process ran";
  EXPECT_EQ(ReadFileBytes(target), child + "the new launcher");
  // The new program is first copied under this name and then moved into place, so nothing may be
  // left here.
  EXPECT_EQ(env->GetPathKind(target + ".new"), platform::PathKind::kNone);
  // The replaced program was started without arguments.
  EXPECT_TRUE(WaitForFile(target + ".ran", 30000));
}

TEST(StartupTest, ReplacementCopiesAtOnceWhenTheOldProcessIsGone) {
  TempDir dir;
  platform::Env* env = platform::GetEnv();
  const std::string exe = testing_support::OnWine() ? ".exe" : "";
  const std::string target = dir.Path("launcher" + exe);
  const std::string source = dir.Path("fresh" + exe);
  const std::string child = ReadFileBytes(ChildProgram());
  ASSERT_TRUE(env->CopyFile(ChildProgram(), target));
  ASSERT_TRUE(CopyAndAppend(ChildProgram(), source, "fresh"));
  uint32_t oldPid = 0;
  ASSERT_TRUE(env->StartProcess(target, "sleep 0", dir.path(), &oldPid));
  // Makes sure the old process is gone before the replacement starts, so that the counts below are
  // exact.
  ASSERT_TRUE(env->WaitForProcess(oldPid, 30000));

  ReplacingEnv replacing(source, target + ".ended");
  EXPECT_TRUE(shell::RunReplacement(shell::PlanStart({target, std::to_string(oldPid)})));
  EXPECT_EQ(replacing.copies, 1);
  // With nothing to wait for and no failed step, there must be no delay at all.
  EXPECT_EQ(replacing.sleeps, 0);
  EXPECT_EQ(ReadFileBytes(target), child + "fresh");
  EXPECT_TRUE(WaitForFile(target + ".ran", 30000));
}

// A clock that moves only when the code sleeps, file steps that fail a given number of times,
// and starts that are only recorded.
class FaultyReplaceEnv : public platform::EnvWrapper {
 public:
  // Installing itself here means the test must write its files first or accept that file calls
  // after this point may fail.
  FaultyReplaceEnv() : EnvWrapper(platform::GetEnv()) { previous_ = platform::SetEnvForTesting(this); }
  ~FaultyReplaceEnv() override { platform::SetEnvForTesting(previous_); }
  uint64_t TickMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    // Time passes only here, so long periods of retries run through at once and the number of
    // attempts is exact.
    now += ms;
    sleeps.push_back(ms);
  }
  bool CopyFile(const std::string& from, const std::string& to) override {
    ++copies;
    // A positive count is used up by one failure at a time, while -1 is never lowered and so fails
    // every time.
    if (copyFailures != 0) {
      if (copyFailures > 0) --copyFailures;
      // Sets the error for a file in use by another process, which is the failure that a retry can
      // hope to outlast.
      platform::SetLastError(platform::ErrorSharingViolation());
      return false;
    }
    return target()->CopyFile(from, to);
  }
  bool MoveFile(const std::string& from, const std::string& to) override {
    ++moves;
    if (moveFailures != 0) {
      if (moveFailures > 0) --moveFailures;
      platform::SetLastError(platform::ErrorSharingViolation());
      return false;
    }
    return target()->MoveFile(from, to);
  }
  bool StartProcess(const std::string& program, const std::string& arguments, const std::string&,
                    uint32_t* pid) override {
    // Nothing is started, as the files in these tests hold plain text. Program and arguments are
    // joined with a bar, so an entry ending in the bar means there were no arguments.
    started.push_back(program + "|" + arguments);
    return true;
  }
  uint64_t now = 5000;
  int copyFailures = 0;  // -1: always
  int moveFailures = 0;  // -1: always
  int copies = 0;
  int moves = 0;
  std::vector<uint32_t> sleeps;
  std::vector<std::string> started;

 private:
  platform::Env* previous_;
};

TEST(StartupTest, ReplacementRetriesEveryFiftyMilliseconds) {
  TempDir dir;
  WriteFileBytes(dir.Path("old.exe"), "old");
  WriteFileBytes(dir.Path("new.exe"), "new");
  FaultyReplaceEnv env;
  env.copyFailures = 2;
  env.moveFailures = 3;
  EXPECT_TRUE(shell::ReplaceProgram(dir.Path("new.exe"), dir.Path("old.exe"), 0));
  // Two failed copies and three failed moves make five pauses of 50 ms. The third copy and the
  // fourth move succeed, which gives the counts below.
  EXPECT_EQ(env.sleeps, std::vector<uint32_t>(5, 50));
  EXPECT_EQ(env.copies, 3);  // a staged copy is not made again while the move fails
  EXPECT_EQ(env.moves, 4);
  EXPECT_EQ(ReadFileBytes(dir.Path("old.exe")), "new");
  EXPECT_EQ(env.started, std::vector<std::string>{dir.Path("old.exe") + "|"});
}

TEST(StartupTest, ReplacementThatNeverSucceedsAsksThePlayerAndKeepsTheOldProgram) {
  TempDir dir;
  WriteFileBytes(dir.Path("old.exe"), "old");
  WriteFileBytes(dir.Path("new.exe"), "new");
  FaultyReplaceEnv env;
  env.moveFailures = -1;
  testing_support::ScriptedPrompter prompter;
  // The first question is answered Yes to get another period of retries, the second No to give up.
  prompter.Expect(platform::Answer::kYes);
  prompter.Expect(platform::Answer::kNo);
  // Under the test prompter the end of the process arrives as an exception, so a normal return
  // from ReplaceProgram is itself a failure.
  try {
    shell::ReplaceProgram(dir.Path("new.exe"), dir.Path("old.exe"), 0);
    ADD_FAILURE() << "the replacement returned";
  } catch (const testing_support::ProcessEnded& ended) {
    EXPECT_EQ(ended.exitCode, 1);
  }
  const auto prompts = prompter.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].text.find(dir.Path("old.exe")), std::string::npos) << prompts[0].text;
  EXPECT_EQ(prompts[0].buttons, platform::Buttons::kYesNo);
  // One period of retries before each question, with a fresh copy after Yes.
  const size_t perPeriod = shell::kReplacePatienceMs / shell::kReplaceRetryMs;
  // Two periods of moves and one extra attempt: if the patience were 1000 ms with a step of 50 ms,
  // a period would be 20 and the total 41.
  EXPECT_EQ(env.moves, static_cast<int>(2 * perPeriod + 1));
  // One staged copy per period, however many moves fail in between.
  EXPECT_EQ(env.copies, 2);
  EXPECT_TRUE(env.started.empty());
  EXPECT_EQ(ReadFileBytes(dir.Path("old.exe")), "old");
  // Giving up also removes the staged copy, so only the two programs remain.
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir.Path("old.exe.new")), platform::PathKind::kNone);
}

}  // namespace
