// The update run against an HTTP server in the test program: the stages and notifications the
// window sees, the installation it leaves, and how failures, stops and questions end it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/StreamingMode.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "text/var_container.h"
#include "tests/downloader/DownloaderTestUtil.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UpdateSample.h"

namespace {

using testing_support::FaultHttpServer;
using testing_support::ItemMap;
using testing_support::RecordingNotifier;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::UpdateSample;

using Events = std::vector<RecordingNotifier::Event>;

using testing_support::SampleTable;

// A notifier that lets the test thread wait for a message.
class WaitingNotifier : public RecordingNotifier {
 public:
  // The event is recorded before the signal, so a waiter that wakes up already finds it in
  // events().
  void Post(uint32_t m, uint32_t w, int32_t l) override {
    RecordingNotifier::Post(m, w, l);
    Notify();
  }
  void PostText(uint32_t m, const std::string& t, int32_t l) override {
    RecordingNotifier::PostText(m, t, l);
    Notify();
  }
  // Waits (up to 60 s) until pred holds for the events so far.
  bool WaitFor(const std::function<bool(const Events&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs once before any waiting, so an event that came earlier counts too. After
    // a timeout the predicate's last value is returned, and the caller's assertion fails instead
    // of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(events()); });
  }

 private:
  // Nothing is changed under the lock, yet it is needed: the waiter tests its predicate while
  // holding mutex_, so a signal cannot fall between that test and the start of the wait and be
  // lost.
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Each test gets its own installation folder, server and notifier. A test normally calls Serve,
// adjusts routes or launcher.ini, then builds a Process on root_ and compares events, settings and
// files. The Process is a local of the test body, so it is destroyed before the notifier and the
// server it uses.
class UpdateRunTest : public ::testing::Test {
 protected:
  // Builds the server's files and the local installation from one sample, so a test must finish
  // changing the sample before this call. Changes to routes or to launcher.ini belong after it,
  // because this call sets up both.
  void Serve(const UpdateSample& sample) {
    sample_ = sample;
    files_ = testing_support::SampleServerFiles(sample_, server_.Url(""), scratch_.path());
    for (const auto& f : files_) server_.RouteFile("/" + f.first, f.second);
    testing_support::WriteSampleInstallation(sample_, root_.path(), server_.Url(""));
  }

  // Asks the running update to stop and waits for it: nothing is posted after the request, the
  // run ends without a failure and the installed version stays as it was.
  void StopAndExpectAQuietEnd(engine::Process* process) {
    process->RequestStop();
    // The count is taken after RequestStop returns: events posted up to that moment are allowed,
    // and one that arrives while the thread winds down makes the sizes differ.
    const size_t seen = notifier_.events().size();
    process->WaitForUpdateThread();
    EXPECT_EQ(notifier_.events().size(), seen);
    EXPECT_EQ(process->outcome(), engine::RunOutcome::kEnded);
    EXPECT_EQ(Count(engine::kWmLauncherFailed), 0u);
    // The literal ties this helper to samples that start at 1.0 and to stops that come before the
    // first patch is recorded.
    EXPECT_EQ(Setting("LocalGame"), "1.0");
  }

  // Runs a whole update on the update thread and waits for its end.
  engine::RunOutcome Run(engine::Process* process) {
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(process->AttachWindow(&notifier_));
    process->WaitForUpdateThread();
    return process->outcome();
  }

  // Keeps order and repeats, so comparing the whole list also catches a stage that is missing or
  // reported twice.
  std::vector<uint32_t> Stages() {
    std::vector<uint32_t> stages;
    for (const auto& e : notifier_.events()) {
      if (e.message == engine::kWmLauncherStage) stages.push_back(e.wparam);
    }
    return stages;
  }
  // Only events marked as sent count here; a posted event with the same message number is passed
  // over.
  std::vector<std::string> Sent(uint32_t message) {
    std::vector<std::string> texts;
    for (const auto& e : notifier_.events()) {
      if (e.message == message && e.sent) texts.push_back(e.text);
    }
    return texts;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> texts;
    for (const auto& e : notifier_.events()) {
      if (e.message == engine::kWmLauncherStatus) texts.push_back(e.text);
    }
    return texts;
  }
  size_t Count(uint32_t message) {
    size_t n = 0;
    for (const auto& e : notifier_.events()) n += e.message == message;
    return n;
  }
  // Reads launcher.ini at each call, so the result is what a run has stored on disk and not what a
  // Process object holds in memory.
  std::string Setting(const std::string& key) {
    return platform::ReadProfileString(root_.Path("launcher/launcher.ini"), "Launcher", key);
  }
  ItemMap Installed() { return testing_support::ReadInstallation(root_.path(), {"launcher"}); }

  SampleTable table_;
  TempDir root_;
  TempDir scratch_;
  FaultHttpServer server_;
  UpdateSample sample_;
  // The served bytes by path without the leading slash, as in "patches/1.cpk". Tests that route
  // other bytes leave this map alone, so it still gives the undamaged content to compare with.
  std::map<std::string, std::string> files_;
  WaitingNotifier notifier_;
};

TEST_F(UpdateRunTest, ThreePatchChainBringsTheInstallationUpToDate) {
  Serve(testing_support::ThreePatchSample());
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFinished);

  // The three patches add 35, 68 and 102 to the 0, 1, 102 that the run without patches gives
  // further down.
  EXPECT_EQ(Stages(), (std::vector<uint32_t>{0, 1, 35, 68, 102, 102}));
  // The installed version after attaching, then after each patch, in order.
  EXPECT_EQ(Sent(engine::kWmLauncherLocalGame), (std::vector<std::string>{"1.0", "1.1", "1.2", "2.0"}));
  EXPECT_EQ(Setting("LocalGame"), "2.0");
  EXPECT_EQ(testing_support::DescribeDifferences(testing_support::SampleExpected(sample_), Installed()), "");
  // Three digest checks and three applications, then the end of the run.
  size_t checks = 0, applications = 0;
  for (const auto& e : notifier_.events()) {
    if (e.message != engine::kWmLauncherStatus) continue;
    // Each comparison adds 0 or 1. The text must come with its own lparam: 1 for a check, 2 for an
    // application, 3 for the end of the run.
    checks += e.text == "Checking the download..." && e.lparam == 1;
    applications += e.text == "Applying the update..." && e.lparam == 2;
  }
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(applications, 3u);
  const Events events = notifier_.events();
  // Keeps the index size() - 2 below from wrapping round when too few events were recorded.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[events.size() - 2].text, "The game is up to date.");
  EXPECT_EQ(events[events.size() - 2].lparam, 3);
  // The release of the game lock (wparam 0) is the very last event, after the closing status text.
  EXPECT_EQ(events.back().message, engine::kWmLauncherGameLock);
  EXPECT_EQ(events.back().wparam, 0u);
  EXPECT_EQ(Count(engine::kWmLauncherFailed), 0u);
  // Packages are deleted once applied; the server list is kept as a copy.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(platform::GetEnv()->GetPathKind(root_.Path("launcher/download/" + std::to_string(i) + ".cpk")),
              platform::PathKind::kNone);
  }
  EXPECT_EQ(testing_support::ReadFileBytes(root_.Path("launcher/serverinfo_back.xml")), files_["serverinfo.xml"]);
  // The game configuration was seen at the first run.
  EXPECT_EQ(Setting("FirstInit"), "1");
  bool reported = false;
  for (const auto& e : notifier_.events()) {
    // Each such message overwrites the flag, so the last one decides, not just one of them.
    if (e.message == engine::kWmLauncherGameConfig) reported = e.wparam == 1 && e.lparam == 1;
  }
  EXPECT_TRUE(reported);

