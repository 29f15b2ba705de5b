/*
 * Exercises a socket client against a local HTTP server, a raw listener and fake sockets. Most
 * tests follow one path: connect, send a request, pop the header as one chunk per line, announce
 * the body length with SetRemaining, then pop the body. The client works in the background, so the
 * tests poll its state through WaitUntil, and sleep only where they must show that nothing more
 * happens. Failure tests swap in a network whose sockets misbehave and script the answers to the
 * prompts that follow.
 */
#include "downloader/SocketClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/downloader/DownloaderTestUtil.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using downloader::ByteChunk;
using downloader::SocketClient;
using downloader_test::WaitUntil;
using testing_support::FaultHttpServer;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

// The array ends in a NUL that must not go on the wire, so callers pass sizeof kRequest - 1: 27
// bytes of the 28.
const char kRequest[] = "GET /x HTTP/1.1\r\nHost:a\r\n\r\n";

// Connects to the test server and waits for the connection; false when it was not made.
bool ConnectTo(SocketClient* client, uint16_t port) {
  client->Connect("127.0.0.1", port);
  // Waiting for connected() alone would sit out the whole wait after a refused attempt, so the end
  // of connecting() also stops it.
  WaitUntil([&] { return client->connected() || !client->connecting(); });
  return client->connected();
}

// Takes up to n chunks and keeps each as its own string, so comparing the result also checks where
// the receiver split the data. If the wait runs out first, the shorter list is returned and the
// caller's comparison fails.
std::vector<std::string> PopLines(SocketClient* client, size_t n) {
  std::vector<std::string> lines;
  WaitUntil([&] {
    ByteChunk chunk;
    while (lines.size() < n && client->PopReceived(&chunk)) lines.emplace_back(chunk.data.get(), chunk.length);
    return lines.size() >= n;
  });
  return lines;
}

// Joins chunks until at least n bytes are there, since body chunks may be cut anywhere. A chunk is
// appended whole, so bytes beyond n show up in the result instead of being lost.
std::string PopBytes(SocketClient* client, size_t n) {
  std::string bytes;
  WaitUntil([&] {
    ByteChunk chunk;
    while (bytes.size() < n && client->PopReceived(&chunk)) bytes.append(chunk.data.get(), chunk.length);
    return bytes.size() >= n;
  });
  return bytes;
}

TEST(SocketClient, HeaderLinesOneChunkEachAndBodyHeldUntilLengthIsSet) {
  FaultHttpServer server;
  server.Route("/x", [](const HttpRequest&, HttpConnection& c) {
    // Header and body in one piece: the receiver must still split lines and stop at the empty one.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    // Without this hold the connection would end after the handler, as the next test relies on,
    // and the later connected() checks would fail.
    c.Hold(20000);
  });
  SocketClient client;
  ASSERT_TRUE(client.Init(true));
  ASSERT_TRUE(ConnectTo(&client, server.port()));
  ASSERT_TRUE(client.Send(kRequest, sizeof kRequest - 1));

  EXPECT_EQ(PopLines(&client, 3), (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"}));
  // The body stays in the socket while the caller decides what to do with the header.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(client.HasReceived());
  EXPECT_TRUE(client.connected());

  // Announcing the length is what lets the receiver go on past the empty line; the 10 matches the
  // Content-Length sent above.
  client.SetRemaining(10);
  EXPECT_EQ(PopBytes(&client, 10), "0123456789");
  // All counted bytes read: the receiver idles with the connection open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(client.HasReceived());
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.requestsSent(), 1u);
  EXPECT_GE(client.chunksReceived(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].head, kRequest);
  client.Stop();
  EXPECT_FALSE(client.connected());
  // After Stop there is no chunk to hand out, so the call must return false without needing
  // somewhere to put one.
  EXPECT_FALSE(client.PopReceived(nullptr));
}

TEST(SocketClient, PeerClosingAfterHeaderEndsReceiverAndLinesStayPoppable) {
  FaultHttpServer server;
  server.Route("/x", [](const HttpRequest&, HttpConnection& c) { c.Send("HTTP/1.1 200 OK\r\nA: b\r\n\r\n"); });
  SocketClient client;
  ASSERT_TRUE(ConnectTo(&client, server.port()));
  client.Send(kRequest, sizeof kRequest - 1);
  // The disconnect is awaited before anything is popped, which proves that queued lines outlive
  // the receiver.
  EXPECT_TRUE(WaitUntil([&] { return !client.connected(); }));
  EXPECT_EQ(PopLines(&client, 3), (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "A: b\r\n", "\r\n"}));
}

