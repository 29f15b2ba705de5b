// The platform's HTTP client for ranged GETs from the package server: libcurl natively, WinINet on
// Windows, behind one interface so that the streaming readers are the same code on both targets
// and tests can put a faulting client in between.
//
// A connection belongs to one thread at a time (a fetch worker, or one blocking read); Abort is
// the one call another thread may make on it. Every wait inside Get is bounded by the stall
// time-out and sees Abort within about 100 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class HttpOutcome {
  kOk,        // the response arrived whole (as long as its Content-Length said, when it had one)
  kFailed,    // no connection, a cut or stalled transfer, a malformed response
  kDeclined,  // a callback returned false
  kAborted,   // Abort was called
};

struct HttpOptions {
  uint32_t connectTimeoutMs = 10000;
  // A transfer during which no byte arrives for this long fails.
  uint32_t stallTimeoutMs = 30000;
  std::string agent = "Launcher";
};

// The status and Content-Length (-1 when the response has none) of a response, seen before any
// byte of its body.
using HttpHeadFn = std::function<bool(int status, int64_t contentLength)>;
// One piece of the body, in order.
using HttpBodyFn = std::function<bool(const uint8_t* data, size_t n)>;

class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // One GET of `path` (already escaped, starting with "/") with extra header lines ("Name: value",
  // no line end). HTTP/1.0 when http10, else HTTP/1.1 with the connection kept for the next GET.
  // Redirects are not followed and nothing is cached. onHead comes once, before the body (also
  // for an empty body); onBody with every piece. A callback returning false ends the request.
  virtual HttpOutcome Get(const std::string& path, const std::vector<std::string>& headers, bool http10,
                          const HttpHeadFn& onHead, const HttpBodyFn& onBody) = 0;
  // From any thread: ends the Get in progress (it returns kAborted) and every later Get.
  virtual void Abort() = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A connection to host:port; nothing is sent until the first Get. Null when the client cannot
  // be set up at all (a later Get is where an unreachable server shows).
  virtual std::unique_ptr<HttpConnection> Connect(const std::string& host, uint16_t port,
                                                  const HttpOptions& options) = 0;
  // Whether the machine has a network connection at all (not whether a server answers).
  virtual bool IsOnline() = 0;
};

// The client of this build. Never null.
HttpClient* GetHttpClient();
// Replaces the client for tests (null restores the build's own); returns the previous one.
HttpClient* SetHttpClientForTesting(HttpClient* client);

// The request path of an object name: "/" + the name with backslashes as slashes, and every byte
// outside the unreserved characters and "/" percent-escaped.
std::string HttpObjectPath(const std::string& objectName);

// Debug texts of the network readers: never shown to the user. Windows hands them to the
// debugger; natively they go to standard error when LAUNCHER_DEBUG is set. Tests may listen.
void DebugText(const std::string& text);
void SetDebugListenerForTesting(std::function<void(const std::string&)> listener);

}  // namespace platform
