/*
 * Runs real download jobs against a local HTTP server that can misbehave on purpose, then checks
 * the bytes left on disk, the requests the server saw and the notifications the job posted. Tests
 * usually hand a job to Run, which starts it, waits for its end and stops it if it takes too long.
 * Tests that interrupt a job or use their own notifier call SetNotifyWindow, StartDownload,
 * RequestStop and Wait themselves, in that order. Clock, disk space, network and prompts are
 * process-wide, so replacements are installed before the job starts and stay in place until it has
 * ended.
 */
#include "downloader/HttpSocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

#include "engine/Notifications.h"
#include "tests/downloader/DownloaderTestUtil.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using downloader::HttpSocket;
using downloader_test::WaitUntil;
using testing_support::FaultHttpServer;
using testing_support::FileFault;
using testing_support::HttpConnection;
using testing_support::HttpRequest;
using Event = testing_support::RecordingNotifier::Event;

// These texts are compared exactly with what the job posts as kWmLauncherStatus, so a change of
// wording in the downloader has to be repeated here.
const char kConnecting[] = "Connecting...";
const char kConnectFail[] = "Connection failed";
const char kLost[] = "Connection lost";
const char kWriteFail[] = "Cannot write the file";

// The test framework builds a new fixture for each test, so request lists, events and the folder
// start out empty. A test that runs several jobs has to call notifier_.Clear() or filter requests
// by path to keep their results apart.
class HttpSocketTest : public ::testing::Test {
 protected:
  // Tests place partial files in this folder before a job runs. A fatal failure here makes the
  // framework skip the test body.
  void SetUp() override { ASSERT_TRUE(platform::MakeDirectories(root_.Path("launcher/download"))); }

  // Options for jobs that should fail over without delay: with minFailedAttemptMs at 0 a failed
  // attempt is not stretched by a pause. The pacing tests set it back to 1000.
  HttpSocket::Options Fast() {
    HttpSocket::Options o;
    o.rootDirectory = root_.path();
    o.minFailedAttemptMs = 0;
    return o;
  }

  // Runs one job to its end; a watchdog stops it if it takes longer than limitMs.
  void Run(HttpSocket& job, const std::string& urls, bool allowCache = true, int limitMs = 60000) {
    // The notifier is attached before the start, because the first events are posted as soon as
    // the job runs.
    job.SetNotifyWindow(&notifier_);
    job.StartDownload(urls, allowCache);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The lambda refers to locals of Run, so the thread must be joined on both ways out of this
    // function.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      // The predicate covers a job that ends before the watchdog starts to wait, as well as
      // spurious wake-ups; in both cases done decides, not the notification.
      if (!cv.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return done; })) {
        ADD_FAILURE() << "the job did not end in time";
        // Stopping the job lets Wait return below, so a hung download becomes a failed test
        // instead of a blocked test run.
        job.RequestStop();
      }
    });
    // Wait can throw, as when a cancelled prompt ends the process. Destroying a thread that is
    // still joinable would call std::terminate, so the watchdog is released and joined before the
    // exception goes on.
    try {
      job.Wait();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_all();
      watchdog.join();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
  }

  // Reads the file from the real folder under root_, independent of the localPath the job reports,
  // so both can be checked against each other.
  std::string Local(const std::string& name) { return testing_support::ReadFileBytes(root_.Path("launcher/download/" + name)); }
  void SetLocal(const std::string& name, const std::string& bytes) {
    testing_support::WriteFileBytes(root_.Path("launcher/download/" + name), bytes);
  }
  // True just for a plain file; a directory of that name does not count.
  bool LocalExists(const std::string& name) {
    return platform::GetEnv()->GetPathKind(root_.Path("launcher/download/" + name)) == platform::PathKind::kFile;
  }

  // Filters by message and keeps the order of posting, so the result can be compared with an
  // expected sequence.
  std::vector<Event> Events(uint32_t message) {
    std::vector<Event> out;
    for (const auto& e : notifier_.events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : Events(engine::kWmLauncherStatus)) out.push_back(e.text);
    return out;
  }
  // Counts exact matches: the comparison yields 0 or 1, which is added to n.
  int CountStatus(const std::string& text) {
    int n = 0;
    for (const auto& s : Statuses()) n += s == text;
    return n;
  }

  // Members are destroyed in reverse order, so the server goes first and table_ last. Jobs are
  // locals of the test bodies and are gone before any of these.
  downloader_test::TestTable table_;
  testing_support::TempDir root_;
  testing_support::RecordingNotifier notifier_;
  FaultHttpServer server_;
};

