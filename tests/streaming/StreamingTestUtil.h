// Helpers of the streaming tests: a ranged object server on the fault-injecting test server, and
// package servers built in memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "tests/support/FaultHttpServer.h"

namespace streaming_test {

struct RangeAsked {
  bool has = false;
  int64_t first = -1, last = -1;
};

// "bytes=a-b" of the request's Range header, in any spelling of the header name and spacing.
inline RangeAsked ParseRange(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  RangeAsked r;
  const size_t at = lower.find("\r\nrange:");
  if (at == std::string::npos) return r;
  const size_t eq = lower.find("bytes=", at);
  if (eq == std::string::npos) return r;
  char* end = nullptr;
  r.first = std::strtoll(lower.c_str() + eq + 6, &end, 10);
  if (end && *end == '-') r.last = std::strtoll(end + 1, nullptr, 10);
  r.has = true;
  return r;
}

// What one answer should do wrong; decided per request.
struct Misbehave {
  int status = 0;             // answer this status instead
  bool ignoreRange = false;   // 200 with the whole object
  int64_t cutAfter = -1;      // close after this many body bytes
  int64_t stallAfter = -1;    // hold the connection after this many body bytes
  int64_t shortLength = 0;    // announce this many bytes fewer than sent
  int flipByte = -1;          // corrupt this byte of the body
  // While this says so, hold the body (after holdAfter bytes); then send the rest.
  std::function<bool()> held;
  int64_t holdAfter = 0;
};

// Serves byte ranges of an object exactly ("bytes=a-b", or "a-" to the end), asking `plan` (may
// be empty) how to answer request number n (from 0) of this path.
inline void ServeObject(testing_support::FaultHttpServer& server, const std::string& path, const std::string* bytes,
                        std::function<Misbehave(int n, const RangeAsked&)> plan = nullptr) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  server.Route(path, [bytes, plan, counter](const testing_support::HttpRequest& request,
                                            testing_support::HttpConnection& connection) {
    const int n = counter->fetch_add(1);
    const RangeAsked range = ParseRange(request.head);
    const Misbehave m = plan ? plan(n, range) : Misbehave();
    if (m.status != 0) {
      const std::string body = "<html>error</html>";
      connection.Send("HTTP/1.1 " + std::to_string(m.status) + " Error\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    const int64_t size = static_cast<int64_t>(bytes->size());
    int64_t first = 0, last = size - 1;
    bool partial = false;
    if (range.has && !m.ignoreRange) {
      first = range.first;
      if (range.last >= 0 && range.last < size) last = range.last;
      if (first >= size || first > last) {
        connection.Send("HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      partial = true;
    }
    std::string body = bytes->substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    if (m.flipByte >= 0 && static_cast<size_t>(m.flipByte) < body.size()) body[static_cast<size_t>(m.flipByte)] ^= 0x5A;
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                     std::to_string(last) + "/" + std::to_string(size) + "\r\n"
                               : std::string("HTTP/1.1 200 OK\r\n");
    head += "Content-Length: " + std::to_string(static_cast<int64_t>(body.size()) - m.shortLength) +
            "\r\nConnection: close\r\n\r\n";
    if (!connection.Send(head)) return;
    size_t limit = body.size();
    if (m.cutAfter >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(m.cutAfter));
    if (m.stallAfter >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(m.stallAfter));
    if (m.held) {
      const size_t first = std::min<size_t>(limit, static_cast<size_t>(std::max<int64_t>(m.holdAfter, 0)));
      if (!connection.Send(body.substr(0, first))) return;
      while (m.held() && !connection.stopping()) {
        if (connection.WaitForPeerClose(10)) return;
      }
      body = body.substr(first);
      limit -= first;
    }
    if (!connection.Send(body.substr(0, limit))) return;
    if (m.stallAfter >= 0) connection.Hold(30000);
  });
}

}  // namespace streaming_test