  // A second run finds nothing to do.
  notifier_.Clear();
  engine::Process again(root_.path());
  ASSERT_EQ(Run(&again), engine::RunOutcome::kFinished);
  // The notifier was cleared before this run; otherwise the list would begin with the stages of
  // the first one.
  EXPECT_EQ(Stages(), (std::vector<uint32_t>{0, 1, 102}));
  // The server counts requests over both runs, so a total of one shows that the second run did not
  // download the patch again.
  EXPECT_EQ(server_.requests("/patches/1.cpk").size(), 1u);
}

TEST_F(UpdateRunTest, CorruptedPatchIsFetchedAgainUntilTheDigestMatches) {
  downloader_test::JumpingClockEnv clock;  // the pauses between the downloads cost no time
  downloader_test::ScopedEnv scopedClock(&clock);
  UpdateSample sample = testing_support::ThreePatchSample(5);
  // One patch is left, so the run ends at 1.1 instead of 2.0.
  sample.patches.resize(1);
  Serve(sample);
  // The first two answers for the patch are damaged in the middle.
  const std::string good = files_["patches/1.cpk"];
  // The handler stays with server_, which outlives this test body, so it shares ownership of the
  // counter instead of referring to a local. The counter is atomic because the handler runs while
  // the test thread is blocked in Run.
  auto served = std::make_shared<std::atomic<int>>(0);
  server_.Route("/patches/1.cpk", [good, served](const testing_support::HttpRequest& request,
                                                   testing_support::HttpConnection& connection) {
    std::string bytes = good;
    // The counter is read before it is raised: requests 0 and 1 get a changed middle byte, request
    // 2 gets the good bytes. The length stays the same, so the size gives no hint of the damage.
    if ((*served)++ < 2) bytes[bytes.size() / 2] ^= 0x55;
    FaultHttpServer::ServeBytes(request, connection, bytes, testing_support::FileFault());
  });
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFinished);
  EXPECT_EQ(served->load(), 3);
  EXPECT_EQ(Setting("LocalGame"), "1.1");
  EXPECT_EQ(testing_support::DescribeDifferences(testing_support::SampleExpected(sample_), Installed()), "");
  size_t checks = 0;
  for (const auto& s : Statuses()) checks += s == "Checking the download...";
  // One check for each download: two that fail and the one that passes.
  EXPECT_EQ(checks, 3u);
}