// Pins the complete event sequence of an undisturbed download: five fixed events, then the
// transfer's progress, then a closing position and the success text.
TEST_F(HttpSocketTest, DownloadsWholeFileAndReportsEachStepInOrder) {
  const std::string data = testing_support::RandomBytes(300000, 1);
  server_.RouteFile("/files/data.bin", data);
  HttpSocket job(Fast());
  // With allowCache false the request must carry the Cache-Control line that the resume test,
  // which leaves it true, checks to be absent.
  Run(job, server_.Url("/files/data.bin"), false);

  EXPECT_TRUE(job.succeeded());
  EXPECT_EQ(job.localPath(), "launcher\\download\\data.bin");
  EXPECT_TRUE(Local("data.bin") == data);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The whole head is compared, so header order, the missing space after some colons and the
  // absence of a Range line are all part of the expectation.
  EXPECT_EQ(server_.requests()[0].head,
            "GET /files/data.bin HTTP/1.1\r\nHost:127.0.0.1\r\nAccept:*/*\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nConnection:Keep-Alive\r\n"
            "Cache-Control: no-cache\r\n\r\n");

  const std::vector<Event> events = notifier_.events();
  // Five opening events plus the last two make seven, the least a transfer can post; the fixed
  // indexes below rely on it.
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(events[0].message, engine::kWmLauncherLog);
  // The request is logged before the connecting status, although it can be sent only once the
  // connection stands.
  EXPECT_EQ(events[0].text, server_.requests()[0].head);
  EXPECT_EQ(events[1].message, engine::kWmLauncherStatus);
  EXPECT_EQ(events[1].text, kConnecting);
  EXPECT_EQ(events[2].message, engine::kWmLauncherLog);
  EXPECT_EQ(events[2].text.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The logged answer ends with its blank line, which shows that no byte of the body slipped into
  // the log.
  EXPECT_EQ(events[2].text.substr(events[2].text.size() - 4), "\r\n\r\n");
  EXPECT_EQ(events[3].message, engine::kWmLauncherStatus);
  EXPECT_EQ(events[3].text, "Downloading " + platform::DisplayPath("launcher\\download\\data.bin") + " ...");
  EXPECT_EQ(events[4].message, engine::kWmLauncherProgressRange);
  EXPECT_EQ(events[4].wparam, 300000u);
  const size_t n = events.size();
  EXPECT_EQ(events[n - 2].message, engine::kWmLauncherProgressPos);
  EXPECT_EQ(events[n - 2].wparam, 300000u);
  EXPECT_EQ(events[n - 1].message, engine::kWmLauncherLog);
  EXPECT_EQ(events[n - 1].text, "download ok\r\n");
  // Checks the pairs between the opening events and the last two. With 11 events, i takes 5 and 7,
  // covering indexes 5 to 8 and leaving 9 and 10, the final position and the success text.
  for (size_t i = 5; i + 2 < n; i += 2) {
    // Speed and position travel in pairs during the transfer.
    EXPECT_EQ(events[i].message, engine::kWmLauncherSpeed) << i;
    EXPECT_EQ(events[i + 1].message, engine::kWmLauncherProgressPos) << i;
  }
  for (const auto& e : events) {
    if (e.isText) {
      // An lparam of 0 marks ordinary text; the reason of a failed attempt is logged with 1.
      EXPECT_EQ(e.lparam, 0);
    }
    // Progress and texts must be posted, not sent, so the job does not wait for the receiver.
    EXPECT_FALSE(e.sent);
  }
}

TEST_F(HttpSocketTest, ResumesFromTheLocalFileLength) {
  const std::string data = testing_support::RandomBytes(250000, 2);
  server_.RouteFile("/data.bin", data);
  // The first 100000 bytes are real content, so appending bytes 100000 to 249999 gives back the
  // whole file.
  SetLocal("data.bin", data.substr(0, 100000));
  HttpSocket job(Fast());
  Run(job, server_.Url("/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The line breaks on both sides make sure that the range is open-ended and stands on a line of
  // its own.
  EXPECT_NE(server_.requests()[0].head.find("\r\nRange: bytes=100000-\r\n"), std::string::npos);
  EXPECT_EQ(server_.requests()[0].head.find("Cache-Control"), std::string::npos);
  // The range is the whole file; positions count the resumed part too.
  ASSERT_EQ(Events(engine::kWmLauncherProgressRange).size(), 1u);
  EXPECT_EQ(Events(engine::kWmLauncherProgressRange)[0].wparam, 250000u);
  for (const auto& e : Events(engine::kWmLauncherProgressPos)) EXPECT_GE(e.wparam, 100000u);
}

// A local file of 5000 bytes makes the job ask for bytes from 5000 on, one past the last byte.
// Both possible answers have to be understood as "already complete".
TEST_F(HttpSocketTest, CompleteLocalFileSucceedsWithoutTransfer) {
  const std::string data = testing_support::RandomBytes(5000, 3);
  FileFault ignoring;
  ignoring.ignoreRange = true;
  struct Case { const char* path; FileFault fault; } cases[] = {
      {"/a/data.bin", FileFault()},  // 416 with "bytes */5000"
      {"/b/data.bin", ignoring},     // 200 whose length equals the local file
  };
  for (const Case& c : cases) {
    server_.RouteFile(c.path, data, c.fault);
    SetLocal("data.bin", data);
    // The notifier is shared by both cases; without this the second would also see the events of
    // the first.
    notifier_.Clear();
    HttpSocket job(Fast());
    Run(job, server_.Url(c.path));
    EXPECT_TRUE(job.succeeded()) << c.path;
    EXPECT_TRUE(Local("data.bin") == data) << c.path;
    EXPECT_EQ(CountStatus("Downloading " + platform::DisplayPath("launcher\\download\\data.bin") + " ..."), 0) << c.path;
    EXPECT_TRUE(Events(engine::kWmLauncherProgressRange).empty()) << c.path;
    ASSERT_FALSE(notifier_.events().empty()) << c.path;
    // Success is still announced, although neither a download status nor a progress range was
    // posted.
    EXPECT_EQ(notifier_.events().back().text, "download ok\r\n") << c.path;
  }
}

// The local file has 45000 bytes and the server's 40000, so the local one cannot be a beginning of
// it and must not be kept, even though its first 40000 bytes match.
TEST_F(HttpSocketTest, LocalFileLongerThanServersIsFetchedAgain) {
  const std::string data = testing_support::RandomBytes(40000, 4);
  FileFault ignoring;
  ignoring.ignoreRange = true;
  struct Case { const char* path; FileFault fault; size_t requests; } cases[] = {
      {"/a/data.bin", FileFault(), 2},  // 416 naming a smaller file: emptied, asked for again
      {"/b/data.bin", ignoring, 1},     // the whole file came anyway: it replaces the local one
  };
  for (const Case& c : cases) {
    server_.RouteFile(c.path, data, c.fault);
    SetLocal("data.bin", data + std::string(5000, 'z'));
    HttpSocket job(Fast());
    Run(job, server_.Url(c.path));
    EXPECT_TRUE(job.succeeded()) << c.path;
    EXPECT_TRUE(Local("data.bin") == data) << c.path;
    // Filtering by path keeps the two cases apart, since the server goes on collecting requests
    // through the loop.
    const auto requests = server_.requests(c.path);
    ASSERT_EQ(requests.size(), c.requests) << c.path;
    EXPECT_EQ(requests[0].rangeStart, 45000) << c.path;
    if (requests.size() == 2) {
      // The second request must come without a range: the local file was emptied, so the download
      // starts from the first byte.
      EXPECT_FALSE(requests[1].hasRange) << c.path;
    }
  }
}

TEST_F(HttpSocketTest, EmptyMirrorListEndsAtOnce) {
  HttpSocket job(Fast());
  // The list holds nothing but separators and blanks, so there is no mirror to try and neither an
  // event nor a request may appear.
  Run(job, " , ,,\t, ");
  EXPECT_FALSE(job.succeeded());
  EXPECT_TRUE(notifier_.events().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpSocketTest, RefusingMirrorIsSkippedAndMirrorsAreTakenInTurn) {
  const std::string data = testing_support::RandomBytes(10000, 5);
  server_.RouteFile("/data.bin", data);
  // Lets invented host names reach the local machine and records the names looked up, which shows
  // the order in which mirrors were tried.
  downloader_test::MapNetwork network;
  downloader_test::ScopedNetwork scoped(&network);
  const uint16_t refused = testing_support::RefusedPort();
  const std::string dead = "http://mirror-dead:" + std::to_string(refused) + "/data.bin";
  {
    HttpSocket job(Fast());
    // Blanks around the entries and the empty entry between the two commas must be dropped, not
    // counted as mirrors.
    Run(job, " " + dead + " ,, http://mirror-good:" + std::to_string(server_.port()) + "/data.bin ");
    EXPECT_TRUE(job.succeeded());
    EXPECT_TRUE(Local("data.bin") == data);
    // A refused mirror adds a connecting and a failed status and nothing else before the next one
    // is tried.
    EXPECT_EQ(Statuses(), (std::vector<std::string>{kConnecting, kConnectFail, kConnecting,
                                                    "Downloading " + platform::DisplayPath("launcher\\download\\data.bin") + " ..."}));
  }
  // Two dead mirrors: tried in turn, back to the first after the last, until stopped.
  notifier_.Clear();
  const std::string dead2 = "http://mirror-other:" + std::to_string(testing_support::RefusedPort()) + "/data.bin";
  HttpSocket job(Fast());
  job.SetNotifyWindow(&notifier_);
  job.StartDownload(dead + "," + dead2, true);
  // Five failures guarantee at least five recorded lookups, enough to see the list wrap around
  // twice.
  EXPECT_TRUE(WaitUntil([&] { return CountStatus(kConnectFail) >= 5; }));
  job.RequestStop();
  job.Wait();
  EXPECT_FALSE(job.succeeded());
  std::vector<std::string> names = network.names();
  // The first job looked up mirror-dead and mirror-good, one name each, before this job began.
  names.erase(names.begin(), names.begin() + 2);  // the first job's
  ASSERT_GE(names.size(), 5u);
  // Even positions belong to the first mirror and odd ones to the second, so the expected order is
  // dead, other, dead, other, dead.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(names[i], i % 2 ? "mirror-other" : "mirror-dead") << i;
}

TEST_F(HttpSocketTest, DroppedConnectionsResumeFromTheWrittenLength) {
  const std::string data = testing_support::RandomBytes(350000, 6);
  FileFault drop;
  // Each answer is cut after 100000 bytes of body. The 350000 bytes thus need four requests, and
  // the last one, with 50000 bytes left, gets through.
  drop.dropAfter = 100000;
  server_.RouteFile("/data.bin", data, drop);
  HttpSocket job(Fast());
  Run(job, server_.Url("/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  std::vector<int64_t> starts;
  for (const auto& r : server_.requests()) starts.push_back(r.rangeStart);
  // A rangeStart of -1 stands for a request without a range. Each later start equals the number of
  // bytes already written, so nothing is fetched twice or skipped.
  EXPECT_EQ(starts, (std::vector<int64_t>{-1, 100000, 200000, 300000}));
  EXPECT_EQ(CountStatus(kLost), 3);
}

TEST_F(HttpSocketTest, StalledBodyIsGivenUpAndResumed) {
  const std::string data = testing_support::RandomBytes(120000, 7);
  FileFault stall;
  stall.stallAfter = 50000;
  server_.RouteFile("/data.bin", data, stall);
  HttpSocket::Options options = Fast();
  // Silence in the body for this long counts as a lost connection, although the server has not
  // closed it.
  options.stallTimeoutMs = 400;
  HttpSocket job(options);
  Run(job, server_.Url("/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  std::vector<int64_t> starts;
  for (const auto& r : server_.requests()) starts.push_back(r.rangeStart);
  // 50000 bytes arrive per answer: the requests start at 0, 50000 and 100000, and the last 20000
  // bytes fit before the stall point. That leaves two losses.
  EXPECT_EQ(starts, (std::vector<int64_t>{-1, 50000, 100000}));
  EXPECT_EQ(CountStatus(kLost), 2);
}

TEST_F(HttpSocketTest, StallTimeOutDefaultsToSixSecondsOfTheClock) {
  // The clock runs 100 times faster than real time while the job sleeps, so waiting out the
  // default time-out costs little; what is checked is that it is counted on the platform clock.
  struct FastClock : platform::EnvWrapper {
    // The real environment is taken here, before ScopedEnv installs this one; otherwise the clock
    // would read itself.
    FastClock() : EnvWrapper(platform::GetEnv()), start(target()->TickMs()) {}
    // Starts at the real clock's value and stretches just the time since then: 60 real
    // milliseconds read as 6000, the default time-out.
    uint64_t TickMs() override { return start + (target()->TickMs() - start) * 100; }
    uint64_t start;
  } clock;
  const std::string data = testing_support::RandomBytes(60000, 8);
  FileFault stall;
  stall.stallAfter = 30000;
  server_.RouteFile("/data.bin", data, stall);
  downloader_test::ScopedEnv scoped(&clock);
  HttpSocket::Options options;
  options.rootDirectory = root_.path();
  options.minFailedAttemptMs = 0;
  options.headerTimeoutMs = 10000000;  // a header must never time out here
  HttpSocket job(options);
  // Waiting out six real seconds would trip the watchdog.
  Run(job, server_.Url("/data.bin"), true, 4000);
  EXPECT_TRUE(job.succeeded());
  // A lower bound only, because at this speed a real pause of 60 ms already counts as a stall and
  // a busy machine may cause more than one.
  EXPECT_GE(CountStatus(kLost), 1);
  EXPECT_TRUE(Local("data.bin") == data);
}

// A mirror that stays silent and one that breaks off inside the header are both left without a
// "Connection failed" or "Connection lost" status: the connection stood, but no body had begun.
TEST_F(HttpSocketTest, MissingHeaderMovesOnWithoutStatus) {
  const std::string data = testing_support::RandomBytes(10000, 9);
  // Holds the connection far longer than the 400 ms header time-out, so it is the job that has to
  // give up.
  server_.Route("/a/data.bin", [](const HttpRequest&, HttpConnection& c) { c.Hold(30000); });
  server_.Route("/b/data.bin", [](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Len");  // cut in the middle of the header
  });
  server_.RouteFile("/c/data.bin", data);
  HttpSocket::Options options = Fast();
  options.headerTimeoutMs = 400;
  HttpSocket job(options);
  Run(job, server_.Url("/a/data.bin") + "," + server_.Url("/b/data.bin") + "," + server_.Url("/c/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  // Three connecting statuses, one per mirror, and a single download status for the third.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{kConnecting, kConnecting, kConnecting,
                                                  "Downloading " + platform::DisplayPath("launcher\\download\\data.bin") + " ..."}));
}

TEST_F(HttpSocketTest, UnusableAnswersMoveToTheNextMirror) {
  const std::string data = testing_support::RandomBytes(20000, 10);
  server_.RouteFile("/good/data.bin", data);
  FileFault f404, f500, noLength, chunked, wrongRange;
  f404.status = 404;
  f500.status = 500;
  noLength.noLength = true;
  chunked.chunked = true;
  // This fault matters only for a ranged request, which is why its case below starts with a
  // partial local file.
  wrongRange.wrongContentRange = true;
  FileFault hugeLine;
  // One header line of about 3000 bytes is refused, while the header test further down accepts
  // some 2200 bytes spread over 40 lines.
  hugeLine.extraHeader = "X-Huge: " + std::string(3000, 'h') + "\r\n";
  FileFault bareLf;
  // cause: how the failed attempt is explained, after its URL.
  struct Case { const char* name; FileFault fault; bool partialLocal; const char* cause; } cases[] = {
      {"404", f404, false, "HTTP 404 Not Found"},
      {"500", f500, false, "HTTP 500 Internal Server Error"},
      {"nolength", noLength, false, "HTTP 200 OK without a size"},
      {"chunked", chunked, false, "HTTP 200 OK without a size"},
      {"wrongrange", wrongRange, true, "the server sent bytes from"},
      {"hugeline", hugeLine, false, "the response header"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/") + c.name + "/data.bin";
    server_.RouteFile(path, data, c.fault);
    // A leftover from the previous case would turn the request into a resume, so cases that expect
    // a plain request start without a local file.
    if (c.partialLocal) SetLocal("data.bin", data.substr(0, 1000));
    else platform::GetEnv()->DeleteFile(root_.Path("launcher/download/data.bin"));
    notifier_.Clear();
    HttpSocket job(Fast());
    // The good mirror comes second, so success shows that the job moved on, and the single request
    // to the first shows that it did not try there again.
    Run(job, server_.Url(path) + "," + server_.Url("/good/data.bin"));
    EXPECT_TRUE(job.succeeded()) << c.name;
    EXPECT_TRUE(Local("data.bin") == data) << c.name;
    EXPECT_EQ(server_.requests(path).size(), 1u) << c.name;
    EXPECT_EQ(CountStatus(kLost) + CountStatus(kWriteFail) + CountStatus(kConnectFail), 0) << c.name;
    EXPECT_EQ(job.failedAttempts(), 1u) << c.name;
    // rfind with position 0 tests for a prefix: the reason must begin with the URL and the cause,
    // and may go on with details.
    EXPECT_EQ(job.lastFailure().rfind(server_.Url(path) + ": " + c.cause, 0), 0u) << job.lastFailure();
  }
  // A header whose lines end in bare line feeds.
  server_.Route("/lf/data.bin", [](const HttpRequest&, HttpConnection& c) {
    // If this header were accepted, the job would end with the three bytes "abc"; the file's real
    // content below shows that the mirror was passed over.
    c.Send("HTTP/1.1 200 OK\nContent-Length: 3\n\nabc");
  });
  platform::GetEnv()->DeleteFile(root_.Path("launcher/download/data.bin"));
  HttpSocket job(Fast());
  Run(job, server_.Url("/lf/data.bin") + "," + server_.Url("/good/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
}

TEST_F(HttpSocketTest, ServerIgnoringTheRangeReplacesTheLocalFile) {
  const std::string data = testing_support::RandomBytes(80000, 11);
  FileFault ignoring;
  ignoring.ignoreRange = true;
  server_.RouteFile("/data.bin", data, ignoring);
  SetLocal("data.bin", std::string(30000, 'x'));  // not even a prefix of the file
  HttpSocket job(Fast());
  Run(job, server_.Url("/data.bin"));
  EXPECT_TRUE(job.succeeded());
  // The 200 answer carries the file from its first byte. Appending it to the 30000 local bytes
  // would give 110000, so the local file has to be rewritten from the start, within the same
  // request.
  EXPECT_TRUE(Local("data.bin") == data);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].rangeStart, 30000);
}

TEST_F(HttpSocketTest, LongAndSlowHeadersNeverReachTheFile) {
  const std::string data = testing_support::RandomBytes(30000, 12);
  FileFault longHeader;
  // Forty filler lines add 2190 bytes, so the header is unlikely to fit a small read buffer and
  // its end has to be found across reads.
  for (int i = 0; i < 40; ++i) longHeader.extraHeader += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  FileFault slowHeader;
  // The header trickles in 8 bytes at a time, so its closing blank line can be split between two
  // reads.
  slowHeader.headerStep = 8;
  slowHeader.headerDelayMs = 40;
  server_.RouteFile("/long/data.bin", data, longHeader);
  server_.RouteFile("/slow/data.bin", data, slowHeader);
  for (const char* path : {"/long/data.bin", "/slow/data.bin"}) {
    platform::GetEnv()->DeleteFile(root_.Path("launcher/download/data.bin"));
    HttpSocket::Options options = Fast();
    options.headerTimeoutMs = 1000;
    HttpSocket job(options);
    Run(job, server_.Url(path));
    EXPECT_TRUE(job.succeeded()) << path;
    EXPECT_TRUE(Local("data.bin") == data) << path;
    // A single request shows that neither header ran into the time-out or was refused.
    EXPECT_EQ(server_.requests(path).size(), 1u) << path;
  }
}

TEST_F(HttpSocketTest, RedirectsAreFollowedWithTheirLetterCase) {
  const std::string data = testing_support::RandomBytes(15000, 13);
  server_.RouteFile("/Files/Data.BIN", data);
  const std::string absolute = server_.Url("/Files/Data.BIN");
  // The first hop gives a relative address, the second an absolute one under a lower-case header
  // name; both forms must be understood.
  server_.Route("/r1", [](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 302 Found\r\nLocation: /r2\r\nContent-Length: 0\r\n\r\n");
  });
  server_.Route("/r2", [absolute](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 301 Moved Permanently\r\nlocation: " + absolute + "\r\nContent-Length: 0\r\n\r\n");
  });
  HttpSocket job(Fast());
  Run(job, server_.Url("/r1"));
  EXPECT_TRUE(job.succeeded());
  // The local name comes from the address that finally delivered the file, not from the "/r1" that
  // was asked for, and keeps its capitals.
  EXPECT_EQ(job.localPath(), "launcher\\download\\Data.BIN");
  EXPECT_EQ(job.urlText(), absolute);
  EXPECT_TRUE(Local("Data.BIN") == data);
  std::vector<std::string> targets;
  for (const auto& r : server_.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/r1", "/r2", "/Files/Data.BIN"}));
}

// With maxRedirects at 5 the job makes the first request and follows five redirects, six requests
// in all, alternating between the two paths. The sixth redirect is not followed and the next
// mirror is taken.
TEST_F(HttpSocketTest, RedirectLoopGivesTheMirrorUp) {
  const std::string data = testing_support::RandomBytes(15000, 14);
  server_.RouteFile("/good/data.bin", data);
  server_.Route("/loop1", [](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 302 Found\r\nLocation: /loop2\r\n\r\n");
  });
  server_.Route("/loop2", [](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 302 Found\r\nLocation: /loop1\r\n\r\n");
  });
  HttpSocket::Options options = Fast();
  options.maxRedirects = 5;
  HttpSocket job(options);
  Run(job, server_.Url("/loop1") + "," + server_.Url("/good/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  EXPECT_EQ(server_.requests("/loop1").size(), 3u);
  EXPECT_EQ(server_.requests("/loop2").size(), 3u);
}

// A name that cannot be used ends the whole job, unlike an unusable answer, which only costs the
// mirror.
TEST_F(HttpSocketTest, NamesThatAreNoPlainFileEndWithWriteFail) {
  // Names Windows would read as another name (a trailing dot or space, a short name, a device)
  // are no plain file names either.
  const char* const kPaths[] = {"/dir/", "/x/evil:stream", "/x/..", "/x/patch.journal.", "/x/LAUNCH~1.INI",
                                "/x/nul", "/x/con.txt"};
  for (const char* path : kPaths) server_.RouteFile(path, "hostile");
  for (const char* path : kPaths) {
    notifier_.Clear();
    HttpSocket job(Fast());
    // The same URL is listed twice, so a job that went on to the next mirror would show up as a
    // second request for the path.
    Run(job, server_.Url(path) + "," + server_.Url(path));
    EXPECT_FALSE(job.succeeded()) << path;
    EXPECT_EQ(server_.requests(path).size(), 1u) << path;  // ended, no next mirror
    ASSERT_FALSE(Statuses().empty());
    EXPECT_EQ(Statuses().back(), kWriteFail) << path;
    const auto log = Events(engine::kWmLauncherLog);
    ASSERT_EQ(log.size(), 3u) << path;  // request and header were logged, then why it ended
    EXPECT_EQ(log[0].lparam + log[1].lparam, 0) << path;
    EXPECT_EQ(log[2].lparam, 1) << path;
    EXPECT_EQ(log[2].text.rfind(server_.Url(path) + ": ", 0), 0u) << log[2].text;
    EXPECT_EQ(job.lastFailure() + "\r\n", log[2].text);
  }
  // On Windows "evil:stream" would create a file "evil" with a second stream, so the name before
  // the colon must not exist either.
  EXPECT_FALSE(LocalExists("evil"));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(root_.Path("launcher"), &entries));
  // Nothing but the download folder may be left in the launcher folder, which would catch a file
  // written under a shortened or changed name.
  for (const auto& e : entries) EXPECT_EQ(e.name, "download");
  // A backslash in the path is a separator too: the file stays inside the launcher folder.
  server_.RouteFile("/..\\..\\outside.bin", "inside");
  HttpSocket job(Fast());
  Run(job, server_.Url("/..\\..\\outside.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_EQ(job.localPath(), "launcher\\download\\outside.bin");
  EXPECT_EQ(Local("outside.bin"), "inside");
}

// Whatever name a URL or a redirect gives, the file lands in the download folder: the launcher's
// own files beside it stay as they were.
TEST_F(HttpSocketTest, RedirectsCannotNameTheLaunchersOwnFiles) {
  const char* const kOwnFiles[] = {"launcher.ini", "patch.journal", "launcher_table.xml", "serverinfo_back.xml",
                                   "launcher.exe", "kickstartS.exe", "LAUNCHER.INI"};
  for (const char* name : kOwnFiles) {
    const std::string own = root_.Path(std::string("launcher/") + name);
    testing_support::WriteFileBytes(own, "the launcher's own");
    const std::string target = std::string("/evil/") + name;
    server_.RouteFile(target, "hostile bytes");
    // The target is captured by value because the route stays registered after this pass of the
    // loop, when the local string is gone.
    server_.Route(std::string("/patch-") + name, [this, target](const HttpRequest&, HttpConnection& c) {
      c.Send("HTTP/1.1 302 Found\r\nLocation: " + server_.Url(target) + "\r\nContent-Length: 0\r\n\r\n");
    });
    HttpSocket job(Fast());
    Run(job, server_.Url(std::string("/patch-") + name));
    EXPECT_TRUE(job.succeeded()) << name;
    EXPECT_EQ(job.localPath(), std::string("launcher\\download\\") + name);
    // The served bytes do arrive, but in the download folder; together with the next check this
    // shows two separate files of the same name.
    EXPECT_EQ(Local(name), "hostile bytes") << name;
    EXPECT_EQ(testing_support::ReadFileBytes(own), "the launcher's own") << name;
    platform::GetEnv()->DeleteFile(own);
  }
}

// A prompter that frees disk space when asked to retry.
class FreeingPrompter : public platform::Prompter {
 public:
  // Installs itself and remembers the prompter it replaces. previous_ is declared last, so the
  // other members are ready by the time SetPrompter publishes this object. Since the former
  // prompter is put back on destruction, instances must end in the reverse order of their
  // creation.
  FreeingPrompter(downloader_test::FreeSpaceEnv* env, platform::Answer answer)
      : env_(env), answer_(answer), previous_(platform::SetPrompter(this)) {}
  ~FreeingPrompter() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt& prompt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    prompts_.push_back(prompt);
    // Space appears on the second prompt, not the first, so the job has to check again after a
    // retry and ask once more. The current prompt is already in the list when it is counted.
    if (answer_ == platform::Answer::kRetry && prompts_.size() == 2) env_->SetFree(uint64_t(1) << 40);
    return answer_;
  }
  std::vector<platform::Prompt> prompts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompts_;
  }

 private:
  std::mutex mutex_;
  // Not owned; the environment has to outlive the prompter.
  downloader_test::FreeSpaceEnv* env_;
  platform::Answer answer_;
  std::vector<platform::Prompt> prompts_;
  platform::Prompter* previous_;
};

// The job needs the missing 200000 bytes plus a reserve of 4096, so 204096 in all. With 200000
// free the file itself would fit, which shows that the reserve is counted and that the 100000
// local bytes are not.
TEST_F(HttpSocketTest, FullDiskAsksUntilThereIsRoomOrEndsTheProcess) {
  const std::string data = testing_support::RandomBytes(300000, 15);
  server_.RouteFile("/data.bin", data);
  SetLocal("data.bin", data.substr(0, 100000));
  downloader_test::FreeSpaceEnv env;
  env.SetFree(200000);  // 200000 + 4096 needed
  downloader_test::ScopedEnv scoped(&env);
  {
    FreeingPrompter prompter(&env, platform::Answer::kRetry);
    HttpSocket job(Fast());
    Run(job, server_.Url("/data.bin"));
    EXPECT_TRUE(job.succeeded());
    EXPECT_TRUE(Local("data.bin") == data);
    const auto prompts = prompter.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].text, "Not enough disk space: 204096bytes, please free some space");
    EXPECT_EQ(prompts[0].caption, "Warning");
    EXPECT_EQ(prompts[0].buttons, platform::Buttons::kRetryCancel);
  }
  // The prompter above raised the free space to 2 to the power of 40, so it has to be lowered
  // again for the cancelled run.
  env.SetFree(1000);
  // The first job completed the file; it is cut back so that there is something left to download.
  SetLocal("data.bin", data.substr(0, 100000));
  FreeingPrompter prompter(&env, platform::Answer::kCancel);
  HttpSocket job(Fast());
  try {
    // In the tests the end of the process arrives as an exception, which passes from Wait through
    // Run once the watchdog has been joined.
    Run(job, server_.Url("/data.bin"));
    ADD_FAILURE() << "Cancel must end the process";
  } catch (const testing_support::ProcessEnded& e) {
    EXPECT_EQ(e.exitCode, 0);
  }
  EXPECT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(Local("data.bin").size(), 100000u);  // nothing written, nothing cut
}

TEST_F(HttpSocketTest, UnresolvableHostIsRetriedWithoutChangingMirror) {
  const std::string data = testing_support::RandomBytes(10000, 16);
  server_.RouteFile("/a/data.bin", data);
  downloader_test::MapNetwork network;
  // The first three lookups fail and the fourth succeeds, hence four recorded names, all of them
  // the first mirror.
  network.FailFirst("mirror-a", 3);
  downloader_test::ScopedNetwork scopedNetwork(&network);
  testing_support::ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kOk);
  HttpSocket::Options options = Fast();
  options.hostRetryMs = 200;
  HttpSocket job(options);
  const std::string port = std::to_string(server_.port());
  // No route exists for the second mirror's path, so a job that changed mirrors could not get the
  // file there.
  Run(job, "http://mirror-a:" + port + "/a/data.bin,http://mirror-b:" + port + "/b/data.bin");
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  EXPECT_EQ(network.names(), std::vector<std::string>(4, "mirror-a"));
  // Three failed lookups lead to two prompts, so the count of prompts must not be taken for the
  // count of failures.
  ASSERT_EQ(prompter.prompts().size(), 2u);
  EXPECT_EQ(prompter.prompts()[0].text, "Cannot find the server mirror-a");
  EXPECT_EQ(prompter.prompts()[0].caption, "Error");
}

TEST_F(HttpSocketTest, FilesOver2GiBAreReportedInUnitsOf100Bytes) {
  // The shift is done in 64 bits, since 3 GiB does not fit a signed 32-bit value.
  const int64_t total = 3LL << 30;
  const std::string first = testing_support::RandomBytes(1 << 20, 17);
  server_.Route("/big.bin", [&](const HttpRequest&, HttpConnection& c) {
    // Announces 3 GiB but sends 1 MiB and then holds the connection, so large sizes are tested
    // without moving or storing that much data.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + first);
    c.Hold(30000);
  });
  // The job takes the free space from this environment, so the result does not depend on the disk
  // of the machine running the test.
  downloader_test::FreeSpaceEnv env;
  downloader_test::ScopedEnv scoped(&env);
  HttpSocket job(Fast());
  job.SetNotifyWindow(&notifier_);
  job.StartDownload(server_.Url("/big.bin"), true);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& e : Events(engine::kWmLauncherProgressPos))
      if (e.wparam == first.size() / 100) return true;
    return false;
  }));
  job.RequestStop();
  job.Wait();
  EXPECT_FALSE(job.succeeded());
  ASSERT_EQ(Events(engine::kWmLauncherProgressRange).size(), 1u);
  // 3221225472 bytes are reported as 32212254 units, and the received 1048576 bytes as 10485.
  // Range and position must use the same unit or the progress display would not fit.
  EXPECT_EQ(Events(engine::kWmLauncherProgressRange)[0].wparam, static_cast<uint32_t>(total / 100));
  for (const auto& e : Events(engine::kWmLauncherProgressPos)) EXPECT_LE(e.wparam, first.size() / 100);
  for (const auto& e : Events(engine::kWmLauncherSpeed)) {
    // The speed message carries the remaining size in KiB in its lparam: from 3145728 before the
    // first byte down to 3144704 after the 1 MiB that arrives. It is not divided by 100.
    EXPECT_LE(e.lparam, total / 1024);
    EXPECT_GE(e.lparam, (total - static_cast<int64_t>(first.size())) / 1024);
  }
  // The file holds just what was received; it is not extended to the announced size in advance.
  EXPECT_TRUE(Local("big.bin") == first);
}

TEST_F(HttpSocketTest, StopIsSeenDuringTheBodyAndALaterJobResumes) {
  const std::string data = testing_support::RandomBytes(4 << 20, 18);
  server_.Route("/data.bin", [&](const HttpRequest& r, HttpConnection& c) {
    // One handler serves both jobs: a start of 0 gives a plain 200, anything else a 206. From byte
    // 1048576 it announces "1048576-4194303/4194304" and 3145728 bytes of content.
    const size_t start = r.hasRange ? static_cast<size_t>(r.rangeStart) : 0;
    std::string head = "HTTP/1.1 " + std::string(start ? "206 Partial Content\r\nContent-Range: bytes " +
                                                             std::to_string(start) + "-" + std::to_string(data.size() - 1) +
                                                             "/" + std::to_string(data.size())
                                                       : "200 OK") +
                       "\r\nContent-Length: " + std::to_string(data.size() - start) + "\r\n\r\n";
    c.Send(head);
    // 4 MiB in pieces of 64 KiB, 20 ms apart, take more than a second, which leaves time to stop
    // the job in the middle.
    c.SendSlowly(data.substr(start), 64 * 1024, 20);
  });
  {
    HttpSocket job(Fast());
    job.SetNotifyWindow(&notifier_);
    job.StartDownload(server_.Url("/data.bin"), true);
    EXPECT_TRUE(WaitUntil([&] {
      const auto pos = Events(engine::kWmLauncherProgressPos);
      return !pos.empty() && pos.back().wparam >= (1u << 20);
    }));
    job.RequestStop();
    job.Wait();
    EXPECT_FALSE(job.succeeded());
    // Once stopped, a job ends before its first attempt.
    const size_t before = server_.requests().size();
    job.StartDownload(server_.Url("/data.bin"), true);
    job.Wait();
    EXPECT_FALSE(job.succeeded());
    EXPECT_EQ(server_.requests().size(), before);
  }
  const std::string partial = Local("data.bin");
  ASSERT_GE(partial.size(), 1u << 20);
  // The file must be incomplete here, otherwise the second job would have nothing to resume.
  ASSERT_LT(partial.size(), data.size());
  EXPECT_TRUE(partial == data.substr(0, partial.size()));
  // A new object is needed, because the stop request of the old one stays in force for later
  // starts.
  HttpSocket job(Fast());
  Run(job, server_.Url("/data.bin"));
  EXPECT_TRUE(job.succeeded());
  EXPECT_TRUE(Local("data.bin") == data);
  ASSERT_FALSE(server_.requests().empty());
  // The last request starts at the exact length of the partial file, so the stop neither lost
  // written bytes nor left a gap.
  EXPECT_EQ(server_.requests().back().rangeStart, static_cast<int64_t>(partial.size()));
}

TEST_F(HttpSocketTest, ProgressPairsAreAtLeast50MsApart) {
  const std::string data = testing_support::RandomBytes(3 << 20, 19);
  server_.Route("/data.bin", [&](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    // 96 pieces of 32 KiB, 10 ms apart, stretch the transfer to about a second, so several
    // progress reports fall due.
    c.SendSlowly(data, 32 * 1024, 10);
  });
  HttpSocket job(Fast());
  // Taken before the job starts, so the measured time includes connecting and makes the limit
  // below slightly generous, not too tight.
  const auto start = std::chrono::steady_clock::now();
  Run(job, server_.Url("/data.bin"));
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(job.succeeded());
  const auto speeds = Events(engine::kWmLauncherSpeed);
  EXPECT_GE(speeds.size(), 2u);
  // One report per full 50 ms plus the first one: a run of 960 ms allows 19 + 1 = 20.
  EXPECT_LE(static_cast<long long>(speeds.size()), elapsedMs / 50 + 1);
  // The lparam is the size still to come, so it may stay equal but must not grow within one
  // transfer.
  for (size_t i = 1; i < speeds.size(); ++i) EXPECT_LE(speeds[i].lparam, speeds[i - 1].lparam);
}

// Records the clock of every attempt's start ("Connecting...") and the reasons of failed attempts.
class FailureClock : public platform::Notifier {
 public:
  void Post(uint32_t, uint32_t, int32_t) override {}
  void PostText(uint32_t message, const std::string& text, int32_t lparam) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads the clock through the installed environment, so with a replaced clock the ticks follow
    // the job's own idea of time.
    if (message == engine::kWmLauncherStatus && text == kConnecting) ticks_.push_back(platform::GetEnv()->TickMs());
    // Request and answer texts are logged with an lparam of 0; the value 1 picks out the reasons
    // of failed attempts.
    if (message == engine::kWmLauncherLog && lparam == 1) causes_.push_back(text);
  }
  void SendText(uint32_t, const std::string&) override {}
  std::vector<uint64_t> ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  std::vector<std::string> causes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return causes_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<uint64_t> ticks_;
  std::vector<std::string> causes_;
};

// Seven attempts have six pauses between them, 31 seconds of clock time in all. The limit on
// failed attempts ends the job, so no stop request is needed.
TEST_F(HttpSocketTest, FailedAttemptsArePacedWithAGrowingPauseAndALimitEndsTheJob) {
  downloader_test::JumpingClockEnv clock;
  downloader_test::ScopedEnv scoped(&clock);
  HttpSocket::Options options = Fast();
  options.minFailedAttemptMs = 1000;
  options.maxFailurePauseMs = 8000;
  options.maxFailedAttempts = 7;
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::RefusedPort()) + "/data.bin";
  HttpSocket job(options);
  FailureClock failures;
  job.SetNotifyWindow(&failures);
  const uint64_t started = clock.TickMs();
  job.StartDownload(url + "," + url, true);  // two mirrors: the pause does not depend on the mirror
  // The notifier is declared after the job and is destroyed before it, so the job must have ended
  // before the test leaves this scope.
  job.Wait();
  EXPECT_FALSE(job.succeeded());
  EXPECT_EQ(job.failedAttempts(), 7u);
  const auto ticks = failures.ticks();
  ASSERT_EQ(ticks.size(), 7u);
  // Pauses of 1, 2, 4, 8 s and then the cap. The clock also counts the real time the attempts and
  // the pauses' slices take, so the upper bound only says that no pause doubled once more.
  // The first pause runs from the start of the first attempt, which comes a little before its
  // notice (on a busy machine, a few milliseconds): it is measured from before the job started.
  // The later ones run from the end of the failed attempt, which comes after its notice.
  EXPECT_GE(ticks[1] - started, 1000u);
  const uint64_t expected[] = {1000, 2000, 4000, 8000, 8000, 8000};
  // The gap before attempt i belongs to expected[i - 1]: for i = 4 it must be at least 8000 and
  // below 16000. The first gap gets just the upper bound here, as its lower bound was checked
  // above.
  for (size_t i = 1; i < ticks.size(); ++i) {
    if (i > 1) EXPECT_GE(ticks[i] - ticks[i - 1], expected[i - 1]) << i;
    EXPECT_LT(ticks[i] - ticks[i - 1], 2 * expected[i - 1]) << i;
  }
  const auto causes = failures.causes();
  ASSERT_EQ(causes.size(), 7u);
  const std::string prefix = url + ": cannot connect to 127.0.0.1: ";
  EXPECT_EQ(causes.back().rfind(prefix, 0), 0u) << causes.back();
  // The text after the prefix comes from the system and varies, so the test asks only that there
  // is some.
  EXPECT_GT(job.lastFailure().size(), prefix.size());
  EXPECT_EQ(job.lastFailure() + "\r\n", causes.back());
}

TEST_F(HttpSocketTest, FailingMirrorsAreNotRetriedInAHotLoop) {
  HttpSocket::Options options = Fast();
  options.minFailedAttemptMs = 1000;
  HttpSocket job(options);
  job.SetNotifyWindow(&notifier_);
  job.StartDownload("http://127.0.0.1:" + std::to_string(testing_support::RefusedPort()) + "/data.bin", true);
  // Uses the real clock: attempts start at about 0 and 1000 ms, and a third fits into the 2500 ms
  // only if the second pause is no longer than the first. Without pauses, refused connections
  // would pile up far beyond the upper limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  job.RequestStop();
  job.Wait();
  const int fails = CountStatus(kConnectFail);
  EXPECT_GE(fails, 2);
  EXPECT_LE(fails, 3);
}

}  // namespace