TEST(SocketClient, BodyThatEndsEarlyKeepsWhatArrived) {
  FaultHttpServer server;
  const std::string body = testing_support::RandomBytes(300000, 7);
  server.Route("/x", [&](const HttpRequest&, HttpConnection& c) { c.Send("HTTP/1.1 200 OK\r\n\r\n" + body); });
  SocketClient client;
  ASSERT_TRUE(ConnectTo(&client, server.port()));
  client.Send(kRequest, sizeof kRequest - 1);
  PopLines(&client, 2);
  // More is announced than the server sends: 300000 of 1000000 bytes arrive before the close.
  // Those must still be delivered, and the missing 700000 must not keep the client connected.
  client.SetRemaining(1000000);
  EXPECT_EQ(PopBytes(&client, body.size()), body);
  EXPECT_TRUE(WaitUntil([&] { return !client.connected(); }));
}

TEST(SocketClient, ReceiverPausesWhileTheCallerDoesNotTakeChunks) {
  FaultHttpServer server;
  // 6 MiB is far above the 64 KiB queue limit, so a receiver that did not pause would have plenty
  // of data to overshoot with.
  const std::string body = testing_support::RandomBytes(6 << 20, 9);
  server.Route("/x", [&](const HttpRequest&, HttpConnection& c) { c.Send("HTTP/1.1 200 OK\r\n\r\n" + body); });
  SocketClient::Options options;
  options.receiveQueueLimit = 64 * 1024;
  SocketClient client(options);
  ASSERT_TRUE(ConnectTo(&client, server.port()));
  client.Send(kRequest, sizeof kRequest - 1);
  PopLines(&client, 2);
  client.SetRemaining(static_cast<int64_t>(body.size()));
  WaitUntil([&] { return client.bytesQueued() >= options.receiveQueueLimit; });
  // Reaching the limit is not enough; the pause gives a receiver that ignores it time to queue
  // more before the size is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // At most one read of up to 512 KiB beyond the limit.
  EXPECT_LE(client.bytesQueued(), options.receiveQueueLimit + SocketClient::kLineBufferSize);
  // Draining the queue must wake the paused receiver again, or the rest of the body would never
  // arrive.
  EXPECT_EQ(PopBytes(&client, body.size()), body);
}

TEST(SocketClient, InvalidAddressShowsPromptAndNeverConnects) {
  testing_support::ScriptedPrompter prompter;
  // Yes lets the client carry on after the prompt; No would end the process, as a later test shows
  // for Init.
  prompter.Expect(platform::Answer::kYes);
  SocketClient client;
  client.Connect("300.1.2.3", 80);
  ASSERT_TRUE(WaitUntil([&] { return !client.connecting(); }));
  EXPECT_FALSE(client.connected());
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(prompter.prompts()[0].text, "[c] invalid IP:[300.1.2.3]\r\n\r\nContinue?");
  EXPECT_EQ(prompter.prompts()[0].caption, " Message:");
}

TEST(SocketClient, RefusedConnectionEndsTheAttempt) {
  SocketClient client;
  client.Connect("127.0.0.1", testing_support::RefusedPort());
  ASSERT_TRUE(WaitUntil([&] { return !client.connecting(); }));
  EXPECT_FALSE(client.connected());
  client.Stop();  // nothing left to wait for
}

