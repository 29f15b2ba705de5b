/*
 * Checks the steps of an HTTP download up to the end of the response header: splitting the URL,
 * building the request, finding the server, reading the header and drawing values and redirects
 * from it. The text functions are driven by tables of input and expected result. The lookup loop
 * runs against a fake network, in one test with a clock that skips its waits, so those objects
 * must be installed before the call. Header reading goes over a real local connection to a server
 * whose handler misbehaves as each case needs.
 */
#include "downloader/HttpExchange.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/downloader/DownloaderTestUtil.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace downloader;
using downloader_test::WaitUntil;
using testing_support::FaultHttpServer;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

// Carries its own line end, so it can be set between the other header lines of the expected text.
const char kAgent[] = "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";

TEST(BuildRequest, ExactTextWithAndWithoutRangeAndCacheDirective) {
  const std::string base = std::string("GET /patch/p1.cpk?v=2 HTTP/1.1\r\nHost:update.example\r\nAccept:*/*\r\n") +
                           kAgent + "Connection:Keep-Alive\r\n";
  // The tail is what follows the fixed lines: the cache directive first, then the range, then the
  // empty line that ends the request. Offset 0 asks for the whole file and sends no Range.
  // 5000000000 is above 4294967295, so an offset cut to 32 bits would show up here.
  struct Case { int64_t offset; bool allowCache; std::string tail; } cases[] = {
      {0, true, "\r\n"},
      {0, false, "Cache-Control: no-cache\r\n\r\n"},
      {1000, true, "Range: bytes=1000-\r\n\r\n"},
      {1000, false, "Cache-Control: no-cache\r\nRange: bytes=1000-\r\n\r\n"},
      {5000000000LL, true, "Range: bytes=5000000000-\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string request;
    const size_t n = BuildRequest("/patch/p1.cpk?v=2", "update.example", c.offset, c.allowCache, &request);
    EXPECT_EQ(request, base + c.tail) << c.offset << " " << c.allowCache;
    EXPECT_EQ(n, request.size());
  }
}

TEST(BuildRequest, BlanksAreEncodedAndOversizedRequestsRefusedWhole) {
  std::string request;
  ASSERT_GT(BuildRequest("/a b.cpk", "h", 0, true, &request), 0u);
  // The first 26 characters take in the request line and the start of Host. A bare blank in the
  // path would end the request target early, hence the %20.
  EXPECT_EQ(request.substr(0, 26), "GET /a%20b.cpk HTTP/1.1\r\nH");

  // The buffer holds 2047 characters and the terminator.
  std::string probe;
  // The request for "/" less that one character gives the length of everything except the object.
  const size_t fixed = BuildRequest("/", "h", 0, true, &probe) - 1;
  // The object takes up exactly what is left. If the fixed part were 150, it would be the slash
  // and 1896 letters, 1897 in all, and 150 + 1897 = 2047.
  const std::string fits = "/" + std::string(2047 - fixed - 1, 'x');
  EXPECT_EQ(BuildRequest(fits, "h", 0, true, &request), 2047u);
  // A marker that shows whether a refused call writes to its output. One character too many must
  // give 0 and leave the string alone, so that no shortened request can be sent.
  request = "untouched";
  EXPECT_EQ(BuildRequest(fits + "x", "h", 0, true, &request), 0u);
  EXPECT_EQ(request, "untouched");
  // The range line can be what tips it over.
  EXPECT_EQ(BuildRequest(fits, "h", 1000, true, &request), 0u);
}

TEST(ParseUrl, SplitsServerPortAndObject) {
  // The scheme matches in either case, while server and object keep theirs. A missing port becomes
  // 80, a missing path becomes "/", also ahead of a bare query, and a fragment is dropped. Ports
  // must be plain digits from 1 to 65535. Control characters are refused because the object goes
  // into the request line, where a line end would start another header line.
  struct Case { const char* url; bool ok; const char* server; const char* object; uint16_t port; } cases[] = {
      {"http://update.example/patch/p1.cpk", true, "update.example", "/patch/p1.cpk", 80},
      {"HTTP://Update.Example:8080/A/B.cpk?x=1&y=2", true, "Update.Example", "/A/B.cpk?x=1&y=2", 8080},
      {"http://10.0.0.1", true, "10.0.0.1", "/", 80},
      {"http://host?q", true, "host", "/?q", 80},
      {"http://host/page#frag", true, "host", "/page", 80},
      {"http://host:65535/", true, "host", "/", 65535},
      {"https://host/x", false, "", "", 0},
      {"ftp://host/x", false, "", "", 0},
      {"host/x", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http:///x", false, "", "", 0},
      {"http://host:0/x", false, "", "", 0},
      {"http://host:65536/x", false, "", "", 0},
      {"http://host:8a/x", false, "", "", 0},
      {"http://:80/x", false, "", "", 0},
      {"http://user@host/x", false, "", "", 0},
      {"http://host/x\r\nEvil: 1", false, "", "", 0},
      {"http://host/x\ty", false, "", "", 0},
  };
  for (const Case& c : cases) {
    ParsedUrl parsed;
    EXPECT_EQ(ParseUrl(c.url, &parsed), c.ok) << c.url;
    // The output of a refused URL is left unchecked, so callers should not rely on it.
    if (!c.ok) continue;
    EXPECT_EQ(parsed.server, c.server) << c.url;
    EXPECT_EQ(parsed.object, c.object) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
  }
}

TEST(HeaderValues, StatusSizeRangeAndRedirect) {
  struct Case {
    const char* header;
    // It is -1 when no status can be read, as with "2x0".
    int status;
    // Size of the whole file, or -1 if unknown. The total in Content-Range comes before
    // Content-Length: "bytes 1000-1999/2000" with length 1000 gives 2000, since the length covers
    // only the part sent. Negative, non-numeric and overflowing lengths count as unknown, and
    // X-Original-Content-Length must not pass for Content-Length.
    int64_t total;
    bool hasRange;
    int64_t rangeFirst;
    const char* location;  // nullptr: none
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/2000\r\nContent-Length: 1000\r\n\r\n", 206,
       2000, true, 1000, nullptr},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 500\r\n\r\n", 200, 500, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\ncontent-length:   42 \r\n\r\n", 200, 42, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, -1, false, -1, nullptr},
      {"HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */3000\r\n\r\n", 416, 3000, true, -1,
       nullptr},
      {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 9\r\nContent-Length: 7\r\n\r\n", 200, 7, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 200, -1, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 200, -1, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, -1, false, -1, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n", 200, 3221225472LL, false, -1, nullptr},
      {"HTTP/1.1 302 Found\r\nLocation: http://Mirror.Example/Patch/P1.CPK\r\nContent-Length: 0\r\n\r\n", 302, 0,
       false, -1, "http://Mirror.Example/Patch/P1.CPK"},
      {"HTTP/1.1 301 Moved\r\nlocation:/Other \r\n\r\n", 301, -1, false, -1, "/Other"},
      {"HTTP/1.1 302 Found\r\nLocation: \r\n\r\n", 302, -1, false, -1, nullptr},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, -1, false, -1, nullptr},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, -1, false, -1, nullptr},
      {"garbage", -1, -1, false, -1, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCode(c.header), c.status) << c.header;
    EXPECT_EQ(TotalSize(c.header), c.total) << c.header;
    // No row expects 123, so the check also proves that the function sets -1 when there is no
    // range, instead of leaving the old value.
    int64_t first = 123;
    EXPECT_EQ(ContentRangeStart(c.header, &first), c.hasRange) << c.header;
    EXPECT_EQ(first, c.rangeFirst) << c.header;
    std::string target;
    // Blanks around the target are trimmed and its letter case is kept. An empty Location counts
    // as no redirect.
    EXPECT_EQ(RedirectTarget(c.header, &target), c.location != nullptr) << c.header;
    if (c.location) {
      EXPECT_EQ(target, c.location) << c.header;
    }
  }
}

