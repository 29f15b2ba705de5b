// An HTTP test server on 127.0.0.1 that misbehaves on request: it drops a connection after a chosen
// number of body bytes, stalls, ignores ranges, answers with wrong or missing lengths, redirects,
// sends huge or slow headers. It runs in the test program on the platform's own sockets, so it
// works the same natively and under Wine. Every wait is bounded and sees Stop within 50 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace testing_support {

// One request as the server saw it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/dir/file.bin?x=1"
  std::string head;    // the whole request text up to and including the empty line
  int64_t rangeStart = -1;  // from "Range: bytes=N-", -1 without one
  bool hasRange = false;
};

// The server side of one connection, for handlers.
class HttpConnection {
 public:
  HttpConnection(platform::Socket* socket, const std::atomic<bool>* stop) : socket_(socket), stop_(stop) {}
  // Sends everything (bounded: gives up after 30 s or on stop); false when the peer went away.
  bool Send(const std::string& bytes);
  // Sends in pieces of step bytes with delayMs between them.
  bool SendSlowly(const std::string& bytes, size_t step, uint32_t delayMs);
  // Keeps the connection open without sending for up to ms; returns early when the peer closes
  // or the server stops.
  void Hold(uint32_t ms);
  // Waits up to ms for the client to close its side; true when it did.
  bool WaitForPeerClose(uint32_t ms);
  bool stopping() const { return stop_->load(); }

 private:
  platform::Socket* socket_;
  const std::atomic<bool>* stop_;
};

// How ServeBytes answers a GET for a file.
struct FileFault {
  int status = 0;                 // answer this status with a short body instead of the file
  int64_t dropAfter = -1;         // close after this many body bytes of this response
  int64_t stallAfter = -1;        // stop sending after this many body bytes and hold the connection
  bool ignoreRange = false;       // answer 200 with the whole file even to a ranged request
  bool wrongContentRange = false; // answer 206 with a range that starts elsewhere
  bool noLength = false;          // no Content-Length; the body ends when the connection closes
  bool chunked = false;           // Transfer-Encoding: chunked, no Content-Length
  std::string extraHeader;        // raw header lines inserted before the empty line
  size_t headerStep = 0;          // send the header in pieces of this size ...
  uint32_t headerDelayMs = 0;     // ... with this delay between them
};

class FaultHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  FaultHttpServer();   // listens on 127.0.0.1, any free port
  ~FaultHttpServer();  // Stop
  // Serves requests whose path (target without the query) is exactly path. Set before requests.
  void Route(const std::string& path, Handler handler);
  // A file with the given bytes and fault.
  void RouteFile(const std::string& path, const std::string& bytes, FileFault fault = FileFault());
  // Ends every connection and joins all threads.
  void Stop();

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Requests seen so far, in order of arrival.
  std::vector<HttpRequest> requests();
  std::vector<HttpRequest> requests(const std::string& path);
  size_t connections() const { return connections_.load(); }

  // Answers for a file: a normal 200/206 response honouring the request's range, shaped by fault.
  static void ServeBytes(const HttpRequest& request, HttpConnection& connection, const std::string& bytes,
                         const FileFault& fault);

 private:
  void AcceptLoop();
  void Serve(std::unique_ptr<platform::Socket> socket);

  std::unique_ptr<platform::Socket> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptThread_;
  std::mutex mutex_;  // guards routes_, requests_, workers_
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> requests_;
  // One thread per connection; a finished one is joined when the next connection arrives, so a
  // long run of connections never holds more threads (and stacks: a 32-bit test program runs out of
  // address space after a few hundred) than are open at once.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// A port on 127.0.0.1 that refuses connections for the rest of the test program: a socket bound to
// it that never listens is kept open, so no other program can take the port meanwhile.
uint16_t RefusedPort();

}  // namespace testing_support