namespace {

TEST_F(HttpSocketTest, SocketThatCannotBeCreatedFailsEachAttemptWithOnePrompt) {
  struct NoSockets : platform::NetworkWrapper {
    // Wraps the network in use before ScopedNetwork installs this one, so calls other than the
    // creation of a socket still have something to go to.
    NoSockets() : NetworkWrapper(platform::GetNetwork()) {}
    std::unique_ptr<platform::Socket> NewTcpSocket() override { return nullptr; }
  } network;
  downloader_test::ScopedNetwork scoped(&network);
  testing_support::ScriptedPrompter prompter;
  // The prompt asks whether to continue; answering yes keeps the job running into further
  // attempts.
  prompter.SetDefault(platform::Answer::kYes);
  HttpSocket job(Fast());
  job.SetNotifyWindow(&notifier_);
  job.StartDownload(server_.Url("/data.bin"), true);
  EXPECT_TRUE(WaitUntil([&] { return CountStatus(kConnectFail) >= 3; }));
  job.RequestStop();
  job.Wait();
  EXPECT_FALSE(job.succeeded());
  // Read after Wait, when neither count can change any more. The connecting status is posted even
  // if there is no socket, so it counts the attempts.
  const int attempts = CountStatus(kConnecting);
  const auto prompts = prompter.prompts();
  ASSERT_EQ(static_cast<int>(prompts.size()), attempts);
  EXPECT_EQ(prompts[0].text, "could not create socket\r\n\r\nContinue?");
}

}  // namespace