TEST(HeaderValues, RelativeRedirectsKeepServerAndPort) {
  ParsedUrl current;
  ASSERT_TRUE(ParseUrl("http://host:8080/a/b", &current));
  EXPECT_EQ(ResolveRedirect(current, "/C/d.bin"), "http://host:8080/C/d.bin");
  EXPECT_EQ(ResolveRedirect(current, "http://other/x"), "http://other/x");
  // The default port is left out of the rebuilt URL, where 8080 above had to be written.
  ASSERT_TRUE(ParseUrl("http://host/a", &current));
  EXPECT_EQ(ResolveRedirect(current, "/x"), "http://host/x");
}

TEST(FormatWithText, OnlyTextConversionsTakeTheArgument) {
  // Only %s, %S and %ls take the text, and %% becomes a single percent sign. Other conversions
  // stay as they are, since there is no argument for them; given to printf, %d would read a
  // missing value and %n would write through a missing pointer.
  struct Case { const char* format; const char* out; } cases[] = {
      {"Downloading %s ...", "Downloading launcher\\p.cpk ..."},
      {"%S done", "launcher\\p.cpk done"},
      {"%ls", "launcher\\p.cpk"},
      {"100%% %s", "100% launcher\\p.cpk"},
      {"%d %n %x %s", "%d %n %x launcher\\p.cpk"},
      {"no argument", "no argument"},
      {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatWithText(c.format, "launcher\\p.cpk"), c.out) << c.format;
}

TEST(ResolveAndConnect, UnknownHostIsReportedAtMostEvery15Seconds) {
  downloader_test::TestTable table;
  downloader_test::JumpingClockEnv clock;
  downloader_test::ScopedEnv scopedEnv(&clock);
  // Four lookups fail and the fifth gives the local address.
  downloader_test::FlakyLookupNetwork network(4, platform::MakeIpv4(127, 0, 0, 1));
  downloader_test::ScopedNetwork scopedNetwork(&network);
  testing_support::ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kOk);

  SocketClient client;
  std::atomic<bool> stop{false};
  uint64_t lastFailure = 0;
  EXPECT_TRUE(ResolveAndConnect(&client, "updates.invalid", 80, stop, &lastFailure, 15000));

  // First lookup, an immediate retry, then one retry per 15 s until the fifth lookup resolves.
  const std::vector<uint64_t> lookups = network.lookups();
  ASSERT_EQ(lookups.size(), 5u);
  // Starts at 2 because the step from lookup 0 to lookup 1 is the immediate retry, which has no
  // waiting time.
  for (size_t i = 2; i < lookups.size(); ++i) EXPECT_GE(lookups[i] - lookups[i - 1], 15000u) << i;
  const auto prompts = prompter.prompts();
  // Four failures bring three prompts, as the first lookup and its immediate retry share one.
  ASSERT_EQ(prompts.size(), 3u);
  for (const auto& p : prompts) {
    EXPECT_EQ(p.text, "Cannot find the server updates.invalid");
    EXPECT_EQ(p.caption, "Error");
    EXPECT_EQ(p.buttons, platform::Buttons::kOk);
  }
  // It waited in slices of 100 ms rather than spinning: about 150 sleeps per 15 s.
  EXPECT_LE(clock.sleeps(), 3u * 160u);
  // Three waits of 150 slices would be 450 sleeps. The count may be lower because real time is
  // added to the clock: each sleep moves it 100 ms and also takes at least 1 ms, so a wait ends a
  // little early.
  EXPECT_GE(clock.sleeps(), 2u * 140u);
  client.Stop();
}