TEST_F(UpdateRunTest, DigestThatNeverMatchesFailsTheRunAfterAFewPacedDownloads) {
  downloader_test::JumpingClockEnv clock;
  downloader_test::ScopedEnv scopedClock(&clock);
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  Serve(sample);
  // Every answer for the patch is damaged, as when the document's digest is wrong.
  const std::string bad = files_["patches/1.cpk"] + "x";
  auto requests = std::make_shared<std::vector<uint64_t>>();
  auto mutex = std::make_shared<std::mutex>();
  server_.Route("/patches/1.cpk", [bad, requests, mutex](const testing_support::HttpRequest& request,
                                                         testing_support::HttpConnection& connection) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      // TickMs comes from the jumping clock installed above, so the gaps checked below are
      // measured in the same time as the pauses of the run.
      requests->push_back(platform::GetEnv()->TickMs());
    }
    FaultHttpServer::ServeBytes(request, connection, bad, testing_support::FileFault());
  });
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
  std::lock_guard<std::mutex> lock(*mutex);
  // Three downloads make two pauses, at least 2000 ms and then at least 4000 ms, so the wait grows
  // from one attempt to the next.
  ASSERT_EQ(requests->size(), 3u);
  EXPECT_GE((*requests)[1] - (*requests)[0], 2000u);
  EXPECT_GE((*requests)[2] - (*requests)[1], 4000u);
  EXPECT_EQ(Count(engine::kWmLauncherFailed), 1u);
  EXPECT_EQ(notifier_.events().back().message, engine::kWmLauncherFailed);
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  // The reason names the patch and both digests, in the log and for the caller.
  const std::string error = process.lastError();
  EXPECT_NE(error.find(server_.Url("/patches/1.cpk")), std::string::npos) << error;
  EXPECT_NE(error.find(testing_support::Md5Hex(bad)), std::string::npos) << error;
  // files_ still holds the undamaged patch, so its digest is the one the run expected; the digest
  // of the bytes really served is looked for just above.
  EXPECT_NE(error.find(testing_support::Md5Hex(files_["patches/1.cpk"])), std::string::npos) << error;
  bool logged = false;
  // The log carries exactly the text of lastError() plus a line end, marked with lparam 1.
  for (const auto& e : notifier_.events()) logged |= e.message == engine::kWmLauncherLog && e.lparam == 1 && e.text == error + "\r\n";
  EXPECT_TRUE(logged);
}

