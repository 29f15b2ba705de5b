// The Windows HTTP client on WinINet in asynchronous mode: WinINet runs the requests and calls
// back on threads of its own; the calling thread waits for each step on an event in slices of
// 100 ms, so that Abort and the stall time-out end any wait at once.
#include "platform/win32/Win32.h"

#include <wininet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Env.h"
#include "platform/HttpClient.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& s) {
  const std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// What the status callback shares with the thread that waits for one request. It lives on the
// heap until WinINet has said that the request handle is closing, since a step still pending
// when a request is abandoned completes into it.
struct RequestContext {
  HANDLE completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a step completed
  HANDLE closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);     // the handle is going away
  std::atomic<DWORD> error{0};
  std::atomic<DWORD_PTR> result{0};
  INTERNET_BUFFERSA buffers;
  uint8_t data[64 * 1024];
  ~RequestContext() {
    CloseHandle(completed);
    CloseHandle(closing);
  }
};

void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  RequestContext* c = reinterpret_cast<RequestContext*>(context);
  if (c == nullptr) return;
  if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
    const INTERNET_ASYNC_RESULT* r = static_cast<const INTERNET_ASYNC_RESULT*>(info);
    c->result.store(r ? r->dwResult : 0);
    c->error.store(r ? r->dwError : 0);
    SetEvent(c->completed);
  } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
    SetEvent(c->closing);
  }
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
    RequestContext* c = new RequestContext;
    const DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_AUTO_REDIRECT |
                        INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE;
    lastProgress_ = GetEnv()->TickMs();
    HINTERNET request = HttpOpenRequestW(connection_, L"GET", Wide(path).c_str(), http10 ? L"HTTP/1.0" : nullptr,
                                         nullptr, nullptr, flags, reinterpret_cast<DWORD_PTR>(c));
    if (!request && GetLastError() == ERROR_IO_PENDING && Wait(c)) {
      request = reinterpret_cast<HINTERNET>(c->result.load());
    }
    if (!request) {
      DebugText("http: HttpOpenRequest failed");
      delete c;
      return aborted_.load() ? HttpOutcome::kAborted : HttpOutcome::kFailed;
    }
    HttpOutcome outcome = Run(c, request, headers, onHead, onBody);
    InternetCloseHandle(request);
    // A step still pending completes into the context: it goes only once WinINet is done with it.
    // After an abort or a failure the wait is short, and the context is left to WinINet if it is
    // not done with it yet.
    const bool unfinished = aborted_.load() || outcome == HttpOutcome::kFailed;
    if (WaitForSingleObject(c->closing, unfinished ? 500 : 5000) == WAIT_OBJECT_0) delete c;
    if (aborted_.load()) outcome = HttpOutcome::kAborted;
    return outcome;
  }

  void Abort() override { aborted_.store(true); }

 private:
  // Waits for the pending step; false on abort or when nothing arrived for the stall time.
  bool Wait(RequestContext* c) {
    for (;;) {
      if (aborted_.load()) return false;
      if (WaitForSingleObject(c->completed, 100) == WAIT_OBJECT_0) {
        lastProgress_ = GetEnv()->TickMs();
        return c->error.load() == 0;
      }
      if (GetEnv()->TickMs() - lastProgress_ >= options_.stallTimeoutMs) {
        DebugText("http: transfer stalled");
        return false;
      }
    }
  }

  HttpOutcome Run(RequestContext* c, HINTERNET request, const std::vector<std::string>& headers,
                  const HttpHeadFn& onHead, const HttpBodyFn& onBody) {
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
      if (GetLastError() != ERROR_IO_PENDING || !Wait(c)) {
        DebugText("http: HttpSendRequest failed");
        return HttpOutcome::kFailed;
      }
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
    uint64_t total = 0;
    for (;;) {
      if (aborted_.load()) return HttpOutcome::kAborted;
      std::memset(&c->buffers, 0, sizeof c->buffers);
      c->buffers.dwStructSize = sizeof c->buffers;
      c->buffers.lpvBuffer = c->data;
      c->buffers.dwBufferLength = sizeof c->data;
      if (!InternetReadFileExA(request, &c->buffers, IRF_ASYNC, reinterpret_cast<DWORD_PTR>(c))) {
        if (GetLastError() != ERROR_IO_PENDING || !Wait(c)) {
          DebugText("http: InternetReadFile failed");
          return aborted_.load() ? HttpOutcome::kAborted : HttpOutcome::kFailed;
        }
      }
      const DWORD got = c->buffers.dwBufferLength;
      if (got == 0) break;
      lastProgress_ = GetEnv()->TickMs();
      total += got;
      if (onBody && !onBody(c->data, got)) return HttpOutcome::kDeclined;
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
  uint64_t lastProgress_ = 0;  // tick of the last step that completed; the Get's thread only
};

class WinInetClient : public HttpClient {
 public:
  std::unique_ptr<HttpConnection> Connect(const std::string& host, uint16_t port, const HttpOptions& options) override {
    // A root handle per connection keeps the time-outs of one connection from touching another.
    HINTERNET root = InternetOpenW(Wide(options.agent).c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr,
                                  INTERNET_FLAG_ASYNC);
    if (!root) {
      DebugText("http: InternetOpen failed");
      return nullptr;
    }
    if (InternetSetStatusCallbackW(root, &StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
      DebugText("http: InternetSetStatusCallback failed");
      InternetCloseHandle(root);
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