TEST(ResolveAndConnect, StopEndsTheLookupLoop) {
  downloader_test::TestTable table;
  downloader_test::FlakyLookupNetwork network(-1, 0);
  downloader_test::ScopedNetwork scopedNetwork(&network);
  testing_support::ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kOk);
  SocketClient client;
  std::atomic<bool> stop{false};
  uint64_t lastFailure = 0;
  // The real clock runs in this test, so 300 ms falls inside the first 15 s wait. That leaves time
  // for the first lookup, its retry and one prompt, and the call must notice the flag without
  // sitting out the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  EXPECT_FALSE(ResolveAndConnect(&client, "updates.invalid", 80, stop, &lastFailure, 15000));
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the program.
  stopper.join();
  EXPECT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(network.lookups().size(), 2u);
  EXPECT_FALSE(ResolveAndConnect(&client, "", 80, stop, &lastFailure, 15000));
}

// Runs one exchange against a handler and returns what ReadResponseHeader made of it.
HeaderStatus ReadFrom(FaultHttpServer::Handler handler, std::string* header, uint32_t timeoutMs = 12000) {
  FaultHttpServer server;
  server.Route("/h", std::move(handler));
  SocketClient client;
  std::atomic<bool> stop{false};
  uint64_t lastFailure = 0;
  // EXPECT is used because ASSERT works only in functions that return void.
  EXPECT_TRUE(ResolveAndConnect(&client, "127.0.0.1", server.port(), stop, &lastFailure, 15000));
  // The connection may still be under way when ResolveAndConnect returns, so nothing is sent until
  // it has either succeeded or failed.
  WaitUntil([&] { return client.connected() || !client.connecting(); });
  const char request[] = "GET /h HTTP/1.1\r\n\r\n";
  // sizeof also counts the terminating zero, which must not go out with the request.
  client.Send(request, sizeof request - 1);
  return ReadResponseHeader(&client, stop, timeoutMs, header);
}