TEST_F(UpdateRunTest, AttemptLimitFailsTheRunWithTheCause) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  Serve(sample);
  testing_support::FileFault missing;
  missing.status = 404;
  server_.RouteFile("/patches/1.cpk", "", missing);
  engine::Process process(root_.path());
  // Must come before Run, which starts the update thread. With a limit of 2 the server sees
  // exactly two requests, and the last HTTP status becomes the error.
  process.SetDownloadAttemptLimit(2);
  downloader_test::JumpingClockEnv clock;
  downloader_test::ScopedEnv scopedClock(&clock);
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
  EXPECT_EQ(server_.requests("/patches/1.cpk").size(), 2u);
  EXPECT_EQ(process.lastError(), server_.Url("/patches/1.cpk") + ": HTTP 404 Not Found");
  EXPECT_EQ(Setting("LocalGame"), "1.0");
}

TEST_F(UpdateRunTest, FailedDocumentDownloadFailsTheRunOnce) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  sample.extraSettings = "";
  Serve(sample);
  // No address: the job ends at once without the file.
  ASSERT_TRUE(platform::WriteProfileString(root_.Path("launcher/launcher.ini"), "Launcher", "PatchInfo", ""));
  // The settings are loaded on construction, so the address had to be emptied before this line,
  // and after Serve, which writes launcher.ini.
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
  const Events events = notifier_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, engine::kWmLauncherFailed);
  EXPECT_EQ(Count(engine::kWmLauncherFailed), 1u);
  // Stage 0 alone: the run fails before it reaches stage 1, and so before any patch is looked at.
  EXPECT_EQ(Stages(), std::vector<uint32_t>{0});
  EXPECT_EQ(Setting("LocalGame"), "1.0");
}

TEST_F(UpdateRunTest, WithoutSettingsTheEngineIsNotConfigured) {
  // Serve was not called, so root_ has no launcher.ini to load.
  engine::Process process(root_.path());
  EXPECT_FALSE(process.settingsLoaded());
  EXPECT_FALSE(process.AttachWindow(&notifier_));
  // Must return at once although AttachWindow refused and no update ran; the outcome then still
  // has its initial value.
  process.WaitForUpdateThread();
  EXPECT_EQ(process.outcome(), engine::RunOutcome::kNotRun);
}

TEST_F(UpdateRunTest, StreamingLauncherClosedBeforeItsRunKeepsTheInstallationUnfinished) {
  // A streaming installation whose run never began (the launcher closed at once): closing must
  // neither record it as finished (the next start would take virtual packages for whole ones)
  // nor forget the map it was fetching.
  testing_support::StreamingGlobalsGuard streamingGlobals;  // loading the settings sets them
  // Serve is not used here, so the folder for launcher.ini has to be made by hand.
  ASSERT_TRUE(platform::GetEnv()->CreateDirectory(root_.Path("launcher")));
  testing_support::WriteFileBytes(root_.Path("launcher/launcher.ini"),
                                  "[Launcher]\r\nPatchInfo=http://127.0.0.1:9/patchinfo.ini\r\nGameExe=bin\\game.exe\r\n"
                                  "LocalLauncher=1.0\r\nLocalGame=1.0\r\nVPackage=1\r\nVPackageFinished=0\r\n"
                                  "VPackageDLMap=map3\r\nVPackageUrl=127.0.0.1\r\nVPackagePort=9\r\n"
                                  "VPackageVersion=v1\r\nVPKClient=client\r\n");
  {
    // The inner block destroys the process before the settings are read back, so anything its
    // destructor might store is covered by the checks as well.
    engine::Process process(root_.path());
    ASSERT_TRUE(process.settingsLoaded());
    // The mode is global state that loading VPackage=1 switches on. Without this check the test
    // could pass on an ordinary installation and prove nothing.
    ASSERT_TRUE(engine::IsStreamingMode());
    EXPECT_FALSE(process.packagesComplete());
    process.SaveStreamingState();
  }
  // Switches the global mode off again once the process is gone.
  engine::SetStreamingMode(false);
  EXPECT_EQ(Setting("VPackageFinished"), "0");
  EXPECT_EQ(Setting("VPackageDLMap"), "map3");
}

