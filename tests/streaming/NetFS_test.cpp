/*
 * Reads byte ranges through NetFSMgr and NetFSChannel from a local HTTP server that can be told to
 * misbehave, then checks the bytes, the requests made and the results reported. A typical test
 * serves an object, connects to the server's port, reads a range and compares the buffer with the
 * same slice of the object. Both readers keep process-wide state, reached through a singleton or
 * static calls, so the fixture resets it before and after its tests. Tests that stop a read run it
 * on a second thread and wait until the server has seen the request. Tests of waiting swap in a
 * clock that moves on sleep, so sleeps can be counted exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/HttpClient.h"
#include "engine/StreamingHooks.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/RateWindow.h"
#include "tests/streaming/StreamingTestUtil.h"
#include "tests/support/TestSupport.h"

using streaming::NetFSChannel;
using streaming::NetFSMgr;
using streaming_test::Misbehave;
using streaming_test::RangeAsked;
using testing_support::FaultHttpServer;
using testing_support::RandomBytes;

namespace {

// Collects the debug texts sent while it lives. The listener holds a pointer to this object, so
// the destructor detaches it before the list and the mutex are destroyed. There is one listener
// slot, so two of these must not overlap.
class DebugLog {
 public:
  DebugLog() {
    platform::SetDebugListenerForTesting([this](const std::string& t) {
      // The lock lets a text arrive on another thread while the test is counting.
      std::lock_guard<std::mutex> l(m_);
      texts_.push_back(t);
    });
  }
  ~DebugLog() { platform::SetDebugListenerForTesting(nullptr); }
  // Counts texts equal to the whole given text, so a message with anything added to it would count
  // as zero.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

class NetFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetFSMgr::Instance().ResetForTesting();
    NetFSChannel::ResetForTesting();
    // The largest 32-bit limit keeps the shared rate window from slowing tests that run on the
    // real clock. The speed limit test sets its own value.
    engine::SetStreamingRateLimit(0xFFFFFFFFu);
    // Long enough for the ranges read below, the furthest of which ends at byte 201000. Random
    // content makes a read from a wrong offset show up as different bytes.
    object_ = RandomBytes(300000, 7);
  }
  void TearDown() override {
    engine::ResetStreamingHooksForTesting();
    NetFSMgr::Instance().ResetForTesting();
    NetFSChannel::ResetForTesting();
  }
  std::string object_;
};

}  // namespace

TEST(RangeHeaderTest, OffsetsArePrintedUnsigned64Bit) {
  // The ends lie around the 32-bit edges. A signed 32-bit print would turn 2147483664 negative,
  // and a cut to 32 bits would turn 4294967312 into 16.
  const struct {
    uint64_t first, last;
    const char* text;
  } cases[] = {
      {0, 143, "Range:bytes=0-143"},
      {0x7FFFFFFFull, 0x80000010ull, "Range:bytes=2147483647-2147483664"},
      {0xFFFFFFF0ull, 0x100000010ull, "Range:bytes=4294967280-4294967312"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, streaming::RangeHeader(c.first, c.last));
}

TEST(HttpObjectPathTest, BackslashesBecomeSlashesAndOtherBytesAreEscaped) {
  // A path without a leading separator gets one slash put in front; the next case shows that a
  // leading backslash does not become two.
  EXPECT_EQ("/v1.0/data/system.cpk", platform::HttpObjectPath("v1.0\\data\\system.cpk"));
  EXPECT_EQ("/a%20b/%25/%FF", platform::HttpObjectPath("\\a b\\%\\\xff"));
}

TEST_F(NetFSTest, ReadsExactlyTheAskedRangeFromTheObjectPath) {
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/v1/data/system.cpk", &object_);
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
  std::string buffer(144, '\0');
  ASSERT_TRUE(NetFSMgr::Instance().ReadRange(&buffer[0], 0, "v1\\data\\system.cpk", 144));
  EXPECT_EQ(object_.substr(0, 144), buffer);
  buffer.assign(5000, '\0');
  // The second read starts at an odd offset deep in the object, so a reader that began at zero or
  // rounded the offset would return other bytes.
  ASSERT_TRUE(NetFSMgr::Instance().ReadRange(&buffer[0], 123457, "v1\\data\\system.cpk", 5000));
  EXPECT_EQ(object_.substr(123457, 5000), buffer);
  const auto requests = server.requests("/v1/data/system.cpk");
  // One request for each read: a good answer is not asked for again.
  ASSERT_EQ(2u, requests.size());
  RangeAsked r = streaming_test::ParseRange(requests[0].head);
  EXPECT_EQ(0, r.first);
  EXPECT_EQ(143, r.last);
  r = streaming_test::ParseRange(requests[1].head);
  EXPECT_EQ(123457, r.first);
  // The last byte of a range is inclusive: 123457 + 5000 - 1 = 128456.
  EXPECT_EQ(128456, r.last);
}

TEST_F(NetFSTest, ServerIgnoringTheRangeStillGivesTheRangesBytes) {
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object_, [](int, const RangeAsked&) {
    Misbehave m;
    // The answer starts at the object's first byte, so the reader must pass over 200000 bytes
    // before it fills the buffer.
    m.ignoreRange = true;
    return m;
  });
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
  std::string buffer(1000, '\0');
  ASSERT_TRUE(NetFSMgr::Instance().ReadRange(&buffer[0], 200000, "o", 1000));
  EXPECT_EQ(object_.substr(200000, 1000), buffer);
}

TEST_F(NetFSTest, FailuresAreRetriedThreeTimesThenReported) {
  // Pairs each fault with the debug text its failed attempt must leave. Both wrong statuses share
  // one text, while a short length and a cut body have their own.
  const struct {
    const char* name;
    Misbehave fault;
    const char* debugText;
  } cases[] = {
      {"short length", [] { Misbehave m; m.shortLength = 1; return m; }(), "NetFSMgr::Read -- dwAvailableSize < dwSize"},
      {"404", [] { Misbehave m; m.status = 404; return m; }(), "NetFSMgr::Read -- HTTP_QUERY_STATUS_CODE failed"},
      {"500", [] { Misbehave m; m.status = 500; return m; }(), "NetFSMgr::Read -- HTTP_QUERY_STATUS_CODE failed"},
      {"cut", [] { Misbehave m; m.cutAfter = 100; return m; }(), "NetFSMgr::Read -- InternetReadFile failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has a new server on its own port, so the manager starts afresh before Init points
    // it there.
    NetFSMgr::Instance().ResetForTesting();
    DebugLog log;
    FaultHttpServer server;
    const Misbehave fault = c.fault;
    streaming_test::ServeObject(server, "/o", &object_, [fault](int, const RangeAsked&) { return fault; });
    ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
    std::string buffer(1000, '\0');
    EXPECT_FALSE(NetFSMgr::Instance().ReadRange(&buffer[0], 10, "o", 1000));
    // Three requests in all, the first attempt and two more, with one debug text for each.
    EXPECT_EQ(3u, server.requests("/o").size());
    EXPECT_EQ(3, log.Count(c.debugText));
  }
}

TEST_F(NetFSTest, ThirdAttemptSucceedsAfterTwoCuts) {
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object_, [](int n, const RangeAsked&) {
    Misbehave m;
    // Requests are numbered from 0, so 0 and 1 are cut after 10 bytes and number 2 is served
    // whole.
    if (n < 2) m.cutAfter = 10;
    return m;
  });
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
  std::string buffer(4000, '\0');
  ASSERT_TRUE(NetFSMgr::Instance().ReadRange(&buffer[0], 77, "o", 4000));
  // The whole buffer is compared, so bytes left by the cut attempts must not shift or replace
  // those of the last one.
  EXPECT_EQ(object_.substr(77, 4000), buffer);
}

TEST_F(NetFSTest, SizeZeroAndStopFailWithoutARequestOrPrompt) {
  testing_support::ScriptedPrompter prompter;  // any prompt fails the test
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object_);
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
  char buffer[16];
  // The manager is connected at this point, so the zero size alone causes the refusal.
  EXPECT_FALSE(NetFSMgr::Instance().ReadRange(buffer, 0, "o", 0));
  NetFSMgr::Instance().Stop();
  // The size is valid now, so this refusal comes from the stop.
  EXPECT_FALSE(NetFSMgr::Instance().ReadRange(buffer, 0, "o", 16));
  EXPECT_EQ(0u, server.requests().size());
  EXPECT_TRUE(prompter.prompts().empty());
}

TEST_F(NetFSTest, StopEndsAReadBlockedOnAStalledServer) {
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object_, [](int, const RangeAsked&) {
    Misbehave m;
    m.stallAfter = 100;
    return m;
  });
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", server.port()));
  // -1 means the read has not returned yet; the thread then stores 1 for success or 0 for failure.
  std::atomic<int> result{-1};
  std::string buffer(5000, '\0');
  std::thread reader([&] { result = NetFSMgr::Instance().ReadRange(&buffer[0], 0, "o", 5000) ? 1 : 0; });
  while (server.requests("/o").empty()) platform::GetEnv()->SleepMs(5);
  // Stop comes after the server has recorded the request. An earlier stop could be refused up
  // front, which the test above covers, and would not show that a read under way ends.
  NetFSMgr::Instance().Stop();
  // The thread uses the local buffer and result, so it must be joined before they go out of scope.
  // A read that ignored the stop would hang here.
  reader.join();
  EXPECT_EQ(0, result.load());
  // A stopped read counts as ended, not as a failed attempt, so no second request follows.
  EXPECT_EQ(1u, server.requests("/o").size());
}

TEST_F(NetFSTest, UnreachableServerShowsTheSeekMessageOnlyWithoutAServer) {
  testing_support::ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kYes);
  char buffer[16];
  // No Init: no request can be opened.
  EXPECT_FALSE(NetFSMgr::Instance().ReadRange(buffer, 5000000000ull, "v1\\data\\a.cpk", 16));
  ASSERT_EQ(1u, prompter.prompts().size());
  // The offset is above 32 bits: cut to 32 bits, 5000000000 would be shown as 705032704. The path
  // appears as the caller gave it, with its backslashes.
  EXPECT_NE(std::string::npos,
            prompter.prompts()[0].text.find("Could not seek table from the CPK v1\\data\\a.cpk, seekpos=5000000000"));
  // A refused connection is a failed attempt, retried, not a prompt.
  ASSERT_TRUE(NetFSMgr::Instance().Init("127.0.0.1", testing_support::RefusedPort()));
  EXPECT_FALSE(NetFSMgr::Instance().ReadRange(buffer, 0, "o", 16));
  // Still the one prompt from the first read.
  EXPECT_EQ(1u, prompter.prompts().size());
}

TEST_F(NetFSTest, ChannelReadsRunsAndTellsOpenFromBodyFailures) {
  FaultHttpServer server;
  // Atomic because the server's callback reads it while the test changes it between reads.
  std::atomic<int> mode{0};
  streaming_test::ServeObject(server, "/v/data/m.cpk", &object_, [&mode](int, const RangeAsked&) {
    Misbehave m;
    switch (mode.load()) {
      case 1: m.status = 404; break;
      case 2: m.cutAfter = 1000; break;
      case 3: m.ignoreRange = true; break;
      case 4: m.status = 416; break;
    }
    return m;
  });
  NetFSChannel::OpenRoot();
  NetFSChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  std::string buffer(200000, '\0');
  uint32_t got = 0;
  const struct {
    int mode;
    uint32_t capacity;
    NetFSChannel::Result result;
    int status;
  } cases[] = {
      {0, 200000, NetFSChannel::Result::kOk, 206},
      {1, 200000, NetFSChannel::Result::kOpenFailed, 404},
      {2, 200000, NetFSChannel::Result::kBodyFailed, 206},
      {3, 200000, NetFSChannel::Result::kOk, 200},
      {4, 200000, NetFSChannel::Result::kOpenFailed, 416},
      {0, 50000, NetFSChannel::Result::kBodyFailed, 206},  // longer than the buffer
  };
  // The cases share one channel, so each also shows that the failure before it does not spoil the
  // next read: mode 3 succeeds right after a cut body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode = c.mode;
    buffer.assign(200000, '\0');
    EXPECT_EQ(c.result, channel.ReadRange("v\\data\\m.cpk", 70000, 100000, &buffer[0], c.capacity, &got));
    // The status separates the two failures: a body that is cut or too long has already been
    // answered with 206, while an open failure keeps the refusing status.
    EXPECT_EQ(c.status, channel.lastStatus());
    if (c.result == NetFSChannel::Result::kOk) {
      EXPECT_EQ(100000u, got);
      EXPECT_EQ(object_.substr(70000, 100000), buffer.substr(0, 100000));
    }
    // Holds for failures too: with room for 50000 bytes and 100000 on the way, the count must stay
    // within the buffer.
    EXPECT_LE(got, c.capacity);
  }
}

TEST_F(NetFSTest, ChannelWakeEndsAStalledRequest) {
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object_, [](int, const RangeAsked&) {
    Misbehave m;
    m.stallAfter = 10;
    return m;
  });
  NetFSChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  std::string buffer(1000, '\0');
  std::atomic<int> result{-1};
  std::thread worker([&] {
    uint32_t got = 0;
    result = static_cast<int>(channel.ReadRange("o", 0, 1000, &buffer[0], 1000, &got));
  });
  while (server.requests("/o").empty()) platform::GetEnv()->SleepMs(5);
  // The stop is set before the wake, so a worker released by the wake already finds it and reports
  // kStopped instead of a body failure.
  NetFSChannel::SetStreamingStop();
  channel.Wake();
  worker.join();
  EXPECT_EQ(static_cast<int>(NetFSChannel::Result::kStopped), result.load());
}

namespace {
// A clock that moves only when the code sleeps or the test says so.
class FakeClockEnv : public platform::EnvWrapper {
 public:
  FakeClockEnv() : EnvWrapper(platform::GetEnv()) {}
  uint64_t TickMs() override { return now_.load(); }
  // Returns at once but moves the clock as if the wait had happened, so code that sleeps towards a
  // tick gets there. The total lets a test check how long was slept.
  void SleepMs(uint32_t ms) override {
    slept_ += ms;
    now_ += ms;
  }
  std::atomic<uint64_t> now_{100000};
  std::atomic<uint64_t> slept_{0};
};
}  // namespace

TEST(RateWindowTest, SleepsToTheWindowsEndOnlyWhenOverTheLimit) {
  FakeClockEnv env;
  platform::Env* previous = platform::SetEnvForTesting(&env);
  {
    streaming::RateWindow window(5000);
    window.Account(3000);
    window.Account(2000);  // exactly the limit: no sleep
    EXPECT_EQ(0u, env.slept_.load());
    env.now_ += 300;
    window.Account(1);  // over: sleeps the remaining 700 ms of the window
    EXPECT_EQ(700u, env.slept_.load());
    window.Account(10);  // a new window begins: 5001 becomes the previous count
    EXPECT_EQ(5001u, window.previous());
    EXPECT_EQ(10u, window.current());
    // The speed is the count of the last ended window, not the 10 bytes of the running one.
    EXPECT_EQ(5001u, window.Speed());
    env.now_ += 2001;
    EXPECT_EQ(0u, window.Speed());  // stale
    env.slept_ = 0;
    window.Account(6000);  // a fresh window over the limit sleeps a full second
    EXPECT_EQ(1000u, env.slept_.load());
  }
  platform::SetEnvForTesting(previous);
}

TEST(RateWindowTest, StreamingLimitFollowsTheSpeedSetting) {
  engine::ResetStreamingHooksForTesting();
  EXPECT_EQ(5000u, NetFSChannel::StreamingRate().limit());
  // The shared window must take up a changed setting without being reset.
  engine::SetStreamingRateLimit(2048);
  EXPECT_EQ(2048u, NetFSChannel::StreamingRate().limit());
  engine::ResetStreamingHooksForTesting();
}

// The client hands a body over in blocks of many KiB; the speed limit must still hold per window,
// up to one small piece per reader, and the shown speed (the last window's count) with it.
TEST_F(NetFSTest, ChannelKeepsEveryWindowWithinTheSpeedLimit) {
  // 1536000 bytes are 3.75 windows at the 409600 limit set below.
  const std::string object = RandomBytes(1536000, 11);
  FaultHttpServer server;
  streaming_test::ServeObject(server, "/o", &object);
  NetFSChannel::OpenRoot();
  NetFSChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  FakeClockEnv env;
  platform::Env* previous = platform::SetEnvForTesting(&env);
  const uint32_t limit = 400 * 1024;  // a speed setting of 400 KiB/s
  engine::SetStreamingRateLimit(limit);
  // The window is shared, so it is reset after the clock swap; a count or start time taken on the
  // real clock would distort the first window.
  NetFSChannel::StreamingRate().Reset();
  std::vector<uint32_t> windows;  // the count of every window that ended during the read
  std::string buffer(object.size(), '\0');
  uint32_t got = 0;
  const uint64_t began = env.now_.load();
  const NetFSChannel::Result result =
      channel.ReadRange("o", 0, static_cast<uint32_t>(object.size()), &buffer[0], static_cast<uint32_t>(buffer.size()),
                        &got, [&](uint32_t) {
                          const uint32_t last = NetFSChannel::StreamingRate().previous();
                          // previous() changes when a window ends, so a value is stored when it
                          // differs from the last one. Neighbouring windows with equal counts are
                          // stored once, which is enough for an upper bound.
                          if (windows.empty() || windows.back() != last) windows.push_back(last);
                          return true;
                        });
  const uint64_t took = env.now_.load() - began;
  env.now_ += 1000;
  NetFSChannel::StreamingRate().Account(0);  // ends the last window
  windows.push_back(NetFSChannel::StreamingRate().previous());
  // The real clock goes back before the first ASSERT, because a failing ASSERT leaves the function
  // and the global pointer would then refer to a dead local.
  platform::SetEnvForTesting(previous);
  ASSERT_EQ(NetFSChannel::Result::kOk, result);
  EXPECT_EQ(object, buffer);
  for (uint32_t w : windows) EXPECT_LE(w, limit + 1024);
  // 1536000 bytes at 409600 a second: three full windows at least before the last one.
  EXPECT_GE(took, 3000u);
}
