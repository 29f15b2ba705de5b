// The Windows HTTP client on WinINet. Requests run synchronously on the calling thread with
// WinINet's own connect and receive time-outs; Abort closes the request handle from the aborting
// thread, which makes WinINet end the call that is blocked on it.
#include "platform/win32/Win32.h"

#include <wininet.h>

#include <atomic>
#include <mutex>

#include "platform/HttpClient.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& s) {
  const std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

class WinInetConnection : public HttpConnection {
 public:
  WinInetConnection(HINTERNET root, HINTERNET connection, const HttpOptions& options)
      : root_(root), connection_(connection), options_(options) {}
  ~WinInetConnection() override {
    if (connection_) InternetCloseHandle(connection_);
    if (root_) InternetCloseHandle(root_);
  }

  HttpOutcome Get(const std::string& path, const std::vector<std::string>& headers, bool http10,
                  const HttpHeadFn& onHead, const HttpBodyFn& onBody) override {
    if (aborted_.load()) return HttpOutcome::kAborted;
    const DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT |
                        INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE;
    HINTERNET request = HttpOpenRequestW(connection_, L"GET", Wide(path).c_str(), http10 ? L"HTTP/1.0" : nullptr,
                                         nullptr, nullptr, flags, 0);
    if (!request) {
      DebugText("http: HttpOpenRequest failed");
      return HttpOutcome::kFailed;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (aborted_.load()) {
        InternetCloseHandle(request);
        return HttpOutcome::kAborted;
      }
      request_ = request;
    }
    const HttpOutcome outcome = Run(request, headers, onHead, onBody);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (request_) InternetCloseHandle(request_);
      request_ = nullptr;
    }
    return aborted_.load() ? HttpOutcome::kAborted : outcome;
  }

  void Abort() override {
    aborted_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    if (request_) {
      InternetCloseHandle(request_);
      request_ = nullptr;
    }
  }

 private:
  HttpOutcome Run(HINTERNET request, const std::vector<std::string>& headers, const HttpHeadFn& onHead,
                  const HttpBodyFn& onBody) {
    std::string block;
    for (const std::string& h : headers) block += h + "\r\n";
    if (!block.empty()) {
      const std::wstring wide = Wide(block);
      if (!HttpAddRequestHeadersW(request, wide.c_str(), static_cast<DWORD>(-1),
                                  HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
        DebugText("http: HttpAddRequestHeaders failed");
        return HttpOutcome::kFailed;
      }
    }
    if (!HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
      DebugText("http: HttpSendRequest failed");
      return HttpOutcome::kFailed;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
      DebugText("http: no status");
      return HttpOutcome::kFailed;
    }
    int64_t length = -1;
    wchar_t text[32];
    DWORD textSize = sizeof text;
    if (HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, text, &textSize, nullptr)) {
      length = _wcstoi64(text, nullptr, 10);
      if (length < 0) length = -1;
    }
    if (onHead && !onHead(static_cast<int>(status), length)) return HttpOutcome::kDeclined;
    uint8_t buffer[64 * 1024];
    uint64_t total = 0;
    for (;;) {
      if (aborted_.load()) return HttpOutcome::kAborted;
      DWORD got = 0;
      if (!InternetReadFile(request, buffer, sizeof buffer, &got)) {
        DebugText("http: InternetReadFile failed");
        return HttpOutcome::kFailed;
      }
      if (got == 0) break;
      total += got;
      if (onBody && !onBody(buffer, got)) return HttpOutcome::kDeclined;
    }
    // WinINet ends a body cut by the server like a complete one: the length tells them apart.
    if (length >= 0 && total < static_cast<uint64_t>(length)) {
      DebugText("http: body shorter than its length");
      return HttpOutcome::kFailed;
    }
    return HttpOutcome::kOk;
  }

  HINTERNET root_;
  HINTERNET connection_;
  const HttpOptions options_;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;  // guards request_ between Get and Abort
  HINTERNET request_ = nullptr;
};

class WinInetClient : public HttpClient {
 public:
  std::unique_ptr<HttpConnection> Connect(const std::string& host, uint16_t port, const HttpOptions& options) override {
    // A root handle per connection keeps the time-outs of one connection from touching another.
    HINTERNET root = InternetOpenW(Wide(options.agent).c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!root) {
      DebugText("http: InternetOpen failed");
      return nullptr;
    }
    DWORD connectMs = options.connectTimeoutMs;
    DWORD receiveMs = options.stallTimeoutMs;
    InternetSetOptionW(root, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
    InternetSetOptionW(root, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs);
    InternetSetOptionW(root, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs);
    DWORD conns = 8;
    InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &conns, sizeof conns);
    HINTERNET connection = InternetConnectW(root, Wide(host).c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection) {
      DebugText("http: InternetConnect failed");
      InternetCloseHandle(root);
      return nullptr;
    }
    return std::make_unique<WinInetConnection>(root, connection, options);
  }
  bool IsOnline() override {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
  }
};

}  // namespace

HttpClient* DefaultHttpClient() {
  static WinInetClient client;
  return &client;
}

void SystemDebugText(const std::string& text) { OutputDebugStringW(Wide(text + "\n").c_str()); }

}  // namespace platform