TEST_F(UpdateRunTest, StopDuringADownloadPostsNothingMore) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  Serve(sample);
  testing_support::FileFault stall;
  // The answer stalls after 100 bytes, so the download cannot complete before the stop arrives.
  stall.stallAfter = 100;
  server_.RouteFile("/patches/1.cpk", files_["patches/1.cpk"], stall);
  engine::Process process(root_.path());
  ASSERT_TRUE(process.AttachWindow(&notifier_));
  ASSERT_TRUE(notifier_.WaitFor([](const Events& events) {
    for (const auto& e : events) {
      // The status that names the package is the sign that its download has begun; stopping
      // earlier would test a different part of the run.
      if (e.message == engine::kWmLauncherStatus && e.text.find("1.cpk") != std::string::npos) return true;
    }
    return false;
  }));
  StopAndExpectAQuietEnd(&process);
}

TEST_F(UpdateRunTest, StopDuringAnApplicationPostsNothingMoreAndKeepsTheVersion) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  sample.patches.resize(1);
  // 3000 extra items of 500 bytes make the application last long enough to be caught in the
  // middle. The fill letter goes round the alphabet: item 0 holds 'a', item 27 holds 'b' (27 % 26
  // = 1).
  for (int i = 0; i < 3000; ++i) {
    sample.patches[0].second["data\\model.cpk\\many\\i" + std::to_string(i) + ".bin"] = std::string(500, 'a' + i % 26);
  }
  Serve(sample);
  engine::Process process(root_.path());
  ASSERT_TRUE(process.AttachWindow(&notifier_));
  // Some way into the application (positions after "Decompressing" are percentages of items).
  ASSERT_TRUE(notifier_.WaitFor([](const Events& events) {
    bool applying = false;
    for (const auto& e : events) {
      // Stays true once an application status was seen. Positions before it belong to other work,
      // such as the download, and must not count.
      applying = applying || (e.message == engine::kWmLauncherStatus && e.lparam == 2);
      // From 5 to 99: some items have been handled, and the end has not been reached.
      if (applying && e.message == engine::kWmLauncherProgressPos && e.wparam >= 5 && e.wparam < 100) return true;
    }
    return false;
  }));
  StopAndExpectAQuietEnd(&process);
  // The packages are whole; the next run completes the patch.
  Installed();
  notifier_.Clear();
  engine::Process again(root_.path());
  // The stop left the version at 1.0, so this run takes up the same patch on packages that may
  // already hold some of its items.
  ASSERT_EQ(Run(&again), engine::RunOutcome::kFinished);
  EXPECT_EQ(testing_support::DescribeDifferences(testing_support::SampleExpected(sample_), Installed()), "");
}