// A socket whose connection never completes; it counts the waits.
class NeverConnectingSocket : public platform::Socket {
 public:
  // The vector is borrowed, so it must outlive the socket and any thread that still waits on it.
  explicit NeverConnectingSocket(std::vector<uint32_t>* waits) : waits_(waits) {}
  bool SetNonBlocking() override { return true; }
  bool SetNoDelay() override { return true; }
  bool SetReuseAddress() override { return true; }
  bool SetAbortiveClose() override { return true; }
  bool SetKeepAlive() override { return true; }
  // Reporting would-block instead of an error sends the client into its WaitConnected loop, where
  // each timeout is recorded.
  platform::IoStatus StartConnect(uint32_t, uint16_t) override { return platform::IoStatus::kWouldBlock; }
  platform::WaitStatus WaitConnected(uint32_t ms) override {
    waits_->push_back(ms);
    return platform::WaitStatus::kTimeout;
  }
  platform::WaitStatus WaitReadable(uint32_t) override { return platform::WaitStatus::kTimeout; }
  platform::WaitStatus WaitWritable(uint32_t) override { return platform::WaitStatus::kTimeout; }
  platform::IoStatus Send(const void*, size_t, size_t* n) override { *n = 0; return platform::IoStatus::kError; }
  platform::IoStatus Receive(void*, size_t, size_t* n) override { *n = 0; return platform::IoStatus::kError; }
  platform::IoStatus Peek(void*, size_t, size_t* n) override { *n = 0; return platform::IoStatus::kError; }
  void ShutdownSend() override {}
  void Close() override {}
  bool Bind(uint32_t, uint16_t) override { return false; }
  bool Listen(int) override { return false; }
  uint16_t LocalPort() override { return 0; }
  std::unique_ptr<platform::Socket> Accept(uint32_t) override { return nullptr; }

 private:
  std::vector<uint32_t>* waits_;
};

// The fake waits return at once, so the test checks the count and length of the waits without
// spending the nominal 64 * 150 = 9600 ms.
TEST(SocketClient, PeerThatNeverAcceptsIsGivenUpAfter64WaitsOf150Ms) {
  std::vector<uint32_t> waits;  // written by the connect thread, read after it ended
  struct Net : platform::NetworkWrapper {
    explicit Net(std::vector<uint32_t>* w) : NetworkWrapper(platform::GetNetwork()), waits(w) {}
    std::unique_ptr<platform::Socket> NewTcpSocket() override { return std::make_unique<NeverConnectingSocket>(waits); }
    std::vector<uint32_t>* waits;
  } network(&waits);
  // Declared before the client, so the client is destroyed first and the replacement network is
  // still in place while it shuts down.
  downloader_test::ScopedNetwork scoped(&network);
  SocketClient client;
  client.Connect("10.1.2.3", 80);
  ASSERT_TRUE(WaitUntil([&] { return !client.connecting(); }));
  client.Stop();
  EXPECT_FALSE(client.connected());
  // Parentheses matter here: this is 64 elements of value 150, while braces would make a list of
  // two elements.
  EXPECT_EQ(waits, std::vector<uint32_t>(64, 150));
}

// A network whose sockets fail one chosen step of Init.
enum class FailStep { kCreate, kNonBlocking, kKeepAlive };

TEST(SocketClient, InitFailuresShowTheirPrompts) {
  struct Case { FailStep step; const char* text; } cases[] = {
      {FailStep::kCreate, "could not create socket\r\n"},
      {FailStep::kNonBlocking, "set nonblocking mode failed in init client\r\n"},
      {FailStep::kKeepAlive, "Winsock error Socket SetOpt failed"},
  };
  for (const Case& c : cases) {
    // Inherits harmless answers for everything else, so just the step named by the case can fail.
    struct FailingSocket : NeverConnectingSocket {
      FailingSocket(FailStep s, std::vector<uint32_t>* w) : NeverConnectingSocket(w), step(s) {}
      bool SetNonBlocking() override { return step != FailStep::kNonBlocking; }
      bool SetKeepAlive() override { return step != FailStep::kKeepAlive; }
      FailStep step;
    };
    struct Net : platform::NetworkWrapper {
      Net(FailStep s) : NetworkWrapper(platform::GetNetwork()), step(s) {}
      std::unique_ptr<platform::Socket> NewTcpSocket() override {
        if (step == FailStep::kCreate) return nullptr;
        return std::make_unique<FailingSocket>(step, &waits);
      }
      FailStep step;
      // Needed to satisfy the base socket's constructor; this test does not look at the recorded
      // waits.
      std::vector<uint32_t> waits;
    } network(c.step);
    downloader_test::ScopedNetwork scoped(&network);
    testing_support::ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    SocketClient client;
    EXPECT_FALSE(client.Init(true)) << c.text;
    ASSERT_EQ(prompter.prompts().size(), 1u) << c.text;
    const std::string text = prompter.prompts()[0].text;
    // Only the start is compared, because the prompt may carry further text between this message
    // and the closing question.
    EXPECT_EQ(text.substr(0, strlen(c.text)), c.text);
    // 11 is the length of the expected ending: 2 for the line break and 9 for "Continue?".
    EXPECT_EQ(text.substr(text.size() - 11), "\r\nContinue?");
    // Only a failed option leaves the queues in place until the next Stop.
    EXPECT_EQ(client.Send("x", 1), c.step == FailStep::kKeepAlive) << c.text;
  }
}