TEST(ReadResponseHeader, CompleteHeaderEndsAtTheEmptyLine) {
  std::string header;
  EXPECT_EQ(ReadFrom([](const HttpRequest&, HttpConnection& c) {
              c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
              // The hold outlasts the default time-out of 12 s, so the read has to end at the
              // empty line and not at a disconnect. "body" arrives with the header but must not be
              // part of the result.
              c.Hold(20000);
            }, &header),
            HeaderStatus::kComplete);
  EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
}

TEST(ReadResponseHeader, LongHeaderIsTakenAt1024BytesAndOversizedLineRefused) {
  // Starts at 17 bytes and grows by 52 for each filler line, reaching 1109 after 21 of them. No
  // empty line is ever sent, so only the size can end the read.
  std::string lines = "HTTP/1.1 200 OK\r\n";
  while (lines.size() < 1100) lines += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  std::string header;
  EXPECT_EQ(ReadFrom([&](const HttpRequest&, HttpConnection& c) {
              c.Send(lines);
              c.Hold(20000);
            }, &header),
            HeaderStatus::kTaken);
  EXPECT_GE(header.size(), 1024u);
  // How far past 1024 the reader goes is left open, so the result is compared with a prefix of the
  // same length.
  EXPECT_EQ(header, lines.substr(0, header.size()));

  // A line that does not fit the rest of the 2048-byte buffer is refused, never cut.
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2100, 'a') + "\r\n\r\n";
  // The second line alone is 7 + 2100 + 2 = 2109 bytes, more than the whole buffer.
  EXPECT_EQ(ReadFrom([&](const HttpRequest&, HttpConnection& c) {
              c.Send(huge);
              c.Hold(20000);
            }, &header),
            HeaderStatus::kTooLarge);
}

TEST(ReadResponseHeader, SilenceDisconnectAndBareLineFeeds) {
  std::string header;
  // Nothing is sent, so the time-out of 400 ms decides, well before the hold ends.
  EXPECT_EQ(ReadFrom([](const HttpRequest&, HttpConnection& c) { c.Hold(20000); }, &header, 400),
            HeaderStatus::kFailed);
  // Both lines are whole, but the handler returns without the empty line. A connection that ends
  // there is a failure, not a short header.
  EXPECT_EQ(ReadFrom([](const HttpRequest&, HttpConnection& c) { c.Send("HTTP/1.1 200 OK\r\nA: b\r\n"); }, &header),
            HeaderStatus::kFailed);
  // Line feeds without carriage returns are reported as malformed at once, instead of being waited
  // on until the time-out.
  EXPECT_EQ(ReadFrom([](const HttpRequest&, HttpConnection& c) {
              c.Send("HTTP/1.1 200 OK\nContent-Length: 1\n\nx");
              c.Hold(20000);
            }, &header),
            HeaderStatus::kMalformed);
  // Lines that keep coming, each within the time-out, are a header however long it takes.
  EXPECT_EQ(ReadFrom([](const HttpRequest&, HttpConnection& c) {
              // The header is just 43 bytes, far below the 1024 at which one is taken unfinished,
              // so kComplete requires reading on to the empty line.
              c.SendSlowly("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 6, 150);
              c.Hold(20000);
            }, &header, 1000),
            HeaderStatus::kComplete);
}

}  // namespace