TEST_F(UpdateRunTest, PatchNotFoundRetryGoesOnAndCancelEndsTheProgram) {
  Serve(testing_support::ThreePatchSample(3));
  // No patch starts at this version.
  ASSERT_TRUE(platform::WriteProfileString(root_.Path("launcher/launcher.ini"), "Launcher", "LocalGame", "0.9"));
  {
    ScriptedPrompter prompter;
    // One scripted answer, matched by the check below that exactly one question was asked.
    prompter.Expect(platform::Answer::kRetry);
    engine::Process process(root_.path());
    ASSERT_EQ(Run(&process), engine::RunOutcome::kFinished);
    ASSERT_EQ(prompter.prompts().size(), 1u);
    EXPECT_EQ(prompter.prompts()[0].buttons, platform::Buttons::kRetryCancel);
    EXPECT_NE(prompter.prompts()[0].text.find("No update is available"), std::string::npos);
    // Retry leads on without a patch: the stages are those of a run with nothing to apply, and the
    // version stays 0.9.
    EXPECT_EQ(Stages(), (std::vector<uint32_t>{0, 1, 102}));
    EXPECT_EQ(Setting("LocalGame"), "0.9");
  }
  {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kCancel);
    engine::Process process(root_.path());
    // Connect and RunUpdate keep the run on the test thread. Cancel ends the program, which shows
    // here as a ProcessEnded exception, and an exception thrown on the update thread could not be
    // caught by this test.
    ASSERT_TRUE(process.Connect(&notifier_));
    try {
      process.RunUpdate();
      ADD_FAILURE() << "the run went on after Cancel";
    } catch (const testing_support::ProcessEnded& ended) {
      EXPECT_EQ(ended.exitCode, 0);
    }
  }
}

TEST_F(UpdateRunTest, HostilePatchFailsTheRunAndChangesNothing) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  sample.patches.resize(1);
  // The path climbs out of the game folder: data, back to the root, then one level above it. The
  // file would land beside root_, which is where the last check looks.
  sample.patches[0].second["data\\..\\..\\outside.txt"] = "escaped";
  Serve(sample);
  // Taken after Serve has written the installation and before the run, as the state that must
  // still be there afterwards.
  const ItemMap before = Installed();
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kOk);
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_NE(prompter.prompts()[0].text.find("outside the game folder"), std::string::npos);
  EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  EXPECT_EQ(Count(engine::kWmLauncherFailed), 1u);
  EXPECT_EQ(platform::GetEnv()->GetPathKind(root_.Path("../outside.txt")), platform::PathKind::kNone);
}

TEST_F(UpdateRunTest, RunningGameClientCancelFailsTheRun) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  sample.patches.resize(1);
  Serve(sample);
  // The client counts as running while this mutex exists, so the variable has to live until the
  // run is over.
  auto client = platform::GetEnv()->CreateNamedMutex("Orin_client");
  ScriptedPrompter prompter;
  // The mutex is still held after Retry, so the same question comes a second time; Cancel then
  // fails the run.
  prompter.Expect(platform::Answer::kRetry);
  prompter.Expect(platform::Answer::kCancel);
  engine::Process process(root_.path());
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
  ASSERT_EQ(prompter.prompts().size(), 2u);
  EXPECT_EQ(prompter.prompts()[0].text, "The game is running. Close it, then choose Retry.");
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  // The downloaded package waits for the next run.
  EXPECT_EQ(platform::GetEnv()->GetPathKind(root_.Path("launcher/download/1.cpk")), platform::PathKind::kFile);
}