TEST(SocketClient, AnsweringNoToAnInitPromptEndsTheProcess) {
  struct Net : platform::NetworkWrapper {
    Net() : NetworkWrapper(platform::GetNetwork()) {}
    std::unique_ptr<platform::Socket> NewTcpSocket() override { return nullptr; }
  } network;
  downloader_test::ScopedNetwork scoped(&network);
  testing_support::ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kNo);
  SocketClient client;
  // Under test the end of the process arrives as an exception, so Init must not return; reaching
  // the line after it is the failure.
  try {
    client.Init(true);
    ADD_FAILURE() << "the process should have ended";
  } catch (const testing_support::ProcessEnded& e) {
    EXPECT_EQ(e.exitCode, 1);
  }
}

TEST(SocketClient, LargeRequestIsSentWhole) {
  auto listener = platform::GetNetwork()->NewTcpSocket();
  // Port 0 lets the system pick a free port, which the client later learns from LocalPort().
  ASSERT_TRUE(listener->Bind(platform::MakeIpv4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener->Listen(1));
  const std::string request = testing_support::RandomBytes(3 << 20, 3);
  std::string received;
  std::thread peer([&] {
    std::unique_ptr<platform::Socket> s;
    // The bounded number of tries lets the thread finish, and the join below return, even if no
    // client ever connects.
    for (int i = 0; i < 200 && !s; ++i) s = listener->Accept(50);
    if (!s) return;
    std::vector<char> buffer(1 << 16);
    // Read slowly at first so the client's sends fill the socket buffers and must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // idle counts waits in a row without data and is reset by each successful read, so a slow
    // transfer may continue while a stalled one ends after 200 waits.
    for (int idle = 0; received.size() < request.size() && idle < 200;) {
      size_t got = 0;
      const auto st = s->Receive(buffer.data(), buffer.size(), &got);
      if (st == platform::IoStatus::kOk) received.append(buffer.data(), got), idle = 0;
      else if (st == platform::IoStatus::kWouldBlock) s->WaitReadable(50), ++idle;
      else break;
    }
  });
  SocketClient client;
  ASSERT_TRUE(ConnectTo(&client, listener->LocalPort()));
  client.Send(request.data(), request.size());
  // Joining first makes received complete and safe to read from this thread.
  peer.join();
  // A plain comparison prints just the size on failure, not 3 MiB of random bytes.
  EXPECT_TRUE(received == request) << received.size();
}

TEST(SocketClient, RateWindowsReportTheLastFullSecond) {
  // Time moves only through Advance, so the one-second windows close exactly when the test says.
  // The clock is installed before the client exists.
  downloader_test::ManualClockEnv clock;
  downloader_test::ScopedEnv scoped(&clock);
  FaultHttpServer server;
  const std::string body(5000, 'b');
  server.Route("/x", [&](const HttpRequest&, HttpConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\n\r\n" + body);
    c.Hold(20000);
  });
  SocketClient client;
  ASSERT_TRUE(ConnectTo(&client, server.port()));
  client.Send(kRequest, sizeof kRequest - 1);
  PopLines(&client, 2);
  client.SetRemaining(static_cast<int64_t>(body.size()));
  EXPECT_EQ(PopBytes(&client, body.size()), body);
  EXPECT_EQ(client.bytesInLastSecond(), 0u);  // the first second has not ended yet
  clock.Advance(1000);
  // Exactly 5000 is expected: the body alone, without the 19 header bytes. The wait allows the
  // client's own threads to notice the new time.
  EXPECT_TRUE(WaitUntil([&] { return client.bytesInLastSecond() == body.size(); })) << client.bytesInLastSecond();
  EXPECT_TRUE(WaitUntil([&] { return client.bytesOutLastSecond() == sizeof kRequest - 1; }))
      << client.bytesOutLastSecond();
  // Nothing was transferred during this second one, so the reported rate must fall to 0 rather
  // than keep the old value.
  clock.Advance(1000);
  EXPECT_TRUE(WaitUntil([&] { return client.bytesInLastSecond() == 0; }));
  client.Stop();
}

}  // namespace