TEST_F(UpdateRunTest, NewerLauncherIsReplacedOnlyWhenItsSignatureIsTrusted) {
  UpdateSample sample = testing_support::ThreePatchSample(3);
  sample.latestLauncher = "L2";
  // Plain text after the first two letters, so it carries no signature and the run must refuse to
  // start it.
  sample.newLauncher = "MZ not a signed program";
  Serve(sample);
  {
    engine::Process process(root_.path());
    ASSERT_EQ(Run(&process), engine::RunOutcome::kFailed);
    EXPECT_EQ(Setting("LocalLauncher"), "L1");
    // The game version has not moved either: the launcher is dealt with before the patches, and
    // its refusal ends the run.
    EXPECT_EQ(Setting("LocalGame"), "1.0");
    EXPECT_EQ(Sent(engine::kWmLauncherLatestLauncher), std::vector<std::string>{"L2"});
    bool logged = false;
    for (const auto& e : notifier_.events()) {
      logged = logged || (e.message == engine::kWmLauncherLog && e.text.find("not started") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    ASSERT_FALSE(notifier_.events().empty());
    EXPECT_EQ(notifier_.events().back().message, engine::kWmLauncherFailed);
  }
  // A program that does not replace launchers goes on with the patches.
  notifier_.Clear();
  engine::Process process(root_.path());
  // Set before the run starts. The same server and installation now lead to 2.0, while the
  // launcher version stays L1.
  process.SetLauncherReplacement(false);
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFinished);
  EXPECT_EQ(Setting("LocalLauncher"), "L1");
  EXPECT_EQ(Setting("LocalGame"), "2.0");
}

TEST_F(UpdateRunTest, HiddenStartWaitsAndAStopEndsTheWaitSilently) {
  Serve(testing_support::ThreePatchSample(3));
  {
    engine::Process process(root_.path());
    process.SetStartMode(true, 300000);
    ASSERT_TRUE(process.AttachWindow(&notifier_));
    platform::GetEnv()->SleepMs(700);
    // After 700 ms no request has reached the server, so the delay holds back the whole run and
    // not just its messages.
    EXPECT_TRUE(server_.requests().empty());
    process.RequestStop();
    process.WaitForUpdateThread();
    EXPECT_EQ(process.outcome(), engine::RunOutcome::kEnded);
    // Not even stage 0 was reported, so a stop during the wait leaves no trace in the window.
    EXPECT_EQ(Stages(), std::vector<uint32_t>{});
  }
  // Showing the window starts the run.
  notifier_.Clear();
  engine::Process process(root_.path());
  process.SetStartMode(true, 300000);
  ASSERT_TRUE(process.AttachWindow(&notifier_));
  // Called after AttachWindow, while the delay may already be running; the wait below then ends
  // with a finished run instead of lasting the full delay.
  process.ClearStartDelay();
  process.WaitForUpdateThread();
  EXPECT_EQ(process.outcome(), engine::RunOutcome::kFinished);
}

}  // namespace

namespace {

TEST_F(UpdateRunTest, AdvertisementThreadRunsBesideTheRunUntilTheStop) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  sample.extraSettings = "FirstInit=1\r\n";
  Serve(sample);
  std::string document = files_["patchinfo.ini"];
  // 7 is the length of "popad=0". If the text were not in the document, find would give npos and
  // replace would throw, so a changed sample cannot go unnoticed.
  document.replace(document.find("popad=0"), 7, "popad=1\r\nad1url=http://ads.example/one");
  server_.RouteFile("/patchinfo.ini", document);

  // These three are declared before the process because the pop-up callback refers to them from
  // another thread; they must outlive the process that may call it.
  std::mutex mutex;
  std::condition_variable shownChanged;
  std::vector<std::string> shown;
  engine::Process process(root_.path());
  process.SetAdvertisementPopup([&](const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back(url);
    shownChanged.notify_all();
  });
  ASSERT_EQ(Run(&process), engine::RunOutcome::kFinished);
  {
    // The game never made a folder in config here: the first kind is due at the first evaluation.
    std::unique_lock<std::mutex> lock(mutex);
    // The end of the update run says nothing about the advertisement thread, so its first call is
    // waited for separately.
    ASSERT_TRUE(shownChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !shown.empty(); }));
  }
  EXPECT_FALSE(Setting("AdOneTime").empty());
  EXPECT_GT(process.lastPopupTick().load(), 0u);
  // The stop waits for the thread: afterwards nothing runs that could start a pop-up.
  process.RequestStop();
  // Locked only after RequestStop has returned. The callback takes the same mutex, so holding it
  // during the stop could leave both threads waiting for each other.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(shown, (std::vector<std::string>{"http://ads.example/one"}));
}

}  // namespace
